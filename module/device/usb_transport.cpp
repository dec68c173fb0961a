#include "usb_transport.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "byte_helpers.h"
#include "command_channel.h"
#include "device_config.h"
#include "device_test_seams.h"
#include "ipc_names.h"

const unsigned char kGoodStatusWrapper[kStatusWrapperSize] = {0x55, 0x53, 0x42, 0x53, 0x44, 0x33,
                                                              0x22, 0x11, 0x00, 0x00, 0x00, 0x00,
                                                              0x00};

namespace {

constexpr uint32_t kWrapperSignature = 0x43425355;  // "USBC"
constexpr uint32_t kStatusSignature = 0x53425355;   // "USBS"
constexpr uint32_t kWrapperTag = 0x11223344;
constexpr unsigned char kVendorCommandBlock[10] = {0xFF, 0x4E, 0x45, 0x4D, 0x52,
                                                   0x41, 0x00, 0x00, 0x00, 0x55};

std::atomic<uint32_t> g_reenumeratePauseMs{kReenumeratePauseMs};

void SleepMs(uint32_t ms) {
  struct timespec ts = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0) {
  }
}

void BuildWrapper(unsigned char wrapper[kCommandWrapperSize], uint32_t transferLength,
                  uint8_t flags) {
  memset(wrapper, 0, kCommandWrapperSize);
  StoreUInt32(wrapper, kWrapperSignature);
  StoreUInt32(wrapper + 4, kWrapperTag);
  StoreUInt32(wrapper + 8, transferLength);
  wrapper[12] = flags;
  wrapper[13] = 0;  // LUN
  wrapper[14] = sizeof kVendorCommandBlock;
  memcpy(wrapper + 15, kVendorCommandBlock, sizeof kVendorCommandBlock);
}

std::string LocationText(uint32_t locationId) { return DeviceLockName(locationId); }

// Opens the device lock of that location, creating it when nobody has.
bool EnsureDeviceLock(CTokent4kRUDO& device, uint32_t locationId) {
  CProcessMutex& lock = device.TokenLock();
  if (lock.IsOpen()) return true;
  std::string name = DeviceLockName(locationId);
  if (lock.Open(name) == IPC_OK) return true;
  if (lock.Create(name) == IPC_OK) return true;
  return lock.Open(name) == IPC_OK;  // another process created it meanwhile
}

enum class Discovery { kFound, kRetry, kFailed };

Discovery TryDevice(CTokent4kRUDO& device, CUsbDevice& usbDevice) {
  if (!EnsureDeviceLock(device, usbDevice.LocationId())) return Discovery::kFailed;
  usbDevice.Close();
  UsbStatus status = usbDevice.Open();
  if (status == UsbStatus::kExclusiveAccess) {
    ReenumerateDevice(device, usbDevice);
    return Discovery::kRetry;
  }
  if (status != UsbStatus::kOk) return Discovery::kFailed;
  std::unique_ptr<CUsbInterface> usbInterface = usbDevice.FirstInterface();
  if (!usbInterface) {
    usbDevice.Close();
    return Discovery::kFailed;
  }
  usbInterface->Close();
  status = usbInterface->Open();
  if (status == UsbStatus::kOk) {
    bool locked = EnsureDeviceLock(device, usbDevice.LocationId());
    // Every exchange opens the interface again.
    usbInterface->Close();
    usbDevice.Close();
    if (!locked) return Discovery::kFailed;
    device.SetUsbInterface(std::move(usbInterface));
    return Discovery::kFound;
  }
  usbInterface->Close();
  usbDevice.Close();
  if (status == UsbStatus::kExclusiveAccess) {
    ReenumerateDevice(device, usbDevice);
    return Discovery::kRetry;
  }
  return Discovery::kFailed;
}

// Everything an exchange needs to start again or finish.
class Exchange {
 public:
  Exchange(CTokent4kRUDO& device, const unsigned char* command, size_t length,
           unsigned char* answer, CK_ULONG* answerLength, uint32_t timeoutMs, bool closeFirst)
      : device_(device), command_(command), length_(length), answer_(answer),
        answerLength_(answerLength), timeoutMs_(timeoutMs), closeFirst_(closeFirst) {}

  CK_RV Run() {
    // The low 16 bits of the room are what the token may send; with none
    // the command is not sent at all, as its answer could not be taken.
    expected_ = static_cast<size_t>(*answerLength_ & 0xFFFF);
    if (expected_ == 0 || answer_ == nullptr) return CKR_GENERAL_ERROR;
    int restarts = 0;
    for (;;) {
      Outcome outcome = Attempt();
      if (outcome.kind == Outcome::kDone) return outcome.rv;
      // Only an exchange whose command cannot have reached the token
      // starts again, and not without end.
      Finish();
      if (++restarts > kMaxExchangeRestarts) return CKR_DEVICE_ERROR;
      CK_RV found = FindUsbDevice(device_);
      if (outcome.kind == Outcome::kRestartIfFound && found != CKR_OK) return CKR_DEVICE_ERROR;
    }
  }

  struct Outcome {
    // kRestart: look for the device again and start again whatever that
    // answers; kRestartIfFound: only when the device was found again.
    enum Kind { kDone, kRestart, kRestartIfFound } kind;
    CK_RV rv;
  };

  static Outcome Done(CK_RV rv) { return {Outcome::kDone, rv}; }

  CUsbInterface* Interface() { return device_.UsbInterface(); }

  void Finish() {
    if (CUsbInterface* usbInterface = Interface()) usbInterface->Close();
  }

  Outcome Fail(CK_RV rv) {
    Finish();
    return Done(rv);
  }

  // A time-out before the whole command went out leaves it unsent: look
  // for the device again and send it anew. A time-out later leaves it
  // unknown whether the token executed it, so it is never sent twice.
  Outcome TimedOut(bool commandDelivered) {
    if (commandDelivered) return Fail(CKR_DEVICE_ERROR);
    return {Outcome::kRestartIfFound, CKR_DEVICE_ERROR};
  }

  Outcome Attempt() {
    CUsbInterface* usbInterface = Interface();
    if (usbInterface == nullptr) return Done(CKR_GENERAL_ERROR);
    unsigned char wrapped[kWrappedCommandRoom];
    size_t wrappedLength = sizeof wrapped;
    if (!WrapCommand(device_, command_, length_, wrapped, &wrappedLength))
      return Done(CKR_GENERAL_ERROR);

    if (closeFirst_) usbInterface->Close();
    UsbStatus status = usbInterface->Open();
    if (status == UsbStatus::kExclusiveAccess) return {Outcome::kRestart, CKR_DEVICE_ERROR};
    if (status != UsbStatus::kOk) return Done(CKR_DEVICE_ERROR);

    unsigned char wrapper[kCommandWrapperSize];
    BuildWrapper(wrapper, static_cast<uint32_t>(wrappedLength), 0x00);
    status = usbInterface->WritePipe(kPipeOut, wrapper, sizeof wrapper, timeoutMs_);
    if (status == UsbStatus::kTimeout) return TimedOut(false);
    if (status != UsbStatus::kOk) return Fail(CKR_DEVICE_ERROR);
    for (size_t at = 0; at < wrappedLength; at += kMaxOutTransfer) {
      size_t piece = std::min(kMaxOutTransfer, wrappedLength - at);
      bool last = at + piece == wrappedLength;
      status = usbInterface->WritePipe(kPipeOut, wrapped + at, piece, timeoutMs_);
      if (status == UsbStatus::kTimeout) return TimedOut(last);
      if (status != UsbStatus::kOk) return Fail(CKR_DEVICE_ERROR);
    }

    unsigned char statusWrapper[kStatusWrapperSize];
    size_t got = sizeof statusWrapper;
    status = usbInterface->ReadPipe(kPipeIn, statusWrapper, &got, timeoutMs_);
    if (status == UsbStatus::kTimeout) return TimedOut(true);
    if (status != UsbStatus::kOk || got != kStatusWrapperSize || statusWrapper[12] != 0)
      return Fail(CKR_DEVICE_ERROR);

    BuildWrapper(wrapper, static_cast<uint32_t>(expected_), 0x80);
    status = usbInterface->WritePipe(kPipeOut, wrapper, sizeof wrapper, timeoutMs_);
    if (status == UsbStatus::kTimeout) return TimedOut(true);
    if (status != UsbStatus::kOk) return Fail(CKR_DEVICE_ERROR);
    return ReadAnswer(usbInterface);
  }

  Outcome Delivered(size_t plainLength) {
    Finish();
    *answerLength_ = plainLength;
    return Done(CKR_OK);
  }

  Outcome ReadAnswer(CUsbInterface* usbInterface) {
    unsigned char raw[kRawAnswerRoom];
    size_t rawUsed = 0;
    size_t delivered = 0;
    for (;;) {
      size_t ask = std::min(expected_, sizeof raw - rawUsed);
      // Nothing more fits although the token goes on sending.
      if (ask == 0) return Fail(CKR_DATA_LEN_RANGE);
      size_t got = ask;
      UsbStatus status = usbInterface->ReadPipe(kPipeIn, raw + rawUsed, &got, timeoutMs_);
      if (status == UsbStatus::kStall) {
        if (usbInterface->ClearPipeStallBothEnds(kPipeIn) != UsbStatus::kOk)
          return Fail(CKR_DEVICE_ERROR);
        unsigned char statusWrapper[kStatusWrapperSize];
        size_t statusLength = sizeof statusWrapper;
        status = usbInterface->ReadPipe(kPipeIn, statusWrapper, &statusLength, timeoutMs_);
        if (status == UsbStatus::kOk && statusLength == kStatusWrapperSize &&
            LoadUInt32(statusWrapper) == kStatusSignature && statusWrapper[12] == 0)
          return Delivered(delivered);
        return Fail(CKR_DEVICE_ERROR);
      }
      if (status == UsbStatus::kTimeout) return TimedOut(true);
      if (status != UsbStatus::kOk || got > ask) return Fail(CKR_DEVICE_ERROR);
      if (got == kStatusWrapperSize &&
          memcmp(raw + rawUsed, kGoodStatusWrapper, kStatusWrapperSize) == 0)
        return Delivered(delivered);

      // Every transfer is deciphered on its own; all of them together must
      // fit what the caller can take.
      unsigned char plain[kRawAnswerRoom];
      size_t plainLength = sizeof plain;
      if (!UnwrapResponse(device_, raw + rawUsed, got, plain, &plainLength))
        return Fail(CKR_GENERAL_ERROR);
      if (plainLength > expected_ - delivered) return Fail(CKR_DATA_LEN_RANGE);
      memcpy(answer_ + delivered, plain, plainLength);
      delivered += plainLength;
      rawUsed += got;
      if (rawUsed >= expected_) {
        unsigned char statusWrapper[kStatusWrapperSize];
        size_t statusLength = sizeof statusWrapper;
        usbInterface->ReadPipe(kPipeIn, statusWrapper, &statusLength, timeoutMs_);
        return Delivered(delivered);
      }
    }
  }

  CTokent4kRUDO& device_;
  const unsigned char* command_;
  size_t length_;
  unsigned char* answer_;
  CK_ULONG* answerLength_;
  uint32_t timeoutMs_;
  bool closeFirst_;
  size_t expected_ = 0;
};

}  // namespace

void SetReenumeratePauseForTests(uint32_t milliseconds) { g_reenumeratePauseMs.store(milliseconds); }

CK_RV ReenumerateDevice(CTokent4kRUDO& device, CUsbDevice& usbDevice) {
  usbDevice.Reenumerate();
  device.Close();
  SleepMs(g_reenumeratePauseMs.load());
  return CKR_OK;
}

CK_RV FindUsbDevice(CTokent4kRUDO& device) {
  // A device that another claimant keeps taking back is re-enumerated a
  // bounded number of times, then given up.
  for (int attempt = 0; attempt <= kMaxRediscoveries; ++attempt) {
    std::vector<std::unique_ptr<CUsbDevice>> found =
        UsbBus().FindDevices(kTokenUsbVendorId, kTokenUsbProductId);
    bool retry = false;
    for (auto& usbDevice : found) {
      if (LocationText(usbDevice->LocationId()) != device.DevicePath()) continue;
      // Another token, or this one plugged in again, at the same place: its
      // objects and state are not those this token object stands for. A
      // token object that knows none yet takes the plugging it finds; one
      // that knows its plugging never takes a device that cannot say.
      const PluggingId plugging = usbDevice->PlugIdentity();
      const PluggingMatch match = device.Plugging().Match(plugging);
      if (match == PluggingMatch::kOther ||
          (match == PluggingMatch::kOneUnknown && device.Plugging().IsKnown()))
        continue;
      Discovery result = TryDevice(device, *usbDevice);
      if (result == Discovery::kFound) {
        if (!device.Plugging().IsKnown()) device.SetPlugging(plugging);
        return CKR_OK;
      }
      if (result == Discovery::kRetry) {
        retry = true;
        break;
      }
      // Any other failure: the next matching device, if there is one.
    }
    if (!retry) return CKR_DEVICE_ERROR;
  }
  return CKR_DEVICE_ERROR;
}

CK_RV TransceiveLocked(CTokent4kRUDO& device, const unsigned char* command, size_t length,
                       unsigned char* answer, CK_ULONG* answerLength, uint32_t timeoutMs) {
  if (device.UsbInterface() == nullptr) return CKR_GENERAL_ERROR;
  if (answerLength == nullptr) return CKR_GENERAL_ERROR;
  CK_RV rv = device.Lock();
  if (rv != CKR_OK) return rv;
  TokenLockGuard unlock(&device);
  return Exchange(device, command, length, answer, answerLength, timeoutMs, true).Run();
}

CK_RV TransceiveUnlocked(CTokent4kRUDO& device, const unsigned char* command, size_t length,
                         unsigned char* answer, CK_ULONG* answerLength, uint32_t timeoutMs) {
  if (device.UsbInterface() == nullptr || answerLength == nullptr) return CKR_GENERAL_ERROR;
  return Exchange(device, command, length, answer, answerLength, timeoutMs, false).Run();
}

uint16_t SplitStatusWord(const unsigned char* answer, CK_ULONG answerLength, unsigned char* out,
                         CK_ULONG* outLength) {
  if (answerLength < 2) return kSwTransportFailed;
  uint16_t sw = static_cast<uint16_t>(answer[answerLength - 2] << 8 | answer[answerLength - 1]);
  CK_ULONG dataLength = answerLength - 2;
  if (outLength != nullptr) {
    if (out != nullptr) {
      if (*outLength < dataLength) {
        *outLength = dataLength;
        return kSwAnswerTooLong;
      }
      memcpy(out, answer, dataLength);
    }
    *outLength = dataLength;
  }
  return sw;
}

uint16_t SendCommandSplitStatus(CTokent4kRUDO& device, const unsigned char* command,
                                size_t length, unsigned char* out, CK_ULONG* outLength,
                                uint32_t timeoutMs) {
  unsigned char answer[kAnswerBufferSize];
  CK_ULONG answerLength = sizeof answer;
  if (TransceiveLocked(device, command, length, answer, &answerLength, timeoutMs) != CKR_OK)
    return kSwTransportFailed;
  return SplitStatusWord(answer, answerLength, out, outLength);
}
