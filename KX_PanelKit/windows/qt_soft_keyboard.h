// The on-screen keyboard's window side: 10 digit and 26 letter keys whose
// titles the controller sets, the 32 punctuation keys and the Backspace,
// Caps Lock and Random keys. Keys never take the focus, so the PIN field
// keeps it while the user clicks them.
#ifndef VO_PANELKIT_QT_SOFT_KEYBOARD_H
#define VO_PANELKIT_QT_SOFT_KEYBOARD_H

#include <QPushButton>
#include <QWidget>
#include <vector>

#include "soft_keyboard_view_controller.h"

class QtSoftKeyboard : public QWidget, public SoftKeyboardView {
 public:
  explicit QtSoftKeyboard(QWidget* parent);
  void Attach(SoftKeyboardViewController* controller) { m_controller = controller; }

  void SetDigitKeyTitle(int place, const std::string& title) override;
  void SetLetterKeyTitle(int place, const std::string& title) override;

 private:
  QPushButton* MakeKey(const QString& title, const QString& name);

  SoftKeyboardViewController* m_controller = nullptr;
  std::vector<QPushButton*> m_digitKeys;
  std::vector<QPushButton*> m_letterKeys;
};

#endif
