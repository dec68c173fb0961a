#include "des.h"

#include <mbedtls/des.h>

void LibDesEcbBlock(const unsigned char key[8], const unsigned char in[8], unsigned char out[8],
                    bool encrypt) {
  mbedtls_des_context ctx;
  mbedtls_des_init(&ctx);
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
  int rc = mbedtls_des_crypt_cbc(&ctx, MBEDTLS_DES_ENCRYPT, length, iv, in, out);
  mbedtls_des_free(&ctx);
  return rc == 0;
}
