// The rename sheet's window ("VOChangeTokenNameController"): one name
// field, OK and Cancel. A new one for every rename.
#ifndef BRISKO_KEYDESK_GUI_VO_CHANGE_TOKEN_NAME_SHEET_H
#define BRISKO_KEYDESK_GUI_VO_CHANGE_TOKEN_NAME_SHEET_H

#include <memory>

#include "gui/vo_alert.h"
#include "gui/vo_sheet.h"
#include "vo_change_token_name_controller.h"

class QLabel;
class QLineEdit;
class QPushButton;

class VOChangeTokenNameSheet : public VOSheet, public VOChangeTokenNameView {
  Q_OBJECT

 public:
  // The queue is only passed on to the controller; the sheet keeps no pointer to it.
  VOChangeTokenNameSheet(QMainWindow* window, VOMainQueue* queue);
  ~VOChangeTokenNameSheet() override;

  // The reference is good only for as long as the sheet lives.
  VOChangeTokenNameController& controller() { return *m_controller; }

  // VOChangeTokenNameView
  void beginSheet(const VOChangeTokenNameTexts& texts) override;
  // VOSheet's function of this name is not virtual, so the view's call is forwarded to it by hand;
  // the same holds for the title below.
  void endSheet() override { VOSheet::endSheet(); }
  void setMainWindowTitle(const QString& title) override { VOSheet::setMainWindowTitle(title); }
  QString tokenName() const override;
  void clearName() override;
  void setOkEnabled(bool enabled) override;
  void showAlert(const VOAlertText& text, const QString& button) override;
  void closeAlert() override { m_alert.close(); }

 private:
  QLabel* m_newTokenLabel;
  QLineEdit* m_newTokenName;
  QLabel* m_nameHint;
  QPushButton* m_okBtn;
  QPushButton* m_cancelBtn;
  VOAlert m_alert;
  // Made with this sheet as its view, and reset in the destructor ahead of the other members.
  std::unique_ptr<VOChangeTokenNameController> m_controller;
};

#endif
