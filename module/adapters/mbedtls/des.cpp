/*
 * Runs single and triple DES through mbedTLS in two ways. The free functions build a schedule, use
 * it once and free it within the call, while the class keeps its schedules for many calls. In the
 * class, the variant fixed at construction decides which pair of contexts SetKey fills and which
 * pair the block and CBC methods read, so SetKey comes before them.
 */
#include "des.h"

#include <mbedtls/des.h>

void LibDesEcbBlock(const unsigned char key[8], const unsigned char in[8], unsigned char out[8],
                    bool encrypt) {
  mbedtls_des_context ctx;
  mbedtls_des_init(&ctx);
  // The block call below takes no direction; the order of the round keys in the schedule alone
  // decides whether it encrypts or decrypts.
  if (encrypt)
    mbedtls_des_setkey_enc(&ctx, key);
  else
    mbedtls_des_setkey_dec(&ctx, key);
  mbedtls_des_crypt_ecb(&ctx, in, out);
  mbedtls_des_free(&ctx);
}

void LibDes3EcbBlock(const unsigned char key[16], const unsigned char in[8],
                     unsigned char out[8], bool encrypt) {
  mbedtls_des3_context ctx;
  mbedtls_des3_init(&ctx);
  // Two-key setup uses key bytes 0 to 7 for the first and third pass and bytes 8 to 15 for the
  // middle one.
  if (encrypt)
    mbedtls_des3_set2key_enc(&ctx, key);
  else
    mbedtls_des3_set2key_dec(&ctx, key);
  mbedtls_des3_crypt_ecb(&ctx, in, out);
  mbedtls_des3_free(&ctx);
}

bool LibDesCbcEncrypt(const unsigned char key[8], unsigned char iv[8], const unsigned char* in,
                      unsigned char* out, size_t length) {
  if (length % 8 != 0) return false;
  mbedtls_des_context ctx;
  mbedtls_des_init(&ctx);
  mbedtls_des_setkey_enc(&ctx, key);
  // The result is held so that the context is freed on failure as well as on success.
  int rc = mbedtls_des_crypt_cbc(&ctx, MBEDTLS_DES_ENCRYPT, length, iv, in, out);
  mbedtls_des_free(&ctx);
  return rc == 0;
}

struct CDesKeySchedule::Context {
  mbedtls_des_context encrypt, decrypt;
  mbedtls_des3_context encrypt3, decrypt3;
};

// Both pairs are initialised whatever the variant, which lets the destructor free all four
// contexts without asking which pair was used.
CDesKeySchedule::CDesKeySchedule(Variant variant) : variant_(variant), context_(new Context) {
  mbedtls_des_init(&context_->encrypt);
  mbedtls_des_init(&context_->decrypt);
  mbedtls_des3_init(&context_->encrypt3);
  mbedtls_des3_init(&context_->decrypt3);
}

CDesKeySchedule::~CDesKeySchedule() {
  mbedtls_des_free(&context_->encrypt);
  mbedtls_des_free(&context_->decrypt);
  mbedtls_des3_free(&context_->encrypt3);
  mbedtls_des3_free(&context_->decrypt3);
}

size_t CDesKeySchedule::KeyLength() const { return variant_ == Variant::kSingle ? 8 : 24; }

// No length is passed, so key must hold KeyLength() bytes: 8 are read for single DES, 24 for
// triple.
void CDesKeySchedule::SetKey(const unsigned char* key) {
  if (variant_ == Variant::kSingle) {
    mbedtls_des_setkey_enc(&context_->encrypt, key);
    mbedtls_des_setkey_dec(&context_->decrypt, key);
  } else {
    mbedtls_des3_set3key_enc(&context_->encrypt3, key);
    mbedtls_des3_set3key_dec(&context_->decrypt3, key);
  }
}

void CDesKeySchedule::EncryptBlock(const unsigned char in[8], unsigned char out[8]) {
  if (variant_ == Variant::kSingle)
    mbedtls_des_crypt_ecb(&context_->encrypt, in, out);
  else
    mbedtls_des3_crypt_ecb(&context_->encrypt3, in, out);
}

void CDesKeySchedule::DecryptBlock(const unsigned char in[8], unsigned char out[8]) {
  if (variant_ == Variant::kSingle)
    mbedtls_des_crypt_ecb(&context_->decrypt, in, out);
  else
    mbedtls_des3_crypt_ecb(&context_->decrypt3, in, out);
}

bool CDesKeySchedule::EncryptCbc(const unsigned char* in, unsigned char* out, size_t length,
                                 unsigned char iv[8]) {
  if (length % 8 != 0) return false;
  // The mode argument only selects the chaining order. It has to agree with the direction the
  // schedule was built for, hence encrypt with MBEDTLS_DES_ENCRYPT here and decrypt with
  // MBEDTLS_DES_DECRYPT in DecryptCbc.
  if (variant_ == Variant::kSingle)
    return mbedtls_des_crypt_cbc(&context_->encrypt, MBEDTLS_DES_ENCRYPT, length, iv, in, out) == 0;
  return mbedtls_des3_crypt_cbc(&context_->encrypt3, MBEDTLS_DES_ENCRYPT, length, iv, in, out) == 0;
}

bool CDesKeySchedule::DecryptCbc(const unsigned char* in, unsigned char* out, size_t length,
                                 unsigned char iv[8]) {
  if (length % 8 != 0) return false;
  if (variant_ == Variant::kSingle)
    return mbedtls_des_crypt_cbc(&context_->decrypt, MBEDTLS_DES_DECRYPT, length, iv, in, out) == 0;
  return mbedtls_des3_crypt_cbc(&context_->decrypt3, MBEDTLS_DES_DECRYPT, length, iv, in, out) == 0;
}
