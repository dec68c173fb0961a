// AES with the key schedules of one key, through OpenSSL.
#ifndef VO_ADAPTERS_OPENSSL_AES_H
#define VO_ADAPTERS_OPENSSL_AES_H

#include <cstddef>
#include <memory>

class CAesKeySchedule {
 public:
  CAesKeySchedule();
  ~CAesKeySchedule();
  CAesKeySchedule(const CAesKeySchedule&) = delete;
  CAesKeySchedule& operator=(const CAesKeySchedule&) = delete;

  // 16, 24 or 32 key bytes; false, schedules unchanged, for any other length.
  bool SetKey(const unsigned char* key, size_t length);
  void EncryptBlock(const unsigned char in[16], unsigned char out[16]);
  void DecryptBlock(const unsigned char in[16], unsigned char out[16]);
  // ECB over whole blocks: length a multiple of 16 (false, nothing written,
  // otherwise); in and out may be the same buffer.
  bool EncryptEcb(const unsigned char* in, unsigned char* out, size_t length);
  bool DecryptEcb(const unsigned char* in, unsigned char* out, size_t length);
  // length a multiple of 16 (false, nothing written, otherwise); iv becomes
  // the last cipher block so that consecutive calls chain.
  bool EncryptCbc(const unsigned char* in, unsigned char* out, size_t length,
                  unsigned char iv[16]);
  bool DecryptCbc(const unsigned char* in, unsigned char* out, size_t length,
                  unsigned char iv[16]);

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

#endif
