// The slot's login state, the PIN flags it keeps in the token's
// information, and token initialisation.
#include <cstring>

#include "buddy_store.h"
#include "session.h"
#include "slot.h"

namespace {

// Keeps the slot's login state and the token's PIN flags in step with the outcome of PIN checks,
// and resets the slot when the token is initialised. Login takes the verification as already done,
// while LoginWithPin has the device perform it; both then correct the flags, record the role and,
// for the user roles, reload the store. Initialisation works on the store first and drops the
// slot's objects and login only once that has succeeded.
constexpr CK_FLAGS kUserPinFlags =
    CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED;
constexpr CK_FLAGS kSoPinFlags = CKF_SO_PIN_COUNT_LOW | CKF_SO_PIN_FINAL_TRY | CKF_SO_PIN_LOCKED;
constexpr CK_ULONG kLabelSize = 32;
constexpr uint16_t kFirstRecordVersion = 0x0100;
constexpr size_t kRecordSerialOffset = 54;
constexpr size_t kRecordSerialSize = 8;
constexpr size_t kRecordCheckModeOffset = 62;
constexpr size_t kRecordKindOffset = 71;
// Clears the low 16 bits, so kinds that differ only there compare as equal: 0x00010003 becomes
// 0x00010000.
constexpr CK_ULONG kKindMask = ~static_cast<CK_ULONG>(0xFFFF);

// Both roles use the user PIN, but callers test for CKU_USER again before they change the login
// state: a context-specific login leaves it alone.
bool IsUserRole(CK_USER_TYPE userType) {
  return userType == CKU_USER || userType == CKU_CONTEXT_SPECIFIC;
}

}  // namespace

// After a verified PIN the role's flags are cleared: 0x30400 (count low, final try, token
// initialised) becomes 0x400 for the user. After a failed one the device's whole flags word is
// added and pinFlags plays no part.
void CSlot::UpdatePinFlags(CK_FLAGS pinFlags, bool verified, bool pinsKnown) {
  if (store_ == nullptr || device_ == nullptr) return;
  CK_TOKEN_INFO info;
  memset(&info, 0, sizeof info);
  // Flags made from an information that could not be read would be written
  // over the token's own.
  const CK_RV read =
      pinsKnown ? store_->GetTokenInfoWithKnownPins(&info) : store_->GetTokenInfo(&info);
  if (read != CKR_OK) return;
  const CK_FLAGS updated =
      verified ? info.flags & ~pinFlags : info.flags | device_->GetTokenFlags();
  // An unchanged word is not written, which spares the token a write at an ordinary login.
  if (updated != info.flags) store_->SetTokenFlags(updated);
}

CK_RV CSlot::Login(CK_USER_TYPE userType) {
  if (store_ == nullptr || device_ == nullptr) return CKR_TOKEN_NOT_RECOGNIZED;
  if (IsUserRole(userType)) {
    UpdatePinFlags(kUserPinFlags, true);
    if (userType == CKU_USER) {
      // Set before Reload, so that the reload already runs with the user logged in.
      loginState_ = kLoginUser;
      TouchLoginTimer();
    }
    return store_->Reload(false);
  }
  if (userType == CKU_SO) {
    UpdatePinFlags(kSoPinFlags, true);
    loginState_ = kLoginSecurityOfficer;
    TouchLoginTimer();
    return CKR_OK;
  }
  return CKR_ARGUMENTS_BAD;
}

CK_RV CSlot::LoginWithPin(CK_USER_TYPE userType, const unsigned char* pin, CK_ULONG length) {
  if (store_ == nullptr || device_ == nullptr) return CKR_TOKEN_NOT_RECOGNIZED;
  if (!IsUserRole(userType) && userType != CKU_SO) return CKR_ARGUMENTS_BAD;
  if (pin == nullptr && length > 0) return CKR_ARGUMENTS_BAD;
  CK_TOKEN_INFO info;
  memset(&info, 0, sizeof info);
  // Without the token's information there are no limits to compare with.
  const CK_RV read = store_->GetTokenInfo(&info);
  if (read != CKR_OK) return read;
  // A null PIN of length 0 passes the argument test above and is judged here by the minimum
  // length.
  if (length > info.ulMaxPinLen || length < info.ulMinPinLen) return CKR_PIN_LEN_RANGE;

  const bool user = IsUserRole(userType);
  uint16_t statusWord = 0;
  // Mode 1 verifies the user PIN, mode 0 the security officer's.
  const CK_RV rv = device_->VerifyPin(true, user ? 1 : 0, pin, length, &statusWord);
  // The counters were read above; what the PIN command changed of them the
  // device's flags word holds already.
  UpdatePinFlags(user ? kUserPinFlags : kSoPinFlags, rv == CKR_OK, true);
  if (rv != CKR_OK) return rv;
  if (!user) {
    loginState_ = kLoginSecurityOfficer;
    TouchLoginTimer();
    return CKR_OK;
  }
  if (userType == CKU_USER) {
    loginState_ = kLoginUser;
    TouchLoginTimer();
  }
  return store_->Reload(false);
}

CK_RV CSlot::GetSessionState(const CSession& session, CK_SESSION_INFO* info) {
  if (info == nullptr) return CKR_ARGUMENTS_BAD;
  const CK_ULONG login = loginState_.load();
  if (session.IsReadWrite()) {
    info->state = login == kLoginSecurityOfficer ? CKS_RW_SO_FUNCTIONS
                  : login == kLoginUser          ? CKS_RW_USER_FUNCTIONS
                                                 : CKS_RW_PUBLIC_SESSION;
    // Added to the flags the caller passed in, so these must be initialised before the call.
    info->flags |= CKF_RW_SESSION;
  } else {
    // Cryptoki has no read-only state for the security officer, so such a session is reported as
    // public.
    info->state = login == kLoginUser ? CKS_RO_USER_FUNCTIONS : CKS_RO_PUBLIC_SESSION;
  }
  return CKR_OK;
}

void CSlot::DropAllObjects() { objects_.clear(); }

CK_RV CSlot::InitToken(const unsigned char* soPin, CK_ULONG length, const unsigned char* label,
                       CK_ULONG openSessions) {
  if (device_ == nullptr) return CKR_TOKEN_NOT_PRESENT;
  if (openSessions != 0) return CKR_SESSION_EXISTS;
  if (store_ == nullptr) return CKR_TOKEN_NOT_RECOGNIZED;
  if (label == nullptr) return CKR_ARGUMENTS_BAD;
  // The application's label is 32 blank-padded bytes without a terminator.
  char text[kLabelSize + 1];
  memcpy(text, label, kLabelSize);
  text[kLabelSize] = '\0';
  CK_RV rv = store_->ReinitializeStore(soPin, length, text);
  if (rv != CKR_OK) return rv;
  DropAllObjects();
  loginState_ = kLoginNone;
  busy_ = false;
  return CKR_OK;
}

// Needs kStoreInitRecordSize readable bytes at record. The adjustments are made in a copy, which
// leaves the caller's record as it was and available for the later version test.
CK_RV CSlot::InitTokenFromRecord(const unsigned char* record) {
  if (device_ == nullptr || !present_.load()) return CKR_TOKEN_NOT_PRESENT;
  if (record == nullptr) return CKR_ARGUMENTS_BAD;
  // Big-endian: bytes 1, 0 give 0x0100, the lowest version accepted, while 0, 9 give 9 and are
  // refused.
  const uint16_t version = static_cast<uint16_t>(record[0] << 8 | record[1]);
  if (version < kFirstRecordVersion) return CKR_ARGUMENTS_BAD;

  unsigned char copy[kStoreInitRecordSize];
  memcpy(copy, record, sizeof copy);
  // A record of the first version is passed on as 0x0101 with its serial, check mode and kind
  // zeroed, so whatever it held there has no effect.
  if (version == kFirstRecordVersion) {
    copy[0] = 1;
    copy[1] = 1;
    memset(copy + kRecordSerialOffset, 0, kRecordSerialSize);
    copy[kRecordCheckModeOffset] = 0;
    memset(copy + kRecordKindOffset, 0, sizeof(CK_ULONG));
  }
  CK_ULONG kind = 0;
  // Offset 71 is not aligned for a CK_ULONG, hence memcpy instead of a cast.
  memcpy(&kind, copy + kRecordKindOffset, sizeof kind);

  // The store is given up only if the record's kind differs from it both masked and in full. Kind
  // 0 keeps any store.
  if (store_ != nullptr && kind != 0 && store_->GetStoreKind() != (kind & kKindMask) &&
      store_->GetStoreKind() != kind) {
    store_->ReleaseCaches();
    delete store_;
    store_ = nullptr;
  }
  if (store_ == nullptr && busy_.load()) {
    if ((kind & kKindMask) != kFileSystemVendor) return CKR_ARGUMENTS_BAD;
    store_ = new CBuddyStore(device_, this, true);
  }
  if (store_ == nullptr) return CKR_HOST_MEMORY;
  // Looks at the original record, since a 0x0100 record's copy says 1, 1 by now. Such a record has
  // kind 0 and takes the store's. Any other kind must match in full here, which is stricter than
  // the masked test above; a record that came as 1, 1 skips this.
  if (!(record[0] == 1 && record[1] == 1)) {
    const CK_ULONG storeKind = store_->GetStoreKind();
    if (kind == 0) {
      memcpy(copy + kRecordKindOffset, &storeKind, sizeof storeKind);
    } else if (kind != storeKind) {
      return CKR_ARGUMENTS_BAD;
    }
  }
  CK_RV rv = store_->InitializeToken(copy);
  if (rv != CKR_OK) return rv;
  DropAllObjects();
  loginState_ = kLoginNone;
  TouchLoginTimer();
  return CKR_OK;
}

CK_RV CSlot::TransmitApdu(const unsigned char* command, CK_ULONG length, unsigned char* answer,
                          CK_ULONG* answerLength, uint8_t mode, const unsigned char* key,
                          CK_ULONG keyLength) {
  if (device_ == nullptr) return CKR_TOKEN_NOT_PRESENT;
  return device_->TransmitRaw(command, length, answer, answerLength, mode, key, keyLength);
}
