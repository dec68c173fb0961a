// The verify-PIN dialog: asks for the user PIN, checks only its length, and
// hands it to the caller's callback, which closes the dialog or asks it for a
// wrong-PIN or locked alert.
#ifndef VO_PANELKIT_VERIFY_PIN_CONTROLLER_H
#define VO_PANELKIT_VERIFY_PIN_CONTROLLER_H

#include <cstdint>

#include "pin_entry_controller.h"

typedef int64_t (*VerifyPinCallBack)(void* args, unsigned char* pin, uint64_t length);

class VerifyPinController : public PinEntryController {
 public:
  explicit VerifyPinController(PinDialogView* view);

  // Keeps the caller's callback, argument and buffer for OK; shows nothing.
  void callBack(VerifyPinCallBack callback, void* args, unsigned char* userPin, uint64_t length);
  void alertMsg(int32_t flag, int32_t retryTimes) { queueAlert(flag, retryTimes); }
  void closeWindow();

  bool doCommandBySelector(PinField control, EditCommand command) override;
  void okBtn() override;
  void cancelBtn(Sender sender) override;
  void methodDidEnd(int64_t returnCode) override;

  uint64_t pinLength() const { return m_lenPin; }

 protected:
  PinSlot* inputSlot() override { return slotOf(PinField::kUserPin); }
  void setLabelLang() override;

 private:
  void checkPinIntensity();
  void emptyField();

  CustomTextField m_userPwd;
  PinCache m_cacheUserPin;
  VerifyPinCallBack m_verifyPinCallBack = nullptr;
  void* m_pArgs = nullptr;
  unsigned char* m_pPin = nullptr;
  uint64_t m_lenPin = 0;
};

#endif
