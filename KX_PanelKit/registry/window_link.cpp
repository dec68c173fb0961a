#include "window_link.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "byte_helpers.h"
#include "spawn_attributes.h"

extern char** environ;

namespace {

// A program that neither reports nor ends in this time is taken as hung.
constexpr std::chrono::seconds kStartTimeout(60);

}  // namespace

CWindowLink::~CWindowLink() {
  if (m_fd >= 0) shutdown(m_fd, SHUT_RDWR);
  if (m_reader.joinable()) m_reader.join();
  if (m_fd >= 0) close(m_fd);
}

bool CWindowLink::Start(const std::string& program) {
  if (m_state.load() != kIdle) return false;
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return false;
  // Kept clear of the descriptor it is moved to, so that moving it always
  // clears close-on-exec.
  const int childEnd = fcntl(pair[1], F_DUPFD_CLOEXEC, kPanelChannelFd + 1);
  close(pair[1]);
  if (childEnd < 0) {
    close(pair[0]);
    return false;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, childEnd, kPanelChannelFd);
  // Nothing else of the host reaches the program.
  posix_spawn_file_actions_addclosefrom_np(&actions, kPanelChannelFd + 1);
  posix_spawnattr_t attributes;
  InitCleanSpawnAttributes(&attributes);

  std::vector<char> path(program.begin(), program.end());
  path.push_back('\0');
  char* argv[] = {path.data(), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, path.data(), &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  close(childEnd);
  if (rc != 0) {
    close(pair[0]);
    m_state = kGone;
    return false;
  }
  m_fd = pair[0];
  m_pid = pid;
  m_state = kStarting;
  m_reader = std::thread(&CWindowLink::ReaderLoop, this);

  std::unique_lock<std::mutex> lock(m_stateMutex);
  if (!m_stateChanged.wait_for(lock, kStartTimeout, [this] { return m_state.load() != kStarting; })) {
    lock.unlock();
    // The reader notices the end and reaps the program.
    kill(pid, SIGKILL);
    shutdown(m_fd, SHUT_RDWR);
    return false;
  }
  return m_state.load() == kReady;
}

bool CWindowLink::Send(const PanelMessage& message) {
  if (!IsAlive()) return false;
  std::lock_guard<std::mutex> lock(m_sendMutex);
  return SendPanelMessage(m_fd, message);
}

void CWindowLink::ReaderLoop() {
  PanelFrameReader reader;
  std::vector<unsigned char> buffer(64 * 1024);
  bool running = true;
  while (running) {
    const ssize_t n = recv(m_fd, buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    reader.Append(buffer.data(), static_cast<size_t>(n));
    // What came may be a PIN: the reader holds its own copy now.
    SecureZero(buffer.data(), static_cast<size_t>(n));
    PanelMessage message;
    PanelFrameReader::Result result;
    while ((result = reader.Next(&message)) == PanelFrameReader::kMessage) {
      if (message.type == PanelMessageType::kReady) {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        if (m_state.load() == kStarting) m_state = kReady;
        m_stateChanged.notify_all();
        continue;
      }
      // Nothing but its report may come before the program is ready.
      if (!IsAlive()) {
        result = PanelFrameReader::kBroken;
        break;
      }
      m_listener->OnWindowMessage(message);
    }
    if (result == PanelFrameReader::kBroken) running = false;
  }
  MarkGone();
  ReapChild();
  m_listener->OnWindowLinkLost();
}

void CWindowLink::MarkGone() {
  // A program that broke the protocol must not be written to any more.
  shutdown(m_fd, SHUT_RDWR);
  std::lock_guard<std::mutex> lock(m_stateMutex);
  m_state = kGone;
  m_stateChanged.notify_all();
}

void CWindowLink::ReapChild() {
  if (m_pid <= 0) return;
  int status = 0;
  pid_t done;
  do {
    done = waitpid(m_pid, &status, WNOHANG);
  } while (done < 0 && errno == EINTR);
  if (done == 0) {
    // Its end of the pair is closed or it broke the protocol: it is of no
    // further use.
    kill(m_pid, SIGKILL);
    while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  m_pid = -1;
}
