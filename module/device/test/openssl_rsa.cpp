/*
 * Rebuilds an RSA public key from raw big-endian numbers, then checks a signature or encrypts data
 * with it. Both entry points start with PublicKey and turn its null result into false or an empty
 * buffer. The key is made anew on each call, so no state is shared between calls.
 */
#include "openssl_rsa.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <memory>

namespace {

// One overload per OpenSSL type lets unique_ptr pick the matching free function, also on the early
// returns.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
  void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
};

std::unique_ptr<EVP_PKEY, Free> PublicKey(const Bytes& modulus, const Bytes& exponent) {
  std::unique_ptr<BIGNUM, Free> n(BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr));
  std::unique_ptr<BIGNUM, Free> e(BN_bin2bn(exponent.data(), static_cast<int>(exponent.size()), nullptr));
  std::unique_ptr<OSSL_PARAM_BLD, Free> build(OSSL_PARAM_BLD_new());
  if (!n || !e || !build || OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1)
    return nullptr;
  // The builder only refers to n and e until this call copies them, so both must still be alive
  // here.
  std::unique_ptr<OSSL_PARAM, Free> params(OSSL_PARAM_BLD_to_param(build.get()));
  std::unique_ptr<EVP_PKEY_CTX, Free> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
    return nullptr;
  return std::unique_ptr<EVP_PKEY, Free>(key);
}

}  // namespace

bool OpenSslVerifyPkcs1(const Bytes& modulus, const Bytes& exponent, const char* digest,
                        const Bytes& message, const Bytes& signature) {
  auto key = PublicKey(modulus, exponent);
  std::unique_ptr<EVP_MD_CTX, Free> ctx(EVP_MD_CTX_new());
  // Set by the init call below and owned by ctx, so it must not be freed separately. Padding can
  // only be chosen once it is set.
  EVP_PKEY_CTX* pctx = nullptr;
  if (!key || !ctx ||
      EVP_DigestVerifyInit_ex(ctx.get(), &pctx, digest, nullptr, nullptr, key.get(), nullptr) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1)
    return false;
  // A mismatch gives 0 and an error may give a negative value; comparing with 1 makes both false.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                          message.size()) == 1;
}

Bytes OpenSslEncryptPkcs1(const Bytes& modulus, const Bytes& exponent, const Bytes& data) {
  auto key = PublicKey(modulus, exponent);
  if (!key) return {};
  std::unique_ptr<EVP_PKEY_CTX, Free> ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
  // The first encrypt call, without an output buffer, only asks for the largest size, 128 bytes
  // for a 1024-bit key. The second writes the cryptogram and sets the length really used.
  size_t length = 0;
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_encrypt(ctx.get(), nullptr, &length, data.data(), data.size()) != 1)
    return {};
  Bytes out(length);
  if (EVP_PKEY_encrypt(ctx.get(), out.data(), &length, data.data(), data.size()) != 1) return {};
  out.resize(length);
  return out;
}
