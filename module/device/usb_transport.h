// The token's transport: USB mass-storage bulk-only framing around a vendor
// command block; the command and the answer travel in the data phases.
#ifndef VO_DEVICE_USB_TRANSPORT_H
#define VO_DEVICE_USB_TRANSPORT_H

#include <cstddef>
#include <cstdint>

#include "t4k_device.h"

constexpr uint8_t kPipeIn = 1;
constexpr uint8_t kPipeOut = 2;
constexpr size_t kCommandWrapperSize = 31;
constexpr size_t kStatusWrapperSize = 13;
constexpr size_t kRawAnswerRoom = 4160;
constexpr size_t kMaxOutTransfer = 2048;
extern const unsigned char kGoodStatusWrapper[kStatusWrapperSize];

// Finds the token whose location id is the device path and keeps its first
// interface. CKR_OK or CKR_DEVICE_ERROR.
CK_RV FindUsbDevice(CTokent4kRUDO& device);
CK_RV ReenumerateDevice(CTokent4kRUDO& device, CUsbDevice& usbDevice);
// One exchange. *answerLength: the room on entry (its low 16 bits are the
// length the token may send), the plain bytes delivered on return.
CK_RV TransceiveLocked(CTokent4kRUDO& device, const unsigned char* command, size_t length,
                       unsigned char* answer, CK_ULONG* answerLength, uint32_t timeoutMs);
CK_RV TransceiveUnlocked(CTokent4kRUDO& device, const unsigned char* command, size_t length,
                         unsigned char* answer, CK_ULONG* answerLength, uint32_t timeoutMs);
// An exchange whose last two answer bytes are the status word.
uint16_t SendCommandSplitStatus(CTokent4kRUDO& device, const unsigned char* command,
                                size_t length, unsigned char* out, CK_ULONG* outLength,
                                uint32_t timeoutMs);
// Splits the status word off an answer; 0xFFFD when the data do not fit.
uint16_t SplitStatusWord(const unsigned char* answer, CK_ULONG answerLength, unsigned char* out,
                         CK_ULONG* outLength);

#endif
