/*
 * Loads the numbers of RSA key objects from their attributes, writes them to the token, and signs,
 * decrypts, encrypts and verifies with them. A private key that is a token object hands its blocks
 * to the device under its key index, because WriteToToken empties the private attributes after the
 * device has been called. A session private key computes in software from components loaded on
 * demand. The public key computes on the host in both cases. What Sign makes over a DigestInfo is
 * checked by VerifyPkcs1, and what SignRecover makes is undone by RecoverStripped.
 */
#include "rsa_key_objects.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "container_object.h"
#include "digest_info.h"
#include "object_slot.h"
#include "pkcs1.h"
#include "secret_memory.h"
#include "token_base.h"

namespace {

// The private components in the order they are loaded and written.
struct PrivatePart {
  CK_ATTRIBUTE_TYPE attribute;
  RsaComponent component;
};
// LoadAllComponents, CheckNumbers and WriteToToken all walk this table, so a component left out of
// it would be neither loaded, nor looked for, nor emptied after a token write.
const PrivatePart kPrivateParts[] = {
    {CKA_PRIVATE_EXPONENT, RsaComponent::kPrivateExponent},
    {CKA_PRIME_1, RsaComponent::kPrime1},
    {CKA_PRIME_2, RsaComponent::kPrime2},
    {CKA_EXPONENT_1, RsaComponent::kExponent1},
    {CKA_EXPONENT_2, RsaComponent::kExponent2},
    {CKA_COEFFICIENT, RsaComponent::kCoefficient},
};


// Reduces a big-endian number to its significant bytes, so that values differing only in leading
// zeros compare equal: 00 00 05 gives 05. Zeros alone, or a length of 0, give an empty vector.
std::vector<unsigned char> WithoutLeadingZeros(const unsigned char* data, size_t length) {
  size_t zeros = 0;
  while (zeros < length && data[zeros] == 0) ++zeros;
  return std::vector<unsigned char>(data + zeros, data + length);
}

// Hands out bytes by the PKCS#11 output rules: a null output asks for the
// length, a short one is refused with the length.
CK_RV CopyOut(const std::vector<unsigned char>& bytes, unsigned char* out, CK_ULONG* outLength) {
  // A length query only writes *outLength, so the caller need not set it first. The pointer itself
  // must not be null; the callers test it before they get here.
  if (out == nullptr) {
    *outLength = bytes.size();
    return CKR_OK;
  }
  if (*outLength < bytes.size()) {
    *outLength = bytes.size();
    return CKR_BUFFER_TOO_SMALL;
  }
  // An empty vector may have a null data pointer, which memcpy must not be given even for 0 bytes.
  if (!bytes.empty()) memcpy(out, bytes.data(), bytes.size());
  *outLength = bytes.size();
  return CKR_OK;
}

// Null both when the slot id leads to no slot and when the slot has no device. Callers that must
// tell the two apart look the slot up themselves, as WriteToToken does.
CTokenBase* DeviceOf(const CP11ObjBase& key) {
  CObjectSlot* slot = FindObjectSlot(key.GetSlotId());
  return slot != nullptr ? slot->GetToken() : nullptr;
}

// The index of a token key with the same modulus, else the first free one.
CK_RV ChooseKeyIndex(CObjectSlot& slot, const CP11ObjAttr& modulus, uint8_t* index) {
  // Reusing the index of a key with the same modulus keeps the two halves of a pair under one
  // index. Any failure of this lookup, not only CKR_KEY_HANDLE_INVALID, leads on to the search for
  // a free index.
  if (slot.FindKeyIndexByModulus(modulus.GetValue(), modulus.GetLength(), index) == CKR_OK)
    return CKR_OK;
  return slot.FindFreeKeyIndex(index);
}

// Absent and empty count alike, because the default templates create the number attributes empty.
bool HasValue(const CP11ObjAttr* attribute) {
  return attribute != nullptr && attribute->GetLength() > 0;
}

// The number big-endian in exactly width bytes; false when it is longer.
bool FixedWidth(const std::vector<unsigned char>& number, size_t width,
                std::vector<unsigned char>* out) {
  // The zeros go in front, which leaves a big-endian value unchanged: 63 bytes at width 64 get one
  // zero byte. An empty number becomes width zero bytes.
  if (number.size() > width) return false;
  out->assign(width - number.size(), 0);
  out->insert(out->end(), number.begin(), number.end());
  return true;
}

// The token's raw private operation on a block of the key's length k: its
// answer is a block of that length too. An answer of any other length,
// also one the token marked as success, is none: CKR_DEVICE_ERROR, and
// nothing of it reaches the output.
CK_RV TokenRawPrivate(CTokenBase& device, uint8_t keyIndex, const unsigned char* block, CK_ULONG k,
                      unsigned char* out, CK_ULONG* outLength) {
  std::vector<unsigned char> answer(k);
  CK_ULONG answered = answer.size();
  // The device runs even when out is null; CopyOut answers the length query only after the
  // operation has succeeded.
  CK_RV rv = device.Decrypt(keyIndex, block, k, answer.data(), &answered);
  // A CKR_BUFFER_TOO_SMALL from the device is about the local buffer, not the caller's. Passed on,
  // it would send the caller back with a larger buffer to no effect. The same code from CopyOut
  // below does concern the caller and is kept.
  if (rv == CKR_BUFFER_TOO_SMALL || (rv == CKR_OK && answered != k)) rv = CKR_DEVICE_ERROR;
  if (rv == CKR_OK) rv = CopyOut(answer, out, outLength);
  WipeBytes(&answer);
  return rv;
}

}  // namespace

// --- private key ----------------------------------------------------------

CP11Obj_RSAPrvKey::CP11Obj_RSAPrvKey(CK_SLOT_ID slotId, uint8_t keyIndex)
    : CP11AsymKeyObj(slotId, keyIndex) {
  SetName("RSA Private Key Object");
  // These go into the internal map, which GetAttribute consults only when the public map lacks the
  // type.
  const CK_ATTRIBUTE internal[] = {
      DefaultBool(CKA_ALWAYS_AUTHENTICATE, false),
      DefaultBool(CKA_WRAP_WITH_TRUSTED, false),
      DefaultEmpty(CKA_UNWRAP_TEMPLATE),
  };
  (void)AddInternalAttributes(internal, sizeof(internal) / sizeof(internal[0]));
}

// The numbers start as empty attributes rather than absent ones: WriteToToken refuses a key that
// lacks one of the private attributes but skips over an empty one.
CK_RV CP11Obj_RSAPrvKey::ApplyDefaultTemplate() {
  static const CK_ULONG kClass = CKO_PRIVATE_KEY;
  static const CK_ULONG kType = CKK_RSA;
  // Static because the template entry holds its address. The const_cast is needed only because
  // pValue does not point to const.
  static const unsigned char kNoIndex = VO_KEY_INDEX_NONE;
  const CK_ATTRIBUTE defaults[] = {
      DefaultULong(CKA_CLASS, kClass),
      DefaultBool(CKA_TOKEN, false),
      DefaultBool(CKA_PRIVATE, true),
      DefaultBool(CKA_MODIFIABLE, true),
      DefaultEmpty(CKA_LABEL),
      DefaultULong(CKA_KEY_TYPE, kType),
      DefaultEmpty(CKA_ID),
      DefaultEmpty(CKA_START_DATE),
      DefaultEmpty(CKA_END_DATE),
      DefaultBool(CKA_DERIVE, false),
      DefaultBool(CKA_LOCAL, false),
      DefaultEmpty(CKA_SUBJECT),
      DefaultBool(CKA_SENSITIVE, true),
      DefaultBool(CKA_DECRYPT, true),
      DefaultBool(CKA_SIGN, true),
      DefaultBool(CKA_SIGN_RECOVER, true),
      DefaultBool(CKA_UNWRAP, true),
      DefaultBool(CKA_EXTRACTABLE, false),
      DefaultBool(CKA_ALWAYS_SENSITIVE, true),
      DefaultBool(CKA_NEVER_EXTRACTABLE, true),
      DefaultEmpty(CKA_MODULUS),
      DefaultEmpty(CKA_PUBLIC_EXPONENT),
      DefaultEmpty(CKA_PRIVATE_EXPONENT),
      DefaultEmpty(CKA_PRIME_1),
      DefaultEmpty(CKA_PRIME_2),
      DefaultEmpty(CKA_EXPONENT_1),
      DefaultEmpty(CKA_EXPONENT_2),
      DefaultEmpty(CKA_COEFFICIENT),
      DefaultEmpty(CKA_CONTAINER_NAME),
      {CKA_KEY_INDEX, const_cast<unsigned char*>(&kNoIndex), 1},
  };
  return AddAttributes(defaults, sizeof(defaults) / sizeof(defaults[0]));
}

// Loads the modulus and public exponent, then the private numbers in table order, and stops at the
// first that fails. CheckNumbers, SetupKey and EnsurePrivatePart depend on it, so a key used in
// software needs every one of these loads to succeed.
bool CP11Obj_RSAPrvKey::LoadAllComponents() {
  if (!LoadModulus(CKA_MODULUS) || !LoadPublicExponent(CKA_PUBLIC_EXPONENT)) return false;
  for (const PrivatePart& part : kPrivateParts) {
    if (!LoadBigNumber(part.attribute, part.component)) return false;
  }
  return true;
}

// A key without private numbers passes, as it has nothing to compute with. Once a single one is
// present, the modulus must be there too and the whole set must load and make a usable key.
CK_RV CP11Obj_RSAPrvKey::CheckNumbers() {
  bool anyPrivate = false;
  for (const PrivatePart& part : kPrivateParts)
    anyPrivate = anyPrivate || HasValue(GetAttribute(part.attribute));
  if (!anyPrivate) return CKR_OK;
  // The key reads the modulus it computes with: one the library would
  // derive from the primes is not the key's to read.
  if (!HasValue(GetAttribute(CKA_MODULUS))) return CKR_TEMPLATE_INCOMPLETE;
  // The && binds tighter than the ?:, so both calls must succeed. The load comes first because the
  // prepared key is made from the loaded components.
  return LoadAllComponents() && PreparedPrivateKey() ? CKR_OK : CKR_ATTRIBUTE_VALUE_INVALID;
}

// Works on the template alone and does not read the object's attributes. It answers CKR_OK for
// whatever is not an RSA private key, so it can be run on templates of other objects too.
CK_RV CP11Obj_RSAPrvKey::RefuseOverlongNumbers(const CK_ATTRIBUTE* pTemplate, CK_ULONG count) {
  // False when the entry is absent, null or not exactly a CK_ULONG long. The value is copied with
  // memcpy because an application's pointer need not be aligned for a CK_ULONG.
  auto ulong = [&](CK_ATTRIBUTE_TYPE type, CK_ULONG* value) {
    CK_ATTRIBUTE entry;
    if (!FindTemplateValue(pTemplate, count, type, &entry) || entry.pValue == nullptr ||
        entry.ulValueLen != sizeof(CK_ULONG))
      return false;
    memcpy(value, entry.pValue, sizeof *value);
    return true;
  };
  CK_ULONG value = 0;
  // The class must be stated for the check to apply; a template without a readable CKA_CLASS is
  // left to other checks.
  if (!ulong(CKA_CLASS, &value) || value != CKO_PRIVATE_KEY) return CKR_OK;
  CK_ATTRIBUTE entry;
  // A missing key type does not end the check. Only a template that names another type, or gives
  // the type in a malformed entry, is passed over here.
  if (FindTemplateValue(pTemplate, count, CKA_KEY_TYPE, &entry) &&
      (!ulong(CKA_KEY_TYPE, &value) || value != CKK_RSA))
    return CKR_OK;

  RsaPrivateKeyBytes numbers;
  // One list serves both the copying and the wiping, so a number added here is also wiped.
  const std::pair<CK_ATTRIBUTE_TYPE, std::vector<unsigned char>*> parts[] = {
      {CKA_MODULUS, &numbers.modulus},
      {CKA_PUBLIC_EXPONENT, &numbers.publicExponent},
      {CKA_PRIVATE_EXPONENT, &numbers.privateExponent},
      {CKA_PRIME_1, &numbers.prime1},
      {CKA_PRIME_2, &numbers.prime2},
      {CKA_EXPONENT_1, &numbers.exponent1},
      {CKA_EXPONENT_2, &numbers.exponent2},
      {CKA_COEFFICIENT, &numbers.coefficient},
  };
  bool anyPrivate = false;
  for (const auto& part : parts) {
    // An entry with a null value counts as not given whatever length it states, so nothing is read
    // through the null pointer.
    if (!FindTemplateValue(pTemplate, count, part.first, &entry) || entry.pValue == nullptr)
      continue;
    const unsigned char* bytes = static_cast<const unsigned char*>(entry.pValue);
    part.second->assign(bytes, bytes + entry.ulValueLen);
    anyPrivate = anyPrivate || (part.first != CKA_MODULUS && part.first != CKA_PUBLIC_EXPONENT &&
                                entry.ulValueLen > 0);
  }
  // A key without private numbers computes nothing, and one without a
  // modulus is incomplete: both are the key's own checks' to answer.
  const bool within = !anyPrivate || numbers.modulus.empty() || RsaNumbersWithinBounds(numbers);
  // The copies may hold private numbers, so they are wiped on either answer, after the bounds
  // check has finished with them.
  for (const auto& part : parts) WipeBytes(part.second);
  return within ? CKR_OK : CKR_ATTRIBUTE_VALUE_INVALID;
}

CK_RV CP11Obj_RSAPrvKey::SetupKey(const CK_MECHANISM* mechanism) {
  if (mechanism == nullptr) return CKR_ARGUMENTS_BAD;
  if (mechanism->mechanism != CKM_RSA_PKCS && mechanism->mechanism != CKM_RSA_X_509)
    return CKR_MECHANISM_INVALID;
  // The token computes: nothing to load.
  CTokenBase* device = DeviceOf(*this);
  // The question is about CKM_RSA_PKCS for both accepted mechanisms. Without a device the call
  // succeeds as well, and the signing and decrypting methods then fail on their own device lookup.
  // A session key whose load is skipped here is loaded by EnsurePrivatePart at its first software
  // operation.
  if (device == nullptr || device->IsMechanismInHardware(CKM_RSA_PKCS)) return CKR_OK;
  return LoadAllComponents() ? CKR_OK : CKR_GENERAL_ERROR;
}

CK_RV CP11Obj_RSAPrvKey::GetBlockSize(const CK_MECHANISM*, CK_ULONG* out) {
  if (out == nullptr) return CKR_ARGUMENTS_BAD;
  *out = GetModulusLength();
  return CKR_OK;
}

int CP11Obj_RSAPrvKey::GetContainerIndex() const { return KeyContainerPosition(*this); }

bool CP11Obj_RSAPrvKey::LoadPrivateExponent(CK_ATTRIBUTE_TYPE attribute) {
  return LoadBigNumber(attribute, RsaComponent::kPrivateExponent);
}
bool CP11Obj_RSAPrvKey::LoadPrime1(CK_ATTRIBUTE_TYPE attribute) {
  return LoadBigNumber(attribute, RsaComponent::kPrime1);
}
bool CP11Obj_RSAPrvKey::LoadPrime2(CK_ATTRIBUTE_TYPE attribute) {
  return LoadBigNumber(attribute, RsaComponent::kPrime2);
}
bool CP11Obj_RSAPrvKey::LoadExponent1(CK_ATTRIBUTE_TYPE attribute) {
  return LoadBigNumber(attribute, RsaComponent::kExponent1);
}
bool CP11Obj_RSAPrvKey::LoadExponent2(CK_ATTRIBUTE_TYPE attribute) {
  return LoadBigNumber(attribute, RsaComponent::kExponent2);
}
bool CP11Obj_RSAPrvKey::LoadCoefficient(CK_ATTRIBUTE_TYPE attribute) {
  return LoadBigNumber(attribute, RsaComponent::kCoefficient);
}
bool CP11Obj_RSAPrvKey::ExportPrivateExponent(std::vector<unsigned char>* out) const {
  return ExportComponent(RsaComponent::kPrivateExponent, out);
}
bool CP11Obj_RSAPrvKey::ExportPrime1(std::vector<unsigned char>* out) const {
  return ExportComponent(RsaComponent::kPrime1, out);
}
bool CP11Obj_RSAPrvKey::ExportPrime2(std::vector<unsigned char>* out) const {
  return ExportComponent(RsaComponent::kPrime2, out);
}
bool CP11Obj_RSAPrvKey::ExportExponent1(std::vector<unsigned char>* out) const {
  return ExportComponent(RsaComponent::kExponent1, out);
}
bool CP11Obj_RSAPrvKey::ExportExponent2(std::vector<unsigned char>* out) const {
  return ExportComponent(RsaComponent::kExponent2, out);
}
bool CP11Obj_RSAPrvKey::ExportCoefficient(std::vector<unsigned char>* out) const {
  return ExportComponent(RsaComponent::kCoefficient, out);
}

// Takes the key to the device in a fixed order: load the numbers, renew the private exponent where
// it can be derived, bring each number to its width, choose the index, write, then empty the
// private part. Failures up to the choice of the index return before the device is asked to write
// anything.
CK_RV CP11Obj_RSAPrvKey::WriteToToken() {
  const CP11ObjAttr* modulus = GetAttribute(CKA_MODULUS);
  if (!HasValue(modulus) || !HasValue(GetAttribute(CKA_PUBLIC_EXPONENT)))
    return CKR_TEMPLATE_INCONSISTENT;
  LoadModulus(CKA_MODULUS);
  LoadPublicExponent(CKA_PUBLIC_EXPONENT);
  for (const PrivatePart& part : kPrivateParts) {
    // Only an absent attribute is refused; an empty one is skipped in the loop below.
    if (GetAttribute(part.attribute) == nullptr) return CKR_TEMPLATE_INCONSISTENT;
  }

  const size_t k = Component(RsaComponent::kModulus).size();
  // Cleared first because that loop loads only non-empty attributes: an empty one must not leave a
  // component in place from an earlier load.
  ClearPrivatePart();
  for (const PrivatePart& part : kPrivateParts) {
    const CP11ObjAttr* value = GetAttribute(part.attribute);
    if (value->GetLength() == 0) continue;
    // A second CRT exponent shorter than half the modulus gets leading zeros: with k = 128, a
    // 63-byte value gets 64 - 63 = 1 zero byte. The attribute is rewritten before LoadBigNumber,
    // so the load reads the padded form.
    if (part.attribute == CKA_EXPONENT_2 && 2 * value->GetLength() < k) {
      std::vector<unsigned char> padded(k / 2 - value->GetLength(), 0);
      // Covers the early return below as well as the normal end of the block.
      CBytesWiper wipePadded{&padded};
      padded.insert(padded.end(), value->GetValue(), value->GetValue() + value->GetLength());
      CK_RV rv = SetAttribute(CKA_EXPONENT_2, padded.data(), padded.size());
      if (rv != CKR_OK) return rv;
    }
    LoadBigNumber(part.attribute, part.component);
  }

  const RsaPrivateKeyBytes& numbers = Context();
  // The private exponent is renewed only when all five CRT numbers are present and pass the check
  // with the rest of the key. A key without them goes on with the private exponent its attribute
  // gave.
  if (!numbers.prime1.empty() && !numbers.prime2.empty() && !numbers.exponent1.empty() &&
      !numbers.exponent2.empty() && !numbers.coefficient.empty() &&
      RsaCheckPrivateKey(numbers)) {
    std::vector<unsigned char> exponent;
    CBytesWiper wipeExponent{&exponent};
    // Several private exponents fit the same primes: for p = 5, q = 11, e = 3 both 7 and 27 work.
    // The derived one may therefore differ from a correct one in the template, which it replaces
    // in the component and in the attribute.
    if (!RsaPrivateExponentFromPrimes(numbers.publicExponent, numbers.prime1, numbers.prime2,
                                      &exponent))
      return CKR_TEMPLATE_INCONSISTENT;
    SetComponent(RsaComponent::kPrivateExponent, exponent);
    // The check is repeated with the new exponent in place, before the attribute is overwritten
    // with it.
    if (!RsaCheckPrivateKey(Context())) return CKR_TEMPLATE_INCONSISTENT;
    CK_RV rv = SetAttribute(CKA_PRIVATE_EXPONENT, exponent.data(), exponent.size());
    if (rv != CKR_OK) return rv;
  }

  // The device takes the numbers without their lengths: each goes in a
  // buffer of the width it expects (the modulus length, half of it for the
  // CRT numbers), so it never reads past one.
  const size_t half = (k + 1) / 2;
  // Half rounds up for an odd k: 128 gives 64, 129 gives 65. A number longer than its buffer is
  // refused, not cut.
  std::vector<unsigned char> n, d, p, q, dp, dq, qp;
  // The modulus copy n is left out because it is public. The wiper is set up before the buffers
  // are filled, so each return from here on is covered.
  CBytesWiper wipeCopies{&d, &p, &q, &dp, &dq, &qp};
  if (!FixedWidth(numbers.modulus, k, &n) || !FixedWidth(numbers.privateExponent, k, &d) ||
      !FixedWidth(numbers.prime1, half, &p) || !FixedWidth(numbers.prime2, half, &q) ||
      !FixedWidth(numbers.exponent1, half, &dp) || !FixedWidth(numbers.exponent2, half, &dq) ||
      !FixedWidth(numbers.coefficient, half, &qp))
    return CKR_TEMPLATE_INCONSISTENT;

  // The slot is needed for the index choice, and going step by step gives a missing slot and a
  // missing device their own return codes.
  CObjectSlot* slot = FindObjectSlot(GetSlotId());
  if (slot == nullptr) return CKR_GENERAL_ERROR;
  CTokenBase* device = slot->GetToken();
  if (device == nullptr) return CKR_TOKEN_NOT_PRESENT;
  uint8_t index = VO_KEY_INDEX_NONE;
  CK_RV rv = ChooseKeyIndex(*slot, *modulus, &index);
  if (rv != CKR_OK) return rv;
  SetKeyIndex(index);

  const std::vector<unsigned char>& e = numbers.publicExponent;
  // The modulus size is given in bits and always in whole bytes, so k = 128 becomes 1024. Of the
  // numbers themselves, only the public exponent is passed with a length.
  rv = device->WriteRsaPrivateKey(index, e.data(), e.size(), 8 * k, n.data(), d.data(), p.data(),
                                  q.data(), dp.data(), dq.data(), qp.data());
  // The private part never stays with a token key, whatever the device said.
  for (const PrivatePart& part : kPrivateParts) (void)SetAttribute(part.attribute, nullptr, 0);
  // The loaded components are copies separate from the attributes, so both have to be emptied. The
  // device's answer is kept in rv and returned only afterwards.
  ClearPrivatePart();
  return rv;
}

// Finds the hash behind data that is to be signed and the number of bytes before the digest. A
// full DigestInfo must match in total length and in prefix; anything else is judged by its length
// alone. For SHA-1, 15 + 20 = 35 bytes give a prefix of 15, while a bare 20-byte digest gives the
// same mechanism with a prefix of 0.
CK_RV CP11Obj_RSAPrvKey::ParseDigestInfo(const unsigned char* data, CK_ULONG length,
                                         CK_MECHANISM_TYPE* mechanism, CK_ULONG* prefixLength) {
  if (data == nullptr || length == 0) return CKR_ARGUMENTS_BAD;
  // The token signs no SHA-224, so its DigestInfo is not recognised.
  static const CK_MECHANISM_TYPE kRecognised[] = {CKM_MD2_RSA_PKCS,    CKM_MD5_RSA_PKCS,
                                                  CKM_SHA1_RSA_PKCS,   CKM_SHA256_RSA_PKCS,
                                                  CKM_SHA384_RSA_PKCS, CKM_SHA512_RSA_PKCS};
  CK_MECHANISM_TYPE type = 0;
  CK_ULONG prefix = 0;
  bool found = false;
  for (CK_MECHANISM_TYPE candidate : kRecognised) {
    const DigestInfoForm* form = FindDigestInfoForm(candidate);
    // The length is compared first, so memcmp never reads past the end of data.
    if (length == form->prefixLength + form->digestLength &&
        memcmp(data, form->prefix, form->prefixLength) == 0) {
      type = candidate;
      prefix = form->prefixLength;
      found = true;
      break;
    }
  }
  if (!found) {
    // The prefix stays 0 on this path, so Sign passes on all the bytes. Longer bare digests are
    // not accepted: 32 bytes without a DigestInfo end in CKR_DATA_INVALID.
    switch (length) {
      case 36: type = CKM_RSA_PKCS; break;      // MD5 and SHA-1 together
      case 20: type = CKM_SHA1_RSA_PKCS; break;  // a bare SHA-1 digest
      case 16: type = CKM_MD5_RSA_PKCS; break;   // a bare MD5 digest
      default: return CKR_DATA_INVALID;
    }
  }
  // Either output may be null, and neither is written when the data is refused.
  if (mechanism != nullptr) *mechanism = type;
  if (prefixLength != nullptr) *prefixLength = prefix;
  return CKR_OK;
}

bool CP11Obj_RSAPrvKey::EnsurePrivatePart() {
  // A loaded private exponent stands for the whole private part, so repeated operations do not
  // load the attributes again.
  if (!Component(RsaComponent::kPrivateExponent).empty()) return true;
  return LoadAllComponents();
}

// The common frame of the software private operations: load the key, apply the output rules, then
// run the operation on the prepared key. A length query is answered with k without any private
// computation. A short buffer is told k as well, but with CKR_GENERAL_ERROR where CopyOut would
// say CKR_BUFFER_TOO_SMALL. The badInput argument is the code the caller wants for input that the
// key rejects.
template <class Operation>
CK_RV CP11Obj_RSAPrvKey::SoftwareBlock(unsigned char* out, CK_ULONG* outLength, CK_RV badInput,
                                       Operation operation) {
  if (!EnsurePrivatePart()) return CKR_GENERAL_ERROR;
  const CK_ULONG k = GetModulusLength();
  if (k == 0) return CKR_GENERAL_ERROR;
  if (out == nullptr) {
    *outLength = k;
    return CKR_OK;
  }
  if (*outLength < k) {
    *outLength = k;
    return CKR_GENERAL_ERROR;
  }
  // Holding a shared_ptr keeps the prepared key alive until the operation has returned.
  const std::shared_ptr<const CRsaPrivateKey> key = PreparedPrivateKey();
  if (!key) return CKR_GENERAL_ERROR;
  const int result = operation(*key, out);
  if (result == kRsaBadInput) return badInput;
  if (result != kRsaOk) return CKR_GENERAL_ERROR;
  *outLength = k;
  return CKR_OK;
}

CK_RV CP11Obj_RSAPrvKey::SoftwarePrivate(const unsigned char* block, CK_ULONG length,
                                         unsigned char* out, CK_ULONG* outLength,
                                         CK_RV badInput) {
  // The block must already be as long as the modulus; nothing is padded here. SignRecover fills
  // its block up before it calls.
  if (!EnsurePrivatePart() || length != GetModulusLength()) return CKR_GENERAL_ERROR;
  return SoftwareBlock(out, outLength, badInput,
                       [block, length](const CRsaPrivateKey& key, unsigned char* to) {
                         return key.Operation(block, length, to);
                       });
}

CK_RV CP11Obj_RSAPrvKey::SoftwareSignPkcs1(const unsigned char* data, CK_ULONG length,
                                           unsigned char* out, CK_ULONG* outLength) {
  return SoftwareBlock(out, outLength, CKR_GENERAL_ERROR,
                       [data, length](const CRsaPrivateKey& key, unsigned char* to) {
                         return key.SignPkcs1(data, length, to);
                       });
}

// Token keys sign in the device, session keys in software, though both need a device in the slot.
// For CKM_RSA_PKCS a token key signs only data that ParseDigestInfo recognises, because the device
// is given a mechanism and the data after the prefix. A session key pads whatever fits.
CK_RV CP11Obj_RSAPrvKey::Sign(const CK_MECHANISM* mechanism, const unsigned char* data,
                              CK_ULONG length, unsigned char* out, CK_ULONG* outLength,
                              bool hashOnHost) {
  if (outLength == nullptr || mechanism == nullptr || (data == nullptr && length > 0))
    return CKR_GENERAL_ERROR;
  CTokenBase* device = DeviceOf(*this);
  if (device == nullptr) return CKR_GENERAL_ERROR;
  const CK_ULONG k = GetModulusLength();

  if (IsTokenObject()) {
    if (mechanism->mechanism == CKM_RSA_PKCS) {
      CK_MECHANISM_TYPE type = 0;
      CK_ULONG prefix = 0;
      if (ParseDigestInfo(data, length, &type, &prefix) != CKR_OK) return CKR_GENERAL_ERROR;
      CK_MECHANISM recognised = {type, nullptr, 0};
      // Only the bytes after the prefix go down: a SHA-256 DigestInfo of 51 bytes has a 19-byte
      // prefix and leaves the 32-byte digest. Since that is a digest already, the last argument is
      // false whatever hashOnHost says.
      return device->Sign(&recognised, GetKeyIndex(), k, data + prefix, length - prefix, out,
                          outLength, false);
    }
    return device->Sign(mechanism, GetKeyIndex(), k, data, length, out, outLength, hashOnHost);
  }

  // OpenSSL pads: at least eight bytes of padding, so at most k - 11
  // bytes of data.
  if (mechanism->mechanism == CKM_RSA_PKCS) return SoftwareSignPkcs1(data, length, out, outLength);
  if (mechanism->mechanism == CKM_RSA_X_509) {
    // The raw mechanism adds no padding, so the data must fill the block exactly.
    if (k == 0 || length != k) return CKR_GENERAL_ERROR;
    return SoftwarePrivate(data, length, out, outLength, CKR_GENERAL_ERROR);
  }
  std::vector<unsigned char> digestInfo;
  const CK_RV built = BuildDigestInfo(mechanism->mechanism, data, length, hashOnHost, &digestInfo);
  // Of the failures, only CKR_FUNCTION_FAILED keeps its own code; the others become
  // CKR_GENERAL_ERROR.
  if (built != CKR_OK) return built == CKR_FUNCTION_FAILED ? built : CKR_GENERAL_ERROR;
  return SoftwareSignPkcs1(digestInfo.data(), digestInfo.size(), out, outLength);
}

CK_RV CP11Obj_RSAPrvKey::SignRecover(const unsigned char* data, CK_ULONG length,
                                     unsigned char* out, CK_ULONG* outLength) {
  if (outLength == nullptr || (data == nullptr && length > 0)) return CKR_GENERAL_ERROR;
  CTokenBase* device = DeviceOf(*this);
  if (device == nullptr) return CKR_GENERAL_ERROR;
  // The block is as long as the key's modulus, whatever its size.
  const CK_ULONG k = GetModulusLength();
  if (k == 0 || length > k) return CKR_GENERAL_ERROR;
  std::vector<unsigned char> block(k, 0);
  // The data sits at the end of the block: with k = 128 and 20 bytes of data, 108 zero bytes come
  // first. This leaves the number's value unchanged and adds no PKCS#1 padding.
  if (length > 0) memcpy(block.data() + (k - length), data, length);
  if (IsTokenObject())
    return TokenRawPrivate(*device, GetKeyIndex(), block.data(), k, out, outLength);
  return SoftwarePrivate(block.data(), k, out, outLength, CKR_GENERAL_ERROR);
}

CK_RV CP11Obj_RSAPrvKey::DecryptBlock(const unsigned char* block, CK_ULONG length,
                                      unsigned char* out, CK_ULONG* outLength) {
  CTokenBase* device = DeviceOf(*this);
  if (device == nullptr || outLength == nullptr || block == nullptr) return CKR_GENERAL_ERROR;
  if (IsTokenObject()) {
    // There is no falling back to software for a token key, whose private numbers WriteToToken has
    // emptied.
    if (!device->IsMechanismInHardware(CKM_RSA_X_509)) return CKR_GENERAL_ERROR;
    return TokenRawPrivate(*device, GetKeyIndex(), block, length, out, outLength);
  }
  // A cryptogram not below the modulus is none.
  return SoftwarePrivate(block, length, out, outLength, CKR_ENCRYPTED_DATA_INVALID);
}

CK_RV CP11Obj_RSAPrvKey::DecryptPkcs1(const unsigned char* cryptogram, CK_ULONG length,
                                      unsigned char* out, CK_ULONG* outLength) {
  CTokenBase* device = DeviceOf(*this);
  if (device == nullptr || outLength == nullptr || cryptogram == nullptr)
    return CKR_GENERAL_ERROR;
  std::vector<unsigned char> plain;
  if (IsTokenObject()) {
    // A device that offers only CKM_RSA_PKCS removes the padding itself, and its answer and length
    // go straight to the caller. In every other case the raw block is fetched and unpadded here.
    if (!device->IsMechanismInHardware(CKM_RSA_X_509) &&
        device->IsMechanismInHardware(CKM_RSA_PKCS)) {
      return device->Decrypt(GetKeyIndex(), cryptogram, length, out, outLength);
    }
    std::vector<unsigned char> raw(length);
    CK_ULONG rawLength = length;
    const CK_RV rv =
        TokenRawPrivate(*device, GetKeyIndex(), cryptogram, length, raw.data(), &rawLength);
    // The plaintext is taken out before the raw block is wiped, and rv is tested only after the
    // wipe, so a failed call leaves no raw bytes behind either.
    const bool opened = rv == CKR_OK && Pkcs1Type2Unpad(raw.data(), raw.size(), &plain);
    WipeBytes(&raw);
    if (rv != CKR_OK) return rv;
    if (!opened) return CKR_ENCRYPTED_DATA_INVALID;
  } else {
    // OpenSSL's private operation and its constant-time check of the
    // padding in one call.
    if (!EnsurePrivatePart()) return CKR_GENERAL_ERROR;
    if (length != GetModulusLength()) return CKR_ENCRYPTED_DATA_LEN_RANGE;
    const std::shared_ptr<const CRsaPrivateKey> key = PreparedPrivateKey();
    if (!key) return CKR_GENERAL_ERROR;
    const int result = key->DecryptPkcs1(cryptogram, length, &plain);
    // Bad input and bad padding share one code, the same that the token path gives for a block it
    // cannot unpad.
    if (result == kRsaBadInput || result == kRsaBadPadding) return CKR_ENCRYPTED_DATA_INVALID;
    if (result != kRsaOk) return CKR_GENERAL_ERROR;
  }
  // The plaintext's length is known only once the padding is off, so on this path a length query
  // costs a full private operation.
  const CK_RV rv = CopyOut(plain, out, outLength);
  WipeBytes(&plain);
  return rv;
}

bool CP11Obj_RSAPrvKey::CheckSignReady(const CK_MECHANISM*, const unsigned char*, CK_ULONG,
                                       CK_ULONG* outLength) {
  if (outLength == nullptr || DeviceOf(*this) == nullptr) return false;
  // Only a token key announces its signature length here. For a session key *outLength keeps the
  // value it came with.
  if (IsTokenObject()) *outLength = GetModulusLength();
  return true;
}

// --- public key -----------------------------------------------------------

CP11Obj_RSAPubKey::CP11Obj_RSAPubKey(CK_SLOT_ID slotId, uint8_t keyIndex)
    : CP11AsymKeyObj(slotId, keyIndex) {
  SetName("RSA Public Key Object");
  const CK_ATTRIBUTE internal[] = {DefaultEmpty(CKA_WRAP_TEMPLATE)};
  (void)AddInternalAttributes(internal, 1);
}

// Public keys default to CKA_PRIVATE false, where the private key's default is true. The numbers
// start empty here too, so HasValue tells whether they were supplied.
CK_RV CP11Obj_RSAPubKey::ApplyDefaultTemplate() {
  static const CK_ULONG kClass = CKO_PUBLIC_KEY;
  static const CK_ULONG kType = CKK_RSA;
  static const unsigned char kNoIndex = VO_KEY_INDEX_NONE;
  const CK_ATTRIBUTE defaults[] = {
      DefaultULong(CKA_CLASS, kClass),
      DefaultBool(CKA_TOKEN, false),
      DefaultBool(CKA_PRIVATE, false),
      DefaultBool(CKA_MODIFIABLE, true),
      DefaultEmpty(CKA_LABEL),
      DefaultULong(CKA_KEY_TYPE, kType),
      DefaultEmpty(CKA_ID),
      DefaultEmpty(CKA_START_DATE),
      DefaultEmpty(CKA_END_DATE),
      DefaultBool(CKA_DERIVE, false),
      DefaultBool(CKA_LOCAL, false),
      DefaultEmpty(CKA_SUBJECT),
      DefaultBool(CKA_ENCRYPT, true),
      DefaultBool(CKA_VERIFY, true),
      DefaultBool(CKA_VERIFY_RECOVER, true),
      DefaultBool(CKA_WRAP, true),
      DefaultEmpty(CKA_MODULUS),
      DefaultEmpty(CKA_MODULUS_BITS),
      DefaultEmpty(CKA_PUBLIC_EXPONENT),
      DefaultBool(CKA_TRUSTED, false),
      DefaultEmpty(CKA_CONTAINER_NAME),
      {CKA_KEY_INDEX, const_cast<unsigned char*>(&kNoIndex), 1},
  };
  return AddAttributes(defaults, sizeof(defaults) / sizeof(defaults[0]));
}

CK_RV CP11Obj_RSAPubKey::SetupKey(const CK_MECHANISM* mechanism) {
  if (mechanism == nullptr) return CKR_ARGUMENTS_BAD;
  if (mechanism->mechanism != CKM_RSA_PKCS && mechanism->mechanism != CKM_RSA_X_509)
    return CKR_MECHANISM_INVALID;
  // The device is not asked, unlike in the private key's SetupKey: public operations run on the
  // host for token keys too, so the numbers are loaded in each case.
  if (!LoadModulus(CKA_MODULUS) || !LoadPublicExponent(CKA_PUBLIC_EXPONENT))
    return CKR_GENERAL_ERROR;
  return CKR_OK;
}

CK_RV CP11Obj_RSAPubKey::GetBlockSize(const CK_MECHANISM*, CK_ULONG* out) {
  if (out == nullptr) return CKR_ARGUMENTS_BAD;
  *out = GetModulusLength();
  return CKR_OK;
}

int CP11Obj_RSAPubKey::GetContainerIndex() const { return KeyContainerPosition(*this); }

// The numbers go to the slot's object store rather than to the device. Nothing is emptied
// afterwards, because they are public and the host goes on computing with them.
CK_RV CP11Obj_RSAPubKey::WriteToToken() {
  const CP11ObjAttr* modulus = GetAttribute(CKA_MODULUS);
  if (!HasValue(modulus) || !HasValue(GetAttribute(CKA_PUBLIC_EXPONENT)))
    return CKR_TEMPLATE_INCONSISTENT;
  LoadModulus(CKA_MODULUS);
  LoadPublicExponent(CKA_PUBLIC_EXPONENT);
  CObjectSlot* slot = FindObjectSlot(GetSlotId());
  if (slot == nullptr) return CKR_GENERAL_ERROR;
  CObjectStore* store = slot->GetStore();
  if (store == nullptr) return CKR_TOKEN_NOT_PRESENT;
  uint8_t index = VO_KEY_INDEX_NONE;
  CK_RV rv = ChooseKeyIndex(*slot, *modulus, &index);
  if (rv != CKR_OK) return rv;
  SetKeyIndex(index);
  const RsaPrivateKeyBytes& numbers = Context();
  return store->WriteRsaPublicKey(index, numbers.modulus.data(), numbers.modulus.size(),
                                  numbers.publicExponent.data(), numbers.publicExponent.size());
}

// Applies the public operation and gives the whole block of k bytes, with any padding still in it
// and unchecked. No length comes with the signature, so the caller must make sure that k bytes can
// be read from it.
bool CP11Obj_RSAPubKey::Recover(const unsigned char* signature,
                                std::vector<unsigned char>* block) {
  const CK_ULONG k = GetModulusLength();
  if (k == 0 || signature == nullptr) return false;
  const std::shared_ptr<const CRsaPublicKey> key = PreparedPublicKey();
  if (!key) return false;
  block->assign(k, 0);
  return key->Operation(signature, k, block->data()) == kRsaOk;
}

bool CP11Obj_RSAPubKey::EncryptBlock(const unsigned char* block, CK_ULONG length,
                                     unsigned char* out, CK_ULONG* outLength) {
  if (outLength == nullptr || block == nullptr) return false;
  const CK_ULONG k = GetModulusLength();
  if (k == 0 || length != k) return false;
  std::vector<unsigned char> result;
  // Encrypting a block and recovering a signature are the same public operation, so Recover serves
  // for both.
  if (!Recover(block, &result)) return false;
  // A null out still answers true, with the length set. A short buffer answers false, and
  // *outLength then holds the size needed.
  return CopyOut(result, out, outLength) == CKR_OK;
}

bool CP11Obj_RSAPubKey::EncryptPkcs1(const unsigned char* data, CK_ULONG length,
                                     unsigned char* out, CK_ULONG* outLength) {
  if (outLength == nullptr) return false;
  std::vector<unsigned char> block(GetModulusLength());
  // The padding fills the block to the modulus length, which is the only length EncryptBlock
  // accepts.
  if (!Pkcs1Type2Pad(data, length, block.data(), block.size())) return false;
  return EncryptBlock(block.data(), block.size(), out, outLength);
}

CK_RV CP11Obj_RSAPubKey::VerifyPkcs1(const unsigned char* signature, const unsigned char* data,
                                     CK_ULONG length) {
  if (data == nullptr && length > 0) return CKR_ARGUMENTS_BAD;
  // No signature carries more: its padding has at least eight bytes.
  const CK_ULONG k = GetModulusLength();
  // The first test keeps the subtraction from wrapping around for a tiny k. With k = 128 and an
  // overhead of 11, 117 bytes are accepted and 118 are refused.
  if (k < kPkcs1PaddingOverhead || length > k - kPkcs1PaddingOverhead) return CKR_DATA_LEN_RANGE;
  std::vector<unsigned char> carried;
  const CK_RV rv = OpenSignature(signature, &carried);
  if (rv != CKR_OK) return rv;
  // The lengths must agree exactly, so a signature that carries the data and something more does
  // not pass. With a length of 0 the data pointer may be null, so memcmp is left out.
  const bool same =
      carried.size() == length && (length == 0 || memcmp(carried.data(), data, length) == 0);
  return same ? CKR_OK : CKR_SIGNATURE_INVALID;
}

// Gives only the data behind the type 1 padding, where Recover gives the whole block. As there,
// the signature must hold k readable bytes. CKR_SIGNATURE_INVALID speaks of the signature alone; a
// missing modulus or an unusable key gives CKR_GENERAL_ERROR.
CK_RV CP11Obj_RSAPubKey::OpenSignature(const unsigned char* signature,
                                       std::vector<unsigned char>* data) {
  const CK_ULONG k = GetModulusLength();
  if (k == 0 || signature == nullptr) return CKR_GENERAL_ERROR;
  const std::shared_ptr<const CRsaPublicKey> key = PreparedPublicKey();
  if (!key) return CKR_GENERAL_ERROR;
  // A signature at or above the modulus, or one that opens to no block of
  // type 1 with eight bytes of padding (OpenSSL's check), is no signature.
  const int result = key->RecoverPkcs1(signature, k, data);
  if (result == kRsaBadInput || result == kRsaBadPadding) return CKR_SIGNATURE_INVALID;
  return result == kRsaOk ? CKR_OK : CKR_GENERAL_ERROR;
}

CK_RV CP11Obj_RSAPubKey::VerifyX509(const unsigned char* signature, const unsigned char* data,
                                    CK_ULONG length) {
  if (data == nullptr && length > 0) return CKR_ARGUMENTS_BAD;
  std::vector<unsigned char> recovered;
  if (!Recover(signature, &recovered)) return CKR_SIGNATURE_INVALID;
  // Both sides are compared without leading zeros, so data shorter than the modulus can match: 20
  // bytes agree with a block of 108 zeros followed by those bytes. A different count of
  // significant bytes gives CKR_DATA_LEN_RANGE, different bytes of the same count
  // CKR_SIGNATURE_INVALID.
  const std::vector<unsigned char> got = WithoutLeadingZeros(recovered.data(), recovered.size());
  const std::vector<unsigned char> want = WithoutLeadingZeros(data, length);
  if (got.size() != want.size()) return CKR_DATA_LEN_RANGE;
  return got == want ? CKR_OK : CKR_SIGNATURE_INVALID;
}

CK_RV CP11Obj_RSAPubKey::RecoverBlock(const unsigned char* signature, unsigned char* out,
                                      CK_ULONG* outLength) {
  if (outLength == nullptr) return CKR_ARGUMENTS_BAD;
  std::vector<unsigned char> recovered;
  if (!Recover(signature, &recovered)) return CKR_SIGNATURE_INVALID;
  // The length asked for is the full block, not the data inside it. With k = 128 a caller must
  // offer 128 bytes even if it then gets back a 35-byte DigestInfo.
  if (out == nullptr || *outLength < recovered.size()) return CopyOut(recovered, out, outLength);
  // A block that is no signature recovers nothing: handing it out would
  // report a forgery as verified.
  std::vector<unsigned char> data;
  const CK_RV rv = OpenSignature(signature, &data);
  return rv == CKR_OK ? CopyOut(data, out, outLength) : rv;
}

CK_RV CP11Obj_RSAPubKey::RecoverStripped(const unsigned char* signature, unsigned char* out,
                                         CK_ULONG* outLength) {
  if (outLength == nullptr) return CKR_ARGUMENTS_BAD;
  std::vector<unsigned char> recovered;
  if (!Recover(signature, &recovered)) return CKR_SIGNATURE_INVALID;
  // No padding is looked for, as SignRecover adds only zeros. Zeros that led the signed data
  // cannot be told from that filling and are lost: 00 01 comes back as 01.
  return CopyOut(WithoutLeadingZeros(recovered.data(), recovered.size()), out, outLength);
}

// The whole recovered block is compared, padding included, so a valid
// signature verifies and nothing hides behind the DigestInfo.
CK_RV CP11Obj_RSAPubKey::VerifyHashed(CK_MECHANISM_TYPE mechanism,
                                      const unsigned char* signature, const unsigned char* data,
                                      CK_ULONG length) {
  std::vector<unsigned char> digestInfo;
  const CK_RV built = BuildDigestInfo(mechanism, data, length, true, &digestInfo);
  // The code of a failed build is passed on as it is, whereas Sign turns most of them into
  // CKR_GENERAL_ERROR.
  if (built != CKR_OK) return built;
  return VerifyPkcs1(signature, digestInfo.data(), digestInfo.size());
}

// The signature length is not read here, nor in the MD5 and SHA-1 variants: the modulus length
// decides how many bytes are read, so the signature must be at least that long.
CK_RV CP11Obj_RSAPubKey::VerifyMd2(const unsigned char* signature, CK_ULONG,
                                   const unsigned char* data, CK_ULONG length) {
  return VerifyHashed(CKM_MD2_RSA_PKCS, signature, data, length);
}

CK_RV CP11Obj_RSAPubKey::VerifyMd5(const unsigned char* signature, CK_ULONG,
                                   const unsigned char* data, CK_ULONG length) {
  return VerifyHashed(CKM_MD5_RSA_PKCS, signature, data, length);
}

CK_RV CP11Obj_RSAPubKey::VerifySha1(const unsigned char* signature, CK_ULONG,
                                    const unsigned char* data, CK_ULONG length) {
  return VerifyHashed(CKM_SHA1_RSA_PKCS, signature, data, length);
}
