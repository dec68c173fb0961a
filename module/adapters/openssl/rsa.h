// RSA over big-endian numbers on OpenSSL's own RSA implementation: its
// private operation (CRT with blinding kept per key and the result checked
// before it is given out), its PKCS#1 v1.5 padding and checks, and its key
// generation. Every operation answers 0 or one of the codes below, never a
// library value.
#ifndef VO_ADAPTERS_OPENSSL_RSA_H
#define VO_ADAPTERS_OPENSSL_RSA_H

#include <cstddef>
#include <memory>
#include <vector>

enum RsaResult {
  kRsaOk = 0,
  kRsaBadKey = 1,     // the numbers do not form a usable key
  kRsaBadInput = 2,   // wrong input length, or a value not below the modulus
  kRsaFailed = 3,     // the operation itself failed
  kRsaBadPadding = 4, // the block under the key is no PKCS#1 v1.5 block of the kind asked for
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

class CRsaKeyEngine;

// A key made ready once for any number of operations, kept until it goes
// (its numbers are wiped then). Operations may run from several threads
// at once.
class CRsaKey {
 public:
  CRsaKey(const CRsaKey&) = delete;
  CRsaKey& operator=(const CRsaKey&) = delete;

  // The modulus length in bytes.
  size_t Length() const;
  // The key's exponentiation of the input; input and output are
  // Length()-byte big-endian blocks, the input below the modulus.
  int Operation(const unsigned char* input, size_t inputLength, unsigned char* output) const;

 protected:
  explicit CRsaKey(std::unique_ptr<CRsaKeyEngine> engine);
  ~CRsaKey();

  std::unique_ptr<CRsaKeyEngine> engine_;
};

// Its operation is input**e mod n.
class CRsaPublicKey : public CRsaKey {
 public:
  // The data that a Length()-byte PKCS#1 v1.5 signature (block type 1 with
  // at least eight padding bytes) carries; kRsaBadPadding when the
  // signature opens to no such block, kRsaBadInput when it is not below
  // the modulus.
  int RecoverPkcs1(const unsigned char* signature, size_t length,
                   std::vector<unsigned char>* data) const;

  // Null, with kRsaBadKey in *result when given, for numbers that do not
  // form a public key: a modulus of 128 to 8192 bits, odd, and an odd
  // exponent of at least 3 below it.
  static std::unique_ptr<CRsaPublicKey> Prepare(const RsaPublicKeyBytes& key, int* result);

 private:
  using CRsaKey::CRsaKey;
};

// Its operation is input**d mod n: OpenSSL's, with the CRT, blinding that
// the key keeps from one operation to the next, and the result checked
// against the public exponent.
class CRsaPrivateKey : public CRsaKey {
 public:
  // The PKCS#1 v1.5 signature (block type 1) of at most Length() - 11
  // bytes of data, Length() bytes; kRsaBadInput for longer data.
  int SignPkcs1(const unsigned char* data, size_t length, unsigned char* output) const;
  // The message of a Length()-byte PKCS#1 v1.5 cryptogram (block type 2),
  // checked in constant time; kRsaBadPadding for a block that is not one,
  // kRsaBadInput for a cryptogram not below the modulus.
  int DecryptPkcs1(const unsigned char* input, size_t inputLength,
                   std::vector<unsigned char>* message) const;

  // Takes modulus, both exponents and both primes; the modulus or the
  // private exponent may be missing when the primes are there, the primes
  // when modulus and both exponents are. CRT numbers that are missing are
  // derived; those given must be the right ones (for the primes in either
  // order). Null, with kRsaBadKey in *result when given, for numbers that
  // do not form a consistent key by OpenSSL's check of the whole key
  // (EVP_PKEY_pairwise_check): among its tests the primality of both
  // primes, which makes a preparation cost some dozens of private
  // operations. Before any arithmetic the numbers are bounded by their
  // lengths: a modulus of at most 8192 bits, no other number longer than
  // it, each prime below it and the primes' lengths adding up to its; then
  // OpenSSL's check without primality (RSA_check_key_ex, which also finds
  // n other than p q) refuses what is no key before the primality tests.
  static std::unique_ptr<CRsaPrivateKey> Prepare(const RsaPrivateKeyBytes& key, int* result);

 private:
  using CRsaKey::CRsaKey;
};

// How many keys this process has made ready so far: what a key costs is
// its preparation, which tests count.
size_t RsaKeysPrepared();
// How many times OpenSSL's check (either form) was given a private key's
// numbers, and how many times its whole form with the primality tests:
// numbers refused by their lengths reach neither, numbers that form no
// key not the second, which tests count.
size_t RsaKeyChecksRun();
size_t RsaFullKeyChecksRun();

// Whether the numbers form a public key (the rules of CRsaPublicKey).
bool RsaCheckPublicKey(const RsaPublicKeyBytes& key);

// One operation with a key prepared for it alone; a key used more than
// once is better prepared once. The private operation's key has OpenSSL's
// check without the primality tests (see CRsaPrivateKey::Prepare) and its
// result is checked with the public exponent instead: kRsaFailed, output
// untouched, for a result that does not go back to the input.
int RsaPublicOperation(const RsaPublicKeyBytes& key, const unsigned char* input,
                       size_t inputLength, unsigned char* output);
int RsaPrivateOperation(const RsaPrivateKeyBytes& key, const unsigned char* input,
                        size_t inputLength, unsigned char* output);

// The longest modulus the host makes.
constexpr unsigned kLargestGeneratedRsaBits = 8192;

// Generates a key of that many bits with public exponent 65537 (OpenSSL's
// key generation) and fills every component, big-endian without leading
// zero bytes. False, key untouched, when the library refuses (fewer than
// 512 bits, more than kLargestGeneratedRsaBits).
bool RsaGenerateKey(unsigned bits, RsaPrivateKeyBytes* key);

// Whether a private key's numbers keep the bounds CRsaPrivateKey::Prepare
// sets before any arithmetic; it looks at their bytes only, so it answers
// at once whatever their length.
bool RsaNumbersWithinBounds(const RsaPrivateKeyBytes& key);

// Whether modulus, both exponents and both primes are there and form a
// consistent key.
bool RsaCheckPrivateKey(const RsaPrivateKeyBytes& key);

// The private exponent publicExponent^-1 mod (prime1 - 1)(prime2 - 1),
// big-endian without leading zero bytes; false when it does not exist.
bool RsaPrivateExponentFromPrimes(const std::vector<unsigned char>& publicExponent,
                                  const std::vector<unsigned char>& prime1,
                                  const std::vector<unsigned char>& prime2,
                                  std::vector<unsigned char>* privateExponent);

#endif
