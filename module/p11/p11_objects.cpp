// Creating, destroying, reading, changing and finding objects.
#include <cstring>
#include <vector>

#include "p11_frame.h"
#include "rsa_key_objects.h"

namespace {

// Object calls check their arguments, then do their work on the slot or session inside
// WithLockedSession. Reading and changing attributes share one more frame, WithAttributeSession,
// which shuts out SO sessions and hands the session state to the work. A change is checked entry
// by entry against the object's present attributes before anything is written. Searching keeps its
// position in the session, so C_FindObjectsInit comes first, then C_FindObjects as often as
// needed, then C_FindObjectsFinal.
bool IsPublicState(CK_STATE state) {
  return state == CKS_RO_PUBLIC_SESSION || state == CKS_RW_PUBLIC_SESSION;
}

// The frame both attribute calls share: an SO session reads and writes no
// attributes.
template <typename Work>
CK_RV WithAttributeSession(CK_SESSION_HANDLE hSession, const CK_ATTRIBUTE* pTemplate,
                           CK_ULONG ulCount, Work work) {
  if (!IsLibraryInitialized()) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (pTemplate == nullptr && ulCount > 0) return CKR_ARGUMENTS_BAD;
  return WithLockedSession(hSession, true, [&](CP11Session& session, CSlot& slot) -> CK_RV {
    // Read once under the lock and passed on, so the test here and the checks in work judge the
    // same state.
    const CK_STATE state = SessionStateOf(&slot, session);
    // An SO session is answered as an invalid handle, not with a login error.
    if (state == CKS_RW_SO_FUNCTIONS) return CKR_SESSION_HANDLE_INVALID;
    return work(session, slot, state);
  });
}

// One boolean of the object, or the default when it cannot be read.
bool ObjectBool(CP11Session& session, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_TYPE type,
                bool fallback) {
  unsigned char value = 0;
  // The fallback decides what a missing attribute means, so each caller picks the value that suits
  // its own rule.
  if (session.GetObjectBoolAttribute(hObject, type, &value) != CKR_OK) return fallback;
  return value != 0;
}

// The types an application may change on a certificate; other classes
// have no such list.
CK_RV CheckCertificateEntry(CK_ULONG certificateType, CK_ATTRIBUTE_TYPE type) {
  // CKA_ID can be changed on an X.509 certificate, for example, whereas CKA_LABEL is answered with
  // CKR_ATTRIBUTE_READ_ONLY.
  if (certificateType == CKC_X_509) {
    return type == CKA_ID || type == CKA_ISSUER || type == CKA_SERIAL_NUMBER
               ? CKR_OK
               : CKR_ATTRIBUTE_READ_ONLY;
  }
  if (certificateType == CKC_X_509_ATTR_CERT) {
    return type == CKA_AC_ISSUER || type == CKA_ATTR_TYPES || type == CKA_SERIAL_NUMBER
               ? CKR_OK
               : CKR_ATTRIBUTE_READ_ONLY;
  }
  // Any other certificate type has no changeable attributes, and the object itself is refused.
  return CKR_OBJECT_HANDLE_INVALID;
}

// The value of a CKA_SENSITIVE, CKA_EXTRACTABLE or CKA_WRAP_WITH_TRUSTED entry.
CK_RV EntryBool(const CK_ATTRIBUTE& entry, bool* value) {
  if (entry.pValue == nullptr) return CKR_ARGUMENTS_BAD;
  // The length must be exactly one CK_BBOOL, which is one byte: a true value sent as a four-byte
  // number is refused, not cut down.
  if (entry.ulValueLen != sizeof(CK_BBOOL)) return CKR_ATTRIBUTE_VALUE_INVALID;
  *value = *static_cast<const CK_BBOOL*>(entry.pValue) != CK_FALSE;
  return CKR_OK;
}

// Looks through the whole template and writes nothing, so one forbidden entry rejects the call
// before an earlier entry has taken effect. Each entry is judged against the object as it stands,
// not against other entries, which is why the caller refuses repeated types first.
CK_RV CheckChanges(CP11Session& session, CSlot& slot, CK_OBJECT_HANDLE hObject,
                   const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount) {
  CP11ObjBase* object = slot.FindObject(hObject);
  CK_ULONG objectClass = 0;
  const CP11ObjAttr* classAttribute = object != nullptr ? object->GetAttribute(CKA_CLASS) : nullptr;
  // An unknown handle and an object without a readable class are treated alike, and object is
  // known to be non-null from here on.
  if (classAttribute == nullptr || !classAttribute->GetULong(&objectClass))
    return CKR_OBJECT_HANDLE_INVALID;
  CK_ULONG certificateType = 0;
  const bool isCertificate = objectClass == CKO_CERTIFICATE;
  // Read once ahead of the loop, because each entry on a certificate is checked against the list
  // for its type.
  if (isCertificate) {
    const CP11ObjAttr* typeAttribute = object->GetAttribute(CKA_CERTIFICATE_TYPE);
    if (typeAttribute == nullptr || !typeAttribute->GetULong(&certificateType))
      return CKR_OBJECT_HANDLE_INVALID;
  }
  // The fallbacks are the unrestricted values, so an attribute the object lacks blocks no change
  // in the loop below.
  const bool sensitive = ObjectBool(session, hObject, CKA_SENSITIVE, false);
  const bool extractable = ObjectBool(session, hObject, CKA_EXTRACTABLE, true);
  const bool wrapWithTrusted = ObjectBool(session, hObject, CKA_WRAP_WITH_TRUSTED, false);
  for (CK_ULONG i = 0; i < ulCount; ++i) {
    const CK_ATTRIBUTE& entry = pTemplate[i];
    if (entry.type == CKA_SENSITIVE || entry.type == CKA_EXTRACTABLE ||
        entry.type == CKA_WRAP_WITH_TRUSTED) {
      bool value = false;
      CK_RV rv = EntryBool(entry, &value);
      if (rv != CKR_OK) return rv;
      // These three attributes move one way only, towards more protection. CKA_SENSITIVE may go
      // from false to true but not back, and CKA_EXTRACTABLE from true to false but not back;
      // CKA_WRAP_WITH_TRUSTED behaves like CKA_SENSITIVE. Sending the value already held passes
      // this test.
      if (entry.type == CKA_SENSITIVE && !value && sensitive) return CKR_ATTRIBUTE_READ_ONLY;
      if (entry.type == CKA_EXTRACTABLE && value && !extractable) return CKR_ATTRIBUTE_READ_ONLY;
      if (entry.type == CKA_WRAP_WITH_TRUSTED && !value && wrapWithTrusted)
        return CKR_ATTRIBUTE_READ_ONLY;
    }
    // A key's material and origin, and where any object lives, are fixed.
    if (!object->IsModifiable(entry.type)) return CKR_ATTRIBUTE_READ_ONLY;
    // Comes on top of the general rule: a certificate attribute must be modifiable and also on the
    // list for its type.
    if (isCertificate) {
      CK_RV rv = CheckCertificateEntry(certificateType, entry.type);
      if (rv != CKR_OK) return rv;
    }
  }
  return CKR_OK;
}

}  // namespace

CK_RV P11CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                      CK_OBJECT_HANDLE_PTR phObject) {
  if (!IsLibraryInitialized()) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (phObject == nullptr || (pTemplate == nullptr && ulCount > 0)) return CKR_ARGUMENTS_BAD;
  // The two template checks are chained, so a repeated attribute is reported ahead of an overlong
  // number, and neither needs the session.
  CK_RV rv = RefuseRepeatedAttributes(pTemplate, ulCount);
  // Numbers longer than any key holds are refused by their lengths alone,
  // before the token is held.
  if (rv == CKR_OK) rv = CP11Obj_RSAPrvKey::RefuseOverlongNumbers(pTemplate, ulCount);
  if (rv != CKR_OK) return rv;
  return WithLockedSession(hSession, true, [&](CP11Session& session, CSlot& slot) {
    return slot.CreateObject(pTemplate, ulCount, phObject, &session);
  });
}

// Answers before looking at any argument, so even an invalid session handle gets
// CKR_FUNCTION_NOT_SUPPORTED.
CK_RV P11CopyObject(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG,
                    CK_OBJECT_HANDLE_PTR) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV P11DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject) {
  if (!IsLibraryInitialized()) return CKR_CRYPTOKI_NOT_INITIALIZED;
  return WithLockedSession(hSession, true, [&](CP11Session& session, CSlot& slot) {
    // The session is passed along here, whereas the clean-up after a failed unwrap destroys its
    // key with a null session.
    return slot.DestroyObject(hObject, &session);
  });
}

CK_RV P11GetObjectSize(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ULONG_PTR) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV P11GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                           CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
  return WithAttributeSession(
      hSession, pTemplate, ulCount, [&](CP11Session& session, CSlot&, CK_STATE state) -> CK_RV {
        // Without a login, a private object is refused before any of its values are touched. If
        // CKA_PRIVATE cannot be read, the call goes on and the read below gives the answer.
        if (IsPublicState(state)) {
          unsigned char isPrivate = 0;
          if (session.GetObjectBoolAttribute(hObject, CKA_PRIVATE, &isPrivate) == CKR_OK &&
              isPrivate != 0)
            return CKR_USER_NOT_LOGGED_IN;
        }
        // The standard marks a value that did not fit as unavailable; the
        // object answers the length it would need. That holds whatever the
        // call answers: a type the object lacks elsewhere in the template
        // answers CKR_ATTRIBUTE_TYPE_INVALID, and the entry that did not fit
        // must still not claim more than its buffer.
        std::vector<CK_ULONG> room(ulCount);
        // The buffer sizes have to be saved first, because the call overwrites ulValueLen with the
        // length of the value.
        for (CK_ULONG i = 0; i < ulCount; ++i) room[i] = pTemplate[i].ulValueLen;
        const CK_RV rv = session.GetAttributeValue(hObject, pTemplate, ulCount);
        if (rv == CKR_OK) return rv;
        for (CK_ULONG i = 0; i < ulCount; ++i) {
          CK_ATTRIBUTE& entry = pTemplate[i];
          // With a 16-byte buffer and a 32-byte value the entry comes back as 32; that exceeds the
          // saved 16, so it is marked unavailable. An entry with a null pValue was a length query
          // and keeps its 32.
          if (entry.pValue != nullptr && entry.ulValueLen != CK_UNAVAILABLE_INFORMATION &&
              entry.ulValueLen > room[i])
            entry.ulValueLen = CK_UNAVAILABLE_INFORMATION;
        }
        return rv;
      });
}

CK_RV P11SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                           CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
  if (!IsLibraryInitialized()) return CKR_CRYPTOKI_NOT_INITIALIZED;
  // Before the rules below, which look at each entry on its own.
  const CK_RV once = RefuseRepeatedAttributes(pTemplate, ulCount);
  if (once != CKR_OK) return once;
  return WithAttributeSession(
      hSession, pTemplate, ulCount,
      [&](CP11Session& session, CSlot& slot, CK_STATE state) -> CK_RV {
        // An object without CKA_MODIFIABLE counts as changeable.
        if (!ObjectBool(session, hObject, CKA_MODIFIABLE, true)) return CKR_ATTRIBUTE_READ_ONLY;
        // Concerns token objects only; a session object can still be changed from a read-only
        // session.
        if (ObjectBool(session, hObject, CKA_TOKEN, false) && !session.IsReadWrite())
          return CKR_SESSION_READ_ONLY;
        if (ObjectBool(session, hObject, CKA_PRIVATE, false) && IsPublicState(state))
          return CKR_USER_NOT_LOGGED_IN;
        // Check and write happen under one hold of the lock, so the attributes that were judged
        // are still the ones being changed.
        CK_RV rv = CheckChanges(session, slot, hObject, pTemplate, ulCount);
        if (rv != CKR_OK) return rv;
        return session.SetAttributeValue(hObject, pTemplate, ulCount);
      });
}

CK_RV P11FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
  if (!IsLibraryInitialized()) return CKR_CRYPTOKI_NOT_INITIALIZED;
  // A count of 0 is allowed and, by the standard, searches for all objects.
  if (pTemplate == nullptr && ulCount > 0) return CKR_ARGUMENTS_BAD;
  return WithLockedSession(hSession, true, [&](CP11Session& session, CSlot&) {
    return session.FindObjectsInit(pTemplate, ulCount);
  });
}

CK_RV P11FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject,
                     CK_ULONG ulMaxObjectCount, CK_ULONG_PTR pulObjectCount) {
  if (!IsLibraryInitialized()) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (ulMaxObjectCount > 0 && (phObject == nullptr || pulObjectCount == nullptr))
    return CKR_ARGUMENTS_BAD;
  // Asking for no handles with a pointer missing succeeds at once, without the session being
  // looked up. If both pointers are given, a maximum of 0 still goes to the session and its
  // search.
  if (ulMaxObjectCount == 0 && (phObject == nullptr || pulObjectCount == nullptr)) return CKR_OK;
  return WithLockedSession(hSession, false, [&](CP11Session& session, CSlot&) {
    return session.FindObjects(phObject, ulMaxObjectCount, pulObjectCount);
  });
}

CK_RV P11FindObjectsFinal(CK_SESSION_HANDLE hSession) {
  if (!IsLibraryInitialized()) return CKR_CRYPTOKI_NOT_INITIALIZED;
  // Takes no slot lock, since only the session's own search is ended. The shared pointer keeps the
  // session alive during the call.
  std::shared_ptr<CP11Session> session =
      VOCSP11Env::GetInstance()->GetSessionManager()->FindSession(hSession);
  if (session == nullptr) return CKR_SESSION_HANDLE_INVALID;
  return session->FindObjectsFinal();
}

VO_P11_EXPORT CK_RV C_CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate,
                                   CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phObject) {
  return RunGuarded([&] { return P11CreateObject(hSession, pTemplate, ulCount, phObject); });
}

VO_P11_EXPORT CK_RV C_CopyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                 CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                                 CK_OBJECT_HANDLE_PTR phNewObject) {
  // Exported although copying is unsupported, so an application that calls it gets a regular
  // return code.
  return RunGuarded(
      [&] { return P11CopyObject(hSession, hObject, pTemplate, ulCount, phNewObject); });
}

VO_P11_EXPORT CK_RV C_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject) {
  return RunGuarded([&] { return P11DestroyObject(hSession, hObject); });
}

VO_P11_EXPORT CK_RV C_GetObjectSize(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                    CK_ULONG_PTR pulSize) {
  return RunGuarded([&] { return P11GetObjectSize(hSession, hObject, pulSize); });
}

VO_P11_EXPORT CK_RV C_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                        CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
  return RunGuarded([&] { return P11GetAttributeValue(hSession, hObject, pTemplate, ulCount); });
}

VO_P11_EXPORT CK_RV C_SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                        CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) {
  return RunGuarded([&] { return P11SetAttributeValue(hSession, hObject, pTemplate, ulCount); });
}

VO_P11_EXPORT CK_RV C_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate,
                                      CK_ULONG ulCount) {
  return RunGuarded([&] { return P11FindObjectsInit(hSession, pTemplate, ulCount); });
}

VO_P11_EXPORT CK_RV C_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject,
                                  CK_ULONG ulMaxObjectCount, CK_ULONG_PTR pulObjectCount) {
  return RunGuarded(
      [&] { return P11FindObjects(hSession, phObject, ulMaxObjectCount, pulObjectCount); });
}

VO_P11_EXPORT CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE hSession) {
  // Ends the search only; the session stays open and can begin another with C_FindObjectsInit.
  return RunGuarded([&] { return P11FindObjectsFinal(hSession); });
}
