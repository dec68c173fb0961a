#include "object_attr.h"

#include <cstring>
#include <new>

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

CP11ObjAttr::CP11ObjAttr(const CK_ATTRIBUTE* entry)
    : type_(kUnsetType), length_(0), capacity_(0) {
  (void)SetFromTemplate(entry);
}

CP11ObjAttr::CP11ObjAttr(CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG length)
    : type_(type), length_(0), capacity_(0) {
  (void)SetValue(value, length);
}

CK_RV CP11ObjAttr::SetFromTemplate(const CK_ATTRIBUTE* entry) {
  if (entry == nullptr) return CKR_ARGUMENTS_BAD;
  type_ = entry->type;
  return SetValue(entry->pValue, entry->ulValueLen);
}

CK_RV CP11ObjAttr::SetValue(const void* value, CK_ULONG length) {
  if (length == 0) {
    length_ = 0;
    return CKR_OK;
  }
  if (value == nullptr) return CKR_ARGUMENTS_BAD;
  if (capacity_ < length) {
    std::unique_ptr<unsigned char[]> grown(new (std::nothrow) unsigned char[length]);
    if (!grown) return CKR_HOST_MEMORY;
    buffer_ = std::move(grown);
    capacity_ = length;
  }
  memcpy(buffer_.get(), value, length);
  length_ = length;
  return CKR_OK;
}

CK_RV CP11ObjAttr::SetByte(unsigned char value) { return SetValue(&value, 1); }

unsigned char CP11ObjAttr::GetByte() const { return length_ > 0 ? buffer_[0] : 0; }

uint32_t CP11ObjAttr::GetUInt32() const {
  unsigned char bytes[4] = {0, 0, 0, 0};
  if (length_ > 0) memcpy(bytes, buffer_.get(), length_ < 4 ? length_ : 4);
  return static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
         (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
}

bool CP11ObjAttr::GetULong(CK_ULONG* value) const {
  if (value == nullptr || (length_ != 4 && length_ != 8)) return false;
  uint64_t number = 0;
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
    const unsigned char* high = templateAttribute.buffer_.get() + 4;
    if (high[0] != 0 || high[1] != 0 || high[2] != 0 || high[3] != 0) return false;
  }
  if (length_ == 0) return true;
  return memcmp(templateAttribute.buffer_.get(), buffer_.get(), length_) == 0;
}
