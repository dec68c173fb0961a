/*
 * Holds an asymmetric key in two forms: as PKCS#11 attributes, and as raw numbers in rsa_ for
 * computing. The Load methods carry numbers from the attributes to rsa_, and the Export methods
 * copy them out. The Prepared methods build a usable key from rsa_ on first demand and keep it
 * under preparedLock_. Code that changes rsa_ must also drop the kept keys through NumbersChanged,
 * or later operations would compute with old numbers. Deserialize fills the attributes from the
 * record, the token and the container, and leaves rsa_ alone.
 */
#include "key_object.h"

#include <climits>
#include <cstring>
#include <utility>

#include "byte_helpers.h"
#include "container_object.h"
#include "object_slot.h"

namespace {

// What the token files never hold of an asymmetric key.
const CK_ATTRIBUTE_TYPE kNeverStored[] = {
    CKA_TOKEN,       CKA_PRIVATE,   CKA_MODULUS_BITS, CKA_PRIVATE_EXPONENT, CKA_PRIME_1,
    CKA_PRIME_2,     CKA_EXPONENT_1, CKA_EXPONENT_2,  CKA_COEFFICIENT,      CKA_TRUSTED,
    CKA_PUBLIC_EXPONENT,  // last: stored when the caller asks for it
};
// Serialize drops the last entry by passing a count one smaller, so a new type must be added
// before CKA_PUBLIC_EXPONENT.
constexpr size_t kNeverStoredCount = sizeof(kNeverStored) / sizeof(kNeverStored[0]);

// Room for a modulus of up to 2048 bits and its exponent, as the token reads them back.
constexpr CK_ULONG kPublicKeyRoom = 256;

}  // namespace

// Types not on the list are left to the base class, so a key can refuse more than the base does
// but never allow more.
bool CKeyObject::IsModifiable(CK_ATTRIBUTE_TYPE type) const {
  static const CK_ATTRIBUTE_TYPE kFixed[] = {
      CKA_KEY_TYPE,         CKA_LOCAL,          CKA_KEY_GEN_MECHANISM, CKA_ALWAYS_SENSITIVE,
      CKA_NEVER_EXTRACTABLE, CKA_VALUE,         CKA_VALUE_LEN,         CKA_CHECK_VALUE,
      CKA_MODULUS,          CKA_MODULUS_BITS,   CKA_PUBLIC_EXPONENT,   CKA_PRIVATE_EXPONENT,
      CKA_PRIME_1,          CKA_PRIME_2,        CKA_EXPONENT_1,        CKA_EXPONENT_2,
      CKA_COEFFICIENT,      CKA_EC_PARAMS,      CKA_EC_POINT,          CKA_TRUSTED,
      CKA_WRAP_TEMPLATE,    CKA_UNWRAP_TEMPLATE, CKA_KEY_INDEX,
  };
  for (CK_ATTRIBUTE_TYPE fixed : kFixed)
    if (type == fixed) return false;
  return CP11ObjBase::IsModifiable(type);
}

// Derives the key's history from CKA_SENSITIVE and CKA_EXTRACTABLE as they stand now, so both must
// have their final values before the call. A key not generated here gets false for all three, even
// if it is sensitive today, because its earlier handling is unknown.
CK_RV CKeyObject::SetOrigin(bool generatedHere) {
  auto isTrue = [this](CK_ATTRIBUTE_TYPE type) {
    const CP11ObjAttr* attribute = GetAttribute(type);
    // A missing or empty attribute counts as false, so a key without CKA_EXTRACTABLE is taken as
    // not extractable.
    return attribute != nullptr && attribute->GetLength() > 0 && attribute->GetByte() != 0;
  };
  const struct {
    CK_ATTRIBUTE_TYPE type;
    bool value;
  } history[] = {
      {CKA_LOCAL, generatedHere},
      {CKA_ALWAYS_SENSITIVE, generatedHere && isTrue(CKA_SENSITIVE)},
      {CKA_NEVER_EXTRACTABLE, generatedHere && !isTrue(CKA_EXTRACTABLE)},
  };
  for (const auto& entry : history) {
    // An attribute the object does not have is passed over, not added.
    if (GetAttribute(entry.type) == nullptr) continue;
    const CK_BBOOL value = entry.value ? CK_TRUE : CK_FALSE;
    const CK_RV rv = SetAttribute(entry.type, &value, sizeof value);
    if (rv != CKR_OK) return rv;
  }
  return CKR_OK;
}

CP11AsymKeyObj::CP11AsymKeyObj(CK_SLOT_ID slotId, uint8_t keyIndex)
    : CKeyObject(slotId), keyIndex_(keyIndex) {}

CP11AsymKeyObj::~CP11AsymKeyObj() { ClearContext(); }

std::vector<unsigned char>& CP11AsymKeyObj::MutableComponent(RsaComponent component) {
  switch (component) {
    case RsaComponent::kModulus: return rsa_.modulus;
    case RsaComponent::kPublicExponent: return rsa_.publicExponent;
    case RsaComponent::kPrivateExponent: return rsa_.privateExponent;
    case RsaComponent::kPrime1: return rsa_.prime1;
    case RsaComponent::kPrime2: return rsa_.prime2;
    case RsaComponent::kExponent1: return rsa_.exponent1;
    case RsaComponent::kExponent2: return rsa_.exponent2;
    // The coefficient is returned after the switch, so that every path ends in a return.
    case RsaComponent::kCoefficient: break;
  }
  return rsa_.coefficient;
}

const std::vector<unsigned char>& CP11AsymKeyObj::Component(RsaComponent component) const {
  // The cast lets one switch serve both versions; the result is const again, so nothing is changed
  // through it.
  return const_cast<CP11AsymKeyObj*>(this)->MutableComponent(component);
}

RsaPublicKeyBytes CP11AsymKeyObj::PublicKey() const {
  RsaPublicKeyBytes key;
  key.modulus = rsa_.modulus;
  key.exponent = rsa_.publicExponent;
  return key;
}

void CP11AsymKeyObj::SetComponent(RsaComponent component,
                                  const std::vector<unsigned char>& value) {
  // The number it held is wiped before its memory may go back; the new one
  // is copied in without its leading zeros, so nothing is moved about in
  // place and left behind.
  std::vector<unsigned char>& number = MutableComponent(component);
  WipeBytes(&number);
  size_t zeros = 0;
  while (zeros < value.size() && value[zeros] == 0) ++zeros;
  // 00 00 C5 1B is kept as C5 1B. A value of zeros alone leaves the number empty, just like no
  // number at all.
  number.assign(value.begin() + static_cast<std::ptrdiff_t>(zeros), value.end());
  NumbersChanged();
}

// Only this object's hold is dropped. An operation that already has its shared_ptr finishes with
// the key it began with, and the next request builds a new one.
void CP11AsymKeyObj::NumbersChanged() {
  std::lock_guard<std::mutex> hold(preparedLock_);
  preparedPrivate_.reset();
  preparedPublic_.reset();
}

// The lock covers both the test and the build, so threads asking at the same time share one key.
// When Prepare gives null, null is returned and the next call tries again. The lock guards the
// kept pointers, not rsa_, so the numbers must not change during the call.
std::shared_ptr<const CRsaPrivateKey> CP11AsymKeyObj::PreparedPrivateKey() const {
  std::lock_guard<std::mutex> hold(preparedLock_);
  if (!preparedPrivate_) preparedPrivate_ = CRsaPrivateKey::Prepare(rsa_, nullptr);
  return preparedPrivate_;
}

// Uses the modulus and public exponent alone, so it also serves an object without private numbers.
std::shared_ptr<const CRsaPublicKey> CP11AsymKeyObj::PreparedPublicKey() const {
  std::lock_guard<std::mutex> hold(preparedLock_);
  if (!preparedPublic_) preparedPublic_ = CRsaPublicKey::Prepare(PublicKey(), nullptr);
  return preparedPublic_;
}

// The modulus and public exponent stay, so the object can still be used as a public key.
void CP11AsymKeyObj::ClearPrivatePart() {
  for (std::vector<unsigned char>* number : {&rsa_.privateExponent, &rsa_.prime1, &rsa_.prime2,
                                             &rsa_.exponent1, &rsa_.exponent2, &rsa_.coefficient})
    WipeBytes(number);
  NumbersChanged();
}

void CP11AsymKeyObj::ClearContext() {
  // This drops the prepared public key too, not only the private one.
  ClearPrivatePart();
  WipeBytes(&rsa_.modulus);
  WipeBytes(&rsa_.publicExponent);
}

bool CP11AsymKeyObj::Serialize(const unsigned char** record, CK_ULONG* length, CK_ULONG option) {
  const size_t omitted = option != 0 ? kNeverStoredCount - 1 : kNeverStoredCount;
  return WriteRecord(record, length, kNeverStored, omitted, IsULongAttributeType);
}

// The base class restores the attributes, then the public numbers are read from the token, and
// last the container name is taken over. The order matters: the key index, key type and class that
// steer the token read come from the record. An error on the way leaves the attributes set so far
// in place.
CK_RV CP11AsymKeyObj::Deserialize(bool fromPublicFile, const unsigned char* record,
                                  CK_ULONG length) {
  CK_RV rv = CP11ObjBase::Deserialize(fromPublicFile, record, length);
  if (rv != CKR_OK) return rv;
  CObjectSlot* slot = FindObjectSlot(GetSlotId());
  CObjectStore* store = slot != nullptr ? slot->GetStore() : nullptr;
  if (store == nullptr) return CKR_DEVICE_REMOVED;

  const CP11ObjAttr* indexAttr = GetAttribute(CKA_KEY_INDEX);
  if (indexAttr == nullptr || indexAttr->GetLength() == 0) return CKR_TEMPLATE_INCOMPLETE;
  keyIndex_ = indexAttr->GetByte();

  unsigned char first[kPublicKeyRoom];
  unsigned char second[kPublicKeyRoom];
  CK_ULONG firstLength = sizeof(first);
  CK_ULONG secondLength = sizeof(second);
  // Whatever the key type, the first part read goes to CKA_MODULUS and the second to
  // CKA_PUBLIC_EXPONENT, so for SM2 these two attributes hold the parts of its public key.
  if (HasULongValue(CKA_KEY_TYPE, CKK_SM2)) {
    rv = store->ReadSm2PublicKey(keyIndex_, first, &firstLength, second, &secondLength);
  } else {
    rv = store->ReadRsaPublicKey(keyIndex_, first, &firstLength, second, &secondLength,
                                 HasULongValue(CKA_CLASS, CKO_PRIVATE_KEY));
  }
  if (rv != CKR_OK) return rv;
  // The lengths come from the token: they may not exceed the room given.
  if (firstLength > sizeof(first) || secondLength > sizeof(second)) return CKR_DEVICE_ERROR;

  CP11ObjAttr* modulus = GetAttribute(CKA_MODULUS);
  if (modulus == nullptr) return CKR_TEMPLATE_INCOMPLETE;
  rv = modulus->SetValue(first, firstLength);
  if (rv != CKR_OK) return rv;

  // Only a public key must have these two attributes; a private key loads without them.
  if (HasULongValue(CKA_CLASS, CKO_PUBLIC_KEY)) {
    CP11ObjAttr* bits = GetAttribute(CKA_MODULUS_BITS);
    CP11ObjAttr* trusted = GetAttribute(CKA_TRUSTED);
    if (bits == nullptr || trusted == nullptr) return CKR_TEMPLATE_INCOMPLETE;
    unsigned char value[4];
    // Counted from whole bytes: a modulus of 128 bytes gives 1024 bits, one of 256 bytes gives
    // 2048.
    StoreUInt32(value, static_cast<uint32_t>(8 * firstLength));
    rv = bits->SetValue(value, sizeof(value));
    if (rv != CKR_OK) return rv;
    // Nobody but the Security Officer trusts a key, and the token keeps no
    // trust: a key read from it is not trusted.
    rv = trusted->SetByte(CK_FALSE);
    if (rv != CKR_OK) return rv;
  }

  CP11ObjAttr* exponent = GetAttribute(CKA_PUBLIC_EXPONENT);
  if (exponent == nullptr) return CKR_TEMPLATE_INCOMPLETE;
  rv = exponent->SetValue(second, secondLength);
  if (rv != CKR_OK) return rv;

  // Containers list their keys by handle, so this object's handle must be set before Deserialize
  // is called. A key in no container is not an error and keeps the name from its record.
  CP11Obj_Container* container = FindContainerOfObject(*slot, GetHandle());
  if (container == nullptr) return CKR_OK;
  const CP11ObjAttr* containerName = container->GetAttribute(CKA_CONTAINER_NAME);
  CP11ObjAttr* name = GetAttribute(CKA_CONTAINER_NAME);
  if (containerName == nullptr || name == nullptr) return CKR_TEMPLATE_INCOMPLETE;
  return name->SetValue(containerName->GetValue(), containerName->GetLength());
}

// keyIndex_ always takes the new index, but the attribute is filled in only while it still says
// VO_KEY_INDEX_NONE; an index already recorded there stays.
void CP11AsymKeyObj::SetKeyIndex(uint8_t index) {
  keyIndex_ = index;
  CP11ObjAttr* attribute = GetAttribute(CKA_KEY_INDEX);
  if (attribute != nullptr && index != VO_KEY_INDEX_NONE && attribute->GetLength() > 0 &&
      attribute->GetByte() == VO_KEY_INDEX_NONE) {
    (void)attribute->SetByte(index);
  }
}

// A session key is done after the attribute update. For a token key the attributes change before
// the write, so when the write fails the object already holds the new values.
CK_RV CP11AsymKeyObj::UpdateAttributesAndStore(const CK_ATTRIBUTE* pTemplate, CK_ULONG count) {
  CK_RV rv = UpdateAttributes(pTemplate, count);
  if (rv != CKR_OK || !IsTokenObject()) return rv;
  return WriteToToken();
}

// Mode 1 falls back to the modulus when CKA_ID is empty, but fails when it is missing. The check
// for an existing name comes first, so a key that has one gets CKR_OK whatever the mode.
CK_RV CP11AsymKeyObj::DeriveContainerName(int mode) {
  const CP11ObjAttr* name = GetAttribute(CKA_CONTAINER_NAME);
  if (name == nullptr) return CKR_TEMPLATE_INCOMPLETE;
  // An empty or one-byte value counts as no name.
  if (name->GetLength() > 1) return CKR_OK;
  std::vector<unsigned char> derived;
  if (mode == 1) {
    const CP11ObjAttr* id = GetAttribute(CKA_ID);
    if (id == nullptr) return CKR_TEMPLATE_INCOMPLETE;
    if (id->GetLength() > 0) {
      CK_RV rv = ContainerNameFromId(id->GetValue(), id->GetLength(), &derived);
      if (rv != CKR_OK) return rv;
      return SetAttribute(CKA_CONTAINER_NAME, derived.data(), derived.size());
    }
    mode = 0;
  }
  if (mode != 0) return CKR_FUNCTION_FAILED;
  // The name is made from the attribute, not from rsa_, so CKA_MODULUS must be filled before this
  // is called.
  const CP11ObjAttr* modulus = GetAttribute(CKA_MODULUS);
  if (modulus == nullptr || modulus->GetLength() == 0) return CKR_TEMPLATE_INCOMPLETE;
  CK_RV rv = DefaultContainerName(modulus->GetValue(), modulus->GetLength(), &derived);
  if (rv != CKR_OK) return rv;
  return SetAttribute(CKA_CONTAINER_NAME, derived.data(), derived.size());
}

// False means that the attribute is missing. An empty or all-zero value loads as an empty number
// and still gives true.
bool CP11AsymKeyObj::LoadBigNumber(CK_ATTRIBUTE_TYPE attribute, RsaComponent component) {
  const CP11ObjAttr* value = GetAttribute(attribute);
  if (value == nullptr) return false;
  // Loading the same number again, as every start of an operation does,
  // keeps the prepared keys.
  const unsigned char* bytes = value->GetValue();
  size_t zeros = 0;
  while (zeros < value->GetLength() && bytes[zeros] == 0) ++zeros;
  const size_t count = value->GetLength() - zeros;
  std::vector<unsigned char>& number = MutableComponent(component);
  // The held number has no leading zeros, so the attribute 00 C5 1B matches a held C5 1B. The test
  // for a count of 0 keeps memcmp away from pointers that may be null.
  if (number.size() == count && (count == 0 || memcmp(number.data(), bytes + zeros, count) == 0))
    return true;
  WipeBytes(&number);
  if (count > 0) number.assign(bytes + zeros, bytes + zeros + count);
  NumbersChanged();
  return true;
}

// The modulus length is the byte length of the number itself, so a modulus
// whose length is not a multiple of 8 bytes is sized right.
bool CP11AsymKeyObj::LoadModulus(CK_ATTRIBUTE_TYPE attribute) {
  return LoadBigNumber(attribute, RsaComponent::kModulus);
}

bool CP11AsymKeyObj::LoadPublicExponent(CK_ATTRIBUTE_TYPE attribute) {
  return LoadBigNumber(attribute, RsaComponent::kPublicExponent);
}

// The caller gets a copy that ClearContext cannot reach, so wiping a private number exported this
// way is up to the caller.
bool CP11AsymKeyObj::ExportComponent(RsaComponent component,
                                     std::vector<unsigned char>* out) const {
  if (out == nullptr) return false;
  *out = Component(component);
  return true;
}

bool CP11AsymKeyObj::ExportModulus(std::vector<unsigned char>* out) const {
  return ExportComponent(RsaComponent::kModulus, out);
}

bool CP11AsymKeyObj::ExportPublicExponent(std::vector<unsigned char>* out) const {
  return ExportComponent(RsaComponent::kPublicExponent, out);
}

// The length is in bytes: 256 for a 2048-bit modulus. On first use both public numbers are loaded
// from the attributes, which is why the method is not const. Once a modulus is held, a later
// change of CKA_MODULUS is not seen here until it is loaded again.
CK_ULONG CP11AsymKeyObj::GetModulusLength() {
  if (rsa_.modulus.empty()) {
    if (GetAttribute(CKA_MODULUS) == nullptr || GetAttribute(CKA_PUBLIC_EXPONENT) == nullptr)
      return 0;
    LoadModulus(CKA_MODULUS);
    LoadPublicExponent(CKA_PUBLIC_EXPONENT);
  }
  return rsa_.modulus.size();
}

// The old numbers are wiped before the new ones are made, so after a failure the object holds no
// key. Only rsa_ is filled; the attributes are not touched.
bool CP11AsymKeyObj::GenerateKeyPair(CK_ULONG modulusBits, const unsigned char* /*publicExponent*/,
                                     CK_ULONG /*exponentLength*/) {
  ClearContext();
  RsaPrivateKeyBytes generated;
  // The range test must come before the cast: with a 64-bit CK_ULONG, 2^32 + 2048 would otherwise
  // be cut down to 2048 and accepted.
  if (modulusBits > UINT_MAX || !RsaGenerateKey(static_cast<unsigned>(modulusBits), &generated))
    return false;
  rsa_ = std::move(generated);
  NumbersChanged();
  return true;
}
