#include "vo_browser_launcher.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

extern char** environ;

VOSpawnBrowserLauncher::VOSpawnBrowserLauncher(const QString& program, const QString& address)
    : m_program(program.toLocal8Bit()), m_address(address.toUtf8()) {}

QString VOSpawnBrowserLauncher::defaultAddress() {
  return QStringLiteral(VO_KEYDESK_BANKING_URL);
}

void VOSpawnBrowserLauncher::openBankingSite() {
  char* argv[] = {m_program.data(), m_address.data(), nullptr};
  pid_t child = -1;
  // The address is one argument as it stands: no shell reads it.
  const int rc = m_program.contains('/')
                     ? posix_spawn(&child, m_program.constData(), nullptr, nullptr, argv, environ)
                     : posix_spawnp(&child, m_program.constData(), nullptr, nullptr, argv, environ);
  if (rc != 0) {
    m_lastProcess = -1;
    fprintf(stderr, "Brisko_KeyDesk: cannot start %s: %s\n", m_program.constData(), strerror(rc));
    return;
  }
  m_lastProcess = child;
  // Nobody waits for the browser; this thread only keeps its end from
  // lingering as a zombie.
  std::thread([child] {
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}
