// Library start and end, information about the module, its slots, tokens
// and mechanisms, random numbers and the slot-event wait.
#include <cstring>

#include "byte_helpers.h"
#include "module_config.h"
#include "p11_frame.h"

namespace {

// Nearly every exported C_ function here runs its work inside RunGuarded, most by handing its
// arguments to the P11 function of the same name. Calls about a slot go through WithLockedSlot,
// and random generation goes through WithLockedSession, so the device is looked up and used while
// the slot is held. The mechanism queries and random generation accept a device only from
// UsableDevice. Token information tests the slot itself, because it answers an absent token and an
// unrecognised one differently. There the store fills the structure first and the session figures
// are laid over it.
constexpr size_t kInfoTextSize = 32;
constexpr CK_BYTE kLibraryVersionMajor = 1;
constexpr CK_BYTE kLibraryVersionMinor = 20;

// The slot's device when its token is present and recognised.
CTokenBase* UsableDevice(CSlot* slot) {
  // Both failures give null, so a caller can't tell an empty slot from an unknown token. The
  // device pointer itself may also be null, which is why callers test the result once and need no
  // other check.
  if (!slot->IsTokenPresent() || !slot->IsTokenRecognized()) return nullptr;
  return slot->GetToken();
}

// The mechanism calls: initialised test, then the device whose memory holds
// the list, under the slot lock, since a removal deletes the device.
template <typename Work>
CK_RV WithMechanismDevice(CK_SLOT_ID slotID, Work work) {
  // Ranks above every other error of the mechanism calls, a null output pointer included, since
  // that is tested only inside work.
  if (!IsLibraryInitialized()) return CKR_CRYPTOKI_NOT_INITIALIZED;
  return WithLockedSlot(slotID, [&](CSlot& slot) -> CK_RV {
    // Fetched under the lock and lent to work by reference; work must not keep it after it
    // returns.
    CTokenBase* device = UsableDevice(&slot);
    return device != nullptr ? work(*device) : CKR_TOKEN_NOT_PRESENT;
  });
}

}  // namespace

CK_RV P11GetInfo(CK_INFO_PTR pInfo) {
  // Tested before the library state, so a null pInfo answers CKR_ARGUMENTS_BAD even when the
  // library is not initialised.
  if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
  if (!IsLibraryInitialized()) return CKR_CRYPTOKI_NOT_INITIALIZED;
  memset(pInfo, 0, sizeof *pInfo);
  pInfo->cryptokiVersion.major = VO_CRYPTOKI_VERSION_MAJOR;
  pInfo->cryptokiVersion.minor = VO_CRYPTOKI_VERSION_MINOR;
  // Text fields in this structure are 32 bytes wide and carry no terminating zero, so the width
  // has to be passed along.
  PadCopy(pInfo->manufacturerID, ModuleConfig.LibraryManufacturer, kInfoTextSize);
  pInfo->flags = 0;
  PadCopy(pInfo->libraryDescription, ModuleConfig.LibraryDescription, kInfoTextSize);
  // The module's own version, 1.20, which is separate from the interface version set above.
  pInfo->libraryVersion.major = kLibraryVersionMajor;
  pInfo->libraryVersion.minor = kLibraryVersionMinor;
  return CKR_OK;
}

CK_RV P11GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo) {
  if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
  if (!IsLibraryInitialized()) return CKR_CRYPTOKI_NOT_INITIALIZED;
  return WithLockedSlot(slotID, [&](CSlot& slot) { return slot.GetSlotInfo(pInfo); });
}

CK_RV P11GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo) {
  if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
  if (!IsLibraryInitialized()) return CKR_CRYPTOKI_NOT_INITIALIZED;
  return WithLockedSlot(slotID, [&](CSlot& slot) -> CK_RV {
    // An empty slot must be answered before recognition is asked about: no token gives
    // CKR_TOKEN_NOT_PRESENT, while a token that is there but unknown or not ready gives
    // CKR_TOKEN_NOT_RECOGNIZED.
    if (slot.GetToken() == nullptr || !slot.IsTokenPresent()) return CKR_TOKEN_NOT_PRESENT;
    if (!slot.IsTokenRecognized() || !slot.IsReady()) return CKR_TOKEN_NOT_RECOGNIZED;
    CK_RV rv = slot.RefreshObjects();
    if (rv != CKR_OK) return rv;
    CStoreBase* store = slot.GetStore();
    if (store == nullptr) return CKR_TOKEN_NOT_RECOGNIZED;
    // Has to come before the additions below: flags is extended with OR so the store's bits
    // survive, and the session counts replace whatever the store put there. A later fill could
    // undo both.
    rv = store->GetTokenInfo(pInfo);
    if (rv != CKR_OK) return rv;
    // What the token's header cannot know: C_GenerateRandom draws on the
    // token's own generator, and the sessions this application has open.
    pInfo->flags |= CKF_RNG;
    CP11SessionManager* sessions = VOCSP11Env::GetInstance()->GetSessionManager();
    pInfo->ulSessionCount = sessions->CountSessions(slotID);
    pInfo->ulRwSessionCount = sessions->CountReadWriteSessions(slotID);
    return CKR_OK;
  });
}

CK_RV P11GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList,
                          CK_ULONG_PTR pulCount) {
  return WithMechanismDevice(slotID, [&](CTokenBase& device) -> CK_RV {
    // Tested under the lock, so a missing token is reported ahead of a null pulCount. A null
    // pMechanismList is passed on, being the standard way to ask for the count alone.
    if (pulCount == nullptr) return CKR_ARGUMENTS_BAD;
    return device.GetMechanismList(pMechanismList, pulCount);
  });
}

CK_RV P11GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo) {
  return WithMechanismDevice(slotID, [&](CTokenBase& device) -> CK_RV {
    if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
    return device.GetMechanismInfo(type, pInfo);
  });
}

VO_P11_EXPORT CK_RV C_Initialize(CK_VOID_PTR pInitArgs) {
  return RunGuarded([&] { return P11Initialize(pInitArgs); });
}

VO_P11_EXPORT CK_RV C_Finalize(CK_VOID_PTR pReserved) {
  return RunGuarded([&] { return P11Finalize(pReserved); });
}

VO_P11_EXPORT CK_RV C_GetInfo(CK_INFO_PTR pInfo) {
  return RunGuarded([&] { return P11GetInfo(pInfo); });
}

VO_P11_EXPORT CK_RV C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList,
                                  CK_ULONG_PTR pulCount) {
  return RunGuarded([&] { return P11GetSlotList(tokenPresent, pSlotList, pulCount); });
}

VO_P11_EXPORT CK_RV C_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo) {
  return RunGuarded([&] { return P11GetSlotInfo(slotID, pInfo); });
}

VO_P11_EXPORT CK_RV C_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo) {
  return RunGuarded([&] { return P11GetTokenInfo(slotID, pInfo); });
}

VO_P11_EXPORT CK_RV C_GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList,
                                       CK_ULONG_PTR pulCount) {
  return RunGuarded([&] { return P11GetMechanismList(slotID, pMechanismList, pulCount); });
}

VO_P11_EXPORT CK_RV C_GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type,
                                       CK_MECHANISM_INFO_PTR pInfo) {
  return RunGuarded([&] { return P11GetMechanismInfo(slotID, type, pInfo); });
}

VO_P11_EXPORT CK_RV C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot,
                                       CK_VOID_PTR pReserved) {
  return RunGuarded([&] { return P11WaitForSlotEvent(flags, pSlot, pReserved); });
}

VO_P11_EXPORT CK_RV C_GenerateRandom(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pRandomData,
                                     CK_ULONG ulRandomLen) {
  return RunGuarded([&]() -> CK_RV {
    // A request for zero bytes is refused as a bad argument, not treated as a success with nothing
    // to do.
    if (ulRandomLen == 0 || pRandomData == nullptr) return CKR_ARGUMENTS_BAD;
    if (!IsLibraryInitialized()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    return WithLockedSession(hSession, true, [&](CP11Session&, CSlot& slot) -> CK_RV {
      CTokenBase* device = UsableDevice(&slot);
      // An absent or unrecognised token answers CKR_GENERAL_ERROR here, where the mechanism calls
      // answer CKR_TOKEN_NOT_PRESENT for the same null device.
      if (device == nullptr) return CKR_GENERAL_ERROR;
      return device->GenerateRandom(pRandomData, ulRandomLen);
    });
  });
}

// The arguments are unnamed and unread: success is answered without looking up the session or
// using the seed.
VO_P11_EXPORT CK_RV C_SeedRandom(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG) { return CKR_OK; }
