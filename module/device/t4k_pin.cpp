// The PIN commands: verifying and changing the user PIN under the token's
// transport key, the press-to-confirm wait the token may ask for, the try
// counters and the PIN-state flags they keep.
#include <cstring>

#include "device_config.h"
#include "t4k_device.h"
#include "transport_key.h"

namespace {

constexpr uint16_t kSwPinExpired = 0x6400;
constexpr uint16_t kSwPinLocked = 0x6983;
constexpr const char kPinConfirmText[] = "change user pin";

constexpr CK_FLAGS kUserPinFlags =
    CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED;

enum class PinCommand { kVerify, kChange };

struct CounterFlags {
  CK_FLAGS countLow, finalTry, locked;
};
constexpr CounterFlags kUserCounterFlags = {CKF_USER_PIN_COUNT_LOW, CKF_USER_PIN_FINAL_TRY,
                                            CKF_USER_PIN_LOCKED};
constexpr CounterFlags kSoCounterFlags = {CKF_SO_PIN_COUNT_LOW, CKF_SO_PIN_FINAL_TRY,
                                          CKF_SO_PIN_LOCKED};

// The flags of one PIN from its tries: none left is locked, all left is a
// clean state, one left is the final try, anything between counts low.
void ApplyCounter(uint8_t maxTries, uint8_t triesLeft, const CounterFlags& bits,
                  CK_FLAGS* flags) {
  if (triesLeft == 0) {
    *flags = (*flags | bits.locked) & ~(bits.countLow | bits.finalTry);
  } else if (triesLeft == maxTries) {
    *flags &= ~(bits.countLow | bits.finalTry | bits.locked);
  } else if (triesLeft == 1) {
    *flags |= bits.finalTry;
  } else {
    *flags |= bits.countLow;
  }
}

// The result of VERIFY or CHANGE REFERENCE DATA and what it says about the
// user PIN. A status word the PIN table does not list, the host's pseudo
// status words included, is a failure of the device, never a wrong PIN.
CK_RV MapPinStatus(uint16_t sw, PinCommand command, CK_FLAGS* flags) {
  if (sw == kSwSuccess) {
    *flags &= ~kUserPinFlags;
    return CKR_OK;
  }
  if (sw == kSwConfirmTimedOut) return CKR_VO_CONFIRM_TIMEOUT;
  if (sw == kSwPinExpired)
    return command == PinCommand::kVerify ? CKR_PIN_EXPIRED : CKR_PIN_INCORRECT;
  if (sw == kSwPinLocked || sw == 0x63C0) {
    *flags = (*flags | CKF_USER_PIN_LOCKED) & ~(CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY);
    return sw == kSwPinLocked ? CKR_PIN_LOCKED : CKR_PIN_INCORRECT;
  }
  if (sw == 0x63C1) {
    *flags = (*flags | CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY) & ~CKF_USER_PIN_LOCKED;
    return CKR_PIN_INCORRECT;
  }
  if ((sw & 0xFFF0) == 0x63C0) {
    *flags = (*flags | CKF_USER_PIN_COUNT_LOW) & ~CKF_USER_PIN_LOCKED;
    return CKR_PIN_INCORRECT;
  }
  return CKR_DEVICE_ERROR;
}

}  // namespace

CK_RV CTokent4kRUDO::VerifyPin(bool, uint64_t mode, const unsigned char* pin, CK_ULONG pinLength,
                               uint16_t* statusWord) {
  if (transportKeyAnswer.empty()) {
    CK_RV rv = FetchTransportKeyAnswer();
    if (rv != CKR_OK) return rv;
  }
  if (mode != 1) return CKR_FUNCTION_NOT_SUPPORTED;
  return VerifyPinWrapped(pin, pinLength, statusWord);
}

CK_RV CTokent4kRUDO::InitPin(std::vector<unsigned char>*, const unsigned char*, CK_ULONG) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CTokent4kRUDO::ChangePin(uint64_t userType, const unsigned char* oldPin, CK_ULONG oldLength,
                               const unsigned char* newPin, CK_ULONG newLength,
                               uint16_t* statusWord) {
  if (transportKeyAnswer.empty()) {
    CK_RV rv = FetchTransportKeyAnswer();
    if (rv != CKR_OK) return rv;
  }
  if (userType != CKU_USER) return CKR_FUNCTION_NOT_SUPPORTED;
  return ChangePinWrapped(oldPin, oldLength, newPin, newLength, statusWord);
}

CK_RV CTokent4kRUDO::TransmitPinCommand(uint8_t instruction, const unsigned char* cryptogram,
                                        CK_ULONG length, uint16_t* statusWord) {
  // CLA 84 goes out in plain mode, without a MAC.
  ApduCommand command(0x84, instruction, 0x0B, kUserPinReference, length, cryptogram, 0);
  *statusWord =
      Transmit(command, nullptr, nullptr, nullptr, 0, kSmPlain, kTimeoutDefaultMs);
  if (*statusWord != kSwConfirmPending) return CKR_OK;
  // Whatever ended the wait other than a confirmation is the answer: the
  // status word left from before the wait would report a PIN nobody checked.
  return ConfirmOnToken(kPinConfirmText, statusWord);
}

CK_RV CTokent4kRUDO::VerifyPinWrapped(const unsigned char* pin, CK_ULONG pinLength,
                                      uint16_t* statusWord) {
  uint16_t localStatus = 0;
  if (statusWord == nullptr) statusWord = &localStatus;
  GetDialogLanguage();
  unsigned char cryptogram[kWrappedPinBlockSize];
  CK_ULONG cryptogramLength = 0;
  CK_RV rv = WrapPin(pin, pinLength, cryptogram, &cryptogramLength);
  if (rv != CKR_OK) return rv;
  rv = TransmitPinCommand(0x20, cryptogram, cryptogramLength, statusWord);
  if (rv != CKR_OK) return rv;
  rv = MapPinStatus(*statusWord, PinCommand::kVerify, &tokenInfo.flags);
  if (rv == CKR_OK) {
    // A PIN longer than the cache is not kept cut short: the cache stays empty.
    cachedPin.Wipe();
    if (pinLength <= kCachedPinSize) memcpy(cachedPin.Data(), pin, pinLength);
  }
  return rv;
}

CK_RV CTokent4kRUDO::ChangePinWrapped(const unsigned char* oldPin, CK_ULONG oldLength,
                                      const unsigned char* newPin, CK_ULONG newLength,
                                      uint16_t* statusWord) {
  uint16_t localStatus = 0;
  if (statusWord == nullptr) statusWord = &localStatus;
  if ((oldPin == nullptr && oldLength != 0) || (newPin == nullptr && newLength != 0) ||
      oldLength > 0xFF || newLength > 0xFF)
    return CKR_ARGUMENTS_BAD;
  GetDialogLanguage();
  SecretBytes data;
  data.reserve(2 + oldLength + newLength);
  data.push_back(static_cast<unsigned char>(oldLength));
  if (oldLength != 0) data.insert(data.end(), oldPin, oldPin + oldLength);
  data.push_back(static_cast<unsigned char>(newLength));
  if (newLength != 0) data.insert(data.end(), newPin, newPin + newLength);
  unsigned char cryptogram[kWrappedPinBlockSize];
  CK_ULONG cryptogramLength = 0;
  CK_RV rv = WrapPin(data.data(), data.size(), cryptogram, &cryptogramLength);
  if (rv != CKR_OK) return rv;
  rv = TransmitPinCommand(0x24, cryptogram, cryptogramLength, statusWord);
  if (rv != CKR_OK) return rv;
  return MapPinStatus(*statusWord, PinCommand::kChange, &tokenInfo.flags);
}

CK_RV CTokent4kRUDO::ReadPinCounter(uint8_t index, unsigned char* counter) {
  if (counter == nullptr || index > 1) return CKR_ARGUMENTS_BAD;
  const unsigned char reference[2] = {index == 0 ? kUserPinReference : kSoPinReference, 0x0B};
  ApduCommand command(0x80, 0xFC, 0x04, 0x00, sizeof reference, reference, 1);
  unsigned char answer[1];
  CK_ULONG answerLength = sizeof answer;
  uint16_t sw = Transmit(command, answer, &answerLength, nullptr, 0, kSmPlain, kTimeoutDefaultMs);
  if (sw == kSwConfirmTimedOut) return CKR_VO_CONFIRM_TIMEOUT;
  if (sw != kSwSuccess || answerLength != 1) return CKR_DEVICE_ERROR;
  *counter = answer[0];
  return CKR_OK;
}

CK_RV CTokent4kRUDO::GetPinInfo(PinInfoRecord* info) {
  if (info == nullptr) return CKR_ARGUMENTS_BAD;
  unsigned char user = 0;
  CK_RV rv = ReadPinCounter(0, &user);
  if (rv != CKR_OK) return rv;
  PinInfoRecord record;
  record.userMaxTries = user >> 4;
  record.userTriesLeft = user & 0x0F;
  ApplyCounter(record.userMaxTries, record.userTriesLeft, kUserCounterFlags, &tokenInfo.flags);
  // The SO counter decides the SO flags; a token that cannot report it
  // leaves them as they were rather than calling the SO PIN locked.
  unsigned char so = 0;
  if (ReadPinCounter(1, &so) == CKR_OK) {
    record.soMaxTries = so >> 4;
    record.soTriesLeft = so & 0x0F;
    ApplyCounter(record.soMaxTries, record.soTriesLeft, kSoCounterFlags, &tokenInfo.flags);
  }
  record.flags = tokenInfo.flags;
  *info = record;
  return CKR_OK;
}

CK_RV CTokent4kRUDO::GetPinRetries(CK_ULONG userType, CK_ULONG* tries) {
  if (tries == nullptr) return CKR_ARGUMENTS_BAD;
  CK_RV rv = SelectFile(kFilePinCounters);
  if (rv != CKR_OK) return rv;
  const unsigned char reference[2] = {userType != CKU_SO ? kUserPinReference : kSoPinReference,
                                      0x0B};
  ApduCommand command(0x80, 0xFC, 0x04, 0x00, sizeof reference, reference, 0);
  unsigned char answer[3];
  CK_ULONG answerLength = sizeof answer;
  uint16_t sw = Transmit(command, answer, &answerLength, nullptr, 0, kSmPlain, kTimeoutDefaultMs);
  // The counter is the first answer byte; an answer without one has none.
  if (sw != kSwSuccess || answerLength == 0) return CKR_GENERAL_ERROR;
  *tries = answer[0] & 0x0F;
  return CKR_OK;
}

CK_RV CTokent4kRUDO::LoadTransportKey() {
  std::vector<unsigned char> answer;
  CK_RV rv = RequestTransportKey(&answer);
  if (rv != CKR_OK) return rv;
  transportKey = RsaPublicKeyBytes();
  RsaPublicKeyBytes key;
  if (!ParseTransportKey(answer, &key)) return CKR_ARGUMENTS_BAD;
  transportKey = key;
  return CKR_OK;
}
