// The low-level RC2 functions are the ones that take the effective key
// length directly; OpenSSL 3 marks them deprecated but keeps them.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "rc2.h"

#include <openssl/crypto.h>
#include <openssl/rc2.h>

#include <climits>
#include <cstring>

struct CRc2KeySchedule::Context {
  RC2_KEY key;
};

CRc2KeySchedule::CRc2KeySchedule() : context_(new Context) {
  memset(&context_->key, 0, sizeof(context_->key));
}

CRc2KeySchedule::~CRc2KeySchedule() { OPENSSL_cleanse(&context_->key, sizeof(context_->key)); }

bool CRc2KeySchedule::SetKey(const unsigned char* key, size_t length, unsigned effectiveBits) {
  // The schedule reads the key's last byte, so an empty key is refused.
  if (key == nullptr || length == 0 || length > kMaxKeyLength) return false;
  const int bits = effectiveBits > INT_MAX ? 0 : static_cast<int>(effectiveBits);
  RC2_set_key(&context_->key, static_cast<int>(length), key, bits);
  return true;
}

void CRc2KeySchedule::EncryptBlock(const unsigned char in[8], unsigned char out[8]) {
  RC2_ecb_encrypt(in, out, &context_->key, RC2_ENCRYPT);
}

void CRc2KeySchedule::DecryptBlock(const unsigned char in[8], unsigned char out[8]) {
  RC2_ecb_encrypt(in, out, &context_->key, RC2_DECRYPT);
}

bool CRc2KeySchedule::EncryptCbc(const unsigned char* in, unsigned char* out, size_t length,
                                 unsigned char iv[8]) {
  if (length % 8 != 0 || length > LONG_MAX) return false;
  RC2_cbc_encrypt(in, out, static_cast<long>(length), &context_->key, iv, RC2_ENCRYPT);
  return true;
}

bool CRc2KeySchedule::DecryptCbc(const unsigned char* in, unsigned char* out, size_t length,
                                 unsigned char iv[8]) {
  if (length % 8 != 0 || length > LONG_MAX) return false;
  RC2_cbc_encrypt(in, out, static_cast<long>(length), &context_->key, iv, RC2_DECRYPT);
  return true;
}
