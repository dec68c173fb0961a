// Opening, closing and describing sessions.
#include "p11_frame.h"

// Exported C_ functions run their P11 counterparts inside RunGuarded, and the P11 functions hand
// the work to the session manager of the VOCSP11Env singleton. Opening a session and closing all
// sessions of a slot go through WithLockedSlot, so the token checks and the manager call share one
// hold of the slot lock. Closing or describing one session starts from its handle and takes no
// slot lock here.
CK_RV P11OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR /*pApplication*/,
                     CK_NOTIFY /*Notify*/, CK_SESSION_HANDLE_PTR phSession) {
  if ((flags & CKF_SERIAL_SESSION) == 0 || phSession == nullptr) return CKR_ARGUMENTS_BAD;
  if (!IsLibraryInitialized()) return CKR_CRYPTOKI_NOT_INITIALIZED;
  return WithLockedSlot(slotID, [&](CSlot& slot) -> CK_RV {
    // Runs ahead of the token tests, so a refresh error is returned before any answer about
    // presence or recognition.
    CK_RV rv = slot.RefreshObjects();
    if (rv != CKR_OK) return rv;
    if (!slot.IsTokenPresent()) return CKR_TOKEN_NOT_PRESENT;
    if (!slot.IsTokenRecognized()) return CKR_TOKEN_NOT_RECOGNIZED;
    if (slot.GetToken() == nullptr) return CKR_TOKEN_NOT_PRESENT;
    CStoreBase* store = slot.GetStore();
    if (store == nullptr || !store->IsFormatted()) return CKR_TOKEN_NOT_RECOGNIZED;
    CP11SessionManager* sessions = VOCSP11Env::GetInstance()->GetSessionManager();
    // Only a read-only request can be refused here: with the SO logged in and one read/write
    // session open it fails, with none open it goes on to OpenSession.
    if (slot.IsSOLoggedIn() && (flags & CKF_RW_SESSION) == 0 &&
        sessions->CountReadWriteSessions(slotID) != 0)
      return CKR_SESSION_READ_WRITE_SO_EXISTS;
    return sessions->OpenSession(slotID, flags, phSession);
  });
}

CK_RV P11CloseSession(CK_SESSION_HANDLE hSession) {
  if (!IsLibraryInitialized()) return CKR_CRYPTOKI_NOT_INITIALIZED;
  return VOCSP11Env::GetInstance()->GetSessionManager()->CloseSession(hSession);
}

CK_RV P11CloseAllSessions(CK_SLOT_ID slotID) {
  if (!IsLibraryInitialized()) return CKR_CRYPTOKI_NOT_INITIALIZED;
  return WithLockedSlot(slotID, [&](CSlot&) {
    return VOCSP11Env::GetInstance()->GetSessionManager()->CloseAllSessions(slotID);
  });
}

CK_RV P11GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo) {
  // Holding the shared_ptr keeps the session object alive through GetSessionInfo, even if another
  // thread closes the handle meanwhile.
  std::shared_ptr<CP11Session> session =
      VOCSP11Env::GetInstance()->GetSessionManager()->FindSession(hSession);
  if (session == nullptr) return CKR_SESSION_HANDLE_INVALID;
  return session->GetSessionInfo(pInfo);
}

VO_P11_EXPORT CK_RV C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication,
                                  CK_NOTIFY Notify, CK_SESSION_HANDLE_PTR phSession) {
  return RunGuarded([&] { return P11OpenSession(slotID, flags, pApplication, Notify, phSession); });
}

VO_P11_EXPORT CK_RV C_CloseSession(CK_SESSION_HANDLE hSession) {
  return RunGuarded([&] { return P11CloseSession(hSession); });
}

VO_P11_EXPORT CK_RV C_CloseAllSessions(CK_SLOT_ID slotID) {
  return RunGuarded([&] { return P11CloseAllSessions(slotID); });
}

VO_P11_EXPORT CK_RV C_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo) {
  return RunGuarded([&] { return P11GetSessionInfo(hSession, pInfo); });
}
