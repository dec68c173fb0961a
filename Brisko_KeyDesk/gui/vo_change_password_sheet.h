// The change-PIN sheet's window, normal ("changePassword": old PIN, new PIN,
// new PIN again) or forced ("forceChangePassword": the new PIN twice). It
// draws what its controller decides and forwards the edits and buttons.
#ifndef BRISKO_KEYDESK_GUI_VO_CHANGE_PASSWORD_SHEET_H
#define BRISKO_KEYDESK_GUI_VO_CHANGE_PASSWORD_SHEET_H

#include <memory>
#include <vector>

#include "gui/vo_alert.h"
#include "gui/vo_sheet.h"
#include "vo_change_password_controller.h"

class QFormLayout;
class QLabel;
class QPushButton;
class VOSecureTextField;

class VOChangePasswordSheet : public VOSheet, public VOChangePasswordView {
  Q_OBJECT

 public:
  // hasOldPassword picks the form for the object's whole life; switching forms takes a second
  // sheet.
  VOChangePasswordSheet(QMainWindow* window, VOMainQueue* queue, VOBlockingCallRunner* runner,
                        bool hasOldPassword);
  ~VOChangePasswordSheet() override;

  // The reference must not be used after the sheet is destroyed, since the sheet owns the
  // controller.
  VOChangePasswordController& controller() { return *m_controller; }
  const VOAlert& alert() const { return m_alert; }

  // VOChangePasswordView
  void beginSheet(const VOChangePasswordTexts& texts) override;
  // Naming the base here and in the next method avoids endless recursion into the override.
  void endSheet() override { VOSheet::endSheet(); }
  void setMainWindowTitle(const QString& title) override { VOSheet::setMainWindowTitle(title); }
  QString oldPassword() const override;
  QString newPassword() const override;
  QString reNewPassword() const override;
  void clearFields() override;
  void setOkEnabled(bool enabled) override;
  void setWorking(bool working) override;
  void showAlert(const VOAlertText& text, const QString& button, int returnCode) override;
  // Lets the controller withdraw an alert that is still open.
  void closeAlert() override { m_alert.close(); }

 private:
  void addHint(QFormLayout* form, VOSecureTextField* field, const char* name);

  // One hint per field, so two in the forced form and three in the normal one; clearFields()
  // empties them together.
  std::vector<QLabel*> m_hints;
  // Null in the forced form, as is m_oldInfoTextFieldCell; test before use.
  VOSecureTextField* m_oldPassword = nullptr;
  VOSecureTextField* m_newPassword;
  VOSecureTextField* m_reNewPassword;
  // Not a further widget: it points to m_oldPassword in the normal form and to m_newPassword in
  // the forced one.
  VOSecureTextField* m_firstSecureTextField;
  QLabel* m_infoTextFieldCell;
  QLabel* m_oldInfoTextFieldCell = nullptr;
  QLabel* m_newInfoTextFieldCell;
  QLabel* m_reNewInfoTextFieldCell;
  QPushButton* m_okBtn;
  QPushButton* m_cancel;
  VOAlert m_alert;
  // Holds a pointer back to this sheet as its view, so the destructor resets it while the fields
  // still exist.
  std::unique_ptr<VOChangePasswordController> m_controller;
};

#endif
