// The change-PIN sheet without its drawing, in its two forms: the normal
// sheet asks the old PIN, the new PIN and its repetition; the forced sheet,
// opened by itself for a token that still has its initial PIN, only the new
// PIN twice. The registration, the OK state, the attempt with its checks,
// the module call off the main thread, the result alert and the end. The
// window layer draws through VOChangePasswordView.
#ifndef BRISKO_KEYDESK_VO_CHANGE_PASSWORD_CONTROLLER_H
#define BRISKO_KEYDESK_VO_CHANGE_PASSWORD_CONTROLLER_H

#include <cstdint>
#include <functional>
#include <memory>

#include <QCoreApplication>
#include <QString>

#include "Utilities/PKCS11/vo_token.h"
#include "vo_password_formatter.h"
#include "vo_sheet_registration.h"

class VOBlockingCallRunner;
class VOMainQueue;

struct VOChangePasswordTexts {
  QString windowTitle;  // also the main window's title while the sheet is up
  QString description;
  QString oldLabel, newLabel, reNewLabel;
  QString okButton, cancelButton;
};

class VOChangePasswordView {
 public:
  virtual ~VOChangePasswordView() = default;
  // The sheet on the main window, its first field focused.
  virtual void beginSheet(const VOChangePasswordTexts& texts) = 0;
  virtual void endSheet() = 0;
  virtual void setMainWindowTitle(const QString& title) = 0;
  // The fields' texts; the forced sheet has no old-PIN field.
  virtual QString oldPassword() const = 0;
  virtual QString newPassword() const = 0;
  virtual QString reNewPassword() const = 0;
  // Empties every field and focuses the first.
  virtual void clearFields() = 0;
  virtual void setOkEnabled(bool enabled) = 0;
  // The whole sheet disabled while the token works on the change.
  virtual void setWorking(bool working) = 0;
  // An alert on the sheet with one button; its end comes back through
  // methodDidEnd with the return code given.
  virtual void showAlert(const VOAlertText& text, const QString& button, int returnCode) = 0;
  // Takes an alert away without reporting its end.
  virtual void closeAlert() = 0;
};

class VOChangePasswordController {
  Q_DECLARE_TR_FUNCTIONS(KeyDesk)

 public:
  // The alert's button that closes the sheet, and the one that keeps it
  // for another try.
  static constexpr int kFirstButton = 1000;
  static constexpr int kTryAgainButton = 1001;

  VOChangePasswordController(VOMainQueue* queue, VOChangePasswordView* view,
                             VOBlockingCallRunner* runner, bool hasOldPassword);
  ~VOChangePasswordController();
  VOChangePasswordController(const VOChangePasswordController&) = delete;
  VOChangePasswordController& operator=(const VOChangePasswordController&) = delete;

  bool setToken(std::shared_ptr<VOToken> token);
  // Told when the token's slot starts and ends a PIN change off the main
  // thread, during which the module holds the slot.
  void setBusyHandler(std::function<void(CK_SLOT_ID slotId, bool busy)> handler) {
    m_busyHandler = std::move(handler);
  }
  // Registers when a token is set, an end function is given and nothing is
  // pending; the sheet is then shown from the main queue.
  bool changePassword(VOSheetRegistration::EndFunction end, const QString& context);
  // After every edit of a field: OK follows the fields' whole texts.
  void fieldsEdited();
  // The OK button: disabled at once, the attempt queued.
  void ok();
  void cancel() { stop(); }
  // Closes the sheet and reports completion code 0, from the main queue;
  // nothing when idle, so it may be called any number of times.
  void stop();
  // The end of a result alert: its first button closes the sheet, the
  // other empties the fields for another try.
  void methodDidEnd(int returnCode);

  bool hasOldPassword() const { return m_hasOldPassword; }
  bool isRegistered() const { return m_registration.isPending(); }
  // From the start of an attempt until its alert has ended.
  bool isAttempting() const { return m_stopFlag != 0; }
  const std::shared_ptr<VOToken>& token() const { return m_token; }

  static VOChangePasswordTexts textsFor(bool hasOldPassword);

 private:
  void showChangeWindow();
  void okThread();
  void setOkBtnEnable();

  VOMainQueue* m_queue;
  VOChangePasswordView* m_view;
  VOBlockingCallRunner* m_runner;
  const bool m_hasOldPassword;
  VOPasswordFormatter m_formatter;
  std::function<void(CK_SLOT_ID, bool)> m_busyHandler;
  std::shared_ptr<VOToken> m_token;
  VOSheetRegistration m_registration;
  int m_stopFlag = 0;
  // Counts openings and ends, so that an attempt whose sheet was closed
  // (or opened again) while the token worked drops its result.
  uint64_t m_generation = 0;
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

#endif
