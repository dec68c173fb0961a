/*
 * Holds an object's attributes in two maps and converts them to and from the record kept on the
 * token. Lookups go through GetAttribute, which prefers the public map to the internal one.
 * Defaults have to be in place first, because UpdateAttributes, Deserialize and ImportTlv work on
 * attributes that already exist and fail without them. The flags private_ and token_ are copies of
 * two public attributes, so code that changes attributes calls RefreshFlags afterwards;
 * WriteRecord and SetHandle depend on token_.
 */
#include "object_base.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <functional>
#include <new>

#include "byte_helpers.h"

namespace {

// A CK_ULONG of 1 to 3 bytes cannot come from the record writer.
bool IsSoundRecordEntry(const AttributeEntry& entry) {
  // Length 0 passes because Deserialize skips empty entries, and a number longer than 4 bytes
  // passes because it is cut to its low four there.
  return !IsULongAttributeType(entry.type) || entry.length == 0 || entry.length >= 4;
}

bool IsOneOf(CK_ATTRIBUTE_TYPE type, const CK_ATTRIBUTE_TYPE* list, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (list[i] == type) return true;
  }
  return false;
}

}  // namespace

// The object counts as private until a non-empty CKA_PRIVATE says otherwise, so one that is only
// partly set up is not taken for public.
CP11ObjBase::CP11ObjBase(CK_SLOT_ID slotId)
    : handle_(0), sessionHandle_(0), private_(true), token_(false), slotId_(slotId),
      name_("Obj_base") {}

CP11ObjBase::~CP11ObjBase() {
  public_.clear();
  path_.reset();
}

CK_RV CP11ObjBase::ApplyDefaultTemplate() { return CKR_FUNCTION_NOT_SUPPORTED; }

// Entries added before a failure stay in the map; nothing is rolled back.
CK_RV CP11ObjBase::AddTo(AttributeMap& map, const CK_ATTRIBUTE* pTemplate, CK_ULONG count) {
  if (pTemplate == nullptr || count == 0) return CKR_ARGUMENTS_BAD;
  for (CK_ULONG i = 0; i < count; ++i) {
    const CK_ATTRIBUTE& entry = pTemplate[i];
    std::unique_ptr<CP11ObjAttr> attribute(new (std::nothrow) CP11ObjAttr(entry.type, nullptr, 0));
    if (!attribute) return CKR_HOST_MEMORY;
    // A value that cannot be taken (null with a length) leaves it empty.
    if (attribute->SetFromTemplate(&entry) == CKR_HOST_MEMORY) return CKR_HOST_MEMORY;
    // Catches a type repeated within the template as well as one the map held before. The existing
    // attribute is kept as it was.
    if (map.count(entry.type) != 0) return CKR_GENERAL_ERROR;
    map.emplace(entry.type, std::move(attribute));
  }
  return CKR_OK;
}

CK_RV CP11ObjBase::AddAttributes(const CK_ATTRIBUTE* pTemplate, CK_ULONG count) {
  CK_RV rv = AddTo(public_, pTemplate, count);
  if (rv != CKR_OK) return rv;
  RefreshFlags();
  return CKR_OK;
}

// No flag refresh is needed, since RefreshFlags reads the public map only.
CK_RV CP11ObjBase::AddInternalAttributes(const CK_ATTRIBUTE* pTemplate, CK_ULONG count) {
  return AddTo(internal_, pTemplate, count);
}

// The internal attributes and the cached flags survive this.
void CP11ObjBase::ClearAttributes() {
  public_.clear();
  path_.reset();
}

CK_RV CP11ObjBase::SetAttributes(const CK_ATTRIBUTE* pTemplate, CK_ULONG count) {
  // The old attributes must go first, because AddTo refuses a type that is already present. They
  // are lost even when the new template then fails.
  ClearAttributes();
  return AddAttributes(pTemplate, count);
}

CK_RV CP11ObjBase::UpdateAttributes(const CK_ATTRIBUTE* pTemplate, CK_ULONG count) {
  if (public_.empty()) return CKR_TEMPLATE_INCOMPLETE;
  if (pTemplate == nullptr && count > 0) return CKR_ARGUMENTS_BAD;
  // Checked before the first change, since the loop below would otherwise let the later of two
  // equal types win silently.
  const CK_RV once = RefuseRepeatedAttributes(pTemplate, count);
  if (once != CKR_OK) return once;
  for (CK_ULONG i = 0; i < count; ++i) {
    const CK_ATTRIBUTE& entry = pTemplate[i];
    auto found = public_.find(entry.type);
    if (found != public_.end()) {
      CK_RV rv = found->second->SetFromTemplate(&entry);
      if (rv != CKR_OK) return rv;
      continue;
    }
    // A standard type that neither map knows does not belong to this kind of object. One known
    // only internally gets a public attribute of its own, which then hides the internal one from
    // GetAttribute; vendor types are added freely.
    if (entry.type < CKA_VENDOR_DEFINED && internal_.count(entry.type) == 0) {
      return CKR_TEMPLATE_INCONSISTENT;
    }
    std::unique_ptr<CP11ObjAttr> attribute(new (std::nothrow) CP11ObjAttr(entry.type, nullptr, 0));
    if (!attribute) return CKR_HOST_MEMORY;
    CK_RV rv = attribute->SetFromTemplate(&entry);
    if (rv != CKR_OK) return rv;
    public_.emplace(entry.type, std::move(attribute));
  }
  RefreshFlags();
  return CKR_OK;
}

CP11ObjAttr* CP11ObjBase::GetAttribute(CK_ATTRIBUTE_TYPE type) const {
  auto found = public_.find(type);
  if (found != public_.end()) return found->second.get();
  found = internal_.find(type);
  if (found != internal_.end()) return found->second.get();
  return nullptr;
}

// An empty CKA_TOKEN or CKA_PRIVATE says nothing, so it leaves the flag as
// it was rather than turning a private object public. Any byte but 0 is
// true, as the template checks read it: an object whose creation asked
// for the user is never stored or shown as public.
void CP11ObjBase::RefreshFlags() {
  auto found = public_.find(CKA_PRIVATE);
  if (found != public_.end() && found->second->GetLength() > 0) {
    private_ = found->second->GetByte() != 0;
  }
  found = public_.find(CKA_TOKEN);
  if (found != public_.end() && found->second->GetLength() > 0) {
    token_ = found->second->GetByte() != 0;
  }
}

// A search for a hidden value would tell it, a guess at a time.
bool CP11ObjBase::Match(const CP11ObjBase& templateObject) const {
  // A template without attributes has nothing to compare, so it matches every object.
  for (const auto& wanted : templateObject.public_) {
    // Tested before the comparison and against this object's own flags: an object that hides its
    // CKA_VALUE does not match even the right value.
    if (IsHiddenValue(wanted.first)) return false;
    auto found = public_.find(wanted.first);
    if (found == public_.end() || !found->second->Matches(*wanted.second)) return false;
  }
  return true;
}

bool CP11ObjBase::IsHiddenValue(CK_ATTRIBUTE_TYPE type) const {
  // These types are consecutive numbers covering the private exponent, both primes, both exponents
  // and the coefficient. They are hidden whatever the sensitivity flags say.
  if (type >= CKA_PRIVATE_EXPONENT && type <= CKA_COEFFICIENT) return true;
  if (type != CKA_VALUE) return false;
  const CP11ObjAttr* extractableAttr = GetAttribute(CKA_EXTRACTABLE);
  const CP11ObjAttr* sensitiveAttr = GetAttribute(CKA_SENSITIVE);
  // A missing CKA_EXTRACTABLE counts as extractable and a missing CKA_SENSITIVE as not sensitive,
  // so objects without these attributes show their value. One that is present but empty reads as
  // 0, so an empty CKA_EXTRACTABLE hides it.
  const bool extractable = extractableAttr == nullptr || extractableAttr->GetByte() != 0;
  const bool sensitive = sensitiveAttr != nullptr && sensitiveAttr->GetByte() != 0;
  return sensitive || !extractable;
}

// Works through the whole template even after a problem, so that every entry gets its length or
// the unavailable mark. The problems are gathered in flags and reduced to one code at the end.
CK_RV CP11ObjBase::GetAttributeValue(CK_ATTRIBUTE* pTemplate, CK_ULONG count) const {
  if (pTemplate == nullptr && count > 0) return CKR_ARGUMENTS_BAD;
  bool typeInvalid = false;
  bool anySensitive = false;
  bool tooSmall = false;
  bool damaged = false;
  for (CK_ULONG i = 0; i < count; ++i) {
    CK_ATTRIBUTE& entry = pTemplate[i];
    const CP11ObjAttr* attribute = GetAttribute(entry.type);
    // Absence is tested before secrecy, so asking for a private exponent the object does not hold
    // reports an invalid type, not a sensitive one.
    if (attribute == nullptr) {
      entry.ulValueLen = CK_UNAVAILABLE_INFORMATION;
      typeInvalid = true;
      continue;
    }
    if (IsHiddenValue(entry.type)) {
      entry.ulValueLen = CK_UNAVAILABLE_INFORMATION;
      anySensitive = true;
      continue;
    }
    if (IsAttributeArrayType(entry.type)) {
      const CK_RV rv = attribute->GetArrayValue(&entry);
      if (rv == CKR_BUFFER_TOO_SMALL) tooSmall = true;
      if (rv == CKR_GENERAL_ERROR) damaged = true;
      continue;
    }
    if (IsULongAttributeType(entry.type)) {
      // Widened to the caller's CK_ULONG whatever the stored width.
      if (entry.pValue != nullptr) {
        if (entry.ulValueLen >= sizeof(CK_ULONG)) {
          // The zeroed array supplies the upper bytes: a stored 03 00 00 00 reaches an 8-byte
          // caller as 03 followed by seven zero bytes.
          unsigned char wide[sizeof(CK_ULONG)] = {};
          CK_ULONG stored = attribute->GetLength();
          if (stored > sizeof(wide)) stored = sizeof(wide);
          if (stored > 0) memcpy(wide, attribute->GetValue(), stored);
          memcpy(entry.pValue, wide, sizeof(wide));
        } else {
          tooSmall = true;
        }
      }
      // The full width is reported even when the caller's room was short, so the caller learns how
      // much to provide.
      entry.ulValueLen = sizeof(CK_ULONG);
      continue;
    }
    const CK_ULONG stored = attribute->GetLength();
    if (entry.pValue != nullptr) {
      if (entry.ulValueLen >= stored) {
        if (stored > 0) memcpy(entry.pValue, attribute->GetValue(), stored);
      } else {
        tooSmall = true;
      }
    }
    entry.ulValueLen = stored;
  }
  // Several problems can occur in one call but only one code fits. A damaged array outranks a
  // missing type, which outranks a hidden value, and a short buffer comes last.
  if (damaged) return CKR_GENERAL_ERROR;
  if (typeInvalid) return CKR_ATTRIBUTE_TYPE_INVALID;
  if (anySensitive) return CKR_ATTRIBUTE_SENSITIVE;
  if (tooSmall) return CKR_BUFFER_TOO_SMALL;
  return CKR_OK;
}

CK_RV CP11ObjBase::SetAttributeValue(const CK_ATTRIBUTE* pTemplate, CK_ULONG count) {
  if (pTemplate == nullptr || count == 0) return CKR_ARGUMENTS_BAD;
  const CK_RV once = RefuseRepeatedAttributes(pTemplate, count);
  if (once != CKR_OK) return once;
  for (CK_ULONG i = 0; i < count; ++i) {
    // Entries ahead of this one have already been applied when the call is refused here.
    if (pTemplate[i].type == CKA_CERTIFICATE_CATEGORY) return CKR_ATTRIBUTE_READ_ONLY;
    // As in a template at creation: an attribute array keeps its entries.
    CP11ObjAttr* attribute = GetAttribute(pTemplate[i].type);
    if (attribute == nullptr) return CKR_TEMPLATE_INCOMPLETE;
    CK_RV rv = attribute->SetFromTemplate(&pTemplate[i]);
    // Refreshed on each pass and before the result is examined, so the flags agree with the
    // entries applied so far even when a later one fails.
    RefreshFlags();
    if (rv != CKR_OK) return rv;
  }
  return CKR_OK;
}

// Takes the bytes as they are. For an array type they must already be in entry form, because only
// SetFromTemplate encodes CK_ATTRIBUTE records.
CK_RV CP11ObjBase::SetAttribute(CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG length) {
  CP11ObjAttr* attribute = GetAttribute(type);
  if (attribute == nullptr) return CKR_TEMPLATE_INCOMPLETE;
  CK_RV rv = attribute->SetValue(value, length);
  RefreshFlags();
  return rv;
}

bool CP11ObjBase::HasULongValue(CK_ATTRIBUTE_TYPE type, CK_ULONG value) const {
  const CP11ObjAttr* attribute = GetAttribute(type);
  CK_ULONG stored = 0;
  // GetULong accepts both widths, so the answer is the same for a number set by an application and
  // one read from a record. A missing or empty attribute equals nothing, not even 0.
  return attribute != nullptr && attribute->GetULong(&stored) && stored == value;
}

bool CP11ObjBase::WriteRecord(const unsigned char** record, CK_ULONG* length,
                              const CK_ATTRIBUTE_TYPE* omitted, size_t omittedCount,
                              bool (*isULong)(CK_ATTRIBUTE_TYPE)) {
  // Objects that live only in a session have no record, so they are refused here.
  if (record == nullptr || length == nullptr || !token_) return false;
  if (public_.size() > kRecordMaxAttributes) return false;
  // The estimate counts every attribute in full, so the record written is
  // never longer than it.
  CK_ULONG estimate = kRecordHandleSize;
  for (const auto& item : public_) {
    estimate += kRecordEntryHeaderSize + item.second->GetLength();
    if (estimate > kRecordMaxSize) return false;
  }
  // This pass finishes before record_ is touched, so a refusal leaves the previously written
  // record intact.
  for (const auto& item : public_) {
    // The record has 32 bits for a type; a wider one would come back as
    // another attribute.
    if (item.second->GetLength() > 0 && !IsOneOf(item.first, omitted, omittedCount) &&
        item.first > 0xFFFFFFFFu) {
      return false;
    }
  }

  // The object owns this buffer, and the pointer handed out is good only until the next record is
  // written or the object goes.
  record_.assign(estimate, 0);
  unsigned char* out = record_.data();
  StoreUInt16(out, static_cast<uint16_t>(handle_ & 0xFFFF));
  size_t offset = kRecordHandleSize;
  for (const auto& item : public_) {
    const CP11ObjAttr& attribute = *item.second;
    if (attribute.GetLength() == 0 || IsOneOf(item.first, omitted, omittedCount)) continue;
    StoreUInt32(out + offset, static_cast<uint32_t>(item.first));
    // Numbers are narrowed to 4 bytes: an 8-byte CKA_KEY_TYPE takes 12 bytes in the record, header
    // included, instead of 16. The caller supplies the test and so decides which types are
    // narrowed.
    if (isULong(item.first)) {
      StoreUInt32(out + offset + 4, 4);
      StoreUInt32(out + offset + 8, attribute.GetUInt32());
      offset += kRecordEntryHeaderSize + 4;
    } else {
      StoreUInt32(out + offset + 4, static_cast<uint32_t>(attribute.GetLength()));
      memcpy(out + offset + kRecordEntryHeaderSize, attribute.GetValue(), attribute.GetLength());
      offset += kRecordEntryHeaderSize + attribute.GetLength();
    }
  }
  *record = record_.data();
  *length = offset;
  // The length given is what was written, not the estimate; zero bytes may follow in the buffer
  // that are no part of the record.
  return true;
}

bool CP11ObjBase::Serialize(const unsigned char** record, CK_ULONG* length, CK_ULONG /*option*/) {
  // Deserialize sets these two itself, from the fact that the record was stored and from the file
  // it came from.
  static const CK_ATTRIBUTE_TYPE kOmitted[] = {CKA_TOKEN, CKA_PRIVATE};
  return WriteRecord(record, length, kOmitted, 2, IsULongAttributeType);
}

CK_RV CP11ObjBase::Deserialize(bool fromPublicFile, const unsigned char* record, CK_ULONG length) {
  if (record == nullptr || length == 0) return CKR_ARGUMENTS_BAD;
  if (length < kRecordHandleSize) return CKR_DEVICE_ERROR;
  const unsigned char* entries = record + kRecordHandleSize;
  const size_t entriesLength = length - kRecordHandleSize;
  // The store makes the object by the record's first class entry. Another
  // entry that says another class (a second one, or a record read into an
  // object of another kind) would leave the object one kind and claiming
  // another: it may hold attributes of the other kind that its own record,
  // written back, leaves out, so that it no longer reads back.
  CK_ULONG ownClass = 0;
  const CP11ObjAttr* classAttr = GetAttribute(CKA_CLASS);
  const bool hasClass = classAttr != nullptr && classAttr->GetULong(&ownClass);
  bool sound = true;
  // The whole record is checked before anything is changed, so a damaged one leaves the object
  // untouched. The visitor's verdict needs its own test, because the walker answers true when a
  // visitor stops it.
  if (!WalkAttributeEntries(entries, entriesLength,
                            [&sound, hasClass, ownClass](const AttributeEntry& entry) {
                              // Must come before the class comparison: it guarantees that a
                              // non-empty class entry has the four bytes LoadUInt32 reads.
                              sound = IsSoundRecordEntry(entry);
                              if (sound && hasClass && entry.type == CKA_CLASS && entry.length > 0)
                                sound = LoadUInt32(entry.value) == ownClass;
                              return sound;
                            }) ||
      !sound) {
    return CKR_DEVICE_ERROR;
  }

  const CK_OBJECT_HANDLE handle = LoadUInt16(record);
  // Both attributes must already exist from the object's defaults; a record does not create them.
  CP11ObjAttr* tokenAttr = GetAttribute(CKA_TOKEN);
  if (tokenAttr == nullptr) return CKR_TEMPLATE_INCOMPLETE;
  CK_RV rv = tokenAttr->SetByte(CK_TRUE);
  if (rv != CKR_OK) return rv;
  CP11ObjAttr* privateAttr = GetAttribute(CKA_PRIVATE);
  if (privateAttr == nullptr) return CKR_TEMPLATE_INCOMPLETE;
  rv = privateAttr->SetByte(fromPublicFile ? CK_FALSE : CK_TRUE);
  if (rv != CKR_OK) return rv;

  rv = CKR_OK;
  WalkAttributeEntries(entries, entriesLength, [this, &rv](const AttributeEntry& entry) {
    // The file, not the record, says whether the object is private.
    if (entry.type == CKA_TOKEN || entry.type == CKA_PRIVATE) return true;
    // Empty values are never stored, so an empty entry stands for none: it
    // may not blank a default that the record, written back, would restore.
    if (entry.length == 0) return true;
    const unsigned char* value = entry.value;
    CK_ULONG valueLength = entry.length;
    // Keeps the low four bytes, the width WriteRecord uses, so reading and rewriting give the same
    // number.
    if (IsULongAttributeType(entry.type) && valueLength > 4) valueLength = 4;
    CP11ObjAttr* attribute = GetAttribute(entry.type);
    if (attribute != nullptr) {
      rv = attribute->SetValue(value, valueLength);
      return rv == CKR_OK;
    }
    // A type this object does not know is kept as a public attribute rather than dropped, so that
    // writing the record back preserves it.
    std::unique_ptr<CP11ObjAttr> added(new (std::nothrow) CP11ObjAttr(entry.type, nullptr, 0));
    if (!added) {
      rv = CKR_HOST_MEMORY;
      return false;
    }
    rv = added->SetValue(value, valueLength);
    if (rv != CKR_OK) return false;
    public_.emplace(entry.type, std::move(added));
    return true;
  });
  if (rv != CKR_OK) return rv;
  // The flags come first because SetHandle applies the token handle limit only when token_ is set.
  RefreshFlags();
  return SetHandle(handle);
}

// Takes bare entries with no handle in front and, unlike Deserialize, refuses a type the object
// lacks. Empty entries blank their attribute here, and numbers keep the width they arrive in.
CK_RV CP11ObjBase::ImportTlv(const unsigned char* data, CK_ULONG length) {
  if (data == nullptr || length == 0) return CKR_ARGUMENTS_BAD;
  // Checks the form of all entries up front. An unknown type is found only during the second walk,
  // when earlier entries have already been applied.
  if (!WalkAttributeEntries(data, length, [](const AttributeEntry&) { return true; })) {
    return CKR_ARGUMENTS_BAD;
  }
  CP11ObjAttr* tokenAttr = GetAttribute(CKA_TOKEN);
  if (tokenAttr == nullptr) return CKR_TEMPLATE_INCOMPLETE;
  CK_RV rv = tokenAttr->SetByte(CK_TRUE);
  if (rv != CKR_OK) return rv;
  // Only its presence is required: the value stays as it was unless the data contains an entry for
  // it.
  if (GetAttribute(CKA_PRIVATE) == nullptr) return CKR_TEMPLATE_INCOMPLETE;

  WalkAttributeEntries(data, length, [this, &rv](const AttributeEntry& entry) {
    CP11ObjAttr* attribute = GetAttribute(entry.type);
    rv = attribute == nullptr ? CKR_TEMPLATE_INCONSISTENT
                              : attribute->SetValue(entry.value, entry.length);
    return rv == CKR_OK;
  });
  if (rv != CKR_OK) return rv;
  RefreshFlags();
  return CKR_OK;
}

// This only answers the question. SetAttributeValue and SetAttribute do not ask it themselves, so
// the rule holds where their caller does.
bool CP11ObjBase::IsModifiable(CK_ATTRIBUTE_TYPE type) const {
  return type != CKA_CLASS && type != CKA_TOKEN && type != CKA_PRIVATE;
}

CK_RV CP11ObjBase::SetHandle(CK_OBJECT_HANDLE handle) {
  // An object gets its handle only after its attributes, since token_ is taken from them.
  if (public_.empty()) return CKR_GENERAL_ERROR;
  if (token_ && handle > kTokenHandleMax) return CKR_ARGUMENTS_BAD;
  handle_ = handle;
  return CKR_OK;
}

void CP11ObjBase::SetPath(CBuddyPath* path) {
  // Takes ownership of the path. Passing the pointer already held must do nothing, because reset
  // would delete the path and keep the dangling pointer.
  if (path != path_.get()) path_.reset(path);
}

// Looks at the length alone, not at the pointer or the value. Types not listed pass with any
// length.
bool CP11ObjBase::CheckAttributeLength(const CK_ATTRIBUTE* entry) {
  if (entry == nullptr) return false;
  switch (entry->type) {
    case CKA_CLASS:
    case CKA_CERTIFICATE_TYPE:
      // An application's CK_ULONG, or the 4 bytes a record holds.
      return entry->ulValueLen == sizeof(CK_ULONG) || entry->ulValueLen == 4;
    case CKA_TOKEN:
    case CKA_PRIVATE:
    case CKA_TRUSTED:
    case CKA_MODIFIABLE:
      return entry->ulValueLen == 1;
    default:
      return true;
  }
}

CK_ATTRIBUTE DefaultBool(CK_ATTRIBUTE_TYPE type, bool value) {
  // Static, because the returned attribute carries a pointer to the value that must outlive this
  // call.
  static CK_BBOOL kTrue = CK_TRUE;
  static CK_BBOOL kFalse = CK_FALSE;
  return {type, value ? &kTrue : &kFalse, sizeof(CK_BBOOL)};
}

// The result points at the caller's number, which has to live as long as the template is used; a
// temporary would leave the pointer dangling.
CK_ATTRIBUTE DefaultULong(CK_ATTRIBUTE_TYPE type, const CK_ULONG& value) {
  // Templates are only read from; the standard structure has no const.
  return {type, const_cast<CK_ULONG*>(&value), sizeof(CK_ULONG)};
}

// The attribute exists but has no value. This makes the type known to the object, so that a later
// template or record can fill it.
CK_ATTRIBUTE DefaultEmpty(CK_ATTRIBUTE_TYPE type) { return {type, nullptr, 0}; }

CK_RV RefuseRepeatedAttributes(const CK_ATTRIBUTE* pTemplate, CK_ULONG count) {
  if (pTemplate == nullptr || count < 2) return CKR_OK;
  // Sorted rather than compared pairwise: a long template costs no more
  // than its sorting.
  std::vector<CK_ATTRIBUTE_TYPE> types;
  try {
    // The one allocation happens here, where its failure can be turned into a return code; the
    // push_back calls that follow stay within the reserved room.
    types.reserve(count);
  } catch (const std::exception&) {
    return CKR_HOST_MEMORY;
  }
  for (CK_ULONG i = 0; i < count; ++i) types.push_back(pTemplate[i].type);
  std::sort(types.begin(), types.end());
  // Sorting puts equal types side by side: 3, 0, 3 becomes 0, 3, 3, and the neighbouring pair is
  // found.
  return std::adjacent_find(types.begin(), types.end()) == types.end() ? CKR_OK
                                                                        : CKR_TEMPLATE_INCONSISTENT;
}

// The copy is shallow, so its pValue still refers to the application's memory. Nothing is written
// to out when the type is absent.
bool FindTemplateValue(const CK_ATTRIBUTE* pTemplate, CK_ULONG count, CK_ATTRIBUTE_TYPE type,
                       CK_ATTRIBUTE* out) {
  if (pTemplate == nullptr || count == 0 || out == nullptr) return false;
  for (CK_ULONG i = 0; i < count; ++i) {
    if (pTemplate[i].type == type) {
      *out = pTemplate[i];
      return true;
    }
  }
  return false;
}

// Reads the handle from the raw record, so no object has to be built first.
bool ReadRecordHandle(const unsigned char* record, CK_ULONG length, CK_ULONG* handle) {
  if (record == nullptr || length < kRecordHandleSize || handle == nullptr) return false;
  *handle = LoadUInt16(record);
  return true;
}

// The result points into the record itself: it must not be written through and is good only while
// the record is.
bool LocateRecordAttribute(const unsigned char* record, CK_ULONG length, CK_ATTRIBUTE_TYPE type,
                           CK_ATTRIBUTE* out) {
  if (record == nullptr || length < kRecordHandleSize || out == nullptr) return false;
  bool found = false;
  WalkAttributeEntries(record + kRecordHandleSize, length - kRecordHandleSize,
              [&](const AttributeEntry& entry) {
                if (entry.type != type) return true;
                out->type = entry.type;
                out->pValue = const_cast<unsigned char*>(entry.value);
                out->ulValueLen = entry.length;
                found = true;
                // Stops at the first entry of the type, so any later one is ignored and the rest
                // of the record is not checked.
                return false;
              });
  // Cleared so that a caller does not go on with a stale pointer. An entry that is present but
  // empty also has a null value, so the return value is what tells the two apart.
  if (!found) memset(out, 0, sizeof(*out));
  return found;
}
