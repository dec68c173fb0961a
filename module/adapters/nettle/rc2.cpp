/*
 * Runs RC2 on single blocks and in CBC mode through Nettle. SetKey expands the key into one
 * schedule that both directions share, and it must succeed before data is processed. The CBC
 * methods carry the chain in the caller's iv.
 */
#include "rc2.h"

#include <nettle/arctwo.h>
#include <nettle/cbc.h>

#include <cstring>

namespace {

constexpr unsigned kMostEffectiveBits = 1024;

// Nettle's block functions with the signature its CBC helpers take; they
// do not change the schedule.
void Rc2Encrypt(const void* ctx, size_t length, uint8_t* dst, const uint8_t* src) {
  // Nettle declares this parameter non-const while the CBC helper passes a const pointer, hence
  // the cast.
  arctwo_encrypt(const_cast<arctwo_ctx*>(static_cast<const arctwo_ctx*>(ctx)), length, dst, src);
}
void Rc2Decrypt(const void* ctx, size_t length, uint8_t* dst, const uint8_t* src) {
  arctwo_decrypt(const_cast<arctwo_ctx*>(static_cast<const arctwo_ctx*>(ctx)), length, dst, src);
}

}  // namespace

// Wipes the expanded key before its memory is released.
struct CRc2KeySchedule::Context {
  arctwo_ctx key;
  ~Context() { explicit_bzero(&key, sizeof key); }
};

CRc2KeySchedule::CRc2KeySchedule() : context_(new Context) {
  memset(&context_->key, 0, sizeof(context_->key));
}

CRc2KeySchedule::~CRc2KeySchedule() = default;

bool CRc2KeySchedule::SetKey(const unsigned char* key, size_t length, unsigned effectiveBits) {
  // A refused key returns before the schedule is touched, so an earlier key stays in force.
  if (key == nullptr || length == 0 || length > kMaxKeyLength) return false;
  // Nettle would skip the reduction step for 0 bits, which the cipher
  // defines as 1024 effective bits.
  if (effectiveBits == 0 || effectiveBits > kMostEffectiveBits) effectiveBits = kMostEffectiveBits;
  // Key length and effective bits are independent: a 16-byte key with 40 effective bits is still
  // read whole, but its schedule is reduced to 40 bits of variety. A request for 2000 has become
  // 1024 by now.
  arctwo_set_key_ekb(&context_->key, length, key, effectiveBits);
  return true;
}

void CRc2KeySchedule::EncryptBlock(const unsigned char in[8], unsigned char out[8]) {
  Rc2Encrypt(&context_->key, ARCTWO_BLOCK_SIZE, out, in);
}

void CRc2KeySchedule::DecryptBlock(const unsigned char in[8], unsigned char out[8]) {
  Rc2Decrypt(&context_->key, ARCTWO_BLOCK_SIZE, out, in);
}

bool CRc2KeySchedule::EncryptCbc(const unsigned char* in, unsigned char* out, size_t length,
                                 unsigned char iv[8]) {
  if (length % ARCTWO_BLOCK_SIZE != 0) return false;
  // Length 0 succeeds without calling the helper and leaves iv as it was.
  if (length > 0) cbc_encrypt(&context_->key, Rc2Encrypt, ARCTWO_BLOCK_SIZE, iv, length, out, in);
  return true;
}

bool CRc2KeySchedule::DecryptCbc(const unsigned char* in, unsigned char* out, size_t length,
                                 unsigned char iv[8]) {
  if (length % ARCTWO_BLOCK_SIZE != 0) return false;
  if (length > 0) cbc_decrypt(&context_->key, Rc2Decrypt, ARCTWO_BLOCK_SIZE, iv, length, out, in);
  return true;
}
