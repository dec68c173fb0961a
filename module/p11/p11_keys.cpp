// Key generation, wrapping and unwrapping. Wrapping and unwrapping are the
// session's RSA encryption and decryption of a secret key's value, under
// the templates the wrapping keys carry.
#include <cstring>
#include <vector>

#include "p11_frame.h"
#include "secret_memory.h"

namespace {

// A boolean attribute that is there, non-empty and true.
bool IsTrue(const CP11ObjAttr* attribute) {
  // The length is tested before GetByte because an empty attribute has no first byte. A missing
  // attribute reads as false, so a caller that must tell missing from false tests for null first,
  // as CheckWrapRules does.
  return attribute != nullptr && attribute->GetLength() > 0 && attribute->GetByte() != 0;
}

// Dereferences the mechanism, so callers rule out null first. Both wrapping and unwrapping answer
// CKR_MECHANISM_INVALID for anything but these two RSA mechanisms.
bool IsWrapMechanism(const CK_MECHANISM* mechanism) {
  return mechanism->mechanism == CKM_RSA_PKCS || mechanism->mechanism == CKM_RSA_X_509;
}

// The frame of C_GenerateKeyPair, C_WrapKey and C_UnwrapKey: the
// initialised test, a read/write session and its slot; the slot is locked
// and its objects refreshed around work.
template <typename Before, typename Work>
CK_RV WithKeySession(CK_SESSION_HANDLE hSession, Before before, Work work) {
  if (!IsLibraryInitialized()) return CKR_CRYPTOKI_NOT_INITIALIZED;
  // The shared pointer keeps the session object alive until this frame returns, even if the
  // manager lets go of it meanwhile.
  std::shared_ptr<CP11Session> session =
      VOCSP11Env::GetInstance()->GetSessionManager()->FindSession(hSession);
  if (session == nullptr) return CKR_SESSION_HANDLE_INVALID;
  // Applies to wrapping as well, although that creates no object: a read-only session is turned
  // away before the slot is even looked up.
  if (!session->IsReadWrite()) return CKR_SESSION_READ_ONLY;
  CSlot* slot = VOCSP11Env::GetInstance()->GetSlotManager()->GetSlot(session->GetSlotId());
  if (slot == nullptr) return CKR_SESSION_HANDLE_INVALID;
  // Runs ahead of the slot lock; its failure ends the call without the token being locked or its
  // objects refreshed.
  CK_RV rv = before(*slot);
  if (rv != CKR_OK) return rv;
  return WithSessionSlotLock(*session, slot, [&]() -> CK_RV {
    // Comes before work because work resolves object handles with FindObject and should see the
    // current objects.
    const CK_RV refreshed = slot->RefreshObjects();
    if (refreshed != CKR_OK) return refreshed;
    return work(*session, *slot);
  });
}

// Fills the before parameter for wrapping and unwrapping, which have nothing to test ahead of the
// lock.
CK_RV NothingBefore(CSlot&) { return CKR_OK; }

// Steps 5 to 9 of wrapping: what may be wrapped under what.
CK_RV CheckWrapRules(CSlot& slot, CK_OBJECT_HANDLE hWrappingKey, CK_OBJECT_HANDLE hKey) {
  // A handle that finds no object and an object without CKA_WRAP end in the same null and answer
  // CKR_OBJECT_HANDLE_INVALID. An attribute that is there but false or empty answers
  // CKR_KEY_NOT_WRAPPABLE instead.
  const CP11ObjBase* wrappingKey = slot.FindObject(hWrappingKey);
  const CP11ObjAttr* wrap = wrappingKey != nullptr ? wrappingKey->GetAttribute(CKA_WRAP) : nullptr;
  if (wrap == nullptr) return CKR_OBJECT_HANDLE_INVALID;
  if (!IsTrue(wrap)) return CKR_KEY_NOT_WRAPPABLE;

  // The key to be wrapped gets the same two-stage test, on CKA_EXTRACTABLE. From here on both
  // pointers are known to be non-null.
  const CP11ObjBase* key = slot.FindObject(hKey);
  const CP11ObjAttr* extractable = key != nullptr ? key->GetAttribute(CKA_EXTRACTABLE) : nullptr;
  if (extractable == nullptr) return CKR_OBJECT_HANDLE_INVALID;
  if (!IsTrue(extractable)) return CKR_KEY_NOT_WRAPPABLE;

  const CP11ObjAttr* withTrusted = key->GetAttribute(CKA_WRAP_WITH_TRUSTED);
  if (withTrusted == nullptr) return CKR_OBJECT_HANDLE_INVALID;
  // CKA_TRUSTED matters only when the key demands it. With CKA_WRAP_WITH_TRUSTED true, a wrapping
  // key whose CKA_TRUSTED is missing or false is refused; with it false, the wrapping key's
  // CKA_TRUSTED is not read.
  if (IsTrue(withTrusted) && !IsTrue(wrappingKey->GetAttribute(CKA_TRUSTED)))
    return CKR_OBJECT_HANDLE_INVALID;
  return CheckWrapTemplateByHandles(slot, hWrappingKey, hKey);
}

// The secret value to wrap. The object's own attribute is read, not what
// C_GetAttributeValue would show: a sensitive key may not be read out in
// clear, but an extractable one may be wrapped.
CK_RV SecretValueOf(const CP11ObjBase& key, std::vector<unsigned char>* value) {
  CK_ULONG keyClass = 0;
  const CP11ObjAttr* classAttribute = key.GetAttribute(CKA_CLASS);
  const CP11ObjAttr* valueAttribute = key.GetAttribute(CKA_VALUE);
  if (classAttribute == nullptr || valueAttribute == nullptr) return CKR_ATTRIBUTE_TYPE_INVALID;
  // A class that cannot be read as a number is refused like a wrong one, so a private key never
  // reaches the copy below.
  if (!classAttribute->GetULong(&keyClass) || keyClass != CKO_SECRET_KEY)
    return CKR_ARGUMENTS_BAD;
  // Makes a second copy of the key material, so the caller must have its wiper in place before it
  // calls.
  value->assign(valueAttribute->GetValue(),
                valueAttribute->GetValue() + valueAttribute->GetLength());
  return CKR_OK;
}

// Takes the new key out again after a failed unwrap.
CK_RV DropUnwrapped(CSlot& slot, CK_OBJECT_HANDLE_PTR phKey, CK_RV rv) {
  // *phKey must still hold the new handle here, which is why it is cleared only afterwards. The
  // error that led here is handed back unchanged, whatever the removal answers.
  slot.DestroyObject(*phKey, nullptr);
  *phKey = 0;
  return rv;
}

}  // namespace

// The first entry of the type wins, and a null template counts as an empty one. *found is written
// only on CKR_OK and points into the caller's array, so it is valid no longer than that array.
CK_RV FindTemplateAttribute(const CK_ATTRIBUTE* pTemplate, CK_ULONG count, CK_ATTRIBUTE_TYPE type,
                            const CK_ATTRIBUTE** found) {
  if (pTemplate != nullptr) {
    for (CK_ULONG i = 0; i < count; ++i) {
      if (pTemplate[i].type == type) {
        *found = &pTemplate[i];
        return CKR_OK;
      }
    }
  }
  return CKR_TEMPLATE_INCOMPLETE;
}

// The key must hold every attribute the wrapping key's template lists, with a matching value;
// attributes the template does not name are not looked at. With a template of CKA_KEY_TYPE =
// CKK_AES and CKA_SENSITIVE = true, an AES key whose CKA_SENSITIVE is false passes the first entry
// and is refused at the second.
CK_RV CheckWrapTemplate(const CP11ObjBase* wrappingKey, const CP11ObjBase* key, bool wrap) {
  if (wrappingKey == nullptr || key == nullptr) return CKR_OBJECT_HANDLE_INVALID;
  const CP11ObjAttr* required =
      wrappingKey->GetAttribute(wrap ? CKA_WRAP_TEMPLATE : CKA_UNWRAP_TEMPLATE);
  // No template, or an empty one, means no restriction.
  if (required == nullptr || required->GetLength() == 0) return CKR_OK;
  // The object keeps the entries with their values; nothing an application
  // once pointed at is read again.
  std::vector<AttributeEntry> entries;
  // A template that is there but cannot be taken apart refuses the key; passing it would drop the
  // restriction.
  if (!required->GetArrayEntries(&entries)) return CKR_GENERAL_ERROR;
  for (const AttributeEntry& entry : entries) {
    const CP11ObjAttr* held = key->GetAttribute(entry.type);
    // An attribute the key lacks counts as a mismatch, even if the template asks for false.
    if (held == nullptr || !held->Matches(CP11ObjAttr(entry.type, entry.value, entry.length)))
      return CKR_OBJECT_HANDLE_INVALID;
  }
  return CKR_OK;
}

namespace {

// Handles are resolved at the time of the call and the pointers are not kept, so the unwrapping
// side can pass a key that was created a moment earlier.
CK_RV CheckTemplateByHandles(CSlot& slot, CK_OBJECT_HANDLE hWrappingKey, CK_OBJECT_HANDLE hKey,
                             bool wrap) {
  const CP11ObjBase* wrappingKey = slot.FindObject(hWrappingKey);
  const CP11ObjBase* key = slot.FindObject(hKey);
  if (wrappingKey == nullptr || key == nullptr) return CKR_OBJECT_HANDLE_INVALID;
  return CheckWrapTemplate(wrappingKey, key, wrap);
}

}  // namespace

CK_RV CheckWrapTemplateByHandles(CSlot& slot, CK_OBJECT_HANDLE hWrappingKey,
                                 CK_OBJECT_HANDLE hKey) {
  return CheckTemplateByHandles(slot, hWrappingKey, hKey, true);
}

// Needs a finished key object to compare, so P11UnwrapKey can call it only after creating the key,
// and takes the key out again on a mismatch.
CK_RV CheckUnwrapTemplateByHandles(CSlot& slot, CK_OBJECT_HANDLE hUnwrappingKey,
                                   CK_OBJECT_HANDLE hKey) {
  return CheckTemplateByHandles(slot, hUnwrappingKey, hKey, false);
}

CK_RV P11GenerateKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                     CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phKey) {
  // A null template is accepted when the count is 0; a null template with a count above 0 would be
  // read through.
  if (pMechanism == nullptr || phKey == nullptr || (pTemplate == nullptr && ulCount > 0))
    return CKR_ARGUMENTS_BAD;
  // Done on the template alone, before any session is looked up or slot locked.
  const CK_RV once = RefuseRepeatedAttributes(pTemplate, ulCount);
  if (once != CKR_OK) return once;
  return WithOperationSession(hSession, [&](CP11Session& session, CSlot& slot) {
    return slot.GenerateKey(pMechanism, pTemplate, ulCount, phKey, &session);
  });
}

CK_RV P11GenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                         CK_ATTRIBUTE_PTR pPublicKeyTemplate, CK_ULONG ulPublicKeyAttributeCount,
                         CK_ATTRIBUTE_PTR pPrivateKeyTemplate,
                         CK_ULONG ulPrivateKeyAttributeCount, CK_OBJECT_HANDLE_PTR phPublicKey,
                         CK_OBJECT_HANDLE_PTR phPrivateKey) {
  // Repeated in WithKeySession, but needed here too so that an uninitialised library is reported
  // ahead of bad arguments.
  if (!IsLibraryInitialized()) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (pMechanism == nullptr || phPublicKey == nullptr || phPrivateKey == nullptr ||
      (pPublicKeyTemplate == nullptr && ulPublicKeyAttributeCount > 0) ||
      (pPrivateKeyTemplate == nullptr && ulPrivateKeyAttributeCount > 0))
    return CKR_ARGUMENTS_BAD;
  // Each template is checked by itself, so the same type may stand once in both, as CKA_ID often
  // does for the two halves of a pair. The second check runs only if the first passed, so the
  // public template's error is the one reported.
  CK_RV once = RefuseRepeatedAttributes(pPublicKeyTemplate, ulPublicKeyAttributeCount);
  if (once == CKR_OK) once = RefuseRepeatedAttributes(pPrivateKeyTemplate, ulPrivateKeyAttributeCount);
  if (once != CKR_OK) return once;
  return WithKeySession(
      hSession,
      // The login state is read before the lock.
      [](CSlot& slot) { return slot.IsUserLoggedIn() ? CKR_OK : CKR_USER_NOT_LOGGED_IN; },
      [&](CP11Session& session, CSlot& slot) {
        return slot.GenerateKeyPair(pMechanism, pPublicKeyTemplate, ulPublicKeyAttributeCount,
                                    pPrivateKeyTemplate, ulPrivateKeyAttributeCount, phPublicKey,
                                    phPrivateKey, &session);
      });
}

// Follows the usual two-call pattern. A call with a null pWrappedKey yields the length and leaves
// the encryption open, with a mark naming the mechanism and both keys; the next call with the same
// three carries on from there. Under a 2048-bit RSA key, for example, the first call reports 256
// bytes and the second fills them.
CK_RV P11WrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                 CK_OBJECT_HANDLE hWrappingKey, CK_OBJECT_HANDLE hKey, CK_BYTE_PTR pWrappedKey,
                 CK_ULONG_PTR pulWrappedKeyLen) {
  if (!IsLibraryInitialized()) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (pMechanism == nullptr || pulWrappedKeyLen == nullptr) return CKR_ARGUMENTS_BAD;
  return WithKeySession(hSession, NothingBefore, [&](CP11Session& session, CSlot& slot) {
    if (!IsWrapMechanism(pMechanism)) return CKR_MECHANISM_INVALID;
    // Runs on each call, the one that continues an open encryption included, because the
    // attributes may have changed between the two.
    CK_RV rv = CheckWrapRules(slot, hWrappingKey, hKey);
    if (rv != CKR_OK) return rv;
    // Key material is wiped before its memory goes back.
    std::vector<unsigned char> value;
    // Declared after value and so destroyed before it: the wipe runs while the vector still owns
    // its memory, on every return below.
    CBytesWiper wipeValue{&value};
    // The lookup can be dereferenced because CheckWrapRules has just found the same handle under
    // the same lock.
    rv = SecretValueOf(*slot.FindObject(hKey), &value);
    if (rv != CKR_OK) return rv;

    // Only an encryption that an earlier C_WrapKey of these keys left open
    // for its length query goes on; the application's own is never used.
    const bool encrypting = (session.GetOperations() & kOperationEncrypt) != 0;
    // Three cases follow. An encryption without the wrap mark belongs to the application and stops
    // the call. One marked with this mechanism and these keys is continued. One marked with
    // others, or no encryption at all, leads to a fresh EncryptInit.
    if (encrypting && !session.IsWrapInProgress()) return CKR_OPERATION_ACTIVE;
    if (!encrypting || !session.IsWrapInProgress(pMechanism->mechanism, hWrappingKey, hKey)) {
      // Replaces an encryption left open by a C_WrapKey of other keys.
      rv = session.EncryptInit(pMechanism, hWrappingKey);
      if (rv != CKR_OK) return rv;
    }
    // Taken off before encrypting, so that a failure cannot leave a mark for an encryption that
    // has ended. It is set again below only when the encryption is still open.
    session.ClearWrapInProgress();
    rv = session.Encrypt(session.GetSlotId(), value.data(), value.size(),
                         pWrappedKey, pulWrappedKeyLen);
    // Two results leave the encryption waiting: a buffer that was too small, and a successful
    // length query. If 256 bytes are needed, a 100-byte buffer or a null one keeps the mark; a
    // 256-byte buffer that is filled ends it.
    const bool staysOpen = rv == CKR_BUFFER_TOO_SMALL || (rv == CKR_OK && pWrappedKey == nullptr);
    if (staysOpen) session.SetWrapInProgress(pMechanism->mechanism, hWrappingKey, hKey);
    return rv;
  });
}

// Decrypts into a private buffer, creates the key from the template, then writes the decrypted
// value into it and checks the unwrapping key's template against the result. Once the object
// exists, the two failures that can follow go through DropUnwrapped, so the caller never keeps a
// key that failed the check.
CK_RV P11UnwrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                   CK_OBJECT_HANDLE hUnwrappingKey, CK_BYTE_PTR pWrappedKey,
                   CK_ULONG ulWrappedKeyLen, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulAttributeCount,
                   CK_OBJECT_HANDLE_PTR phKey) {
  if (!IsLibraryInitialized()) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (pMechanism == nullptr || phKey == nullptr || pWrappedKey == nullptr ||
      (pTemplate == nullptr && ulAttributeCount > 0))
    return CKR_ARGUMENTS_BAD;
  // Refused before anything is decrypted.
  const CK_RV once = RefuseRepeatedAttributes(pTemplate, ulAttributeCount);
  if (once != CKR_OK) return once;
  return WithKeySession(hSession, NothingBefore, [&](CP11Session& session, CSlot& slot) {
    // Tested after the session, so a bad handle or a read-only session is reported first.
    if (!IsWrapMechanism(pMechanism)) return CKR_MECHANISM_INVALID;
    // The unwrapping key's own permission; CKA_DECRYPT is for C_Decrypt.
    CK_RV rv = CheckKeyUse(slot, hUnwrappingKey, CKA_UNWRAP);
    if (rv != CKR_OK) return rv;
    rv = session.DecryptInit(pMechanism, hUnwrappingKey);
    if (rv != CKR_OK) return rv;
    CK_ULONG length = 0;
    // With a null output this only asks for the size and leaves the decryption running for the
    // second call.
    rv = session.Decrypt(session.GetSlotId(), pWrappedKey, ulWrappedKeyLen, nullptr, &length);
    if (rv != CKR_OK) return rv;
    std::vector<unsigned char> value;
    CBytesWiper wipeValue{&value};
    // Never a null buffer: that would only ask the length again and leave
    // the decryption running.
    value.resize(length > 0 ? length : 1);
    rv = session.Decrypt(session.GetSlotId(), pWrappedKey, ulWrappedKeyLen, value.data(),
                         &length);
    if (rv != CKR_OK) return rv;
    // The size asked for beforehand may be larger than what was written. A 24-byte key out of a
    // 256-byte block must end as 24 bytes, or the surplus would become part of CKA_VALUE.
    value.resize(length);

    const CK_ATTRIBUTE* classEntry = nullptr;
    // The exact length is required because the next step copies that many bytes from the
    // application's pointer.
    if (FindTemplateAttribute(pTemplate, ulAttributeCount, CKA_CLASS, &classEntry) != CKR_OK ||
        classEntry->pValue == nullptr || classEntry->ulValueLen != sizeof(CK_ULONG))
      return CKR_TEMPLATE_INCOMPLETE;
    CK_ULONG keyClass = 0;
    // Copied, not read through a cast pointer, since the application's buffer need not be aligned
    // for a CK_ULONG.
    memcpy(&keyClass, classEntry->pValue, sizeof keyClass);
    if (keyClass != CKO_SECRET_KEY) return CKR_TEMPLATE_INCOMPLETE;

    // Created with no session given, unlike in P11CreateObject; that is why the session handle is
    // set by hand at the end.
    rv = slot.CreateObject(pTemplate, ulAttributeCount, phKey, nullptr);
    if (rv != CKR_OK) return rv;
    const CK_ATTRIBUTE valueEntry = {CKA_VALUE, value.data(), static_cast<CK_ULONG>(value.size())};
    // Goes straight to the session, not through P11SetAttributeValue, whose rules protect fixed
    // attributes from applications.
    rv = session.SetAttributeValue(*phKey, &valueEntry, 1);
    if (rv != CKR_OK) return DropUnwrapped(slot, phKey, rv);
    // Comes after the value is set, so the template is compared with the complete key.
    rv = CheckUnwrapTemplateByHandles(slot, hUnwrappingKey, *phKey);
    if (rv != CKR_OK) return DropUnwrapped(slot, phKey, rv);
    // An unwrapped session key goes when this session closes, like every
    // session object the session made.
    CP11ObjBase* unwrapped = slot.FindObject(*phKey);
    // A token object is left alone, as it must outlive the session.
    if (unwrapped != nullptr && !unwrapped->IsTokenObject())
      unwrapped->SetSessionHandle(session.GetHandle());
    return CKR_OK;
  });
}

VO_P11_EXPORT CK_RV C_GenerateKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                  CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                                  CK_OBJECT_HANDLE_PTR phKey) {
  // The pointers are passed on untested; the null checks are in P11GenerateKey, where the guard is
  // already in place.
  return RunGuarded([&] { return P11GenerateKey(hSession, pMechanism, pTemplate, ulCount, phKey); });
}

VO_P11_EXPORT CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                      CK_ATTRIBUTE_PTR pPublicKeyTemplate,
                                      CK_ULONG ulPublicKeyAttributeCount,
                                      CK_ATTRIBUTE_PTR pPrivateKeyTemplate,
                                      CK_ULONG ulPrivateKeyAttributeCount,
                                      CK_OBJECT_HANDLE_PTR phPublicKey,
                                      CK_OBJECT_HANDLE_PTR phPrivateKey) {
  return RunGuarded([&] {
    return P11GenerateKeyPair(hSession, pMechanism, pPublicKeyTemplate, ulPublicKeyAttributeCount,
                              pPrivateKeyTemplate, ulPrivateKeyAttributeCount, phPublicKey,
                              phPrivateKey);
  });
}

VO_P11_EXPORT CK_RV C_WrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                              CK_OBJECT_HANDLE hWrappingKey, CK_OBJECT_HANDLE hKey,
                              CK_BYTE_PTR pWrappedKey, CK_ULONG_PTR pulWrappedKeyLen) {
  // Capturing by reference is enough, because the lambda has run to its end before this function
  // returns its result.
  return RunGuarded([&] {
    return P11WrapKey(hSession, pMechanism, hWrappingKey, hKey, pWrappedKey, pulWrappedKeyLen);
  });
}

VO_P11_EXPORT CK_RV C_UnwrapKey(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                CK_OBJECT_HANDLE hUnwrappingKey, CK_BYTE_PTR pWrappedKey,
                                CK_ULONG ulWrappedKeyLen, CK_ATTRIBUTE_PTR pTemplate,
                                CK_ULONG ulAttributeCount, CK_OBJECT_HANDLE_PTR phKey) {
  return RunGuarded([&] {
    return P11UnwrapKey(hSession, pMechanism, hUnwrappingKey, pWrappedKey, ulWrappedKeyLen,
                        pTemplate, ulAttributeCount, phKey);
  });
}
