// The padding functions themselves are what the module needs; OpenSSL 3
// marks them deprecated but keeps them.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "pkcs1.h"

#include <openssl/err.h>
#include <openssl/rsa.h>

#include <climits>
#include <utility>

bool Pkcs1Type2Pad(const unsigned char* data, size_t length, unsigned char* block,
                   size_t blockLength) {
  if ((data == nullptr && length > 0) || block == nullptr || blockLength > INT_MAX ||
      blockLength < kPkcs1PaddingOverhead || length > blockLength - kPkcs1PaddingOverhead)
    return false;
  static const unsigned char kNothing = 0;
  if (RSA_padding_add_PKCS1_type_2(block, static_cast<int>(blockLength),
                                   length > 0 ? data : &kNothing, static_cast<int>(length)) == 1)
    return true;
  ERR_clear_error();
  return false;
}

bool Pkcs1Type2Unpad(const unsigned char* block, size_t blockLength,
                     std::vector<unsigned char>* data) {
  if (block == nullptr || data == nullptr || blockLength > INT_MAX ||
      blockLength < kPkcs1PaddingOverhead)
    return false;
  std::vector<unsigned char> out(blockLength);
  const int n = RSA_padding_check_PKCS1_type_2(out.data(), static_cast<int>(out.size()), block,
                                               static_cast<int>(blockLength),
                                               static_cast<int>(blockLength));
  if (n < 0) {
    ERR_clear_error();  // a refused block is an answer, not a library fault
    return false;
  }
  out.resize(static_cast<size_t>(n));
  *data = std::move(out);
  return true;
}
