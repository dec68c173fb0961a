#include "openssl_fixtures.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/bn.h>
#include <openssl/x509.h>

#include <memory>
#include <stdexcept>

namespace {

struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

Bytes SelfSign(EVP_PKEY* key) {
  std::unique_ptr<X509, Free> cert(X509_new());
  Check(cert != nullptr, "X509_new");
  Check(X509_set_version(cert.get(), 2) == 1, "version");
  Check(ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 4242) == 1, "serial");
  Check(X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) != nullptr, "notBefore");
  Check(X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400L) != nullptr, "notAfter");
  X509_NAME* name = X509_get_subject_name(cert.get());
  Check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("Vostrelle Test"), -1,
                                   -1, 0) == 1,
        "name");
  Check(X509_set_issuer_name(cert.get(), name) == 1, "issuer");
  Check(X509_set_pubkey(cert.get(), key) == 1, "pubkey");
  Check(X509_sign(cert.get(), key, EVP_sha256()) > 0, "sign");
  int length = i2d_X509(cert.get(), nullptr);
  Check(length > 0, "i2d");
  Bytes der(static_cast<size_t>(length));
  unsigned char* out = der.data();
  Check(i2d_X509(cert.get(), &out) == length, "i2d");
  return der;
}

}  // namespace

Bytes MakeRsaCertificate(int bits, Bytes* modulus) {
  std::unique_ptr<EVP_PKEY, Free> key(EVP_RSA_gen(static_cast<unsigned>(bits)));
  Check(key != nullptr, "EVP_RSA_gen");
  BIGNUM* n = nullptr;
  Check(EVP_PKEY_get_bn_param(key.get(), "n", &n) == 1, "modulus");
  std::unique_ptr<BIGNUM, Free> holder(n);
  modulus->resize(static_cast<size_t>(BN_num_bytes(n)));
  BN_bn2bin(n, modulus->data());
  return SelfSign(key.get());
}

Bytes MakeEcCertificate() {
  std::unique_ptr<EVP_PKEY, Free> key(EVP_EC_gen("P-256"));
  Check(key != nullptr, "EVP_EC_gen");
  return SelfSign(key.get());
}

namespace {
Bytes Digest(const EVP_MD* md, const Bytes& message) {
  std::unique_ptr<EVP_MD_CTX, Free> ctx(EVP_MD_CTX_new());
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  Check(ctx != nullptr && md != nullptr, "digest");
  Check(EVP_DigestInit_ex(ctx.get(), md, nullptr) == 1, "init");
  Check(EVP_DigestUpdate(ctx.get(), message.data(), message.size()) == 1, "update");
  Check(EVP_DigestFinal_ex(ctx.get(), out.data(), &length) == 1, "final");
  out.resize(length);
  return out;
}
}  // namespace

Bytes OpenSslSm3(const Bytes& message) { return Digest(EVP_sm3(), message); }

std::string OpenSslSha1Hex(const Bytes& message) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (unsigned char b : Digest(EVP_sha1(), message)) {
    text += kDigits[b >> 4];
    text += kDigits[b & 15];
  }
  return text;
}
