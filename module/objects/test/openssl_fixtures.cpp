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

namespace {

struct FreeCtx {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, FreeCtx>;

EVP_PKEY* Pkey(const RsaKeyFixture& key) { return static_cast<EVP_PKEY*>(key.key.get()); }

Bytes Number(EVP_PKEY* key, const char* name) {
  BIGNUM* value = nullptr;
  Check(EVP_PKEY_get_bn_param(key, name, &value) == 1, name);
  std::unique_ptr<BIGNUM, Free> holder(value);
  Bytes out(static_cast<size_t>(BN_num_bytes(value)));
  BN_bn2bin(value, out.data());
  return out;
}

// Runs one of OpenSSL's one-shot key operations with the padding given.
template <class Init, class Op>
Bytes Run(const RsaKeyFixture& key, int padding, const Bytes& in, Init init, Op op) {
  PkeyCtx ctx(EVP_PKEY_CTX_new(Pkey(key), nullptr));
  Check(ctx != nullptr && init(ctx.get()) == 1, "init");
  Check(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding) == 1, "padding");
  size_t length = 0;
  if (op(ctx.get(), nullptr, &length, in.data(), in.size()) != 1) return {};
  Bytes out(length);
  if (op(ctx.get(), out.data(), &length, in.data(), in.size()) != 1) return {};
  out.resize(length);
  return out;
}

}  // namespace

RsaKeyFixture MakeRsaKey(int bits) {
  EVP_PKEY* raw = EVP_RSA_gen(static_cast<unsigned>(bits));
  Check(raw != nullptr, "EVP_RSA_gen");
  RsaKeyFixture key;
  key.key.reset(raw, [](void* p) { EVP_PKEY_free(static_cast<EVP_PKEY*>(p)); });
  key.n = Number(raw, "n");
  key.e = Number(raw, "e");
  key.d = Number(raw, "d");
  key.p = Number(raw, "rsa-factor1");
  key.q = Number(raw, "rsa-factor2");
  key.dp = Number(raw, "rsa-exponent1");
  key.dq = Number(raw, "rsa-exponent2");
  key.qp = Number(raw, "rsa-coefficient1");
  return key;
}

bool OpenSslVerifyDigest(const RsaKeyFixture& key, const char* digest, const Bytes& message,
                         const Bytes& signature) {
  std::unique_ptr<EVP_MD_CTX, Free> ctx(EVP_MD_CTX_new());
  Check(ctx != nullptr, "md ctx");
  EVP_PKEY_CTX* pctx = nullptr;
  Check(EVP_DigestVerifyInit_ex(ctx.get(), &pctx, digest, nullptr, nullptr, Pkey(key), nullptr) ==
            1,
        "verify init");
  Check(EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1, "padding");
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                          message.size()) == 1;
}

Bytes OpenSslRecoverPkcs1(const RsaKeyFixture& key, const Bytes& signature) {
  return Run(key, RSA_PKCS1_PADDING, signature, EVP_PKEY_verify_recover_init,
             EVP_PKEY_verify_recover);
}

Bytes OpenSslEncryptPkcs1(const RsaKeyFixture& key, const Bytes& data) {
  return Run(key, RSA_PKCS1_PADDING, data, EVP_PKEY_encrypt_init, EVP_PKEY_encrypt);
}

Bytes OpenSslDecryptPkcs1(const RsaKeyFixture& key, const Bytes& cryptogram) {
  return Run(key, RSA_PKCS1_PADDING, cryptogram, EVP_PKEY_decrypt_init, EVP_PKEY_decrypt);
}

Bytes OpenSslRawPrivate(const RsaKeyFixture& key, const Bytes& block) {
  return Run(key, RSA_NO_PADDING, block, EVP_PKEY_decrypt_init, EVP_PKEY_decrypt);
}

Bytes OpenSslRawPublic(const RsaKeyFixture& key, const Bytes& block) {
  return Run(key, RSA_NO_PADDING, block, EVP_PKEY_encrypt_init, EVP_PKEY_encrypt);
}
