// The module's own OpenSSL library context. The module lives inside other
// programs that use OpenSSL themselves: it loads no provider into their
// default context, reads no configuration of theirs, and leaves their error
// queue as it found it.
//
// Nor does it follow the engines or methods a program made its defaults:
// the adapter carries a libcrypto of its own (see CMakeLists.txt), in which
// nothing but the module makes or asks for a default. Besides, the module
// calls the default provider's digests and ciphers through their dispatch
// tables, which would ask no engine even in a shared libcrypto, and sets
// OpenSSL's own RSA method on each RSA key.
#ifndef VO_ADAPTERS_OPENSSL_LIBRARY_CONTEXT_H
#define VO_ADAPTERS_OPENSSL_LIBRARY_CONTEXT_H

#include <openssl/core.h>
#include <openssl/evp.h>

#include <cstddef>
#include <memory>

#include "digest.h"

class COpenSslLibrary {
 public:
  // The one context of the process with the default provider and the
  // algorithms looked up once; null when OpenSSL could not set it up. It is
  // never destroyed, and OpenSSL registers no clean-up at exit, so threads
  // of a host that exits while they are inside the module find both as
  // they were. Objects that keep OpenSSL state keep this pointer too.
  static std::shared_ptr<const COpenSslLibrary> Get();

  ~COpenSslLibrary();
  COpenSslLibrary(const COpenSslLibrary&) = delete;
  COpenSslLibrary& operator=(const COpenSslLibrary&) = delete;

  OSSL_LIB_CTX* Context() const { return context_; }
  // The default provider's own context, which its functions take.
  void* ProviderContext() const { return providerContext_; }
  // The provider's functions of a digest; null for one it lacks (MD2).
  const OSSL_DISPATCH* Digest(HashAlgorithm algorithm) const;
  // The provider's functions of AES in ECB or CBC mode for a key of 16, 24
  // or 32 bytes; null otherwise.
  const OSSL_DISPATCH* Aes(bool cbc, size_t keyLength) const;

 private:
  COpenSslLibrary() = default;
  bool Load();

  OSSL_LIB_CTX* context_ = nullptr;
  OSSL_PROVIDER* provider_ = nullptr;
  void* providerContext_ = nullptr;
  const OSSL_ALGORITHM* digestTable_ = nullptr;
  const OSSL_ALGORITHM* cipherTable_ = nullptr;
  const OSSL_DISPATCH* digests_[7] = {};
  const OSSL_DISPATCH* aes_[2][3] = {};
};

// The function of that id in a provider's dispatch table, as the type the
// caller names; null when the table lacks it.
template <class Function>
Function ProviderFunction(const OSSL_DISPATCH* table, int id) {
  for (; table != nullptr && table->function_id != 0; ++table) {
    if (table->function_id == id) return reinterpret_cast<Function>(table->function);
  }
  return nullptr;
}

// What OpenSSL puts on the thread's error queue while this is alive is
// dropped when it goes: a refused input is an answer, not the host's error.
class COpenSslErrorMark {
 public:
  COpenSslErrorMark();
  ~COpenSslErrorMark();
  COpenSslErrorMark(const COpenSslErrorMark&) = delete;
  COpenSslErrorMark& operator=(const COpenSslErrorMark&) = delete;

 private:
  const bool marked_;
};

#endif
