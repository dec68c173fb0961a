// Host-side hashes behind one interface: the session's digest operations,
// the device's signing, verification and the key-container names use them.
#ifndef VO_OBJECTS_DIGEST_OBJECTS_H
#define VO_OBJECTS_DIGEST_OBJECTS_H

#include <memory>
#include <string>

#include "digest.h"
#include "sm3.h"
#include "vo_cryptoki.h"

class CDigestObj {
 public:
  CDigestObj() : name_("Digest Base Object") {}
  virtual ~CDigestObj() = default;
  CDigestObj(const CDigestObj&) = delete;
  CDigestObj& operator=(const CDigestObj&) = delete;

  // Starts a new hash; also restarts an object that was used before.
  virtual void Init() = 0;
  // A null pointer adds nothing.
  virtual void Update(const unsigned char* data, unsigned long length) = 0;
  // Writes GetDigestLength() bytes; a null output changes nothing. False
  // when the hash could not be made: what was written is no hash.
  virtual bool Final(unsigned char* out) = 0;
  virtual CK_ULONG GetDigestLength() const = 0;

  std::string GetName() const { return name_; }

 protected:
  void SetName(const char* name) { name_ = name; }

 private:
  std::string name_;
};

// The classes whose hash comes from the crypto library.
class CLibraryDigestObj : public CDigestObj {
 public:
  void Init() override;
  void Update(const unsigned char* data, unsigned long length) override;
  bool Final(unsigned char* out) override;
  CK_ULONG GetDigestLength() const override;

 protected:
  CLibraryDigestObj(HashAlgorithm algorithm, const char* name);

 private:
  CHashFunction hash_;
};

class CMD2Obj : public CLibraryDigestObj {
 public:
  CMD2Obj() : CLibraryDigestObj(HashAlgorithm::kMd2, "MD2 Object") {}
};

class CMD5Obj : public CLibraryDigestObj {
 public:
  CMD5Obj() : CLibraryDigestObj(HashAlgorithm::kMd5, "MD5 Object") {}
};

class CSHA1Obj : public CLibraryDigestObj {
 public:
  CSHA1Obj() : CLibraryDigestObj(HashAlgorithm::kSha1, "SHA-1 Object") {}
};

class CSHA224Obj : public CLibraryDigestObj {
 public:
  CSHA224Obj() : CLibraryDigestObj(HashAlgorithm::kSha224, "SHA-224 Object") {}
};

class CSHA256Obj : public CLibraryDigestObj {
 public:
  CSHA256Obj() : CLibraryDigestObj(HashAlgorithm::kSha256, "SHA-256 Object") {}
};

class CSHA384Obj : public CLibraryDigestObj {
 public:
  CSHA384Obj() : CLibraryDigestObj(HashAlgorithm::kSha384, "SHA-384 Object") {}
};

class CSHA512Obj : public CLibraryDigestObj {
 public:
  CSHA512Obj() : CLibraryDigestObj(HashAlgorithm::kSha512, "SHA-512 Object") {}
};

// Standard 256-bit SM3; it keeps the base class's display name.
class CSM3Obj : public CDigestObj {
 public:
  CSM3Obj();
  void Init() override;
  void Update(const unsigned char* data, unsigned long length) override;
  bool Final(unsigned char* out) override;
  CK_ULONG GetDigestLength() const override { return 32; }

 private:
  sm3_context state_;
};

// A fresh, initialised digest object of the algorithm.
std::unique_ptr<CDigestObj> CreateDigestObject(HashAlgorithm algorithm);

#endif
