// The module's own OpenSSL library context. The module lives inside other
// programs that use OpenSSL themselves: it loads no provider into their
// default context, reads no configuration of theirs, and leaves their error
// queue as it found it.
#ifndef VO_ADAPTERS_OPENSSL_LIBRARY_CONTEXT_H
#define VO_ADAPTERS_OPENSSL_LIBRARY_CONTEXT_H

#include <openssl/evp.h>

#include <cstddef>
#include <memory>

#include "digest.h"

class COpenSslLibrary {
 public:
  // The one context of the process with the default provider and the
  // algorithms fetched once; null when OpenSSL could not set it up. Every
  // object that keeps OpenSSL state keeps this pointer too, so the context
  // outlives it whatever the order of destruction at exit.
  static std::shared_ptr<const COpenSslLibrary> Get();

  ~COpenSslLibrary();
  COpenSslLibrary(const COpenSslLibrary&) = delete;
  COpenSslLibrary& operator=(const COpenSslLibrary&) = delete;

  OSSL_LIB_CTX* Context() const { return context_; }
  // Null for an algorithm OpenSSL's default provider lacks (MD2).
  const EVP_MD* Digest(HashAlgorithm algorithm) const;
  // AES in ECB or CBC mode for a key of 16, 24 or 32 bytes; null otherwise.
  const EVP_CIPHER* Aes(bool cbc, size_t keyLength) const;

 private:
  COpenSslLibrary() = default;
  bool Load();

  OSSL_LIB_CTX* context_ = nullptr;
  OSSL_PROVIDER* provider_ = nullptr;
  EVP_MD* digests_[7] = {};
  EVP_CIPHER* aes_[2][3] = {};
};

// What OpenSSL puts on the thread's error queue while this is alive is
// dropped when it goes: a refused input is an answer, not the host's error.
class COpenSslErrorMark {
 public:
  COpenSslErrorMark();
  ~COpenSslErrorMark();
  COpenSslErrorMark(const COpenSslErrorMark&) = delete;
  COpenSslErrorMark& operator=(const COpenSslErrorMark&) = delete;
};

#endif
