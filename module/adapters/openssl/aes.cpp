/*
 * Encrypts and decrypts AES in ECB and CBC over whole blocks through the OpenSSL provider's cipher
 * functions. The public methods only choose a mode and direction for Context::Run, which has Ready
 * supply one of four engines, sets the chaining value for CBC and feeds the data through. SetKey
 * must come first: it stores the key and marks the engines stale, and each is keyed when next
 * used. Operations change the engines they use and no lock guards them, so calls on one object
 * must not overlap.
 */
#include "aes.h"

#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/params.h>

#include <climits>
#include <cstring>

#include "library_context.h"

namespace {

// The per-call limit below is rounded down to a multiple of this, 2147483632 with a 32-bit int, so
// no block is split between two calls.
constexpr size_t kBlock = 16;
// The most one cipher call takes: OpenSSL counts in int.
constexpr size_t kMostPerCall = (static_cast<size_t>(INT_MAX) / kBlock) * kBlock;

}  // namespace

// One provider cipher context per mode and direction, each keyed when first
// used after SetKey and kept for the key's life. The provider's functions
// are called directly: an EVP cipher would first ask the host's default
// engine for the algorithm.
struct CAesKeySchedule::Context {
  struct Engine {
    const OSSL_DISPATCH* functions = nullptr;
    void* state = nullptr;
    // False after SetKey even while state exists; Ready then keys that state again instead of
    // making a new one.
    bool keyed = false;
  };
  // Members go after the destructor's body has run, so the library outlives the engine states
  // freed there.
  std::shared_ptr<const COpenSslLibrary> library = COpenSslLibrary::Get();
  unsigned char key[32];
  // Zero means no key has been set, and Ready then refuses.
  size_t keyLength = 0;
  Engine engines[2][2];  // [cbc][encrypt]

  ~Context() {
    for (auto& mode : engines)
      for (Engine& engine : mode) Free(engine);
    OPENSSL_cleanse(key, sizeof key);
  }

  // Needs functions to be the table that made the state, so it must run before functions is
  // replaced.
  static void Free(Engine& engine) {
    if (engine.state == nullptr) return;
    ProviderFunction<OSSL_FUNC_cipher_freectx_fn*>(engine.functions, OSSL_FUNC_CIPHER_FREECTX)(
        engine.state);
    engine.state = nullptr;
  }

  // Keys the context, or with key null sets only the chaining value; the
  // padding stays off.
  static bool Init(const Engine& engine, bool encrypt, const unsigned char* key, size_t keyLength,
                   const unsigned char* iv) {
    unsigned int padding = 0;
    const OSSL_PARAM params[] = {OSSL_PARAM_uint(OSSL_CIPHER_PARAM_PADDING, &padding),
                                 OSSL_PARAM_END};
    auto* init = ProviderFunction<OSSL_FUNC_cipher_encrypt_init_fn*>(
        engine.functions, encrypt ? OSSL_FUNC_CIPHER_ENCRYPT_INIT : OSSL_FUNC_CIPHER_DECRYPT_INIT);
    return init != nullptr &&
           init(engine.state, key, keyLength, iv, iv != nullptr ? kBlock : 0, params) == 1;
  }

  // The keyed context for the mode and direction; null without a key or
  // when the provider fails.
  Engine* Ready(bool cbc, bool encrypt) {
    Engine& engine = engines[cbc ? 1 : 0][encrypt ? 1 : 0];
    if (engine.keyed) return &engine;
    if (library == nullptr || keyLength == 0) return nullptr;
    const OSSL_DISPATCH* functions = library->Aes(cbc, keyLength);
    // A key of another length has another table: going from 16 to 32 bytes moves from AES-128 to
    // AES-256. The old state cannot serve that, while a key of the same length reuses it.
    if (engine.functions != functions) Free(engine);
    engine.functions = functions;
    if (engine.state == nullptr) {
      auto* newctx =
          ProviderFunction<OSSL_FUNC_cipher_newctx_fn*>(functions, OSSL_FUNC_CIPHER_NEWCTX);
      // The free function is required before a state is made, since Free calls it without a check.
      if (newctx == nullptr || ProviderFunction<OSSL_FUNC_cipher_freectx_fn*>(
                                   functions, OSSL_FUNC_CIPHER_FREECTX) == nullptr ||
          (engine.state = newctx(library->ProviderContext())) == nullptr)
        return nullptr;
    }
    static const unsigned char kZeroIv[kBlock] = {};
    // The zero chaining value only completes the CBC keying; Run sets the caller's iv before any
    // data goes through.
    if (!Init(engine, encrypt, key, keyLength, cbc ? kZeroIv : nullptr)) return nullptr;
    // Set only after success, so a failed keying is tried again at the next call.
    engine.keyed = true;
    return &engine;
  }

  bool Run(bool cbc, bool encrypt, const unsigned char* in, unsigned char* out, size_t length,
           unsigned char* iv) {
    if (length % kBlock != 0) return false;
    if (length == 0) return true;
    COpenSslErrorMark mark;
    Engine* engine = Ready(cbc, encrypt);
    if (engine == nullptr) return false;
    // The kept state still holds the chaining value of its last run, so the caller's iv replaces
    // it each time.
    if (cbc && !Init(*engine, encrypt, nullptr, 0, iv)) return false;
    auto* update =
        ProviderFunction<OSSL_FUNC_cipher_update_fn*>(engine->functions, OSSL_FUNC_CIPHER_UPDATE);
    if (update == nullptr) return false;
    // Decryption chains on the last cipher block of the input, which the
    // output may overwrite.
    unsigned char next[kBlock];
    if (cbc && !encrypt) memcpy(next, in + length - kBlock, kBlock);
    for (size_t done = 0; done < length;) {
      const size_t n = length - done < kMostPerCall ? length - done : kMostPerCall;
      size_t written = 0;
      // Without padding, whole blocks give exactly as many bytes as went in, so another count is a
      // failure. The iv is then left unchanged.
      if (update(engine->state, out + done, &written, n, in + done, n) != 1 || written != n)
        return false;
      done += n;
    }
    // For 48 bytes this takes bytes 32 to 47 of the ciphertext, whichever direction ran.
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
