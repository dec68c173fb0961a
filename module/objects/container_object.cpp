/*
 * Keeps a key container's handle table in its CKA_VALUE attribute and works out the names and
 * positions by which keys find their container. The readers go through Table(), which hands out
 * the bytes only when the value has exactly the table's size, so a container with an empty value
 * answers as if it held nothing. SetHandleAt copies the table, changes one entry and sets the
 * whole value again. FindContainerOfObject runs the search the other way, from an object's handle
 * to the container listing it.
 */
#include "container_object.h"

#include <cstring>

#include "byte_helpers.h"
#include "digest_objects.h"

CP11Obj_Container::CP11Obj_Container(CK_SLOT_ID slotId) : CP11ObjBase(slotId) {
  SetName("Container Object");
}

CK_RV CP11Obj_Container::ApplyDefaultTemplate() {
  static const CK_ULONG kClass = CKO_KEY_CONTAINER;
  const CK_ATTRIBUTE defaults[] = {
      DefaultULong(CKA_CLASS, kClass),     DefaultBool(CKA_TOKEN, true),
      DefaultBool(CKA_PRIVATE, false),     DefaultEmpty(CKA_VALUE),
      DefaultEmpty(CKA_CONTAINER_NAME),
  };
  return AddAttributes(defaults, sizeof(defaults) / sizeof(defaults[0]));
}

// Null stands for a missing value as well as one of the wrong size. Each reader tests for it first
// and may then index all 24 bytes without another length check.
const unsigned char* CP11Obj_Container::Table() const {
  const CP11ObjAttr* value = GetAttribute(CKA_VALUE);
  if (value == nullptr || value->GetLength() != kContainerTableSize) return nullptr;
  return value->GetValue();
}

CK_OBJECT_HANDLE CP11Obj_Container::GetHandleAt(int position) const {
  const unsigned char* table = Table();
  if (table == nullptr || position < 1 || position > kContainerPositions) return 0;
  // Positions count from 1: position 3 is read from offset 4 x (3 - 1) = 8.
  return LoadUInt32(table + 4 * (position - 1));
}

// Unlike the readers, this tells a missing value from one of the wrong size. An empty CKA_VALUE
// gives CKR_TEMPLATE_INCONSISTENT, so a table of 24 bytes must be set before the first handle can
// go in.
CK_RV CP11Obj_Container::SetHandleAt(int position, CK_OBJECT_HANDLE handle) {
  CP11ObjAttr* value = GetAttribute(CKA_VALUE);
  if (value == nullptr) return CKR_TEMPLATE_INCOMPLETE;
  if (value->GetLength() != kContainerTableSize) return CKR_TEMPLATE_INCONSISTENT;
  if (position < 1 || position > kContainerPositions) return CKR_ARGUMENTS_BAD;
  unsigned char table[kContainerTableSize];
  memcpy(table, value->GetValue(), sizeof(table));
  StoreUInt32(table + 4 * (position - 1), static_cast<uint32_t>(handle));
  return value->SetValue(table, sizeof(table));
}

// Since 0 marks an empty entry, a search for handle 0 gives the first free position, or 0 when the
// table is full.
int CP11Obj_Container::FindHandle(CK_OBJECT_HANDLE handle) const {
  const unsigned char* table = Table();
  if (table == nullptr) return 0;
  for (int position = 1; position <= kContainerPositions; ++position) {
    if (static_cast<CK_OBJECT_HANDLE>(LoadUInt32(table + 4 * (position - 1))) == handle) {
      return position;
    }
  }
  return 0;
}

bool CP11Obj_Container::IsNonEmpty() const {
  const unsigned char* table = Table();
  if (table == nullptr) return false;
  for (size_t i = 0; i < kContainerTableSize; ++i) {
    if (table[i] != 0) return true;
  }
  return false;
}

CP11ObjBase* CP11Obj_Container::GetObjectAt(int position) const {
  const CK_OBJECT_HANDLE handle = GetHandleAt(position);
  if (handle == 0) return nullptr;
  // The table stores handles, not pointers, so the object is looked up in the slot at each call.
  CObjectSlot* slot = FindObjectSlot(GetSlotId());
  return slot != nullptr ? slot->FindObject(handle) : nullptr;
}

std::string CP11Obj_Container::GetContainerName() const {
  const CP11ObjAttr* name = GetAttribute(CKA_CONTAINER_NAME);
  if (name == nullptr || name->GetLength() <= 1) return std::string();
  const char* text = reinterpret_cast<const char*>(name->GetValue());
  // The search is bounded by the stored length: 41 bytes ending in a zero give 40 characters, 5
  // bytes without a zero give all 5.
  const void* zero = memchr(text, 0, name->GetLength());
  return std::string(text, zero != nullptr ? static_cast<const char*>(zero) - text
                                           : static_cast<ptrdiff_t>(name->GetLength()));
}

// The buffer must have room for the whole table: what *length holds on entry is not looked at,
// only overwritten.
bool CP11Obj_Container::CopyHandles(unsigned char* out, CK_ULONG* length) const {
  const unsigned char* table = Table();
  if (table == nullptr || out == nullptr || length == nullptr) return false;
  memcpy(out, table, kContainerTableSize);
  *length = kContainerTableSize;
  return true;
}

int KeyContainerPosition(const CP11ObjBase& key) {
  CK_ATTRIBUTE_TYPE use;
  int allowed;
  int refused;
  if (key.HasULongValue(CKA_CLASS, CKO_PUBLIC_KEY)) {
    use = CKA_ENCRYPT;
    allowed = 1;
    refused = 4;
  } else if (key.HasULongValue(CKA_CLASS, CKO_PRIVATE_KEY)) {
    use = CKA_DECRYPT;
    allowed = 2;
    refused = 5;
  } else {
    return 0;
  }
  const CP11ObjAttr* attribute = key.GetAttribute(use);
  if (attribute == nullptr || attribute->GetLength() != 1) return 0;
  // Any non-zero byte counts as true, not only CK_TRUE.
  return attribute->GetByte() != 0 ? allowed : refused;
}

// The name depends on the modulus bytes alone, so a key pair and its certificate arrive at the
// same name independently. A leading zero byte in one of them would change the hash and so the
// name.
CK_RV DefaultContainerName(const unsigned char* modulus, size_t length,
                           std::vector<unsigned char>* name) {
  if (name == nullptr || (modulus == nullptr && length > 0)) return CKR_ARGUMENTS_BAD;
  CSHA1Obj sha1;
  unsigned char digest[20];
  sha1.Init();
  sha1.Update(modulus, length);
  if (!sha1.Final(digest)) return CKR_FUNCTION_FAILED;
  char text[kDefaultContainerNameSize];
  size_t digits = kDefaultContainerNameSize - 1;
  if (!BytesToHexUnsigned(digest, sizeof(digest), text, &digits) ||
      digits != kDefaultContainerNameSize - 1) {
    return CKR_TEMPLATE_INCOMPLETE;
  }
  name->assign(text, text + kDefaultContainerNameSize);  // the zero byte included
  return CKR_OK;
}

CK_RV ContainerNameFromId(const unsigned char* id, size_t length, std::vector<unsigned char>* name) {
  if (id == nullptr || length == 0 || name == nullptr) return CKR_ARGUMENTS_BAD;
  // GetContainerName stops at the first zero byte, so an ID with one inside would be cut short as
  // a name; it is written as hexadecimal instead.
  if (memchr(id, 0, length) == nullptr) {
    name->assign(id, id + length);
    name->push_back(0);
    return CKR_OK;
  }
  // One zeroed byte more than the digits ends the name: the ID 01 00 02 becomes the text 010002, 7
  // bytes in all.
  std::vector<char> text(2 * length + 1);
  size_t digits = 2 * length;
  if (!BytesToHexUnsigned(id, length, text.data(), &digits)) return CKR_TEMPLATE_INCOMPLETE;
  name->assign(text.begin(), text.begin() + digits + 1);
  return CKR_OK;
}

CP11Obj_Container* FindContainerOfObject(CObjectSlot& slot, CK_OBJECT_HANDLE handle) {
  CP11Obj_Container* result = nullptr;
  // Key containers are token objects only.
  slot.ForEachTokenObject([&result, handle](CP11ObjBase& object) {
    // True moves on to the next object; false ends the walk at the first match.
    if (!object.HasULongValue(CKA_CLASS, CKO_KEY_CONTAINER)) return true;
    auto* container = dynamic_cast<CP11Obj_Container*>(&object);
    if (container == nullptr || container->FindHandle(handle) == 0) return true;
    result = container;
    return false;
  });
  return result;
}
