// Encryption, decryption and digests. These calls work in every session
// that still exists, C_Initialize or not; the session runs the operation
// under its slot's lock.
#include "p11_frame.h"

namespace {

// The application's own encryption: whatever C_WrapKey left running is
// not C_WrapKey's any more once the application touches it.
template <typename Work>
CK_RV WithApplicationEncryption(CK_SESSION_HANDLE hSession, Work work) {
  // The lambda adds one step to WithOperationSession and otherwise passes on the same session and
  // slot, so work written for one helper also fits the other.
  return WithOperationSession(hSession, [&](CP11Session& session, CSlot& slot) {
    // Cleared before the work and whatever its result: an init that is then refused for its key
    // has still taken the encryption away from C_WrapKey.
    session.ClearWrapInProgress();
    return work(session, slot);
  });
}

}  // namespace

// A null mechanism is answered before the session is looked up, so that refusal leaves C_WrapKey's
// mark as it was. The key is checked only once the session and its slot are at hand.
CK_RV P11EncryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                     CK_OBJECT_HANDLE hKey) {
  if (pMechanism == nullptr) return CKR_ARGUMENTS_BAD;
  return WithApplicationEncryption(hSession, [&](CP11Session& session, CSlot& slot) {
    // The key has to pass for CKA_ENCRYPT before the session sees it. A refusal returns here
    // without calling session.EncryptInit, so this function starts no operation with a refused
    // key.
    const CK_RV rv = CheckKeyUse(slot, hKey, CKA_ENCRYPT);
    if (rv != CKR_OK) return rv;
    return session.EncryptInit(pMechanism, hKey);
  });
}

// No key handle arrives here, so the check made at the init is not repeated. Pointers and lengths
// go on untested: a null pEncryptedData, Cryptoki's way of asking for the output size, is left to
// session.Encrypt.
CK_RV P11Encrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                 CK_BYTE_PTR pEncryptedData, CK_ULONG_PTR pulEncryptedDataLen) {
  return WithApplicationEncryption(hSession, [&](CP11Session& session, CSlot&) {
    return session.Encrypt(session.GetSlotId(), pData, ulDataLen, pEncryptedData,
                           pulEncryptedDataLen);
  });
}

CK_RV P11EncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,
                       CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen) {
  // The mark is cleared at each part and not just at the init, so an application that goes
  // straight to an update while C_WrapKey's encryption is running takes that one over too.
  return WithApplicationEncryption(hSession, [&](CP11Session& session, CSlot&) {
    return session.EncryptUpdate(pPart, ulPartLen, pEncryptedPart, pulEncryptedPartLen);
  });
}

CK_RV P11EncryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastEncryptedPart,
                      CK_ULONG_PTR pulLastEncryptedPartLen) {
  // A final call alone also counts as the application's touch, even with no update before it.
  return WithApplicationEncryption(hSession, [&](CP11Session& session, CSlot&) {
    return session.EncryptFinal(pLastEncryptedPart, pulLastEncryptedPartLen);
  });
}

// Goes to WithOperationSession directly, because a decryption has no claim on what C_WrapKey left
// running; its mark stays. The key passes two checks here, where encryption makes one.
CK_RV P11DecryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                     CK_OBJECT_HANDLE hKey) {
  if (pMechanism == nullptr) return CKR_ARGUMENTS_BAD;
  return WithOperationSession(hSession, [&](CP11Session& session, CSlot& slot) {
    // The first failure decides the result: CKA_DECRYPT is looked at only after the role check has
    // passed, so a key that would fail both reports the role's error.
    CK_RV rv = CheckKeyRoleAtInit(slot, session, hKey);
    if (rv == CKR_OK) rv = CheckKeyUse(slot, hKey, CKA_DECRYPT);
    if (rv != CKR_OK) return rv;
    return session.DecryptInit(pMechanism, hKey);
  });
}

CK_RV P11Decrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData,
                 CK_ULONG ulEncryptedDataLen, CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen) {
  return WithOperationSession(hSession, [&](CP11Session& session, CSlot& slot) {
    // The caller names no key at this step, so the role check takes kOperationDecrypt in place of
    // a handle. A refusal returns before session.Decrypt is reached, with neither pData nor
    // *pulDataLen written here.
    CK_RV rv = CheckKeyRoleAtUse(slot, session, kOperationDecrypt);
    if (rv != CKR_OK) return rv;
    return session.Decrypt(session.GetSlotId(), pEncryptedData, ulEncryptedDataLen, pData,
                           pulDataLen);
  });
}

CK_RV P11DecryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart,
                       CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen) {
  return WithOperationSession(hSession, [&](CP11Session& session, CSlot&) {
    return session.DecryptUpdate(pEncryptedPart, ulEncryptedPartLen, pPart, pulPartLen);
  });
}

CK_RV P11DecryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastPart,
                      CK_ULONG_PTR pulLastPartLen) {
  return WithOperationSession(hSession, [&](CP11Session& session, CSlot&) {
    return session.DecryptFinal(pLastPart, pulLastPartLen);
  });
}

// A digest has no key, so there is no role or use to check and the slot goes unnamed in the
// lambdas below. C_WrapKey's mark is not touched either.
CK_RV P11DigestInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism) {
  if (pMechanism == nullptr) return CKR_ARGUMENTS_BAD;
  return WithOperationSession(hSession, [&](CP11Session& session, CSlot&) {
    return session.DigestInit(pMechanism);
  });
}

// Takes the whole input at once; P11DigestUpdate and P11DigestFinal do the same work in steps. A
// null pDigest reaches the session as it came.
CK_RV P11Digest(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen) {
  return WithOperationSession(hSession, [&](CP11Session& session, CSlot&) {
    return session.Digest(pData, ulDataLen, pDigest, pulDigestLen);
  });
}

// Nothing comes out before P11DigestFinal, so the running digest has to stay in the session
// between calls.
CK_RV P11DigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
  return WithOperationSession(hSession, [&](CP11Session& session, CSlot&) {
    return session.DigestUpdate(pPart, ulPartLen);
  });
}

CK_RV P11DigestFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen) {
  return WithOperationSession(hSession, [&](CP11Session& session, CSlot&) {
    return session.DigestFinal(pDigest, pulDigestLen);
  });
}

// The exported functions from here on hold no logic of their own: each passes its arguments
// unchanged to its P11 namesake inside RunGuarded. A change of behaviour belongs in the P11
// function.
VO_P11_EXPORT CK_RV C_EncryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                  CK_OBJECT_HANDLE hKey) {
  return RunGuarded([&] { return P11EncryptInit(hSession, pMechanism, hKey); });
}

VO_P11_EXPORT CK_RV C_Encrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                              CK_BYTE_PTR pEncryptedData, CK_ULONG_PTR pulEncryptedDataLen) {
  // Capturing by reference is enough, since the lambda's result is what this call returns and the
  // arguments outlive it.
  return RunGuarded([&] {
    return P11Encrypt(hSession, pData, ulDataLen, pEncryptedData, pulEncryptedDataLen);
  });
}

VO_P11_EXPORT CK_RV C_EncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart,
                                    CK_ULONG ulPartLen, CK_BYTE_PTR pEncryptedPart,
                                    CK_ULONG_PTR pulEncryptedPartLen) {
  return RunGuarded([&] {
    return P11EncryptUpdate(hSession, pPart, ulPartLen, pEncryptedPart, pulEncryptedPartLen);
  });
}

VO_P11_EXPORT CK_RV C_EncryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastEncryptedPart,
                                   CK_ULONG_PTR pulLastEncryptedPartLen) {
  return RunGuarded(
      [&] { return P11EncryptFinal(hSession, pLastEncryptedPart, pulLastEncryptedPartLen); });
}

VO_P11_EXPORT CK_RV C_DecryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                  CK_OBJECT_HANDLE hKey) {
  // Even the null mechanism test runs inside the guard, in P11DecryptInit.
  return RunGuarded([&] { return P11DecryptInit(hSession, pMechanism, hKey); });
}

VO_P11_EXPORT CK_RV C_Decrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData,
                              CK_ULONG ulEncryptedDataLen, CK_BYTE_PTR pData,
                              CK_ULONG_PTR pulDataLen) {
  return RunGuarded([&] {
    return P11Decrypt(hSession, pEncryptedData, ulEncryptedDataLen, pData, pulDataLen);
  });
}

VO_P11_EXPORT CK_RV C_DecryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart,
                                    CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart,
                                    CK_ULONG_PTR pulPartLen) {
  return RunGuarded([&] {
    return P11DecryptUpdate(hSession, pEncryptedPart, ulEncryptedPartLen, pPart, pulPartLen);
  });
}

VO_P11_EXPORT CK_RV C_DecryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastPart,
                                   CK_ULONG_PTR pulLastPartLen) {
  return RunGuarded([&] { return P11DecryptFinal(hSession, pLastPart, pulLastPartLen); });
}

VO_P11_EXPORT CK_RV C_DigestInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism) {
  return RunGuarded([&] { return P11DigestInit(hSession, pMechanism); });
}

VO_P11_EXPORT CK_RV C_Digest(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                             CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen) {
  return RunGuarded([&] { return P11Digest(hSession, pData, ulDataLen, pDigest, pulDigestLen); });
}

VO_P11_EXPORT CK_RV C_DigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart,
                                   CK_ULONG ulPartLen) {
  return RunGuarded([&] { return P11DigestUpdate(hSession, pPart, ulPartLen); });
}

VO_P11_EXPORT CK_RV C_DigestFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pDigest,
                                  CK_ULONG_PTR pulDigestLen) {
  return RunGuarded([&] { return P11DigestFinal(hSession, pDigest, pulDigestLen); });
}
