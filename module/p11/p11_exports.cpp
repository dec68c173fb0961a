// The module's function table and the functions it does not offer.
#include "p11_frame.h"

namespace {
// Static storage starts the table zeroed, so its entries are null until C_GetFunctionList fills
// them in. Callers receive a pointer to this very object, not a copy, so it has to live as long as
// the module is loaded.
CK_FUNCTION_LIST g_functionList;
}

// Refuses without reading an argument or touching the environment, as the other stubs below do: a
// bad session handle gets the same answer as a good one. The length is not written either, so a
// size query with a null buffer yields no size.
VO_P11_EXPORT CK_RV C_GetOperationState(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}

VO_P11_EXPORT CK_RV C_SetOperationState(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_OBJECT_HANDLE,
                                        CK_OBJECT_HANDLE) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}

// Refused before the session is looked up, so a digest running in it is left as it was.
VO_P11_EXPORT CK_RV C_DigestKey(CK_SESSION_HANDLE, CK_OBJECT_HANDLE) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}

// Like the three combined calls after it, this neither advances nor ends either of the two
// operations it names.
VO_P11_EXPORT CK_RV C_DigestEncryptUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                                          CK_ULONG_PTR) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}

VO_P11_EXPORT CK_RV C_DecryptDigestUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                                          CK_ULONG_PTR) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}

VO_P11_EXPORT CK_RV C_SignEncryptUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                                        CK_ULONG_PTR) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}

VO_P11_EXPORT CK_RV C_DecryptVerifyUpdate(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR,
                                          CK_ULONG_PTR) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}

// The new key's handle is not written, so the caller's variable keeps whatever it held.
VO_P11_EXPORT CK_RV C_DeriveKey(CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE,
                                CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}

VO_P11_EXPORT CK_RV C_GetFunctionStatus(CK_SESSION_HANDLE) { return CKR_FUNCTION_NOT_SUPPORTED; }

VO_P11_EXPORT CK_RV C_CancelFunction(CK_SESSION_HANDLE) { return CKR_FUNCTION_NOT_SUPPORTED; }

// Works before C_Initialize and does not start the environment, since a host fetches this table
// first to find C_Initialize in it. Each successful call stores the same values again and hands
// out the same address.
VO_P11_EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList) {
  if (ppFunctionList == nullptr) return CKR_ARGUMENTS_BAD;
  CK_FUNCTION_LIST& list = g_functionList;
  list.version.major = VO_CRYPTOKI_VERSION_MAJOR;
  list.version.minor = VO_CRYPTOKI_VERSION_MINOR;
// Member and function share a name, so VO_ENTRY(C_Sign) becomes list.C_Sign = C_Sign. A function
// left out of the list below would still compile, but its entry would stay null.
#define VO_ENTRY(name) list.name = name
  VO_ENTRY(C_Initialize);
  VO_ENTRY(C_Finalize);
  VO_ENTRY(C_GetInfo);
  VO_ENTRY(C_GetFunctionList);
  VO_ENTRY(C_GetSlotList);
  VO_ENTRY(C_GetSlotInfo);
  VO_ENTRY(C_GetTokenInfo);
  VO_ENTRY(C_GetMechanismList);
  VO_ENTRY(C_GetMechanismInfo);
  VO_ENTRY(C_InitToken);
  VO_ENTRY(C_InitPIN);
  VO_ENTRY(C_SetPIN);
  VO_ENTRY(C_OpenSession);
  VO_ENTRY(C_CloseSession);
  VO_ENTRY(C_CloseAllSessions);
  VO_ENTRY(C_GetSessionInfo);
  // Refused functions are entered too: a host calling through the table gets
  // CKR_FUNCTION_NOT_SUPPORTED instead of jumping through a null pointer.
  VO_ENTRY(C_GetOperationState);
  VO_ENTRY(C_SetOperationState);
  VO_ENTRY(C_Login);
  VO_ENTRY(C_Logout);
  VO_ENTRY(C_CreateObject);
  VO_ENTRY(C_CopyObject);
  VO_ENTRY(C_DestroyObject);
  VO_ENTRY(C_GetObjectSize);
  VO_ENTRY(C_GetAttributeValue);
  VO_ENTRY(C_SetAttributeValue);
  VO_ENTRY(C_FindObjectsInit);
  VO_ENTRY(C_FindObjects);
  VO_ENTRY(C_FindObjectsFinal);
  VO_ENTRY(C_EncryptInit);
  VO_ENTRY(C_Encrypt);
  VO_ENTRY(C_EncryptUpdate);
  VO_ENTRY(C_EncryptFinal);
  VO_ENTRY(C_DecryptInit);
  VO_ENTRY(C_Decrypt);
  VO_ENTRY(C_DecryptUpdate);
  VO_ENTRY(C_DecryptFinal);
  VO_ENTRY(C_DigestInit);
  VO_ENTRY(C_Digest);
  VO_ENTRY(C_DigestUpdate);
  VO_ENTRY(C_DigestKey);
  VO_ENTRY(C_DigestFinal);
  VO_ENTRY(C_SignInit);
  VO_ENTRY(C_Sign);
  VO_ENTRY(C_SignUpdate);
  VO_ENTRY(C_SignFinal);
  VO_ENTRY(C_SignRecoverInit);
  VO_ENTRY(C_SignRecover);
  VO_ENTRY(C_VerifyInit);
  VO_ENTRY(C_Verify);
  VO_ENTRY(C_VerifyUpdate);
  VO_ENTRY(C_VerifyFinal);
  VO_ENTRY(C_VerifyRecoverInit);
  VO_ENTRY(C_VerifyRecover);
  VO_ENTRY(C_DigestEncryptUpdate);
  VO_ENTRY(C_DecryptDigestUpdate);
  VO_ENTRY(C_SignEncryptUpdate);
  VO_ENTRY(C_DecryptVerifyUpdate);
  VO_ENTRY(C_GenerateKey);
  VO_ENTRY(C_GenerateKeyPair);
  VO_ENTRY(C_WrapKey);
  VO_ENTRY(C_UnwrapKey);
  VO_ENTRY(C_DeriveKey);
  VO_ENTRY(C_SeedRandom);
  VO_ENTRY(C_GenerateRandom);
  VO_ENTRY(C_GetFunctionStatus);
  VO_ENTRY(C_CancelFunction);
  VO_ENTRY(C_WaitForSlotEvent);
#undef VO_ENTRY
  *ppFunctionList = &list;
  return CKR_OK;
}
