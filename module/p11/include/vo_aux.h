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
//
// A C header: C and C++ callers both include it; C++ callers also get the
// offsets as constant expressions (AuxSlotOffset, StoreInitRecord).
#ifndef VO_AUX_H
#define VO_AUX_H

#include <stddef.h>

#include "vo_cryptoki.h"

#ifdef __cplusplus
extern "C" {
#endif

// Read by offsets only.
typedef struct _AUX_FUNC_LIST _AUX_FUNC_LIST;

enum {
  kAuxTableSize = 242,
  kAuxSlotCount = 30,
  kAuxVersionMajor = 1,
  kAuxVersionMinor = 0
};

// Byte offset of a slot's pointer in the table.
#define VO_AUX_SLOT_OFFSET(slot) (2 + 8 * (size_t)(slot))

enum AuxSlot {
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
  kAuxReadDeviceWord = 22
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
typedef CK_RV (*AuxNotSupportedFn)(void);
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
typedef CK_RV (*AuxNoOperationFn)(void);
typedef CK_RV (*AuxGetPinRetryCountFn)(CK_SESSION_HANDLE session, CK_USER_TYPE userType,
                                       CK_ULONG* count);
typedef CK_RV (*AuxInitTokenDefaultsFn)(CK_SLOT_ID slot, const char* userPin,
                                        CK_BBOOL useDefault);
typedef CK_RV (*AuxSetPinByDialogFn)(CK_SESSION_HANDLE session);
typedef CK_RV (*AuxConfirmByHelperAppFn)(CK_SESSION_HANDLE session);
typedef CK_RV (*AuxReadDeviceWordFn)(CK_SLOT_ID slot, int* out);

// Offsets of the token-initialisation record.
enum {
  kInitRecordSize = 96,
  kInitRecordVersion = 0,      // 2 bytes, high byte first
  kInitRecordLabel = 2,        // text pointer
  kInitRecordSoPin = 18,       // text pointer
  kInitRecordUserPin = 26,     // text pointer
  kInitRecordBytes = 34,       // 4 bytes; 36 is the key-place count
  kInitRecordPublicSize = 38,  // u64
  kInitRecordPrivateSize = 46, // u64
  kInitRecordSerial = 54,      // u64
  kInitRecordCheckMode = 62,   // byte, 0 to 3
  kInitRecordConfigWord = 63,  // u64
  kInitRecordStoreKind = 71    // u64, upper 16 bits 2
};

CK_RV E_GetAuxFunctionList(_AUX_FUNC_LIST** list);

#ifdef __cplusplus
}

constexpr size_t AuxSlotOffset(size_t slot) { return VO_AUX_SLOT_OFFSET(slot); }

struct StoreInitRecord {
  static constexpr size_t kSize = kInitRecordSize;
  static constexpr size_t kVersion = kInitRecordVersion;
  static constexpr size_t kLabel = kInitRecordLabel;
  static constexpr size_t kSoPin = kInitRecordSoPin;
  static constexpr size_t kUserPin = kInitRecordUserPin;
  static constexpr size_t kBytes = kInitRecordBytes;
  static constexpr size_t kPublicSize = kInitRecordPublicSize;
  static constexpr size_t kPrivateSize = kInitRecordPrivateSize;
  static constexpr size_t kSerial = kInitRecordSerial;
  static constexpr size_t kCheckMode = kInitRecordCheckMode;
  static constexpr size_t kConfigWord = kInitRecordConfigWord;
  static constexpr size_t kStoreKind = kInitRecordStoreKind;
};
#endif

#endif
