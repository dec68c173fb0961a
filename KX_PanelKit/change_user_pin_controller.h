// The change-PIN dialog: the current PIN and a new one entered twice. OK
// checks the lengths, that the new PIN differs from the old one and matches
// its confirmation, then hands both to the caller's callback.
#ifndef VO_PANELKIT_CHANGE_USER_PIN_CONTROLLER_H
#define VO_PANELKIT_CHANGE_USER_PIN_CONTROLLER_H

#include <cstdint>

#include "pin_entry_controller.h"

typedef int64_t (*ChangeUserPinCallBack)(void* args, unsigned char* oldPin, unsigned char* newPin);

class ChangeUserPinController : public PinEntryController {
 public:
  explicit ChangeUserPinController(PinDialogView* view);

  void callBack(ChangeUserPinCallBack callback, void* args, unsigned char* oldPin,
                unsigned char* newPin);
  void alertMsg(int32_t flag, int32_t retryTimes);
  void closeWindow();

  void okBtn() override;
  void cancelBtn(Sender sender) override;
  void methodDidEnd(int64_t returnCode) override;

 protected:
  void setLabelLang() override;

 private:
  void checkPinIntensity();
  void stop() { m_view->OrderOut(); }

  CustomTextField m_oldPwd;
  CustomTextField m_newPwd;
  CustomTextField m_confirmPwd;
  PinCache m_cacheOldPin;
  PinCache m_cacheNewPin;
  PinCache m_cacheConfirmPin;
  ChangeUserPinCallBack m_changeUserPinCallBack = nullptr;
  void* m_pArgs = nullptr;
  unsigned char* m_ucOldPin = nullptr;
  unsigned char* m_ucNewPin = nullptr;
};

#endif
