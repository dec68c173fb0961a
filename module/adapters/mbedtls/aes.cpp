/*
 * Runs AES on single blocks and in CBC mode, with two mbedTLS schedules made from one key. SetKey
 * fills both; the encrypting methods then read one and the decrypting methods the other, so a key
 * has to be set before data is processed. The CBC methods keep no chain of their own: it lives in
 * the caller's iv, which the library moves on.
 */
#include "aes.h"

#include <mbedtls/aes.h>

struct CAesKeySchedule::Context {
  mbedtls_aes_context encrypt, decrypt;
};

CAesKeySchedule::CAesKeySchedule() : context_(new Context) {
  mbedtls_aes_init(&context_->encrypt);
  mbedtls_aes_init(&context_->decrypt);
}

// The library clears its schedules here while their memory still exists; context_ releases that
// memory after this body ends.
CAesKeySchedule::~CAesKeySchedule() {
  mbedtls_aes_free(&context_->encrypt);
  mbedtls_aes_free(&context_->decrypt);
}

bool CAesKeySchedule::SetKey(const unsigned char* key, size_t length) {
  // The length is checked first: it is the only thing the library refuses,
  // so a refused key leaves the schedules as they were.
  if (key == nullptr || (length != 16 && length != 24 && length != 32)) return false;
  // The library counts key bits, so 24 bytes become 192.
  const unsigned bits = static_cast<unsigned>(length * 8);
  return mbedtls_aes_setkey_enc(&context_->encrypt, key, bits) == 0 &&
         mbedtls_aes_setkey_dec(&context_->decrypt, key, bits) == 0;
}

void CAesKeySchedule::EncryptBlock(const unsigned char in[16], unsigned char out[16]) {
  mbedtls_aes_crypt_ecb(&context_->encrypt, MBEDTLS_AES_ENCRYPT, in, out);
}

void CAesKeySchedule::DecryptBlock(const unsigned char in[16], unsigned char out[16]) {
  mbedtls_aes_crypt_ecb(&context_->decrypt, MBEDTLS_AES_DECRYPT, in, out);
}

bool CAesKeySchedule::EncryptCbc(const unsigned char* in, unsigned char* out, size_t length,
                                 unsigned char iv[16]) {
  // A length of 20 leaves a remainder of 4 and is refused before out or iv is touched.
  if (length % 16 != 0) return false;
  return mbedtls_aes_crypt_cbc(&context_->encrypt, MBEDTLS_AES_ENCRYPT, length, iv, in, out) == 0;
}

bool CAesKeySchedule::DecryptCbc(const unsigned char* in, unsigned char* out, size_t length,
                                 unsigned char iv[16]) {
  if (length % 16 != 0) return false;
  return mbedtls_aes_crypt_cbc(&context_->decrypt, MBEDTLS_AES_DECRYPT, length, iv, in, out) == 0;
}
