// Raw RSA operations over big-endian numbers, through mbedTLS. Every
// operation answers 0 or one of the codes below, never a library value.
#ifndef VO_ADAPTERS_MBEDTLS_RSA_H
#define VO_ADAPTERS_MBEDTLS_RSA_H

#include <cstddef>
#include <vector>

enum RsaResult {
  kRsaOk = 0,
  kRsaBadKey = 1,     // the numbers do not form a usable key
  kRsaBadInput = 2,   // wrong input length, or a value not below the modulus
  kRsaFailed = 3,     // the operation itself failed
};

struct RsaPublicKeyBytes {
  std::vector<unsigned char> modulus;   // big-endian
  std::vector<unsigned char> exponent;  // big-endian
};

struct RsaPrivateKeyBytes {
  std::vector<unsigned char> modulus, publicExponent, privateExponent;
  std::vector<unsigned char> prime1, prime2;
  // Filled by key generation; the private operation derives its own.
  std::vector<unsigned char> exponent1, exponent2, coefficient;
};

// Whether the numbers form a public key the library accepts.
bool RsaCheckPublicKey(const RsaPublicKeyBytes& key);

// input**e mod n; input and output are modulus-length big-endian blocks.
int RsaPublicOperation(const RsaPublicKeyBytes& key, const unsigned char* input,
                       size_t inputLength, unsigned char* output);
// input**d mod n (with the CRT and blinding by the library).
int RsaPrivateOperation(const RsaPrivateKeyBytes& key, const unsigned char* input,
                        size_t inputLength, unsigned char* output);

// Generates a key of that many bits with public exponent 65537 and fills
// every component, big-endian without leading zero bytes. False, key
// untouched, when the library refuses (fewer than 128 bits, odd sizes).
bool RsaGenerateKey(unsigned bits, RsaPrivateKeyBytes* key);

// Whether modulus, both exponents and both primes form a consistent key.
bool RsaCheckPrivateKey(const RsaPrivateKeyBytes& key);

// The private exponent publicExponent^-1 mod (prime1 - 1)(prime2 - 1),
// big-endian without leading zero bytes; false when it does not exist.
bool RsaPrivateExponentFromPrimes(const std::vector<unsigned char>& publicExponent,
                                  const std::vector<unsigned char>& prime1,
                                  const std::vector<unsigned char>& prime2,
                                  std::vector<unsigned char>* privateExponent);

#endif
