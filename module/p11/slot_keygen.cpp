// Key generation of a slot: secret keys made on the host from random
// bytes, RSA key pairs made by the token or, for a pair of session keys,
// on the host.
#include <climits>
#include <cstring>
#include <new>
#include <vector>

#include "buddy_store.h"
#include "random_bytes.h"
#include "rsa.h"
#include "rsa_key_objects.h"
#include "secret_key_objects.h"
#include "secret_memory.h"
#include "session_manager.h"
#include "slot.h"
#include "slot_events.h"

namespace {

// Makes key objects for a slot: a secret key is filled with random bytes on the host, while an RSA
// pair comes from the device if either half is a token object and from the host otherwise. Both
// paths lay the application's template over the defaults, check that class and key type still fit
// the mechanism and set the origin before any key material exists. Finished objects are handed to
// the slot first and to the store after that, so a pair that cannot be stored has to be erased
// from the slot again. The table below supplies the key type, default length and size rules of the
// secret key path.
struct SecretKeyGeneration {
  CK_MECHANISM_TYPE mechanism;
  CK_KEY_TYPE keyType;
  // In bytes in every row, also where the mechanism information counts bits.
  CK_ULONG defaultLength;
  // The mechanism information gives its key sizes in bits, else in bytes.
  bool sizesInBits;
  // Key lengths in bytes are a multiple of this.
  CK_ULONG step;
};

// Only AES has a step above 1. Lengths of 16, 24 and 32 bytes pass it, while 20 fails because 20 %
// 8 is 4, even where the minimum and maximum alone would admit it.
const SecretKeyGeneration kSecretKeyGenerations[] = {
    {CKM_RC2_KEY_GEN, CKK_RC2, 8, true, 1},
    {CKM_RC4_KEY_GEN, CKK_RC4, 8, true, 1},
    {CKM_DES_KEY_GEN, CKK_DES, 8, false, 1},
    {CKM_DES2_KEY_GEN, CKK_DES2, 16, false, 1},
    {CKM_DES3_KEY_GEN, CKK_DES3, 24, false, 1},
    {CKM_GENERIC_SECRET_KEY_GEN, CKK_GENERIC_SECRET, 8, true, 1},
    {CKM_AES_KEY_GEN, CKK_AES, 16, false, 8},
    {CKM_SSF33_KEY_GEN, CKK_SSF33, 16, false, 1},
    {CKM_SCB2_KEY_GEN, CKK_SCB2, 32, false, 1},
};

// The result points into the constant table, so nobody frees it. Null means that the mechanism
// makes no secret key here.
const SecretKeyGeneration* FindGeneration(CK_MECHANISM_TYPE mechanism) {
  for (const SecretKeyGeneration& row : kSecretKeyGenerations)
    if (row.mechanism == mechanism) return &row;
  return nullptr;
}

// An SCB2 key is 16 random bytes followed by 16 zero bytes.
constexpr CK_ULONG kScb2RandomPart = 16;
constexpr CK_ULONG kScb2KeyLength = 32;

// 65537 as big-endian bytes: 1 * 65536 + 0 * 256 + 1.
const unsigned char kDefaultPublicExponent[] = {0x01, 0x00, 0x01};
// Room for the public numbers the token reads back.
constexpr CK_ULONG kPublicNumberRoom = 256;

// The first four bytes of an 8-byte CK_ULONG attribute; false when the
// object has no such value.
bool ULongAttribute(const CP11ObjBase& object, CK_ATTRIBUTE_TYPE type, CK_ULONG* value) {
  const CP11ObjAttr* attribute = object.GetAttribute(type);
  // A value that is empty or of another width counts as absent, and the caller's variable keeps
  // what it held.
  if (attribute == nullptr || attribute->GetLength() != sizeof(CK_ULONG)) return false;
  *value = attribute->GetUInt32();
  return true;
}

// A template may say again what the key is, never something else: a key
// whose class or key type the template changed would describe material it
// does not hold.
CK_RV CheckKeyIdentity(const CP11ObjBase& key, CK_OBJECT_CLASS keyClass, CK_KEY_TYPE keyType) {
  return key.HasULongValue(CKA_CLASS, keyClass) && key.HasULongValue(CKA_KEY_TYPE, keyType)
             ? CKR_OK
             : CKR_TEMPLATE_INCONSISTENT;
}

CK_RV SetNumber(CP11ObjBase& object, CK_ATTRIBUTE_TYPE type,
                const std::vector<unsigned char>& number) {
  return object.SetAttribute(type, number.data(), number.size());
}

// Both halves of a pair on the host, in the objects' attributes and RSA
// contexts. The exponent is always 65537. No key is made shorter than the
// smallest the mechanism information promises, nor longer than the host
// makes: a length it cannot make is out of range, not a lack of memory.
CK_RV GenerateOnHost(CP11Obj_RSAPubKey& publicKey, CP11Obj_RSAPrvKey& privateKey,
                     CK_ULONG minimumBits) {
  CK_ULONG bits = 0;
  // The exponent attribute only has to exist. Its content is not read, and the generator's own
  // exponent is written over it below.
  if (!ULongAttribute(publicKey, CKA_MODULUS_BITS, &bits) ||
      publicKey.GetAttribute(CKA_PUBLIC_EXPONENT) == nullptr)
    return CKR_TEMPLATE_INCONSISTENT;
  if (bits < minimumBits || bits > kLargestGeneratedRsaBits) return CKR_KEY_SIZE_RANGE;
  // A separate private key object does the generating, so the caller's two objects stay unchanged
  // until a whole pair exists. It never enters the slot and is destroyed on every return.
  std::unique_ptr<CP11Obj_RSAPrvKey> generator(new (std::nothrow)
                                                   CP11Obj_RSAPrvKey(0, VO_KEY_INDEX_NONE));
  if (!generator || !generator->GenerateKeyPair(bits, nullptr, 0)) return CKR_HOST_MEMORY;

  std::vector<unsigned char> modulus, exponent;
  if (!generator->ExportModulus(&modulus) || !generator->ExportPublicExponent(&exponent))
    return CKR_HOST_MEMORY;
  // Each half keeps the public numbers twice, as attributes and in its RSA context. The Load calls
  // take them from the attributes, so SetNumber has to come first. The casts give both list
  // elements one type, which the braced list needs.
  for (CP11AsymKeyObj* key : {static_cast<CP11AsymKeyObj*>(&publicKey),
                              static_cast<CP11AsymKeyObj*>(&privateKey)}) {
    CK_RV rv = SetNumber(*key, CKA_MODULUS, modulus);
    if (rv == CKR_OK) rv = SetNumber(*key, CKA_PUBLIC_EXPONENT, exponent);
    if (rv != CKR_OK) return rv;
    if (!key->LoadModulus(CKA_MODULUS) || !key->LoadPublicExponent(CKA_PUBLIC_EXPONENT))
      return CKR_HOST_MEMORY;
  }

  using Export = bool (CP11Obj_RSAPrvKey::*)(std::vector<unsigned char>*) const;
  using Load = bool (CP11Obj_RSAPrvKey::*)(CK_ATTRIBUTE_TYPE);
  // The way of one private number: exported from the generator, set as an attribute, then loaded
  // from that attribute into the private key's context.
  struct Part {
    CK_ATTRIBUTE_TYPE type;
    Export exportPart;
    Load loadPart;
  };
  // The private exponent and the five CRT numbers. Export and load in a row must belong to the
  // same number as its attribute type, since nothing later compares them.
  const Part parts[] = {
      {CKA_PRIVATE_EXPONENT, &CP11Obj_RSAPrvKey::ExportPrivateExponent,
       &CP11Obj_RSAPrvKey::LoadPrivateExponent},
      {CKA_PRIME_1, &CP11Obj_RSAPrvKey::ExportPrime1, &CP11Obj_RSAPrvKey::LoadPrime1},
      {CKA_PRIME_2, &CP11Obj_RSAPrvKey::ExportPrime2, &CP11Obj_RSAPrvKey::LoadPrime2},
      {CKA_EXPONENT_1, &CP11Obj_RSAPrvKey::ExportExponent1, &CP11Obj_RSAPrvKey::LoadExponent1},
      {CKA_EXPONENT_2, &CP11Obj_RSAPrvKey::ExportExponent2, &CP11Obj_RSAPrvKey::LoadExponent2},
      {CKA_COEFFICIENT, &CP11Obj_RSAPrvKey::ExportCoefficient,
       &CP11Obj_RSAPrvKey::LoadCoefficient},
  };
  for (const Part& part : parts) {
    std::vector<unsigned char> number;
    // Declared after the vector, so it is destroyed before it, while the bytes it points to still
    // exist.
    CBytesWiper wipeNumber{&number};
    // unique_ptr has no ->* operator, hence the dereference before the member pointer is applied.
    if (!((*generator).*part.exportPart)(&number)) return CKR_HOST_MEMORY;
    CK_RV rv = SetNumber(privateKey, part.type, number);
    if (rv != CKR_OK) return rv;
    if (!(privateKey.*part.loadPart)(part.type)) return CKR_HOST_MEMORY;
  }
  return CKR_OK;
}

}  // namespace

// Produces a complete key object but does not enter it in the slot; the login check, the session
// check and the storing are GenerateKey's part. *key is written only on success, and on every
// failure the unfinished object is destroyed here.
CK_RV CSlot::GenerateSecretKey(const CK_MECHANISM* mechanism, const CK_ATTRIBUTE* pTemplate,
                               CK_ULONG count, std::unique_ptr<CP11ObjBase>* key) {
  if (mechanism == nullptr || key == nullptr) return CKR_ARGUMENTS_BAD;
  const SecretKeyGeneration* generation = FindGeneration(mechanism->mechanism);
  if (generation == nullptr) return CKR_MECHANISM_INVALID;
  std::unique_ptr<CP11ObjBase> object;
  CK_RV rv = CKR_OK;
  // A failed allocation is turned into a return code, which is how Cryptoki reports errors.
  try {
    rv = NewSecretKey(generation->keyType, &object);
  } catch (const std::bad_alloc&) {
    return CKR_HOST_MEMORY;
  }
  if (rv != CKR_OK) return rv;
  // The defaults go in before the template; the other way round they would overwrite what the
  // application asked for. Their failure is not the caller's mistake, hence the general error.
  if (object->ApplyDefaultTemplate() != CKR_OK) return CKR_GENERAL_ERROR;
  // The application's mistake in its template is its own to be told.
  rv = object->UpdateAttributes(pTemplate, count);
  if (rv != CKR_OK) return rv;
  rv = CheckKeyIdentity(*object, CKO_SECRET_KEY, generation->keyType);
  if (rv != CKR_OK) return rv;
  // The unchecked cast relies on NewSecretKey yielding only objects derived from CKeyObject; a new
  // secret key class has to keep to that.
  rv = static_cast<CKeyObject*>(object.get())->SetOrigin(true);
  if (rv != CKR_OK) return rv;

  const CP11ObjAttr* valueLength = object->GetAttribute(CKA_VALUE_LEN);
  // A CKA_VALUE_LEN of the wrong width is treated as not given rather than as an error: an AES key
  // then gets the 16 bytes of its row.
  const CK_ULONG length = valueLength != nullptr && valueLength->GetLength() == sizeof(CK_ULONG)
                              ? valueLength->GetUInt32()
                              : generation->defaultLength;
  // The random source takes an int.
  if (length > INT_MAX) return CKR_ATTRIBUTE_VALUE_INVALID;
  // Exactly the sizes the mechanism's information reports (an SCB2 key:
  // 32 bytes, the only length its cipher takes whole).
  CK_MECHANISM_INFO info;
  if (device_ != nullptr && device_->GetMechanismInfo(generation->mechanism, &info) == CKR_OK) {
    // The length is in bytes, so 16 bytes of RC4 key are compared as 128 bits, while the step test
    // stays in bytes. The INT_MAX limit above keeps the product far from overflowing an 8-byte
    // CK_ULONG.
    const CK_ULONG size = generation->sizesInBits ? length * 8 : length;
    if (size < info.ulMinKeySize || size > info.ulMaxKeySize || length % generation->step != 0)
      return CKR_KEY_SIZE_RANGE;
  }
  std::vector<unsigned char> value;
  // Holds the address of the vector and not of its buffer, so the resize below does not take the
  // key bytes out of its reach. It covers every return from here on.
  CBytesWiper wipeValue{&value};
  try {
    value.resize(length);
  } catch (const std::bad_alloc&) {
    return CKR_HOST_MEMORY;
  }
  // Fewer bytes than asked for is a failure, so a partly filled key is never used. The casts
  // cannot lose anything after the INT_MAX test.
  if (length > 0 &&
      HavegeRandomBytes(value.data(), static_cast<int>(length)) != static_cast<int>(length))
    return CKR_FUNCTION_FAILED;
  // The random source filled all 32 bytes, so bytes 16 to 31 are cleared after it; in the other
  // order they would end up random.
  if (generation->keyType == CKK_SCB2 && length == kScb2KeyLength)
    memset(value.data() + kScb2RandomPart, 0, kScb2KeyLength - kScb2RandomPart);
  CP11ObjAttr* valueAttribute = object->GetAttribute(CKA_VALUE);
  if (valueAttribute == nullptr) return CKR_TEMPLATE_INCONSISTENT;
  rv = valueAttribute->SetValue(value.data(), value.size());
  if (rv != CKR_OK) return rv;
  *key = std::move(object);
  return CKR_OK;
}

// Whether a key is private or a token object is known only once defaults and template are in the
// object, so the login and session checks follow the generation. A key refused there is destroyed
// without ever having had a handle.
CK_RV CSlot::GenerateKey(const CK_MECHANISM* mechanism, const CK_ATTRIBUTE* pTemplate,
                         CK_ULONG count, CK_OBJECT_HANDLE* phKey, CP11Session* session) {
  if (mechanism == nullptr || phKey == nullptr || (pTemplate == nullptr && count > 0))
    return CKR_ARGUMENTS_BAD;
  if (device_ == nullptr) return CKR_TOKEN_NOT_PRESENT;
  // The host could draw the random bytes for these two as well, but they are refused unless the
  // device runs the mechanism itself.
  if ((mechanism->mechanism == CKM_SCB2_KEY_GEN &&
       !device_->IsMechanismInHardware(CKM_SCB2_KEY_GEN)) ||
      (mechanism->mechanism == CKM_SSF33_KEY_GEN &&
       !device_->IsMechanismInHardware(CKM_SSF33_KEY_GEN)))
    return CKR_MECHANISM_INVALID;

  std::unique_ptr<CP11ObjBase> key;
  CK_RV rv = GenerateSecretKey(mechanism, pTemplate, count, &key);
  if (rv != CKR_OK) return rv;
  // Only the user's login counts; with the security officer logged in a private key is refused
  // too.
  if (key->IsPrivate() && loginState_.load() != kLoginUser) return CKR_USER_NOT_LOGGED_IN;

  // Session keys may be made in a read-only session. Without a session this test is skipped.
  if (key->IsTokenObject() && session != nullptr && !session->IsReadWrite())
    return CKR_SESSION_READ_ONLY;
  // The unique_ptr goes by address, so that the object can be taken over; if it is not, it is
  // destroyed on return.
  return EnterNewObject(&key, phKey, session, &CStoreBase::StoreGeneratedKey);
}

// Prepares both objects, has GenerateTokenKeyPair or GenerateOnHost supply the numbers, then adds
// both to the slot and stores a token pair. If the second add or the store fails, what was added
// is erased again. The caller's handles are written only once both adds have succeeded, and go
// back to 0 when the store fails.
CK_RV CSlot::GenerateKeyPair(const CK_MECHANISM* mechanism, const CK_ATTRIBUTE* publicTemplate,
                             CK_ULONG publicCount, const CK_ATTRIBUTE* privateTemplate,
                             CK_ULONG privateCount, CK_OBJECT_HANDLE* phPublicKey,
                             CK_OBJECT_HANDLE* phPrivateKey, CP11Session* session) {
  if (mechanism == nullptr || phPublicKey == nullptr || phPrivateKey == nullptr ||
      (publicTemplate == nullptr && publicCount > 0) ||
      (privateTemplate == nullptr && privateCount > 0))
    return CKR_ARGUMENTS_BAD;
  if (device_ == nullptr) return CKR_TOKEN_NOT_PRESENT;
  if (mechanism->mechanism != CKM_RSA_PKCS_KEY_PAIR_GEN) return CKR_MECHANISM_INVALID;
  const CK_RV claim = RefuseTrustClaim(publicTemplate, publicCount);
  if (claim != CKR_OK) return claim;

  std::unique_ptr<CP11Obj_RSAPubKey> publicKey;
  std::unique_ptr<CP11Obj_RSAPrvKey> privateKey;
  try {
    publicKey.reset(new CP11Obj_RSAPubKey(slotId_, VO_KEY_INDEX_NONE));
    privateKey.reset(new CP11Obj_RSAPrvKey(slotId_, VO_KEY_INDEX_NONE));
  } catch (const std::bad_alloc&) {
    return CKR_HOST_MEMORY;
  }
  const CK_BBOOL yes = CK_TRUE;
  // Each step runs only if all before it succeeded, so the first error is the one returned. Both
  // templates are applied and checked before generation, so a mistake in the private one shows
  // while the token is still untouched.
  CK_RV rv = publicKey->ApplyDefaultTemplate();
  if (rv == CKR_OK) rv = privateKey->ApplyDefaultTemplate();
  if (rv == CKR_OK) rv = publicKey->UpdateAttributes(publicTemplate, publicCount);
  if (rv == CKR_OK) rv = privateKey->UpdateAttributes(privateTemplate, privateCount);
  if (rv == CKR_OK) rv = CheckKeyIdentity(*publicKey, CKO_PUBLIC_KEY, CKK_RSA);
  if (rv == CKR_OK) rv = CheckKeyIdentity(*privateKey, CKO_PRIVATE_KEY, CKK_RSA);
  if (rv == CKR_OK) rv = publicKey->SetOrigin(true);
  if (rv == CKR_OK) rv = privateKey->SetOrigin(true);
  if (rv != CKR_OK) return rv;

  // One half is enough: a public template with CKA_TOKEN true and a private one with false still
  // give a pair on the token.
  const bool onToken = publicKey->IsTokenObject() || privateKey->IsTokenObject();
  if (onToken) {
    // A pair lives in one key place: both halves are token objects.
    rv = publicKey->SetAttribute(CKA_TOKEN, &yes, sizeof yes);
    if (rv == CKR_OK) rv = privateKey->SetAttribute(CKA_TOKEN, &yes, sizeof yes);
    if (rv == CKR_OK) rv = GenerateTokenKeyPair(publicKey.get(), privateKey.get());
    // store_ is used without a test because GenerateTokenKeyPair fails when it is null. The names
    // therefore have to come after the generation.
    if (rv == CKR_OK) rv = store_->EnsureContainerName(privateKey.get());
    if (rv == CKR_OK) rv = store_->EnsureContainerName(publicKey.get());
  } else {
    CK_MECHANISM_INFO info;
    memset(&info, 0, sizeof info);
    // The token's lower size limit holds for host pairs too. If it cannot be read no pair is made,
    // whereas a secret key then merely skips its size test.
    rv = device_->GetMechanismInfo(CKM_RSA_PKCS_KEY_PAIR_GEN, &info);
    if (rv == CKR_OK) rv = GenerateOnHost(*publicKey, *privateKey, info.ulMinKeySize);
  }
  if (rv != CKR_OK) return rv;

  // Cryptoki session objects end with their session, so each carries its handle, set before the
  // object can be reached through the slot.
  for (CP11ObjBase* key : {static_cast<CP11ObjBase*>(publicKey.get()),
                           static_cast<CP11ObjBase*>(privateKey.get())}) {
    if (!key->IsTokenObject() && session != nullptr) key->SetSessionHandle(session->GetHandle());
  }
  // The unique_ptr lets go only after a successful add, so a failed one still frees the object.
  // Afterwards only the plain pointer leads to it.
  CP11ObjBase* privateAdded = privateKey.get();
  if (!AddObject(privateAdded)) return CKR_GENERAL_ERROR;
  privateKey.release();
  CP11ObjBase* publicAdded = publicKey.get();
  if (!AddObject(publicAdded)) {
    // The private half has left its unique_ptr by now, so it must be erased through the slot.
    EraseObject(privateAdded->GetHandle());
    return CKR_GENERAL_ERROR;
  }
  publicKey.release();

  // Copied as values, since the failure path below must not ask an object for its handle after
  // erasing it.
  const CK_OBJECT_HANDLE publicHandle = publicAdded->GetHandle();
  const CK_OBJECT_HANDLE privateHandle = privateAdded->GetHandle();
  *phPublicKey = publicHandle;
  *phPrivateKey = privateHandle;
  if (!onToken) return CKR_OK;
  rv = store_->StoreKeyPair(publicAdded, privateAdded);
  if (rv != CKR_OK) {
    EraseObject(publicHandle);
    EraseObject(privateHandle);
    *phPublicKey = 0;
    *phPrivateKey = 0;
  }
  return rv;
}

// Has the device make the pair under a free key index, then reads the public numbers back into
// both objects. The private numbers are not read out; the index, set last, ties the objects to the
// token's key.
CK_RV CSlot::GenerateTokenKeyPair(CP11AsymKeyObj* publicKey, CP11AsymKeyObj* privateKey) {
  if (publicKey == nullptr || privateKey == nullptr) return CKR_ARGUMENTS_BAD;
  if (device_ == nullptr) return CKR_TOKEN_NOT_PRESENT;
  uint8_t index = 0;
  CK_RV rv = FindFreeKeyIndex(&index);
  if (rv != CKR_OK) return rv;

  const CP11ObjAttr* bits = publicKey->GetAttribute(CKA_MODULUS_BITS);
  if (bits == nullptr) return CKR_TEMPLATE_INCONSISTENT;
  CP11ObjAttr* exponent = publicKey->GetAttribute(CKA_PUBLIC_EXPONENT);
  // Only an exponent that is present but empty gets the default. One from the template goes to the
  // device as it is, unlike on the host.
  if (exponent != nullptr && exponent->GetLength() == 0) {
    rv = exponent->SetValue(kDefaultPublicExponent, sizeof kDefaultPublicExponent);
    if (rv != CKR_OK) return rv;
  }
  if (bits->GetLength() != sizeof(CK_ULONG)) return CKR_TEMPLATE_INCONSISTENT;
  const CK_ULONG modulusBits = bits->GetUInt32();
  const std::vector<unsigned char> wantedExponent =
      exponent != nullptr ? std::vector<unsigned char>(exponent->GetValue(),
                                                       exponent->GetValue() + exponent->GetLength())
                          : std::vector<unsigned char>();

  unsigned char modulus[kPublicNumberRoom];
  unsigned char readExponent[kPublicNumberRoom];
  // Room on the way in, length read on the way out. 256 bytes hold a modulus of 2048 bits, 2048 /
  // 8.
  CK_ULONG modulusLength = sizeof modulus;
  CK_ULONG exponentLength = sizeof readExponent;
  {
    // 263 or 264 as soon as the token is done, before the objects change.
    ScopedSlotEvent notice(slotId_, kSlotEventKeyGenBegun, 0, &rv, kSlotEventKeyGenDone, 0,
                           kSlotEventKeyGenFailed, 0);
    // Errors go into rv because the notice reads it when the scope closes: returning an error
    // constant from inside would leave rv at 0 and announce success.
    if (store_ == nullptr || dynamic_cast<CBuddyStore*>(store_) == nullptr) {
      rv = CKR_GENERAL_ERROR;
    } else {
      rv = device_->CheckStoreKind(kFileSystemVendor);
    }
    if (rv == CKR_OK)
      rv = device_->GenerateKeyPair(index, index, modulusBits, wantedExponent.data(),
                                    wantedExponent.size(), nullptr, nullptr);
    if (rv == CKR_OK)
      rv = device_->ReadRsaPublicKey(index, modulus, &modulusLength, readExponent,
                                     &exponentLength, 0);
    // The lengths come from the device: never more than the room given.
    if (rv == CKR_OK && (modulusLength > sizeof modulus || exponentLength > sizeof readExponent))
      rv = CKR_DEVICE_ERROR;
  }
  if (rv != CKR_OK) return rv;

  // Both halves take the numbers the token reported, not the ones that were asked for.
  for (CP11AsymKeyObj* key : {publicKey, privateKey}) {
    rv = key->SetAttribute(CKA_MODULUS, modulus, modulusLength);
    if (rv == CKR_OK) rv = key->SetAttribute(CKA_PUBLIC_EXPONENT, readExponent, exponentLength);
    if (rv != CKR_OK) return rv;
  }
  publicKey->SetKeyIndex(index);
  privateKey->SetKeyIndex(index);
  return CKR_OK;
}
