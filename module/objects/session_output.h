// The output and ending rules that every session operation shares.
#ifndef VO_OBJECTS_SESSION_OUTPUT_H
#define VO_OBJECTS_SESSION_OUTPUT_H

#include "vo_cryptoki.h"

// Answers a result's length by the PKCS#11 rules: a null output asks for
// it, a short one is refused with it. True when the caller may write.
inline bool OutputFits(unsigned char* out, CK_ULONG* outLength, CK_ULONG needed, CK_RV* rv) {
  if (out == nullptr) {
    *outLength = needed;
    *rv = CKR_OK;
    return false;
  }
  if (*outLength < needed) {
    *outLength = needed;
    *rv = CKR_BUFFER_TOO_SMALL;
    return false;
  }
  return true;
}

// A key's answer for an output whose room the session has checked, or for
// a buffer of the session's own: a short buffer there is the key's or the
// token's fault, not a request to come again with more room. Every other
// answer, the token's own among them, goes to the caller as it is.
inline CK_RV AnswerForCheckedRoom(CK_RV rv) {
  return rv == CKR_BUFFER_TOO_SMALL ? CKR_GENERAL_ERROR : rv;
}

// A running operation ends on every failure except the answers that ask
// the caller to come again.
inline bool EndsOperation(CK_RV rv) {
  return rv != CKR_OK && rv != CKR_BUFFER_TOO_SMALL && rv != CKR_OPERATION_NOT_INITIALIZED;
}

#endif
