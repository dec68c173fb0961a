// What the PIN dialogs ask of their window. The window toolkit implements it
// and sends the user's actions to the controller's operations (typing, edit
// commands, the buttons, the alert's answer, focus and selection events of
// the fields).
#ifndef VO_PANELKIT_PIN_DIALOG_VIEW_H
#define VO_PANELKIT_PIN_DIALOG_VIEW_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "expandable_view_controller.h"

// The secure fields of the three PIN dialogs.
enum class PinField { kUserPin, kOldPin, kNewPin, kConfirmPin };

// The texts a PIN dialog sets.
enum class PinText {
  kTitle,
  kPromptLabel,  // the verify dialog's first label
  kPinLabel,     // the verify dialog's label beside its field
  kOldLabel,
  kNewLabel,
  kConfirmLabel,
  kHint,
  kSoftKeyLabel,
  kOkButton,
  kCancelButton,
};

// Editing commands that a field hands to the dialog before performing them.
enum class EditCommand { kDeleteBackward, kInsertTab, kInsertNewline, kOther };

// Who triggered Cancel: the Cancel button, or the dialog itself.
enum class Sender { kNone, kCancelButton };

// The answer of an alert's first (and here only) button.
constexpr int64_t kAlertFirstButton = 1000;

struct AlertContent {
  std::string message;
  std::string iconPath;  // empty: no icon
  std::vector<std::string> buttons;
};

class PinDialogView : public virtual ExpandableView {
 public:
  virtual void SetText(PinText element, const std::string& text) = 0;
  virtual void SetOkEnabled(bool enabled) = 0;
  // Shows the field's text (masked) with the insertion point at its end.
  virtual void SetFieldText(PinField field, const std::string& text) = 0;
  // Gives the field the focus; the toolkit reports it to the field's model.
  virtual void MakeFirstResponder(PinField field) = 0;
  virtual void FocusOkButton() = 0;
  // Brings the window to the front at the floating level, activates the
  // application and runs the window's modal loop until StopModal or
  // AbortModal.
  virtual void RunModal() = 0;
  virtual void StopModal() = 0;
  virtual void AbortModal() = 0;
  virtual void CloseWindow() = 0;
  // Hides the window and ends a sheet on it.
  virtual void OrderOut() = 0;
  // Runs the work from the window's event loop once the present action has
  // returned.
  virtual void PerformLater(std::function<void()> work) = 0;
  // Shows the alert as a sheet on the dialog's window; the user's answer comes
  // back through the controller's methodDidEnd.
  virtual void BeginAlertSheet(const AlertContent& alert) = 0;
  // Shows the alert as a sheet and waits for the user's answer, which it
  // returns.
  virtual int64_t RunModalAlert(const AlertContent& alert) = 0;
};

#endif
