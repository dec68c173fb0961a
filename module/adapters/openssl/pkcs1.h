// PKCS#1 v1.5 encryption padding (block type 2), through OpenSSL.
#ifndef VO_ADAPTERS_OPENSSL_PKCS1_H
#define VO_ADAPTERS_OPENSSL_PKCS1_H

#include <cstddef>
#include <vector>

// At most blockLength - 11 bytes of data.
constexpr size_t kPkcs1PaddingOverhead = 11;

// Fills the whole block: 00 02, random non-zero bytes, 00, the data. False
// when the data does not fit with at least eight padding bytes, or no
// random bytes could be had.
bool Pkcs1Type2Pad(const unsigned char* data, size_t length, unsigned char* block,
                   size_t blockLength);

// The data of a type-2 block of the modulus length (leading 00 included).
// False for a block that is not one: wrong leading bytes, fewer than eight
// padding bytes, no end of the padding.
bool Pkcs1Type2Unpad(const unsigned char* block, size_t blockLength,
                     std::vector<unsigned char>* data);

#endif
