// The token manager application's start: the module is bound first; what
// failed is said on standard error, and in a message box where a display
// exists, and the program ends with a failure status. Then the slot
// manager watches the tokens for the rest of the run.
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <QApplication>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QMessageBox>

#include "Utilities/PKCS11/vo_mgr_cpkcs11.h"
#include "Utilities/PKCS11/vo_slot_mgr.h"
#include "Utilities/main_queue.h"
#include "vo_token_list.h"
#include "vo_translations.h"

namespace {

class KeyDeskMain {
  Q_DECLARE_TR_FUNCTIONS(KeyDesk)

 public:
  static QString description() { return tr("Lists the USB Keys and their certificates."); }
  static QString title() { return tr("App Title"); }
};

// A message box can be shown: a window system is named, and the platform
// is no off-screen one on which nobody could close it.
bool DisplayExists() {
  const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
  if (platform.startsWith("offscreen") || platform.startsWith("minimal")) return false;
  return !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

}  // namespace

int main(int argc, char* argv[]) {
  const bool display = DisplayExists();
  std::unique_ptr<QCoreApplication> app(display ? new QApplication(argc, argv)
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
  VOMgrCPKCS11* loader = VOMgrCPKCS11::getVOMgrCPKCS11Inst();
  if (loader == nullptr) {
    const QString message = VOMgrCPKCS11::bindError();
    fprintf(stderr, "Brisko_KeyDesk: %s\n", message.toLocal8Bit().constData());
    if (display) QMessageBox::critical(nullptr, KeyDeskMain::title(), message);
    return EXIT_FAILURE;
  }

  VOQtMainQueue queue(app.get());
  VOTokenList tokens(&queue, loader->tables());
  VOSlotMgr* slotManager = VOSlotMgr::getVOSlotMgr();
  slotManager->startMonitor(&queue, &tokens);
  QObject::connect(app.get(), &QCoreApplication::aboutToQuit, [slotManager] {
    slotManager->stopMonitor();
  });
  return app->exec();
}
