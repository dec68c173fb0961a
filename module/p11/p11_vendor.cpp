// The vendor function table behind E_GetAuxFunctionList: token
// initialisation, label, PIN counters and login time-out, the extended
// slot-event wait, raw commands and an explicit slot lock, device
// information and erase, the PIN windows and the outside PIN helper program.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "byte_helpers.h"
#include "dialog_bridge.h"
#include "helper_bridge.h"
#include "module_config.h"
#include "p11_frame.h"
#include "slot_events.h"
#include "vo_aux.h"

namespace {

// What AuxInitTokenDefaults puts into the record.
constexpr char kDefaultSoPin[] = "vantor";
// This default and the SO one are copied with their terminators into the fixed buffers of
// AuxInitTokenDefaults. Six characters and a terminator take 7 bytes, within the 9 of kUserPinRoom
// and the 10 of kSoPinRoom; a longer default needs its room checked.
constexpr char kDefaultUserPin[] = "730582";
constexpr unsigned char kDefaultRecordBytes[4] = {0, 6, 8, 0};
constexpr uint64_t kDefaultPublicSize = 15000;
constexpr uint64_t kDefaultPrivateSize = 10000;
constexpr uint64_t kDefaultStoreKind = 0x20001;
// Room for 32 characters and a terminator: a configured label of 40 characters is cut to its first
// 32 by snprintf.
constexpr size_t kLabelRoom = 33;
constexpr size_t kSoPinRoom = 10;
constexpr size_t kUserPinRoom = 9;
// Four one-byte counters at offsets 0 to 3 and an 8-byte flags word from kTokenInfoFlagsOffset: 4
// + 8 = 12.
constexpr size_t kTokenInfoOutSize = 12;
constexpr size_t kTokenInfoFlagsOffset = 4;
constexpr CK_ULONG kExpiryStateLength = 8;

// memcpy lets the value land at any offset, such as 4 in the token information record, where a
// direct uint64_t store could be misaligned. The bytes are in host order.
void PutUInt64(unsigned char* at, uint64_t value) { memcpy(at, &value, sizeof value); }
// Stores the address itself, not what it points to, so the target must live for as long as the
// record is read.
void PutPointer(unsigned char* at, const void* pointer) { memcpy(at, &pointer, sizeof pointer); }

// The slot of that id, or missing when there is none.
CK_RV FindSlotOr(CK_SLOT_ID slotId, CK_RV missing, CSlot** slot) {
  // Every FindSlot failure becomes the one code given in missing, whatever its cause was.
  return FindSlot(slotId, slot) == CKR_OK ? CKR_OK : missing;
}

// Under the slot lock: the device of a token that is there.
CTokenBase* PresentDevice(CSlot& slot) {
  // Does not ask for recognition, unlike TokenUsable, so device-level calls can reach a token
  // whose contents the module does not recognise.
  return slot.IsTokenPresent() ? slot.GetToken() : nullptr;
}

// Under the slot lock: whether the token is there, recognised and has a
// device.
bool TokenUsable(CSlot& slot) {
  return slot.IsTokenPresent() && slot.IsTokenRecognized() && slot.GetToken() != nullptr;
}

// Under the slot lock: the store of a usable token.
CStoreBase* UsableStore(CSlot& slot) { return TokenUsable(slot) ? slot.GetStore() : nullptr; }

// The slot of that id (CKR_SLOT_ID_INVALID when there is none), locked,
// with the store of its token for work(); CKR_TOKEN_NOT_PRESENT without.
template <typename Work>
CK_RV WithSlotStore(CK_SLOT_ID slotId, Work work) {
  return WithLockedSlot(slotId, [&](CSlot& slot) -> CK_RV {
    CStoreBase* store = UsableStore(slot);
    // The store reference handed to work is meant for use under the slot lock; it should not be
    // kept after work returns.
    return store != nullptr ? work(slot, *store) : CKR_TOKEN_NOT_PRESENT;
  });
}

// The slot of that id (CKR_SLOT_ID_INVALID when there is none), locked,
// with its token's device for work(); CKR_TOKEN_NOT_PRESENT without.
template <typename Work>
CK_RV WithSlotDevice(CK_SLOT_ID slotId, Work work) {
  return WithLockedSlot(slotId, [&](CSlot& slot) -> CK_RV {
    CTokenBase* device = PresentDevice(slot);
    return device != nullptr ? work(slot, *device) : CKR_TOKEN_NOT_PRESENT;
  });
}

// An unknown slot answers CKR_TOKEN_NOT_PRESENT here, not CKR_SLOT_ID_INVALID as in the functions
// built on WithLockedSlot. The record holds raw pointers to label and PINs, so the caller must
// keep those buffers alive during the call.
CK_RV AuxInitToken(CK_SLOT_ID slotId, unsigned char* initRecord) {
  return RunGuarded([&]() -> CK_RV {
    CSlot* slot = nullptr;
    CK_RV rv = FindSlotOr(slotId, CKR_TOKEN_NOT_PRESENT, &slot);
    if (rv != CKR_OK) return rv;
    return WithSlotLock(slot, [&] {
      // Declared before notice because notice is given its address and is destroyed first. The
      // starting value is an error, so if InitTokenFromRecord throws, the variable still reads as
      // a failure.
      CK_RV result = CKR_GENERAL_ERROR;
      ScopedSlotEvent notice(slotId, kSlotEventInitBegun, 0, &result, kSlotEventInitDone, 0,
                             kSlotEventInitFailed, 0);
      result = slot->InitTokenFromRecord(initRecord);
      return result;
    });
  });
}

// The three unnamed numbers have no effect; they hold their places in the signature that callers
// of the table use.
CK_RV AuxSetTokenLabel(CK_SLOT_ID slotId, CK_ULONG, CK_ULONG, CK_ULONG, const char* label) {
  return RunGuarded([&]() -> CK_RV {
    if (label == nullptr) return CKR_ARGUMENTS_BAD;
    return WithSlotStore(slotId, [&](CSlot&, CStoreBase& store) { return store.SetLabel(label); });
  });
}

CK_RV AuxGetTokenInfo(CK_SLOT_ID slotId, unsigned char* out) {
  return RunGuarded([&]() -> CK_RV {
    if (out == nullptr) return CKR_ARGUMENTS_BAD;
    return WithLockedSlot(slotId, [&](CSlot& slot) -> CK_RV {
      // The refresh result is not used: UsableStore decides afterwards whether there is a token to
      // report on.
      slot.RefreshObjects();
      CStoreBase* store = UsableStore(slot);
      if (store == nullptr) return CKR_TOKEN_NOT_PRESENT;
      PinInfoRecord pins;
      const CK_RV rv = slot.GetToken()->GetPinInfo(&pins);
      if (rv != CKR_OK) return rv;
      // Built in a local buffer so that out stays untouched on an error. With 10 SO tries allowed,
      // 9 left, 8 user tries allowed and 3 left, the first bytes are 10, 9, 8, 3.
      unsigned char record[kTokenInfoOutSize] = {pins.soMaxTries, pins.soTriesLeft,
                                                 pins.userMaxTries, pins.userTriesLeft};
      PutUInt64(record + kTokenInfoFlagsOffset, pins.flags);
      // The flags the store keeps in the token's header win.
      CK_TOKEN_INFO info;
      memset(&info, 0, sizeof info);
      // If the store cannot supply its information, the flags from the PIN record written just
      // above remain and the call still succeeds.
      if (store->GetTokenInfo(&info) == CKR_OK) PutUInt64(record + kTokenInfoFlagsOffset, info.flags);
      memcpy(out, record, sizeof record);
      return CKR_OK;
    });
  });
}

CK_RV AuxWaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID* slot, CK_ULONG* event, CK_ULONG* parameter,
                          void* reserved) {
  return RunGuarded([&] { return P11WaitForSlotEventEx(flags, slot, event, parameter, reserved); });
}

CK_RV AuxNotSupported() { return CKR_FUNCTION_NOT_SUPPORTED; }

CK_RV AuxSetLoginTimeout(CK_SLOT_ID slotId, CK_ULONG milliseconds) {
  return RunGuarded([&] {
    return WithSlotStore(slotId, [&](CSlot&, CStoreBase& store) {
      return store.SetLoginTimeout(milliseconds);
    });
  });
}

CK_RV AuxGetLoginTimeout(CK_SLOT_ID slotId, CK_ULONG* milliseconds) {
  return RunGuarded([&] {
    return WithSlotStore(slotId, [&](CSlot&, CStoreBase& store) {
      return store.GetLoginTimeout(milliseconds);
    });
  });
}

// Works in two steps. With state null, length is set to 8 and the call succeeds; with state given
// but a length of 4, it is also set to 8 and CKR_BUFFER_TOO_SMALL returned; with 8 or more, state
// is written. A zero query is refused.
CK_RV AuxGetLoginExpiry(CK_SLOT_ID slotId, CK_BBOOL query, CK_ULONG* state, CK_ULONG* length) {
  return RunGuarded([&]() -> CK_RV {
    if (!query || length == nullptr) return CKR_ARGUMENTS_BAD;
    CSlot* slot = nullptr;
    // The slot is looked up before the size is answered, so even a size query fails for an unknown
    // slot.
    CK_RV rv = FindSlot(slotId, &slot);
    if (rv != CKR_OK) return rv;
    if (state == nullptr || *length < kExpiryStateLength) {
      *length = kExpiryStateLength;
      return state != nullptr ? CKR_BUFFER_TOO_SMALL : CKR_OK;
    }
    LoginExpiry expiry = LoginExpiry::kNoTimeout;
    rv = slot->QueryLoginExpiry(&expiry);
    // The answer is the numeric value of the LoginExpiry enumerator, so renumbering that enum
    // would change what callers see. On an error state is left alone.
    if (rv == CKR_OK) *state = static_cast<CK_ULONG>(expiry);
    return rv;
  });
}

// Goes through WithSlotDevice, not WithSlotStore, so a token that is present but not recognised
// can still be erased. Empty data is refused before the lock is taken and before any event is
// announced.
CK_RV AuxEraseToken(CK_SLOT_ID slotId, const unsigned char* data, CK_ULONG length) {
  return RunGuarded([&]() -> CK_RV {
    if (data == nullptr || length == 0) return CKR_ARGUMENTS_BAD;
    return WithSlotDevice(slotId, [&](CSlot&, CTokenBase& device) {
      // Same arrangement as in AuxInitToken: an error value until the device call has answered,
      // and a lifetime longer than that of notice.
      CK_RV result = CKR_GENERAL_ERROR;
      ScopedSlotEvent notice(slotId, kSlotEventEraseBegun, 0, &result, kSlotEventEraseDone, 0,
                             kSlotEventEraseFailed, 0);
      result = device.EraseWithDigest(data, length);
      return result;
    });
  });
}

// The caller's buffer must hold DeviceInfoRecord::kSize bytes; no length is passed in. It is
// written only after the device call succeeds.
CK_RV AuxGetDeviceInfo(CK_SLOT_ID slotId, unsigned char* out) {
  return RunGuarded([&]() -> CK_RV {
    if (out == nullptr) return CKR_ARGUMENTS_BAD;
    return WithSlotDevice(slotId, [&](CSlot&, CTokenBase& device) {
      DeviceInfoRecord record;
      memset(&record, 0, sizeof record);
      const CK_RV rv = device.GetDeviceInfo(&record);
      if (rv == CKR_OK) memcpy(out, record.bytes, DeviceInfoRecord::kSize);
      return rv;
    });
  });
}

// Takes the slot lock and returns still holding it, so several calls, such as a run of
// AuxTransmitApdu, can go through without another thread in between. A successful call must be
// paired with AuxReleaseSlot; no refresh is done here.
CK_RV AuxRefreshSlot(CK_SLOT_ID slotId) {
  return RunGuarded([&]() -> CK_RV {
    CSlot* slot = nullptr;
    CK_RV rv = FindSlotOr(slotId, CKR_TOKEN_NOT_PRESENT, &slot);
    if (rv != CKR_OK) return rv;
    // Kept until AuxReleaseSlot, on this thread.
    return slot->Lock();
  });
}

// The mode is limited before it is narrowed: a plain cast would turn 0x102 into 2, which could be
// a known mode, whereas here it becomes 0xFF. Token presence is not tested here; the result is
// whatever the slot's TransmitApdu reports.
CK_RV AuxTransmitApdu(CK_SLOT_ID slotId, const unsigned char* apdu, CK_ULONG length,
                      unsigned char* answer, CK_ULONG* answerLength, CK_ULONG mode,
                      const unsigned char* key, CK_ULONG keyLength) {
  return RunGuarded([&]() -> CK_RV {
    CSlot* slot = nullptr;
    CK_RV rv = FindSlotOr(slotId, CKR_TOKEN_NOT_PRESENT, &slot);
    if (rv != CKR_OK) return rv;
    // A mode the device does not know stays one when narrowed.
    const uint8_t smMode = static_cast<uint8_t>(mode > 0xFF ? 0xFF : mode);
    return WithSlotLock(slot, [&] {
      return slot->TransmitApdu(apdu, length, answer, answerLength, smMode, key, keyLength);
    });
  });
}

// Gives back the lock taken by AuxRefreshSlot and must run on the thread that took it. The lock is
// not tested first, so a call without that earlier one breaks the pairing.
CK_RV AuxReleaseSlot(CK_SLOT_ID slotId) {
  return RunGuarded([&]() -> CK_RV {
    CSlot* slot = nullptr;
    CK_RV rv = FindSlotOr(slotId, CKR_TOKEN_NOT_PRESENT, &slot);
    if (rv != CKR_OK) return rv;
    slot->Unlock();
    return CKR_OK;
  });
}

CK_RV AuxNoOperation() { return CKR_OK; }

// Starts from a session handle, not a slot id. The device is fetched inside the lock, since the
// token may have gone after the session was found.
CK_RV AuxGetPinRetryCount(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_ULONG* count) {
  return RunGuarded([&]() -> CK_RV {
    std::shared_ptr<CP11Session> session;
    CSlot* slot = nullptr;
    CK_RV rv = FindSessionAndSlot(hSession, &session, &slot);
    if (rv != CKR_OK) return rv;
    return WithSessionSlotLock(*session, slot, [&]() -> CK_RV {
      CTokenBase* device = PresentDevice(*slot);
      return device != nullptr ? device->GetPinRetries(userType, count) : CKR_TOKEN_NOT_PRESENT;
    });
  });
}

// Builds a complete init record from fixed defaults and the module configuration, then runs it
// through AuxInitToken. A null userPin is accepted only together with useDefault.
CK_RV AuxInitTokenDefaults(CK_SLOT_ID slotId, const char* userPin, CK_BBOOL useDefault) {
  return RunGuardedOr(CKR_DEVICE_ERROR, [&]() -> CK_RV {
    if (!useDefault && userPin == nullptr) return CKR_ARGUMENTS_BAD;
    char label[kLabelRoom];
    snprintf(label, sizeof label, "%s", ModuleConfig.DefaultTokenLabel);
    char soPin[kSoPinRoom] = {};
    memcpy(soPin, kDefaultSoPin, sizeof kDefaultSoPin);
    char defaultUserPin[kUserPinRoom] = {};
    memcpy(defaultUserPin, kDefaultUserPin, sizeof kDefaultUserPin);
    // useDefault is tested first, which keeps a null userPin from being read. An empty userPin
    // also selects the default.
    const char* user = useDefault || *userPin == '\0' ? defaultUserPin : userPin;

    // Zeroed first, so fields not set below are passed on as zero.
    unsigned char record[StoreInitRecord::kSize] = {};
    record[StoreInitRecord::kVersion] = 1;
    record[StoreInitRecord::kVersion + 1] = 1;
    // The record refers to the label and PIN buffers by address. They are locals of this function
    // and stay valid because AuxInitToken finishes before it returns.
    PutPointer(record + StoreInitRecord::kLabel, label);
    PutPointer(record + StoreInitRecord::kSoPin, soPin);
    PutPointer(record + StoreInitRecord::kUserPin, user);
    memcpy(record + StoreInitRecord::kBytes, kDefaultRecordBytes, sizeof kDefaultRecordBytes);
    PutUInt64(record + StoreInitRecord::kPublicSize, kDefaultPublicSize);
    PutUInt64(record + StoreInitRecord::kPrivateSize, kDefaultPrivateSize);
    record[StoreInitRecord::kCheckMode] = 0;
    PutUInt64(record + StoreInitRecord::kConfigWord, ModuleConfig.InitRecordWord);
    PutUInt64(record + StoreInitRecord::kStoreKind, kDefaultStoreKind);

    CSlot* slot = nullptr;
    CK_RV rv = FindSlotOr(slotId, CKR_TOKEN_NOT_PRESENT, &slot);
    if (rv != CKR_OK) return rv;
    // Tested ahead of AuxInitToken, so a slot without a device gets its answer before an
    // init-begun event is raised.
    if (slot->GetToken() == nullptr) return CKR_TOKEN_NOT_PRESENT;
    rv = AuxInitToken(slotId, record);
    // Wiping has to wait until AuxInitToken is done, because the record points into these buffers.
    // A PIN supplied by the caller is not copied, so it is left as it was.
    SecureZero(defaultUserPin, sizeof defaultUserPin);
    SecureZero(soPin, sizeof soPin);
    return rv;
  });
}

// The two ways of asking the user for the PIN: the session's slot for
// work(session, slot), CKR_TOKEN_NOT_PRESENT when it is gone; an exception
// answers CKR_DEVICE_ERROR.
template <typename Work>
CK_RV WithPinPromptSlot(CK_SESSION_HANDLE hSession, Work work) {
  return RunGuardedOr(CKR_DEVICE_ERROR, [&]() -> CK_RV {
    std::shared_ptr<CP11Session> session;
    CSlot* slot = nullptr;
    CK_RV rv = FindSessionAndSlot(hSession, &session, &slot, CKR_TOKEN_NOT_PRESENT);
    if (rv != CKR_OK) return rv;
    // The local shared_ptr keeps the session alive while work runs. No slot lock is held at this
    // point; each caller's work takes it for as long as it needs.
    return work(*session, *slot);
  });
}

// Holds the slot lock for the whole dialog, during which the context carries a raw device pointer.
// Other users of that slot wait until the dialog ends.
CK_RV AuxSetPinByDialog(CK_SESSION_HANDLE hSession) {
  return WithPinPromptSlot(hSession, [](CP11Session& session, CSlot& slot) {
    return WithSlotLock(&slot, [&]() -> CK_RV {
      CTokenBase* device = PresentDevice(slot);
      if (device == nullptr) return CKR_TOKEN_NOT_PRESENT;
      PinDialogContext context(session.GetSlotId(), device);
      return ChangePinByDialog(&context, DialogLanguageOf(device));
    });
  });
}

CK_RV AuxConfirmByHelperApp(CK_SESSION_HANDLE hSession) {
  return WithPinPromptSlot(hSession, [](CP11Session& session, CSlot& slot) {
    // The slot is locked for the checks only: the PIN loop waits for the
    // user with no lock held and takes it for each verification.
    CK_RV rv =
        WithSlotLock(&slot, [&] { return TokenUsable(slot) ? CKR_OK : CKR_TOKEN_NOT_PRESENT; });
    if (rv != CKR_OK) return rv;
    // Given the slot id and not a device pointer: the lock has been released, so a pointer
    // obtained during the check could be out of date by the time the user answers.
    HelperPinBridge bridge(session.GetSlotId());
    return VerifyPinByHelperApp(&bridge, nullptr);
  });
}

// Sets the output to -1 before the slot lookup, so a missing slot, a missing token and a device
// error all leave -1 behind.
CK_RV AuxReadDeviceWord(CK_SLOT_ID slotId, int* out) {
  return RunGuarded([&]() -> CK_RV {
    if (out == nullptr) return CKR_ARGUMENTS_BAD;
    *out = -1;
    return WithSlotDevice(slotId, [&](CSlot&, CTokenBase& device) {
      // The four bytes are copied as they are into the int, so the number follows host byte order:
      // 1, 0, 0, 0 reads as 1 on a little-endian machine.
      unsigned char word[4] = {0, 0, 0, 0};
      const CK_RV rv = device.GetDeviceId(word);
      if (rv == CKR_OK) memcpy(out, word, sizeof word);
      return rv;
    });
  });
}

// Filled once: a table another thread is reading is never rewritten.
alignas(8) unsigned char g_auxTable[kAuxTableSize];

// Being a template, it accepts each function with its own signature and copies the pointer's bytes
// without a cast. The assertion stops a build whose pointers would not fill a table entry exactly.
template <typename Function>
void PutSlot(size_t slot, Function function) {
  static_assert(sizeof function == 8, "the table holds 8-byte pointers");
  memcpy(g_auxTable + AuxSlotOffset(slot), &function, sizeof function);
}

// Clearing the table first leaves entries with no PutSlot call as zero. A new vendor function
// needs its own line here, at the slot index callers expect.
void FillAuxTable() {
  memset(g_auxTable, 0, sizeof g_auxTable);
  g_auxTable[0] = kAuxVersionMajor;
  g_auxTable[1] = kAuxVersionMinor;
  PutSlot(kAuxInitToken, &AuxInitToken);
  PutSlot(kAuxSetTokenLabel, &AuxSetTokenLabel);
  PutSlot(kAuxGetTokenInfo, &AuxGetTokenInfo);
  PutSlot(kAuxWaitForSlotEvent, &AuxWaitForSlotEvent);
  PutSlot(kAuxNotSupported, &AuxNotSupported);
  PutSlot(kAuxSetLoginTimeout, &AuxSetLoginTimeout);
  PutSlot(kAuxGetLoginTimeout, &AuxGetLoginTimeout);
  PutSlot(kAuxGetLoginExpiry, &AuxGetLoginExpiry);
  PutSlot(kAuxEraseToken, &AuxEraseToken);
  PutSlot(kAuxGetDeviceInfo, &AuxGetDeviceInfo);
  PutSlot(kAuxRefreshSlot, &AuxRefreshSlot);
  PutSlot(kAuxTransmitApdu, &AuxTransmitApdu);
  PutSlot(kAuxReleaseSlot, &AuxReleaseSlot);
  PutSlot(kAuxNoOperation, &AuxNoOperation);
  PutSlot(kAuxGetPinRetryCount, &AuxGetPinRetryCount);
  PutSlot(kAuxInitTokenDefaults, &AuxInitTokenDefaults);
  PutSlot(kAuxSetPinByDialog, &AuxSetPinByDialog);
  PutSlot(kAuxConfirmByHelperApp, &AuxConfirmByHelperApp);
  PutSlot(kAuxReadDeviceWord, &AuxReadDeviceWord);
}

}  // namespace

VO_P11_EXPORT CK_RV E_GetAuxFunctionList(_AUX_FUNC_LIST** list) {
  if (list == nullptr) return CKR_ARGUMENTS_BAD;
  static std::once_flag filled;
  // Callers arriving together on first use wait until one of them has filled the table; later
  // calls skip the fill. All receive the same static table, which they must not free.
  std::call_once(filled, FillAuxTable);
  *list = reinterpret_cast<_AUX_FUNC_LIST*>(g_auxTable);
  return CKR_OK;
}
