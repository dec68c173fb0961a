// Test material made by OpenSSL at run time: certificates and reference
// digests to check the module's own code against.
#ifndef VO_OBJECTS_TEST_OPENSSL_FIXTURES_H
#define VO_OBJECTS_TEST_OPENSSL_FIXTURES_H

#include <memory>
#include <string>
#include <vector>

using Bytes = std::vector<unsigned char>;

// A self-signed DER certificate with a fresh RSA key; *modulus receives the
// key's modulus, unsigned big-endian.
Bytes MakeRsaCertificate(int bits, Bytes* modulus);
// A self-signed DER certificate with a P-256 key.
Bytes MakeEcCertificate();

Bytes OpenSslSm3(const Bytes& message);
// SHA-1 as 40 upper-case hexadecimal digits.
std::string OpenSslSha1Hex(const Bytes& message);

// An RSA key made by OpenSSL, with its numbers unsigned big-endian.
struct RsaKeyFixture {
  Bytes n, e, d, p, q, dp, dq, qp;
  std::shared_ptr<void> key;  // OpenSSL's own form of the key
};
RsaKeyFixture MakeRsaKey(int bits);

// RSA numbers that give wrong results, made with OpenSSL's big-number
// functions from fresh primes, of about that many bits: n, e, d and the CRT
// numbers as a key of those numbers would have them (no OpenSSL form).
// Each case but the first two starts from a sound key of fresh primes.
struct BadRsaKey {
  std::string name;
  RsaKeyFixture numbers;
};
// "composite p": p is the product of two primes, and n = p q, d and the
// CRT numbers are all consistent with that p; "p = q"; "wrong d"; "p q is
// not n"; "wrong exponent1", "wrong exponent2", "wrong coefficient"; "e =
// 1" (d = 1); "even e".
std::vector<BadRsaKey> MakeBadRsaKeys(int bits);

// The message signed with PKCS#1 v1.5 under that digest ("SHA256", ...).
bool OpenSslVerifyDigest(const RsaKeyFixture& key, const char* digest, const Bytes& message,
                         const Bytes& signature);
// What a PKCS#1 v1.5 signature block carries; empty when it is none.
Bytes OpenSslRecoverPkcs1(const RsaKeyFixture& key, const Bytes& signature);
Bytes OpenSslEncryptPkcs1(const RsaKeyFixture& key, const Bytes& data);
// Empty when the cryptogram does not decrypt.
Bytes OpenSslDecryptPkcs1(const RsaKeyFixture& key, const Bytes& cryptogram);
// The raw operations on one block of the modulus length.
Bytes OpenSslRawPrivate(const RsaKeyFixture& key, const Bytes& block);
Bytes OpenSslRawPublic(const RsaKeyFixture& key, const Bytes& block);

// The digest of that name ("SHA256", "MD5", ...).
Bytes OpenSslDigest(const char* name, const Bytes& message);
// A PKCS#1 v1.5 signature of the message under that digest.
Bytes OpenSslSign(const RsaKeyFixture& key, const char* digest, const Bytes& message);

// A symmetric cipher of that name ("AES-128-CBC", "DES-EDE3-ECB", "RC4",
// ...) over the whole data at once, with or without PKCS#7 padding; the
// legacy ciphers come from OpenSSL's legacy provider.
Bytes OpenSslCipher(const char* name, const Bytes& key, const Bytes& iv, const Bytes& data,
                    bool encrypt, bool padding);

// An SM2 key made by OpenSSL and its public point 04 || x || y.
struct Sm2KeyFixture {
  Bytes point;
  std::shared_ptr<void> key;
};
Sm2KeyFixture MakeSm2Key();
// Signs SM3(z || message) with the key, then has OpenSSL verify the
// signature over the message with its own Z of the default identity: true
// exactly when the z given equals OpenSSL's.
bool OpenSslSm2ZAgrees(const Sm2KeyFixture& key, const Bytes& z, const Bytes& message);

#endif
