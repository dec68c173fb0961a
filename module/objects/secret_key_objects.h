// Secret keys (CKO_SECRET_KEY), one class per key type. Each carries the
// cipher engine a session's encryption and decryption use: a key schedule
// computed on the host, or, for the token's own ciphers SSF33 and SCB2, a
// copy of the key bytes that travels with every cipher command.
//
// The session recognises a key's class by its display name, compared byte
// for byte.
#ifndef VO_OBJECTS_SECRET_KEY_OBJECTS_H
#define VO_OBJECTS_SECRET_KEY_OBJECTS_H

#include <cstdint>

#include "aes.h"
#include "arc4.h"
#include "des.h"
#include "key_object.h"
#include "rc2.h"

class CSecretKeyObj : public CKeyObject {
 public:
  explicit CSecretKeyObj(CK_SLOT_ID slotId);
  // Every concrete class supplies its template.
  CK_RV ApplyDefaultTemplate() override;

 protected:
  // The 23 attributes every secret key starts with.
  CK_RV ApplySecretKeyTemplate(const CK_ULONG& keyType, bool generic);
  // The key value, or null when the object has no CKA_VALUE at all.
  const CP11ObjAttr* KeyValue() const { return GetAttribute(CKA_VALUE); }
};

// Single and triple DES: also a plain block cipher for the module's own use.
// The cipher operations take whole 8-byte blocks and answer false, writing
// nothing, for any other length; CBC updates the IV in place.
class CDESKeyInterface : public CSecretKeyObj {
 public:
  CDESKeyInterface(CK_SLOT_ID slotId, CDesKeySchedule::Variant variant);
  virtual bool EncryptEcb(const unsigned char* in, unsigned char* out, CK_ULONG length);
  virtual bool DecryptEcb(const unsigned char* in, unsigned char* out, CK_ULONG length);
  virtual bool EncryptCbc(const unsigned char* in, unsigned char* out, uint32_t length,
                          unsigned char iv[8]);
  virtual bool DecryptCbc(const unsigned char* in, unsigned char* out, uint32_t length,
                          unsigned char iv[8]);

 protected:
  // Null mechanism, missing value and a value of the wrong length refused.
  CK_RV SetupSchedule(const CK_MECHANISM* mechanism);
  CDesKeySchedule schedule_;
};

class CDESKeyObj : public CDESKeyInterface {
 public:
  static constexpr KeyKind kKind = KeyKind::kDes;
  KeyKind GetKeyKind() const override { return kKind; }
  explicit CDESKeyObj(CK_SLOT_ID slotId);
  CK_RV ApplyDefaultTemplate() override;
  CK_RV SetupKey(const CK_MECHANISM* mechanism) override;
  CK_RV GetBlockSize(const CK_MECHANISM* mechanism, CK_ULONG* out) override;
  // 8 raw key bytes for both schedules.
  void SetKey(const unsigned char key[8]);
};

class C3DESKeyObj : public CDESKeyInterface {
 public:
  static constexpr KeyKind kKind = KeyKind::kTripleDes;
  KeyKind GetKeyKind() const override { return kKind; }
  explicit C3DESKeyObj(CK_SLOT_ID slotId);
  CK_RV ApplyDefaultTemplate() override;
  CK_RV SetupKey(const CK_MECHANISM* mechanism) override;
  CK_RV GetBlockSize(const CK_MECHANISM* mechanism, CK_ULONG* out) override;
  // 24 raw key bytes (three-key triple DES) for both schedules.
  void SetKey(const unsigned char key[24]);
};

class CAESKeyObj : public CSecretKeyObj {
 public:
  static constexpr KeyKind kKind = KeyKind::kAes;
  KeyKind GetKeyKind() const override { return kKind; }
  explicit CAESKeyObj(CK_SLOT_ID slotId);
  CK_RV ApplyDefaultTemplate() override;
  CK_RV SetupKey(const CK_MECHANISM* mechanism) override;
  CK_RV GetBlockSize(const CK_MECHANISM* mechanism, CK_ULONG* out) override;
  // A length other than 16: CKR_ATTRIBUTE_VALUE_INVALID, schedules unchanged.
  CK_RV SetKey(const unsigned char* key, CK_ULONG length);
  // Whole 16-byte blocks only (false, nothing written, otherwise).
  bool EncryptEcb(const unsigned char* in, unsigned char* out, CK_ULONG length);
  bool DecryptEcb(const unsigned char* in, unsigned char* out, CK_ULONG length);
  bool EncryptCbc(const unsigned char* in, unsigned char* out, uint32_t length,
                  unsigned char iv[16]);
  bool DecryptCbc(const unsigned char* in, unsigned char* out, uint32_t length,
                  unsigned char iv[16]);

 private:
  CAesKeySchedule schedule_;
};

// The session runs RC2 on the key schedule itself.
class CRC2KeyObj : public CSecretKeyObj {
 public:
  static constexpr KeyKind kKind = KeyKind::kRc2;
  KeyKind GetKeyKind() const override { return kKind; }
  explicit CRC2KeyObj(CK_SLOT_ID slotId);
  CK_RV ApplyDefaultTemplate() override;
  CK_RV SetupKey(const CK_MECHANISM* mechanism) override;
  CK_RV GetBlockSize(const CK_MECHANISM* mechanism, CK_ULONG* out) override;
  CRc2KeySchedule& GetKeySchedule() { return schedule_; }

 private:
  CRc2KeySchedule schedule_;
};

class CRC4KeyObj : public CSecretKeyObj {
 public:
  static constexpr KeyKind kKind = KeyKind::kRc4;
  KeyKind GetKeyKind() const override { return kKind; }
  explicit CRC4KeyObj(CK_SLOT_ID slotId);
  CK_RV ApplyDefaultTemplate() override;
  CK_RV SetupKey(const CK_MECHANISM* mechanism) override;
  CK_RV GetBlockSize(const CK_MECHANISM* mechanism, CK_ULONG* out) override;
  // An empty key: CKR_KEY_SIZE_RANGE, stream unchanged.
  CK_RV SetKey(const unsigned char* key, CK_ULONG length);
  // One call serves both directions; the stream moves on.
  CK_RV Crypt(const unsigned char* in, unsigned char* out, uint32_t length);

 private:
  CArc4Stream stream_;
};

// Holds a value but no cipher.
class CGenericSKObj : public CSecretKeyObj {
 public:
  explicit CGenericSKObj(CK_SLOT_ID slotId);
  CK_RV ApplyDefaultTemplate() override;
  CK_RV SetupKey(const CK_MECHANISM* mechanism) override;
  CK_RV GetBlockSize(const CK_MECHANISM* mechanism, CK_ULONG* out) override;
};

// The token's own ciphers: the token computes, the key bytes travel with
// every command. A missing slot or device answers CKR_TOKEN_NOT_PRESENT.
class CSCB2KeyObj : public CSecretKeyObj {
 public:
  static constexpr KeyKind kKind = KeyKind::kScb2;
  KeyKind GetKeyKind() const override { return kKind; }
  explicit CSCB2KeyObj(CK_SLOT_ID slotId);
  ~CSCB2KeyObj() override;
  CK_RV ApplyDefaultTemplate() override;
  CK_RV SetupKey(const CK_MECHANISM* mechanism) override;
  CK_RV GetBlockSize(const CK_MECHANISM* mechanism, CK_ULONG* out) override;
  void SetKeyBytes(const unsigned char key[32]);
  CK_RV EncryptEcb(const unsigned char* in, unsigned char* out, CK_ULONG length);
  CK_RV DecryptEcb(const unsigned char* in, unsigned char* out, CK_ULONG length);
  CK_RV EncryptCbc(const unsigned char* in, unsigned char* out, CK_ULONG length,
                   unsigned char iv[16]);
  CK_RV DecryptCbc(const unsigned char* in, unsigned char* out, CK_ULONG length,
                   unsigned char iv[16]);

 private:
  unsigned char key_[32];
};

class CSSF33KeyObj : public CSecretKeyObj {
 public:
  static constexpr KeyKind kKind = KeyKind::kSsf33;
  KeyKind GetKeyKind() const override { return kKind; }
  explicit CSSF33KeyObj(CK_SLOT_ID slotId);
  ~CSSF33KeyObj() override;
  CK_RV ApplyDefaultTemplate() override;
  CK_RV SetupKey(const CK_MECHANISM* mechanism) override;
  CK_RV GetBlockSize(const CK_MECHANISM* mechanism, CK_ULONG* out) override;
  void SetKeyBytes(const unsigned char key[16]);
  CK_RV EncryptEcb(const unsigned char* in, unsigned char* out, CK_ULONG length);
  CK_RV DecryptEcb(const unsigned char* in, unsigned char* out, CK_ULONG length);
  CK_RV EncryptCbc(const unsigned char* in, unsigned char* out, CK_ULONG length,
                   unsigned char iv[16]);
  CK_RV DecryptCbc(const unsigned char* in, unsigned char* out, CK_ULONG length,
                   unsigned char iv[16]);

 private:
  unsigned char key_[16];
};

#endif
