// The padding and the check of a type-2 block are OpenSSL's, the check
// running in constant time; OpenSSL 3 marks them deprecated but keeps them.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "pkcs1.h"

#include <openssl/crypto.h>
#include <openssl/rsa.h>

#include <climits>
#include <utility>

#include "library_context.h"

bool Pkcs1Type2Pad(const unsigned char* data, size_t length, unsigned char* block,
                   size_t blockLength) {
  if ((data == nullptr && length > 0) || block == nullptr || blockLength > INT_MAX ||
      blockLength < kPkcs1PaddingOverhead || length > blockLength - kPkcs1PaddingOverhead)
    return false;
  if (COpenSslLibrary::Get() == nullptr) return false;
  COpenSslErrorMark mark;
  static const unsigned char kNothing = 0;
  return RSA_padding_add_PKCS1_type_2(block, static_cast<int>(blockLength),
                                      length > 0 ? data : &kNothing,
                                      static_cast<int>(length)) == 1;
}

bool Pkcs1Type2Unpad(const unsigned char* block, size_t blockLength,
                     std::vector<unsigned char>* data) {
  if (block == nullptr || data == nullptr || blockLength > INT_MAX ||
      blockLength < kPkcs1PaddingOverhead)
    return false;
  std::vector<unsigned char> out(blockLength);
  // A refused block is an answer, not an error for the host to find.
  COpenSslErrorMark mark;
  const int n = RSA_padding_check_PKCS1_type_2(out.data(), static_cast<int>(out.size()), block,
                                               static_cast<int>(blockLength),
                                               static_cast<int>(blockLength));
  if (n >= 0) data->assign(out.begin(), out.begin() + n);
  // The check writes into the whole buffer, a block it refuses too.
  OPENSSL_cleanse(out.data(), out.size());
  return n >= 0;
}
