/*
 * Drives the application's window inside a gtest process. SetUp hands the sandbox's variables to
 * the process, Launch builds queue, token list and delegate on top of the module, and TearDown
 * takes them down in reverse. In between, a test acts through simulated clicks and typing and
 * reads the result back from the models as sorted text. The reading and selecting helpers go
 * through delegate_ or list_, so they need a Launch that succeeded. Waiting runs the event loop,
 * which also keeps the watch on the main thread satisfied.
 */
#include "window_test_support.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <QAbstractButton>
#include <QApplication>
#include <QGroupBox>
#include <QLabel>
#include <QScreen>
#include <QInputMethodEvent>
#include <QLineEdit>
#include <QLocale>
#include <QMessageBox>
#include <QTest>
#include <QTreeView>

#include "Utilities/PKCS11/vo_mgr_cpkcs11.h"
#include "Utilities/PKCS11/vo_slot_mgr.h"
#include "gui/vo_cert_table_model.h"
#include "gui/vo_token_outline_model.h"
#include "vo_translations.h"

// The timer ticks every 50 ms, but only while the constructing thread runs its event loop; the
// second thread samples the count every 200 ms. A test that computes or sleeps for two minutes
// without handling events therefore counts as blocked too.
MainThreadWatch::MainThreadWatch() {
  QObject::connect(&m_timer, &QTimer::timeout, [this] { ++m_ticks; });
  m_timer.start(50);
  m_watcher = std::thread([this] {
    // No count is ever -1, so the first sample always registers as a change and starts the clock.
    int last = -1;
    auto since = std::chrono::steady_clock::now();
    while (!m_stop) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      const int now = m_ticks;
      if (now != last) {
        last = now;
        since = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - since > std::chrono::minutes(2)) {
        fprintf(stderr, "The main thread has handled no event for two minutes: it is blocked.\n");
        // A blocked main thread could not return to the test framework to report a failure, so
        // this thread ends the whole process.
        abort();
      }
    }
  });
}

// The join must happen before the members go, since destroying a joinable std::thread terminates
// the process. It can take about 200 ms, the watcher's sleep between two looks at m_stop.
MainThreadWatch::~MainThreadWatch() {
  m_stop = true;
  m_watcher.join();
}

void KeyDeskWindowTest::SetUp() {
  static int tests = 0;
  // A skip in SetUp leaves out the test body but still runs TearDown, which therefore has to cope
  // with nothing having been launched.
  if (++tests > 1)
    GTEST_SKIP() << "the module takes its sandbox once per process: run one test per process "
                    "(ctest does, or --gtest_filter)";
  // The module, loaded into this process, joins the sandbox from these.
  for (const std::string& entry : tokens_.Environment()) {
    // Split at the first '=', so a value may hold further ones: A=b=c sets A to b=c.
    const size_t equals = entry.find('=');
    setenv(entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str(), 1);
  }
}

// A failed ASSERT leaves only this method, not the test that called it; the caller must look at
// HasFatalFailure before it uses the window.
void KeyDeskWindowTest::Launch(const char* locale) {
  QLocale::setDefault(QLocale(QString::fromLatin1(locale)));
  language_ = QLocale(QString::fromLatin1(locale)).language() == QLocale::Chinese ? "Chinese"
                                                                                   : "English";
  ASSERT_TRUE(InstallKeyDeskTranslator(qApp, QLocale(QString::fromLatin1(locale))));
  VOMgrCPKCS11::setModulePath(QStringLiteral(P11_TEST_MODULE));
  VOMgrCPKCS11* loader = VOMgrCPKCS11::getVOMgrCPKCS11Inst();
  ASSERT_NE(nullptr, loader) << VOMgrCPKCS11::bindError().toStdString();
  // Started ahead of the queue and the delegate, so a launch that blocks is caught as well.
  watch_.reset(new MainThreadWatch);
  queue_.reset(new VOQtMainQueue(qApp));
  list_.reset(new VOTokenList(queue_.get(), loader->tables()));
  delegate_.reset(new VOAppDelegate(queue_.get(), list_.get(), &launcher_));
  ASSERT_TRUE(delegate_->applicationDidFinishLaunching());
  // Every change of the models is checked as it happens.
  for (QAbstractItemModel* model : {static_cast<QAbstractItemModel*>(delegate_->outlineModel()),
                                    static_cast<QAbstractItemModel*>(delegate_->tableModel())})
    testers_.emplace_back(new QAbstractItemModelTester(
        model, QAbstractItemModelTester::FailureReportingMode::Fatal));
  ASSERT_TRUE(QTest::qWaitForWindowExposed(Window()));
}

// The delegate was given raw pointers to the list and the queue, and the list one to the queue, so
// each goes before what it was given. The testers go before the models they check. The monitor is
// stopped only if a delegate was built.
void KeyDeskWindowTest::TearDown() {
  if (delegate_ != nullptr) VOSlotMgr::getVOSlotMgr()->stopMonitor();
  testers_.clear();
  delegate_.reset();
  list_.reset();
  queue_.reset();
  watch_.reset();
  VOSlotMgr::removeVOSlotMgr();
  tokens_.EndPeers();
}

// Handles events between the checks, so queued work goes on while it waits. False means the
// condition still failed at the timeout.
bool KeyDeskWindowTest::WaitFor(const std::function<bool()>& done, int timeoutMs) {
  return QTest::qWaitFor(done, timeoutMs);
}

// A token B with certificates y and x beside an empty token A reads "A{};B{x,y}".
std::string KeyDeskWindowTest::Outline() const {
  // Sorted: the order of tokens and certificates is the module's.
  const VOTokenOutlineModel* model = delegate_->outlineModel();
  std::vector<std::string> tokens;
  for (int row = 0; row < model->rowCount(); ++row) {
    const QModelIndex token = model->index(row, 0);
    std::vector<std::string> certificates;
    for (int child = 0; child < model->rowCount(token); ++child)
      certificates.push_back(model->index(child, 0, token).data().toString().toStdString());
    std::sort(certificates.begin(), certificates.end());
    std::string text = token.data().toString().toStdString() + "{";
    for (size_t i = 0; i < certificates.size(); ++i) text += (i == 0 ? "" : ",") + certificates[i];
    tokens.push_back(text + "}");
  }
  // Whole texts are compared, brace included: "AB{}" comes before "A{}", because 'B' (0x42) is
  // less than '{' (0x7B).
  std::sort(tokens.begin(), tokens.end());
  std::string text;
  for (size_t i = 0; i < tokens.size(); ++i) text += (i == 0 ? "" : ";") + tokens[i];
  return text;
}

// Equal lines are all kept, so a row shown twice appears twice in the result.
std::vector<std::string> KeyDeskWindowTest::Table() const {
  const VOCertTableModel* model = delegate_->tableModel();
  std::vector<std::string> lines;
  for (int row = 0; row < model->rowCount(); ++row)
    lines.push_back(model->index(row, 0).data().toString().toStdString() + "|" +
                    model->index(row, 1).data().toString().toStdString());
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Searches tokens and their certificates alike and stops at the first hit, so of two items with
// the same text only one is reachable. Without a hit the index is invalid, which Select refuses.
QModelIndex KeyDeskWindowTest::Item(const QString& text) const {
  const VOTokenOutlineModel* model = delegate_->outlineModel();
  const QModelIndexList found =
      model->match(model->index(0, 0), Qt::DisplayRole, text, 1,
                   Qt::MatchExactly | Qt::MatchRecursive | Qt::MatchWrap);
  return found.isEmpty() ? QModelIndex() : found.first();
}

void KeyDeskWindowTest::Select(const QModelIndex& index) {
  QTreeView* view = Window()->m_outlineView;
  ASSERT_TRUE(index.isValid());
  // Scrolling also opens a collapsed parent. Without it the item's rectangle could be empty or
  // outside the viewport, and the click would miss.
  view->scrollTo(index);
  QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::NoModifier,
                    view->visualRect(index).center());
}

// A click on a disabled button does nothing, so the check makes the test fail here and not later
// at some missing effect.
void KeyDeskWindowTest::Click(QAbstractButton* button) {
  ASSERT_NE(nullptr, button);
  ASSERT_TRUE(button->isEnabled()) << button->objectName().toStdString();
  QTest::mouseClick(button, Qt::LeftButton);
}

// Adds to what the field already holds, at its cursor; nothing is cleared first. 'A' (0x41) goes
// in as a key click, U+4E2D as an input method's commit.
void KeyDeskWindowTest::Type(QLineEdit* field, const QString& text) {
  ASSERT_NE(nullptr, field);
  field->setFocus();
  for (const QChar c : text) {
    if (c.unicode() < 0x80) {
      QTest::keyClick(field, c.toLatin1());
    } else {
      // Typed through an input method, as Chinese is.
      QInputMethodEvent commit;
      commit.setCommitString(QString(c));
      QApplication::sendEvent(field, &commit);
    }
  }
}

// Only direct children count, so an alert on a sheet is not taken for one of the window behind it.
// Returns null when none becomes visible in time.
QMessageBox* KeyDeskWindowTest::AwaitAlert(QWidget* parent) {
  QMessageBox* alert = nullptr;
  WaitFor([&] {
    for (QMessageBox* box : parent->findChildren<QMessageBox*>(QStringLiteral("m_alert"),
                                                                Qt::FindDirectChildrenOnly)) {
      if (box->isVisible()) alert = box;
    }
    return alert != nullptr;
  });
  return alert;
}

// The button is found by its object name, so this works in either language.
void KeyDeskWindowTest::ClickAlert(QMessageBox* alert) {
  ASSERT_NE(nullptr, alert);
  Click(alert->findChild<QPushButton*>(QStringLiteral("m_alertButton")));
}

std::vector<std::string> KeyDeskWindowTest::Clipped(QWidget* window) {
  std::vector<std::string> clipped;
  const std::string name = window->objectName().toStdString();
  const QRect screen = window->screen()->geometry();
  if (!screen.contains(window->frameGeometry()))
    clipped.push_back(name + ": the window leaves the screen");
  for (QLabel* label : window->findChildren<QLabel*>()) {
    // findChildren also reaches into dialogs that are windows of their own; their labels are left
    // to a check of that window.
    if (!label->isVisibleTo(window) || label->text().isEmpty() || label->window() != window) continue;
    const QRect inside = label->contentsRect();
    // A wrapping label must be high enough for its text at its present width, a single line wide
    // enough. One pixel is forgiven: 99 for a text of 100 passes, 98 is reported. The huge
    // rectangle keeps the measuring itself from limiting the text.
    const bool whole =
        label->wordWrap()
            ? label->height() >= label->heightForWidth(label->width())
            : inside.width() + 1 >= label->fontMetrics().boundingRect(QRect(0, 0, 100000, 100000),
                                                                      0, label->text()).width();
    if (!whole) clipped.push_back(name + ": label \"" + label->text().toStdString() + "\"");
  }
  for (QAbstractButton* button : window->findChildren<QAbstractButton*>()) {
    if (!button->isVisibleTo(window) || button->text().isEmpty() || button->window() != window) continue;
    if (button->width() + 1 < button->minimumSizeHint().width())
      clipped.push_back(name + ": button \"" + button->text().toStdString() + "\"");
  }
  for (QGroupBox* box : window->findChildren<QGroupBox*>()) {
    if (box->isVisibleTo(window) && box->width() < box->fontMetrics().horizontalAdvance(box->title()))
      clipped.push_back(name + ": box \"" + box->title().toStdString() + "\"");
  }
  return clipped;
}

void KeyDeskWindowTest::Screenshot(QWidget* widget, const std::string& name) {
  ASSERT_NE(nullptr, widget);
  // Pending layout changes are applied first, or Clipped would measure outdated sizes.
  QCoreApplication::sendPostedEvents();
  QCoreApplication::processEvents();
  // Compared with an empty list, not just tested for emptiness, so a failure prints the texts that
  // were cut.
  EXPECT_EQ(std::vector<std::string>(), Clipped(widget->window())) << name << " " << language_;
  // Every window but an alert can be resized.
  if (qobject_cast<QMessageBox*>(widget) == nullptr) {
    EXPECT_NE(widget->minimumSize(), widget->maximumSize()) << name;
  }
  const std::string directory = SCREENSHOT_DIR;
  // Makes the directory and one level above it. The results are ignored because existing
  // directories fail too; a real failure shows when the picture is saved.
  mkdir(std::string(directory).substr(0, directory.rfind('/')).c_str(), 0755);
  mkdir(directory.c_str(), 0755);
  // Laid out as shown.
  QCoreApplication::sendPostedEvents();
  QCoreApplication::processEvents();
  const std::string path = directory + "/" + name + "_" + language_ + ".png";
  EXPECT_TRUE(widget->grab().save(QString::fromStdString(path), "PNG")) << path;
}

// The shared pointer keeps the token alive for the test even if the list drops it meanwhile.
std::shared_ptr<VOToken> KeyDeskWindowTest::TokenNamed(const QString& label) const {
  for (const auto& entry : list_->tokens())
    if (entry.second->getSlot().getTokenName() == label) return entry.second;
  return nullptr;
}
