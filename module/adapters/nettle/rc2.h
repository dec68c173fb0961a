// The RC2 block cipher with an effective key length, through Nettle:
// OpenSSL keeps it in its legacy provider only.
#ifndef VO_ADAPTERS_NETTLE_RC2_H
#define VO_ADAPTERS_NETTLE_RC2_H

#include <cstddef>
#include <memory>

// One RC2 key schedule that serves both directions.
class CRc2KeySchedule {
 public:
  static constexpr size_t kMaxKeyLength = 128;

  CRc2KeySchedule();
  ~CRc2KeySchedule();
  CRc2KeySchedule(const CRc2KeySchedule&) = delete;
  CRc2KeySchedule& operator=(const CRc2KeySchedule&) = delete;

  // 1 to 128 key bytes; false, schedule unchanged, otherwise. Effective
  // bits of 0 or above 1024 count as 1024, as the cipher defines.
  bool SetKey(const unsigned char* key, size_t length, unsigned effectiveBits);
  void EncryptBlock(const unsigned char in[8], unsigned char out[8]);
  void DecryptBlock(const unsigned char in[8], unsigned char out[8]);
  // length a multiple of 8 (false, nothing written, otherwise); iv becomes
  // the last cipher block so that consecutive calls chain.
  bool EncryptCbc(const unsigned char* in, unsigned char* out, size_t length, unsigned char iv[8]);
  bool DecryptCbc(const unsigned char* in, unsigned char* out, size_t length, unsigned char iv[8]);

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

#endif
