/*
 * Ties three PIN fields to their caches and passes the old and new PIN to the caller's callback.
 * callBack has to come before OK is pressed, since it supplies the two buffers that okBtn fills.
 * okBtn relies on m_bIntensity, which checkPinIntensity sets when no check fails; otherwise an
 * alert appears and the fields are emptied. okBtn itself does not close the window: that happens
 * in cancelBtn, closeWindow or, after certain alerts, methodDidEnd.
 */
#include "change_user_pin_controller.h"

ChangeUserPinController::ChangeUserPinController(PinDialogView* view) : PinEntryController(view) {
  // The base receives pointers to this object's members, which exist by the time the constructor's
  // body runs.
  addField(PinField::kOldPin, &m_oldPwd, &m_cacheOldPin);
  addField(PinField::kNewPin, &m_newPwd, &m_cacheNewPin);
  addField(PinField::kConfirmPin, &m_confirmPwd, &m_cacheConfirmPin);
}

// The pointers are kept as given, so both buffers must stay valid for as long as OK can be
// pressed.
void ChangeUserPinController::callBack(ChangeUserPinCallBack callback, void* args,
                                       unsigned char* oldPin, unsigned char* newPin) {
  m_changeUserPinCallBack = callback;
  m_pArgs = args;
  m_ucOldPin = oldPin;
  m_ucNewPin = newPin;
}

void ChangeUserPinController::setLabelLang() {
  m_view->SetText(PinText::kTitle, text(140, "ZAV-Idarur password"));
  m_view->SetText(PinText::kHint, lengthRuleText(minLen, maxLen));
  m_view->SetText(PinText::kOldLabel, text(2014, "Old password:"));
  m_view->SetText(PinText::kNewLabel, text(2015, "New password:"));
  m_view->SetText(PinText::kConfirmLabel, text(2010, "Confirm:"));
  m_view->SetText(PinText::kSoftKeyLabel, text(2003, "Enable soft keyboard"));
  m_view->SetText(PinText::kOkButton, text(1, "OK"));
  m_view->SetText(PinText::kCancelButton, text(2, "Cancel"));
  setOkEnabled(false);
  m_view->MakeFirstResponder(PinField::kOldPin);
}

void ChangeUserPinController::checkPinIntensity() {
  // The first failing check shows its alert and ends the checks; the alert's
  // end leaves m_bIntensity clear.
  m_bIntensity = false;
  if (isPinTooLong(m_cacheOldPin)) {
    // The order decides which alert appears: with old and new PIN both "1234" and "9999" as
    // confirmation, the user is told about the reuse, not about the mismatch.
    waitForAlertResponse(lengthRuleText(kMinPinLength, kMaxPinLength));
  } else if (m_cacheOldPin.text() == m_cacheNewPin.text()) {
    waitForAlertResponse(
        text(33015, "New ZAV-Idarur passwords should not be the same as the old, enter again"));
  } else if (!isEqualPasswordNew()) {
    waitForAlertResponse(
        text(33014, "Two new ZAV-Idarur passwords are entered differently, please check"));
  } else if (isPinTooLong(m_cacheNewPin)) {
    waitForAlertResponse(lengthRuleText(kMinPinLength, kMaxPinLength));
  } else {
    m_bIntensity = true;
  }
}

void ChangeUserPinController::okBtn() {
  setOkEnabled(false);
  m_lastErr = kDialogDone;
  checkPinIntensity();
  if (!m_bIntensity) {
    // The alert's end applied the OK rule to the fields before they were
    // emptied; empty fields never leave OK enabled.
    clearPinCache();
    setOKBtnStat();
    m_view->MakeFirstResponder(PinField::kOldPin);
    return;
  }
  // The fields keep their PINs: after a wrong-PIN alert the user may press
  // OK again.
  copyPin(m_cacheOldPin, m_ucOldPin);
  copyPin(m_cacheNewPin, m_ucNewPin);
  // Without a callback the PINs still reach the caller's buffers.
  if (m_changeUserPinCallBack != nullptr) m_changeUserPinCallBack(m_pArgs, m_ucOldPin, m_ucNewPin);
}

void ChangeUserPinController::cancelBtn(Sender sender) {
  if (sender == Sender::kCancelButton) m_lastErr = kDialogCancelled;
  clearPinCache();
  m_view->StopModal();
  m_view->CloseWindow();
}

void ChangeUserPinController::closeWindow() {
  clearPinCache();
  m_view->AbortModal();
  m_view->CloseWindow();
}

void ChangeUserPinController::alertMsg(int32_t flag, int32_t retryTimes) {
  queueAlert(flag, retryTimes);
  if (flag == 2) m_view->MakeFirstResponder(PinField::kOldPin);
}

void ChangeUserPinController::methodDidEnd(int64_t returnCode) {
  setOKBtnStat();
  // Flags 1 and 3 end the dialog once the alert is answered. Passing Sender::kNone keeps m_lastErr
  // as it was, where the Cancel button would set it to kDialogCancelled.
  if (returnCode == kAlertFirstButton && (m_flag == 1 || m_flag == 3)) {
    m_flag = 0;
    stop();
    cancelBtn(Sender::kNone);
  }
  m_bIntensity = false;
  m_alertReturnStatus = 1;
}
