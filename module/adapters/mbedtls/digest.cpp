/*
 * Computes MD2, MD5, SHA-1 and SHA-2 digests through mbedTLS behind one interface. The algorithm
 * chosen at construction steers a switch in each step, so the same library context is started, fed
 * and finished. Start has to come before the first Update, since the constructor only prepares the
 * contexts; Update may then be called repeatedly, and Finish writes the digest. HashOnce runs that
 * sequence on a local object.
 */
#include "digest.h"

#include <mbedtls/md2.h>
#include <mbedtls/md5.h>
#include <mbedtls/sha1.h>
#include <mbedtls/sha256.h>
#include <mbedtls/sha512.h>

// Five contexts serve seven algorithms: SHA-224 runs on sha256 and SHA-384 on sha512. Only the one
// matching algorithm_ carries a running hash.
struct CHashFunction::Context {
  mbedtls_md2_context md2;
  mbedtls_md5_context md5;
  mbedtls_sha1_context sha1;
  mbedtls_sha256_context sha256;
  mbedtls_sha512_context sha512;
};

CHashFunction::CHashFunction(HashAlgorithm algorithm)
    : algorithm_(algorithm), context_(new Context) {
  // All contexts are initialised, used or not, because the destructor frees them all.
  mbedtls_md2_init(&context_->md2);
  mbedtls_md5_init(&context_->md5);
  mbedtls_sha1_init(&context_->sha1);
  mbedtls_sha256_init(&context_->sha256);
  mbedtls_sha512_init(&context_->sha512);
}

CHashFunction::~CHashFunction() {
  mbedtls_md2_free(&context_->md2);
  mbedtls_md5_free(&context_->md5);
  mbedtls_sha1_free(&context_->sha1);
  mbedtls_sha256_free(&context_->sha256);
  mbedtls_sha512_free(&context_->sha512);
}

// The software implementations of these functions cannot fail on a valid
// context, so their results carry nothing to report.
void CHashFunction::Start() {
  switch (algorithm_) {
    case HashAlgorithm::kMd2: (void)mbedtls_md2_starts_ret(&context_->md2); break;
    case HashAlgorithm::kMd5: (void)mbedtls_md5_starts_ret(&context_->md5); break;
    case HashAlgorithm::kSha1: (void)mbedtls_sha1_starts_ret(&context_->sha1); break;
    // The last argument selects the shorter variant: 1 starts from the SHA-224 initial values, 0
    // from those of SHA-256. The SHA-512 calls below choose SHA-384 in the same way.
    case HashAlgorithm::kSha224: (void)mbedtls_sha256_starts_ret(&context_->sha256, 1); break;
    case HashAlgorithm::kSha256: (void)mbedtls_sha256_starts_ret(&context_->sha256, 0); break;
    case HashAlgorithm::kSha384: (void)mbedtls_sha512_starts_ret(&context_->sha512, 1); break;
    case HashAlgorithm::kSha512: (void)mbedtls_sha512_starts_ret(&context_->sha512, 0); break;
  }
}

void CHashFunction::Update(const unsigned char* data, size_t length) {
  // An empty piece leaves the hash unchanged, and data is not looked at, so it may be null.
  if (length == 0) return;
  switch (algorithm_) {
    case HashAlgorithm::kMd2: (void)mbedtls_md2_update_ret(&context_->md2, data, length); break;
    case HashAlgorithm::kMd5: (void)mbedtls_md5_update_ret(&context_->md5, data, length); break;
    case HashAlgorithm::kSha1: (void)mbedtls_sha1_update_ret(&context_->sha1, data, length); break;
    case HashAlgorithm::kSha224:
    case HashAlgorithm::kSha256:
      (void)mbedtls_sha256_update_ret(&context_->sha256, data, length);
      break;
    case HashAlgorithm::kSha384:
    case HashAlgorithm::kSha512:
      (void)mbedtls_sha512_update_ret(&context_->sha512, data, length);
      break;
  }
}

void CHashFunction::Finish(unsigned char* out) {
  switch (algorithm_) {
    case HashAlgorithm::kMd2: (void)mbedtls_md2_finish_ret(&context_->md2, out); break;
    case HashAlgorithm::kMd5: (void)mbedtls_md5_finish_ret(&context_->md5, out); break;
    case HashAlgorithm::kSha1: (void)mbedtls_sha1_finish_ret(&context_->sha1, out); break;
    case HashAlgorithm::kSha224: {
      // The library writes 32 bytes for SHA-224 too; only 28 belong to it.
      unsigned char full[32];
      (void)mbedtls_sha256_finish_ret(&context_->sha256, full);
      for (size_t i = 0; i < 28; ++i) out[i] = full[i];
      break;
    }
    case HashAlgorithm::kSha256: (void)mbedtls_sha256_finish_ret(&context_->sha256, out); break;
    case HashAlgorithm::kSha384: {
      // The finish call is declared for a 64-byte buffer, but the caller only has to provide
      // Size() bytes, 48 here. The local buffer keeps the library within bounds, and the first 48
      // bytes are the digest.
      unsigned char full[64];
      (void)mbedtls_sha512_finish_ret(&context_->sha512, full);
      for (size_t i = 0; i < 48; ++i) out[i] = full[i];
      break;
    }
    case HashAlgorithm::kSha512: (void)mbedtls_sha512_finish_ret(&context_->sha512, out); break;
  }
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
  // Reached only if algorithm_ holds a value outside the enumeration.
  return 0;
}

void HashOnce(HashAlgorithm algorithm, const unsigned char* data, size_t length,
              unsigned char* out) {
  // With length 0 the update does nothing and the result is the digest of the empty string, still
  // at full size.
  CHashFunction hash(algorithm);
  hash.Start();
  hash.Update(data, length);
  hash.Finish(out);
}
