// The rename sheet without its drawing: the name field's formatter, the
// name check after every edit, the rename, its result alert and the end,
// which asks the main window to read every token again once an alert has
// been seen. The window layer draws through VOChangeTokenNameView.
#ifndef BRISKO_KEYDESK_VO_CHANGE_TOKEN_NAME_CONTROLLER_H
#define BRISKO_KEYDESK_VO_CHANGE_TOKEN_NAME_CONTROLLER_H

#include <cstdint>
#include <memory>

#include <QCoreApplication>
#include <QString>

#include "Utilities/PKCS11/vo_token.h"
#include "vo_sheet_registration.h"

class VOMainQueue;
class VONameFormatter;

class VONameFormatterDelegate {
 public:
  virtual ~VONameFormatterDelegate() = default;
  virtual void LengthMeet(VONameFormatter* formatter) = 0;
  virtual void LengthNotMeet(VONameFormatter* formatter) = 0;
};

// What may be typed into the name field: at most 32 characters, any of them.
class VONameFormatter {
 public:
  // Whether the proposed text is taken; tells the delegate whether it
  // reaches the minimum length (nothing for an empty or refused text).
  bool isPartialStringValid(const QString& proposed);

  void setDelegate(VONameFormatterDelegate* delegate) { m_delegate = delegate; }
  void setMaxmumLength(int64_t length) { maxlen = length; }
  int64_t maxmumLength() const { return maxlen; }
  void setMinmumLength(int64_t length) { minlen = length; }
  int64_t minmumLength() const { return minlen; }

 private:
  int64_t maxlen = 32;
  int64_t minlen = 1;
  VONameFormatterDelegate* m_delegate = nullptr;
};

struct VOChangeTokenNameTexts {
  QString label, okButton, cancelButton, windowTitle;
};

class VOChangeTokenNameView {
 public:
  virtual ~VOChangeTokenNameView() = default;
  virtual void beginSheet(const VOChangeTokenNameTexts& texts) = 0;
  virtual void endSheet() = 0;
  virtual void setMainWindowTitle(const QString& title) = 0;
  virtual QString tokenName() const = 0;
  virtual void clearName() = 0;
  virtual void setOkEnabled(bool enabled) = 0;
  // An alert on the sheet with one button; its end comes back through
  // methodDidEnd.
  virtual void showAlert(const VOAlertText& text, const QString& button) = 0;
  // Takes an alert away without reporting its end.
  virtual void closeAlert() = 0;
};

class VOChangeTokenNameController : public VONameFormatterDelegate {
  Q_DECLARE_TR_FUNCTIONS(KeyDesk)

 public:
  // The completion code after a result alert: the main window reads every
  // token again.
  static constexpr int kRefreshRequested = 0x8000001;
  // The longest name the token keeps, in UTF-8 bytes.
  static constexpr int kMaxNameBytes = 32;

  VOChangeTokenNameController(VOMainQueue* queue, VOChangeTokenNameView* view);
  ~VOChangeTokenNameController() override;
  VOChangeTokenNameController(const VOChangeTokenNameController&) = delete;
  VOChangeTokenNameController& operator=(const VOChangeTokenNameController&) = delete;

  bool setToken(std::shared_ptr<VOToken> token);
  // Registers when a token is set, an end function is given and nothing is
  // pending, and shows the sheet at once.
  bool changeTokenName(VOSheetRegistration::EndFunction end, const QString& context);
  // After every edit of the name: OK exactly when the trimmed name has 1
  // to 32 UTF-8 bytes.
  void controlTextDidChange();
  void LengthMeet(VONameFormatter* formatter) override;
  void LengthNotMeet(VONameFormatter* formatter) override;
  // The OK button: the rename queued.
  void ok();
  // The Cancel button: the end queued.
  void cancel();
  // Closes the sheet and reports; nothing when idle.
  void stop();
  // The end of the result alert, whatever its button.
  void methodDidEnd(int returnCode);

  bool isRegistered() const { return m_registration.isPending(); }
  VONameFormatter& formatter() { return m_formatter; }

  static QString trimmedName(const QString& text) { return text.trimmed(); }
  static bool isNameAccepted(const QString& text);
  // Why a name cannot be taken, for the line under the field; empty for
  // an accepted or an empty name.
  static QString nameProblem(const QString& text);
  static QString tooLong();
  static VOChangeTokenNameTexts texts();

 private:
  void okThread();

  VOMainQueue* m_queue;
  VOChangeTokenNameView* m_view;
  VONameFormatter m_formatter;
  bool m_bUnderFormatter = false;
  std::shared_ptr<VOToken> m_token;
  int m_changeRet = 0;
  // 0 idle, 1 from the rename until its alert has ended, 2 when the sheet
  // was closed while the alert was up.
  int m_stopFlag = 0;
  VOSheetRegistration m_registration;
  std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

#endif
