// The main window's dialog table and the sheets' controllers without a
// window: the one-dialog rule with openings that wait instead of blocking,
// the end reports, the change-PIN sheet's attempts and results, the rename
// sheet's name check and ends, the About sheet, and the certificate
// details a certificate dialog shows.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QCryptographicHash>

#include "Utilities/blocking_call.h"
#include "Utilities/main_queue.h"
#include "cert_maker.h"
#include "fake_module.h"
#include "vo_about_window_controller.h"
#include "vo_change_password_controller.h"
#include "vo_change_token_name_controller.h"
#include "vo_dialog_table.h"

namespace {

// Writes each end report as "code@context", so code 0 for context "3" becomes "0@3". The function
// it hands out holds a pointer to this object, which must outlive every controller that may still
// report.
struct Ends {
  VOSheetRegistration::EndFunction function() {
    return [this](int code, const QString& context) {
      reports.push_back(std::to_string(code) + "@" + context.toStdString());
    };
  }
  std::vector<std::string> reports;
};

// ---- The dialog table ------------------------------------------------------

class DialogTableTest : public ::testing::Test {
 protected:
  DialogTableTest() {
    table_.setRefresh([this] { ++refreshes_; });
    // busy_ is read whenever the table asks, so a test can change it between two calls. The change
    // itself tells the table nothing.
    table_.setWindowBusy([this] { return busy_; });
  }

  // An opening that registers a sheet under the key, as the main window's do.
  std::function<bool()> Opening(const std::string& key, bool opens = true) {
    return [this, key, opens] {
      log_.push_back("open " + key);
      if (!opens) return false;
      // This stop only writes to the log and sends no end report of its own. The tests call funEnd
      // themselves, which runs the stop and takes the entry out.
      table_.addCurrentClass(QString::fromStdString(key),
                             {VODialogTable::Kind::kSheet, [this, key] { log_.push_back("stop " + key); }});
      return true;
    };
  }

  // The queue is declared before the table because the table is built with its address, and
  // members are built in the order of declaration.
  VOStepQueue queue_;
  VODialogTable table_{&queue_};
  std::vector<std::string> log_;
  int refreshes_ = 0;
  bool busy_ = false;
};

// The semaphore starts at 1 and falls to 0 with the first opening. Later openings are put in a
// list and do not lower it further; each end report lets one of them through.
TEST_F(DialogTableTest, ASecondTokenDialogWaitsForTheFirstsEndInsteadOfBlocking) {
  table_.openTokenDialog(Opening("1"));
  EXPECT_EQ(0, table_.dialogSemaphoreValue());
  // Two forced changes asked for while the first sheet is up: they wait,
  // and the caller goes on.
  table_.openTokenDialog(Opening("2"));
  table_.openTokenDialog(Opening("3"));
  queue_.runAll();
  EXPECT_EQ(std::vector<std::string>{"open 1"}, log_);
  EXPECT_EQ(2u, table_.waitingDialogs());

  table_.funEnd(0, "1");
  EXPECT_EQ((std::vector<std::string>{"open 1", "stop 1"}), log_);
  // The next opening runs from the main queue, after the stop's own work.
  queue_.runAll();
  EXPECT_EQ((std::vector<std::string>{"open 1", "stop 1", "open 2"}), log_);
  EXPECT_EQ(1u, table_.waitingDialogs());
  // The count is 0 again although the first sheet gave its place back: the second opening has
  // taken it, and one opening still waits.
  EXPECT_EQ(0, table_.dialogSemaphoreValue());

  table_.funEnd(0, "2");
  queue_.runAll();
  table_.funEnd(0, "3");
  queue_.runAll();
  EXPECT_EQ((std::vector<std::string>{"open 1", "stop 1", "open 2", "stop 2", "open 3", "stop 3"}),
            log_);
  EXPECT_EQ(1, table_.dialogSemaphoreValue());
  // Three ends with code 0 asked for no refresh; that takes the refresh code.
  EXPECT_EQ(0, refreshes_);
}

// The second opening returns false and registers nothing, so no end report will ever come for it.
// The table has to give its place back by itself, or the third would wait for good. One run of the
// queue carries it past the failed opening to the next.
TEST_F(DialogTableTest, AnOpeningThatDoesNotOpenGivesTheSemaphoreBackAndTheNextRuns) {
  table_.openTokenDialog(Opening("1"));
  table_.openTokenDialog(Opening("2", false));  // its token went meanwhile
  table_.openTokenDialog(Opening("3"));
  table_.funEnd(0, "1");
  queue_.runAll();
  EXPECT_EQ((std::vector<std::string>{"open 1", "stop 1", "open 2", "open 3"}), log_);
  EXPECT_EQ(0, table_.dialogSemaphoreValue());
  EXPECT_TRUE(table_.hasDialog("3"));
}

TEST_F(DialogTableTest, WhileAnotherWindowHoldsTheMainWindowOpeningsWait) {
  busy_ = true;
  table_.openTokenDialog(Opening("1"));
  queue_.runAll();
  EXPECT_TRUE(log_.empty());
  // The semaphore is still 1, so it is the busy window and not another dialog that holds this
  // opening back. That is also why no end report can release it and runWaitingDialogs has to be
  // called.
  EXPECT_EQ(1, table_.dialogSemaphoreValue());
  busy_ = false;
  table_.runWaitingDialogs();
  queue_.runAll();
  EXPECT_EQ(std::vector<std::string>{"open 1"}, log_);
}

TEST_F(DialogTableTest, EndReportsStopPanelsCloseAndARefreshIsAskedFor) {
  std::vector<std::string> closed;
  // A rename that ends after its alert asks for every token to be read again.
  table_.openTokenDialog(Opening("4"));
  table_.funEnd(VODialogTable::kRefreshRequested, "4");
  // The refresh is asked for inside funEnd; the queue has not been run in this test.
  EXPECT_EQ(1, refreshes_);
  EXPECT_EQ(1, table_.dialogSemaphoreValue());

  // Panels of two tokens; token A's removal closes A's as a panel (no stop,
  // no semaphore) and leaves B's entry.
  table_.addCurrentClass("1", {VODialogTable::Kind::kCertPanel, [&] { closed.push_back("A"); }});
  table_.addCurrentClass("2", {VODialogTable::Kind::kCertPanel, [&] { closed.push_back("B"); }});
  table_.funEnd(0, "1");
  EXPECT_EQ(std::vector<std::string>{"A"}, closed);
  EXPECT_TRUE(table_.hasDialog("2"));
  // A panel never took the semaphore. Giving it back here would make the count 2 and let two token
  // dialogs open at once.
  EXPECT_EQ(1, table_.dialogSemaphoreValue());
  table_.funEnd(VODialogTable::kRefreshRequested, "2");
  // The refresh code counts for a sheet's end but not for a panel's, so the count stays at the 1
  // from the rename.
  EXPECT_EQ(1, refreshes_);

  // A second report of a stopped sheet finds no entry: an open About sheet
  // then goes, and its own report gives no semaphore back.
  int aboutStops = 0;
  bool aboutOpen = true;
  // As the About controller's stop: once, then its end report.
  table_.addCurrentClass(VODialogTable::aboutKey(), {VODialogTable::Kind::kAbout, [&] {
                                                       // funEnd runs this stop, and the stop calls funEnd
                                                       // again from within. The flag ends that circle
                                                       // should the inner call reach this entry a second
                                                       // time.
                                                       if (!aboutOpen) return;
                                                       aboutOpen = false;
                                                       ++aboutStops;
                                                       table_.funEnd(0, VODialogTable::aboutKey());
                                                     }});
  // No entry was ever made under "7", which stands in for a sheet that is already gone. The report
  // therefore falls through to the About sheet.
  table_.funEnd(0, "7");
  EXPECT_EQ(1, aboutStops);
  EXPECT_FALSE(table_.hasDialog(VODialogTable::aboutKey()));
  EXPECT_EQ(1, table_.dialogSemaphoreValue());
  // With neither the key nor an About sheet in the table, a report changes nothing.
  table_.funEnd(0, "7");
  EXPECT_EQ(1, aboutStops);
}

// ---- The change-PIN sheet --------------------------------------------------

class FakePasswordView : public VOChangePasswordView {
 public:
  void beginSheet(const VOChangePasswordTexts& texts) override {
    shown = true;
    this->texts = texts;
    ++begun;
  }
  void endSheet() override {
    shown = false;
    ++ended;
  }
  void setMainWindowTitle(const QString& title) override { mainTitle = title; }
  QString oldPassword() const override { return oldPin; }
  QString newPassword() const override { return newPin; }
  QString reNewPassword() const override { return reNewPin; }
  // Empties the fields without forwarding an edit. OK therefore goes off after a clear only when
  // the controller sets it so itself.
  void clearFields() override { oldPin = newPin = reNewPin = QString(""); }
  void setOkEnabled(bool enabled) override { ok = enabled; }
  void setWorking(bool value) override { working = value; }
  // Keeps what the alert would show and returns at once, as if it were still open. A test ends the
  // alert by giving alertCode to the controller's methodDidEnd.
  void showAlert(const VOAlertText& text, const QString& button, int returnCode) override {
    alert = text.message;
    alertTitle = text.title;
    alertKind = text.kind;
    alertDetails = text.details;
    alertButton = button;
    alertCode = returnCode;
    ++alerts;
  }
  // Only the message is cleared. The button code, kind, details and count stay for the test to
  // read.
  void closeAlert() override { alert.clear(); }

  // Types into the fields as the window forwards each edit.
  void Type(VOChangePasswordController& controller, const char* oldText, const char* newText,
            const char* again) {
    oldPin = QString::fromLatin1(oldText);
    // The controller is told after each field, so it also sees the half-filled states a user
    // passes through, not just the last one.
    controller.fieldsEdited();
    newPin = QString::fromLatin1(newText);
    controller.fieldsEdited();
    reNewPin = QString::fromLatin1(again);
    controller.fieldsEdited();
  }

  bool shown = false, ok = false, working = false;
  int begun = 0, ended = 0, alerts = 0, alertCode = 0;
  VOChangePasswordTexts texts;
  QString mainTitle, oldPin = "", newPin = "", reNewPin = "", alert, alertButton, alertTitle,
      alertDetails;
  VOAlertKind alertKind = VOAlertKind::kInformation;
};

// A runner that lets the test act while the token works.
class HookRunner : public VOBlockingCallRunner {
 public:
  // The hook runs first and on the same thread, so a test can look at the view or stop the sheet
  // before the token call is made. The call still follows and its result is still returned. The
  // count shows whether the work got this far at all.
  int run(std::function<int()> call) override {
    ++runs;
    if (during) during();
    return call();
  }
  std::function<void()> during;
  int runs = 0;
};

class ChangePasswordTest : public ::testing::Test {
 protected:
  // Slot 3 of the fake module carries the token. The sheets are opened with the context "3", which
  // is why their reports end in "@3".
  void SetUp() override {
    fake_.AddSlot(3).label = "Alpha";
    token_ = std::make_shared<VOToken>(fake_.tables());
    token_->setSlotId(3);
  }

  // A sheet opened and shown for the token.
  std::unique_ptr<VOChangePasswordController> Open(bool withOld) {
    // withOld chooses between the normal sheet, which asks for the old PIN, and the forced one,
    // which does not.
    std::unique_ptr<VOChangePasswordController> controller(
        new VOChangePasswordController(&queue_, &view_, &runner_, withOld));
    controller->setToken(token_);
    // EXPECT is used here since the ASSERT forms return without a value and so do not compile in a
    // function that returns one.
    EXPECT_TRUE(controller->changePassword(ends_.function(), "3"));
    queue_.runAll();
    EXPECT_TRUE(view_.shown);
    return controller;
  }

  std::vector<std::string> SetPinCalls() {
    std::vector<std::string> calls;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The calls keep their order and their arguments, the old PIN before the new one.
    for (const std::string& call : fake_.Calls())
      if (call.rfind("C_SetPIN", 0) == 0) calls.push_back(call);
    return calls;
  }

  // The token is built on the fake module's function tables, so the module is declared first and
  // destroyed last. The queue, the view and the runner likewise outlive the controllers, which are
  // locals of the tests.
  FakeModule fake_;
  std::shared_ptr<VOToken> token_;
  VOStepQueue queue_;
  FakePasswordView view_;
  HookRunner runner_;
  Ends ends_;
};

TEST_F(ChangePasswordTest, OkFollowsWhatTheFieldsHoldAfterEveryEdit) {
  auto normal = Open(true);
  EXPECT_FALSE(view_.ok);
  EXPECT_EQ(QStringLiteral("ChangePassword Title"), view_.mainTitle);
  EXPECT_EQ(QStringLiteral("Enter Old Password"), view_.texts.oldLabel);
  view_.Type(*normal, "12345678", "a1b2c3d4", "a1b2c3d4");
  EXPECT_TRUE(view_.ok);
  // A field emptied in one edit takes OK away again.
  view_.oldPin = "";
  normal->fieldsEdited();
  EXPECT_FALSE(view_.ok);
  // The new PINs are the same as in the accepted case above. Only the old PIN is shorter, seven
  // characters in place of eight, and that alone keeps OK off.
  view_.Type(*normal, "1234567", "a1b2c3d4", "a1b2c3d4");
  EXPECT_FALSE(view_.ok);

  // The forced sheet has no old-PIN field.
  FakePasswordView forcedView;
  VOChangePasswordController forced(&queue_, &forcedView, &runner_, false);
  forced.setToken(token_);
  ASSERT_TRUE(forced.changePassword(ends_.function(), "3"));
  queue_.runAll();
  EXPECT_TRUE(forcedView.texts.oldLabel.isEmpty());
  EXPECT_EQ(QStringLiteral("ChangePassword Description INIT"), forcedView.texts.description);
  // The old field stays empty, which would keep OK off on the normal sheet but must not on this
  // one.
  forcedView.Type(forced, "", "a1b2c3d4", "a1b2c3d4");
  EXPECT_TRUE(forcedView.ok);
}

TEST_F(ChangePasswordTest, TheForcedSheetPresentsTheInitialPinAndASuccessClosesOnItsAlert) {
  FakePasswordView& view = view_;
  auto forced = Open(false);
  view.Type(*forced, "", "Zx81ab4c", "Zx81ab4c");
  forced->ok();
  // OK goes off within ok() itself, before the queue runs, so a second click finds it disabled
  // while the first change is still pending.
  EXPECT_FALSE(view.ok);
  queue_.runAll();
  // The first PIN in the call cannot come from the view, whose old field was empty; the forced
  // sheet puts it in itself. The list also shows that the token was asked once.
  EXPECT_EQ(std::vector<std::string>{"C_SetPIN 46190735 Zx81ab4c"}, SetPinCalls());
  EXPECT_EQ(QStringLiteral("Change USB Key password successfully!"), view.alert);
  EXPECT_EQ(VOChangePasswordController::kFirstButton, view.alertCode);
  EXPECT_FALSE(view.working);
  // The window would hand back the code the alert was shown with, and the test does the same. For
  // this code the sheet closes, reports and gives the main window its usual title back.
  forced->methodDidEnd(view.alertCode);
  queue_.runAll();
  EXPECT_FALSE(view.shown);
  EXPECT_EQ(std::vector<std::string>{"0@3"}, ends_.reports);
  EXPECT_EQ(QStringLiteral("App Title"), view.mainTitle);
  // Stopping an idle sheet reports nothing more.
  forced->stop();
  queue_.runAll();
  EXPECT_EQ(1u, ends_.reports.size());
}

// One answer of the token and what the sheet has to make of it. In every row kFirstButton goes
// with a sheet that closes and kTryAgainButton with one that stays open. Details are filled where
// the message cannot name the cause, and then hold the name and number of the result.
struct ResultCase {
  CK_RV setPin;
  // The tries the fake reports as left. With CKR_PIN_INCORRECT they choose the outcome: 2 gives
  // the count, 1 the last-chance warning, 0 the locked message and a closed sheet.
  CK_ULONG retries;
  // What the tries' command that follows a device error gets.
  CK_RV retryResult;
  const char* message;
  int button;
  bool closes;
  VOAlertKind kind;
  const char* details;
};

// One sheet goes through all rows in turn, so each row also proves that the one before left it
// usable. The result of the follow-up command decides between a token that refused and one that is
// out of reach: the same CKR_DEVICE_ERROR gives two messages.
TEST_F(ChangePasswordTest, EveryResultShowsItsMessageAndADeviceErrorLeavesTheSheetUsable) {
  const std::vector<ResultCase> cases = {
      {CKR_PIN_INCORRECT, 2, CKR_OK, "USB Key password is wrong, you can try 2 times.",
       VOChangePasswordController::kTryAgainButton, false, VOAlertKind::kWarning, ""},
      {CKR_PIN_INCORRECT, 1, CKR_OK,
       "Incorrect password. \r\nNow is't the last chance to try.\r\n"
       "If the password is still incorrect, the token will be blocked.",
       VOChangePasswordController::kTryAgainButton, false, VOAlertKind::kWarning, ""},
      {CKR_PIN_INCORRECT, 0, CKR_OK, "USB Key password locked.",
       VOChangePasswordController::kFirstButton, true, VOAlertKind::kCritical, ""},
      {CKR_PIN_LOCKED, 0, CKR_OK, "USB Key password locked.",
       VOChangePasswordController::kFirstButton, true, VOAlertKind::kCritical, ""},
      {kRvButtonTimeout, 0, CKR_OK, "change password time out, please re-enter your password",
       VOChangePasswordController::kTryAgainButton, false, VOAlertKind::kWarning, ""},
      // Before, a device error left the sheet open with OK disabled and no
      // word. A token that answers right after was reached: it answered
      // the change with an error status, and it is not said to be unplugged.
      {CKR_DEVICE_ERROR, 0, CKR_OK,
       "The USB Key answered with an error and did not change the password.",
       VOChangePasswordController::kTryAgainButton, false, VOAlertKind::kCritical,
       "CKR_DEVICE_ERROR (0x00000030)"},
      {CKR_DEVICE_ERROR, 0, CKR_DEVICE_ERROR,
       "The USB Key could not be reached. Check that it is plugged in, then try again.",
       VOChangePasswordController::kTryAgainButton, false, VOAlertKind::kCritical,
       "CKR_DEVICE_ERROR (0x00000030)"},
      // The token refusing the new PIN itself: a weak PIN; anything else is
      // no fault of the PIN.
      {CKR_PIN_LEN_RANGE, 0, CKR_OK,
       "Password is too weak! Click \"OK\" to  re-enter new password.",
       VOChangePasswordController::kTryAgainButton, false, VOAlertKind::kWarning, ""},
      {CKR_TOKEN_NOT_RECOGNIZED, 0, CKR_OK, "The USB Key did not change the password.",
       VOChangePasswordController::kTryAgainButton, false, VOAlertKind::kCritical,
       "CKR_TOKEN_NOT_RECOGNIZED (0x000000E1)"},
      // Nor did one that answers nothing more, whatever the module said.
      {CKR_TOKEN_NOT_RECOGNIZED, 0, CKR_DEVICE_ERROR,
       "The USB Key could not be reached. Check that it is plugged in, then try again.",
       VOChangePasswordController::kTryAgainButton, false, VOAlertKind::kCritical,
       "CKR_TOKEN_NOT_RECOGNIZED (0x000000E1)"},
      {CKR_GENERAL_ERROR, 0, CKR_OK, "The USB Key did not change the password.",
       VOChangePasswordController::kTryAgainButton, false, VOAlertKind::kCritical,
       "CKR_GENERAL_ERROR (0x00000005)"},
  };
  auto sheet = Open(true);
  for (const ResultCase& c : cases) {
    {
      // The fake's answers are changed under its lock, and the block ends the hold before the
      // sheet calls the module.
      auto hold = fake_.lock();
      fake_.setPinResult = c.setPin;
      fake_.retries = c.retries;
      fake_.retryResult = c.retryResult;
    }
    ASSERT_TRUE(sheet->isRegistered()) << c.message;
    // The fields must be typed anew in every round, since a failed try leaves them empty and OK
    // off.
    view_.Type(*sheet, "12345678", "a1b2c3d4", "a1b2c3d4");
    ASSERT_TRUE(view_.ok) << c.message;
    sheet->ok();
    queue_.runAll();
    EXPECT_EQ(QString::fromLatin1(c.message), view_.alert);
    EXPECT_EQ(c.button, view_.alertCode) << c.message;
    EXPECT_EQ(c.kind, view_.alertKind) << c.message;
    EXPECT_EQ(QString::fromLatin1(c.details), view_.alertDetails) << c.message;
    EXPECT_EQ(QStringLiteral("ChangePassword Title"), view_.alertTitle) << c.message;
    // An attempt lasts until its alert has ended, not just until the token has answered.
    EXPECT_TRUE(sheet->isAttempting());
    sheet->methodDidEnd(view_.alertCode);
    queue_.runAll();
    EXPECT_FALSE(sheet->isAttempting());
    EXPECT_EQ(!c.closes, view_.shown) << c.message;
    if (c.closes) {
      // A closing row must report exactly once. The list is then cleared and the sheet opened
      // again, because the next row needs it registered and a later closing row must find only its
      // own report.
      EXPECT_EQ(std::vector<std::string>{"0@3"}, ends_.reports);
      ends_.reports.clear();
      sheet->changePassword(ends_.function(), "3");
      queue_.runAll();
    } else {
      // Ready for another try: the fields are empty and OK waits for them.
      EXPECT_TRUE(view_.newPin.isEmpty()) << c.message;
      EXPECT_FALSE(view_.ok) << c.message;
      EXPECT_TRUE(ends_.reports.empty()) << c.message;
    }
  }
}

TEST_F(ChangePasswordTest, WeakOrUnequalPinsAreRefusedBeforeTheTokenIsAskedAndCancelCloses) {
  auto sheet = Open(true);
  // Both new entries agree, so it is the PIN itself that is refused. The next try has a PIN
  // accepted elsewhere, but its repeat differs in the last character.
  view_.Type(*sheet, "12345678", "12345678", "12345678");
  sheet->ok();
  queue_.runAll();
  EXPECT_EQ(QStringLiteral("New password is not secure, please enter again."), view_.alert);
  // The alert has to be ended before the next try, or the sheet would still be in this attempt.
  sheet->methodDidEnd(view_.alertCode);
  view_.Type(*sheet, "12345678", "a1b2c3d4", "a1b2c3d5");
  sheet->ok();
  queue_.runAll();
  EXPECT_EQ(QStringLiteral("Please ensure the new USB Key password is consistent!"), view_.alert);
  sheet->methodDidEnd(view_.alertCode);
  EXPECT_TRUE(SetPinCalls().empty());
  // The runner was never entered, so both refusals came before any work for the token began.
  EXPECT_EQ(0, runner_.runs);

  // A change cancelled on the token closes the sheet without an alert.
  {
    auto hold = fake_.lock();
    fake_.setPinResult = CKR_CANCEL;
  }
  // The two refusals above have already raised the count, so the check is that it does not grow.
  const int alerts = view_.alerts;
  view_.Type(*sheet, "12345678", "a1b2c3d4", "a1b2c3d4");
  sheet->ok();
  queue_.runAll();
  EXPECT_EQ(alerts, view_.alerts);
  EXPECT_FALSE(view_.shown);
  EXPECT_EQ(std::vector<std::string>{"0@3"}, ends_.reports);
}

TEST_F(ChangePasswordTest, ASheetClosedWhileTheTokenWorksDropsTheResultAndReportsOnce) {
  auto sheet = Open(true);
  view_.Type(*sheet, "12345678", "a1b2c3d4", "a1b2c3d4");
  bool workingSeen = false;
  // The token goes while it waits for its button: the main window stops
  // the sheet, whose work runs in the main thread's local loop.
  runner_.during = [&] {
    workingSeen = view_.working;
    sheet->stop();
    queue_.runAll();
  };
  sheet->ok();
  queue_.runAll();
  EXPECT_TRUE(workingSeen);
  EXPECT_FALSE(view_.shown);
  EXPECT_FALSE(view_.working);
  // The token call still returns after the stop, and its result must bring up no alert on a closed
  // sheet.
  EXPECT_EQ(0, view_.alerts);
  // Both the stop and the returning work could report the end; only one of them may, as a second
  // report would reach the dialog table without an entry.
  EXPECT_EQ(std::vector<std::string>{"0@3"}, ends_.reports);
  EXPECT_FALSE(sheet->isAttempting());
  // The controller serves the next opening as new.
  runner_.during = nullptr;
  ASSERT_TRUE(sheet->changePassword(ends_.function(), "3"));
  queue_.runAll();
  EXPECT_TRUE(view_.shown);
  // What was typed for the dropped attempt must not leave OK enabled on the new sheet.
  EXPECT_FALSE(view_.ok);
}

// ---- The rename sheet ------------------------------------------------------

class FakeNameView : public VOChangeTokenNameView {
 public:
  void beginSheet(const VOChangeTokenNameTexts& texts) override {
    shown = true;
    label = texts.label;
  }
  void endSheet() override { shown = false; }
  void setMainWindowTitle(const QString& title) override { mainTitle = title; }
  QString tokenName() const override { return name; }
  void clearName() override { name = QString(""); }
  void setOkEnabled(bool enabled) override { ok = enabled; }
  // Unlike the password view, this one gets no return code, so the tests choose the value they
  // pass to methodDidEnd.
  void showAlert(const VOAlertText& text, const QString& /*button*/) override {
    alert = text.message;
    alertKind = text.kind;
  }
  VOAlertKind alertKind = VOAlertKind::kInformation;
  void closeAlert() override { alert.clear(); }
  bool shown = false, ok = false;
  QString label, mainTitle, name = "", alert;
};

// The limit is counted in UTF-8 bytes after trimming. Ten three-byte characters between two spaces
// make 30 bytes and pass; eleven make 33 and fail, as do 33 plain letters.
TEST(ChangeTokenNameTest, TheTrimmedNameMustHoldOneToThirtyTwoBytes) {
  const QString threeBytes = QString::fromUtf8("\xE5\x90\x8D");
  const std::vector<std::pair<QString, bool>> cases = {
      {"", false},
      {"   \t\n", false},
      {"  Branch Key 7  ", true},
      {QString(32, QLatin1Char('k')), true},
      {QString(33, QLatin1Char('k')), false},
      {QString(" %1 ").arg(threeBytes.repeated(10)), true},
      // 33 bytes, although the field takes 11 characters.
      {threeBytes.repeated(11), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.second, VOChangeTokenNameController::isNameAccepted(c.first)) << c.first.toStdString();

  // The formatter judges text while it is being typed and counts characters. It lets through the
  // empty field and the eleven three-byte characters, both of which isNameAccepted refuses, so
  // passing it does not make a name acceptable.
  VONameFormatter formatter;
  EXPECT_TRUE(formatter.isPartialStringValid(QString(32, QLatin1Char('k'))));
  EXPECT_FALSE(formatter.isPartialStringValid(QString(33, QLatin1Char('k'))));
  EXPECT_TRUE(formatter.isPartialStringValid(threeBytes.repeated(11)));
  EXPECT_TRUE(formatter.isPartialStringValid(""));
}

TEST(ChangeTokenNameTest, ARenameEndsWithARefreshAfterItsAlertAndCancelDoesNot) {
  FakeModule fake;
  fake.AddSlot(5).label = "Old";
  auto token = std::make_shared<VOToken>(fake.tables());
  token->setSlotId(5);
  VOStepQueue queue;
  Ends ends;

  // Success and failure differ in the alert but not in the report. Each round has its own view and
  // controller, while ends gathers the reports of both.
  for (CK_RV result : {CKR_OK, CKR_FUNCTION_FAILED}) {
    {
      auto hold = fake.lock();
      fake.labelResult = result;
    }
    FakeNameView view;
    VOChangeTokenNameController sheet(&queue, &view);
    sheet.setToken(token);
    ASSERT_TRUE(sheet.changeTokenName(ends.function(), "5"));
    EXPECT_TRUE(view.shown);
    EXPECT_FALSE(view.ok);
    // The spaces around the name are there to be trimmed: the module must be given "Branch Key 7",
    // as checked after the loop.
    view.name = "  Branch Key 7 ";
    sheet.controlTextDidChange();
    EXPECT_TRUE(view.ok);
    sheet.ok();
    queue.runAll();
    EXPECT_EQ(result == CKR_OK ? QStringLiteral("Change USB Key Name Successfully!")
                               : QStringLiteral("Change USB Key Name Failed!"),
              view.alert);
    sheet.methodDidEnd(1000);
    EXPECT_FALSE(view.shown);
  }
  // Ends writes codes in decimal, so the hexadecimal value goes through std::to_string too and
  // both sides read "134217729@5".
  EXPECT_EQ((std::vector<std::string>{std::to_string(0x8000001) + "@5",
                                      std::to_string(0x8000001) + "@5"}),
            ends.reports);
  EXPECT_EQ("label 5 Branch Key 7", fake.Calls().back());

  ends.reports.clear();
  FakeNameView view;
  VOChangeTokenNameController cancelled(&queue, &view);
  cancelled.setToken(token);
  ASSERT_TRUE(cancelled.changeTokenName(ends.function(), "5"));
  // Cancelling reports 0 and so asks for no refresh.
  cancelled.cancel();
  queue.runAll();
  EXPECT_EQ(std::vector<std::string>{"0@5"}, ends.reports);

  // Closed from outside while its alert is up: reported once, with 0, and
  // the alert's later end reports nothing.
  ends.reports.clear();
  VOChangeTokenNameController removed(&queue, &view);
  removed.setToken(token);
  ASSERT_TRUE(removed.changeTokenName(ends.function(), "5"));
  view.name = "Gone";
  removed.ok();
  queue.runAll();
  removed.stop();
  // The stop has already reported and ended the registration, so this late end of the alert finds
  // nothing left to report.
  removed.methodDidEnd(1000);
  EXPECT_EQ(std::vector<std::string>{"0@5"}, ends.reports);
}

// The sheet is registered from showAboutWindow until ok or stop. A second showing in between is
// refused and begins no sheet, and a stop outside that time does nothing.
TEST(AboutWindowTest, OneRegistrationAtATimeAndAnIdleStopReportsNothing) {
  struct View : VOAboutView {
    void beginSheet(const VOAboutTexts&) override { ++begun; }
    void endSheet() override { ++ended; }
    void setMainWindowTitle(const QString&) override {}
    int begun = 0, ended = 0;
  } view;
  VOAboutWindowController about(&view);
  Ends ends;
  about.stop();
  EXPECT_TRUE(ends.reports.empty());
  ASSERT_TRUE(about.showAboutWindow(ends.function(), "-2"));
  EXPECT_FALSE(about.showAboutWindow(ends.function(), "-2"));
  EXPECT_EQ(1, view.begun);
  about.ok();
  // ok has already ended the sheet, so this stop must neither end the view again nor add a second
  // report.
  about.stop();
  EXPECT_EQ(1, view.ended);
  // The context comes back just as it was given to showAboutWindow.
  EXPECT_EQ(std::vector<std::string>{"0@-2"}, ends.reports);
}

// ---- What the certificate dialog shows --------------------------------------

QByteArray Der(const CertSpec& spec) {
  const Bytes der = MakeCertificate(spec);
  // QByteArray copies the bytes here, so the result stays valid after the local certificate buffer
  // is gone.
  return QByteArray(reinterpret_cast<const char*>(der.data()), static_cast<qsizetype>(der.size()));
}

QString Colons(const QByteArray& digest) {
  // toHex gives lower-case pairs with colons between them, so the bytes 9C 01 come out as "9C:01"
  // once in upper case.
  return QString::fromLatin1(digest.toHex(':').toUpper());
}

TEST(CertDetailsTest, TheDialogShowsNamesKeyFingerprintsAndExtensions) {
  CertSpec spec;
  spec.key = CertKey::kRsa2048;
  spec.subject = {{"C", "CN"}, {"O", "Bank"}, {"CN", "\xE6\x9D\x8E\xE5\x9B\x9B"}};
  // A DER integer is signed, and 0x9C has its top bit set, so the leading zero byte keeps the
  // serial positive. It is not part of the number shown, which is "9C:01".
  spec.serial = {0x00, 0x9C, 0x01};
  spec.notBefore = "200101000000Z";
  // The end date needs a four-digit year: in the two-digit form X.509 reads 50 as 1950. The start
  // date has two digits, and its 20 is read as 2020, so both forms are covered.
  spec.notAfter = "20501231235959Z";
  // The word "critical" is a flag and not part of the value. The first extension must come back as
  // critical with the value "CA:FALSE", the second as not critical.
  spec.extensions = {{"basicConstraints", "critical,CA:FALSE"},
                     {"keyUsage", "digitalSignature,keyEncipherment"},
                     {"subjectAltName", "email:holder@example.com"}};
  const QByteArray der = Der(spec);
  VOCertDetails details;
  ASSERT_TRUE(VOCertInfo::describe(der, &details));
  EXPECT_EQ(3, details.version);
  // The parts keep their order in the certificate, and the name outside ASCII must appear as
  // readable text, not as escaped bytes.
  EXPECT_EQ(QString::fromUtf8("C = CN, O = Bank, CN = \xE6\x9D\x8E\xE5\x9B\x9B"), details.subject);
  // The spec names no issuer of its own, and the certificate is expected to carry its subject in
  // both places.
  EXPECT_EQ(details.subject, details.issuer);
  EXPECT_EQ(QStringLiteral("9C:01"), details.serialNumber);
  EXPECT_EQ(QStringLiteral("2020-01-01 00:00:00 UTC"), details.notBefore);
  EXPECT_EQ(QStringLiteral("2050-12-31 23:59:59 UTC"), details.notAfter);
  EXPECT_EQ(QStringLiteral("rsaEncryption"), details.keyAlgorithm);
  EXPECT_EQ(2048, details.keyBits);
  EXPECT_EQ(QStringLiteral("sha256WithRSAEncryption"), details.signatureAlgorithm);
  // Both fingerprints are taken over the whole DER encoding, signature included, so the test can
  // work them out from the same bytes.
  EXPECT_EQ(Colons(QCryptographicHash::hash(der, QCryptographicHash::Sha1)),
            details.sha1Fingerprint);
  EXPECT_EQ(Colons(QCryptographicHash::hash(der, QCryptographicHash::Sha256)),
            details.sha256Fingerprint);
  // This has to stop the test on a wrong count, because the lines below index the list without a
  // check.
  ASSERT_EQ(3u, details.extensions.size());
  EXPECT_EQ(QStringLiteral("X509v3 Basic Constraints"), details.extensions[0].name);
  EXPECT_TRUE(details.extensions[0].critical);
  EXPECT_EQ(QStringLiteral("CA:FALSE"), details.extensions[0].value);
  EXPECT_FALSE(details.extensions[1].critical);
  EXPECT_EQ(QStringLiteral("Digital Signature, Key Encipherment"), details.extensions[1].value);
  EXPECT_EQ(QStringLiteral("email:holder@example.com"), details.extensions[2].value);

  CertSpec sm2;
  sm2.key = CertKey::kSm2;
  // The same details object is used again. The empty extension list below shows that nothing of
  // the RSA certificate is carried over.
  ASSERT_TRUE(VOCertInfo::describe(Der(sm2), &details));
  // The algorithm name alone would be the same for every elliptic-curve key, so the curve is added
  // in brackets.
  EXPECT_EQ(QStringLiteral("id-ecPublicKey (sm2)"), details.keyAlgorithm);
  EXPECT_EQ(256, details.keyBits);
  EXPECT_TRUE(details.extensions.empty());

  // Input that does not parse gives false and leaves an empty subject, so a dialog cannot show the
  // names of an earlier certificate.
  EXPECT_FALSE(VOCertInfo::describe("this value is no certificate", &details));
  EXPECT_TRUE(details.subject.isEmpty());
}

}  // namespace
