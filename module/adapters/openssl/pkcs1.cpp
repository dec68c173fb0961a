// The check of a type-2 block is OpenSSL's, which runs in constant time;
// OpenSSL 3 marks it deprecated but keeps it.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "pkcs1.h"

#include <openssl/rsa.h>

#include <climits>
#include <cstring>
#include <utility>

#include "library_context.h"

bool Pkcs1Type2Pad(const unsigned char* data, size_t length, unsigned char* block,
                   size_t blockLength) {
  if ((data == nullptr && length > 0) || block == nullptr || blockLength > INT_MAX ||
      blockLength < kPkcs1PaddingOverhead || length > blockLength - kPkcs1PaddingOverhead)
    return false;
  std::shared_ptr<const COpenSslLibrary> library = COpenSslLibrary::Get();
  if (library == nullptr) return false;
  COpenSslErrorMark mark;
  // 00 02, random non-zero bytes up to the 00 before the data.
  const size_t padding = blockLength - length - 3;
  unsigned char* random = block + 2;
  if (!library->Random(random, padding, false)) return false;
  for (size_t i = 0; i < padding; ++i) {
    while (random[i] == 0) {
      if (!library->Random(random + i, 1, false)) return false;
    }
  }
  block[0] = 0x00;
  block[1] = 0x02;
  block[2 + padding] = 0x00;
  if (length > 0) memcpy(block + 3 + padding, data, length);
  return true;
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
  if (n < 0) return false;
  out.resize(static_cast<size_t>(n));
  *data = std::move(out);
  return true;
}
