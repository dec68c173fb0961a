// What every exported PKCS#11 function shares: the catch-all around its
// implementation, the initialised test, and the look-up of a session and
// its slot. Each family of functions lives in its own file (p11_*.cpp).
#ifndef VO_P11_P11_FRAME_H
#define VO_P11_P11_FRAME_H

#include "p11_env.h"
#include "session_manager.h"
#include "slot.h"
#include "vo_cryptoki.h"

// The exported functions keep default visibility; everything else of the
// module stays hidden.
#define VO_P11_EXPORT extern "C" __attribute__((visibility("default")))

// Runs an implementation; no exception leaves the module, it answers
// failure instead.
template <typename Work>
CK_RV RunGuardedOr(CK_RV failure, Work work) {
  try {
    return work();
  } catch (...) {
    return failure;
  }
}

template <typename Work>
CK_RV RunGuarded(Work work) {
  return RunGuardedOr(CKR_GENERAL_ERROR, work);
}

// Starts the environment when it is not yet; true while C_Initialize is in
// force.
bool IsLibraryInitialized();

// The session and its slot. Unknown session → CKR_SESSION_HANDLE_INVALID;
// its slot gone → slotGone.
CK_RV FindSessionAndSlot(CK_SESSION_HANDLE hSession, CP11Session** session, CSlot** slot,
                         CK_RV slotGone = CKR_SESSION_HANDLE_INVALID);

// The slot of that id; CKR_SLOT_ID_INVALID when there is none.
CK_RV FindSlot(CK_SLOT_ID slotID, CSlot** slot);

// Runs work() holding the slot's lock; the lock's error when it cannot be
// taken.
template <typename Work>
CK_RV WithSlotLock(CSlot* slot, Work work) {
  CK_RV rv = slot->Lock();
  if (rv != CKR_OK) return rv;
  SlotLockHolder hold(slot);
  return work();
}

// The slot of that id, locked, for work().
template <typename Work>
CK_RV WithLockedSlot(CK_SLOT_ID slotID, Work work) {
  CSlot* slot = nullptr;
  CK_RV rv = FindSlot(slotID, &slot);
  if (rv != CKR_OK) return rv;
  return WithSlotLock(slot, [&] { return work(*slot); });
}

// The session and its slot, the slot locked and, when asked, its objects
// brought up to date, for work(session, slot).
template <typename Work>
CK_RV WithLockedSession(CK_SESSION_HANDLE hSession, bool refresh, Work work) {
  CP11Session* session = nullptr;
  CSlot* slot = nullptr;
  CK_RV rv = FindSessionAndSlot(hSession, &session, &slot);
  if (rv != CKR_OK) return rv;
  return WithSlotLock(slot, [&]() -> CK_RV {
    if (refresh) {
      const CK_RV refreshed = slot->RefreshObjects();
      if (refreshed != CKR_OK) return refreshed;
    }
    return work(*session, *slot);
  });
}

// The state a session shows now, read into a zeroed record.
CK_STATE SessionStateOf(CSlot* slot, const CP11Session& session);

// The implementations behind the exports.
CK_RV P11GetInfo(CK_INFO_PTR pInfo);
CK_RV P11GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo);
CK_RV P11GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo);
CK_RV P11GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList,
                          CK_ULONG_PTR pulCount);
CK_RV P11GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo);

CK_RV P11OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication, CK_NOTIFY Notify,
                     CK_SESSION_HANDLE_PTR phSession);
CK_RV P11CloseSession(CK_SESSION_HANDLE hSession);
CK_RV P11CloseAllSessions(CK_SLOT_ID slotID);
CK_RV P11GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo);

CK_RV P11Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin,
               CK_ULONG ulPinLen);
CK_RV P11Logout(CK_SESSION_HANDLE hSession);
CK_RV P11InitPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen);
CK_RV P11SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen,
                CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen);
CK_RV P11InitToken(CK_SLOT_ID slotID, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen,
                   CK_UTF8CHAR_PTR pLabel);

CK_RV P11CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                      CK_OBJECT_HANDLE_PTR phObject);
CK_RV P11CopyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                    CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phNewObject);
CK_RV P11DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject);
CK_RV P11GetObjectSize(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ULONG_PTR pulSize);
CK_RV P11GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                           CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount);
CK_RV P11SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                           CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount);
CK_RV P11FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount);
CK_RV P11FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject,
                     CK_ULONG ulMaxObjectCount, CK_ULONG_PTR pulObjectCount);
CK_RV P11FindObjectsFinal(CK_SESSION_HANDLE hSession);

#endif
