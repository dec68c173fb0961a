// OpenSSL as the outside judge of what the token produced: signatures
// checked and cryptograms made with a public key read back from the token.
#ifndef VO_DEVICE_TEST_OPENSSL_RSA_H
#define VO_DEVICE_TEST_OPENSSL_RSA_H

#include <vector>

using Bytes = std::vector<unsigned char>;

// Whether the PKCS#1 v1.5 signature of the message under that digest
// ("SHA1", "SHA256", ...) verifies with the key (big-endian numbers).
bool OpenSslVerifyPkcs1(const Bytes& modulus, const Bytes& exponent, const char* digest,
                        const Bytes& message, const Bytes& signature);
// The data enciphered with PKCS#1 v1.5 type-2 padding; empty on failure.
Bytes OpenSslEncryptPkcs1(const Bytes& modulus, const Bytes& exponent, const Bytes& data);

#endif
