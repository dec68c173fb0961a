/*
 * Hashes one byte string with MD5 in a single library call.
 */
#include "md5.h"

#include <mbedtls/md5.h>

void LibMd5(const unsigned char* data, size_t length, unsigned char digest[16]) {
  mbedtls_md5_ret(data, length, digest);
}
