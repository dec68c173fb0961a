// OpenSSL's own RSA, measured in the benchmark's process as the yardstick
// for the modules' host RSA rows.
#ifndef VO_BENCH_BENCH_OPENSSL_H
#define VO_BENCH_BENCH_OPENSSL_H

#include <cstddef>
#include <functional>
#include <vector>

// Runs measure(sign) with sign() making one RSA-2048 PKCS#1 v1.5
// signature (SHA-256) of that many bytes with OpenSSL's EVP_DigestSign on
// a key OpenSSL generated for it; throws BenchFailure when OpenSSL fails.
double MeasureOpenSslRsaSign(size_t dataLength,
                             const std::function<double(const std::function<void()>&)>& measure);

// The numbers of an RSA key OpenSSL generated with that many bits,
// big-endian: what an application gives C_CreateObject for a private key.
// Throws BenchFailure when OpenSSL fails.
struct RsaKeyNumbers {
  std::vector<unsigned char> n, e, d, p, q, dp, dq, qinv;
};
RsaKeyNumbers MakeOpenSslRsaNumbers(unsigned bits);

#endif
