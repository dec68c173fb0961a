#include "x509.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/x509.h>

#include <climits>
#include <memory>

#include "library_context.h"

bool ReadCertificateRsaModulus(const unsigned char* der, size_t length,
                               std::vector<unsigned char>* modulus) {
  if (der == nullptr || length == 0 || length > LONG_MAX || modulus == nullptr) return false;
  std::shared_ptr<const COpenSslLibrary> library = COpenSslLibrary::Get();
  if (library == nullptr) return false;
  COpenSslErrorMark mark;
  // The certificate belongs to the module's library context, so its key is
  // decoded there too.
  X509* certificate = X509_new_ex(library->Context(), nullptr);
  if (certificate == nullptr) return false;
  std::unique_ptr<X509, void (*)(X509*)> held(certificate, X509_free);
  const unsigned char* at = der;
  // A refused parse frees the certificate and clears the pointer.
  if (d2i_X509(&certificate, &at, static_cast<long>(length)) == nullptr) {
    held.release();
    return false;
  }
  // Certificates of other key types parse too; the module knows RSA
  // certificates only.
  EVP_PKEY* key = X509_get0_pubkey(certificate);
  if (key == nullptr || !EVP_PKEY_is_a(key, "RSA")) return false;
  BIGNUM* n = nullptr;
  if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) != 1) return false;
  std::vector<unsigned char> bytes(static_cast<size_t>(BN_num_bytes(n)));
  const bool written = !bytes.empty() && BN_bn2bin(n, bytes.data()) == static_cast<int>(bytes.size());
  BN_free(n);
  if (!written) return false;
  modulus->swap(bytes);
  return true;
}
