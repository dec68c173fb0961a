// The browser command that every token insertion runs: the online-banking
// address opened by the desktop's own opener, started without a shell and
// not waited for, so that the main thread goes on at once.
#ifndef BRISKO_KEYDESK_VO_BROWSER_LAUNCHER_H
#define BRISKO_KEYDESK_VO_BROWSER_LAUNCHER_H

#include <QString>

class VOBrowserLauncher {
 public:
  virtual ~VOBrowserLauncher() = default;
  virtual void openBankingSite() = 0;
};

class VOSpawnBrowserLauncher : public VOBrowserLauncher {
 public:
  // The program is looked for on PATH when it has no '/'.
  explicit VOSpawnBrowserLauncher(const QString& program = QStringLiteral("xdg-open"),
                                  const QString& address = defaultAddress());
  // Starts the program with the address as its one argument; a program
  // that cannot be started is reported on standard error. A thread of its
  // own collects the program's end.
  void openBankingSite() override;
  // The last start's process id; -1 when it could not be started.
  long lastProcess() const { return m_lastProcess; }

  static QString defaultAddress();

 private:
  QByteArray m_program;
  QByteArray m_address;
  long m_lastProcess = -1;
};

#endif
