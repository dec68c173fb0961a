/*
 * Resolves session handles and slot ids for the exported calls and decides whether the role and
 * the key allow an operation. Look-ups go through the managers of the one environment, a session
 * leading to its slot by slot id. The role checks read the state from the slot each time, so a
 * login or logout between init and use counts.
 */
#include "p11_frame.h"

#include <cstring>

bool IsLibraryInitialized() { return VOCSP11Env::GetInstance()->GetP11Env()->IsInitialized(); }

CK_RV FindSessionAndSlot(CK_SESSION_HANDLE hSession, std::shared_ptr<CP11Session>* session,
                         CSlot** slot, CK_RV slotGone) {
  VOCSP11Env* env = VOCSP11Env::GetInstance();
  *session = env->GetSessionManager()->FindSession(hSession);
  // On this path *slot is not written; when only the slot is missing, the session is set and *slot
  // is null.
  if (*session == nullptr) return CKR_SESSION_HANDLE_INVALID;
  *slot = env->GetSlotManager()->GetSlot((*session)->GetSlotId());
  return *slot == nullptr ? slotGone : CKR_OK;
}

CK_STATE SessionStateOf(CSlot* slot, const CP11Session& session) {
  CK_SESSION_INFO info;
  memset(&info, 0, sizeof info);
  info.slotID = session.GetSlotId();
  slot->GetSessionState(session, &info);
  return info.state;
}

CK_RV FindSlot(CK_SLOT_ID slotID, CSlot** slot) {
  *slot = VOCSP11Env::GetInstance()->GetSlotManager()->GetSlot(slotID);
  return *slot == nullptr ? CKR_SLOT_ID_INVALID : CKR_OK;
}

CK_RV CheckKeyRoleAtInit(CSlot& slot, CP11Session& session, CK_OBJECT_HANDLE hKey) {
  unsigned char isToken = 0;
  CK_RV rv = session.GetObjectBoolAttribute(hKey, CKA_TOKEN, &isToken);
  if (rv != CKR_OK) return rv;
  const CK_STATE state = SessionStateOf(&slot, session);
  // Tested before the token flag, so the security officer is refused session keys too.
  if (state == CKS_RW_SO_FUNCTIONS) return CKR_USER_TYPE_INVALID;
  if (isToken != 0 && !IsUserState(state)) return CKR_USER_NOT_LOGGED_IN;
  return CKR_OK;
}

CK_RV CheckKeyRoleAtUse(CSlot& slot, CP11Session& session, uint64_t operation) {
  const CK_STATE state = SessionStateOf(&slot, session);
  // The user passes even with no operation running; that case is not reported here.
  if (IsUserState(state)) return CKR_OK;
  if ((session.GetOperations() & operation) == 0) return CKR_OPERATION_NOT_INITIALIZED;
  // A client that logs in now starts the operation anew; one left running
  // would answer it CKR_OPERATION_ACTIVE.
  session.AbandonOperation(operation);
  return state == CKS_RW_SO_FUNCTIONS ? CKR_USER_TYPE_INVALID : CKR_USER_NOT_LOGGED_IN;
}

CK_RV CheckKeyUse(CSlot& slot, CK_OBJECT_HANDLE hKey, CK_ATTRIBUTE_TYPE use) {
  const CP11ObjBase* key = slot.FindObject(hKey);
  if (key == nullptr) return CKR_OK;
  if (!key->HasULongValue(CKA_CLASS, CKO_PUBLIC_KEY) &&
      !key->HasULongValue(CKA_CLASS, CKO_PRIVATE_KEY) &&
      !key->HasULongValue(CKA_CLASS, CKO_SECRET_KEY))
    return CKR_OK;
  const CP11ObjAttr* allowed = key->GetAttribute(use);
  // The length is tested before the byte is read, since an empty value has none; a missing
  // attribute counts as false.
  const bool permitted = allowed != nullptr && allowed->GetLength() > 0 && allowed->GetByte() != 0;
  return permitted ? CKR_OK : CKR_KEY_FUNCTION_NOT_PERMITTED;
}
