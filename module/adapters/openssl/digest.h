// The hash functions the module uses, behind one small class so the digest
// objects never see a library's own types: OpenSSL's, with MD2, which its
// default provider lacks, from the Nettle adapter.
#ifndef VO_ADAPTERS_OPENSSL_DIGEST_H
#define VO_ADAPTERS_OPENSSL_DIGEST_H

#include <cstddef>
#include <memory>

enum class HashAlgorithm { kMd2, kMd5, kSha1, kSha224, kSha256, kSha384, kSha512 };

class CHashFunction {
 public:
  explicit CHashFunction(HashAlgorithm algorithm);
  ~CHashFunction();
  CHashFunction(const CHashFunction&) = delete;
  CHashFunction& operator=(const CHashFunction&) = delete;

  // Starts a new hash; also restarts one that was used before.
  void Start();
  // The whole length is hashed, however large.
  void Update(const unsigned char* data, size_t length);
  // Writes Size() bytes; false when the library refused a step of this
  // hash (the output is then all zero bytes, and is no hash).
  bool Finish(unsigned char* out);
  size_t Size() const;

 private:
  struct Context;
  HashAlgorithm algorithm_;
  std::unique_ptr<Context> context_;
};

// The whole hash of one byte string at once; writes the algorithm's size.
// False as Finish is.
bool HashOnce(HashAlgorithm algorithm, const unsigned char* data, size_t length,
              unsigned char* out);

#endif
