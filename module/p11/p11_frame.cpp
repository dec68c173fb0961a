#include "p11_frame.h"

#include <cstring>

bool IsLibraryInitialized() { return VOCSP11Env::GetInstance()->GetP11Env()->IsInitialized(); }

CK_RV FindSessionAndSlot(CK_SESSION_HANDLE hSession, CP11Session** session, CSlot** slot,
                         CK_RV slotGone) {
  VOCSP11Env* env = VOCSP11Env::GetInstance();
  *session = env->GetSessionManager()->FindSession(hSession);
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
