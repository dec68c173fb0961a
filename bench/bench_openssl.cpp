#include "bench_openssl.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <memory>
#include <vector>

#include "bench_module.h"

double MeasureOpenSslRsaSign(size_t dataLength,
                             const std::function<double(const std::function<void()>&)>& measure) {
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(EVP_RSA_gen(2048), EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!key || !ctx) throw BenchFailure("OpenSSL made no RSA-2048 key");
  std::vector<unsigned char> data(dataLength, 0x5A), signature(256);
  return measure([&] {
    size_t length = signature.size();
    if (EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), signature.data(), &length, data.data(), data.size()) != 1)
      throw BenchFailure("OpenSSL's EVP_DigestSign failed");
  });
}
