/*
 * Implements the secret-key objects, which fall into three groups. DES, triple DES, AES, RC2 and
 * RC4 compute on the host with a schedule or stream held in the object; SCB2 and SSF33 keep only
 * the key bytes and send them to the token with each command; the generic secret holds a value and
 * ciphers nothing. ApplyDefaultTemplate fills in the attributes, SetupKey checks the mechanism and
 * turns CKA_VALUE into the working key, and the cipher methods then use that working key without
 * looking at the attributes again. So a key must be set up before its first operation, and set up
 * again after its value changes.
 */
#include "secret_key_objects.h"

#include <cstring>

#include "byte_helpers.h"
#include "object_slot.h"
#include "token_base.h"

namespace {

// The token ciphers differ only in these.
struct TokenCipher {
  // The ecb entry does double duty: it is also the mechanism the device is asked about when
  // deciding whether it supports the cipher at all.
  CK_MECHANISM_TYPE ecb, cbc, cbcPad;
  uint8_t algorithm;  // the token's code for the cipher
  // Length in bytes of the key field sent with each command. It must match the size of the key_
  // array of the class that uses the entry, because the commands receive that array with this
  // length.
  CK_ULONG keyLength;
};
// The values go by position: three mechanisms, algorithm code, key length. Swapping the last two
// would still compile, since both are small integers.
const TokenCipher kScb2 = {CKM_SCB2_ECB, CKM_SCB2_CBC, CKM_SCB2_CBC_PAD, 11, 32};
const TokenCipher kSsf33 = {CKM_SSF33_ECB, CKM_SSF33_CBC, CKM_SSF33_CBC_PAD, 10, 16};

// Direction argument of the ECB commands, which serve both directions. CBC has a separate command
// for each direction and does not use these.
constexpr uint8_t kEncrypt = 1;
constexpr uint8_t kDecrypt = 0;
// RunEcb passes this on every call, so each ECB call is presented to the token as complete in
// itself and not as part of a longer run.
constexpr uint8_t kLastPiece = 1;

// Looks the device up afresh from the slot id on each call, so the key object holds no device
// pointer that could go stale. The result is null both for an unknown slot and for a slot without
// a token; slotOut is written in either case and may itself become null.
CTokenBase* DeviceOf(const CP11ObjBase& key, CObjectSlot** slotOut = nullptr) {
  CObjectSlot* slot = FindObjectSlot(key.GetSlotId());
  if (slotOut != nullptr) *slotOut = slot;
  return slot != nullptr ? slot->GetToken() : nullptr;
}

// The checks both token ciphers make before they take the key value, in
// their order; the value on success.
CK_RV CheckTokenCipherSetup(const CSecretKeyObj& key, const TokenCipher& cipher,
                            const CK_MECHANISM* mechanism, const CP11ObjAttr** value) {
  // Without its device the key cannot be used at all.
  CTokenBase* device = DeviceOf(key);
  if (device == nullptr) return CKR_TOKEN_NOT_PRESENT;
  // The question is put for the ECB mechanism even when CBC was requested, so a device that lacks
  // ECB refuses all three modes. It also comes before the null check: a null mechanism on such a
  // device answers CKR_MECHANISM_INVALID, not CKR_ARGUMENTS_BAD.
  if (!device->IsMechanismInHardware(cipher.ecb)) return CKR_MECHANISM_INVALID;
  if (mechanism == nullptr) return CKR_ARGUMENTS_BAD;
  if (mechanism->mechanism == cipher.cbc || mechanism->mechanism == cipher.cbcPad) {
    // Only the presence and the 16-byte length of the IV are checked here. The IV itself is not
    // stored; it reaches the cipher later as an argument of the CBC methods.
    if (mechanism->pParameter == nullptr || mechanism->ulParameterLen != 16)
      return CKR_MECHANISM_INVALID;
  } else if (mechanism->mechanism != cipher.ecb) {
    return CKR_MECHANISM_INVALID;
  }
  *value = key.GetAttribute(CKA_VALUE);
  // The length of the value is left to the caller, because the two ciphers accept different
  // lengths and answer a wrong one with different codes.
  return *value != nullptr ? CKR_OK : CKR_TEMPLATE_INCOMPLETE;
}

// The device a token cipher operation goes to, after the login rule when
// the operation applies it.
CK_RV TokenCipherDevice(const CSecretKeyObj& key, bool loginRule, CTokenBase** device) {
  // Filled by DeviceOf together with the device. A non-null device can only have come from a
  // non-null slot, so once the device check has passed the slot may be dereferenced for the login
  // question.
  CObjectSlot* slot = nullptr;
  *device = DeviceOf(key, &slot);
  if (*device == nullptr) return CKR_TOKEN_NOT_PRESENT;
  // A key that is not private needs no login, and loginRule false skips the question for private
  // keys too.
  if (loginRule && key.IsPrivate() && !slot->IsUserLoggedIn()) return CKR_USER_NOT_LOGGED_IN;
  return CKR_OK;
}

// An empty input passes even with null pointers, since nothing will be read or written. With a
// block of 8, a length of 24 passes and 20 is refused.
bool WholeBlocks(const unsigned char* in, const unsigned char* out, CK_ULONG length,
                 CK_ULONG block) {
  return length % block == 0 && (length == 0 || (in != nullptr && out != nullptr));
}

// One block operation of the schedule at every block offset.
template <class Schedule>
bool EachBlock(Schedule& schedule, void (Schedule::*operation)(const unsigned char*, unsigned char*),
               CK_ULONG block, const unsigned char* in, unsigned char* out, CK_ULONG length) {
  // Checked before the loop, so a refused length leaves the output untouched instead of partly
  // written.
  if (!WholeBlocks(in, out, length, block)) return false;
  // For 24 bytes and a block of 8 the offsets are 0, 8 and 16. Each block is handled without
  // reference to the one before, which is why this helper suits ECB and not CBC.
  for (CK_ULONG offset = 0; offset < length; offset += block)
    (schedule.*operation)(in + offset, out + offset);
  return true;
}

using EcbCommand = CK_RV (CTokenBase::*)(uint8_t, const unsigned char*, CK_ULONG,
                                         const unsigned char*, unsigned char*, CK_ULONG, uint8_t,
                                         uint8_t);
using CbcCommand = CK_RV (CTokenBase::*)(uint8_t, const unsigned char*, CK_ULONG, unsigned char[16],
                                         const unsigned char*, unsigned char*, CK_ULONG);

// A token cipher operation: the device of the key's slot, the login rule
// where it applies, then the command with the key field.
CK_RV RunEcb(const CSecretKeyObj& key, const TokenCipher& cipher, bool loginRule,
             EcbCommand command, const unsigned char* keyField, const unsigned char* in,
             unsigned char* out, CK_ULONG length, uint8_t direction) {
  CTokenBase* device = nullptr;
  CK_RV rv = TokenCipherDevice(key, loginRule, &device);
  if (rv != CKR_OK) return rv;
  // The command is a pointer to member, so one function carries both ciphers. keyField must hold
  // at least cipher.keyLength bytes, as only the pointer and that length are handed on.
  return (device->*command)(cipher.algorithm, keyField, cipher.keyLength, in, out, length,
                            direction, kLastPiece);
}

// Takes no direction, because the caller chooses it by passing the encrypt or the decrypt command.
CK_RV RunCbc(const CSecretKeyObj& key, const TokenCipher& cipher, bool loginRule,
             CbcCommand command, const unsigned char* keyField, unsigned char iv[16],
             const unsigned char* in, unsigned char* out, CK_ULONG length) {
  CTokenBase* device = nullptr;
  CK_RV rv = TokenCipherDevice(key, loginRule, &device);
  if (rv != CKR_OK) return rv;
  // The caller's own IV buffer is handed on, not a copy, so anything the command writes into it is
  // visible to the caller.
  return (device->*command)(cipher.algorithm, keyField, cipher.keyLength, iv, in, out, length);
}

}  // namespace

// --- common part ---------------------------------------------------------

CSecretKeyObj::CSecretKeyObj(CK_SLOT_ID slotId) : CKeyObject(slotId) {
  // These attributes are added at construction, before any derived class applies its template, so
  // every secret key has them whichever type it is. The result is dropped because a constructor
  // has no way to return it.
  const CK_ATTRIBUTE internal[] = {
      DefaultBool(CKA_WRAP_WITH_TRUSTED, false),
      DefaultEmpty(CKA_UNWRAP_TEMPLATE),
      DefaultEmpty(CKA_WRAP_TEMPLATE),
      DefaultEmpty(CKA_CHECK_VALUE),
  };
  (void)AddInternalAttributes(internal, sizeof(internal) / sizeof(internal[0]));
}

// The common class has no key type to put into a template, so it refuses; each concrete key type
// overrides this.
CK_RV CSecretKeyObj::ApplyDefaultTemplate() { return CKR_FUNCTION_NOT_SUPPORTED; }

// The generic flag reverses three defaults: a generic secret may derive but neither encrypt nor
// decrypt, a cipher key the opposite. The key type comes by reference because a CK_ATTRIBUTE holds
// a pointer to its value; the callers pass statics, so that storage outlasts the call.
CK_RV CSecretKeyObj::ApplySecretKeyTemplate(const CK_ULONG& keyType, bool generic) {
  static const CK_ULONG kClass = CKO_SECRET_KEY;
  const CK_ATTRIBUTE defaults[] = {
      DefaultULong(CKA_CLASS, kClass),
      DefaultBool(CKA_TOKEN, false),
      DefaultBool(CKA_PRIVATE, true),
      DefaultBool(CKA_MODIFIABLE, true),
      DefaultEmpty(CKA_LABEL),
      DefaultULong(CKA_KEY_TYPE, keyType),
      DefaultEmpty(CKA_ID),
      DefaultEmpty(CKA_START_DATE),
      DefaultEmpty(CKA_END_DATE),
      DefaultBool(CKA_DERIVE, generic),
      DefaultBool(CKA_LOCAL, false),
      DefaultBool(CKA_SENSITIVE, false),
      DefaultBool(CKA_ENCRYPT, !generic),
      DefaultBool(CKA_DECRYPT, !generic),
      DefaultBool(CKA_SIGN, false),
      DefaultBool(CKA_VERIFY, false),
      DefaultBool(CKA_WRAP, false),
      DefaultBool(CKA_UNWRAP, false),
      DefaultBool(CKA_EXTRACTABLE, true),
      DefaultBool(CKA_ALWAYS_SENSITIVE, false),
      DefaultBool(CKA_NEVER_EXTRACTABLE, false),
      DefaultEmpty(CKA_VALUE),
      DefaultEmpty(CKA_VALUE_LEN),
  };
  return AddAttributes(defaults, sizeof(defaults) / sizeof(defaults[0]));
}

// --- DES and triple DES --------------------------------------------------

CDESKeyInterface::CDESKeyInterface(CK_SLOT_ID slotId, CDesKeySchedule::Variant variant)
    : CSecretKeyObj(slotId), schedule_(variant) {}

// Shared by DES and triple DES. The mechanism is only tested for null; its type and IV are not
// examined here. The IV is required later by the CBC methods.
CK_RV CDESKeyInterface::SetupSchedule(const CK_MECHANISM* mechanism) {
  if (mechanism == nullptr) return CKR_ARGUMENTS_BAD;
  const CP11ObjAttr* value = KeyValue();
  if (value == nullptr) return CKR_TEMPLATE_INCOMPLETE;
  // The schedule reads exactly this many bytes.
  if (value->GetLength() != schedule_.KeyLength()) return CKR_KEY_SIZE_RANGE;
  // SetKey receives no length, so the comparison above is what keeps it from reading past a short
  // value: 8 bytes for DES, 24 for triple DES.
  schedule_.SetKey(value->GetValue());
  return CKR_OK;
}

bool CDESKeyInterface::EncryptEcb(const unsigned char* in, unsigned char* out, CK_ULONG length) {
  return EachBlock(schedule_, &CDesKeySchedule::EncryptBlock, 8, in, out, length);
}

bool CDESKeyInterface::DecryptEcb(const unsigned char* in, unsigned char* out, CK_ULONG length) {
  return EachBlock(schedule_, &CDesKeySchedule::DecryptBlock, 8, in, out, length);
}

// CBC goes to the schedule in one call, because each block depends on the one before. The tests
// run left to right, so the schedule is reached only with whole blocks and an IV; an IV is
// demanded even for length zero.
bool CDESKeyInterface::EncryptCbc(const unsigned char* in, unsigned char* out, uint32_t length,
                                  unsigned char iv[8]) {
  return WholeBlocks(in, out, length, 8) && iv != nullptr &&
         schedule_.EncryptCbc(in, out, length, iv);
}

bool CDESKeyInterface::DecryptCbc(const unsigned char* in, unsigned char* out, uint32_t length,
                                  unsigned char iv[8]) {
  return WholeBlocks(in, out, length, 8) && iv != nullptr &&
         schedule_.DecryptCbc(in, out, length, iv);
}

CDESKeyObj::CDESKeyObj(CK_SLOT_ID slotId)
    : CDESKeyInterface(slotId, CDesKeySchedule::Variant::kSingle) {
  SetName("DES Object");
}

CK_RV CDESKeyObj::ApplyDefaultTemplate() {
  static const CK_ULONG kType = CKK_DES;
  return ApplySecretKeyTemplate(kType, false);
}

CK_RV CDESKeyObj::SetupKey(const CK_MECHANISM* mechanism) { return SetupSchedule(mechanism); }

// The answer depends on the mode: ECB and CBC work on whole 8-byte blocks, while OFB and CFB act
// as stream modes and report 1, so that any length fits.
CK_RV CDESKeyObj::GetBlockSize(const CK_MECHANISM* mechanism, CK_ULONG* out) {
  if (mechanism == nullptr || out == nullptr) return CKR_ARGUMENTS_BAD;
  switch (mechanism->mechanism) {
    case CKM_DES_ECB:
    case CKM_DES_CBC:
    case CKM_DES_CBC_PAD:
      *out = 8;
      return CKR_OK;
    case CKM_DES_OFB64:
    case CKM_DES_OFB8:
    case CKM_DES_CFB64:
    case CKM_DES_CFB8:
      *out = 1;
      return CKR_OK;
    default:
      return CKR_MECHANISM_INVALID;
  }
}

// Loads the schedule directly and leaves CKA_VALUE as it was; a later SetupKey replaces this key
// with the attribute's value. A null pointer keeps the schedule already loaded.
void CDESKeyObj::SetKey(const unsigned char key[8]) {
  if (key != nullptr) schedule_.SetKey(key);
}

C3DESKeyObj::C3DESKeyObj(CK_SLOT_ID slotId)
    : CDESKeyInterface(slotId, CDesKeySchedule::Variant::kTriple) {
  SetName("3DES Object");
}

CK_RV C3DESKeyObj::ApplyDefaultTemplate() {
  static const CK_ULONG kType = CKK_DES3;
  return ApplySecretKeyTemplate(kType, false);
}

CK_RV C3DESKeyObj::SetupKey(const CK_MECHANISM* mechanism) { return SetupSchedule(mechanism); }

// Ignores the mechanism, unlike single DES, and so answers 8 even for a null one.
CK_RV C3DESKeyObj::GetBlockSize(const CK_MECHANISM*, CK_ULONG* out) {
  if (out == nullptr) return CKR_ARGUMENTS_BAD;
  *out = 8;
  return CKR_OK;
}

// Reads 24 bytes, the three DES keys one after another. Null leaves the present schedule in place.
void C3DESKeyObj::SetKey(const unsigned char key[24]) {
  if (key != nullptr) schedule_.SetKey(key);
}

// --- AES ------------------------------------------------------------------

CAESKeyObj::CAESKeyObj(CK_SLOT_ID slotId) : CSecretKeyObj(slotId) { SetName("AES Object"); }

CK_RV CAESKeyObj::ApplyDefaultTemplate() {
  static const CK_ULONG kType = CKK_AES;
  return ApplySecretKeyTemplate(kType, false);
}

// The mechanism is judged before the value, so a wrong mechanism on a key without a value answers
// CKR_MECHANISM_INVALID and not CKR_TEMPLATE_INCOMPLETE.
CK_RV CAESKeyObj::SetupKey(const CK_MECHANISM* mechanism) {
  if (mechanism == nullptr) return CKR_ARGUMENTS_BAD;
  switch (mechanism->mechanism) {
    case CKM_AES_ECB:
      break;
    case CKM_AES_CBC:
    case CKM_AES_CBC_PAD:
      // Only the shape of the IV is tested; the bytes used are those passed to EncryptCbc or
      // DecryptCbc.
      if (mechanism->pParameter == nullptr || mechanism->ulParameterLen != 16)
        return CKR_MECHANISM_INVALID;
      break;
    default:
      return CKR_MECHANISM_INVALID;
  }
  const CP11ObjAttr* value = KeyValue();
  if (value == nullptr) return CKR_TEMPLATE_INCOMPLETE;
  // A value of another length than 16, 24 or 32 bytes has no key schedule.
  if (!schedule_.SetKey(value->GetValue(), value->GetLength())) return CKR_KEY_SIZE_RANGE;
  return CKR_OK;
}

CK_RV CAESKeyObj::GetBlockSize(const CK_MECHANISM*, CK_ULONG* out) {
  if (out == nullptr) return CKR_ARGUMENTS_BAD;
  *out = 16;
  return CKR_OK;
}

// Narrower than SetupKey: only 16-byte keys are taken here, so a 32-byte key that SetupKey accepts
// as CKA_VALUE answers CKR_ATTRIBUTE_VALUE_INVALID. The attributes are not changed.
CK_RV CAESKeyObj::SetKey(const unsigned char* key, CK_ULONG length) {
  if (key == nullptr || length != 16) return CKR_ATTRIBUTE_VALUE_INVALID;
  return schedule_.SetKey(key, length) ? CKR_OK : CKR_ATTRIBUTE_VALUE_INVALID;
}

// The library takes the whole length at once, which is where AES is fast.
bool CAESKeyObj::EncryptEcb(const unsigned char* in, unsigned char* out, CK_ULONG length) {
  return WholeBlocks(in, out, length, 16) && schedule_.EncryptEcb(in, out, length);
}

bool CAESKeyObj::DecryptEcb(const unsigned char* in, unsigned char* out, CK_ULONG length) {
  return WholeBlocks(in, out, length, 16) && schedule_.DecryptEcb(in, out, length);
}

// The length is 32 bits wide here but CK_ULONG in the ECB methods, so a caller with a longer input
// has to split it and carry the IV from piece to piece.
bool CAESKeyObj::EncryptCbc(const unsigned char* in, unsigned char* out, uint32_t length,
                            unsigned char iv[16]) {
  return WholeBlocks(in, out, length, 16) && iv != nullptr &&
         schedule_.EncryptCbc(in, out, length, iv);
}

bool CAESKeyObj::DecryptCbc(const unsigned char* in, unsigned char* out, uint32_t length,
                            unsigned char iv[16]) {
  return WholeBlocks(in, out, length, 16) && iv != nullptr &&
         schedule_.DecryptCbc(in, out, length, iv);
}

// --- RC2 ------------------------------------------------------------------

CRC2KeyObj::CRC2KeyObj(CK_SLOT_ID slotId) : CSecretKeyObj(slotId) { SetName("RC2 Object"); }

CK_RV CRC2KeyObj::ApplyDefaultTemplate() {
  static const CK_ULONG kType = CKK_RC2;
  return ApplySecretKeyTemplate(kType, false);
}

// The value and the parameter are checked before the mechanism type, so an unknown mechanism
// without a parameter answers CKR_MECHANISM_PARAM_INVALID; CKR_MECHANISM_INVALID appears only when
// a parameter is present.
CK_RV CRC2KeyObj::SetupKey(const CK_MECHANISM* mechanism) {
  if (mechanism == nullptr) return CKR_ARGUMENTS_BAD;
  const CP11ObjAttr* value = KeyValue();
  if (value == nullptr) return CKR_TEMPLATE_INCOMPLETE;
  if (mechanism->pParameter == nullptr) return CKR_MECHANISM_PARAM_INVALID;
  switch (mechanism->mechanism) {
    case CKM_RC2_ECB:  // the effective bits alone
      // A minimum, not an exact size: ECB accepts a longer parameter and ignores the rest. The
      // test also guarantees that the read of the effective bits below stays inside the parameter.
      if (mechanism->ulParameterLen < sizeof(CK_ULONG)) return CKR_MECHANISM_PARAM_INVALID;
      break;
    case CKM_RC2_CBC:  // the effective bits, then the 8-byte IV
    case CKM_RC2_CBC_PAD:
      // Exact, unlike ECB: 16 bytes where CK_ULONG has 8, and 12 where it has 4.
      if (mechanism->ulParameterLen != sizeof(CK_ULONG) + 8) return CKR_MECHANISM_PARAM_INVALID;
      break;
    default:
      return CKR_MECHANISM_INVALID;
  }
  // The low 32 bits of the parameter's first CK_ULONG.
  const uint32_t effectiveBits = LoadUInt32(mechanism->pParameter);
  // The schedule judges key length and effective bits together, so a refusal of either one answers
  // CKR_KEY_SIZE_RANGE.
  if (!schedule_.SetKey(value->GetValue(), value->GetLength(), effectiveBits))
    return CKR_KEY_SIZE_RANGE;
  return CKR_OK;
}

CK_RV CRC2KeyObj::GetBlockSize(const CK_MECHANISM*, CK_ULONG* out) {
  if (out == nullptr) return CKR_ARGUMENTS_BAD;
  *out = 8;
  return CKR_OK;
}

// --- RC4 ------------------------------------------------------------------

CRC4KeyObj::CRC4KeyObj(CK_SLOT_ID slotId) : CSecretKeyObj(slotId) { SetName("RC4 Object"); }

CK_RV CRC4KeyObj::ApplyDefaultTemplate() {
  static const CK_ULONG kType = CKK_RC4;
  return ApplySecretKeyTemplate(kType, false);
}

// Any non-null mechanism is accepted, since its type is not compared. Each call sets the stream up
// anew from CKA_VALUE.
CK_RV CRC4KeyObj::SetupKey(const CK_MECHANISM* mechanism) {
  if (mechanism == nullptr) return CKR_ARGUMENTS_BAD;
  const CP11ObjAttr* value = KeyValue();
  if (value == nullptr) return CKR_TEMPLATE_INCOMPLETE;
  return SetKey(value->GetValue(), value->GetLength());
}

// A stream cipher has no block to fill, so any length is a whole number of units.
CK_RV CRC4KeyObj::GetBlockSize(const CK_MECHANISM*, CK_ULONG* out) {
  if (out == nullptr) return CKR_ARGUMENTS_BAD;
  *out = 1;
  return CKR_OK;
}

CK_RV CRC4KeyObj::SetKey(const unsigned char* key, CK_ULONG length) {
  return stream_.Setup(key, length) ? CKR_OK : CKR_KEY_SIZE_RANGE;
}

// RC4 combines the data with a keystream by XOR, so this one method both encrypts and decrypts.
// The position in the keystream lives in stream_: pieces of one message must come in order, and a
// new message needs SetKey or SetupKey first.
CK_RV CRC4KeyObj::Crypt(const unsigned char* in, unsigned char* out, uint32_t length) {
  if (length > 0 && (in == nullptr || out == nullptr)) return CKR_ARGUMENTS_BAD;
  stream_.Crypt(in, out, length);
  return CKR_OK;
}

// --- generic secret -------------------------------------------------------

CGenericSKObj::CGenericSKObj(CK_SLOT_ID slotId) : CSecretKeyObj(slotId) {
  SetName("General Secret Object");
}

CK_RV CGenericSKObj::ApplyDefaultTemplate() {
  static const CK_ULONG kType = CKK_GENERIC_SECRET;
  return ApplySecretKeyTemplate(kType, true);
}

// Inverts the rule of the other classes: here the mechanism must be null, and success means only
// that a value is present.
CK_RV CGenericSKObj::SetupKey(const CK_MECHANISM* mechanism) {
  // No mechanism ciphers with a generic secret.
  if (mechanism != nullptr) return CKR_ARGUMENTS_BAD;
  return KeyValue() != nullptr ? CKR_OK : CKR_TEMPLATE_INCOMPLETE;
}

// There is no cipher and so no block size; the out pointer is left unwritten.
CK_RV CGenericSKObj::GetBlockSize(const CK_MECHANISM*, CK_ULONG*) { return CKR_GENERAL_ERROR; }

// --- SCB2 -----------------------------------------------------------------

CSCB2KeyObj::CSCB2KeyObj(CK_SLOT_ID slotId) : CSecretKeyObj(slotId) {
  SetName("SCB2 Obj");
  // Gives the key field a defined content before SetupKey or SetKeyBytes fills it, as the commands
  // send all 32 bytes regardless.
  memset(key_, 0, sizeof(key_));
}

// The key bytes travel with every command; they do not outlive the object.
CSCB2KeyObj::~CSCB2KeyObj() { SecureZero(key_, sizeof(key_)); }

CK_RV CSCB2KeyObj::ApplyDefaultTemplate() {
  static const CK_ULONG kType = CKK_SCB2;
  return ApplySecretKeyTemplate(kType, false);
}

CK_RV CSCB2KeyObj::SetupKey(const CK_MECHANISM* mechanism) {
  const CP11ObjAttr* value = nullptr;
  CK_RV rv = CheckTokenCipherSetup(*this, kScb2, mechanism, &value);
  if (rv != CKR_OK) return rv;
  // A 16-byte value is used followed by 16 zero bytes.
  if (value->GetLength() != 32 && value->GetLength() != 16) return CKR_MECHANISM_PARAM_INVALID;
  // Clearing first matters when a key is set up again: after a 32-byte value, a 16-byte one
  // overwrites bytes 0 to 15 only, and the old bytes 16 to 31 would otherwise stay in the key.
  memset(key_, 0, sizeof(key_));
  memcpy(key_, value->GetValue(), value->GetLength());
  return CKR_OK;
}

CK_RV CSCB2KeyObj::GetBlockSize(const CK_MECHANISM*, CK_ULONG* out) {
  if (out == nullptr) return CKR_ARGUMENTS_BAD;
  *out = 16;
  return CKR_OK;
}

// Always copies the full 32 bytes. The zero filling of short keys happens only in SetupKey, so a
// caller with 16 bytes must extend them itself.
void CSCB2KeyObj::SetKeyBytes(const unsigned char key[32]) {
  if (key != nullptr) memcpy(key_, key, sizeof(key_));
}

CK_RV CSCB2KeyObj::EncryptEcb(const unsigned char* in, unsigned char* out, CK_ULONG length) {
  // Empty and partial input is refused before the device is looked up, so lengths 0 and 20 answer
  // CKR_ARGUMENTS_BAD even with no token present, while 32 goes on to the token.
  if (length == 0 || length % 16 != 0) return CKR_ARGUMENTS_BAD;
  return RunEcb(*this, kScb2, true, &CTokenBase::Scb2EcbCrypt, key_, in, out, length, kEncrypt);
}

CK_RV CSCB2KeyObj::DecryptEcb(const unsigned char* in, unsigned char* out, CK_ULONG length) {
  // Uses the same token command as encryption; only the direction argument differs.
  return RunEcb(*this, kScb2, true, &CTokenBase::Scb2EcbCrypt, key_, in, out, length, kDecrypt);
}

// The CBC operations of this cipher have no login rule of their own.
CK_RV CSCB2KeyObj::EncryptCbc(const unsigned char* in, unsigned char* out, CK_ULONG length,
                              unsigned char iv[16]) {
  return RunCbc(*this, kScb2, false, &CTokenBase::Scb2CbcEncrypt, key_, iv, in, out, length);
}

CK_RV CSCB2KeyObj::DecryptCbc(const unsigned char* in, unsigned char* out, CK_ULONG length,
                              unsigned char iv[16]) {
  return RunCbc(*this, kScb2, false, &CTokenBase::Scb2CbcDecrypt, key_, iv, in, out, length);
}

// --- SSF33 ----------------------------------------------------------------

CSSF33KeyObj::CSSF33KeyObj(CK_SLOT_ID slotId) : CSecretKeyObj(slotId) {
  SetName("SSF33 Obj");
  memset(key_, 0, sizeof(key_));
}

// The key bytes travel with every command; they do not outlive the object.
CSSF33KeyObj::~CSSF33KeyObj() { SecureZero(key_, sizeof(key_)); }

CK_RV CSSF33KeyObj::ApplyDefaultTemplate() {
  static const CK_ULONG kType = CKK_SSF33;
  return ApplySecretKeyTemplate(kType, false);
}

// Keeps the key bytes for later commands and sends nothing to the token itself, though the device
// must already be present for the checks to pass.
CK_RV CSSF33KeyObj::SetupKey(const CK_MECHANISM* mechanism) {
  const CP11ObjAttr* value = nullptr;
  CK_RV rv = CheckTokenCipherSetup(*this, kSsf33, mechanism, &value);
  if (rv != CKR_OK) return rv;
  // The key field takes exactly this many bytes.
  if (value->GetLength() != kSsf33.keyLength) return CKR_KEY_SIZE_RANGE;
  // The length was compared with kSsf33.keyLength but the copy uses the size of key_. Both are 16
  // and must stay equal, or the copy would read beyond the value or leave part of the field unset.
  memcpy(key_, value->GetValue(), sizeof(key_));
  return CKR_OK;
}

CK_RV CSSF33KeyObj::GetBlockSize(const CK_MECHANISM*, CK_ULONG* out) {
  if (out == nullptr) return CKR_ARGUMENTS_BAD;
  *out = 16;
  return CKR_OK;
}

// Replaces all 16 bytes and leaves CKA_VALUE alone; null keeps the present key.
void CSSF33KeyObj::SetKeyBytes(const unsigned char key[16]) {
  if (key != nullptr) memcpy(key_, key, sizeof(key_));
}

CK_RV CSSF33KeyObj::EncryptEcb(const unsigned char* in, unsigned char* out, CK_ULONG length) {
  return RunEcb(*this, kSsf33, true, &CTokenBase::Ssf33EcbCrypt, key_, in, out, length, kEncrypt);
}

CK_RV CSSF33KeyObj::DecryptEcb(const unsigned char* in, unsigned char* out, CK_ULONG length) {
  return RunEcb(*this, kSsf33, true, &CTokenBase::Ssf33EcbCrypt, key_, in, out, length, kDecrypt);
}

// The login rule applies here, unlike in the CBC methods of SCB2: a private key whose user is not
// logged in answers CKR_USER_NOT_LOGGED_IN before any command is sent.
CK_RV CSSF33KeyObj::EncryptCbc(const unsigned char* in, unsigned char* out, CK_ULONG length,
                               unsigned char iv[16]) {
  return RunCbc(*this, kSsf33, true, &CTokenBase::Ssf33CbcEncrypt, key_, iv, in, out, length);
}

CK_RV CSSF33KeyObj::DecryptCbc(const unsigned char* in, unsigned char* out, CK_ULONG length,
                               unsigned char iv[16]) {
  return RunCbc(*this, kSsf33, true, &CTokenBase::Ssf33CbcDecrypt, key_, iv, in, out, length);
}
