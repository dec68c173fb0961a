#include "library_context.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/provider.h>

#include "crypto_library.h"

namespace {

// The digests by their OpenSSL names, in the order of HashAlgorithm.
const char* const kDigestNames[7] = {nullptr,  "MD5",    "SHA1",  "SHA224",
                                     "SHA256", "SHA384", "SHA512"};
const char* const kAesNames[2][3] = {{"AES-128-ECB", "AES-192-ECB", "AES-256-ECB"},
                                     {"AES-128-CBC", "AES-192-CBC", "AES-256-CBC"}};

}  // namespace

std::shared_ptr<const COpenSslLibrary> COpenSslLibrary::Get() {
  static const std::shared_ptr<const COpenSslLibrary> instance = [] {
    std::shared_ptr<COpenSslLibrary> library(new COpenSslLibrary);
    return library->Load() ? std::shared_ptr<const COpenSslLibrary>(library) : nullptr;
  }();
  return instance;
}

bool COpenSslLibrary::Load() {
  // The plain start registers OpenSSL's clean-up at exit and loads no
  // configuration, which stays the host's to ask for.
  if (OPENSSL_init_crypto(0, nullptr) != 1) return false;
  COpenSslErrorMark mark;
  context_ = OSSL_LIB_CTX_new();
  if (context_ == nullptr) return false;
  provider_ = OSSL_PROVIDER_load(context_, "default");
  if (provider_ == nullptr) return false;
  for (size_t i = 0; i < 7; ++i) {
    if (kDigestNames[i] == nullptr) continue;
    digests_[i] = EVP_MD_fetch(context_, kDigestNames[i], nullptr);
    if (digests_[i] == nullptr) return false;
  }
  for (size_t mode = 0; mode < 2; ++mode) {
    for (size_t size = 0; size < 3; ++size) {
      aes_[mode][size] = EVP_CIPHER_fetch(context_, kAesNames[mode][size], nullptr);
      if (aes_[mode][size] == nullptr) return false;
    }
  }
  return true;
}

COpenSslLibrary::~COpenSslLibrary() {
  for (EVP_MD* digest : digests_) EVP_MD_free(digest);
  for (auto& mode : aes_)
    for (EVP_CIPHER* cipher : mode) EVP_CIPHER_free(cipher);
  if (provider_ != nullptr) OSSL_PROVIDER_unload(provider_);
  OSSL_LIB_CTX_free(context_);
}

const EVP_MD* COpenSslLibrary::Digest(HashAlgorithm algorithm) const {
  const size_t index = static_cast<size_t>(algorithm);
  return index < 7 ? digests_[index] : nullptr;
}

const EVP_CIPHER* COpenSslLibrary::Aes(bool cbc, size_t keyLength) const {
  if (keyLength != 16 && keyLength != 24 && keyLength != 32) return nullptr;
  return aes_[cbc ? 1 : 0][(keyLength - 16) / 8];
}

bool PrepareCryptoLibrary() { return COpenSslLibrary::Get() != nullptr; }

COpenSslErrorMark::COpenSslErrorMark() { ERR_set_mark(); }

COpenSslErrorMark::~COpenSslErrorMark() { ERR_pop_to_mark(); }
