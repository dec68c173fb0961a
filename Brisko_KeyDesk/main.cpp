// The token manager application's start: the module is bound first; what
// failed is said on standard error, and in a message box where a display
// exists, and the program ends with a failure status. Then the main window
// shows the tokens the slot manager watches for the rest of the run.
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <QApplication>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSaveFile>
#include <QStatusBar>
#include <QMessageBox>

#include "Utilities/PKCS11/vo_mgr_cpkcs11.h"
#include "Utilities/PKCS11/vo_slot_mgr.h"
#include "Utilities/blocking_call.h"
#include "Utilities/main_queue.h"
#include "gui/vo_app_delegate.h"
#include "gui/vo_main_window.h"
#include "vo_browser_launcher.h"
#include "vo_token_list.h"
#include "vo_translations.h"

namespace {

class KeyDeskMain {
  Q_DECLARE_TR_FUNCTIONS(KeyDesk)

 public:
  static QString description() { return tr("Lists the USB Keys and their certificates."); }
  static QString title() { return tr("App Title"); }
  static QString noDisplay() {
    return tr("No display: set DISPLAY or WAYLAND_DISPLAY, or QT_QPA_PLATFORM.");
  }
};

// A message box can be shown: a window system is named, and the platform
// is no off-screen one on which nobody could close it.
bool DisplayExists() {
  const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
  if (platform.startsWith("offscreen") || platform.startsWith("minimal")) return false;
  return !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

// Windows can be made: a display, or a platform named (off-screen ones too).
bool WindowSystemExists() {
  return DisplayExists() || !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM");
}

#ifdef VO_KEYDESK_TEST_MODULE
void ReportFirstPaint(VOMainWindow* window, const QString& path, QElapsedTimer started) {
  class FirstPaint : public QObject {
   public:
    FirstPaint(VOMainWindow* window, QString path, QElapsedTimer started)
        : QObject(window), m_window(window), m_path(std::move(path)), m_started(started) {}
    bool eventFilter(QObject* watched, QEvent* event) override {
      if (watched == m_window && event->type() == QEvent::Paint) {
        const QString line = QStringLiteral("%1 ms|%2|%3")
                                 .arg(m_started.elapsed())
                                 .arg(m_window->windowTitle(), m_window->statusBar()->currentMessage());
        // Whole or not at all: written beside and renamed into place.
        QSaveFile file(m_path);
        if (file.open(QIODevice::WriteOnly)) {
          file.write(line.toUtf8());
          file.commit();
        }
        m_window->removeEventFilter(this);
      }
      return false;
    }

   private:
    VOMainWindow* m_window;
    QString m_path;
    QElapsedTimer m_started;
  };
  window->installEventFilter(new FirstPaint(window, path, started));
}
#endif

}  // namespace

int main(int argc, char* argv[]) {
  QElapsedTimer started;
  started.start();
  const bool display = DisplayExists();
  const bool windows = WindowSystemExists();
  std::unique_ptr<QCoreApplication> app(windows ? new QApplication(argc, argv)
                                                : new QCoreApplication(argc, argv));
  QCoreApplication::setApplicationName(QStringLiteral("Brisko_KeyDesk"));
  QCoreApplication::setApplicationVersion(QStringLiteral(VO_KEYDESK_VERSION));
  InstallKeyDeskTranslator(app.get());

  QCommandLineParser parser;
  parser.setApplicationDescription(KeyDeskMain::description());
  parser.addHelpOption();
  parser.addVersionOption();
  parser.process(*app);

#ifdef VO_KEYDESK_TEST_MODULE
  if (qEnvironmentVariableIsSet("VO_TEST_KEYDESK_MODULE"))
    VOMgrCPKCS11::setModulePath(qEnvironmentVariable("VO_TEST_KEYDESK_MODULE"));
#endif
  auto bindFailed = [display](QWidget* over) {
    const QString message = VOMgrCPKCS11::bindError();
    fprintf(stderr, "Brisko_KeyDesk: %s\n", message.toLocal8Bit().constData());
    if (display) QMessageBox::critical(over, KeyDeskMain::title(), message);
    return EXIT_FAILURE;
  };

  if (!windows) {
    VOMgrCPKCS11* loader = VOMgrCPKCS11::getVOMgrCPKCS11Inst();
    if (loader == nullptr) return bindFailed(nullptr);
    fprintf(stderr, "Brisko_KeyDesk: %s\n", KeyDeskMain::noDisplay().toLocal8Bit().constData());
    loader->GetP11Func()->C_Finalize(nullptr);
    return EXIT_FAILURE;
  }

  VOQtMainQueue queue(app.get());
  VOTokenList tokens(&queue, VOP11Tables());
  VOSpawnBrowserLauncher launcher;
  VOAppDelegate delegate(&queue, &tokens, &launcher);
  // The window first, saying that it looks for USB Keys; the module's
  // start takes seconds and runs meanwhile off the main thread.
  delegate.showWindow();
#ifdef VO_KEYDESK_TEST_MODULE
  // The test build tells of the window's first paint, for the tests of the
  // start: the time since the start, the title and the status line.
  if (qEnvironmentVariableIsSet("VO_TEST_KEYDESK_WINDOW_SHOWN"))
    ReportFirstPaint(delegate.window(), qEnvironmentVariable("VO_TEST_KEYDESK_WINDOW_SHOWN"),
                     started);
#endif
  VOMgrCPKCS11* loader = nullptr;
  VOLocalLoopRunner().run([&loader] {
    loader = VOMgrCPKCS11::getVOMgrCPKCS11Inst();
    return 0;
  });
  if (loader == nullptr) return bindFailed(delegate.window());
  tokens.setTables(loader->tables());
  VOSlotMgr* slotManager = VOSlotMgr::getVOSlotMgr();
  QObject::connect(app.get(), &QCoreApplication::aboutToQuit, [slotManager] {
    slotManager->stopMonitor();
  });
  // Closed while the module started.
  if (!delegate.window()->isVisible()) {
    loader->GetP11Func()->C_Finalize(nullptr);
    return EXIT_SUCCESS;
  }
  delegate.startMonitoring();
  return app->exec();
}
