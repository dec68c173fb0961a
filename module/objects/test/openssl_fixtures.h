// Test material made by OpenSSL at run time: certificates and reference
// digests to check the module's own code against.
#ifndef VO_OBJECTS_TEST_OPENSSL_FIXTURES_H
#define VO_OBJECTS_TEST_OPENSSL_FIXTURES_H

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

#endif
