// The library hash functions the module uses, behind one small class so the
// digest objects never see the library's own types.
#ifndef VO_ADAPTERS_MBEDTLS_DIGEST_H
#define VO_ADAPTERS_MBEDTLS_DIGEST_H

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
  // Writes Size() bytes.
  void Finish(unsigned char* out);
  size_t Size() const;

 private:
  struct Context;
  HashAlgorithm algorithm_;
  std::unique_ptr<Context> context_;
};

// The whole hash of one byte string at once; writes the algorithm's size.
void HashOnce(HashAlgorithm algorithm, const unsigned char* data, size_t length,
              unsigned char* out);

#endif
