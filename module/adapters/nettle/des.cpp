/*
 * Runs single and triple DES through Nettle, as one-shot functions and as a class that keeps its
 * schedule. One Nettle schedule serves both directions, so the direction is chosen by the cipher
 * function and not by the key setup. Thin wrappers give those functions the type the CBC helpers
 * call through, and key state sits in a holder that wipes itself. In the class, SetKey must run
 * before the block and CBC methods, which follow the same variant.
 */
#include "des.h"

#include <nettle/cbc.h>
#include <nettle/des.h>

#include <cstring>

namespace {

// Nettle's cipher functions with the signature its CBC helpers take.
void DesEncrypt(const void* ctx, size_t length, uint8_t* dst, const uint8_t* src) {
  des_encrypt(static_cast<const des_ctx*>(ctx), length, dst, src);
}
void DesDecrypt(const void* ctx, size_t length, uint8_t* dst, const uint8_t* src) {
  des_decrypt(static_cast<const des_ctx*>(ctx), length, dst, src);
}
void Des3Encrypt(const void* ctx, size_t length, uint8_t* dst, const uint8_t* src) {
  des3_encrypt(static_cast<const des3_ctx*>(ctx), length, dst, src);
}
void Des3Decrypt(const void* ctx, size_t length, uint8_t* dst, const uint8_t* src) {
  des3_decrypt(static_cast<const des3_ctx*>(ctx), length, dst, src);
}

// A key schedule wiped when it goes.
template <class State>
struct WipedState {
  // Not initialised by the holder: a key setup or an explicit clear has to fill it before use.
  State state;
  ~WipedState() { explicit_bzero(&state, sizeof state); }
};

}  // namespace

void LibDesEcbBlock(const unsigned char key[8], const unsigned char in[8], unsigned char out[8],
                    bool encrypt) {
  WipedState<des_ctx> ctx;
  (void)des_set_key(&ctx.state, key);
  (encrypt ? DesEncrypt : DesDecrypt)(&ctx.state, DES_BLOCK_SIZE, out, in);
}

void LibDes3EcbBlock(const unsigned char key[16], const unsigned char in[8],
                     unsigned char out[8], bool encrypt) {
  // Two-key triple DES is three-key triple DES with the first key again last.
  unsigned char full[DES3_KEY_SIZE];
  // The 24 bytes become first key, second key, first key: bytes 0 to 15 are copied as they are,
  // and bytes 0 to 7 are repeated at offset 16.
  memcpy(full, key, 16);
  memcpy(full + 16, key, 8);
  WipedState<des3_ctx> ctx;
  (void)des3_set_key(&ctx.state, full);
  // The schedule no longer needs the joined key, so this copy is wiped before the block is
  // processed.
  explicit_bzero(full, sizeof full);
  (encrypt ? Des3Encrypt : Des3Decrypt)(&ctx.state, DES3_BLOCK_SIZE, out, in);
}

bool LibDesCbcEncrypt(const unsigned char key[8], unsigned char iv[8], const unsigned char* in,
                      unsigned char* out, size_t length) {
  if (length % DES_BLOCK_SIZE != 0) return false;
  WipedState<des_ctx> ctx;
  (void)des_set_key(&ctx.state, key);
  if (length > 0) cbc_encrypt(&ctx.state, DesEncrypt, DES_BLOCK_SIZE, iv, length, out, in);
  return true;
}

// Both schedules exist in each object, but only the one matching variant_ receives a key. Each
// wipes itself when the context is deleted.
struct CDesKeySchedule::Context {
  WipedState<des_ctx> single;
  WipedState<des3_ctx> triple;
};

// The states start with indeterminate content, so they are zeroed here; a usable schedule still
// needs SetKey.
CDesKeySchedule::CDesKeySchedule(Variant variant) : variant_(variant), context_(new Context) {
  explicit_bzero(&context_->single.state, sizeof context_->single.state);
  explicit_bzero(&context_->triple.state, sizeof context_->triple.state);
}

CDesKeySchedule::~CDesKeySchedule() = default;

// SetKey takes no length, so callers use this to know how many bytes it will read.
size_t CDesKeySchedule::KeyLength() const {
  return variant_ == Variant::kSingle ? DES_KEY_SIZE : DES3_KEY_SIZE;
}

// Nettle makes the schedule of a weak key too (its answer only reports it)
// and ignores the parity bits, so every key is taken as it is.
void CDesKeySchedule::SetKey(const unsigned char* key) {
  if (variant_ == Variant::kSingle)
    (void)des_set_key(&context_->single.state, key);
  else
    (void)des3_set_key(&context_->triple.state, key);
}

void CDesKeySchedule::EncryptBlock(const unsigned char in[8], unsigned char out[8]) {
  if (variant_ == Variant::kSingle)
    DesEncrypt(&context_->single.state, DES_BLOCK_SIZE, out, in);
  else
    Des3Encrypt(&context_->triple.state, DES3_BLOCK_SIZE, out, in);
}

void CDesKeySchedule::DecryptBlock(const unsigned char in[8], unsigned char out[8]) {
  if (variant_ == Variant::kSingle)
    DesDecrypt(&context_->single.state, DES_BLOCK_SIZE, out, in);
  else
    Des3Decrypt(&context_->triple.state, DES3_BLOCK_SIZE, out, in);
}

bool CDesKeySchedule::EncryptCbc(const unsigned char* in, unsigned char* out, size_t length,
                                 unsigned char iv[8]) {
  if (length % DES_BLOCK_SIZE != 0) return false;
  // Nothing to chain: success is reported with iv unchanged, and the buffers are not touched.
  if (length == 0) return true;
  if (variant_ == Variant::kSingle)
    cbc_encrypt(&context_->single.state, DesEncrypt, DES_BLOCK_SIZE, iv, length, out, in);
  else
    cbc_encrypt(&context_->triple.state, Des3Encrypt, DES3_BLOCK_SIZE, iv, length, out, in);
  return true;
}

bool CDesKeySchedule::DecryptCbc(const unsigned char* in, unsigned char* out, size_t length,
                                 unsigned char iv[8]) {
  if (length % DES_BLOCK_SIZE != 0) return false;
  if (length == 0) return true;
  // Key state and cipher function must be picked as a pair, because the wrapper casts the untyped
  // pointer to its own schedule type without a check.
  if (variant_ == Variant::kSingle)
    cbc_decrypt(&context_->single.state, DesDecrypt, DES_BLOCK_SIZE, iv, length, out, in);
  else
    cbc_decrypt(&context_->triple.state, Des3Decrypt, DES3_BLOCK_SIZE, iv, length, out, in);
  return true;
}
