// The module's vendor function table, as E_GetAuxFunctionList hands it
// out, and the token-initialisation record its first function takes.
//
// _AUX_FUNC_LIST: 242 bytes packed without alignment: the version (major,
// minor: 1.0) in two bytes, then 30 function pointers, slot k at byte
// offset 2 + 8 k. The pointers are not aligned, so callers copy them out by
// offset. Empty slots hold NULL.
//
// StoreInitRecord: 96 bytes, numbers in host order except the version word
// (byte 0 x 256 + byte 1). The three text fields are pointers to
// NUL-terminated texts the caller keeps alive for the call.
#ifndef VO_AUX_H
#define VO_AUX_H

#include <cstddef>

#include "vo_cryptoki.h"

struct _AUX_FUNC_LIST;

constexpr size_t kAuxTableSize = 242;
constexpr size_t kAuxSlotCount = 30;
constexpr unsigned char kAuxVersionMajor = 1;
constexpr unsigned char kAuxVersionMinor = 0;
constexpr size_t AuxSlotOffset(size_t slot) { return 2 + 8 * slot; }

enum AuxSlot : size_t {
  kAuxInitToken = 0,
  kAuxSetTokenLabel = 1,
  kAuxGetTokenInfo = 2,
  kAuxWaitForSlotEvent = 3,
  kAuxNotSupported = 4,
  kAuxSetLoginTimeout = 5,
  kAuxGetLoginTimeout = 6,
  kAuxGetLoginExpiry = 7,
  kAuxEraseToken = 8,
  kAuxGetDeviceInfo = 9,
  kAuxRefreshSlot = 14,
  kAuxTransmitApdu = 15,
  kAuxReleaseSlot = 16,
  kAuxNoOperation = 17,
  kAuxGetPinRetryCount = 18,
  kAuxInitTokenDefaults = 19,
  kAuxSetPinByDialog = 20,
  kAuxConfirmByHelperApp = 21,
  kAuxReadDeviceWord = 22,
};

// The functions of the slots, in slot order.
typedef CK_RV (*AuxInitTokenFn)(CK_SLOT_ID slot, unsigned char* initRecord);
typedef CK_RV (*AuxSetTokenLabelFn)(CK_SLOT_ID slot, CK_ULONG, CK_ULONG, CK_ULONG,
                                    const char* label);
// Out: SO maximum and left tries, user maximum and left tries (a byte
// each), then the token flags (8 bytes).
typedef CK_RV (*AuxGetTokenInfoFn)(CK_SLOT_ID slot, unsigned char* out12);
typedef CK_RV (*AuxWaitForSlotEventFn)(CK_FLAGS flags, CK_SLOT_ID* slot, CK_ULONG* event,
                                       CK_ULONG* parameter, void* reserved);
typedef CK_RV (*AuxNotSupportedFn)();
typedef CK_RV (*AuxSetLoginTimeoutFn)(CK_SLOT_ID slot, CK_ULONG milliseconds);
typedef CK_RV (*AuxGetLoginTimeoutFn)(CK_SLOT_ID slot, CK_ULONG* milliseconds);
// *state: 0 logged in, 1 expired or logged out, 2 no time-out set.
typedef CK_RV (*AuxGetLoginExpiryFn)(CK_SLOT_ID slot, CK_BBOOL query, CK_ULONG* state,
                                     CK_ULONG* length);
typedef CK_RV (*AuxEraseTokenFn)(CK_SLOT_ID slot, const unsigned char* data, CK_ULONG length);
typedef CK_RV (*AuxGetDeviceInfoFn)(CK_SLOT_ID slot, unsigned char* out84);
typedef CK_RV (*AuxRefreshSlotFn)(CK_SLOT_ID slot);
typedef CK_RV (*AuxTransmitApduFn)(CK_SLOT_ID slot, const unsigned char* apdu, CK_ULONG length,
                                   unsigned char* answer, CK_ULONG* answerLength, CK_ULONG mode,
                                   const unsigned char* key, CK_ULONG keyLength);
typedef CK_RV (*AuxReleaseSlotFn)(CK_SLOT_ID slot);
typedef CK_RV (*AuxNoOperationFn)();
typedef CK_RV (*AuxGetPinRetryCountFn)(CK_SESSION_HANDLE session, CK_USER_TYPE userType,
                                       CK_ULONG* count);
typedef CK_RV (*AuxInitTokenDefaultsFn)(CK_SLOT_ID slot, const char* userPin,
                                        CK_BBOOL useDefault);
typedef CK_RV (*AuxSetPinByDialogFn)(CK_SESSION_HANDLE session);
typedef CK_RV (*AuxConfirmByHelperAppFn)(CK_SESSION_HANDLE session);
typedef CK_RV (*AuxReadDeviceWordFn)(CK_SLOT_ID slot, int* out);

// Offsets of the token-initialisation record.
struct StoreInitRecord {
  static constexpr size_t kSize = 96;
  static constexpr size_t kVersion = 0;      // 2 bytes, high byte first
  static constexpr size_t kLabel = 2;        // text pointer
  static constexpr size_t kSoPin = 18;       // text pointer
  static constexpr size_t kUserPin = 26;     // text pointer
  static constexpr size_t kBytes = 34;       // 4 bytes; 36 is the key-place count
  static constexpr size_t kPublicSize = 38;  // u64
  static constexpr size_t kPrivateSize = 46; // u64
  static constexpr size_t kSerial = 54;      // u64
  static constexpr size_t kCheckMode = 62;   // byte, 0 to 3
  static constexpr size_t kConfigWord = 63;  // u64
  static constexpr size_t kStoreKind = 71;   // u64, upper 16 bits 2
};

extern "C" CK_RV E_GetAuxFunctionList(_AUX_FUNC_LIST** list);

#endif
