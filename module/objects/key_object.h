// The bases of every key object: how a session prepares and sizes a cipher
// operation, and, for asymmetric keys, the key index on the token, the RSA
// numbers held in memory, the shorter stored record and the key's
// container name.
#ifndef VO_OBJECTS_KEY_OBJECT_H
#define VO_OBJECTS_KEY_OBJECT_H

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "object_base.h"
#include "rsa.h"
#include "secret_memory.h"

class CKeyObject : public CP11ObjBase {
 public:
  explicit CKeyObject(CK_SLOT_ID slotId) : CP11ObjBase(slotId) {}

  // Besides the base's types, the key material, its type and origin, the
  // templates and the trust it was given stay as they were made.
  bool IsModifiable(CK_ATTRIBUTE_TYPE type) const override;

  // CKA_LOCAL, CKA_ALWAYS_SENSITIVE and CKA_NEVER_EXTRACTABLE as the key's
  // history has them, whatever a template claimed: a key generated here
  // starts with its own CKA_SENSITIVE and CKA_EXTRACTABLE; one whose value
  // came from outside was known outside. Attributes the key lacks stay so.
  CK_RV SetOrigin(bool generatedHere);

  // Checks that the mechanism suits the key and prepares the key material
  // for a cipher operation.
  virtual CK_RV SetupKey(const CK_MECHANISM* mechanism) = 0;
  // The cipher's block length in bytes for the mechanism.
  virtual CK_RV GetBlockSize(const CK_MECHANISM* mechanism, CK_ULONG* out) = 0;
};

// The numbers of the RSA context.
enum class RsaComponent {
  kModulus,
  kPublicExponent,
  kPrivateExponent,
  kPrime1,
  kPrime2,
  kExponent1,
  kExponent2,
  kCoefficient,
};

class CP11AsymKeyObj : public CKeyObject {
 public:
  CP11AsymKeyObj(CK_SLOT_ID slotId, uint8_t keyIndex);
  ~CP11AsymKeyObj() override;

  // The base record without the numbers the token keeps itself: the public
  // exponent (unless option is non-zero), the bit length, the private
  // components and CKA_TRUSTED.
  bool Serialize(const unsigned char** record, CK_ULONG* length, CK_ULONG option) override;
  // The base reader, then the public key read back from the token by key
  // index and the name of the key container that holds the key.
  CK_RV Deserialize(bool fromPublicFile, const unsigned char* record, CK_ULONG length) override;

  // Writes the key material to the token under a key index.
  virtual CK_RV WriteToToken() = 0;
  // The position the key takes in its key container, 0 when undecided.
  virtual int GetContainerIndex() const = 0;

  // Records the index; CKA_KEY_INDEX takes it only while it holds none.
  void SetKeyIndex(uint8_t index);
  uint8_t GetKeyIndex() const { return keyIndex_; }
  // Applies an application's template; a token key is then written to the token.
  CK_RV UpdateAttributesAndStore(const CK_ATTRIBUTE* pTemplate, CK_ULONG count);
  // Mode 0 names the container after the modulus, mode 1 after CKA_ID; a
  // name longer than one byte is kept.
  CK_RV DeriveContainerName(int mode);

  // Reads the attribute as an unsigned big-endian number into the context;
  // false when the attribute is missing.
  bool LoadBigNumber(CK_ATTRIBUTE_TYPE attribute, RsaComponent component);
  bool LoadModulus(CK_ATTRIBUTE_TYPE attribute);
  bool LoadPublicExponent(CK_ATTRIBUTE_TYPE attribute);
  // Big-endian without leading zero bytes.
  bool ExportModulus(std::vector<unsigned char>* out) const;
  bool ExportPublicExponent(std::vector<unsigned char>* out) const;
  // The modulus length in bytes; loads modulus and public exponent first
  // while the context has no modulus (0 when either attribute is missing).
  CK_ULONG GetModulusLength();
  // A software key in the context; the public exponent is always 65537,
  // whatever was asked for. False leaves an empty context.
  bool GenerateKeyPair(CK_ULONG modulusBits, const unsigned char* publicExponent,
                       CK_ULONG exponentLength);

 protected:
  // The numbers held, made ready for the library at the first use after
  // one of them changed, and kept (blinding included) until the next
  // change or the key's end; null when they form no such key. Sessions
  // may use the prepared key side by side.
  std::shared_ptr<const CRsaPrivateKey> PreparedPrivateKey() const;
  std::shared_ptr<const CRsaPublicKey> PreparedPublicKey() const;

  bool ExportComponent(RsaComponent component, std::vector<unsigned char>* out) const;
  const std::vector<unsigned char>& Component(RsaComponent component) const;
  const RsaPrivateKeyBytes& Context() const { return rsa_; }
  RsaPublicKeyBytes PublicKey() const;
  void SetComponent(RsaComponent component, const std::vector<unsigned char>& value);
  void ClearContext();
  // Forgets D, P, Q, DP, DQ and QP.
  void ClearPrivatePart();

 private:
  std::vector<unsigned char>& MutableComponent(RsaComponent component);
  // Drops the prepared keys after a number changed.
  void NumbersChanged();

  uint8_t keyIndex_;
  // The RSA context: each number big-endian without leading zero bytes.
  // The numbers change under the slot's lock only; the prepared keys are
  // guarded by their own lock, as operations may take them concurrently.
  RsaPrivateKeyBytes rsa_;
  mutable std::mutex preparedLock_;
  mutable std::shared_ptr<const CRsaPrivateKey> preparedPrivate_;
  mutable std::shared_ptr<const CRsaPublicKey> preparedPublic_;
};

#endif
