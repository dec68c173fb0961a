// The root of every PKCS#11 object of the module: its attributes, the rules
// by which templates are applied, matched, read and written, and the stored
// record of a token object.
//
// Record layout (token files 0xA002 and 0xA003), numbers little-endian:
//   0  u16  low 16 bits of the object handle
//   2  entries to the end of the record, each:
//        0  u32  attribute type
//        4  u32  value length L
//        8  L    value bytes (CK_ULONG types as a 4-byte number)
// CKA_TOKEN is implied and CKA_PRIVATE follows from the file, so neither is
// stored; empty values are not stored either.
#ifndef VO_OBJECTS_OBJECT_BASE_H
#define VO_OBJECTS_OBJECT_BASE_H

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "object_attr.h"
#include "storage_path.h"
#include "vo_cryptoki.h"

constexpr size_t kRecordHandleSize = 2;
constexpr size_t kRecordEntryHeaderSize = kAttributeEntryHeaderSize;
// A record must stay below 64 KiB and hold fewer than 255 attributes.
constexpr CK_ULONG kRecordMaxSize = 0xFFFF;
constexpr size_t kRecordMaxAttributes = 254;
// The largest handle a token object may take; 0xFFFF is never given.
constexpr CK_OBJECT_HANDLE kTokenHandleMax = 0xFFFE;

// The key classes the sessions run operations with; every other object is
// kNone.
enum class KeyKind {
  kNone,
  kRsaPublic,
  kRsaPrivate,
  kRc2,
  kRc4,
  kDes,
  kTripleDes,
  kAes,
  kSsf33,
  kScb2,
};

class CP11ObjBase {
 public:
  using AttributeMap = std::map<CK_ATTRIBUTE_TYPE, std::unique_ptr<CP11ObjAttr>>;

  explicit CP11ObjBase(CK_SLOT_ID slotId);
  virtual ~CP11ObjBase();
  CP11ObjBase(const CP11ObjBase&) = delete;
  CP11ObjBase& operator=(const CP11ObjBase&) = delete;

  // Each concrete class adds its default template; the base has none.
  virtual CK_RV ApplyDefaultTemplate();
  // Replaces every public attribute (search templates).
  virtual CK_RV SetAttributes(const CK_ATTRIBUTE* pTemplate, CK_ULONG count);
  // Applies an application's template to an object holding its defaults.
  virtual CK_RV UpdateAttributes(const CK_ATTRIBUTE* pTemplate, CK_ULONG count);
  // Writes the record into the object's own buffer; *record stays valid
  // until the next Serialize or the object's end. The option is read by
  // derived classes only.
  virtual bool Serialize(const unsigned char** record, CK_ULONG* length, CK_ULONG option);
  // Fills the object from a record read from the token. A record whose
  // entries do not fit its length, or that gives a CK_ULONG of 1 to 3
  // bytes, is refused with CKR_DEVICE_ERROR before anything changes.
  virtual CK_RV Deserialize(bool fromPublicFile, const unsigned char* record, CK_ULONG length);
  // Fills existing attributes from a list of record entries without the
  // handle; a list whose entries do not fit its length: CKR_ARGUMENTS_BAD.
  virtual CK_RV ImportTlv(const unsigned char* data, CK_ULONG length);
  // False for the types C_SetAttributeValue may not change: the class and
  // where the object lives.
  virtual bool IsModifiable(CK_ATTRIBUTE_TYPE type) const;

  CK_RV AddAttributes(const CK_ATTRIBUTE* pTemplate, CK_ULONG count);
  CK_RV AddInternalAttributes(const CK_ATTRIBUTE* pTemplate, CK_ULONG count);
  void ClearAttributes();
  // From the public map, else from the internal one, else null.
  CP11ObjAttr* GetAttribute(CK_ATTRIBUTE_TYPE type) const;
  void RefreshFlags();
  // Called on the candidate with a search-template object.
  bool Match(const CP11ObjBase& templateObject) const;
  CK_RV GetAttributeValue(CK_ATTRIBUTE* pTemplate, CK_ULONG count) const;
  // True for what is never shown or matched: a key's CKA_VALUE while it is
  // sensitive or not extractable, and the private numbers of an RSA key.
  bool IsHiddenValue(CK_ATTRIBUTE_TYPE type) const;
  CK_RV SetAttributeValue(const CK_ATTRIBUTE* pTemplate, CK_ULONG count);
  CK_RV SetAttribute(CK_ATTRIBUTE_TYPE type, const void* value, CK_ULONG length);
  // True when the attribute holds that CK_ULONG as a 4- or 8-byte number.
  bool HasULongValue(CK_ATTRIBUTE_TYPE type, CK_ULONG value) const;

  CK_RV SetHandle(CK_OBJECT_HANDLE handle);
  CK_OBJECT_HANDLE GetHandle() const { return handle_; }
  void SetSessionHandle(CK_ULONG handle) { sessionHandle_ = handle; }
  CK_ULONG GetSessionHandle() const { return sessionHandle_; }
  bool IsPrivate() const { return private_; }
  bool IsTokenObject() const { return token_; }
  CK_SLOT_ID GetSlotId() const { return slotId_; }
  std::string GetName() const { return name_; }
  // Which key class the object is; each key class answers for itself.
  virtual KeyKind GetKeyKind() const { return KeyKind::kNone; }

  CBuddyPath* GetPath() const { return path_.get(); }
  // The object takes ownership of the location; one attached before is
  // released unless it is the same one.
  void SetPath(CBuddyPath* path);

  // False when the entry's type has a fixed length it does not have.
  static bool CheckAttributeLength(const CK_ATTRIBUTE* entry);

 protected:
  void SetName(const char* name) { name_ = name; }
  // The base record writer; the derived classes name the types they leave
  // out besides empty ones and which types they write as 4-byte numbers.
  bool WriteRecord(const unsigned char** record, CK_ULONG* length,
                   const CK_ATTRIBUTE_TYPE* omitted, size_t omittedCount,
                   bool (*isULong)(CK_ATTRIBUTE_TYPE));

 private:
  CK_RV AddTo(AttributeMap& map, const CK_ATTRIBUTE* pTemplate, CK_ULONG count);

  CK_OBJECT_HANDLE handle_;
  CK_ULONG sessionHandle_;
  bool private_;
  bool token_;
  std::vector<unsigned char> record_;
  CK_SLOT_ID slotId_;
  std::string name_;
  // Declared before the public map so that it is released after it.
  AttributeMap internal_;
  AttributeMap public_;
  std::unique_ptr<CBuddyPath> path_;
};

// Entries of the compiled-in default templates. A number must live as
// long as the template is used (a static of the class).
CK_ATTRIBUTE DefaultBool(CK_ATTRIBUTE_TYPE type, bool value);
CK_ATTRIBUTE DefaultULong(CK_ATTRIBUTE_TYPE type, const CK_ULONG& value);
CK_ATTRIBUTE DefaultEmpty(CK_ATTRIBUTE_TYPE type);

// An application's template that makes or changes an object names each
// attribute once: a rule that reads one entry of a type while applying the
// template takes them all would pass what a later entry undoes.
// CKR_TEMPLATE_INCONSISTENT when a type comes twice; CKR_OK otherwise, and
// for an empty template. Search templates are not held to it.
CK_RV RefuseRepeatedAttributes(const CK_ATTRIBUTE* pTemplate, CK_ULONG count);

// Copies the first entry of that type (its pointer, not the bytes it points
// to) into *out; false when there is none.
bool FindTemplateValue(const CK_ATTRIBUTE* pTemplate, CK_ULONG count, CK_ATTRIBUTE_TYPE type,
                       CK_ATTRIBUTE* out);

// The handle of a stored record.
bool ReadRecordHandle(const unsigned char* record, CK_ULONG length, CK_ULONG* handle);

// The first entry of that type in a stored record, its value pointing into
// the record. False, *out zeroed, when there is none before the end or
// before an entry that runs past the end.
bool LocateRecordAttribute(const unsigned char* record, CK_ULONG length, CK_ATTRIBUTE_TYPE type,
                           CK_ATTRIBUTE* out);

#endif
