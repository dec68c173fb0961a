// The set-PIN dialog of a token's initialisation: a new PIN entered twice,
// checked for length and agreement, copied into the caller's buffer; the
// dialog closes itself.
#ifndef VO_PANELKIT_SET_PIN_CONTROLLER_H
#define VO_PANELKIT_SET_PIN_CONTROLLER_H

#include "pin_entry_controller.h"

class SetPinController : public PinEntryController {
 public:
  explicit SetPinController(PinDialogView* view);

  // Keeps the caller's buffer for OK; shows nothing.
  void newPin(unsigned char* buffer) { m_ucNewPin = buffer; }

  void okBtn() override;
  void cancelBtn(Sender sender) override;
  void methodDidEnd(int64_t returnCode) override;

 protected:
  void setLabelLang() override;

 private:
  void checkPinIntensity();

  CustomTextField m_newPwd;
  CustomTextField m_confirmPwd;
  PinCache m_cacheNewPin;
  PinCache m_cacheConfirmPin;
  unsigned char* m_ucNewPin = nullptr;
};

#endif
