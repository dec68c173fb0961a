/*
 * Takes a new PIN typed twice and hands it to the caller's buffer. OK runs the check, whose
 * verdict travels in m_bIntensity: a refusal leaves the dialog open for another try, while success
 * copies the PIN and closes the window. Cancel closes it too, but copies nothing and leaves
 * kDialogCancelled in m_lastErr. The buffer has to arrive through newPin before OK is pressed.
 */
#include "set_pin_controller.h"

SetPinController::SetPinController(PinDialogView* view) : PinEntryController(view) {
  addField(PinField::kNewPin, &m_newPwd, &m_cacheNewPin);
  addField(PinField::kConfirmPin, &m_confirmPwd, &m_cacheConfirmPin);
}

void SetPinController::setLabelLang() {
  m_view->SetText(PinText::kTitle, text(2018, "ZAV-Idarur initialization-Set new password"));
  m_view->SetText(PinText::kHint, lengthRuleText(minLen, maxLen));
  m_view->SetText(PinText::kNewLabel, text(1013, "New password:"));
  m_view->SetText(PinText::kConfirmLabel, text(2010, "Confirm:"));
  m_view->SetText(PinText::kSoftKeyLabel, text(2003, "Enable soft keyboard"));
  m_view->SetText(PinText::kOkButton, text(1, "OK"));
  m_view->SetText(PinText::kCancelButton, text(2, "Cancel"));
  setOkEnabled(false);
  m_view->MakeFirstResponder(PinField::kNewPin);
}

void SetPinController::checkPinIntensity() {
  // Starts as refused, so only the last branch, with length and agreement both accepted, can let
  // okBtn go on.
  m_bIntensity = false;
  if (isPinTooLong(m_cacheNewPin)) {
    waitForAlertResponse(lengthRuleText(kMinPinLength, kMaxPinLength));
  } else if (!isEqualPasswordNew()) {
    waitForAlertResponse(
        text(33014, "Two new ZAV-Idarur passwords are entered differently, please check"));
  } else {
    m_bIntensity = true;
  }
}

void SetPinController::okBtn() {
  setOkEnabled(false);
  checkPinIntensity();
  if (!m_bIntensity) {
    clearPinCache();
    setOkEnabled(false);
    m_view->MakeFirstResponder(PinField::kNewPin);
    return;
  }
  // The copy must precede clearPinCache, because m_cacheNewPin is its source.
  copyPin(m_cacheNewPin, m_ucNewPin);
  clearPinCache();
  setOkEnabled(false);
  m_view->StopModal();
  m_view->CloseWindow();
}

void SetPinController::cancelBtn(Sender /*sender*/) {
  m_lastErr = kDialogCancelled;
  clearPinCache();
  setOkEnabled(false);
  m_view->StopModal();
  m_view->CloseWindow();
}

void SetPinController::methodDidEnd(int64_t /*returnCode*/) {
  // This dialog takes no alert requests, so no alert's end closes it.
  setOKBtnStat();
  m_alertReturnStatus = 1;
  m_bIntensity = false;
}
