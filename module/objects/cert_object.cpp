/*
 * Models an X.509 certificate as a PKCS #11 object and ties it to its RSA key pair through two
 * shared values, the modulus inside CKA_VALUE and the container name. Creation and name derivation
 * fill an empty container name, and the key lookups then search the slot for objects carrying both
 * values. The container name and the trusted flag are left out of the stored record, so loading
 * sets them again. Two free functions at the end read and write single DER elements and share one
 * convention for class and constructed bits.
 */
#include "cert_object.h"

#include <climits>
#include <cstring>

#include "container_object.h"
#include "object_slot.h"
#include "x509.h"

CP11Obj_Cert::CP11Obj_Cert(CK_SLOT_ID slotId) : CP11ObjBase(slotId) {
  SetName("Certificate Object");
  static const CK_ULONG kCategoryUnspecified = 0;
  const CK_ATTRIBUTE internal[] = {
      DefaultULong(CKA_CERTIFICATE_CATEGORY, kCategoryUnspecified),
      DefaultEmpty(CKA_CHECK_VALUE),
  };
  (void)AddInternalAttributes(internal, 2);
}

// Class, type and flags get fixed values here, while the value and container name start empty. The
// methods below treat an empty value as no certificate and an empty name as one still to be
// derived.
CK_RV CP11Obj_Cert::ApplyDefaultTemplate() {
  static const CK_ULONG kClass = CKO_CERTIFICATE;
  static const CK_ULONG kType = CKC_X_509;
  const CK_ATTRIBUTE defaults[] = {
      DefaultULong(CKA_CLASS, kClass),
      DefaultBool(CKA_TOKEN, false),
      DefaultBool(CKA_PRIVATE, false),
      DefaultBool(CKA_MODIFIABLE, true),
      DefaultEmpty(CKA_LABEL),
      DefaultULong(CKA_CERTIFICATE_TYPE, kType),
      DefaultEmpty(CKA_SUBJECT),
      DefaultEmpty(CKA_ID),
      DefaultEmpty(CKA_ISSUER),
      DefaultEmpty(CKA_SERIAL_NUMBER),
      DefaultEmpty(CKA_VALUE),
      DefaultEmpty(CKA_CONTAINER_NAME),
      // Only the Security Officer makes a certificate trusted.
      DefaultBool(CKA_TRUSTED, false),
  };
  return AddAttributes(defaults, sizeof(defaults) / sizeof(defaults[0]));
}

// Returns false for an absent or empty value as well as for one that yields no RSA modulus, so
// callers that must tell these cases apart check CKA_VALUE themselves first.
bool CP11Obj_Cert::ReadModulus(std::vector<unsigned char>* modulus) const {
  const CP11ObjAttr* value = GetAttribute(CKA_VALUE);
  if (value == nullptr || value->GetLength() == 0) return false;
  return ReadCertificateRsaModulus(value->GetValue(), value->GetLength(), modulus);
}

CK_RV CP11Obj_Cert::SetDefaultName(const std::vector<unsigned char>& modulus) {
  std::vector<unsigned char> name;
  CK_RV rv = DefaultContainerName(modulus.data(), modulus.size(), &name);
  if (rv != CKR_OK) return rv;
  return SetAttribute(CKA_CONTAINER_NAME, name.data(), name.size());
}

// The template is applied first because the name and the value are both read back from the object.
// If a name has to be made, a missing certificate value gives CKR_TEMPLATE_INCOMPLETE, and a value
// without a readable RSA modulus gives CKR_TEMPLATE_INCONSISTENT.
CK_RV CP11Obj_Cert::CreateFromTemplate(const CK_ATTRIBUTE* pTemplate, CK_ULONG count) {
  CK_RV rv = UpdateAttributes(pTemplate, count);
  if (rv != CKR_OK) return rv;
  const CP11ObjAttr* name = GetAttribute(CKA_CONTAINER_NAME);
  if (name == nullptr) return CKR_TEMPLATE_INCOMPLETE;
  // A name of one byte counts as not given here and is replaced, whereas DeriveContainerName keeps
  // any name that is not empty.
  if (name->GetLength() > 1) return CKR_OK;
  const CP11ObjAttr* value = GetAttribute(CKA_VALUE);
  if (value == nullptr || value->GetLength() == 0) return CKR_TEMPLATE_INCOMPLETE;
  std::vector<unsigned char> modulus;
  if (!ReadModulus(&modulus)) return CKR_TEMPLATE_INCONSISTENT;
  return SetDefaultName(modulus);
}

// Mode 1 builds the name from CKA_ID and mode 0 from the modulus. Another mode fails, but only
// when the name is empty, since an existing name returns CKR_OK before the mode is looked at.
CK_RV CP11Obj_Cert::DeriveContainerName(int mode) {
  const CP11ObjAttr* name = GetAttribute(CKA_CONTAINER_NAME);
  if (name == nullptr) return CKR_TEMPLATE_INCOMPLETE;
  if (name->GetLength() > 0) return CKR_OK;
  if (mode == 1) {
    const CP11ObjAttr* id = GetAttribute(CKA_ID);
    if (id == nullptr) return CKR_TEMPLATE_INCOMPLETE;
    if (id->GetLength() > 0) {
      std::vector<unsigned char> fromId;
      CK_RV rv = ContainerNameFromId(id->GetValue(), id->GetLength(), &fromId);
      if (rv != CKR_OK) return rv;
      return SetAttribute(CKA_CONTAINER_NAME, fromId.data(), fromId.size());
    }
    // An empty CKA_ID offers nothing to build from, so mode 1 continues as mode 0.
    mode = 0;
  }
  if (mode != 0) return CKR_FUNCTION_FAILED;
  std::vector<unsigned char> modulus;
  if (!ReadModulus(&modulus)) return CKR_TEMPLATE_INCONSISTENT;
  return SetDefaultName(modulus);
}

// Fills the search object with the modulus and container name that a key must share with this
// certificate. False means that no search is possible, which the callers report as no key found.
bool CP11Obj_Cert::MakeKeySearch(CP11ObjBase* search) const {
  std::vector<unsigned char> modulus;
  if (!ReadModulus(&modulus)) return false;
  const CP11ObjAttr* name = GetAttribute(CKA_CONTAINER_NAME);
  if (name == nullptr) return false;
  CK_ATTRIBUTE wanted[] = {
      {CKA_MODULUS, modulus.data(), modulus.size()},
      {CKA_CONTAINER_NAME, const_cast<unsigned char*>(name->GetValue()), name->GetLength()},
  };
  return search->SetAttributes(wanted, 2) == CKR_OK;
}

int CP11Obj_Cert::GetContainerIndex() const {
  CP11ObjBase search(0);
  if (!MakeKeySearch(&search)) return 0;
  CObjectSlot* slot = FindObjectSlot(GetSlotId());
  if (slot == nullptr) return 0;
  int index = 0;
  // The callback returns true to go on to the next object. The first matching RSA key at a known
  // position ends the walk: positions 1 and 2 give 3, positions 4 and 5 give 6. A key at another
  // position leaves the index at 0 and the search continues.
  slot->ForEachObject([&search, &index](CP11ObjBase& object) {
    if (!object.Match(search)) return true;
    if (!object.HasULongValue(CKA_CLASS, CKO_PUBLIC_KEY) &&
        !object.HasULongValue(CKA_CLASS, CKO_PRIVATE_KEY)) {
      return true;
    }
    if (!object.HasULongValue(CKA_KEY_TYPE, CKK_RSA)) return true;
    const int position = KeyContainerPosition(object);
    if (position == 1 || position == 2) index = 3;
    if (position == 4 || position == 5) index = 6;
    return index == 0;
  });
  return index;
}

bool CP11Obj_Cert::HasKeyPair() const {
  CP11ObjBase search(0);
  if (!MakeKeySearch(&search)) return false;
  CObjectSlot* slot = FindObjectSlot(GetSlotId());
  if (slot == nullptr) return false;
  int count = 0;
  slot->ForEachObject([&search, &count](CP11ObjBase& object) {
    if (object.Match(search)) ++count;
    // Two matches settle the answer, so the walk stops there.
    return count < 2;
  });
  return count >= 2;
}

CK_RV CP11Obj_Cert::Deserialize(bool fromPublicFile, const unsigned char* record, CK_ULONG length) {
  CK_RV rv = CP11ObjBase::Deserialize(fromPublicFile, record, length);
  if (rv != CKR_OK) return rv;
  CP11ObjAttr* trusted = GetAttribute(CKA_TRUSTED);
  if (trusted == nullptr) return CKR_TEMPLATE_INCOMPLETE;
  // The flag is cleared before the slot and container lookups, so their early returns also leave
  // the certificate untrusted.
  rv = trusted->SetByte(CK_FALSE);
  if (rv != CKR_OK) return rv;
  CObjectSlot* slot = FindObjectSlot(GetSlotId());
  if (slot == nullptr) return CKR_DEVICE_REMOVED;
  CP11Obj_Container* container = FindContainerOfObject(*slot, GetHandle());
  // A certificate that belongs to no container is still a successful load, and its name stays as
  // the base class left it.
  if (container == nullptr) return CKR_OK;
  const CP11ObjAttr* containerName = container->GetAttribute(CKA_CONTAINER_NAME);
  CP11ObjAttr* name = GetAttribute(CKA_CONTAINER_NAME);
  if (containerName == nullptr || name == nullptr) return CKR_TEMPLATE_INCOMPLETE;
  // The container is the source of the name, because SerializeForStore does not write it to the
  // record.
  return name->SetValue(containerName->GetValue(), containerName->GetLength());
}

// These two attributes stay closed even where the base class would allow a change.
bool CP11Obj_Cert::IsModifiable(CK_ATTRIBUTE_TYPE type) const {
  return CP11ObjBase::IsModifiable(type) && type != CKA_TRUSTED && type != CKA_CONTAINER_NAME;
}

namespace {
bool IsStoredCertificateULong(CK_ATTRIBUTE_TYPE type) {
  return IsULongAttributeType(type) && type != CKA_CERTIFICATE_CATEGORY &&
         type != CKA_MECHANISM_TYPE;
}
}  // namespace

bool CP11Obj_Cert::SerializeForStore(const unsigned char** record, CK_ULONG* length) {
  static const CK_ATTRIBUTE_TYPE kOmitted[] = {CKA_TOKEN, CKA_PRIVATE, CKA_CONTAINER_NAME,
                                               CKA_TRUSTED};
  return WriteRecord(record, length, kOmitted, 4, IsStoredCertificateULong);
}

// Returns the content length, so 0 is a valid result for an empty value and only -1 means failure.
// The outputs are optional and are written after the last check, so a failed call leaves them
// untouched. Class and constructed bits keep their place in the identifier: 0x30 gives class 0,
// constructed 0x20 and tag 0x10.
int DerParseHeader(const unsigned char* data, size_t length, unsigned char* tagClass,
                   unsigned char* constructed, unsigned char* tag, const unsigned char** value,
                   size_t* valueLength) {
  if (data == nullptr || length < 2) return -1;
  size_t pos = 0;
  const unsigned char identifier = data[pos++];
  unsigned char tagNumber = identifier & 0x1F;
  if (tagNumber == 0x1F) {
    uint32_t number = 0;
    bool first = true;
    for (;;) {
      if (pos >= length) return -1;
      const unsigned char octet = data[pos++];
      // A first octet with no value bits would be a leading zero, which the high tag form does not
      // permit.
      if (first && (octet & 0x7F) == 0) return -1;
      first = false;
      number = (number << 7) | (octet & 0x7F);
      if ((octet & 0x80) == 0) break;
    }
    tagNumber = static_cast<unsigned char>(number & 0xFF);
  }
  if (pos >= length) return -1;
  const unsigned char first = data[pos++];
  if (first == 0x80) return -1;  // indefinite length
  uint64_t contentLength = first;
  if (first > 0x80) {
    const size_t count = first & 0x7F;
    // The position never exceeds the length here, so the subtraction cannot wrap. Four octets at
    // most also fit the 64-bit sum: 0x82 0x01 0x00 gives 256.
    if (count > 4 || length - pos < count) return -1;
    contentLength = 0;
    for (size_t i = 0; i < count; ++i) contentLength = (contentLength << 8) | data[pos++];
    // The length is returned as an int, so a larger one could not be told from an error.
    if (contentLength > static_cast<uint64_t>(INT_MAX)) return -1;
  }
  // Short and long form alike: the value must lie within the data, so a
  // caller never reads past it through the pointer handed out.
  if (contentLength > length - pos) return -1;
  if (tagClass != nullptr) *tagClass = identifier & 0xC0;
  if (constructed != nullptr) *constructed = identifier & 0x20;
  if (tag != nullptr) *tag = tagNumber;
  if (value != nullptr) *value = data + pos;
  if (valueLength != nullptr) *valueLength = static_cast<size_t>(contentLength);
  return static_cast<int>(contentLength);
}

int DerEncodeTlv(const unsigned char* value, size_t valueLength, unsigned char classBits,
                 unsigned char constructedBit, unsigned char tag, unsigned char* out,
                 size_t* outLength) {
  if (value == nullptr && valueLength > 0) return -1;
  // Eight bytes are the exact maximum: three for the identifier and tag, one for the length count
  // and four for the length.
  unsigned char header[8];
  size_t headerLength = 0;
  const unsigned char identifier = (classBits & 0xC0) | (constructedBit & 0x20);
  if (tag < 0x1F) {
    header[headerLength++] = identifier | tag;
  } else {
    header[headerLength++] = identifier | 0x1F;
    if (tag < 0x80) {
      header[headerLength++] = tag;
    } else {
      // A tag from 0x80 up needs two octets of seven bits: 200 becomes 0x81 0x48, which
      // DerParseHeader joins to 200 again.
      header[headerLength++] = 0x81;
      header[headerLength++] = tag & 0x7F;
    }
  }
  if (valueLength < 0x80) {
    header[headerLength++] = static_cast<unsigned char>(valueLength);
  } else {
    size_t count = 0;
    for (uint64_t rest = valueLength; rest != 0; rest >>= 8) ++count;
    // This bound keeps the length octets within the header buffer. A length of 300 takes two
    // octets and is written as 0x82 0x01 0x2C.
    if (count > 4) return -1;
    header[headerLength++] = static_cast<unsigned char>(0x80 | count);
    for (size_t i = count; i > 0; --i) {
      header[headerLength++] = static_cast<unsigned char>(valueLength >> (8 * (i - 1)));
    }
  }
  if (valueLength > static_cast<size_t>(INT_MAX) - headerLength) return -1;
  const size_t total = headerLength + valueLength;
  // With no buffer the call only measures, returning the total and also storing it if outLength is
  // given. With a buffer, outLength must hold its capacity on entry and receives the size written.
  if (out == nullptr && outLength == nullptr) return static_cast<int>(total);
  if (outLength == nullptr) return -1;
  if (out == nullptr) {
    *outLength = total;
    return static_cast<int>(total);
  }
  // A buffer that is too small fails before anything is copied, and outLength keeps the capacity
  // passed in.
  if (*outLength < total) return -1;
  memcpy(out, header, headerLength);
  if (valueLength > 0) memcpy(out + headerLength, value, valueLength);
  *outLength = total;
  return static_cast<int>(total);
}
