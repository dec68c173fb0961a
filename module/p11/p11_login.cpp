// Logging in and out, PIN initialisation and change, token initialisation.
#include <cstring>

#include "dialog_bridge.h"
#include "module_config.h"
#include "p11_frame.h"
#include "slot_events.h"

namespace {

// The six bytes with which a PIN asks for the verify-PIN window instead.
constexpr unsigned char kDialogKeyword[] = {'q', 'u', 'i', 'b', 'e', 'l'};

// The bits that describe the condition of the user PIN. A successful change of that PIN clears all
// four together and leaves the SO bits below as they were.
constexpr CK_FLAGS kUserPinStateFlags = CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY |
                                        CKF_USER_PIN_LOCKED | CKF_USER_PIN_TO_BE_CHANGED;
constexpr CK_FLAGS kSoPinStateFlags =
    CKF_SO_PIN_COUNT_LOW | CKF_SO_PIN_FINAL_TRY | CKF_SO_PIN_LOCKED | CKF_SO_PIN_TO_BE_CHANGED;

// A missing or empty PIN asks for the window, and so does any PIN that begins with the keyword,
// whatever follows it. The length is compared first so that memcmp never reads past a short PIN:
// five bytes are always taken as a PIN.
bool AsksForDialog(const CK_UTF8CHAR* pin, CK_ULONG length) {
  if (pin == nullptr || length == 0) return true;
  return length >= sizeof kDialogKeyword && memcmp(pin, kDialogKeyword, sizeof kDialogKeyword) == 0;
}

// Both ends are included: with limits of 4 and 8, lengths 4 and 8 pass while 3 and 9 fail.
bool InRange(CK_ULONG length, uint32_t minimum, uint32_t maximum) {
  return length >= minimum && length <= maximum;
}

// Tells the other processes, with no device kind and empty texts.
void PostEvent(CK_SLOT_ID slotId, CK_ULONG event) { ScopedSlotEvent notice(slotId, event, 0); }

// The store's token flags; a store that cannot tell them answers why.
CK_RV ReadStoredTokenFlags(CStoreBase* store, CK_FLAGS* flags) {
  CK_TOKEN_INFO info;
  // Zeroed so that flags holds 0, not stack contents, if the store fails without filling it in.
  memset(&info, 0, sizeof info);
  // Returns before *flags is written, so callers set their variable to 0 beforehand.
  if (store == nullptr) return CKR_TOKEN_NOT_RECOGNIZED;
  const CK_RV rv = store->GetTokenInfo(&info);
  *flags = info.flags;
  return rv;
}

// The frame of C_InitPIN and C_SetPIN: a session whose slot is gone
// answers CKR_SLOT_ID_INVALID; the state is read before the lock; the
// refresh's result is not looked at.
template <typename Work>
CK_RV WithPinSession(CK_SESSION_HANDLE hSession, Work work) {
  CP11Session* session = nullptr;
  CSlot* slot = nullptr;
  CK_RV rv = FindSessionAndSlot(hSession, &session, &slot, CKR_SLOT_ID_INVALID);
  // Nothing below may touch session or slot before this test, since both are null until the lookup
  // has succeeded.
  if (rv != CKR_OK) return rv;
  const CK_STATE state = SessionStateOf(slot, *session);
  CTokenBase* device = slot->GetToken();
  if (device == nullptr || !slot->IsTokenPresent() || !slot->IsTokenRecognized())
    return CKR_TOKEN_NOT_PRESENT;
  return WithSlotLock(slot, [&] {
    slot->RefreshObjects();
    return work(*session, *slot, device, state);
  });
}

// Must run under the slot lock, which P11Login takes. A PIN given by the application goes to the
// token directly; otherwise the window collects and verifies it, and the slot is told only of the
// outcome.
CK_RV LoginLocked(CSlot& slot, CP11Session& session, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin,
                  CK_ULONG ulPinLen) {
  const CK_SLOT_ID slotId = session.GetSlotId();
  CTokenBase* device = session.GetToken();
  CK_RV rv = CKR_OK;
  if (!AsksForDialog(pPin, ulPinLen)) {
    rv = slot.LoginWithPin(userType, pPin, ulPinLen);
    // A locked PIN has its own event. The results left out of the next branch say nothing about a
    // wrong PIN: CKR_PIN_INCORRECT posts a failed login, whereas CKR_PIN_LEN_RANGE posts nothing.
    if (rv == CKR_PIN_LOCKED) {
      PostEvent(slotId, kSlotEventPinLocked);
    } else if (rv != CKR_OK && rv != CKR_TOKEN_NOT_RECOGNIZED && rv != CKR_PIN_LEN_RANGE &&
               rv != CKR_ARGUMENTS_BAD) {
      PostEvent(slotId, kSlotEventLoginFailed);
    }
    return rv;
  }

  // The verify-PIN window asks for and verifies the user PIN only: it can
  // never vouch for a security officer.
  if (userType == CKU_SO) return CKR_FUNCTION_NOT_SUPPORTED;
  PinDialogContext context(slotId, device);
  rv = VerifyPinByDialog(&context, DialogLanguageOf(device));
  if (rv != CKR_OK) return rv;
  // Reached only once the window has reported success, so no PIN is passed here.
  return slot.Login(userType);
}

}  // namespace

// Settles from the session state whether this role may log in at all, before the slot is locked
// and a PIN is tried or asked for. A refused login therefore uses up no PIN attempt.
CK_RV P11Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin,
               CK_ULONG ulPinLen) {
  CP11Session* session = nullptr;
  CSlot* slot = nullptr;
  CK_RV rv = FindSessionAndSlot(hSession, &session, &slot);
  if (rv != CKR_OK) return rv;
  CTokenBase* device = session->GetToken();
  if (device == nullptr) return CKR_TOKEN_NOT_PRESENT;
  const CK_STATE state = SessionStateOf(slot, *session);
  const CK_SLOT_ID slotId = session->GetSlotId();

  switch (userType) {
    case CKU_SO:
      // The standard has no read-only state for a security officer, so one read-only session on
      // the slot rules this login out. It is tested first and hides the answers about who is
      // already logged in.
      if (VOCSP11Env::GetInstance()->GetSessionManager()->HasReadOnlySession(slotId))
        return CKR_SESSION_READ_ONLY_EXISTS;
      if (state == CKS_RW_SO_FUNCTIONS) return CKR_USER_ALREADY_LOGGED_IN;
      if (IsUserState(state)) return CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
      break;
    case CKU_USER:
      // Mirror image of the SO case: the same two states, with the two answers exchanged.
      if (state == CKS_RW_SO_FUNCTIONS) return CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
      if (IsUserState(state)) return CKR_USER_ALREADY_LOGGED_IN;
      break;
    case CKU_CONTEXT_SPECIFIC: {
      // A context-specific login authorises one pending key operation, so without such an
      // operation there is nothing to authorise.
      if (!session->HasSingleKeyOperation()) return CKR_OPERATION_NOT_INITIALIZED;
      const CP11ObjBase* key = session->GetOperationKey();
      // A key that is not private needs no PIN, so the session is marked at once and no window
      // opens. A private key, or no key object at all, goes on to the real login.
      if (key != nullptr && !key->IsPrivate()) {
        session->SetContextLoggedIn();
        return CKR_OK;
      }
      break;
    }
    default:
      return CKR_ARGUMENTS_BAD;
  }

  return WithSlotLock(slot, [&] { return LoginLocked(*slot, *session, userType, pPin, ulPinLen); });
}

CK_RV P11Logout(CK_SESSION_HANDLE hSession) {
  return WithLockedSession(hSession, false, [](CP11Session& session, CSlot& slot) {
    const CK_STATE state = SessionStateOf(&slot, session);
    // Every other state has someone logged in, user or SO, and ends the same way through the slot.
    if (state == CKS_RO_PUBLIC_SESSION || state == CKS_RW_PUBLIC_SESSION)
      return CKR_USER_NOT_LOGGED_IN;
    return slot.Logout();
  });
}

CK_RV P11InitPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) {
  return WithPinSession(
      hSession,
      [&](CP11Session& session, CSlot& slot, CTokenBase* device, CK_STATE state) -> CK_RV {
        CStoreBase* store = slot.GetStore();
        CK_FLAGS stored = 0;
        // Read early, but its error is held back until the role and the arguments have been
        // checked, so those answers come first.
        const CK_RV read = ReadStoredTokenFlags(store, &stored);
        if (state != CKS_RW_SO_FUNCTIONS) return CKR_USER_NOT_LOGGED_IN;
        // A null PIN with length 0 is let through to the device; only a length without a PIN is
        // refused.
        if (pPin == nullptr && ulPinLen > 0) return CKR_ARGUMENTS_BAD;
        // The new flags are made from the stored ones: without them the PIN
        // is left as it is.
        if (read != CKR_OK) return read;
        CK_RV rv = device->InitPin(slot.GetInitPinContext(), pPin, ulPinLen);
        if (rv != CKR_OK) return rv;
        // Someone other than the user chose this PIN, so it is marked as to be changed, and the
        // warnings about the old one go. Stored flags of CKF_TOKEN_INITIALIZED and
        // CKF_USER_PIN_LOCKED become CKF_TOKEN_INITIALIZED and CKF_USER_PIN_TO_BE_CHANGED.
        const CK_FLAGS updated =
            (stored | CKF_USER_PIN_TO_BE_CHANGED) &
            ~static_cast<CK_FLAGS>(CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY |
                                   CKF_USER_PIN_LOCKED);
        rv = store->SetTokenFlags(updated);
        // Posted even if the flags could not be stored, because the PIN on the token has changed
        // by then.
        PostEvent(session.GetSlotId(), kSlotEventPinChanged);
        return rv;
      });
}

CK_RV P11SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen,
                CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen) {
  return WithPinSession(
      hSession,
      [&](CP11Session& session, CSlot& slot, CTokenBase* device, CK_STATE state) -> CK_RV {
        CStoreBase* store = slot.GetStore();
        CK_FLAGS stored = 0;
        const CK_RV read = ReadStoredTokenFlags(store, &stored);

        // The session state decides whose PIN is changed. An SO session changes the SO PIN; a
        // read/write session with the user logged in, or with nobody, changes the user PIN.
        CK_USER_TYPE role = CKU_USER;
        if (state == CKS_RW_SO_FUNCTIONS) {
          // Old and new PIN are both measured, so an old PIN of impossible length is turned away
          // without costing an attempt.
          if (!InRange(ulOldLen, ModuleConfig.SoPinMinLen, ModuleConfig.SoPinMaxLen) ||
              !InRange(ulNewLen, ModuleConfig.SoPinMinLen, ModuleConfig.SoPinMaxLen))
            return CKR_PIN_LEN_RANGE;
          role = CKU_SO;
        } else if (state == CKS_RW_USER_FUNCTIONS || state == CKS_RW_PUBLIC_SESSION) {
          if (!InRange(ulOldLen, ModuleConfig.UserPinMinLen, ModuleConfig.UserPinMaxLen) ||
              !InRange(ulNewLen, ModuleConfig.UserPinMinLen, ModuleConfig.UserPinMaxLen))
            return CKR_PIN_LEN_RANGE;
        } else {
          // What remains are the read-only states, whether or not the user is logged in.
          return CKR_SESSION_READ_ONLY;
        }
        // Both lengths are at least the minimum here, so a missing PIN would be
        // read past.
        if (pOldPin == nullptr || pNewPin == nullptr) return CKR_ARGUMENTS_BAD;
        if (read != CKR_OK) return read;

        uint16_t statusWord = 0;
        const CK_RV rv = device->ChangePin(role, pOldPin, ulOldLen, pNewPin, ulNewLen, &statusWord);
        if (rv != CKR_OK) {
          // After a failed change the slot is logged out, even if the user was logged in before,
          // so a new login is needed. The answer is the device's error, not that of the logout.
          slot.UpdatePinFlags(0, false);
          slot.Logout();
          return rv;
        }
        PostEvent(session.GetSlotId(), kSlotEventPinChanged);
        // Only the role's own condition bits are cleared. For the user, stored flags of CKF_RNG
        // and CKF_USER_PIN_FINAL_TRY become CKF_RNG plus the three bits added here; for the SO,
        // CKF_USER_PIN_INITIALIZED is not added, since that change says nothing about a user PIN.
        const CK_FLAGS updated =
            role == CKU_SO
                ? (stored & ~kSoPinStateFlags) | CKF_TOKEN_INITIALIZED | CKF_LOGIN_REQUIRED
                : (stored & ~kUserPinStateFlags) | CKF_TOKEN_INITIALIZED |
                      CKF_USER_PIN_INITIALIZED | CKF_LOGIN_REQUIRED;
        return store->SetTokenFlags(updated);
      });
}

CK_RV P11InitToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen,
                   CK_UTF8CHAR_PTR pLabel) {
  if (pPin == nullptr || ulPinLen == 0 || pLabel == nullptr) return CKR_ARGUMENTS_BAD;
  return WithLockedSlot(slotID, [&](CSlot& slot) {
    // Starts as an error and is declared before notice, which holds its address: if an exception
    // leaves this block, notice still finds a failure there and not a success.
    CK_RV rv = CKR_GENERAL_ERROR;
    ScopedSlotEvent notice(slotID, kSlotEventInitTokenBegun, 0, &rv, kSlotEventInitTokenDone, 0,
                           kSlotEventInitTokenFailed, 0);
    // Stored in rv and not returned directly, so that notice can see the result when it goes out
    // of scope.
    rv = slot.InitToken(pPin, ulPinLen, pLabel,
                        VOCSP11Env::GetInstance()->GetSessionManager()->CountSessions(slotID));
    return rv;
  });
}

VO_P11_EXPORT CK_RV C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin,
                            CK_ULONG ulPinLen) {
  return RunGuarded([&] { return P11Login(hSession, userType, pPin, ulPinLen); });
}

VO_P11_EXPORT CK_RV C_Logout(CK_SESSION_HANDLE hSession) {
  return RunGuarded([&] { return P11Logout(hSession); });
}

VO_P11_EXPORT CK_RV C_InitPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen) {
  return RunGuarded([&] { return P11InitPIN(hSession, pPin, ulPinLen); });
}

VO_P11_EXPORT CK_RV C_SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen,
                             CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen) {
  return RunGuarded([&] { return P11SetPIN(hSession, pOldPin, ulOldLen, pNewPin, ulNewLen); });
}

VO_P11_EXPORT CK_RV C_InitToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen,
                                CK_UTF8CHAR_PTR pLabel) {
  return RunGuarded([&] { return P11InitToken(slotID, pPin, ulPinLen, pLabel); });
}
