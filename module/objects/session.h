// One PKCS#11 session's operation state: object search, attribute access,
// digest, signing and verification with their recover forms, encryption and
// decryption. The session never keeps its slot: every call looks the slot up
// again by id, so a removed token is noticed on the next call.
//
// Every operation answers a CK_RV. Output buffers follow PKCS#11: a null
// output asks for the length, a short one answers CKR_BUFFER_TOO_SMALL with
// the length, and both leave the operation running; any other failure of a
// running operation ends it.
#ifndef VO_OBJECTS_SESSION_H
#define VO_OBJECTS_SESSION_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "data_slicer.h"
#include "digest_objects.h"
#include "object_base.h"
#include "object_slot.h"
#include "vo_cryptoki.h"

class CKeyObject;
class CP11Obj_RSAPrvKey;
class CP11Obj_RSAPubKey;

// Operation bits of a session.
constexpr uint64_t kOperationFind = 0x01;
constexpr uint64_t kOperationDigest = 0x02;
constexpr uint64_t kOperationEncrypt = 0x04;
constexpr uint64_t kOperationDecrypt = 0x08;
constexpr uint64_t kOperationSign = 0x10;
constexpr uint64_t kOperationVerify = 0x20;
constexpr uint64_t kOperationPreset = 0x40;

constexpr CK_ULONG kSessionHandleMask = 0x3B07CC36;

// The handle of a session: its object's address XOR the mask.
CK_SESSION_HANDLE SessionHandleFromPointer(const void* session);

// The object as the key class T when the object says it is one of that
// class; null otherwise.
template <class T>
T* KeyObjectCast(CP11ObjBase* object) {
  if (object == nullptr || object->GetKeyKind() != T::kKind) return nullptr;
  return static_cast<T*>(object);
}

// The mechanism as an operation keeps it. A mechanism that takes no
// parameter keeps none, whatever the caller passed. One that takes one may
// not claim more bytes than its parameter type has: such a parameter is
// neither read nor copied, CKR_MECHANISM_PARAM_INVALID.
CK_RV KeptMechanism(const CK_MECHANISM* given, CK_MECHANISM* kept);

// The SM2 user identity that every signature of the module uses.
extern const unsigned char kSm2DefaultIdentity[16];
constexpr CK_ULONG kSm2ZLength = 32;

// Z = SM3(ENTL || identity || a || b || Gx || Gy || x || y) of the SM2
// recommended curve. The public key is the uncompressed point 04 || x || y
// (65 bytes); anything else is refused. A null z reports only the length.
bool ComputeSm2Z(const unsigned char* publicKey, CK_ULONG publicKeyLength,
                 const unsigned char* identity, CK_ULONG identityLength, unsigned char* z,
                 CK_ULONG* zLength);

class CSession {
 public:
  explicit CSession(CK_SLOT_ID slotId);
  virtual ~CSession();
  CSession(const CSession&) = delete;
  CSession& operator=(const CSession&) = delete;

  CK_SLOT_ID GetSlotId() const { return slotId_; }
  bool IsReadWrite() const { return readWrite_; }
  void SetReadWrite(bool readWrite) { readWrite_ = readWrite; }
  void SetContextLoggedIn() { contextLogin_ = true; }
  bool IsContextLoggedIn() const { return contextLogin_; }
  void ClearContextLogin() { contextLogin_ = false; }
  uint64_t GetOperations() const { return operations_; }
  // Exactly one encryption, one decryption or one signing runs.
  bool HasSingleKeyOperation() const;
  // The key of that single operation, else null.
  CP11ObjBase* GetOperationKey() const;
  // The device of the session's slot, or null.
  CTokenBase* GetToken() const;
  CK_RV SetState(uint64_t state);
  // Ends the decryption (kOperationDecrypt) or the signing (kOperationSign)
  // whose call the layer above refused, as any failure of the call would.
  void AbandonOperation(uint64_t operation);

  CK_RV GetSessionInfo(CK_SESSION_INFO* info) const;

  CK_RV FindObjectsInit(const CK_ATTRIBUTE* pTemplate, CK_ULONG count);
  CK_RV FindObjects(CK_OBJECT_HANDLE* handles, CK_ULONG maximum, CK_ULONG* found);
  CK_RV FindObjectsFinal();

  CK_RV GetAttributeValue(CK_OBJECT_HANDLE handle, CK_ATTRIBUTE* pTemplate, CK_ULONG count);
  CK_RV SetAttributeValue(CK_OBJECT_HANDLE handle, const CK_ATTRIBUTE* pTemplate,
                          CK_ULONG count);
  CK_RV GetObjectBoolAttribute(CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_TYPE type,
                               unsigned char* value);
  // Widens the start rules; nothing reads the bytes.
  CK_RV SetPresetData(const unsigned char* data, CK_ULONG length);
  CK_RV ReservedOperation(CK_ULONG first, CK_ULONG second, CK_ULONG third);

  CK_RV DigestInit(const CK_MECHANISM* mechanism);
  CK_RV Digest(const unsigned char* data, CK_ULONG length, unsigned char* out,
               CK_ULONG* outLength);
  CK_RV DigestUpdate(const unsigned char* data, CK_ULONG length);
  CK_RV DigestFinal(unsigned char* out, CK_ULONG* outLength);

  CK_RV SignInit(CK_SLOT_ID slotId, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key);
  CK_RV Sign(CK_SLOT_ID slotId, const unsigned char* data, CK_ULONG length, unsigned char* out,
             CK_ULONG* outLength, bool hashOnHost);
  CK_RV SignUpdate(const unsigned char* part, CK_ULONG length);
  CK_RV SignFinal(unsigned char* out, CK_ULONG* outLength);
  CK_RV SignRecoverInit(CK_SLOT_ID slotId, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key);
  CK_RV SignRecover(CK_SLOT_ID slotId, const unsigned char* data, CK_ULONG length,
                    unsigned char* out, CK_ULONG* outLength);

  CK_RV VerifyInit(CK_SLOT_ID slotId, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key);
  CK_RV Verify(CK_SLOT_ID slotId, const unsigned char* data, CK_ULONG length,
               const unsigned char* signature, CK_ULONG signatureLength);
  CK_RV VerifyUpdate(const unsigned char* part, CK_ULONG length);
  CK_RV VerifyFinal(const unsigned char* signature, CK_ULONG signatureLength);
  CK_RV VerifyRecoverInit(CK_SLOT_ID slotId, const CK_MECHANISM* mechanism,
                          CK_OBJECT_HANDLE key);
  CK_RV VerifyRecover(CK_SLOT_ID slotId, const unsigned char* signature,
                      CK_ULONG signatureLength, unsigned char* out, CK_ULONG* outLength);

  // The SM2 public key whose Z a signing needs: the partner of the signing
  // key (same key index on the token, else the same non-empty CKA_ID).
  // False when the signing is not SM2 or there is no partner. A null
  // buffer reports only the length.
  bool FindSm2PublicKey(unsigned char* out, CK_ULONG* outLength, CK_KEY_TYPE* keyType) const;

  CK_RV EncryptInit(const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key);
  CK_RV Encrypt(CK_SLOT_ID slotId, const unsigned char* data, CK_ULONG length,
                unsigned char* out, CK_ULONG* outLength);
  CK_RV EncryptUpdate(const unsigned char* data, CK_ULONG length, unsigned char* out,
                      CK_ULONG* outLength);
  CK_RV EncryptFinal(unsigned char* out, CK_ULONG* outLength);
  CK_RV DecryptInit(const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key);
  CK_RV Decrypt(CK_SLOT_ID slotId, const unsigned char* data, CK_ULONG length,
                unsigned char* out, CK_ULONG* outLength);
  CK_RV DecryptUpdate(const unsigned char* data, CK_ULONG length, unsigned char* out,
                      CK_ULONG* outLength);
  CK_RV DecryptFinal(unsigned char* out, CK_ULONG* outLength);

  // PKCS#7: appends p = b - (n mod b) bytes of value p behind n bytes.
  static bool PadBlock(unsigned char* buffer, CK_ULONG blockSize, CK_ULONG length,
                       CK_ULONG* padLength);
  // The length without its PKCS#7 padding; false when the padding is not
  // 1 to b bytes all of its own value.
  static bool UnpadBlock(const unsigned char* buffer, CK_ULONG blockSize, CK_ULONG length,
                         CK_ULONG* resultLength);

 private:
  // What one direction of ciphering keeps between calls. Encryption and
  // decryption each have their own, so one never runs on the other's key,
  // IV or carry-over.
  struct CipherState {
    MechanismHolder mechanism;
    CKeyObject* key = nullptr;
    CK_OBJECT_HANDLE keyHandle = 0;
    DataSlicer carry;
  };

  bool MayStart(uint64_t partners) const;
  // True while the slot still holds that very object under the handle, so
  // a key destroyed during an operation is never used.
  bool IsLive(const CP11ObjBase* object, CK_OBJECT_HANDLE handle) const;
  // The login rule of private keys; CKR_OK when the key may be used.
  CK_RV CheckKeyLogin(CObjectSlot* slot, const CP11ObjBase& key) const;

  void EndDigest();
  // Ends a digest whose result was written: its object is restarted and
  // kept for the next DigestInit of the same algorithm.
  void FinishDigest();
  void EndSign(bool clearContextLogin);
  void EndVerify();
  void EndCipher(CipherState& state, uint64_t bit, bool clearCarry);

  CK_RV CipherInit(CipherState& state, uint64_t bit, const CK_MECHANISM* mechanism,
                   CK_OBJECT_HANDLE key, bool decrypt);
  CK_RV CheckCipherCall(CipherState& state, uint64_t bit, CK_SLOT_ID slotId);
  CK_RV RunEncrypt(CK_SLOT_ID slotId, const unsigned char* data, CK_ULONG length,
                   unsigned char* out, CK_ULONG* outLength);
  CK_RV RunEncryptUpdate(const unsigned char* data, CK_ULONG length, unsigned char* out,
                         CK_ULONG* outLength);
  CK_RV RunEncryptFinal(unsigned char* out, CK_ULONG* outLength);
  CK_RV RunDecrypt(CK_SLOT_ID slotId, const unsigned char* data, CK_ULONG length,
                   unsigned char* out, CK_ULONG* outLength);
  CK_RV RunDecryptUpdate(const unsigned char* data, CK_ULONG length, unsigned char* out,
                         CK_ULONG* outLength);
  CK_RV RunDecryptFinal(unsigned char* out, CK_ULONG* outLength);
  // Ciphers whole blocks with the state's key; the mechanism is a copy
  // whose IV moves on.
  CK_RV RunCipher(CipherState& state, CK_ULONG blockSize, const unsigned char* in,
                  unsigned char* out, CK_ULONG length, bool encrypt, CK_MECHANISM* mechanism);
  CK_RV BlockSizeOf(CipherState& state, CK_ULONG* blockSize);
  CK_RV CipherWithCopy(CipherState& state, CK_ULONG blockSize, const unsigned char* in,
                       unsigned char* out, CK_ULONG length, bool encrypt, bool keepIv);
  // The carry-over followed by the data.
  static CK_RV JoinCarry(const CipherState& state, const unsigned char* data, CK_ULONG length,
                         DataSlicer* input);
  // Whole blocks of carry-over and data ciphered, reserve bytes kept back.
  CK_RV CipherUpdate(CipherState& state, bool encrypt, CK_ULONG blockSize, size_t reserve,
                     const unsigned char* data, CK_ULONG length, unsigned char* out,
                     CK_ULONG* outLength);
  // The final call of a mechanism without padding: nothing may be left.
  CK_RV FinishPlain(CipherState& state, uint64_t bit, CK_RV leftover, unsigned char* out,
                    CK_ULONG* outLength);
  CK_RV EncryptLast(bool padded, CK_ULONG b, DataSlicer* input, unsigned char* out,
                    CK_ULONG* outLength);
  CK_RV DecryptWhole(bool padded, CK_ULONG b, const unsigned char* data, CK_ULONG length,
                     std::vector<unsigned char>* work);
  // Hands out the deciphered bytes and ends the decryption.
  CK_RV DeliverPlain(const std::vector<unsigned char>& plain, unsigned char* out,
                     CK_ULONG* outLength);
  // CKM_RSA_PKCS: the data in pieces of at most k - 11 bytes, each padded
  // into a k-byte block and enciphered.
  CK_RV EncryptPkcs1Blocks(CipherState& state, CK_ULONG k, const unsigned char* data,
                           CK_ULONG length, unsigned char* out);
  // CKM_RSA_PKCS: every k-byte block deciphered and its padding removed.
  CK_RV DecryptPkcs1Blocks(CipherState& state, CK_ULONG k, const unsigned char* data,
                           CK_ULONG length, std::vector<unsigned char>* plain);

  enum class KeyPrivacy { kAny, kPrivateOnly, kPublicOnly };
  // The checks every sign and verify Init makes before its start rule.
  CK_RV LookUpInitKey(CK_SLOT_ID slotId, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key,
                      KeyPrivacy privacy, CObjectSlot** slot, CP11ObjBase** object);
  CK_RV CheckSignCall(CK_SLOT_ID slotId, CObjectSlot** slot);
  CK_RV RunSign(CK_SLOT_ID slotId, const unsigned char* data, CK_ULONG length,
                unsigned char* out, CK_ULONG* outLength, bool hashOnHost);
  CK_RV RunSignUpdate(const unsigned char* part, CK_ULONG length);
  CK_RV RunSignFinal(unsigned char* out, CK_ULONG* outLength);
  // The running digest's hash into out, which has room for it; the
  // operation ends either way.
  CK_RV DeliverDigest(unsigned char* out, CK_ULONG* outLength);
  CK_RV RunSignRecover(CK_SLOT_ID slotId, const unsigned char* data, CK_ULONG length,
                       unsigned char* out, CK_ULONG* outLength);
  CK_RV RunVerify(const unsigned char* data, CK_ULONG length, const unsigned char* signature,
                  CK_ULONG signatureLength);
  CK_RV RunVerifyFinal(const unsigned char* signature, CK_ULONG signatureLength);
  CK_RV RunVerifyRecover(const unsigned char* signature, CK_ULONG signatureLength,
                         unsigned char* out, CK_ULONG* outLength);
  // The checks both verify Inits share up to the key; the key on success.
  CK_RV VerifyInitKey(CK_SLOT_ID slotId, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key,
                      bool refusePrivate, CP11Obj_RSAPubKey** publicKey);
  void StartVerify(const CK_MECHANISM* mechanism, CP11Obj_RSAPubKey* key,
                   CK_OBJECT_HANDLE handle, CK_RV* rv);

  CipherState encrypt_;
  CipherState decrypt_;

  MechanismHolder signMechanism_;
  CP11Obj_RSAPrvKey* signKey_;
  CK_OBJECT_HANDLE signKeyHandle_;
  MechanismHolder verifyMechanism_;
  CP11Obj_RSAPubKey* verifyKey_;
  CK_OBJECT_HANDLE verifyKeyHandle_;
  std::vector<unsigned char> document_;
  bool documentMode_;
  // Each operation hashes into its own object, so a digest, a multi-part
  // signing and a multi-part verification may run side by side.
  std::unique_ptr<CDigestObj> digest_;
  HashAlgorithm digestAlgorithm_;
  // A finished digest's object, started afresh: a client that hashes many
  // short messages does not build the library's hash state each time.
  std::unique_ptr<CDigestObj> spareDigest_;
  HashAlgorithm spareAlgorithm_;
  std::unique_ptr<CDigestObj> signDigest_;
  std::unique_ptr<CDigestObj> verifyDigest_;
  std::vector<unsigned char> presetData_;
  bool contextLogin_;
  CK_SLOT_ID slotId_;
  bool readWrite_;
  uint64_t state_;
  CP11ObjBase searchTemplate_;
  // Handles only: an object destroyed after the snapshot is skipped, never
  // touched.
  std::vector<CK_OBJECT_HANDLE> searchSnapshot_;
  size_t searchPosition_;
  uint64_t operations_;
};

#endif
