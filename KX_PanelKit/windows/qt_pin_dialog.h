// The window of the three PIN dialogs: masked PIN fields whose caret stays at
// the end, labels, OK and Cancel, the soft-keyboard toggle and the keyboard
// below the dialog's box. Alerts are sheets on this window. Every user action
// goes to the controller; the controller decides what the window shows.
#ifndef VO_PANELKIT_QT_PIN_DIALOG_H
#define VO_PANELKIT_QT_PIN_DIALOG_H

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QWidget>
#include <map>

#include "modal_loop.h"
#include "pin_dialog_view.h"
#include "pin_entry_controller.h"
#include "qt_soft_keyboard.h"

class QtPinDialog;

// A PIN field: hands its edit commands to the dialog first and keeps the
// field's focus and selection rules.
class PinLineEdit : public QLineEdit {
 public:
  PinLineEdit(QtPinDialog* dialog, PinField field, QWidget* parent);
  // Overwrites the PIN the field holds, before the field is given another
  // text.
  void WipeText();

 protected:
  bool event(QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;

 private:
  // Applies the field's selection rule to the change Qt just made.
  void SelectionMoved();
  // True when the dialog performed the command.
  bool HandCommand(EditCommand command);

  QtPinDialog* m_dialog;
  PinField m_field;
  int m_lastCursor = 0;
};

class QtPinDialog : public QWidget, public PinDialogView {
 public:
  enum Layout { kVerifyLayout, kChangeLayout, kSetLayout };
  QtPinDialog(Layout layout, const QString& name);
  void Attach(PinEntryController* controller);
  PinEntryController* controller() const { return m_controller; }

  // PinDialogView
  void SetText(PinText element, const std::string& text) override;
  void SetOkEnabled(bool enabled) override;
  void SetFieldText(PinField field, const std::string& text) override;
  void MakeFirstResponder(PinField field) override;
  void FocusOkButton() override;
  void RunModal() override;
  void StopModal() override { m_modal.End(); }
  void AbortModal() override { m_modal.End(); }
  void CloseWindow() override { hide(); }
  void OrderOut() override;
  void PerformLater(std::function<void()> work) override;
  void BeginAlertSheet(const AlertContent& alert) override;
  int64_t RunModalAlert(const AlertContent& alert) override;

  // ExpandableView
  PanelRect KeyboardViewFrame() const override { return m_keyboardFrame; }
  void SetKeyboardViewFrame(const PanelRect& frame) override { m_keyboardFrame = frame; }
  void AddKeyboardViewToWindow() override;
  PanelRect WindowFrame() const override;
  PanelRect ConstrainFrameToScreen(const PanelRect& frame) const override;
  void SetWindowFrame(const PanelRect& frame, bool animate) override;
  void SetMiddleBoxAutoresizingMask(unsigned /*mask*/) override {}
  int KeyToggleState() const override { return m_key->isChecked() ? 1 : 0; }
  void SetKeyToggleState(int state) override;
  void StartAnimation(const std::vector<AnimationStep>& steps) override;
  void FinishAnimation() override { ++m_animation; }
  SoftKeyboardView* KeyboardView() override { return m_keyboard; }

  CustomTextField* FieldModel(PinField field) const;

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void AddField(PinField field, const QString& name, QWidget* box);
  QMessageBox* MakeAlert(const AlertContent& alert);
  void ShowKeyboardFrame(const PanelRect& frame);

  PinEntryController* m_controller = nullptr;
  ModalLoop m_modal;
  QWidget* m_middleBox;
  QtSoftKeyboard* m_keyboard;
  QCheckBox* m_key;
  QPushButton* m_okBtn;
  QPushButton* m_cancelBtn;
  QLabel* m_promptLabel = nullptr;
  QLabel* m_hintLabel = nullptr;
  std::map<PinField, PinLineEdit*> m_fields;
  std::map<PinField, QLabel*> m_fieldLabels;
  QLabel* m_softKeyLabel;
  QPointer<QMessageBox> m_sheet;
  PanelRect m_keyboardFrame;
  unsigned m_animation = 0;
};

#endif
