// Single and triple DES over whole 8-byte blocks, through Nettle: OpenSSL's
// default provider no longer offers single DES, and its triple DES is no
// faster.
#ifndef VO_ADAPTERS_NETTLE_DES_H
#define VO_ADAPTERS_NETTLE_DES_H

#include <cstddef>
#include <memory>

// One block of single DES with an 8-byte key; parity bits are ignored.
void LibDesEcbBlock(const unsigned char key[8], const unsigned char in[8], unsigned char out[8],
                    bool encrypt);
// One block of two-key triple DES (EDE) with a 16-byte key.
void LibDes3EcbBlock(const unsigned char key[16], const unsigned char in[8],
                     unsigned char out[8], bool encrypt);
// CBC encryption of whole blocks with an 8-byte key; length a multiple of 8
// (false otherwise). iv is updated to the last cipher block.
bool LibDesCbcEncrypt(const unsigned char key[8], unsigned char iv[8], const unsigned char* in,
                      unsigned char* out, size_t length);

// The key schedule of one single-DES or three-key triple-DES key, kept for
// a whole cipher operation; it serves both directions. Only whole 8-byte
// blocks are processed.
class CDesKeySchedule {
 public:
  enum class Variant { kSingle, kTriple };
  explicit CDesKeySchedule(Variant variant);
  ~CDesKeySchedule();
  CDesKeySchedule(const CDesKeySchedule&) = delete;
  CDesKeySchedule& operator=(const CDesKeySchedule&) = delete;

  // 8 key bytes for single DES, 24 for triple DES; parity bits are ignored.
  size_t KeyLength() const;
  void SetKey(const unsigned char* key);
  void EncryptBlock(const unsigned char in[8], unsigned char out[8]);
  void DecryptBlock(const unsigned char in[8], unsigned char out[8]);
  // length a multiple of 8 (false, nothing written, otherwise); iv becomes
  // the last cipher block so that consecutive calls chain.
  bool EncryptCbc(const unsigned char* in, unsigned char* out, size_t length, unsigned char iv[8]);
  bool DecryptCbc(const unsigned char* in, unsigned char* out, size_t length, unsigned char iv[8]);

 private:
  struct Context;
  Variant variant_;
  std::unique_ptr<Context> context_;
};

#endif
