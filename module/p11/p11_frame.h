// What every exported PKCS#11 function shares: the catch-all around its
// implementation, the initialised test, and the look-up of a session and
// its slot. Each family of functions lives in its own file (p11_*.cpp).
#ifndef VO_P11_P11_FRAME_H
#define VO_P11_P11_FRAME_H

#include <memory>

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

// The session, held for the call, and its slot. Unknown session, or one
// whose token left the slot → CKR_SESSION_HANDLE_INVALID; its slot gone →
// slotGone.
CK_RV FindSessionAndSlot(CK_SESSION_HANDLE hSession, std::shared_ptr<CP11Session>* session,
                         CSlot** slot, CK_RV slotGone = CKR_SESSION_HANDLE_INVALID);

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

// Runs work() holding the slot's lock for a call in the session: a token
// that left while the call waited for the lock took the session with it,
// CKR_DEVICE_REMOVED.
template <typename Work>
CK_RV WithSessionSlotLock(const CP11Session& session, CSlot* slot, Work work) {
  return WithSlotLock(slot, [&]() -> CK_RV {
    if (session.GetConnection() != slot->GetConnection()) return CKR_DEVICE_REMOVED;
    return work();
  });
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
  std::shared_ptr<CP11Session> session;
  CSlot* slot = nullptr;
  CK_RV rv = FindSessionAndSlot(hSession, &session, &slot);
  if (rv != CKR_OK) return rv;
  return WithSessionSlotLock(*session, slot, [&]() -> CK_RV {
    if (refresh) {
      const CK_RV refreshed = slot->RefreshObjects();
      if (refreshed != CKR_OK) return refreshed;
    }
    return work(*session, *slot);
  });
}

// The frame of the cryptographic calls: no initialised test, the session
// and its slot, the slot locked, its objects not refreshed.
template <typename Work>
CK_RV WithOperationSession(CK_SESSION_HANDLE hSession, Work work) {
  return WithLockedSession(hSession, false, work);
}

// The state a session shows now, read into a zeroed record.
CK_STATE SessionStateOf(CSlot* slot, const CP11Session& session);

inline bool IsUserState(CK_STATE state) {
  return state == CKS_RO_USER_FUNCTIONS || state == CKS_RW_USER_FUNCTIONS;
}

// The role rules of private-key use. At the start of an operation: a
// token key needs the user, a session key any role but the security
// officer. At its use: the user, whatever the key.
// A refusal at use ends the operation of that bit (kOperationDecrypt or
// kOperationSign), as any failure of the call does; without one running
// there is nothing to refuse: CKR_OPERATION_NOT_INITIALIZED.
CK_RV CheckKeyRoleAtInit(CSlot& slot, CP11Session& session, CK_OBJECT_HANDLE hKey);
CK_RV CheckKeyRoleAtUse(CSlot& slot, CP11Session& session, uint64_t operation);

// A key serves an operation only while its usage attribute for it
// (CKA_SIGN, CKA_DECRYPT, ...) is true: CKR_KEY_FUNCTION_NOT_PERMITTED
// otherwise. An unknown handle or an object that is no key is left to the
// operation's own checks.
CK_RV CheckKeyUse(CSlot& slot, CK_OBJECT_HANDLE hKey, CK_ATTRIBUTE_TYPE use);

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

CK_RV P11EncryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                     CK_OBJECT_HANDLE hKey);
CK_RV P11Encrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                 CK_BYTE_PTR pEncryptedData, CK_ULONG_PTR pulEncryptedDataLen);
CK_RV P11EncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,
                       CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen);
CK_RV P11EncryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastEncryptedPart,
                      CK_ULONG_PTR pulLastEncryptedPartLen);
CK_RV P11DecryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                     CK_OBJECT_HANDLE hKey);
CK_RV P11Decrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData,
                 CK_ULONG ulEncryptedDataLen, CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen);
CK_RV P11DecryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart,
                       CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen);
CK_RV P11DecryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastPart,
                      CK_ULONG_PTR pulLastPartLen);
CK_RV P11DigestInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism);
CK_RV P11Digest(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen);
CK_RV P11DigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen);
CK_RV P11DigestFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen);

CK_RV P11SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey);
CK_RV P11Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
              CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen);
CK_RV P11SignUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen);
CK_RV P11SignFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature,
                   CK_ULONG_PTR pulSignatureLen);
CK_RV P11SignRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                         CK_OBJECT_HANDLE hKey);
CK_RV P11SignRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                     CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen);
CK_RV P11VerifyInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                    CK_OBJECT_HANDLE hKey);
CK_RV P11Verify(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen);
CK_RV P11VerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen);
CK_RV P11VerifyFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen);
CK_RV P11VerifyRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                           CK_OBJECT_HANDLE hKey);
CK_RV P11VerifyRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature,
                       CK_ULONG ulSignatureLen, CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen);

CK_RV P11GenerateKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                     CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phKey);
CK_RV P11GenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                         CK_ATTRIBUTE_PTR pPublicKeyTemplate, CK_ULONG ulPublicKeyAttributeCount,
                         CK_ATTRIBUTE_PTR pPrivateKeyTemplate,
                         CK_ULONG ulPrivateKeyAttributeCount, CK_OBJECT_HANDLE_PTR phPublicKey,
                         CK_OBJECT_HANDLE_PTR phPrivateKey);
CK_RV P11WrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                 CK_OBJECT_HANDLE hWrappingKey, CK_OBJECT_HANDLE hKey, CK_BYTE_PTR pWrappedKey,
                 CK_ULONG_PTR pulWrappedKeyLen);
CK_RV P11UnwrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                   CK_OBJECT_HANDLE hUnwrappingKey, CK_BYTE_PTR pWrappedKey,
                   CK_ULONG ulWrappedKeyLen, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulAttributeCount,
                   CK_OBJECT_HANDLE_PTR phKey);

// The wrapping (wrap true) or unwrapping key's template against the key:
// every entry of its CKA_WRAP_TEMPLATE or CKA_UNWRAP_TEMPLATE must be an
// attribute of the key with the same value. No template asks nothing.
CK_RV CheckWrapTemplate(const CP11ObjBase* wrappingKey, const CP11ObjBase* key, bool wrap);
CK_RV CheckWrapTemplateByHandles(CSlot& slot, CK_OBJECT_HANDLE hWrappingKey,
                                 CK_OBJECT_HANDLE hKey);
CK_RV CheckUnwrapTemplateByHandles(CSlot& slot, CK_OBJECT_HANDLE hUnwrappingKey,
                                   CK_OBJECT_HANDLE hKey);
// The first entry of that type; CKR_TEMPLATE_INCOMPLETE when there is none.
CK_RV FindTemplateAttribute(const CK_ATTRIBUTE* pTemplate, CK_ULONG count, CK_ATTRIBUTE_TYPE type,
                            const CK_ATTRIBUTE** found);

#endif
