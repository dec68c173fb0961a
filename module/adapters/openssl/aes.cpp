#include "aes.h"

#include <openssl/crypto.h>

#include <climits>
#include <cstring>

#include "library_context.h"

namespace {

constexpr size_t kBlock = 16;
// The most one cipher call takes: OpenSSL counts in int.
constexpr size_t kMostPerCall = (static_cast<size_t>(INT_MAX) / kBlock) * kBlock;

}  // namespace

// One cipher context per mode and direction, each keyed when first used
// after SetKey and kept for the key's life.
struct CAesKeySchedule::Context {
  struct Engine {
    EVP_CIPHER_CTX* state = nullptr;
    bool keyed = false;
  };
  std::shared_ptr<const COpenSslLibrary> library = COpenSslLibrary::Get();
  unsigned char key[32];
  size_t keyLength = 0;
  Engine engines[2][2];  // [cbc][encrypt]

  ~Context() {
    for (auto& mode : engines)
      for (Engine& engine : mode) EVP_CIPHER_CTX_free(engine.state);
    OPENSSL_cleanse(key, sizeof key);
  }

  // The context for the mode and direction, keyed; null without a key or
  // when OpenSSL fails.
  EVP_CIPHER_CTX* Ready(bool cbc, bool encrypt) {
    Engine& engine = engines[cbc ? 1 : 0][encrypt ? 1 : 0];
    if (engine.keyed) return engine.state;
    if (library == nullptr || keyLength == 0) return nullptr;
    if (engine.state == nullptr && (engine.state = EVP_CIPHER_CTX_new()) == nullptr)
      return nullptr;
    if (EVP_CipherInit_ex2(engine.state, library->Aes(cbc, keyLength), key, nullptr,
                           encrypt ? 1 : 0, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(engine.state, 0) != 1)
      return nullptr;
    engine.keyed = true;
    return engine.state;
  }

  bool Run(bool cbc, bool encrypt, const unsigned char* in, unsigned char* out, size_t length,
           unsigned char* iv) {
    if (length % kBlock != 0) return false;
    if (length == 0) return true;
    COpenSslErrorMark mark;
    EVP_CIPHER_CTX* state = Ready(cbc, encrypt);
    if (state == nullptr) return false;
    if (cbc && EVP_CipherInit_ex2(state, nullptr, nullptr, iv, -1, nullptr) != 1) return false;
    // Decryption chains on the last cipher block of the input, which the
    // output may overwrite.
    unsigned char next[kBlock];
    if (cbc && !encrypt) memcpy(next, in + length - kBlock, kBlock);
    for (size_t done = 0; done < length;) {
      const size_t n = length - done < kMostPerCall ? length - done : kMostPerCall;
      int written = 0;
      if (EVP_CipherUpdate(state, out + done, &written, in + done, static_cast<int>(n)) != 1 ||
          static_cast<size_t>(written) != n)
        return false;
      done += n;
    }
    if (cbc) memcpy(iv, encrypt ? out + length - kBlock : next, kBlock);
    return true;
  }
};

CAesKeySchedule::CAesKeySchedule() : context_(new Context) {}

CAesKeySchedule::~CAesKeySchedule() = default;

bool CAesKeySchedule::SetKey(const unsigned char* key, size_t length) {
  if (key == nullptr || (length != 16 && length != 24 && length != 32)) return false;
  memcpy(context_->key, key, length);
  context_->keyLength = length;
  for (auto& mode : context_->engines)
    for (Context::Engine& engine : mode) engine.keyed = false;
  return true;
}

void CAesKeySchedule::EncryptBlock(const unsigned char in[16], unsigned char out[16]) {
  context_->Run(false, true, in, out, kBlock, nullptr);
}

void CAesKeySchedule::DecryptBlock(const unsigned char in[16], unsigned char out[16]) {
  context_->Run(false, false, in, out, kBlock, nullptr);
}

bool CAesKeySchedule::EncryptEcb(const unsigned char* in, unsigned char* out, size_t length) {
  return context_->Run(false, true, in, out, length, nullptr);
}

bool CAesKeySchedule::DecryptEcb(const unsigned char* in, unsigned char* out, size_t length) {
  return context_->Run(false, false, in, out, length, nullptr);
}

bool CAesKeySchedule::EncryptCbc(const unsigned char* in, unsigned char* out, size_t length,
                                 unsigned char iv[16]) {
  return context_->Run(true, true, in, out, length, iv);
}

bool CAesKeySchedule::DecryptCbc(const unsigned char* in, unsigned char* out, size_t length,
                                 unsigned char iv[16]) {
  return context_->Run(true, false, in, out, length, iv);
}
