// Signing and verification with their recover forms. C_Sign hands the
// data to the key for hashing on the host; a token key then has the token
// sign, which may wait for its button.
#include "p11_frame.h"

// Drives signing, verification and their recover forms as operations kept in the CP11Session
// between calls. Each exported C_ function wraps its P11 counterpart in RunGuarded, and that one
// uses WithOperationSession to turn the handle into a session and slot. An Init call checks the
// key against the wanted use and stores mechanism and key in the session; the later calls carry no
// key handle and depend on that Init. Data is then processed in one call, or by Update calls
// closed with a Final; the recover forms have the single call only.
CK_RV P11SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  // Tested before the session lookup, so a null mechanism combined with a bad handle answers
  // CKR_ARGUMENTS_BAD.
  if (pMechanism == nullptr) return CKR_ARGUMENTS_BAD;
  return WithOperationSession(hSession, [&](CP11Session& session, CSlot& slot) {
    // Two checks must pass before the session is touched: the key's role for this session, then
    // its CKA_SIGN use. The first failure is returned and SignInit is not called, so a refused key
    // starts no operation.
    CK_RV rv = CheckKeyRoleAtInit(slot, session, hKey);
    if (rv == CKR_OK) rv = CheckKeyUse(slot, hKey, CKA_SIGN);
    if (rv != CKR_OK) return rv;
    return session.SignInit(session.GetSlotId(), pMechanism, hKey);
  });
}

CK_RV P11Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
              CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) {
  return WithOperationSession(hSession, [&](CP11Session& session, CSlot& slot) {
    // The role is checked again at use because the login state can change between C_SignInit and
    // C_Sign. No key handle is passed in, so the check is given the operation kind,
    // kOperationSign, and the session instead.
    CK_RV rv = CheckKeyRoleAtUse(slot, session, kOperationSign);
    if (rv != CKR_OK) return rv;
    return session.Sign(session.GetSlotId(), pData, ulDataLen, pSignature, pulSignatureLen, true);
  });
}

// Needs no slot, only the session: the part is added to the operation begun by P11SignInit. Parts
// must arrive in message order, and P11SignFinal then produces the signature over all of them.
CK_RV P11SignUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
  return WithOperationSession(hSession, [&](CP11Session& session, CSlot&) {
    return session.SignUpdate(pPart, ulPartLen);
  });
}

// Ends the multi-part path. The buffer and length pointer go to the session as given, so a size
// query or a short buffer is answered there.
CK_RV P11SignFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature,
                   CK_ULONG_PTR pulSignatureLen) {
  return WithOperationSession(hSession, [&](CP11Session& session, CSlot&) {
    return session.SignFinal(pSignature, pulSignatureLen);
  });
}

// Follows P11SignInit but tests CKA_SIGN_RECOVER, a separate attribute: a key that allows only
// CKA_SIGN does not pass for this operation. CheckKeyRoleAtInit is not part of this path.
CK_RV P11SignRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                         CK_OBJECT_HANDLE hKey) {
  if (pMechanism == nullptr) return CKR_ARGUMENTS_BAD;
  return WithOperationSession(hSession, [&](CP11Session& session, CSlot& slot) {
    const CK_RV rv = CheckKeyUse(slot, hKey, CKA_SIGN_RECOVER);
    if (rv != CKR_OK) return rv;
    return session.SignRecoverInit(session.GetSlotId(), pMechanism, hKey);
  });
}

// Takes the whole input at once, since there is no update or final call for the recover form. The
// key is the one P11SignRecoverInit gave the session.
CK_RV P11SignRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                     CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) {
  return WithOperationSession(hSession, [&](CP11Session& session, CSlot&) {
    return session.SignRecover(session.GetSlotId(), pData, ulDataLen, pSignature,
                               pulSignatureLen);
  });
}

// Verification checks only the key's CKA_VERIFY use; the role checks of the signing path do not
// apply here.
CK_RV P11VerifyInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                    CK_OBJECT_HANDLE hKey) {
  if (pMechanism == nullptr) return CKR_ARGUMENTS_BAD;
  return WithOperationSession(hSession, [&](CP11Session& session, CSlot& slot) {
    const CK_RV rv = CheckKeyUse(slot, hKey, CKA_VERIFY);
    if (rv != CKR_OK) return rv;
    return session.VerifyInit(session.GetSlotId(), pMechanism, hKey);
  });
}

// The signature is input here, so its length comes by value, unlike in P11Sign, where the length
// pointer also carries a result back.
CK_RV P11Verify(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen) {
  return WithOperationSession(hSession, [&](CP11Session& session, CSlot&) {
    return session.Verify(session.GetSlotId(), pData, ulDataLen, pSignature, ulSignatureLen);
  });
}

// Counterpart of P11SignUpdate: the parts may be cut differently from those used for signing, but
// their bytes must join to the same message.
CK_RV P11VerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
  return WithOperationSession(hSession, [&](CP11Session& session, CSlot&) {
    return session.VerifyUpdate(pPart, ulPartLen);
  });
}

// The signature is supplied only at this point, after all parts; the return code is the sole
// result of the comparison.
CK_RV P11VerifyFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen) {
  return WithOperationSession(hSession, [&](CP11Session& session, CSlot&) {
    return session.VerifyFinal(pSignature, ulSignatureLen);
  });
}

// Uses CKA_VERIFY_RECOVER, so permission for plain CKA_VERIFY is not enough. As in the other Init
// functions, a failed check returns before the session call.
CK_RV P11VerifyRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                           CK_OBJECT_HANDLE hKey) {
  if (pMechanism == nullptr) return CKR_ARGUMENTS_BAD;
  return WithOperationSession(hSession, [&](CP11Session& session, CSlot& slot) {
    const CK_RV rv = CheckKeyUse(slot, hKey, CKA_VERIFY_RECOVER);
    if (rv != CKR_OK) return rv;
    return session.VerifyRecoverInit(session.GetSlotId(), pMechanism, hKey);
  });
}

// The direction is reversed compared with P11Verify: the signature is the input and pData receives
// the data recovered from it, which is why the data length is a pointer.
CK_RV P11VerifyRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature,
                       CK_ULONG ulSignatureLen, CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen) {
  return WithOperationSession(hSession, [&](CP11Session& session, CSlot&) {
    return session.VerifyRecover(session.GetSlotId(), pSignature, ulSignatureLen, pData,
                                 pulDataLen);
  });
}

VO_P11_EXPORT CK_RV C_SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                               CK_OBJECT_HANDLE hKey) {
  // The lambda captures the parameters by reference, which holds because RunGuarded yields its
  // result before this function returns. The other exports here rely on the same.
  return RunGuarded([&] { return P11SignInit(hSession, pMechanism, hKey); });
}

VO_P11_EXPORT CK_RV C_Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                           CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) {
  return RunGuarded(
      [&] { return P11Sign(hSession, pData, ulDataLen, pSignature, pulSignatureLen); });
}

VO_P11_EXPORT CK_RV C_SignUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart,
                                 CK_ULONG ulPartLen) {
  return RunGuarded([&] { return P11SignUpdate(hSession, pPart, ulPartLen); });
}

VO_P11_EXPORT CK_RV C_SignFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature,
                                CK_ULONG_PTR pulSignatureLen) {
  return RunGuarded([&] { return P11SignFinal(hSession, pSignature, pulSignatureLen); });
}

VO_P11_EXPORT CK_RV C_SignRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                      CK_OBJECT_HANDLE hKey) {
  return RunGuarded([&] { return P11SignRecoverInit(hSession, pMechanism, hKey); });
}

VO_P11_EXPORT CK_RV C_SignRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData,
                                  CK_ULONG ulDataLen, CK_BYTE_PTR pSignature,
                                  CK_ULONG_PTR pulSignatureLen) {
  return RunGuarded(
      [&] { return P11SignRecover(hSession, pData, ulDataLen, pSignature, pulSignatureLen); });
}

VO_P11_EXPORT CK_RV C_VerifyInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                 CK_OBJECT_HANDLE hKey) {
  return RunGuarded([&] { return P11VerifyInit(hSession, pMechanism, hKey); });
}

VO_P11_EXPORT CK_RV C_Verify(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                             CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen) {
  return RunGuarded(
      [&] { return P11Verify(hSession, pData, ulDataLen, pSignature, ulSignatureLen); });
}

VO_P11_EXPORT CK_RV C_VerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart,
                                   CK_ULONG ulPartLen) {
  return RunGuarded([&] { return P11VerifyUpdate(hSession, pPart, ulPartLen); });
}

VO_P11_EXPORT CK_RV C_VerifyFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature,
                                  CK_ULONG ulSignatureLen) {
  return RunGuarded([&] { return P11VerifyFinal(hSession, pSignature, ulSignatureLen); });
}

VO_P11_EXPORT CK_RV C_VerifyRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                        CK_OBJECT_HANDLE hKey) {
  return RunGuarded([&] { return P11VerifyRecoverInit(hSession, pMechanism, hKey); });
}

VO_P11_EXPORT CK_RV C_VerifyRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature,
                                    CK_ULONG ulSignatureLen, CK_BYTE_PTR pData,
                                    CK_ULONG_PTR pulDataLen) {
  return RunGuarded([&] {
    return P11VerifyRecover(hSession, pSignature, ulSignatureLen, pData, pulDataLen);
  });
}
