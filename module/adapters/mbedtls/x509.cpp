/*
 * Extracts the RSA modulus from a DER certificate. The certificate is parsed into a local holder,
 * its key type is checked, and the modulus is copied out as big-endian bytes; the holders free the
 * library objects on each return.
 */
#include "x509.h"

#include <mbedtls/bignum.h>
#include <mbedtls/pk.h>
#include <mbedtls/rsa.h>
#include <mbedtls/x509_crt.h>

namespace {

struct CertificateHolder {
  CertificateHolder() { mbedtls_x509_crt_init(&crt); }
  ~CertificateHolder() { mbedtls_x509_crt_free(&crt); }
  mbedtls_x509_crt crt;
};

struct NumberHolder {
  NumberHolder() { mbedtls_mpi_init(&value); }
  ~NumberHolder() { mbedtls_mpi_free(&value); }
  mbedtls_mpi value;
};

}  // namespace

bool ReadCertificateRsaModulus(const unsigned char* der, size_t length,
                               std::vector<unsigned char>* modulus) {
  if (der == nullptr || length == 0 || modulus == nullptr) return false;
  CertificateHolder holder;
  if (mbedtls_x509_crt_parse_der(&holder.crt, der, length) != 0) return false;
  // The library also reads certificates of other key types; the module
  // knows RSA certificates only.
  if (mbedtls_pk_get_type(&holder.crt.pk) != MBEDTLS_PK_RSA) return false;
  // This pointer refers into holder and is valid only as long as holder lives.
  const mbedtls_rsa_context* rsa = mbedtls_pk_rsa(holder.crt.pk);
  if (rsa == nullptr) return false;
  NumberHolder n;
  // Null arguments skip the parts that are not wanted; only n is exported.
  if (mbedtls_rsa_export(rsa, &n.value, nullptr, nullptr, nullptr, nullptr) != 0) return false;
  std::vector<unsigned char> bytes(mbedtls_mpi_size(&n.value));
  if (bytes.empty()) return false;
  if (mbedtls_mpi_write_binary(&n.value, bytes.data(), bytes.size()) != 0) return false;
  // Swapping last means that modulus keeps its old content on every failure.
  modulus->swap(bytes);
  return true;
}
