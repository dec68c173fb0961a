// Objects of a slot made from an application's template, their removal,
// and the look-ups of key containers.
#include <cstring>
#include <new>

#include "buddy_store.h"
#include "cert_object.h"
#include "container_object.h"
#include "data_objects.h"
#include "rsa_key_objects.h"
#include "secret_key_objects.h"
#include "session_manager.h"
#include "slot.h"

namespace {

// Every attribute costs this much of the token's memory besides its value.
constexpr CK_ULONG kAttributeOverhead = 24;

// A CK_ULONG of the template: absent → CKR_TEMPLATE_INCONSISTENT; a value
// that is not exactly one CK_ULONG is never read.
CK_RV TemplateULong(const CK_ATTRIBUTE* pTemplate, CK_ULONG count, CK_ATTRIBUTE_TYPE type,
                    CK_ULONG* value) {
  CK_ATTRIBUTE entry;
  if (!FindTemplateValue(pTemplate, count, type, &entry)) return CKR_TEMPLATE_INCONSISTENT;
  // The length is checked before the copy, so a shorter value is never read past its end. Where
  // CK_ULONG has 8 bytes, an entry of 4 bytes is refused. On any failure *value keeps what the
  // caller put there.
  if (entry.pValue == nullptr || entry.ulValueLen != sizeof(CK_ULONG))
    return CKR_ATTRIBUTE_VALUE_INVALID;
  // Copied by bytes, since the application's pointer need not be aligned for a CK_ULONG.
  memcpy(value, entry.pValue, sizeof(CK_ULONG));
  return CKR_OK;
}

// A CK_BBOOL of the template; absent counts as false.
CK_RV TemplateBool(const CK_ATTRIBUTE* pTemplate, CK_ULONG count, CK_ATTRIBUTE_TYPE type,
                   bool* value) {
  *value = false;
  CK_ATTRIBUTE entry;
  if (!FindTemplateValue(pTemplate, count, type, &entry)) return CKR_OK;
  // An entry that is present but malformed is an error and does not count as false: a CKA_TOKEN of
  // 4 bytes stops the creation instead of quietly giving a session object.
  if (entry.pValue == nullptr || entry.ulValueLen != sizeof(CK_BBOOL))
    return CKR_ATTRIBUTE_VALUE_INVALID;
  *value = *static_cast<const CK_BBOOL*>(entry.pValue) != CK_FALSE;
  return CKR_OK;
}

}  // namespace

// Looks for a CKA_TRUSTED entry that claims true, which only the security officer may set.
// BuildObject asks this for certificates and public keys before it makes the object. An entry that
// says false passes.
CK_RV CSlot::RefuseTrustClaim(const CK_ATTRIBUTE* pTemplate, CK_ULONG count) const {
  if (pTemplate == nullptr || loginState_.load() == kLoginSecurityOfficer) return CKR_OK;
  // Every entry of the type, not the first only: the template is applied whole.
  for (CK_ULONG i = 0; i < count; ++i) {
    const CK_ATTRIBUTE& entry = pTemplate[i];
    // Only the first byte is read, so one byte of length is enough, and any value but zero counts
    // as a claim: 2 or 0xFF as much as CK_TRUE.
    if (entry.type == CKA_TRUSTED && entry.pValue != nullptr && entry.ulValueLen > 0 &&
        *static_cast<const CK_BYTE*>(entry.pValue) != 0)
      return CKR_ATTRIBUTE_READ_ONLY;
  }
  return CKR_OK;
}

// Makes the bare object for a key type; its defaults and the template are applied afterwards by
// BuildObject. On an error *object is left as it was.
CK_RV CSlot::NewSecretKey(CK_KEY_TYPE keyType, std::unique_ptr<CP11ObjBase>* object) {
  switch (keyType) {
    case CKK_GENERIC_SECRET:
      object->reset(new CGenericSKObj(slotId_));
      return CKR_OK;
    case CKK_RC2:
      object->reset(new CRC2KeyObj(slotId_));
      return CKR_OK;
    case CKK_RC4:
      object->reset(new CRC4KeyObj(slotId_));
      return CKR_OK;
    case CKK_DES:
      object->reset(new CDESKeyObj(slotId_));
      return CKR_OK;
    case CKK_DES3:
      object->reset(new C3DESKeyObj(slotId_));
      return CKR_OK;
    case CKK_AES:
      object->reset(new CAESKeyObj(slotId_));
      return CKR_OK;
    case CKK_SSF33:
      // This type and CKK_SCB2 are made only when the device itself has the mechanism to generate
      // such keys; the types above are made without asking it.
      if (device_ == nullptr || !device_->IsMechanismInHardware(CKM_SSF33_KEY_GEN))
        return CKR_DEVICE_ERROR;
      object->reset(new CSSF33KeyObj(slotId_));
      return CKR_OK;
    case CKK_SCB2:
      if (device_ == nullptr || !device_->IsMechanismInHardware(CKM_SCB2_KEY_GEN))
        return CKR_DEVICE_ERROR;
      object->reset(new CSCB2KeyObj(slotId_));
      return CKR_OK;
    default:
      return CKR_ATTRIBUTE_TYPE_INVALID;
  }
}

// Certificates and RSA keys are finished within their own case and return there; data, mechanism
// and secret key objects leave the switch for the shared steps at the end. After an error *object
// may hold a half-built object, so the caller must look at the result before using it.
CK_RV CSlot::BuildObject(CK_ULONG objectClass, const CK_ATTRIBUTE* pTemplate, CK_ULONG count,
                         std::unique_ptr<CP11ObjBase>* object) {
  CK_RV rv = CKR_OK;
  switch (objectClass) {
    case CKO_DATA:
      object->reset(new CP11Obj_Data(slotId_));
      break;
    case CKO_MECHANISM:
      object->reset(new CP11Obj_Mech(slotId_));
      break;
    case CKO_CERTIFICATE: {
      CK_ULONG certificateType = 0;
      rv = TemplateULong(pTemplate, count, CKA_CERTIFICATE_TYPE, &certificateType);
      if (rv != CKR_OK) return rv;
      if (certificateType != CKC_X_509) return CKR_ATTRIBUTE_VALUE_INVALID;
      // A certificate trusted is an anchor to whoever takes this token's
      // trusted certificates as such: the user may not make one.
      rv = RefuseTrustClaim(pTemplate, count);
      if (rv != CKR_OK) return rv;
      std::unique_ptr<CP11Obj_Cert> certificate(new CP11Obj_Cert(slotId_));
      // The defaults go in first and the template after them, so that what the application gives
      // is applied over the defaults and not the other way round.
      rv = certificate->ApplyDefaultTemplate();
      if (rv == CKR_OK) rv = certificate->CreateFromTemplate(pTemplate, count);
      *object = std::move(certificate);
      return rv;
    }
    case CKO_PRIVATE_KEY:
    case CKO_PUBLIC_KEY: {
      // Every key pair here is RSA: a template that says otherwise would
      // make an RSA key that tells another type.
      CK_ATTRIBUTE typeEntry;
      CK_ULONG keyType = CKK_RSA;
      // The type may be left out for a key pair and is then RSA. Its presence is asked first
      // because TemplateULong reports an absent entry as an error.
      if (FindTemplateValue(pTemplate, count, CKA_KEY_TYPE, &typeEntry)) {
        rv = TemplateULong(pTemplate, count, CKA_KEY_TYPE, &keyType);
        if (rv != CKR_OK) return rv;
      }
      if (keyType != CKK_RSA) return CKR_TEMPLATE_INCONSISTENT;
      if (objectClass == CKO_PUBLIC_KEY) {
        rv = RefuseTrustClaim(pTemplate, count);
        if (rv != CKR_OK) return rv;
      }
      std::unique_ptr<CP11AsymKeyObj> key;
      if (objectClass == CKO_PRIVATE_KEY) {
        key.reset(new CP11Obj_RSAPrvKey(slotId_, VO_KEY_INDEX_NONE));
      } else {
        key.reset(new CP11Obj_RSAPubKey(slotId_, VO_KEY_INDEX_NONE));
      }
      rv = key->ApplyDefaultTemplate();
      if (rv == CKR_OK) rv = key->UpdateAttributes(pTemplate, count);
      // Numbers that cannot give right results are refused now, never at
      // the key's first signature: a key that computes here, and one bound
      // for the token before anything of it is sent there.
      if (rv == CKR_OK && objectClass == CKO_PRIVATE_KEY)
        rv = static_cast<CP11Obj_RSAPrvKey*>(key.get())->CheckNumbers();
      // A token key is sent to the token here, before EnterNewObject gives the object a handle and
      // has the store write it. Each step runs only if all before it succeeded.
      if (rv == CKR_OK && key->IsTokenObject()) rv = key->WriteToToken();
      if (rv == CKR_OK) rv = key->SetOrigin(false);
      if (rv == CKR_OK && objectClass == CKO_PUBLIC_KEY) {
        const CP11ObjAttr* modulus = key->GetAttribute(CKA_MODULUS);
        // The size is derived from the modulus the key holds: 256 bytes give 2048 bits. Without a
        // modulus it is 0.
        const CK_ULONG bits = modulus != nullptr ? 8 * modulus->GetLength() : 0;
        rv = key->SetAttribute(CKA_MODULUS_BITS, &bits, sizeof bits);
      }
      *object = std::move(key);
      return rv;
    }
    case CKO_SECRET_KEY: {
      CK_ULONG keyType = 0;
      rv = TemplateULong(pTemplate, count, CKA_KEY_TYPE, &keyType);
      if (rv != CKR_OK) return rv;
      // Unlike a key pair, a secret key has no type to fall back on: the template must name one.
      rv = NewSecretKey(keyType, object);
      if (rv != CKR_OK) return rv;
      break;
    }
    default:
      return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  rv = (*object)->ApplyDefaultTemplate();
  if (rv != CKR_OK) return rv;
  rv = (*object)->UpdateAttributes(pTemplate, count);
  // The value of a secret key made here came from the application.
  if (rv == CKR_OK && objectClass == CKO_SECRET_KEY)
    rv = static_cast<CKeyObject*>(object->get())->SetOrigin(false);
  return rv;
}

CK_RV CSlot::CreateObject(const CK_ATTRIBUTE* pTemplate, CK_ULONG count, CK_OBJECT_HANDLE* phObject,
                          CP11Session* session) {
  if (phObject == nullptr || (pTemplate == nullptr && count > 0)) return CKR_ARGUMENTS_BAD;
  if (device_ == nullptr) return CKR_TOKEN_NOT_PRESENT;
  if (store_ == nullptr) return CKR_TOKEN_NOT_RECOGNIZED;
  CK_ULONG objectClass = 0;
  CK_RV rv = TemplateULong(pTemplate, count, CKA_CLASS, &objectClass);
  if (rv != CKR_OK) return rv;
  bool isToken = false, isPrivate = false;
  rv = TemplateBool(pTemplate, count, CKA_TOKEN, &isToken);
  if (rv == CKR_OK) rv = TemplateBool(pTemplate, count, CKA_PRIVATE, &isPrivate);
  if (rv != CKR_OK) return rv;
  // Without a session there is no read-only state to respect, and the check is skipped.
  if (isToken && session != nullptr && !session->IsReadWrite()) return CKR_SESSION_READ_ONLY;
  if (isPrivate && loginState_.load() != kLoginUser) return CKR_USER_NOT_LOGGED_IN;

  *phObject = 0;
  std::unique_ptr<CP11ObjBase> object;
  try {
    rv = BuildObject(objectClass, pTemplate, count, &object);
  } catch (const std::bad_alloc&) {
    return CKR_HOST_MEMORY;
  }
  if (rv != CKR_OK) return rv;

  // The class's defaults may make the object private (secret keys are).
  if (object->IsPrivate() && loginState_.load() != kLoginUser) return CKR_USER_NOT_LOGGED_IN;
  // Read again from the finished object, because it decides below whether private or public memory
  // is compared.
  isPrivate = object->IsPrivate();

  if (isToken) {
    // Counted without overflow: a length near the top of CK_ULONG must not
    // wrap round into a small estimate.
    CK_ULONG estimate = 0;
    // The largest count whose overhead still fits is the maximum divided by 24. In the usual case,
    // three attributes of 8, 1 and 100 bytes give 72 + 109 = 181.
    bool tooLarge = count > ~static_cast<CK_ULONG>(0) / kAttributeOverhead;
    if (!tooLarge) estimate = kAttributeOverhead * count;
    for (CK_ULONG i = 0; i < count && !tooLarge; ++i) {
      // Compared by subtraction, which cannot wrap since the estimate never exceeds the maximum;
      // the sum itself could.
      tooLarge = pTemplate[i].ulValueLen > ~static_cast<CK_ULONG>(0) - estimate;
      if (!tooLarge) estimate += pTemplate[i].ulValueLen;
    }
    CK_TOKEN_INFO info;
    memset(&info, 0, sizeof info);
    if (store_->GetTokenInfo(&info) != CKR_OK) return CKR_DEVICE_ERROR;
    const CK_ULONG room = isPrivate ? info.ulFreePrivateMemory : info.ulFreePublicMemory;
    if (tooLarge || estimate > room) return CKR_DEVICE_MEMORY;
  }

  return EnterNewObject(&object, phObject, session, &CStoreBase::StoreObject);
}

// Gives the object its handle and passes its ownership to the slot's map. The caller chooses the
// store's method that writes a token object; a session object is not written.
CK_RV CSlot::EnterNewObject(std::unique_ptr<CP11ObjBase>* object, CK_OBJECT_HANDLE* phObject,
                            CP11Session* session, CK_RV (CStoreBase::*write)(CP11ObjBase*)) {
  CP11ObjBase* added = object->get();
  // DestroySessionObjects later finds the session's objects by this handle.
  if (!added->IsTokenObject() && session != nullptr)
    added->SetSessionHandle(session->GetHandle());
  // Until the map has taken the object, the caller's pointer still owns it and frees it on this
  // return; release() must therefore follow a success at once, or it would have two owners.
  if (!AddObject(added)) return CKR_GENERAL_ERROR;
  object->release();
  const CK_OBJECT_HANDLE handle = added->GetHandle();
  if (added->IsTokenObject()) {
    const CK_RV rv = (store_->*write)(added);
    if (rv != CKR_OK) {
      // A failed write takes the object out of the map again, by the handle copied earlier.
      // *phObject is set only after success.
      EraseObject(handle);
      return rv;
    }
  }
  *phObject = handle;
  return CKR_OK;
}

CK_RV CSlot::DestroyObject(CK_OBJECT_HANDLE handle, CSession* session) {
  if (device_ == nullptr) return CKR_TOKEN_NOT_PRESENT;
  auto found = objects_.find(handle);
  if (found == objects_.end()) return CKR_OBJECT_HANDLE_INVALID;
  CP11ObjBase* object = found->second.get();
  // An entry without an object is cleared away and reported like an unknown handle.
  if (object == nullptr) {
    objects_.erase(found);
    return CKR_OBJECT_HANDLE_INVALID;
  }
  if (session != nullptr && object->IsTokenObject() && !session->IsReadWrite())
    return CKR_SESSION_READ_ONLY;
  if (object->IsPrivate() && loginState_.load() != kLoginUser) return CKR_USER_NOT_LOGGED_IN;
  if (object->IsTokenObject()) {
    if (store_ == nullptr) return CKR_TOKEN_NOT_RECOGNIZED;
    // The token's copy goes first: if that fails, the object stays in the map and its handle
    // remains usable.
    CK_RV rv = store_->DestroyObject(object);
    if (rv != CKR_OK) return rv;
    PostSlotEvent(kSlotEventObjectDestroyed, handle);
  }
  // The store may have changed the map (an emptied key container goes).
  EraseObject(handle);
  return CKR_OK;
}

// Session 0 stands for all sessions: every session object goes. Otherwise only those tagged with
// the given handle do. Token objects stay in either case, and entries without an object are
// dropped in passing.
void CSlot::DestroySessionObjects(CK_SESSION_HANDLE session) {
  for (auto it = objects_.begin(); it != objects_.end();) {
    const CP11ObjBase* object = it->second.get();
    const bool drop = object == nullptr || (!object->IsTokenObject() &&
                                            (session == 0 || object->GetSessionHandle() == session));
    // erase() invalidates the iterator it is given, so the loop goes on from the one it returns.
    it = drop ? objects_.erase(it) : std::next(it);
  }
}

CP11Obj_Container* CSlot::FindContainerOfObject(CK_OBJECT_HANDLE handle) {
  // The leading :: reaches the free function; the bare name would find this member instead.
  return ::FindContainerOfObject(*this, handle);
}

CP11Obj_Container* CSlot::FindContainerByName(const std::string& name) {
  if (store_ == nullptr || device_ == nullptr) return nullptr;
  // The markers are loaded before the search. A failure to load them gives nullptr, which the
  // caller cannot tell from a name that was not found.
  if (LoadKeysetMarkers() != CKR_OK) return nullptr;
  return ::FindContainerByName(*this, name);
}
