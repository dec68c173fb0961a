/*
 * Holds the start, search, attribute and bookkeeping half of a session. Operations are bits in one
 * word, operations_, which the start rules, the search and the key lookups all read. A search runs
 * from FindObjectsInit, which stores the template and a snapshot of handles, through repeated
 * FindObjects calls that move a position along it, to FindObjectsFinal. Attribute calls look the
 * slot up by id and then the object by handle, and a change to a token object is also passed to
 * the slot and its store.
 */
#include "session.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "key_object.h"
#include "rsa_key_objects.h"

namespace {

// The bytes of a mechanism's parameter type; 0 when it takes none.
CK_ULONG ParameterSizeOf(CK_MECHANISM_TYPE type) {
  // These sizes are upper limits for KeptMechanism. The RC2 sizes follow the platform's CK_ULONG:
  // the CBC parameter is 12 bytes where CK_ULONG has 4 and 16 where it has 8.
  switch (type) {
    case CKM_DES_CBC:
    case CKM_DES_CBC_PAD:
    case CKM_DES3_CBC:
    case CKM_DES3_CBC_PAD:
    case CKM_DES_OFB64:
    case CKM_DES_OFB8:
    case CKM_DES_CFB64:
    case CKM_DES_CFB8:
      return 8;
    case CKM_AES_CBC:
    case CKM_AES_CBC_PAD:
    case CKM_SSF33_CBC:
    case CKM_SSF33_CBC_PAD:
    case CKM_SCB2_CBC:
    case CKM_SCB2_CBC_PAD:
      return 16;
    case CKM_RC2_ECB:  // CK_RC2_PARAMS: the effective bits
      return sizeof(CK_ULONG);
    case CKM_RC2_CBC:  // CK_RC2_CBC_PARAMS: the effective bits, then the IV
    case CKM_RC2_CBC_PAD:
      return sizeof(CK_ULONG) + 8;
    default:
      return 0;
  }
}

// Two values of a template alike; a value given as NULL with a length is
// never read and counts as empty, as the attribute takes it.
bool SameTemplateValue(const CK_ATTRIBUTE& one, const CK_ATTRIBUTE& other) {
  const CK_ULONG oneLength = one.pValue != nullptr ? one.ulValueLen : 0;
  const CK_ULONG otherLength = other.pValue != nullptr ? other.ulValueLen : 0;
  // The zero test comes before memcmp so that a null pointer never reaches it. A null value
  // claiming 5 bytes therefore equals one of length 0.
  return oneLength == otherLength &&
         (oneLength == 0 || memcmp(one.pValue, other.pValue, oneLength) == 0);
}

}  // namespace

// The kept parameter still points into the caller's memory; no bytes are copied here. Only the
// upper bound is checked: for CKM_AES_CBC a length of 17 is refused, while 16 or less is kept as
// given.
CK_RV KeptMechanism(const CK_MECHANISM* given, CK_MECHANISM* kept) {
  if (given == nullptr || kept == nullptr) return CKR_ARGUMENTS_BAD;
  *kept = CK_MECHANISM{given->mechanism, nullptr, 0};
  const CK_ULONG size = ParameterSizeOf(given->mechanism);
  if (size == 0) return CKR_OK;
  if (given->ulParameterLen > size) return CKR_MECHANISM_PARAM_INVALID;
  kept->pParameter = given->pParameter;
  kept->ulParameterLen = given->ulParameterLen;
  return CKR_OK;
}

// The XOR gives different handles to different values: address 0x1000 becomes 0x3B07DC36.
CK_SESSION_HANDLE SessionHandleFromPointer(const void* session) {
  return static_cast<CK_SESSION_HANDLE>(reinterpret_cast<uintptr_t>(session)) ^
         kSessionHandleMask;
}

// A new session is read-only and idle; SetReadWrite changes the first, the operation calls the
// second.
CSession::CSession(CK_SLOT_ID slotId)
    : signKey_(nullptr),
      signKeyHandle_(0),
      verifyKey_(nullptr),
      verifyKeyHandle_(0),
      documentMode_(false),
      digestAlgorithm_(HashAlgorithm::kSha256),
      spareAlgorithm_(HashAlgorithm::kSha256),
      contextLogin_(false),
      slotId_(slotId),
      readWrite_(false),
      state_(0),
      searchTemplate_(slotId),
      searchPosition_(0),
      operations_(0) {}

// The key pointers are plain and not owned, so destroying a session frees its digests and buffers
// but leaves the keys to others.
CSession::~CSession() = default;

// Compares the whole word instead of testing a bit, so a second operation of any kind makes the
// answer false: encryption alone is 0x04, but with preset data it is 0x44.
bool CSession::HasSingleKeyOperation() const {
  return operations_ == kOperationEncrypt || operations_ == kOperationDecrypt ||
         operations_ == kOperationSign;
}

CP11ObjBase* CSession::GetOperationKey() const {
  if (operations_ == kOperationEncrypt) return encrypt_.key;
  if (operations_ == kOperationDecrypt) return decrypt_.key;
  if (operations_ == kOperationSign) return signKey_;
  return nullptr;
}

CTokenBase* CSession::GetToken() const {
  CObjectSlot* slot = FindObjectSlot(slotId_);
  return slot != nullptr ? slot->GetToken() : nullptr;
}

CK_RV CSession::SetState(uint64_t state) {
  state_ = state;
  return CKR_OK;
}

void CSession::AbandonOperation(uint64_t operation) {
  // Masking with the running operations makes a request for an idle operation do nothing. Only the
  // decryption and signing bits are acted on.
  if ((operations_ & operation & kOperationDecrypt) != 0)
    EndCipher(decrypt_, kOperationDecrypt, true);
  if ((operations_ & operation & kOperationSign) != 0) EndSign(true);
}

// One running partner is enough, whatever else runs. With kOperationPreset as partner, 0x02 is
// refused but 0x42 may start.
bool CSession::MayStart(uint64_t partners) const {
  return operations_ == 0 || (operations_ & partners) != 0;
}

bool CSession::IsLive(const CP11ObjBase* object, CK_OBJECT_HANDLE handle) const {
  if (object == nullptr) return false;
  CObjectSlot* slot = FindObjectSlot(slotId_);
  // Only the pointer's value is compared, so a destroyed object is not touched, and a handle that
  // now names another object fails too.
  return slot != nullptr && slot->FindObject(handle) == object;
}

CK_RV CSession::CheckKeyLogin(CObjectSlot* slot, const CP11ObjBase& key) const {
  // A context login is enough by itself, before the slot is looked at; otherwise a private key
  // needs a present slot with the user logged in.
  if (!key.IsPrivate() || contextLogin_) return CKR_OK;
  return slot != nullptr && slot->IsUserLoggedIn() ? CKR_OK : CKR_USER_NOT_LOGGED_IN;
}

// --- session information --------------------------------------------------

CK_RV CSession::GetSessionInfo(CK_SESSION_INFO* info) const {
  if (info == nullptr) return CKR_ARGUMENTS_BAD;
  CObjectSlot* slot = FindObjectSlot(slotId_);
  if (slot == nullptr) return CKR_TOKEN_NOT_PRESENT;
  info->slotID = slotId_;
  info->ulDeviceError = 0;
  info->flags = CKF_SERIAL_SESSION | (readWrite_ ? CKF_RW_SESSION : 0);
  if (readWrite_) {
    // The login state is read from the slot at each call, and the SO is asked about first.
    info->state = slot->IsSOLoggedIn()     ? CKS_RW_SO_FUNCTIONS
                  : slot->IsUserLoggedIn() ? CKS_RW_USER_FUNCTIONS
                                           : CKS_RW_PUBLIC_SESSION;
  } else {
    info->state = slot->IsUserLoggedIn() ? CKS_RO_USER_FUNCTIONS : CKS_RO_PUBLIC_SESSION;
  }
  return CKR_OK;
}

// --- object search --------------------------------------------------------

CK_RV CSession::FindObjectsInit(const CK_ATTRIBUTE* pTemplate, CK_ULONG count) {
  // Ending the previous search first clears its bit, so a search never blocks its own restart.
  // Every error return below then leaves no search running.
  FindObjectsFinal();
  if (!MayStart(kOperationPreset)) return CKR_OPERATION_ACTIVE;
  CObjectSlot* slot = FindObjectSlot(slotId_);
  if (slot == nullptr) return CKR_SESSION_HANDLE_INVALID;
  // An empty template matches every object. A type the template names
  // twice is asked once; with two different values no object matches.
  std::vector<CK_ATTRIBUTE> asked;
  bool contradictory = false;
  for (CK_ULONG i = 0; pTemplate != nullptr && i < count; ++i) {
    auto same = std::find_if(asked.begin(), asked.end(), [&](const CK_ATTRIBUTE& earlier) {
      return earlier.type == pTemplate[i].type;
    });
    if (same == asked.end()) {
      asked.push_back(pTemplate[i]);
    } else if (!SameTemplateValue(*same, pTemplate[i])) {
      // The search still starts, but its snapshot stays empty, so FindObjects answers CKR_OK with
      // 0 handles.
      contradictory = true;
    }
  }
  CK_RV rv = CKR_OK;
  if (asked.empty()) {
    searchTemplate_.ClearAttributes();
  } else {
    rv = searchTemplate_.SetAttributes(asked.data(), asked.size());
    if (rv != CKR_OK) return rv;
  }
  rv = slot->RefreshObjects();
  if (rv != CKR_OK) return rv;
  if (!contradictory) {
    slot->ForEachObject([this](CP11ObjBase& object) {
      searchSnapshot_.push_back(object.GetHandle());
      return true;
    });
  }
  searchPosition_ = 0;
  operations_ |= kOperationFind;
  return CKR_OK;
}

CK_RV CSession::FindObjects(CK_OBJECT_HANDLE* handles, CK_ULONG maximum, CK_ULONG* found) {
  if ((operations_ & kOperationFind) == 0) return CKR_OPERATION_NOT_INITIALIZED;
  if (found == nullptr || (maximum > 0 && handles == nullptr)) return CKR_ARGUMENTS_BAD;
  *found = 0;
  // Asking for no handles succeeds even with a null buffer and leaves the position where it was.
  if (maximum == 0) return CKR_OK;
  CObjectSlot* slot = FindObjectSlot(slotId_);
  if (slot == nullptr) return CKR_SESSION_HANDLE_INVALID;
  CK_RV rv = slot->RefreshObjects();
  if (rv != CKR_OK) return rv;
  if (!slot->IsTokenPresent() || !slot->IsTokenRecognized() || slot->GetToken() == nullptr)
    return CKR_TOKEN_NOT_PRESENT;

  // Containers and mechanism objects are the module's bookkeeping: only a
  // search that asks for a class sees them.
  const bool classAsked = searchTemplate_.GetAttribute(CKA_CLASS) != nullptr;
  const bool userLoggedIn = slot->IsUserLoggedIn();
  while (searchPosition_ < searchSnapshot_.size() && *found < maximum) {
    // The position moves before the checks, so a skipped handle is not tried again, even if the
    // user logs in later. With five handles, a maximum of 2 and the first object gone, the second
    // and third are returned and the position is 3.
    const CK_OBJECT_HANDLE handle = searchSnapshot_[searchPosition_++];
    CP11ObjBase* object = slot->FindObject(handle);
    if (object == nullptr) continue;
    if (object->IsPrivate() && !userLoggedIn) continue;
    if (!object->Match(searchTemplate_)) continue;
    if (!classAsked && (object->HasULongValue(CKA_CLASS, CKO_KEY_CONTAINER) ||
                        object->HasULongValue(CKA_CLASS, CKO_MECHANISM)))
      continue;
    handles[(*found)++] = handle;
  }
  return CKR_OK;
}

CK_RV CSession::FindObjectsFinal() {
  searchSnapshot_.clear();
  searchPosition_ = 0;
  operations_ &= ~kOperationFind;
  return CKR_OK;
}

// --- attributes -----------------------------------------------------------

CK_RV CSession::GetAttributeValue(CK_OBJECT_HANDLE handle, CK_ATTRIBUTE* pTemplate,
                                  CK_ULONG count) {
  CObjectSlot* slot = FindObjectSlot(slotId_);
  if (slot == nullptr) return CKR_SESSION_HANDLE_INVALID;
  CP11ObjBase* object = slot->FindObject(handle);
  if (object == nullptr) return CKR_OBJECT_HANDLE_INVALID;
  return object->GetAttributeValue(pTemplate, count);
}

CK_RV CSession::SetAttributeValue(CK_OBJECT_HANDLE handle, const CK_ATTRIBUTE* pTemplate,
                                  CK_ULONG count) {
  CObjectSlot* slot = FindObjectSlot(slotId_);
  if (slot == nullptr) return CKR_SESSION_HANDLE_INVALID;
  CP11ObjBase* object = slot->FindObject(handle);
  if (object == nullptr) return CKR_OBJECT_HANDLE_INVALID;
  if (!slot->IsTokenPresent() || !slot->IsTokenRecognized() || slot->GetToken() == nullptr)
    return CKR_TOKEN_NOT_PRESENT;
  if (object->IsTokenObject() && !readWrite_) return CKR_SESSION_READ_ONLY;
  CK_RV rv = object->SetAttributeValue(pTemplate, count);
  // A session object is finished once its attributes are set. A token object must also be updated
  // in the slot before the store commits; without a store there is nothing to commit.
  if (rv != CKR_OK || !object->IsTokenObject()) return rv;
  rv = slot->UpdateObject(*object);
  if (rv != CKR_OK) return rv;
  CObjectStore* store = slot->GetStore();
  return store != nullptr ? store->Commit() : CKR_OK;
}

CK_RV CSession::GetObjectBoolAttribute(CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_TYPE type,
                                       unsigned char* value) {
  if (value == nullptr) return CKR_ARGUMENTS_BAD;
  CObjectSlot* slot = FindObjectSlot(slotId_);
  if (slot == nullptr) return CKR_SESSION_HANDLE_INVALID;
  CP11ObjBase* object = slot->FindObject(handle);
  if (object == nullptr) return CKR_OBJECT_HANDLE_INVALID;
  const CP11ObjAttr* attribute = object->GetAttribute(type);
  if (attribute == nullptr) return CKR_ATTRIBUTE_TYPE_INVALID;
  *value = attribute->GetByte();
  return CKR_OK;
}

CK_RV CSession::SetPresetData(const unsigned char* data, CK_ULONG length) {
  // Preset data is refused while a decryption or signing runs, but other operations do not block
  // it.
  if ((operations_ & (kOperationDecrypt | kOperationSign)) != 0) return CKR_OPERATION_ACTIVE;
  if (data == nullptr && length > 0) return CKR_ARGUMENTS_BAD;
  try {
    if (length > 0) {
      presetData_.assign(data, data + length);
    } else {
      presetData_.clear();
    }
  } catch (const std::bad_alloc&) {
    return CKR_HOST_MEMORY;
  }
  // Set only after the copy succeeded, so a failed allocation does not widen the start rules.
  // Empty data sets it too.
  operations_ |= kOperationPreset;
  return CKR_OK;
}

// Has no work to do; nothing in the module calls it.
CK_RV CSession::ReservedOperation(CK_ULONG, CK_ULONG, CK_ULONG) { return CKR_OK; }
