#include "library_context.h"

#include <openssl/core_dispatch.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/provider.h>
#include <strings.h>

#include <cstring>

#include "crypto_library.h"

namespace {

// The digests by their OpenSSL names, in the order of HashAlgorithm.
const char* const kDigestNames[7] = {nullptr,  "MD5",    "SHA1",  "SHA224",
                                     "SHA256", "SHA384", "SHA512"};
const char* const kAesNames[2][3] = {{"AES-128-ECB", "AES-192-ECB", "AES-256-ECB"},
                                     {"AES-128-CBC", "AES-192-CBC", "AES-256-CBC"}};

// Whether one of the colon-separated names is that name.
bool NamedAs(const char* names, const char* name) {
  const size_t length = strlen(name);
  for (const char* at = names; at != nullptr && *at != '\0';) {
    const char* end = strchr(at, ':');
    const size_t n = end != nullptr ? static_cast<size_t>(end - at) : strlen(at);
    if (n == length && strncasecmp(at, name, n) == 0) return true;
    at = end != nullptr ? end + 1 : nullptr;
  }
  return false;
}

const OSSL_DISPATCH* Find(const OSSL_ALGORITHM* table, const char* name) {
  for (; table != nullptr && table->algorithm_names != nullptr; ++table) {
    if (NamedAs(table->algorithm_names, name)) return table->implementation;
  }
  return nullptr;
}

// OpenSSL started once, before any other call into it. No clean-up is
// registered for the process's exit: a host may exit while its threads are
// still inside the module, and OpenSSL's clean-up would free its locks,
// providers and contexts under them. What OpenSSL keeps stays reachable
// from its own globals until the process is gone. No configuration file is
// read, now or later (OpenSSL would read one at the first use of its
// default context, which OpenSSL's RSA draws its random numbers from): the
// machine's OpenSSL configuration is for programs, not for the module.
bool StartOpenSsl() {
  static const bool started =
      OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT | OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) == 1;
  return started;
}

}  // namespace

std::shared_ptr<const COpenSslLibrary> COpenSslLibrary::Get() {
  // Never destroyed, for the same reason: a thread still inside the module
  // at exit keeps using the context, whatever the order of destruction.
  static const std::shared_ptr<const COpenSslLibrary>* const instance =
      new std::shared_ptr<const COpenSslLibrary>([]() -> std::shared_ptr<const COpenSslLibrary> {
        if (!StartOpenSsl()) return nullptr;
        std::shared_ptr<COpenSslLibrary> library(new COpenSslLibrary);
        return library->Load() ? std::shared_ptr<const COpenSslLibrary>(library) : nullptr;
      }());
  return *instance;
}

bool COpenSslLibrary::Load() {
  COpenSslErrorMark mark;
  context_ = OSSL_LIB_CTX_new();
  if (context_ == nullptr) return false;
  provider_ = OSSL_PROVIDER_load(context_, "default");
  if (provider_ == nullptr) return false;
  providerContext_ = OSSL_PROVIDER_get0_provider_ctx(provider_);
  int noStore = 0;
  digestTable_ = OSSL_PROVIDER_query_operation(provider_, OSSL_OP_DIGEST, &noStore);
  cipherTable_ = OSSL_PROVIDER_query_operation(provider_, OSSL_OP_CIPHER, &noStore);
  for (size_t i = 0; i < 7; ++i) {
    if (kDigestNames[i] == nullptr) continue;
    digests_[i] = Find(digestTable_, kDigestNames[i]);
    if (digests_[i] == nullptr) return false;
  }
  for (size_t mode = 0; mode < 2; ++mode) {
    for (size_t size = 0; size < 3; ++size) {
      aes_[mode][size] = Find(cipherTable_, kAesNames[mode][size]);
      if (aes_[mode][size] == nullptr) return false;
    }
  }
  return true;
}

COpenSslLibrary::~COpenSslLibrary() {
  if (digestTable_ != nullptr) OSSL_PROVIDER_unquery_operation(provider_, OSSL_OP_DIGEST, digestTable_);
  if (cipherTable_ != nullptr) OSSL_PROVIDER_unquery_operation(provider_, OSSL_OP_CIPHER, cipherTable_);
  if (provider_ != nullptr) OSSL_PROVIDER_unload(provider_);
  OSSL_LIB_CTX_free(context_);
}

const OSSL_DISPATCH* COpenSslLibrary::Digest(HashAlgorithm algorithm) const {
  const size_t index = static_cast<size_t>(algorithm);
  return index < 7 ? digests_[index] : nullptr;
}

const OSSL_DISPATCH* COpenSslLibrary::Aes(bool cbc, size_t keyLength) const {
  if (keyLength != 16 && keyLength != 24 && keyLength != 32) return nullptr;
  return aes_[cbc ? 1 : 0][(keyLength - 16) / 8];
}

bool PrepareCryptoLibrary() { return COpenSslLibrary::Get() != nullptr; }

// OpenSSL is started first: its error queue would otherwise start it with
// its clean-up at exit.
COpenSslErrorMark::COpenSslErrorMark() : marked_(StartOpenSsl() && ERR_set_mark() == 1) {}

COpenSslErrorMark::~COpenSslErrorMark() {
  if (marked_) ERR_pop_to_mark();
}
