// MD5 of a byte string, through mbedTLS.
#ifndef VO_ADAPTERS_MBEDTLS_MD5_H
#define VO_ADAPTERS_MBEDTLS_MD5_H

#include <cstddef>

void LibMd5(const unsigned char* data, size_t length, unsigned char digest[16]);

#endif
