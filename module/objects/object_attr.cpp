/*
 * Keeps one attribute value in an owned buffer and moves it between an application's CK_ATTRIBUTE
 * form, the little-endian entry form and host numbers. Values enter the buffer through SetValue;
 * an attribute array is first flattened into entries, so one byte buffer serves both kinds.
 * GetArrayValue and the record code read entries back through the same WalkAttributeEntries, which
 * keeps the bounds checks in one place. A failed set keeps the old value bytes, though the type
 * may already be the new one.
 */
#include "object_attr.h"

#include <cstring>
#include <new>

#include "byte_helpers.h"

namespace {
// Far beyond any template a key carries; a stored record could not hold more.
constexpr size_t kMaxArraySize = 0xFFFF;
}  // namespace

// A type not listed here is compared, stored and returned as raw bytes, with no adjustment between
// 4-byte and 8-byte numbers.
bool IsULongAttributeType(CK_ATTRIBUTE_TYPE type) {
  switch (type) {
    case CKA_CLASS:
    case CKA_CERTIFICATE_TYPE:
    case CKA_ATTR_TYPES:
    case CKA_CERTIFICATE_CATEGORY:
    case CKA_KEY_TYPE:
    case CKA_MODULUS_BITS:
    case CKA_PRIME_BITS:
    case CKA_SUB_PRIME_BITS:
    case CKA_VALUE_BITS:
    case CKA_VALUE_LEN:
    case CKA_MECHANISM_TYPE:
      return true;
    default:
      return false;
  }
}

bool WalkAttributeEntries(const unsigned char* data, size_t length,
                          const std::function<bool(const AttributeEntry&)>& visit) {
  size_t offset = 0;
  while (offset < length) {
    // The limit is compared with what is left, not with offset plus size, so a huge length in the
    // data cannot wrap the sum. With 20 bytes in all, an entry at 0 may claim at most 12 value
    // bytes.
    if (length - offset < kAttributeEntryHeaderSize) return false;
    const uint32_t type = LoadUInt32(data + offset);
    const uint32_t valueLength = LoadUInt32(data + offset + 4);
    offset += kAttributeEntryHeaderSize;
    if (valueLength > length - offset) return false;
    AttributeEntry entry{type, valueLength, valueLength > 0 ? data + offset : nullptr};
    offset += valueLength;
    // Stopping early still answers true, and the entries after it stay unchecked. A visitor that
    // stops because of an error must record that itself.
    if (!visit(entry)) return true;
  }
  return true;
}

bool IsAttributeArrayType(CK_ATTRIBUTE_TYPE type) { return (type & CKF_ARRAY_ATTRIBUTE) != 0; }

CP11ObjAttr::CP11ObjAttr(const CK_ATTRIBUTE* entry)
    : type_(kUnsetType), length_(0), capacity_(0) {
  (void)SetFromTemplate(entry);
}

CP11ObjAttr::CP11ObjAttr(CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG length)
    : type_(type), length_(0), capacity_(0) {
  (void)SetValue(value, length);
}

// The type changes before the value is examined. An array type with length 0 skips the encoding
// and simply empties the value.
CK_RV CP11ObjAttr::SetFromTemplate(const CK_ATTRIBUTE* entry) {
  if (entry == nullptr) return CKR_ARGUMENTS_BAD;
  type_ = entry->type;
  if (IsAttributeArrayType(type_) && entry->ulValueLen > 0) return SetArrayFromTemplate(entry);
  return SetValue(entry->pValue, entry->ulValueLen);
}

CK_RV CP11ObjAttr::SetArrayFromTemplate(const CK_ATTRIBUTE* entry) {
  if (entry->pValue == nullptr) return CKR_ARGUMENTS_BAD;
  if (entry->ulValueLen % sizeof(CK_ATTRIBUTE) != 0) return CKR_ATTRIBUTE_VALUE_INVALID;
  const CK_ULONG count = entry->ulValueLen / sizeof(CK_ATTRIBUTE);
  const unsigned char* records = static_cast<const unsigned char*>(entry->pValue);
  std::vector<unsigned char> encoded;
  for (CK_ULONG i = 0; i < count; ++i) {
    CK_ATTRIBUTE inner;
    // Copied out rather than used in place, since the application's pointer need not be aligned
    // for a CK_ATTRIBUTE.
    memcpy(&inner, records + i * sizeof(CK_ATTRIBUTE), sizeof inner);
    // Entries carry 32-bit numbers; arrays do not nest.
    if (inner.type > 0xFFFFFFFFu || IsAttributeArrayType(inner.type) ||
        (inner.pValue == nullptr && inner.ulValueLen > 0) || inner.ulValueLen > kMaxArraySize ||
        encoded.size() + kAttributeEntryHeaderSize + inner.ulValueLen > kMaxArraySize)
      return CKR_ATTRIBUTE_VALUE_INVALID;
    // The size tests above bound the inner length first, so their sum cannot overflow. Inner
    // values of 1 and 8 bytes encode to 9 and 16 bytes, 25 in total.
    const size_t at = encoded.size();
    encoded.resize(at + kAttributeEntryHeaderSize + inner.ulValueLen);
    StoreUInt32(encoded.data() + at, static_cast<uint32_t>(inner.type));
    StoreUInt32(encoded.data() + at + 4, static_cast<uint32_t>(inner.ulValueLen));
    if (inner.ulValueLen > 0)
      memcpy(encoded.data() + at + kAttributeEntryHeaderSize, inner.pValue, inner.ulValueLen);
  }
  return SetValue(encoded.data(), encoded.size());
}

bool CP11ObjAttr::GetArrayEntries(std::vector<AttributeEntry>* entries) const {
  entries->clear();
  return WalkAttributeEntries(buffer_.get(), length_, [entries](const AttributeEntry& entry) {
    entries->push_back(entry);
    return true;
  });
}

CK_RV CP11ObjAttr::GetArrayValue(CK_ATTRIBUTE* out) const {
  std::vector<AttributeEntry> entries;
  if (!GetArrayEntries(&entries)) {
    out->ulValueLen = CK_UNAVAILABLE_INFORMATION;
    return CKR_GENERAL_ERROR;
  }
  const CK_ULONG needed = entries.size() * sizeof(CK_ATTRIBUTE);
  if (out->pValue == nullptr) {
    out->ulValueLen = needed;
    return CKR_OK;
  }
  if (out->ulValueLen < needed) {
    out->ulValueLen = needed;
    return CKR_BUFFER_TOO_SMALL;
  }
  CK_RV rv = CKR_OK;
  unsigned char* records = static_cast<unsigned char*>(out->pValue);
  for (size_t i = 0; i < entries.size(); ++i) {
    CK_ATTRIBUTE inner;
    // The caller's pointer and room are inputs, so the record is read before it is filled and
    // written back.
    memcpy(&inner, records + i * sizeof(CK_ATTRIBUTE), sizeof inner);
    inner.type = entries[i].type;
    if (inner.pValue != nullptr) {
      if (inner.ulValueLen < entries[i].length) {
        inner.ulValueLen = CK_UNAVAILABLE_INFORMATION;
        rv = CKR_BUFFER_TOO_SMALL;
        memcpy(records + i * sizeof(CK_ATTRIBUTE), &inner, sizeof inner);
        // One short inner buffer does not stop the rest: the remaining entries are still filled,
        // and the final code tells the caller to look for the marked length.
        continue;
      }
      if (entries[i].length > 0) memcpy(inner.pValue, entries[i].value, entries[i].length);
    }
    inner.ulValueLen = entries[i].length;
    memcpy(records + i * sizeof(CK_ATTRIBUTE), &inner, sizeof inner);
  }
  out->ulValueLen = needed;
  return rv;
}

CP11ObjAttr::~CP11ObjAttr() {
  if (buffer_) SecureZero(buffer_.get(), capacity_);
}

CK_RV CP11ObjAttr::SetValue(const void* value, CK_ULONG length) {
  if (length == 0) {
    if (buffer_) SecureZero(buffer_.get(), capacity_);
    length_ = 0;
    return CKR_OK;
  }
  if (value == nullptr) return CKR_ARGUMENTS_BAD;
  if (capacity_ < length) {
    // The new buffer is obtained before the old one is wiped, so running out of memory leaves the
    // value intact.
    std::unique_ptr<unsigned char[]> grown(new (std::nothrow) unsigned char[length]);
    if (!grown) return CKR_HOST_MEMORY;
    if (buffer_) SecureZero(buffer_.get(), capacity_);
    buffer_ = std::move(grown);
    capacity_ = length;
  }
  // Allows the source to overlap this buffer, for instance when an attribute is shortened to a
  // part of itself.
  memmove(buffer_.get(), value, length);
  // What a longer value left behind the new one goes too.
  if (length_ > length) SecureZero(buffer_.get() + length, length_ - length);
  length_ = length;
  return CKR_OK;
}

CK_RV CP11ObjAttr::SetByte(unsigned char value) { return SetValue(&value, 1); }

unsigned char CP11ObjAttr::GetByte() const { return length_ > 0 ? buffer_[0] : 0; }

// Bytes are taken as little-endian: 01 02 gives 0x0201, and an 8-byte value yields its low half.
uint32_t CP11ObjAttr::GetUInt32() const {
  unsigned char bytes[4] = {0, 0, 0, 0};
  if (length_ > 0) memcpy(bytes, buffer_.get(), length_ < 4 ? length_ : 4);
  return static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
         (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
}

bool CP11ObjAttr::GetULong(CK_ULONG* value) const {
  if (value == nullptr || (length_ != 4 && length_ != 8)) return false;
  uint64_t number = 0;
  // Runs from the last byte to the first, because the lowest byte is stored first.
  for (CK_ULONG i = length_; i > 0; --i) number = (number << 8) | buffer_[i - 1];
  *value = static_cast<CK_ULONG>(number);
  return true;
}

bool CP11ObjAttr::Matches(const CP11ObjAttr& templateAttribute) const {
  if (templateAttribute.type_ != type_) return false;
  const CK_ULONG wanted = templateAttribute.length_;
  if (wanted != length_) {
    // An application's 8-byte CK_ULONG against the 4 bytes a record holds:
    // equal when the number is the same. Other types need equal lengths.
    if (!IsULongAttributeType(type_) || wanted != 8 || length_ != 4) return false;
    // The upper half must be zero, or a search for 0x100000003 would match a stored 3. The
    // comparison below then covers just the four stored bytes.
    const unsigned char* high = templateAttribute.buffer_.get() + 4;
    if (high[0] != 0 || high[1] != 0 || high[2] != 0 || high[3] != 0) return false;
  }
  // Two empty values are equal, and either buffer may be null here, so memcmp is not reached.
  if (length_ == 0) return true;
  return memcmp(templateAttribute.buffer_.get(), buffer_.get(), length_) == 0;
}
