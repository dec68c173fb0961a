// One attribute of a PKCS#11 object: its type and an owned copy of its value.
#ifndef VO_OBJECTS_OBJECT_ATTR_H
#define VO_OBJECTS_OBJECT_ATTR_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "vo_cryptoki.h"

// The attribute types whose values are CK_ULONG numbers: 8 bytes when an
// application or a default template gives them, 4 in a stored record.
bool IsULongAttributeType(CK_ATTRIBUTE_TYPE type);

// One entry of a stored record or of an attribute array: 32-bit type,
// 32-bit length L, then L value bytes, numbers little-endian.
struct AttributeEntry {
  CK_ATTRIBUTE_TYPE type;
  CK_ULONG length;
  const unsigned char* value;  // null when the length is 0
};
constexpr size_t kAttributeEntryHeaderSize = 8;

// Walks the entries of data[0, length) until visit answers false. Answers
// false when an entry's header or value does not fit in what is left.
bool WalkAttributeEntries(const unsigned char* data, size_t length,
                          const std::function<bool(const AttributeEntry&)>& visit);

// Attribute arrays (CKA_WRAP_TEMPLATE, CKA_UNWRAP_TEMPLATE). An application
// hands them as CK_ATTRIBUTE records whose pointers are only good during
// its call; an object keeps the entries themselves, values included, in
// the entry form above, so that they mean the same after a reload from the
// token.
bool IsAttributeArrayType(CK_ATTRIBUTE_TYPE type);

class CP11ObjAttr {
 public:
  static constexpr CK_ATTRIBUTE_TYPE kUnsetType = ~static_cast<CK_ATTRIBUTE_TYPE>(0);

  // Takes type and value from the entry; a value that cannot be taken leaves
  // the attribute empty (a null entry leaves it unset).
  explicit CP11ObjAttr(const CK_ATTRIBUTE* entry);
  CP11ObjAttr(CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG length);
  // Values may be key material: wiped before their memory goes.
  virtual ~CP11ObjAttr();
  CP11ObjAttr(const CP11ObjAttr&) = delete;
  CP11ObjAttr& operator=(const CP11ObjAttr&) = delete;

  CK_RV SetFromTemplate(const CK_ATTRIBUTE* entry);
  // Length 0 empties the value and keeps the buffer; the buffer grows to the
  // exact length and never shrinks.
  CK_RV SetValue(const void* value, CK_ULONG length);
  CK_RV SetByte(unsigned char value);
  // An attribute array's entries; each value points into this attribute
  // and stays valid until it changes. False for a value that is not a list
  // of whole entries.
  bool GetArrayEntries(std::vector<AttributeEntry>* entries) const;
  // Reads an attribute array out by the standard's rules: the room of
  // out->ulValueLen bytes holds one CK_ATTRIBUTE per entry, and each of
  // those is filled with its type and value as a plain attribute is.
  // CKR_BUFFER_TOO_SMALL when any room was short; CKR_GENERAL_ERROR for a
  // damaged value.
  CK_RV GetArrayValue(CK_ATTRIBUTE* out) const;

  CK_ATTRIBUTE_TYPE GetType() const { return type_; }
  CK_ULONG GetLength() const { return length_; }
  const unsigned char* GetValue() const { return buffer_.get(); }
  // The first byte; 0 for an empty value.
  unsigned char GetByte() const;
  // The first four bytes in host order; bytes the value lacks read as 0.
  uint32_t GetUInt32() const;
  // A CK_ULONG of 4 or 8 bytes in host order; false for any other length.
  bool GetULong(CK_ULONG* value) const;

  // Called on an object's stored attribute with a search template's one.
  bool Matches(const CP11ObjAttr& templateAttribute) const;

 private:
  // An application's CK_ATTRIBUTE records turned into entries.
  CK_RV SetArrayFromTemplate(const CK_ATTRIBUTE* entry);

  CK_ATTRIBUTE_TYPE type_;
  CK_ULONG length_;
  std::unique_ptr<unsigned char[]> buffer_;
  CK_ULONG capacity_;
};

#endif
