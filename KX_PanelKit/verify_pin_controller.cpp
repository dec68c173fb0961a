/*
 * Runs the verify-PIN dialog from typed input to the caller's callback. okBtn checks the length,
 * copies the cached PIN into the buffer given to callBack, and calls the callback, during which
 * closeWindow or an alert may arrive. Each way out, as well as a failed check, goes through
 * emptyField, so the cache, the secure field and the visible text are cleared together.
 */
#include "verify_pin_controller.h"

VerifyPinController::VerifyPinController(PinDialogView* view) : PinEntryController(view) {
  addField(PinField::kUserPin, &m_userPwd, &m_cacheUserPin);
}

void VerifyPinController::callBack(VerifyPinCallBack callback, void* args, unsigned char* userPin,
                                   uint64_t length) {
  // The buffer stays the caller's and must outlive the dialog's run, because okBtn writes the PIN
  // into it.
  m_verifyPinCallBack = callback;
  m_pArgs = args;
  m_pPin = userPin;
  m_lenPin = length;
}

void VerifyPinController::setLabelLang() {
  m_view->SetText(PinText::kTitle, text(20001, "Verify password"));
  m_view->SetText(PinText::kPromptLabel, text(1010, "Verify your ZAV-Idarur password now:"));
  m_view->SetText(PinText::kPinLabel, text(1011, "ZAV-Idarur password:"));
  m_view->SetText(PinText::kSoftKeyLabel, text(2003, "Enable soft keyboard"));
  m_view->SetText(PinText::kOkButton, text(1, "OK"));
  m_view->SetText(PinText::kCancelButton, text(2, "Cancel"));
  setOkEnabled(false);
}

bool VerifyPinController::doCommandBySelector(PinField /*control*/, EditCommand command) {
  if (command != EditCommand::kDeleteBackward) return false;
  removeLastInput(true);
  return true;
}

void VerifyPinController::emptyField() {
  m_cacheUserPin.clear();
  m_userPwd.setDelete();
  m_view->SetFieldText(PinField::kUserPin, "");
}

void VerifyPinController::checkPinIntensity() {
  if (!isPinTooLong(m_cacheUserPin)) {
    m_bIntensity = true;
    return;
  }
  m_view->BeginAlertSheet(messageAlert(lengthRuleText(kMinPinLength, kMaxPinLength)));
  // okBtn reads this result right after the call and does not reach the callback when it is false.
  m_bIntensity = false;
}

void VerifyPinController::okBtn() {
  // Disabled before anything else, so a second press cannot start another callback while the first
  // is still running.
  setOkEnabled(false);
  checkPinIntensity();
  if (!m_bIntensity) {
    emptyField();
    m_view->MakeFirstResponder(PinField::kUserPin);
    return;
  }
  // The PIN stays in the field until the caller closes the dialog or asks
  // for an alert.
  m_lenPin = copyPin(m_cacheUserPin, m_pPin);
  if (m_verifyPinCallBack != nullptr) m_verifyPinCallBack(m_pArgs, m_pPin, m_lenPin);
}

void VerifyPinController::cancelBtn(Sender sender) {
  // Other senders leave m_lastErr as it is, so ending on a locked PIN is not reported as a cancel
  // by the user.
  if (sender == Sender::kCancelButton) m_lastErr = kDialogCancelled;
  emptyField();
  m_view->StopModal();
  m_view->CloseWindow();
  setOkEnabled(false);
}

void VerifyPinController::closeWindow() {
  m_view->AbortModal();
  m_view->CloseWindow();
  emptyField();
  setOkEnabled(false);
}

void VerifyPinController::methodDidEnd(int64_t returnCode) {
  emptyField();
  if (returnCode == kAlertFirstButton) {
    m_bIntensity = true;
    if (m_flag == 1 || m_flag == 3) {
      // The PIN is locked: the dialog ends, and the caller knows why.
      m_flag = 0;
      cancelBtn(Sender::kNone);
    }
  } else {
    m_bIntensity = false;
  }
}
