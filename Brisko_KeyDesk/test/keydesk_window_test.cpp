// The manager application's windows on Qt's offscreen platform, against
// the real module and simulated tokens in their own processes: the main
// window lists the tokens and certificates and starts the browser command,
// forced PIN changes come one after the other without blocking, a removal
// closes the open sheet, the sheets change the PIN and the name end to end,
// the certificate windows open by key kind, right clicks do nothing, the
// keyboard focus goes back to what opened a sheet, an error the token
// answered is told apart from a token out of reach, and every window
// leaves a screenshot in Chinese and in English.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <QApplication>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTableView>
#include <QTest>
#include <QTreeView>
#include <QWindow>
#include <qpa/qwindowsysteminterface.h>

#include "cert_maker.h"
#include "gui/vo_about_sheet.h"
#include "gui/vo_cert_info_sheet.h"
#include "gui/vo_certificate_dialog.h"
#include "gui/vo_change_password_sheet.h"
#include "gui/vo_change_token_name_sheet.h"
#include "gui/vo_right_click_filter.h"
#include "gui/vo_token_outline_model.h"
#include "window_test_support.h"

namespace {

QString T(const char* key) { return QCoreApplication::translate("KeyDesk", key); }

std::string Der(const CertSpec& spec) {
  const Bytes der = MakeCertificate(spec);
  return std::string(der.begin(), der.end());
}

CertSpec Named(const std::string& commonName, CertKey key, Bytes serial) {
  CertSpec spec;
  spec.key = key;
  spec.subject = {{"C", "CN"}, {"O", "Bank"}, {"CN", commonName}};
  spec.serial = std::move(serial);
  return spec;
}

template <typename Widget>
Widget* Child(QWidget* parent, const char* name) {
  return parent != nullptr ? parent->findChild<Widget*>(QString::fromLatin1(name)) : nullptr;
}

class KeyDeskWindows : public KeyDeskWindowTest {
 protected:
  // Alpha holds an RSA certificate whose key only signs ("sig") and an SM2
  // one ("exh"), written by another application before the start.
  void PlugAlpha(const std::string& sm2Name = "SM2 holder") {
    tokens_.PlugToken("Alpha", ModuleTokens::Pin::kInUse);
    PeerProcess& client = tokens_.Client();
    const std::string session = tokens_.UserSession(client, "Alpha");
    tokens_.WriteCertificate(client, session, "r1", Der(Named("RSA holder", CertKey::kRsa1024, {0x0A})));
    tokens_.GenerateKeyPair(client, session, "r1", false);
    tokens_.WriteCertificate(client, session, "s1", Der(Named(sm2Name, CertKey::kSm2, {0x5B})));
  }

  // Runs what is queued on the main queue up to now.
  void Drain() {
    bool ran = false;
    queue_->post([&] { ran = true; });
    ASSERT_TRUE(WaitFor([&] { return ran; }));
  }

  // Waits until the outline shows that, and the buttons (enabled from the
  // main queue after the rows) follow.
  ::testing::AssertionResult Shows(const std::string& outline) {
    if (WaitFor([&] { return Outline() == outline && ButtonsEnabled(!outline.empty()); }))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the outline shows \"" << Outline() << "\"";
  }

  // Launches with the token, which waits for its button in a PIN change,
  // and fills the change-PIN sheet for it, up to OK.
  void FillChangeOnButtonToken(SimTokenProcess& token, VOChangePasswordSheet** filled) {
    ASSERT_EQ("ok", token.Control("pin confirm on"));
    // The dialog framework's own window program shows the press-the-button window.
    setenv("VO_PANELKIT_WINDOWS", PANELKIT_WINDOWS, 1);
    setenv("VO_PANELKIT_RESOURCES", PANELKIT_RESOURCES, 1);
    ASSERT_NO_FATAL_FAILURE(Launch());
    ASSERT_TRUE(Shows("Button{}"));
    Select(Item("Button"));
    Click(Window()->m_changePasswordButton);
    VOChangePasswordSheet* sheet = delegate_->changeWithPassword();
    ASSERT_TRUE(WaitFor([&] { return sheet->isVisible(); }));
    Type(Child<QLineEdit>(sheet, "m_oldPassword"), "12345678");
    Type(Child<QLineEdit>(sheet, "m_newPassword"), "a1b2c3d4");
    Type(Child<QLineEdit>(sheet, "m_reNewPassword"), "a1b2c3d4");
    *filled = sheet;
  }

  std::vector<QPushButton*> Buttons() {
    return {Window()->m_refreshButton, Window()->m_showCertButton,
            Window()->m_changePasswordButton, Window()->m_changeTokenNameButton,
            Window()->m_showAboutWin};
  }
  // With tokens, Refresh and About act (the others follow the
  // selection); without any, no button does.
  bool ButtonsEnabled(bool enabled) {
    if (enabled) return Window()->m_refreshButton->isEnabled() && Window()->m_showAboutWin->isEnabled();
    for (QPushButton* button : Buttons())
      if (button->isEnabled()) return false;
    return true;
  }
  std::vector<bool> SelectionButtons() {
    return {Window()->m_showCertButton->isEnabled(), Window()->m_changePasswordButton->isEnabled(),
            Window()->m_changeTokenNameButton->isEnabled()};
  }
  QModelIndex TableRow(const QString& certificate) {
    const QAbstractItemModel* model = Window()->m_tokenView->model();
    for (int row = 0; row < model->rowCount(); ++row)
      if (model->index(row, 1).data().toString() == certificate) return model->index(row, 1);
    return QModelIndex();
  }
  QString OutlineChoice() {
    return Window()->m_outlineView->selectionModel()->selectedRows().value(0).data().toString();
  }
  QString TableChoice() {
    const QModelIndexList rows = Window()->m_tokenView->selectionModel()->selectedRows(1);
    return rows.isEmpty() ? QString() : rows.first().data().toString();
  }

  // A key as the keyboard sends it: to the window that has the focus, and
  // nowhere when no window of the application has it.
  ::testing::AssertionResult Press(Qt::Key key) {
    QWindow* focus = QGuiApplication::focusWindow();
    if (focus == nullptr) return ::testing::AssertionFailure() << "no window has the focus";
    QTest::keyClick(focus, key);
    return ::testing::AssertionSuccess();
  }
  // Waits until the window is the active one.
  ::testing::AssertionResult Active(QWidget* window) {
    if (WaitFor([&] { return window != nullptr && QApplication::activeWindow() == window; }))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "the active window is "
           << (QApplication::activeWindow() != nullptr
                   ? QApplication::activeWindow()->objectName().toStdString()
                   : std::string("none"));
  }
  // The main window active again, its focus on the widget given, and Tab
  // moves it on from there, within the main window.
  ::testing::AssertionResult FocusBackOn(QWidget* opener) {
    if (!WaitFor([&] {
          return QApplication::activeWindow() == Window() && QApplication::focusWidget() == opener;
        })) {
      QWidget* focus = QApplication::focusWidget();
      return ::testing::AssertionFailure()
             << "active: "
             << (QApplication::activeWindow() != nullptr
                     ? QApplication::activeWindow()->objectName().toStdString()
                     : std::string("none"))
             << ", focus on: " << (focus != nullptr ? focus->objectName().toStdString() : "nothing")
             << ", wanted on: " << opener->objectName().toStdString();
    }
    const ::testing::AssertionResult pressed = Press(Qt::Key_Tab);
    if (!pressed) return pressed;
    QWidget* next = QApplication::focusWidget();
    if (next == nullptr || next == opener || next->window() != Window() ||
        QApplication::activeWindow() != Window())
      return ::testing::AssertionFailure() << "Tab left the focus on "
                                           << (next != nullptr ? next->objectName().toStdString()
                                                               : std::string("nothing"));
    return ::testing::AssertionSuccess();
  }
  // A button pressed as a mouse does, which gives it the focus.
  void ClickToFocus(QPushButton* button) {
    Click(button);
    EXPECT_EQ(button, QApplication::focusWidget()) << button->objectName().toStdString();
  }
  // The button pressed so, and the dialog it opens up and active.
  ::testing::AssertionResult OpensActive(QPushButton* button,
                                         const std::function<QWidget*()>& dialog) {
    ClickToFocus(button);
    if (!WaitFor([&] { return dialog() != nullptr && dialog()->isVisible(); }))
      return ::testing::AssertionFailure() << button->objectName().toStdString() << " opens nothing";
    return Active(dialog());
  }
  // The change-PIN sheet's three fields filled.
  void FillPins(QWidget* sheet, const QString& oldPin, const QString& newPin) {
    Type(Child<QLineEdit>(sheet, "m_oldPassword"), oldPin);
    Type(Child<QLineEdit>(sheet, "m_newPassword"), newPin);
    Type(Child<QLineEdit>(sheet, "m_reNewPassword"), newPin);
  }
};

TEST_F(KeyDeskWindows, TokensAtStartAndInsertedShowTheirRowsAndStartTheBrowserOnceEach) {
  PlugAlpha();
  ASSERT_NO_FATAL_FAILURE(Launch());
  // Present at start: found by the first scan.
  ASSERT_TRUE(Shows("Alpha{RSA holder-sig,SM2 holder-exh}"));
  EXPECT_EQ(1, launcher_.calls);

  SimTokenProcess& beta = tokens_.PlugToken("Beta", ModuleTokens::Pin::kInUse);
  ASSERT_TRUE(Shows("Alpha{RSA holder-sig,SM2 holder-exh};Beta{}"));
  EXPECT_EQ(2, launcher_.calls);
  EXPECT_EQ((std::vector<std::string>{"Alpha|RSA holder[0A]", "Alpha|SM2 holder[5B]", "Beta|<NULL>"}),
            Table());
  // The views show what the models hold.
  // The views were told: their own rows follow the models'.
  EXPECT_EQ(3, Window()->m_tokenView->verticalHeader()->count());
  EXPECT_FALSE(Window()->m_outlineView->visualRect(Item("Beta")).isEmpty());
  EXPECT_TRUE(Window()->m_outlineView->isExpanded(Item("Alpha")));
  EXPECT_EQ(QStringLiteral("USBKEY"), Window()->m_tokenView->model()->headerData(0, Qt::Horizontal, Qt::UserRole));

  // A refresh reads every token again and starts no browser.
  Click(Window()->m_refreshButton);
  ASSERT_TRUE(Shows("Alpha{RSA holder-sig,SM2 holder-exh};Beta{}"));
  EXPECT_EQ(2, launcher_.calls);

  ASSERT_EQ("ok", beta.Control("unplug"));
  ASSERT_TRUE(Shows("Alpha{RSA holder-sig,SM2 holder-exh}"));
  EXPECT_TRUE(ButtonsEnabled(true));
  EXPECT_EQ(2u, Table().size());
}

TEST_F(KeyDeskWindows, TokensThatMustChangeTheirPinGetTheForcedSheetOneAfterTheOther) {
  tokens_.PlugToken("One", ModuleTokens::Pin::kInUse);
  tokens_.PlugToken("Two", ModuleTokens::Pin::kInUse);
  PeerProcess& client = tokens_.Client();
  tokens_.IssueWithInitialPin(client, "One", "IssuedA");
  tokens_.IssueWithInitialPin(client, "Two", "IssuedB");
  ASSERT_NO_FATAL_FAILURE(Launch());

  VOChangePasswordSheet* forced = delegate_->changeWithOutPassword();
  ASSERT_TRUE(WaitFor([&] { return forced->isVisible(); }));
  // The other token's sheet waits its turn while the main thread goes on.
  ASSERT_TRUE(WaitFor([&] { return delegate_->dialogs().waitingDialogs() == 1; }));
  const int ticks = watch_->ticks();
  ASSERT_TRUE(WaitFor([&] { return watch_->ticks() > ticks + 3; }));
  EXPECT_EQ(forced, QApplication::activeModalWidget());
  EXPECT_EQ(0, delegate_->dialogs().dialogSemaphoreValue());
  EXPECT_EQ(nullptr, Child<QLineEdit>(forced, "m_oldPassword"));
  const QString first = forced->controller().token()->getSlot().getTokenName();

  Type(Child<QLineEdit>(forced, "m_newPassword"), "Zx81ab4c");
  Type(Child<QLineEdit>(forced, "m_reNewPassword"), "Zx81ab4c");
  Click(Child<QPushButton>(forced, "m_okBtn"));
  QMessageBox* alert = AwaitAlert(forced);
  ASSERT_NE(nullptr, alert);
  EXPECT_EQ(T("Change USB Key password successfully!"), alert->text());
  ClickAlert(alert);

  // Then the second token's sheet.
  ASSERT_TRUE(WaitFor([&] {
    return forced->isVisible() && forced->controller().token()->getSlot().getTokenName() != first;
  }));
  const QString second = forced->controller().token()->getSlot().getTokenName();
  EXPECT_EQ(0u, delegate_->dialogs().waitingDialogs());
  Click(Child<QPushButton>(forced, "m_cancel"));
  ASSERT_TRUE(WaitFor([&] { return !forced->isVisible(); }));
  EXPECT_EQ(1, delegate_->dialogs().dialogSemaphoreValue());

  // A refresh opens no forced sheet, though the second token still has
  // its initial PIN.
  Click(Window()->m_refreshButton);
  ASSERT_TRUE(Shows("IssuedA{};IssuedB{}"));
  Drain();
  EXPECT_FALSE(forced->isVisible());
  EXPECT_EQ(nullptr, QApplication::activeModalWidget());
  EXPECT_FALSE(TokenNamed(first)->getSlot().isNeedChangePassword());
  EXPECT_TRUE(TokenNamed(second)->getSlot().isNeedChangePassword());

  // The first token took the new PIN.
  const std::string session = tokens_.OpenSession(client, first.toStdString());
  EXPECT_EQ("ok 0", client.Command("login " + session + " 1 Zx81ab4c"));
}

TEST_F(KeyDeskWindows, ARemovalClosesTheOpenSheetOnceAndTheLastDisablesEveryButton) {
  SimTokenProcess& solo = tokens_.PlugToken("Solo", ModuleTokens::Pin::kInUse);
  ASSERT_NO_FATAL_FAILURE(Launch());
  ASSERT_TRUE(Shows("Solo{}"));

  // The rename sheet, a new one for each rename.
  Select(Item("Solo"));
  Click(Window()->m_changeTokenNameButton);
  ASSERT_TRUE(WaitFor([&] { return delegate_->renameSheet() != nullptr && delegate_->renameSheet()->isVisible(); }));
  QPointer<VOChangeTokenNameSheet> rename = delegate_->renameSheet();
  int renameEnds = 0;
  QObject::connect(rename, &QDialog::finished, [&] { ++renameEnds; });
  Type(Child<QLineEdit>(rename, "m_newTokenName"), "Never");
  ASSERT_EQ("ok", solo.Control("unplug"));
  ASSERT_TRUE(WaitFor([&] { return Outline().empty() && ButtonsEnabled(false); }));
  ASSERT_TRUE(WaitFor([&] { return rename == nullptr || !rename->isVisible(); }));
  EXPECT_EQ(1, renameEnds);
  EXPECT_EQ(1, delegate_->dialogs().dialogSemaphoreValue());
  EXPECT_EQ(T("App Title"), Window()->windowTitle());

  // The change-PIN sheet, whose stop comes from the main queue.
  ASSERT_EQ("ok", solo.Control("plug"));
  ASSERT_TRUE(Shows("Solo{}"));
  Select(Item("Solo"));
  Click(Window()->m_changePasswordButton);
  VOChangePasswordSheet* change = delegate_->changeWithPassword();
  ASSERT_TRUE(WaitFor([&] { return change->isVisible(); }));
  EXPECT_EQ(T("ChangePassword Title"), Window()->windowTitle());
  const int ends = change->endCount();
  ASSERT_EQ("ok", solo.Control("unplug"));
  ASSERT_TRUE(WaitFor([&] { return Outline().empty() && !change->isVisible(); }));
  Drain();
  EXPECT_EQ(ends + 1, change->endCount());
  EXPECT_EQ(1, delegate_->dialogs().dialogSemaphoreValue());
  EXPECT_FALSE(change->controller().isRegistered());
  EXPECT_TRUE(ButtonsEnabled(false));
  EXPECT_EQ(T("App Title"), Window()->windowTitle());
}

TEST_F(KeyDeskWindows, ATokenWithNoTriesLeftSaysItIsLockedInsteadOfOpeningTheSheet) {
  tokens_.PlugToken("Locked", ModuleTokens::Pin::kInUse);
  ASSERT_NO_FATAL_FAILURE(tokens_.LockUserPin(tokens_.Client(), "Locked"));
  ASSERT_NO_FATAL_FAILURE(Launch());
  ASSERT_TRUE(Shows("Locked{}"));

  Select(Item("Locked"));
  Click(Window()->m_changePasswordButton);
  QMessageBox* alert = AwaitAlert(Window());
  ASSERT_NE(nullptr, alert);
  EXPECT_EQ(T("USBKey Locked."), alert->text());
  EXPECT_FALSE(delegate_->changeWithPassword()->isVisible());
  EXPECT_EQ(1, delegate_->dialogs().dialogSemaphoreValue());
  ClickAlert(alert);
  EXPECT_TRUE(WaitFor([&] { return QApplication::activeModalWidget() == nullptr; }));
}

TEST_F(KeyDeskWindows, ARenameGoesThroughItsSheetAndTheNewLabelShowsAfterTheRefresh) {
  tokens_.PlugToken("Before", ModuleTokens::Pin::kInUse);
  ASSERT_NO_FATAL_FAILURE(Launch());
  ASSERT_TRUE(Shows("Before{}"));
  Select(Item("Before"));
  Click(Window()->m_changeTokenNameButton);
  ASSERT_TRUE(WaitFor([&] { return delegate_->renameSheet() != nullptr && delegate_->renameSheet()->isVisible(); }));
  VOChangeTokenNameSheet* sheet = delegate_->renameSheet();
  QLineEdit* name = Child<QLineEdit>(sheet, "m_newTokenName");
  QPushButton* ok = Child<QPushButton>(sheet, "m_okBtn");
  EXPECT_EQ(T("ChangeName Title"), Child<QLabel>(sheet, "m_newTokenLabel")->text());
  EXPECT_FALSE(ok->isEnabled());
  // Blanks alone are no name; a 33rd character cannot be typed.
  Type(name, "   ");
  EXPECT_FALSE(ok->isEnabled());
  name->clear();
  Type(name, QString(40, QLatin1Char('k')));
  EXPECT_EQ(32, name->text().size());
  name->clear();
  Type(name, "  Branch Key 7 ");
  EXPECT_TRUE(ok->isEnabled());
  Click(ok);
  QMessageBox* alert = AwaitAlert(sheet);
  ASSERT_NE(nullptr, alert);
  EXPECT_EQ(T("Change USB Key Name Successfully!"), alert->text());
  ClickAlert(alert);
  ASSERT_TRUE(Shows("Branch Key 7{}"));
  EXPECT_EQ(std::vector<std::string>{"Branch Key 7|<NULL>"}, Table());
  EXPECT_EQ(1, delegate_->dialogs().dialogSemaphoreValue());
  EXPECT_EQ(1, launcher_.calls);
}

TEST_F(KeyDeskWindows, APinChangeGoesThroughItsSheetAndAWrongOldPinTellsTheTokensTriesLeft) {
  tokens_.PlugToken("Pins", ModuleTokens::Pin::kInUse);
  ASSERT_NO_FATAL_FAILURE(Launch());
  ASSERT_TRUE(Shows("Pins{}"));
  Select(Item("Pins"));
  Click(Window()->m_changePasswordButton);
  VOChangePasswordSheet* sheet = delegate_->changeWithPassword();
  ASSERT_TRUE(WaitFor([&] { return sheet->isVisible(); }));
  QLineEdit* oldPin = Child<QLineEdit>(sheet, "m_oldPassword");
  QLineEdit* newPin = Child<QLineEdit>(sheet, "m_newPassword");
  QLineEdit* again = Child<QLineEdit>(sheet, "m_reNewPassword");
  QPushButton* ok = Child<QPushButton>(sheet, "m_okBtn");
  EXPECT_EQ(oldPin, QApplication::focusWidget());
  EXPECT_EQ(QLineEdit::Password, oldPin->echoMode());
  EXPECT_FALSE(ok->isEnabled());

  // Only letters and digits go in, 20 at the most; a backspace takes one
  // away; nothing can be selected, only a caret placed.
  Type(oldPin, "abcdefghij0123456789xyz");
  EXPECT_EQ(QStringLiteral("abcdefghij0123456789"), oldPin->text());
  oldPin->clear();
  Type(oldPin, "8765-4321x");
  QTest::keyClick(oldPin, Qt::Key_Backspace);
  EXPECT_EQ(QStringLiteral("87654321"), oldPin->text());
  QTest::keyClick(oldPin, Qt::Key_A, Qt::ControlModifier);
  QTest::mouseDClick(oldPin, Qt::LeftButton);
  EXPECT_FALSE(oldPin->hasSelectedText());
  EXPECT_EQ(8, oldPin->cursorPosition());
  Type(newPin, "a1b2c3d4");
  EXPECT_FALSE(ok->isEnabled());
  Type(again, "a1b2c3d4");
  EXPECT_TRUE(ok->isEnabled());
  Click(ok);
  QMessageBox* alert = AwaitAlert(sheet);
  ASSERT_NE(nullptr, alert);
  // The token's own count: six tries, one spent.
  EXPECT_EQ(T("USB Key password is wrong, you can try %ld times.").replace("%ld", "5"),
            alert->text());
  ClickAlert(alert);
  ASSERT_TRUE(WaitFor([&] { return alert == nullptr || !sheet->alert().box(); }));
  EXPECT_TRUE(sheet->isVisible());
  EXPECT_TRUE(oldPin->text().isEmpty() && newPin->text().isEmpty() && again->text().isEmpty());
  EXPECT_FALSE(ok->isEnabled());

  Type(oldPin, "12345678");
  Type(newPin, "a1b2c3d4");
  Type(again, "a1b2c3d4");
  Click(ok);
  alert = AwaitAlert(sheet);
  ASSERT_NE(nullptr, alert);
  EXPECT_EQ(T("Change USB Key password successfully!"), alert->text());
  ClickAlert(alert);
  ASSERT_TRUE(WaitFor([&] { return !sheet->isVisible(); }));
  EXPECT_EQ(1, delegate_->dialogs().dialogSemaphoreValue());
  EXPECT_EQ(T("App Title"), Window()->windowTitle());

  PeerProcess& client = tokens_.Client();
  const std::string session = tokens_.OpenSession(client, "Pins");
  EXPECT_EQ("ok " + std::to_string(CKR_PIN_INCORRECT),
            client.Command("login " + session + " 1 12345678"));
  EXPECT_EQ("ok 0", client.Command("login " + session + " 1 a1b2c3d4"));
}

TEST_F(KeyDeskWindows, WhileTheTokenWaitsForItsButtonTheSheetIsDisabledAndTheWindowLives) {
  SimTokenProcess& token = tokens_.PlugToken("Button", ModuleTokens::Pin::kInUse);
  VOChangePasswordSheet* sheet = nullptr;
  ASSERT_NO_FATAL_FAILURE(FillChangeOnButtonToken(token, &sheet));

  // Runs on the main thread: it can only see the waiting token if the main
  // thread handles events during the module call.
  bool pressed = false;
  bool disabledWhileWaiting = false;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (pressed || sheet->isEnabled()) return;
    if (token.Control("button state") != "ok waiting") return;
    disabledWhileWaiting = !sheet->isEnabled();
    pressed = token.Control("button press") == "ok";
  });
  poll.start(20);
  Click(Child<QPushButton>(sheet, "m_okBtn"));
  QMessageBox* alert = AwaitAlert(sheet);
  poll.stop();
  ASSERT_NE(nullptr, alert);
  EXPECT_TRUE(pressed);
  EXPECT_TRUE(disabledWhileWaiting);
  EXPECT_TRUE(sheet->isEnabled());
  EXPECT_EQ(T("Change USB Key password successfully!"), alert->text());
  ClickAlert(alert);
  EXPECT_TRUE(WaitFor([&] { return !sheet->isVisible(); }));
}

// A refresh (the button's, or another process's event) while a PIN change
// waits for the token's button: the module holds that slot, so the token
// keeps its rows untouched and is read once the change has ended; the
// main thread handles its next event at once.
TEST_F(KeyDeskWindows, ARefreshDuringTheButtonWaitLeavesTheMainThreadFree) {
  SimTokenProcess& token = tokens_.PlugToken("Button", ModuleTokens::Pin::kInUse);
  VOChangePasswordSheet* sheet = nullptr;
  ASSERT_NO_FATAL_FAILURE(FillChangeOnButtonToken(token, &sheet));

  using Clock = std::chrono::steady_clock;
  Clock::time_point refreshed;
  long long answeredMs = -1;
  bool pressed = false;
  std::string outlineDuringWait;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (pressed) return;
    if (answeredMs < 0) {
      if (refreshed != Clock::time_point() || token.Control("button state") != "ok waiting") return;
      refreshed = Clock::now();
      delegate_->refresh();
      // Handled only once the refresh and whatever it queued before it ran.
      queue_->post([&] {
        answeredMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - refreshed)
                         .count();
        outlineDuringWait = Outline();
      });
      return;
    }
    pressed = token.Control("button press") == "ok";
  });
  poll.start(20);
  Click(Child<QPushButton>(sheet, "m_okBtn"));
  QMessageBox* alert = AwaitAlert(sheet);
  poll.stop();
  ASSERT_NE(nullptr, alert);
  // Before, the refresh waited for the slot until the token gave up on
  // its button (a minute), the window frozen.
  EXPECT_LE(0, answeredMs);
  EXPECT_GT(100, answeredMs);
  ASSERT_TRUE(pressed);
  EXPECT_EQ("Button{}", outlineDuringWait);
  EXPECT_EQ(T("Change USB Key password successfully!"), alert->text());
  ClickAlert(alert);
  EXPECT_TRUE(WaitFor([&] { return !sheet->isVisible(); }));
  // Read again after the change, the flag of its slot cleared.
  EXPECT_TRUE(Shows("Button{}"));
  EXPECT_FALSE(list_->isSlotBusy(QString::number(static_cast<long>(TokenNamed("Button")->getSlot().getSlotId()))));
}

TEST_F(KeyDeskWindows, ShowCertOpensTheDetailsSheetForSm2AndTheCertificateDialogForRsa) {
  PlugAlpha();
  ASSERT_NO_FATAL_FAILURE(Launch());
  ASSERT_TRUE(Shows("Alpha{RSA holder-sig,SM2 holder-exh}"));

  Select(Item("SM2 holder-exh"));
  Click(Window()->m_showCertButton);
  VOCertInfoSheet* details = delegate_->certInfo();
  ASSERT_TRUE(WaitFor([&] { return details->isVisible(); }));
  EXPECT_EQ(QStringLiteral("5B"), Child<QLabel>(details, "m_serialNumber")->text());
  EXPECT_EQ(QStringLiteral("SM2 holder"), Child<QLabel>(details, "m_subjectName")->text());
  EXPECT_EQ(QStringLiteral("Test Issuer"), Child<QLabel>(details, "m_issureName")->text());
  EXPECT_EQ(T("show useful").replace("%1", "2020-1-1").replace("%2", "2030-1-1"),
            Child<QLabel>(details, "m_usefulLife")->text());
  EXPECT_EQ(T("Show Cert Title"), Window()->windowTitle());
  EXPECT_EQ(0, delegate_->dialogs().dialogSemaphoreValue());
  Click(Child<QPushButton>(details, "m_closeButton"));
  ASSERT_TRUE(WaitFor([&] { return !details->isVisible(); }));
  EXPECT_EQ(1, delegate_->dialogs().dialogSemaphoreValue());
  EXPECT_EQ(T("App Title"), Window()->windowTitle());

  Select(Item("RSA holder-sig"));
  Click(Window()->m_showCertButton);
  ASSERT_TRUE(WaitFor([&] { return delegate_->certPanel() != nullptr && delegate_->certPanel()->isVisible(); }));
  QPointer<VOCertificateDialog> panel = delegate_->certPanel();
  EXPECT_EQ(QStringLiteral("C = CN, O = Bank, CN = RSA holder"), Child<QLabel>(panel, "subject")->text());
  EXPECT_EQ(T("%1, %2 bits").arg("rsaEncryption").arg(1024), Child<QLabel>(panel, "publicKey")->text());
  EXPECT_EQ(QStringLiteral("0A"), Child<QLabel>(panel, "serialNumber")->text());
  EXPECT_EQ(1, delegate_->dialogs().dialogSemaphoreValue());
  Click(Child<QPushButton>(panel, "closeButton"));
  ASSERT_TRUE(WaitFor([&] { return panel == nullptr; }));

  // A token's item has no certificate to show: the button says so by
  // being disabled.
  Select(Item("Alpha"));
  EXPECT_FALSE(Window()->m_showCertButton->isEnabled());
  EXPECT_EQ(nullptr, QApplication::activeModalWidget());
}

TEST_F(KeyDeskWindows, RightClicksDoNothingAndLeftClicksWork) {
  PlugAlpha();
  ASSERT_NO_FATAL_FAILURE(Launch());
  ASSERT_TRUE(Shows("Alpha{RSA holder-sig,SM2 holder-exh}"));
  QTreeView* outline = Window()->m_outlineView;
  const QModelIndex rsa = Item("RSA holder-sig");
  Select(rsa);
  ASSERT_EQ(rsa, outline->selectionModel()->selectedRows().value(0));
  const int dropped = delegate_->rightClickFilter()->dropped();
  QTest::mouseClick(outline->viewport(), Qt::RightButton, Qt::NoModifier,
                    outline->visualRect(Item("SM2 holder-exh")).center());
  EXPECT_EQ(rsa, outline->selectionModel()->selectedRows().value(0));
  EXPECT_GT(delegate_->rightClickFilter()->dropped(), dropped);

  // No context menu in a sheet's field either; a left click on its
  // button still works.
  Select(Item("Alpha"));
  Click(Window()->m_changeTokenNameButton);
  ASSERT_TRUE(WaitFor([&] { return delegate_->renameSheet() != nullptr && delegate_->renameSheet()->isVisible(); }));
  QPointer<VOChangeTokenNameSheet> sheet = delegate_->renameSheet();
  QLineEdit* name = Child<QLineEdit>(sheet, "m_newTokenName");
  QTest::mouseClick(name, Qt::RightButton);
  Drain();
  EXPECT_EQ(nullptr, QApplication::activePopupWidget());
  Click(Child<QPushButton>(sheet, "m_cancelBtn"));
  EXPECT_TRUE(WaitFor([&] { return sheet == nullptr || !sheet->isVisible(); }));
}

// One selection over outline and table; the buttons follow it; a refresh
// keeps it; double-click and Enter open a certificate; Tab walks from the
// outline through the table to the buttons; tokens alike in name differ.
TEST_F(KeyDeskWindows, OneSelectionForBothViewsTheButtonsAndTheKeyboard) {
  PlugAlpha();
  tokens_.PlugToken("Twin", ModuleTokens::Pin::kInUse);
  tokens_.PlugToken("Twin", ModuleTokens::Pin::kInUse);
  ASSERT_NO_FATAL_FAILURE(Launch());
  ASSERT_TRUE(WaitFor([&] { return delegate_->outlineModel()->rowCount() == 3 && ButtonsEnabled(true); }));
  // The same order in both views; the twins told apart.
  const VOTokenOutlineModel* outline = delegate_->outlineModel();
  std::vector<QString> outlineOrder, tableOrder;
  for (int row = 0; row < outline->rowCount(); ++row) outlineOrder.push_back(outline->index(row, 0).data().toString());
  for (int row = 0; row < Window()->m_tokenView->model()->rowCount(); ++row) {
    const QString token = Window()->m_tokenView->model()->index(row, 0).data().toString();
    if (tableOrder.empty() || tableOrder.back() != token) tableOrder.push_back(token);
  }
  EXPECT_EQ(outlineOrder, tableOrder);
  ASSERT_EQ(3u, outlineOrder.size());
  std::set<QString> twins;
  for (const QString& title : outlineOrder)
    if (title.startsWith(QStringLiteral("Twin ("))) twins.insert(title);
  EXPECT_EQ(2u, twins.size());

  // Nothing chosen: only Refresh and About act.
  EXPECT_EQ((std::vector<bool>{false, false, false}), SelectionButtons());

  // A certificate chosen in the table is its token's too, in the outline.
  QTableView* table = Window()->m_tokenView;
  const QModelIndex sm2 = TableRow(QStringLiteral("SM2 holder[5B]"));
  ASSERT_TRUE(sm2.isValid());
  QTest::mouseClick(table->viewport(), Qt::LeftButton, Qt::NoModifier, table->visualRect(sm2).center());
  EXPECT_EQ(QStringLiteral("SM2 holder-exh"), OutlineChoice());
  EXPECT_EQ(Item("Alpha"), Window()->m_outlineView->selectionModel()->selectedRows().value(0).parent());
  EXPECT_EQ((std::vector<bool>{true, true, true}), SelectionButtons());

  // A token chosen in the outline: no certificate to show.
  Select(Item("Alpha"));
  EXPECT_EQ(QString(), TableChoice());
  EXPECT_EQ((std::vector<bool>{false, true, true}), SelectionButtons());
  Select(Item(*twins.begin()));
  EXPECT_EQ(QStringLiteral("<NULL>"), TableChoice());

  // A refresh keeps the choice.
  Select(Item("RSA holder-sig"));
  EXPECT_EQ(QStringLiteral("RSA holder[0A]"), TableChoice());
  Click(Window()->m_refreshButton);
  Drain();
  ASSERT_TRUE(WaitFor([&] { return outline->rowCount() == 3 && OutlineChoice() == QStringLiteral("RSA holder-sig"); }));
  EXPECT_EQ(QStringLiteral("RSA holder[0A]"), TableChoice());

  // Double-click on a certificate opens it; Escape closes it.
  // As a mouse sends it: a click, then the double-click.
  const QPoint sm2Point = table->visualRect(TableRow(QStringLiteral("SM2 holder[5B]"))).center();
  QTest::mouseClick(table->viewport(), Qt::LeftButton, Qt::NoModifier, sm2Point);
  QTest::mouseDClick(table->viewport(), Qt::LeftButton, Qt::NoModifier, sm2Point);
  VOCertInfoSheet* details = delegate_->certInfo();
  ASSERT_TRUE(WaitFor([&] { return details->isVisible(); }));
  QTest::keyClick(details, Qt::Key_Escape);
  ASSERT_TRUE(WaitFor([&] { return !details->isVisible(); }));
  // Enter on an outline certificate opens it too.
  Select(Item("RSA holder-sig"));
  Window()->m_outlineView->setFocus();
  QTest::keyClick(Window()->m_outlineView, Qt::Key_Return);
  ASSERT_TRUE(WaitFor([&] { return delegate_->certPanel() != nullptr && delegate_->certPanel()->isVisible(); }));
  QPointer<VOCertificateDialog> panel = delegate_->certPanel();
  QTest::keyClick(panel, Qt::Key_Escape);
  ASSERT_TRUE(WaitFor([&] { return panel == nullptr || !panel->isVisible(); }));

  // Tab: outline, table, then the buttons; the arrows move in the table.
  Window()->activateWindow();
  Window()->m_outlineView->setFocus();
  ASSERT_TRUE(WaitFor([&] { return Window()->m_outlineView->hasFocus(); }));
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  EXPECT_EQ(table, QApplication::focusWidget());
  QTest::keyClick(table, Qt::Key_Down);
  EXPECT_NE(QStringLiteral("RSA holder-sig"), OutlineChoice());
  EXPECT_EQ(TableChoice().isEmpty(), false);
  QTest::keyClick(table, Qt::Key_Tab);
  EXPECT_EQ(Window()->m_refreshButton, QApplication::focusWidget());
}

// Refused input says why, under its field: a character a PIN may not hold,
// a 21st character, a name of 33 bytes. Enter and Escape in the sheets.
TEST_F(KeyDeskWindows, RefusedInputSaysWhyUnderItsField) {
  tokens_.PlugToken("Solo", ModuleTokens::Pin::kInUse);
  ASSERT_NO_FATAL_FAILURE(Launch());
  ASSERT_TRUE(Shows("Solo{}"));
  Select(Item("Solo"));
  Click(Window()->m_changePasswordButton);
  VOChangePasswordSheet* sheet = delegate_->changeWithPassword();
  ASSERT_TRUE(WaitFor([&] { return sheet->isVisible(); }));
  QLineEdit* newPin = Child<QLineEdit>(sheet, "m_newPassword");
  QLabel* hint = Child<QLabel>(sheet, "m_newPasswordHint");
  ASSERT_NE(nullptr, hint);
  EXPECT_FALSE(hint->isVisible());
  Type(newPin, "ab!");
  EXPECT_EQ(QStringLiteral("ab"), newPin->text());
  EXPECT_TRUE(hint->isVisible());
  EXPECT_EQ(T("Only letters (a-z, A-Z) and digits (0-9) can be typed."), hint->text());
  Type(newPin, "c");
  EXPECT_FALSE(hint->isVisible());
  Type(newPin, "12345678901234567X");
  EXPECT_EQ(20, newPin->text().size());
  EXPECT_TRUE(hint->isVisible());
  EXPECT_EQ(T("A password has at most %1 characters.").arg(20), hint->text());
  Screenshot(sheet, "change_password_refused");
  QTest::keyClick(sheet, Qt::Key_Escape);
  ASSERT_TRUE(WaitFor([&] { return !sheet->isVisible(); }));

  Click(Window()->m_changeTokenNameButton);
  ASSERT_TRUE(WaitFor([&] { return delegate_->renameSheet() != nullptr && delegate_->renameSheet()->isVisible(); }));
  QPointer<VOChangeTokenNameSheet> rename = delegate_->renameSheet();
  QLabel* nameHint = Child<QLabel>(rename, "m_newTokenNameHint");
  // Eleven Chinese characters: 33 bytes.
  QString name;
  for (int i = 0; i < 11; ++i) name += QString::fromUtf8("\xE7\xBD\x91");
  Type(Child<QLineEdit>(rename, "m_newTokenName"), name);
  EXPECT_FALSE(Child<QPushButton>(rename, "m_okBtn")->isEnabled());
  ASSERT_NE(nullptr, nameHint);
  EXPECT_TRUE(nameHint->isVisible());
  EXPECT_EQ(VOChangeTokenNameController::tooLong(), nameHint->text());
  EXPECT_EQ(T("Rename USB Key"), rename->windowTitle());
  Screenshot(rename, "rename_refused");

  // Enter takes an accepted name, and Enter ends the alert too.
  QLineEdit* field = Child<QLineEdit>(rename, "m_newTokenName");
  field->clear();
  EXPECT_FALSE(nameHint->isVisible());
  Type(field, "Renamed");
  QTest::keyClick(field, Qt::Key_Return);
  QMessageBox* alert = AwaitAlert(rename);
  ASSERT_NE(nullptr, alert);
  QTest::keyClick(alert, Qt::Key_Return);
  EXPECT_TRUE(WaitFor([&] { return rename == nullptr || !rename->isVisible(); }));
  EXPECT_TRUE(Shows("Renamed{}"));

  // Escape leaves a sheet untouched.
  Select(Item("Renamed"));
  Click(Window()->m_changeTokenNameButton);
  ASSERT_TRUE(WaitFor([&] { return delegate_->renameSheet() != nullptr && delegate_->renameSheet()->isVisible(); }));
  rename = delegate_->renameSheet();
  Type(Child<QLineEdit>(rename, "m_newTokenName"), "Never");
  QTest::keyClick(rename, Qt::Key_Escape);
  EXPECT_TRUE(WaitFor([&] { return rename == nullptr || !rename->isVisible(); }));
  Click(Window()->m_refreshButton);
  EXPECT_TRUE(Shows("Renamed{}"));
}

// After a rename confirmed by Enter, and its alert by Enter, the keyboard
// goes on in the main window: the window is active again, the focus is on
// the button that opened the sheet, and Tab moves it.
TEST_F(KeyDeskWindows, AfterARenameConfirmedByEnterTabMovesTheFocusInTheMainWindow) {
  tokens_.PlugToken("Solo", ModuleTokens::Pin::kInUse);
  ASSERT_NO_FATAL_FAILURE(Launch());
  ASSERT_TRUE(Shows("Solo{}"));
  ASSERT_TRUE(Active(Window()));
  Select(Item("Solo"));
  ASSERT_TRUE(OpensActive(Window()->m_changeTokenNameButton,
                          [&]() -> QWidget* { return delegate_->renameSheet(); }));
  QPointer<VOChangeTokenNameSheet> rename = delegate_->renameSheet();
  EXPECT_EQ(Child<QLineEdit>(rename, "m_newTokenName"), QApplication::focusWidget());
  for (const char c : std::string("Renamed")) QTest::keyClick(QGuiApplication::focusWindow(), c);
  ASSERT_TRUE(Press(Qt::Key_Return));
  QMessageBox* alert = AwaitAlert(rename);
  ASSERT_NE(nullptr, alert);
  ASSERT_TRUE(Active(alert));
  EXPECT_EQ(T("Change USB Key Name Successfully!"), alert->text());
  ASSERT_TRUE(Press(Qt::Key_Return));
  ASSERT_TRUE(Shows("Renamed{}"));
  EXPECT_TRUE(FocusBackOn(Window()->m_changeTokenNameButton));
  Screenshot(Window(), "focus_after_rename");
}

// The rename's success alert closed by the window manager ([X] or Alt+F4:
// the window system's close of the alert's window) gives the keyboard back
// to the main window as Enter does, also where the window system took the
// activation away from the alert before its close.
TEST_F(KeyDeskWindows, AfterARenameTheAlertClosedByTheWindowManagerGivesTheFocusBack) {
  tokens_.PlugToken("Solo", ModuleTokens::Pin::kInUse);
  ASSERT_NO_FATAL_FAILURE(Launch());
  ASSERT_TRUE(Shows("Solo{}"));
  ASSERT_TRUE(Active(Window()));
  struct Round {
    const char* name;
    bool deactivatedFirst;
  };
  QString label = QStringLiteral("Solo");
  for (const Round& round : {Round{"First", false}, Round{"Second", true}, Round{"Third", false}}) {
    const char* name = round.name;
    SCOPED_TRACE(std::string(name) + (round.deactivatedFirst ? ": deactivated first" : ""));
    Select(Item(label));
    label = QString::fromLatin1(name);
    ASSERT_TRUE(OpensActive(Window()->m_changeTokenNameButton,
                            [&]() -> QWidget* { return delegate_->renameSheet(); }));
    QPointer<VOChangeTokenNameSheet> rename = delegate_->renameSheet();
    Type(Child<QLineEdit>(rename, "m_newTokenName"), name);
    ASSERT_TRUE(Press(Qt::Key_Return));
    QPointer<QMessageBox> alert = AwaitAlert(rename);
    ASSERT_NE(nullptr, alert);
    ASSERT_TRUE(Active(alert));
    if (round.deactivatedFirst) {
      // As a window manager's key grab or its frame's click may do.
      QWindowSystemInterface::handleWindowActivated<QWindowSystemInterface::SynchronousDelivery>(
          nullptr, Qt::ActiveWindowFocusReason);
      ASSERT_EQ(Qt::ApplicationInactive, QGuiApplication::applicationState());
      ASSERT_EQ(nullptr, QApplication::activeWindow());
    }
    ASSERT_NE(nullptr, alert->windowHandle());
    // The close as the window system delivers it.
    EXPECT_TRUE(QWindowSystemInterface::handleCloseEvent<QWindowSystemInterface::SynchronousDelivery>(
        alert->windowHandle()));
    ASSERT_TRUE(WaitFor([&] { return alert == nullptr || !alert->isVisible(); }));
    ASSERT_TRUE(Shows(std::string(name) + "{}"));
    EXPECT_TRUE(FocusBackOn(Window()->m_changeTokenNameButton));
  }
  Screenshot(Window(), "focus_after_rename_closed_by_window_manager");
}

// Every sheet and alert gives the keyboard back to what opened it, whichever
// way it ends: OK or Enter, Cancel or Escape, after an error alert that
// keeps the sheet, after a success alert that closes it; a sheet the
// application opened by itself gives it back to where it was.
TEST_F(KeyDeskWindows, EverySheetGivesTheFocusBackToWhatOpenedItWhicheverWayItEnds) {
  PlugAlpha();
  SimTokenProcess& gamma = tokens_.PlugToken("Gamma", ModuleTokens::Pin::kInUse);
  ASSERT_NO_FATAL_FAILURE(Launch());
  ASSERT_TRUE(Shows("Alpha{RSA holder-sig,SM2 holder-exh};Gamma{}"));
  ASSERT_TRUE(Active(Window()));
  QPushButton* change = Window()->m_changePasswordButton;
  QPushButton* showCert = Window()->m_showCertButton;
  VOChangePasswordSheet* sheet = delegate_->changeWithPassword();
  const auto changeSheet = [&]() -> QWidget* { return sheet; };

  // Rename, cancelled by Escape.
  Select(Item("Alpha"));
  ASSERT_TRUE(OpensActive(Window()->m_changeTokenNameButton,
                          [&]() -> QWidget* { return delegate_->renameSheet(); }));
  ASSERT_TRUE(Press(Qt::Key_Escape));
  EXPECT_TRUE(FocusBackOn(Window()->m_changeTokenNameButton));

  // PIN change: a wrong old PIN, whose alert keeps the sheet, the sheet
  // active again with its first field focused; then Cancel.
  ASSERT_TRUE(OpensActive(change, changeSheet));
  FillPins(sheet, "87654321", "a1b2c3d4");
  ASSERT_TRUE(Press(Qt::Key_Return));
  QMessageBox* alert = AwaitAlert(sheet);
  ASSERT_NE(nullptr, alert);
  ASSERT_TRUE(Active(alert));
  ASSERT_TRUE(Press(Qt::Key_Return));
  ASSERT_TRUE(Active(sheet));
  EXPECT_TRUE(WaitFor([&] {
    return QApplication::focusWidget() == Child<QLineEdit>(sheet, "m_oldPassword");
  }));
  Click(Child<QPushButton>(sheet, "m_cancel"));
  EXPECT_TRUE(FocusBackOn(change));

  // PIN change that succeeds: its alert closes the sheet.
  ASSERT_TRUE(OpensActive(change, changeSheet));
  FillPins(sheet, "12345678", "a1b2c3d4");
  Click(Child<QPushButton>(sheet, "m_okBtn"));
  alert = AwaitAlert(sheet);
  ASSERT_NE(nullptr, alert);
  EXPECT_EQ(T("Change USB Key password successfully!"), alert->text());
  ClickAlert(alert);
  EXPECT_TRUE(FocusBackOn(change));

  // The certificate details by Enter on their Close button; the
  // certificate panel by Escape.
  Select(Item("SM2 holder-exh"));
  ASSERT_TRUE(OpensActive(showCert, [&]() -> QWidget* { return delegate_->certInfo(); }));
  ASSERT_TRUE(Press(Qt::Key_Return));
  EXPECT_TRUE(FocusBackOn(showCert));
  Select(Item("RSA holder-sig"));
  ASSERT_TRUE(OpensActive(showCert, [&]() -> QWidget* { return delegate_->certPanel(); }));
  ASSERT_TRUE(Press(Qt::Key_Escape));
  EXPECT_TRUE(FocusBackOn(showCert));

  // About, by its OK button.
  ASSERT_TRUE(OpensActive(Window()->m_showAboutWin,
                          [&]() -> QWidget* { return delegate_->about(); }));
  Click(Child<QPushButton>(delegate_->about(), "m_btnOk"));
  EXPECT_TRUE(FocusBackOn(Window()->m_showAboutWin));

  // The locked alert on the main window.
  tokens_.LockUserPin(tokens_.Client(), "Alpha");
  Select(Item("Alpha"));
  ClickToFocus(change);
  alert = AwaitAlert(Window());
  ASSERT_NE(nullptr, alert);
  ASSERT_TRUE(Active(alert));
  ASSERT_TRUE(Press(Qt::Key_Escape));
  EXPECT_TRUE(FocusBackOn(change));

  // The forced PIN change, opened by an insertion while the outline had
  // the focus.
  tokens_.IssueWithInitialPin(tokens_.Client(), "Gamma", "Gamma");
  ASSERT_EQ("ok", gamma.Control("unplug"));
  ASSERT_TRUE(Shows("Alpha{RSA holder-sig,SM2 holder-exh}"));
  Select(Item("RSA holder-sig"));
  ASSERT_EQ(Window()->m_outlineView, QApplication::focusWidget());
  ASSERT_EQ("ok", gamma.Control("plug"));
  VOChangePasswordSheet* forced = delegate_->changeWithOutPassword();
  ASSERT_TRUE(WaitFor([&] { return forced->isVisible(); }));
  ASSERT_TRUE(Active(forced));
  ASSERT_TRUE(Press(Qt::Key_Escape));
  EXPECT_TRUE(FocusBackOn(Window()->m_outlineView));
}

std::string LanguageName(const ::testing::TestParamInfo<const char*>& info) {
  return std::string(info.param) == "zh_CN" ? "Chinese" : "English";
}

// Every window and sheet, in both languages.
class KeyDeskScreenshots : public KeyDeskWindows,
                           public ::testing::WithParamInterface<const char*> {};

TEST_P(KeyDeskScreenshots, EveryWindow) {
  // Alpha's SM2 certificate holds a Chinese name; Beta an RSA-2048 one
  // with extensions; Gamma must still change its initial PIN.
  PlugAlpha("\xE5\xBC\xA0\xE4\xB8\x89");
  tokens_.PlugToken("Beta", ModuleTokens::Pin::kInUse);
  SimTokenProcess& gamma = tokens_.PlugToken("Gamma", ModuleTokens::Pin::kInUse);
  {
    PeerProcess& client = tokens_.Client();
    const std::string session = tokens_.UserSession(client, "Beta");
    CertSpec rsa = Named("Beta Online Banking", CertKey::kRsa2048, {0x01, 0x3C, 0x9F, 0x42});
    rsa.notAfter = "20351231235959Z";
    rsa.extensions = {{"basicConstraints", "critical,CA:FALSE"},
                      {"keyUsage", "critical,digitalSignature,keyEncipherment"},
                      {"extendedKeyUsage", "clientAuth,emailProtection"},
                      {"subjectAltName", "email:holder@example.com"}};
    tokens_.WriteCertificate(client, session, "b1", Der(rsa));
    tokens_.IssueWithInitialPin(client, "Gamma", "Gamma");
  }
  ASSERT_NO_FATAL_FAILURE(Launch(GetParam()));
  const std::string sm2Item = "\xE5\xBC\xA0\xE4\xB8\x89-exh";

  // Gamma's forced sheet comes first, by itself.
  VOChangePasswordSheet* forced = delegate_->changeWithOutPassword();
  ASSERT_TRUE(WaitFor([&] { return forced->isVisible(); }));
  Screenshot(forced, "forced_change_password");
  Click(Child<QPushButton>(forced, "m_cancel"));
  ASSERT_TRUE(WaitFor([&] { return !forced->isVisible(); }));
  ASSERT_TRUE(Shows("Alpha{RSA holder-sig," + sm2Item + "};Beta{Beta Online Banking-exh};Gamma{}"));
  ASSERT_EQ("ok", gamma.Control("unplug"));

  ASSERT_TRUE(Shows("Alpha{RSA holder-sig," + sm2Item + "};Beta{Beta Online Banking-exh}"));
  Select(Item(QString::fromStdString(sm2Item)));
  Screenshot(Window(), "main_window");

  Click(Window()->m_showCertButton);
  ASSERT_TRUE(WaitFor([&] { return delegate_->certInfo()->isVisible(); }));
  Screenshot(delegate_->certInfo(), "cert_details_sheet");
  Click(Child<QPushButton>(delegate_->certInfo(), "m_closeButton"));
  ASSERT_TRUE(WaitFor([&] { return !delegate_->certInfo()->isVisible(); }));

  Select(Item("Beta Online Banking-exh"));
  Click(Window()->m_showCertButton);
  ASSERT_TRUE(WaitFor([&] { return delegate_->certPanel() != nullptr && delegate_->certPanel()->isVisible(); }));
  QPointer<VOCertificateDialog> panel = delegate_->certPanel();
  EXPECT_NE(-1, Child<QPlainTextEdit>(panel, "extensions")->toPlainText().indexOf("holder@example.com"));
  Screenshot(panel, "certificate_dialog");
  Click(Child<QPushButton>(panel, "closeButton"));
  ASSERT_TRUE(WaitFor([&] { return panel == nullptr; }));

  Select(Item("Alpha"));
  Click(Window()->m_changePasswordButton);
  VOChangePasswordSheet* change = delegate_->changeWithPassword();
  ASSERT_TRUE(WaitFor([&] { return change->isVisible(); }));
  Type(Child<QLineEdit>(change, "m_oldPassword"), "87654321");
  Type(Child<QLineEdit>(change, "m_newPassword"), "a1b2c3d4");
  Type(Child<QLineEdit>(change, "m_reNewPassword"), "a1b2c3d4");
  Screenshot(change, "change_password");
  Click(Child<QPushButton>(change, "m_okBtn"));
  QMessageBox* alert = AwaitAlert(change);
  ASSERT_NE(nullptr, alert);
  Screenshot(alert, "change_password_alert");
  EXPECT_EQ(QMessageBox::Warning, alert->icon());
  EXPECT_EQ(T("ChangePassword Title"), alert->windowTitle());
  ClickAlert(alert);
  Click(Child<QPushButton>(change, "m_cancel"));
  ASSERT_TRUE(WaitFor([&] { return !change->isVisible(); }));

  Select(Item("Beta"));
  Click(Window()->m_changeTokenNameButton);
  ASSERT_TRUE(WaitFor([&] { return delegate_->renameSheet() != nullptr && delegate_->renameSheet()->isVisible(); }));
  QPointer<VOChangeTokenNameSheet> rename = delegate_->renameSheet();
  Type(Child<QLineEdit>(rename, "m_newTokenName"), QString::fromUtf8("\xE7\xBD\x91\xE9\x93\xB6 Key"));
  Screenshot(rename, "rename");
  Click(Child<QPushButton>(rename, "m_okBtn"));
  alert = AwaitAlert(rename);
  ASSERT_NE(nullptr, alert);
  Screenshot(alert, "rename_alert");
  EXPECT_EQ(QMessageBox::Information, alert->icon());
  EXPECT_EQ(T("Rename USB Key"), alert->windowTitle());
  ClickAlert(alert);
  ASSERT_TRUE(WaitFor([&] { return Outline().find("Key{Beta Online Banking-exh}") != std::string::npos; }))
      << Outline();

  Click(Window()->m_showAboutWin);
  ASSERT_TRUE(WaitFor([&] { return delegate_->about()->isVisible(); }));
  Screenshot(delegate_->about(), "about");
  Click(Child<QPushButton>(delegate_->about(), "m_btnOk"));
  ASSERT_TRUE(WaitFor([&] { return !delegate_->about()->isVisible(); }));

  // Alpha locked by wrong PINs in another application.
  tokens_.LockUserPin(tokens_.Client(), "Alpha");
  Select(Item("Alpha"));
  Click(Window()->m_changePasswordButton);
  alert = AwaitAlert(Window());
  ASSERT_NE(nullptr, alert);
  Screenshot(alert, "locked_alert");
  EXPECT_EQ(QMessageBox::Critical, alert->icon());
  EXPECT_EQ(T("ChangePassword Title"), alert->windowTitle());
  ClickAlert(alert);
}

INSTANTIATE_TEST_SUITE_P(Languages, KeyDeskScreenshots, ::testing::Values("zh_CN", "en_US"),
                         LanguageName);

// A token that answers a PIN change with an error status was reached: its
// alert says so, and does not send the user to plug it in, which only a
// token whose commands go unanswered is told. The alert's own details
// button speaks the window's language.
class KeyDeskTokenErrors : public KeyDeskWindows,
                           public ::testing::WithParamInterface<const char*> {};

TEST_P(KeyDeskTokenErrors, AnErrorTheTokenAnsweredIsNotTakenForAnUnpluggedToken) {
  const bool chinese = std::string(GetParam()) == "zh_CN";
  SimTokenProcess& token = tokens_.PlugToken("Pins", ModuleTokens::Pin::kInUse);
  ASSERT_NO_FATAL_FAILURE(Launch(GetParam()));
  ASSERT_TRUE(Shows("Pins{}"));
  Select(Item("Pins"));
  Click(Window()->m_changePasswordButton);
  VOChangePasswordSheet* sheet = delegate_->changeWithPassword();
  ASSERT_TRUE(WaitFor([&] { return sheet->isVisible(); }));
  const QString unreachable =
      T("The USB Key could not be reached. Check that it is plugged in, then try again.");

  // CHANGE REFERENCE DATA answered 6A80 (the data refused).
  ASSERT_EQ("ok", token.Control("fault answer 24 6A80 1"));
  FillPins(sheet, "12345678", "a1b2c3d4");
  Click(Child<QPushButton>(sheet, "m_okBtn"));
  QMessageBox* alert = AwaitAlert(sheet);
  ASSERT_NE(nullptr, alert);
  EXPECT_EQ(T("The USB Key answered with an error and did not change the password."), alert->text());
  EXPECT_NE(unreachable, alert->text());
  EXPECT_EQ(-1, alert->text().indexOf(QStringLiteral("plugged")));
  EXPECT_EQ(QStringLiteral("CKR_DEVICE_ERROR (0x00000030)"), alert->detailedText());

  // Qt's own button, in the language of the rest.
  const QString show = chinese ? QString::fromUtf8("\xE6\x98\xBE\xE7\xA4\xBA\xE8\xAF\xA6"
                                                   "\xE6\x83\x85...")
                               : QStringLiteral("Show Details...");
  const QString hide = chinese ? QString::fromUtf8("\xE9\x9A\x90\xE8\x97\x8F\xE8\xAF\xA6"
                                                   "\xE6\x83\x85...")
                               : QStringLiteral("Hide Details...");
  QPushButton* details = nullptr;
  bool english = false;
  for (QPushButton* button : alert->findChildren<QPushButton*>()) {
    if (button->text() == show) details = button;
    if (button->text() == QStringLiteral("Show Details...")) english = true;
  }
  ASSERT_NE(nullptr, details);
  EXPECT_EQ(!chinese, english);
  Click(details);
  EXPECT_EQ(hide, details->text());
  Screenshot(alert, "change_password_token_error");
  ClickAlert(alert);
  ASSERT_TRUE(WaitFor([&] { return !sheet->alert().box() && sheet->isVisible(); }));

  // A token whose commands go unanswered could not be reached.
  ASSERT_EQ("ok", token.Control("fault timeout-send 1000"));
  FillPins(sheet, "12345678", "a1b2c3d4");
  Click(Child<QPushButton>(sheet, "m_okBtn"));
  alert = AwaitAlert(sheet);
  ASSERT_NE(nullptr, alert);
  EXPECT_EQ(unreachable, alert->text()) << alert->detailedText().toStdString();
  ASSERT_EQ("ok", token.Control("fault clear"));
  ClickAlert(alert);

  // The token took neither change.
  PeerProcess& client = tokens_.Client();
  const std::string session = tokens_.OpenSession(client, "Pins");
  EXPECT_EQ("ok 0", client.Command("login " + session + " 1 12345678"));
}

INSTANTIATE_TEST_SUITE_P(Languages, KeyDeskTokenErrors, ::testing::Values("zh_CN", "en_US"),
                         LanguageName);

}  // namespace

int main(int argc, char** argv) {
  // Windows without a display; the dialog framework's window program,
  // started by the module, inherits the platform.
  // A screen of 1280 x 800, as a small laptop's.
  const std::string directory = SCREENSHOT_DIR;
  mkdir(directory.substr(0, directory.rfind('/')).c_str(), 0755);
  mkdir(directory.c_str(), 0755);
  // One per process: a test reads it while another would write it.
  const std::string screens = directory + "/screen-1280x800-" + std::to_string(getpid()) + ".json";
  if (FILE* file = fopen(screens.c_str(), "w")) {
    fputs("{\"windowFrameMargins\": true, \"screens\": [{\"name\": \"Laptop\", \"x\": 0, "
          "\"y\": 0, \"width\": 1280, \"height\": 800, \"logicalDpi\": 96, "
          "\"logicalBaseDpi\": 96, \"dpr\": 1}]}\n",
          file);
    fclose(file);
  }
  setenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + screens).c_str(), 1);
  QApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("Brisko_KeyDesk"));
  QCoreApplication::setApplicationVersion(QStringLiteral("1.0"));
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  unlink(screens.c_str());
  return result;
}
