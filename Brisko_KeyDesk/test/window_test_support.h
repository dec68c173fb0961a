// The application's windows in the test's own process on Qt's offscreen
// platform, bound to the real module's test build, with simulated tokens
// and PKCS#11 clients in processes of their own. The module takes the
// test's sandbox when it is loaded, so each test needs a process of its
// own (as ctest runs them).
#ifndef BRISKO_KEYDESK_TEST_WINDOW_TEST_SUPPORT_H
#define BRISKO_KEYDESK_TEST_WINDOW_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <QAbstractItemModelTester>
#include <QModelIndex>
#include <QPushButton>
#include <QString>
#include <QTimer>

#include "Utilities/main_queue.h"
#include "gui/vo_app_delegate.h"
#include "gui/vo_main_window.h"
#include "module_tokens.h"
#include "vo_browser_launcher.h"
#include "vo_token_list.h"

class QAbstractButton;
class QLineEdit;
class QMessageBox;
class QWidget;

// Counts the browser commands instead of starting a browser.
class CountingLauncher : public VOBrowserLauncher {
 public:
  void openBankingSite() override { ++calls; }
  int calls = 0;
};

// Ends the process with a message when the main thread has handled no
// event for two minutes: a test that would otherwise hang in a blocked
// main thread fails and says why.
class MainThreadWatch {
 public:
  MainThreadWatch();
  ~MainThreadWatch();
  int ticks() const { return m_ticks; }

 private:
  QTimer m_timer;
  std::atomic<int> m_ticks{0};
  std::atomic<bool> m_stop{false};
  std::thread m_watcher;
};

class KeyDeskWindowTest : public ::testing::Test {
 protected:
  static constexpr int kLong = ModuleTokens::kLong;

  void SetUp() override;
  void TearDown() override;

  // Binds the module, builds the application as the program does and
  // shows its window, its texts in the locale's language.
  void Launch(const char* locale = "en_US");

  bool WaitFor(const std::function<bool()>& done, int timeoutMs = kLong);
  // The outline as "TOKEN{CERT,CERT};TOKEN{}", and the table's lines as
  // "TOKEN|CERTIFICATE", each sorted.
  std::string Outline() const;
  std::vector<std::string> Table() const;
  QModelIndex Item(const QString& text) const;
  // A left click on an outline item, as a user selects it.
  void Select(const QModelIndex& index);
  void Click(QAbstractButton* button);
  void Type(QLineEdit* field, const QString& text);
  // The alert a sheet or the window shows, once it is up.
  QMessageBox* AwaitAlert(QWidget* parent);
  void ClickAlert(QMessageBox* alert);
  // A PNG of the widget in the build tree's screenshots; the window must
  // fit the screen and show every text of it whole.
  void Screenshot(QWidget* widget, const std::string& name);
  // What of the window does not show: the window leaving the screen, a
  // label, button or box title cut short. Empty when all shows.
  static std::vector<std::string> Clipped(QWidget* window);

  VOMainWindow* Window() const { return delegate_->window(); }
  std::shared_ptr<VOToken> TokenNamed(const QString& label) const;

  IpcSandbox sandbox_;
  ModuleTokens tokens_{sandbox_};
  CountingLauncher launcher_;
  std::unique_ptr<MainThreadWatch> watch_;
  std::unique_ptr<VOQtMainQueue> queue_;
  std::unique_ptr<VOTokenList> list_;
  std::unique_ptr<VOAppDelegate> delegate_;
  std::vector<std::unique_ptr<QAbstractItemModelTester>> testers_;
  std::string language_ = "English";
};

#endif
