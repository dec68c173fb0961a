/*
 * Computes hashes in steps, through the OpenSSL provider's functions or, for MD2, through a
 * separate hash object. The constructor picks the backend, and Start, Update and Finish must
 * follow in that order. Setup and update failures are not reported where they happen: they leave
 * running false, and Finish turns that into its false result.
 */
#include "digest.h"

#include <openssl/core_dispatch.h>

#include <atomic>
#include <cstring>

#include "digest_test_seams.h"
#include "library_context.h"
#include "md2.h"

namespace {
// Read by Finish, so it affects every hash in the process except MD2; atomic because tests may set
// it while other threads hash.
std::atomic<bool> g_refuseForTests{false};
}  // namespace

void SetHashRefusalForTests(bool refuse) { g_refuseForTests = refuse; }

// The provider's digest functions, called directly: an EVP digest would
// first ask the host's default engine for the algorithm.
struct CHashFunction::Context {
  std::shared_ptr<const COpenSslLibrary> library;
  OSSL_FUNC_digest_init_fn* init = nullptr;
  OSSL_FUNC_digest_update_fn* update = nullptr;
  OSSL_FUNC_digest_final_fn* final = nullptr;
  OSSL_FUNC_digest_freectx_fn* freectx = nullptr;
  // Stays null when the library, a function or the state itself could not be had; Start then
  // leaves the hash not running.
  void* state = nullptr;
  // Set by Start, cleared by a step the provider refused.
  bool running = false;
  // Non-null only for MD2, and each step tests it to choose the backend.
  std::unique_ptr<CMd2Hash> md2;

  // A state exists only after the constructor found freectx, so no check is needed here.
  ~Context() {
    if (state != nullptr) freectx(state);
  }
};

CHashFunction::CHashFunction(HashAlgorithm algorithm)
    : algorithm_(algorithm), context_(new Context) {
  if (algorithm == HashAlgorithm::kMd2) {
    context_->md2.reset(new CMd2Hash);
    return;
  }
  context_->library = COpenSslLibrary::Get();
  if (context_->library == nullptr) return;
  const OSSL_DISPATCH* functions = context_->library->Digest(algorithm);
  auto* newctx = ProviderFunction<OSSL_FUNC_digest_newctx_fn*>(functions, OSSL_FUNC_DIGEST_NEWCTX);
  context_->init = ProviderFunction<OSSL_FUNC_digest_init_fn*>(functions, OSSL_FUNC_DIGEST_INIT);
  context_->update =
      ProviderFunction<OSSL_FUNC_digest_update_fn*>(functions, OSSL_FUNC_DIGEST_UPDATE);
  context_->final = ProviderFunction<OSSL_FUNC_digest_final_fn*>(functions, OSSL_FUNC_DIGEST_FINAL);
  context_->freectx =
      ProviderFunction<OSSL_FUNC_digest_freectx_fn*>(functions, OSSL_FUNC_DIGEST_FREECTX);
  if (newctx == nullptr || context_->init == nullptr || context_->update == nullptr ||
      context_->final == nullptr || context_->freectx == nullptr)
    return;
  COpenSslErrorMark mark;
  context_->state = newctx(context_->library->ProviderContext());
}

CHashFunction::~CHashFunction() = default;

void CHashFunction::Start() {
  if (context_->md2) {
    context_->md2->Start();
    return;
  }
  context_->running =
      context_->state != nullptr && context_->init(context_->state, nullptr) == 1;
}

void CHashFunction::Update(const unsigned char* data, size_t length) {
  // Returning first means data may be null when length is zero.
  if (length == 0) return;
  if (context_->md2) {
    context_->md2->Update(data, length);
    return;
  }
  if (!context_->running) return;
  // One refusal makes later updates do nothing, so a hash with a gap in its input never passes as
  // complete.
  context_->running = context_->update(context_->state, data, length) == 1;
}

bool CHashFunction::Finish(unsigned char* out) {
  if (context_->md2) {
    context_->md2->Finish(out);
    return true;
  }
  size_t written = 0;
  // The order matters: final is not called on a missing or refused state.
  const bool done = context_->running && !g_refuseForTests &&
                    context_->final(context_->state, out, &written, Size()) == 1 &&
                    written == Size();
  if (!done) memset(out, 0, Size());
  // A second Finish without a new Start therefore returns false and zeroes the output.
  context_->running = false;
  return done;
}

size_t CHashFunction::Size() const {
  switch (algorithm_) {
    case HashAlgorithm::kMd2:
    case HashAlgorithm::kMd5: return 16;
    case HashAlgorithm::kSha1: return 20;
    case HashAlgorithm::kSha224: return 28;
    case HashAlgorithm::kSha256: return 32;
    case HashAlgorithm::kSha384: return 48;
    case HashAlgorithm::kSha512: return 64;
  }
  return 0;
}

// Needs no check after construction or Start, as Finish reports their failures too.
bool HashOnce(HashAlgorithm algorithm, const unsigned char* data, size_t length,
              unsigned char* out) {
  CHashFunction hash(algorithm);
  hash.Start();
  hash.Update(data, length);
  return hash.Finish(out);
}
