#include "dialog_bridge.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "byte_helpers.h"
#include "t4k_device.h"
#include "token_base.h"

namespace {

constexpr CK_ULONG kDefaultDialogLanguage = 2052;
// The framework's alert kinds.
constexpr int32_t kAlertLocked = 1;
constexpr int32_t kAlertWrongPin = 2;
// Flags of the token's confirmation poll.
constexpr unsigned char kConfirmPressed = 0x01;
constexpr unsigned char kConfirmWrongPin = 0x02;
constexpr unsigned char kConfirmGaveUp = 0x04;
constexpr unsigned char kConfirmCancelled = 0x08;
// The key of every press-the-button window.
constexpr uint64_t kPressWindowKey = 1;

const DialogFramework kFrameworkLibrary = {FrmVerifyPin, FrmChangeUPin, FrmPressConfirm, FrmAlert,
                                           FrmCloseWindow};
std::atomic<const DialogFramework*> g_framework{&kFrameworkLibrary};

const DialogFramework& Framework() { return *g_framework.load(); }

int32_t KeyOf(const PinDialogContext& context) {
  return static_cast<int32_t>(static_cast<uint32_t>(context.windowKey));
}

enum class DialogKind { kVerify, kChange };

// The locked alert tells how many wrong tries froze the PIN: the token's
// maximum for the user PIN, or 0 when the token does not say.
int32_t TriesThatLocked(const PinDialogContext& context) {
  PinInfoRecord info;
  if (context.device == nullptr || context.device->GetPinInfo(&info) != CKR_OK) return 0;
  return info.userMaxTries;
}

// What the window does after the device's answer to a typed PIN: close
// it, or leave it open (under an alert for a wrong or locked PIN).
void ApplyPinAnswer(PinDialogContext* context, DialogKind kind, CK_RV rv, uint16_t statusWord) {
  const int32_t key = KeyOf(*context);
  switch (rv) {
    case CKR_OK:
    case CKR_CANCEL:
    case CKR_VO_CONFIRM_TIMEOUT:
      context->result = rv;
      Framework().closeWindow(key);
      return;
    case CKR_DEVICE_ERROR:
      context->result = kind == DialogKind::kChange ? CKR_DEVICE_ERROR : CKR_GENERAL_ERROR;
      Framework().closeWindow(key);
      return;
    case CKR_PIN_LOCKED:
      context->result = rv;
      Framework().alert(key, kAlertLocked, TriesThatLocked(*context));
      return;
    case CKR_PIN_INCORRECT: {
      if ((statusWord & 0xFFF0) != 0x63C0) return;
      const int32_t triesLeft = statusWord & 0x0F;
      if (triesLeft > 9) return;
      context->result = rv;
      if (triesLeft == 0)
        Framework().alert(key, kAlertLocked, TriesThatLocked(*context));
      else
        Framework().alert(key, kAlertWrongPin, triesLeft);
      return;
    }
    default:
      context->result = CKR_GENERAL_ERROR;
      Framework().closeWindow(key);
      return;
  }
}

// A PIN the framework wrote into one of the context's buffers, read up to
// its first NUL and never past the buffer.
// The copy has room for a terminator, so adding one moves nothing.
SecretBytes TypedPin(const unsigned char* buffer) {
  SecretBytes pin;
  if (buffer == nullptr) return pin;
  size_t length = 0;
  while (length < kDialogPinBufferSize && buffer[length] != 0) ++length;
  pin.reserve(length + 1);
  pin.assign(buffer, buffer + length);
  return pin;
}

// The framework's answer: 15 always means cancelled, whatever the
// callbacks said before.
CK_RV MapDialogAnswer(PinDialogContext* context, int64_t answer) {
  if (answer == kFrameworkCancelled) context->result = CKR_CANCEL;
  return context->result;
}

}  // namespace

void SetDialogFrameworkForTests(const DialogFramework* framework) {
  g_framework.store(framework != nullptr ? framework : &kFrameworkLibrary);
}

CK_ULONG DialogLanguageOf(CTokenBase* device) {
  if (auto* t4k = dynamic_cast<CTokent4kRUDO*>(device)) return t4k->GetDialogLanguage();
  return kDefaultDialogLanguage;
}

CK_RV VerifyPinByDialog(PinDialogContext* context, CK_ULONG languageId) {
  if (context == nullptr) return CKR_ARGUMENTS_BAD;
  context->languageId = languageId;
  context->result = kDialogNotAnswered;
  SecureZero(context->pinBuffer, kDialogPinBufferSize);
  const int64_t answer =
      Framework().verifyPin(KeyOf(*context), static_cast<int64_t>(languageId), OnPinEntered,
                            context, context->pinBuffer, context->pinLength);
  SecureZero(context->pinBuffer, kDialogPinBufferSize);
  return MapDialogAnswer(context, answer);
}

CK_RV ChangePinByDialog(PinDialogContext* context, CK_ULONG languageId) {
  if (context == nullptr) return CKR_ARGUMENTS_BAD;
  context->languageId = languageId;
  context->result = kDialogNotAnswered;
  SecureZero(context->oldPinBuffer, kDialogPinBufferSize);
  SecureZero(context->newPinBuffer, kDialogPinBufferSize);
  const int64_t answer =
      Framework().changeUPin(KeyOf(*context), static_cast<int64_t>(languageId),
                             OnPinChangeEntered, context, context->oldPinBuffer,
                             context->newPinBuffer);
  SecureZero(context->oldPinBuffer, kDialogPinBufferSize);
  SecureZero(context->newPinBuffer, kDialogPinBufferSize);
  return MapDialogAnswer(context, answer);
}

int64_t OnPinEntered(void* argument, unsigned char* pin, uint64_t length) {
  auto* context = static_cast<PinDialogContext*>(argument);
  if (context == nullptr) return static_cast<int64_t>(CKR_ARGUMENTS_BAD);
  if (context->device == nullptr) return static_cast<int64_t>(CKR_TOKEN_NOT_PRESENT);
  CK_RV rv = CKR_ARGUMENTS_BAD;
  uint16_t statusWord = 0;
  // A PIN longer than the buffer it came in is not sent anywhere.
  if (pin != nullptr && length < kDialogPinBufferSize)
    rv = context->device->VerifyPin(true, 1, pin, length, &statusWord);
  ApplyPinAnswer(context, DialogKind::kVerify, rv, statusWord);
  return static_cast<int64_t>(context->result);
}

int64_t OnPinChangeEntered(void* argument, unsigned char* oldPin, unsigned char* newPin) {
  auto* context = static_cast<PinDialogContext*>(argument);
  if (context == nullptr) return static_cast<int64_t>(CKR_ARGUMENTS_BAD);
  if (context->device == nullptr) return static_cast<int64_t>(CKR_TOKEN_NOT_PRESENT);
  SecretBytes oldText = TypedPin(oldPin);
  // Without the old PIN nothing is tried; the window stays as it is.
  if (oldText.empty()) return static_cast<int64_t>(context->result);
  SecretBytes newText = TypedPin(newPin);
  const CK_ULONG oldLength = oldText.size();
  const CK_ULONG newLength = newText.size();
  oldText.push_back(0);
  newText.push_back(0);
  uint16_t statusWord = 0;
  const CK_RV rv = context->device->ChangePin(CKU_USER, oldText.data(), oldLength,
                                              newText.data(), newLength, &statusWord);
  if (rv != CKR_OK) {
    SecureZero(context->oldPinBuffer, kDialogPinBufferSize);
    SecureZero(context->newPinBuffer, kDialogPinBufferSize);
  }
  ApplyPinAnswer(context, DialogKind::kChange, rv, statusWord);
  return static_cast<int64_t>(context->result);
}

CK_RV PressConfirm(PinDialogContext* context, const char* text, CK_ULONG languageId,
                   uint16_t* statusWord) {
  if (context == nullptr || statusWord == nullptr) return CKR_ARGUMENTS_BAD;
  // Nobody could ever close a window that no token answers for.
  if (context->device == nullptr) return CKR_TOKEN_NOT_PRESENT;
  // Everything the poll thread reads is in place before it starts.
  context->confirmationsNeeded = 1;
  context->windowKey = kPressWindowKey;
  context->languageId = languageId;
  context->result = kDialogNotAnswered;
  context->statusWord = kConfirmStatusInitial;
  {
    std::lock_guard<std::mutex> hold(context->pollMutex);
    context->pollStop = false;
  }
  std::thread poll(ConfirmPollThread, context);
  Framework().pressConfirm(text, static_cast<int32_t>(kPressWindowKey),
                           static_cast<int64_t>(languageId));
  // The poll has normally ended already; if not, it stops at its next
  // look at the flag, never in the middle of a command to the token.
  {
    std::lock_guard<std::mutex> hold(context->pollMutex);
    context->pollStop = true;
  }
  context->pollWake.notify_all();
  poll.join();
  *statusWord = context->statusWord;
  return context->result;
}

void ConfirmPollThread(PinDialogContext* context) {
  CTokenBase* device = context->device;
  if (device == nullptr) return;
  uint64_t presses = 0;
  CK_RV result = CKR_OK;
  uint16_t answeredStatus = kConfirmStatusInitial;
  for (;;) {
    memset(context->statusBuffer, 0, kConfirmStatusSize);
    const CK_RV rv = device->PollConfirmStatus(context->statusBuffer);
    if (rv != CKR_OK) {
      result = rv;
      break;
    }
    const unsigned char flags = context->statusBuffer[0];
    bool ended = true;
    if (flags & kConfirmPressed) {
      ended = ++presses >= context->confirmationsNeeded;
      result = CKR_OK;
    } else if (flags & kConfirmCancelled) {
      result = CKR_CANCEL;
    } else if (flags & kConfirmGaveUp) {
      result = CKR_VO_CONFIRM_TIMEOUT;
    } else if (flags & kConfirmWrongPin) {
      result = CKR_PIN_INCORRECT;
    } else {
      ended = false;
    }
    if (ended) {
      answeredStatus =
          static_cast<uint16_t>(context->statusBuffer[1] << 8 | context->statusBuffer[2]);
      break;
    }
    std::unique_lock<std::mutex> hold(context->pollMutex);
    if (context->pollWake.wait_for(hold, std::chrono::milliseconds(kConfirmPollIntervalMs),
                                   [context] { return context->pollStop; }))
      return;
  }
  std::unique_lock<std::mutex> hold(context->pollMutex);
  // A window that has gone already is not closed again: the close would be
  // kept for the next one.
  if (context->pollStop) return;
  context->result = result;
  context->statusWord = answeredStatus;
  hold.unlock();
  Framework().closeWindow(KeyOf(*context));
}
