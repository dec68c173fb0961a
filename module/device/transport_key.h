// The token's PIN transport key as the transport-key command hands it out:
// byte 1 the exponent length L, the exponent (least significant byte
// first), two bytes, the modulus length M (big-endian), the modulus (least
// significant byte first).
#ifndef VO_DEVICE_TRANSPORT_KEY_H
#define VO_DEVICE_TRANSPORT_KEY_H

#include <vector>

#include "rsa.h"

// The wrapped PIN block: a PKCS#1 type-1 block of a 1024-bit modulus.
constexpr size_t kWrappedPinBlockSize = 128;
// 00 01, at least one FF, 00: what is left carries the data.
constexpr size_t kWrappedPinMaxData = kWrappedPinBlockSize - 3;

// Reads an RSA public key in this layout (the token hands out its own keys
// the same way), numbers turned big-endian. False when a length is 0 or the
// answer is shorter than the lengths it states.
bool ParsePublicKeyAnswer(const unsigned char* answer, size_t length, RsaPublicKeyBytes* key);

// Reads the key out of the answer, numbers turned big-endian. False when
// the answer is shorter than the lengths it states or the library refuses
// the key.
bool ParseTransportKey(const std::vector<unsigned char>& answer, RsaPublicKeyBytes* key);

#endif
