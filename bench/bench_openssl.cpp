/*
 * Makes RSA keys with OpenSSL's EVP interface and either has signatures with one timed by the
 * caller's function or exports a key's numbers as bytes. The two functions share no state: each
 * owns its key for the length of the call and reports an OpenSSL error as a BenchFailure.
 */
#include "bench_openssl.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bench_module.h"

double MeasureOpenSslRsaSign(size_t dataLength,
                             const std::function<double(const std::function<void()>&)>& measure) {
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(EVP_RSA_gen(2048), EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!key || !ctx) throw BenchFailure("OpenSSL made no RSA-2048 key");
  // An RSA-2048 signature is as long as the modulus: 2048 / 8 = 256 bytes.
  std::vector<unsigned char> data(dataLength, 0x5A), signature(256);
  // The operation borrows the key, context and buffers by reference, so measure must not keep it
  // after returning.
  return measure([&] {
    // EVP_DigestSign reads the buffer's size here and overwrites it with the signature's, so it is
    // set anew each time.
    size_t length = signature.size();
    if (EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), signature.data(), &length, data.data(), data.size()) != 1)
      throw BenchFailure("OpenSSL's EVP_DigestSign failed");
  });
}

RsaKeyNumbers MakeOpenSslRsaNumbers(unsigned bits) {
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(EVP_RSA_gen(bits), EVP_PKEY_free);
  if (!key) throw BenchFailure("OpenSSL made no RSA key of " + std::to_string(bits) + " bits");
  RsaKeyNumbers numbers;
  const std::pair<const char*, std::vector<unsigned char>*> parts[] = {
      {OSSL_PKEY_PARAM_RSA_N, &numbers.n},
      {OSSL_PKEY_PARAM_RSA_E, &numbers.e},
      {OSSL_PKEY_PARAM_RSA_D, &numbers.d},
      {OSSL_PKEY_PARAM_RSA_FACTOR1, &numbers.p},
      {OSSL_PKEY_PARAM_RSA_FACTOR2, &numbers.q},
      {OSSL_PKEY_PARAM_RSA_EXPONENT1, &numbers.dp},
      {OSSL_PKEY_PARAM_RSA_EXPONENT2, &numbers.dq},
      {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, &numbers.qinv},
  };
  for (const auto& part : parts) {
    // A null pointer makes OpenSSL allocate the number, which the caller then has to free.
    BIGNUM* number = nullptr;
    if (EVP_PKEY_get_bn_param(key.get(), part.first, &number) != 1)
      throw BenchFailure(std::string("OpenSSL gave no ") + part.first);
    // The length is minimal, without leading zero bytes: an exponent of 65537 takes three bytes,
    // 01 00 01.
    part.second->resize(static_cast<size_t>(BN_num_bytes(number)));
    BN_bn2bin(number, part.second->data());
    // Wiped before it is freed, since most of these numbers are private.
    BN_clear_free(number);
  }
  return numbers;
}
