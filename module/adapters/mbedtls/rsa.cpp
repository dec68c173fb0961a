#include "rsa.h"

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/rsa.h>

#include <cstring>

namespace {

// An RSA context that frees itself.
class RsaContext {
 public:
  RsaContext() { mbedtls_rsa_init(&ctx_, MBEDTLS_RSA_PKCS_V15, 0); }
  ~RsaContext() { mbedtls_rsa_free(&ctx_); }
  RsaContext(const RsaContext&) = delete;
  RsaContext& operator=(const RsaContext&) = delete;
  mbedtls_rsa_context* get() { return &ctx_; }

 private:
  mbedtls_rsa_context ctx_;
};

const unsigned char* Ptr(const std::vector<unsigned char>& v) {
  return v.empty() ? nullptr : v.data();
}

bool LoadPublic(RsaContext& ctx, const RsaPublicKeyBytes& key) {
  if (key.modulus.empty() || key.exponent.empty()) return false;
  if (mbedtls_rsa_import_raw(ctx.get(), Ptr(key.modulus), key.modulus.size(), nullptr, 0,
                             nullptr, 0, nullptr, 0, Ptr(key.exponent),
                             key.exponent.size()) != 0)
    return false;
  if (mbedtls_rsa_complete(ctx.get()) != 0) return false;
  return mbedtls_rsa_check_pubkey(ctx.get()) == 0;
}

}  // namespace

bool RsaCheckPublicKey(const RsaPublicKeyBytes& key) {
  RsaContext ctx;
  return LoadPublic(ctx, key);
}

int RsaPublicOperation(const RsaPublicKeyBytes& key, const unsigned char* input,
                       size_t inputLength, unsigned char* output) {
  RsaContext ctx;
  if (!LoadPublic(ctx, key)) return kRsaBadKey;
  if (input == nullptr || output == nullptr || inputLength != mbedtls_rsa_get_len(ctx.get()))
    return kRsaBadInput;
  int rc = mbedtls_rsa_public(ctx.get(), input, output);
  if (rc == MBEDTLS_ERR_RSA_BAD_INPUT_DATA || rc == MBEDTLS_ERR_MPI_BAD_INPUT_DATA)
    return kRsaBadInput;
  return rc == 0 ? kRsaOk : kRsaFailed;
}

int RsaPrivateOperation(const RsaPrivateKeyBytes& key, const unsigned char* input,
                        size_t inputLength, unsigned char* output) {
  RsaContext ctx;
  if (mbedtls_rsa_import_raw(ctx.get(), Ptr(key.modulus), key.modulus.size(), Ptr(key.prime1),
                             key.prime1.size(), Ptr(key.prime2), key.prime2.size(),
                             Ptr(key.privateExponent), key.privateExponent.size(),
                             Ptr(key.publicExponent), key.publicExponent.size()) != 0 ||
      mbedtls_rsa_complete(ctx.get()) != 0 || mbedtls_rsa_check_privkey(ctx.get()) != 0)
    return kRsaBadKey;
  if (input == nullptr || output == nullptr || inputLength != mbedtls_rsa_get_len(ctx.get()))
    return kRsaBadInput;

  // Blinding needs random numbers; the system's generator seeds them.
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context drbg;
  mbedtls_entropy_init(&entropy);
  mbedtls_ctr_drbg_init(&drbg);
  int rc = mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, nullptr, 0);
  if (rc == 0) rc = mbedtls_rsa_private(ctx.get(), mbedtls_ctr_drbg_random, &drbg, input, output);
  mbedtls_ctr_drbg_free(&drbg);
  mbedtls_entropy_free(&entropy);
  if (rc == MBEDTLS_ERR_RSA_BAD_INPUT_DATA || rc == MBEDTLS_ERR_MPI_BAD_INPUT_DATA)
    return kRsaBadInput;
  return rc == 0 ? kRsaOk : kRsaFailed;
}
