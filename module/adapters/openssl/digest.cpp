#include "digest.h"

#include <cstring>

#include "library_context.h"
#include "md2.h"

struct CHashFunction::Context {
  std::shared_ptr<const COpenSslLibrary> library;
  const EVP_MD* type = nullptr;
  EVP_MD_CTX* state = nullptr;
  // Set by Start, cleared by a step OpenSSL refused.
  bool running = false;
  std::unique_ptr<CMd2Hash> md2;

  ~Context() { EVP_MD_CTX_free(state); }
};

CHashFunction::CHashFunction(HashAlgorithm algorithm)
    : algorithm_(algorithm), context_(new Context) {
  if (algorithm == HashAlgorithm::kMd2) {
    context_->md2.reset(new CMd2Hash);
    return;
  }
  context_->library = COpenSslLibrary::Get();
  if (context_->library == nullptr) return;
  context_->type = context_->library->Digest(algorithm);
  // A first start here, under an error mark, sets the hash up; the steps
  // after it fail only without memory and set no mark, which would cost a
  // tenth of a short digest.
  COpenSslErrorMark mark;
  context_->state = EVP_MD_CTX_new();
  if (context_->state != nullptr &&
      (context_->type == nullptr ||
       EVP_DigestInit_ex2(context_->state, context_->type, nullptr) != 1)) {
    EVP_MD_CTX_free(context_->state);
    context_->state = nullptr;
  }
}

CHashFunction::~CHashFunction() = default;

void CHashFunction::Start() {
  if (context_->md2) {
    context_->md2->Start();
    return;
  }
  context_->running = context_->state != nullptr &&
                      EVP_DigestInit_ex2(context_->state, context_->type, nullptr) == 1;
}

void CHashFunction::Update(const unsigned char* data, size_t length) {
  if (length == 0) return;
  if (context_->md2) {
    context_->md2->Update(data, length);
    return;
  }
  if (!context_->running) return;
  context_->running = EVP_DigestUpdate(context_->state, data, length) == 1;
}

void CHashFunction::Finish(unsigned char* out) {
  if (context_->md2) {
    context_->md2->Finish(out);
    return;
  }
  if (!context_->running || EVP_DigestFinal_ex(context_->state, out, nullptr) != 1)
    memset(out, 0, Size());
  context_->running = false;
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

void HashOnce(HashAlgorithm algorithm, const unsigned char* data, size_t length,
              unsigned char* out) {
  CHashFunction hash(algorithm);
  hash.Start();
  hash.Update(data, length);
  hash.Finish(out);
}
