// Single and two-key triple DES over whole 8-byte blocks, through mbedTLS.
#ifndef VO_ADAPTERS_MBEDTLS_DES_H
#define VO_ADAPTERS_MBEDTLS_DES_H

#include <cstddef>

// One block of single DES with an 8-byte key; parity bits are ignored.
void LibDesEcbBlock(const unsigned char key[8], const unsigned char in[8], unsigned char out[8],
                    bool encrypt);
// One block of two-key triple DES (EDE) with a 16-byte key.
void LibDes3EcbBlock(const unsigned char key[16], const unsigned char in[8],
                     unsigned char out[8], bool encrypt);
// CBC encryption of whole blocks with an 8-byte key; length a multiple of 8
// (false otherwise). iv is updated to the last cipher block.
bool LibDesCbcEncrypt(const unsigned char key[8], unsigned char iv[8], const unsigned char* in,
                      unsigned char* out, size_t length);

#endif
