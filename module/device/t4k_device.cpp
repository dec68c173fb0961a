#include "t4k_device.h"

#include <cstring>

#include "device_config.h"
#include "usb_transport.h"

CTokent4kRUDO::CTokent4kRUDO(CTokenOwner* owner, const std::string& devicePath)
    : CTokenBase(owner, devicePath), channelOn(false), rsaWrappedPin(false) {
  memset(channelKey, 0, sizeof channelKey);
}

CTokent4kRUDO::~CTokent4kRUDO() { Close(); }

CK_RV CTokent4kRUDO::Close() {
  ReleaseUsbInterface();
  return CKR_OK;
}

uint16_t CTokent4kRUDO::Transmit(const ApduCommand& command, unsigned char* answer,
                                 CK_ULONG* answerLength, const unsigned char* key,
                                 CK_ULONG keyLength, uint8_t mode, uint32_t timeoutMs) {
  unsigned char challenge[8] = {};
  if (key != nullptr && keyLength != 0 && mode != kSmPlain) {
    static const unsigned char kGetChallenge[5] = {0x00, 0x84, 0x00, 0x00, 0x08};
    CK_ULONG challengeLength = sizeof challenge;
    uint16_t sw = SendCommandSplitStatus(*this, kGetChallenge, sizeof kGetChallenge, challenge,
                                         &challengeLength, kTimeoutDefaultMs);
    if (sw == kSwConfirmTimedOut) return sw;
    if (sw != kSwSuccess) return kSwTransportFailed;
  }
  unsigned char serialised[kApduBufferSize];
  size_t length = sizeof serialised;
  if (SerializeApdu(command, serialised, &length, key, keyLength, challenge, mode) != CKR_OK)
    return kSwNotSerialisable;
  return SendCommandSplitStatus(*this, serialised, length, answer, answerLength, timeoutMs);
}

uint16_t CTokent4kRUDO::SendCommandUnlocked(const ApduCommand& command, unsigned char* answer,
                                            CK_ULONG* answerLength, const unsigned char* key,
                                            CK_ULONG keyLength, uint8_t mode) {
  static const unsigned char kNoChallenge[8] = {};
  unsigned char serialised[kApduBufferSize];
  size_t length = sizeof serialised;
  if (SerializeApdu(command, serialised, &length, key, keyLength, kNoChallenge, mode) != CKR_OK)
    return kSwNotSerialisable;
  unsigned char raw[kAnswerBufferSize];
  CK_ULONG rawLength = sizeof raw;
  if (TransceiveUnlocked(*this, serialised, length, raw, &rawLength, kTimeoutDefaultMs) != CKR_OK)
    return kSwTransportFailed;
  return SplitStatusWord(raw, rawLength, answer, answerLength);
}
