/*
 * Puts a C interface in front of the UIWrap object: each function turns the slot number into text,
 * passes the request on and catches whatever is thrown. The three PIN functions hand the wrapper's
 * result back, the others do not. getUIWrap is called inside the try block, so an exception while
 * obtaining the wrapper is caught in the same way.
 */
#include "ext_ui.h"

#include <cstdio>
#include <string>

#include "panel_text.h"
#include "ui_wrap.h"

namespace {

std::string SlotText(int32_t slotId) {
  // The longest value, -2147483648, takes 11 characters and a terminator, so 16 bytes hold any
  // slot number.
  char text[16];
  snprintf(text, sizeof text, "%d", slotId);
  return text;
}

// Text that is missing or not UTF-8 is no text.
std::string Utf8Text(const char* text) {
  if (text == nullptr) return std::string();
  std::string bytes(text);
  // One bad byte drops the entire text, but the request still goes ahead with an empty string.
  return IsValidUtf8(bytes) ? bytes : std::string();
}

}  // namespace

// No exception may reach the caller: a PIN request that failed counts as not
// shown (cancelled), every other request answers 0 as always.
extern "C" int64_t FrmVerifyPin(int32_t slotId, int64_t langId, VerifyPinCallBack callback,
                                void* args, unsigned char* userPin, uint64_t length) {
  try {
    return UIWrap::getUIWrap()->verifyPin(SlotText(slotId), langId, callback, args, userPin,
                                          length);
  } catch (...) {
    return kNoWindowResult;
  }
}

extern "C" int64_t FrmChangeUPin(int32_t slotId, int64_t langId, ChangeUserPinCallBack callback,
                                 void* args, unsigned char* oldPin, unsigned char* newPin) {
  try {
    return UIWrap::getUIWrap()->changeUPin(SlotText(slotId), langId, callback, args, oldPin,
                                           newPin);
  } catch (...) {
    return kNoWindowResult;
  }
}

extern "C" int64_t FrmSetPin(int32_t slotId, int64_t langId, unsigned char* userPin) {
  try {
    // There is no callback here: the PIN buffer and the result are all the caller gets.
    return UIWrap::getUIWrap()->setPin(SlotText(slotId), langId, userPin);
  } catch (...) {
    return kNoWindowResult;
  }
}

extern "C" int64_t FrmPressConfirm(const char* message, int32_t slotId, int64_t langId) {
  try {
    UIWrap::getUIWrap()->showPressConfirm(Utf8Text(message), SlotText(slotId), langId);
  } catch (...) {
  }
  // Also reached after a caught exception, so the answer does not tell whether the window was
  // shown.
  return 0;
}

extern "C" int64_t FrmWaitControll(const char* message, int32_t slotId, int64_t langId) {
  try {
    UIWrap::getUIWrap()->showWaitControll(Utf8Text(message), SlotText(slotId), langId);
  } catch (...) {
  }
  return 0;
}

extern "C" int64_t FrmTransInfo(int32_t slotId, int64_t langId, const char* transInfo) {
  try {
    UIWrap::getUIWrap()->showTransInfo(Utf8Text(transInfo), SlotText(slotId), langId);
  } catch (...) {
  }
  return 0;
}

extern "C" int64_t FrmAlert(int32_t slotId, int32_t flag, int32_t tries) {
  try {
    UIWrap::getUIWrap()->alertMsg(SlotText(slotId), flag, tries);
  } catch (...) {
  }
  return 0;
}

extern "C" int64_t FrmCloseWindow(int32_t slotId) {
  try {
    UIWrap::getUIWrap()->closeWindow(SlotText(slotId));
  } catch (...) {
  }
  return 0;
}
