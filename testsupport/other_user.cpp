/*
 * Lets a test running as root act as a second, unprivileged user, by forking a child that drops
 * its ids or by starting a program through setpriv. The ids change only in the child, so the test
 * keeps its own. Squat() builds on Run() and gets its results back over a pipe, because the parent
 * does not see memory the child changes.
 */
#include "other_user.h"

#include <errno.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "ipc_sandbox.h"
#include "peer_process.h"

bool OtherUser::Available() { return geteuid() == 0; }

OtherUser::OtherUser() {
  char pattern[] = "/tmp/vo-other-XXXXXX";
  if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  directory_ = pattern;
  if (chown(directory_.c_str(), kId, kId) != 0 || chmod(directory_.c_str(), 0755) != 0)
    throw std::runtime_error("the other user's directory cannot be given away");
}

OtherUser::~OtherUser() { RemoveTree(directory_); }

int OtherUser::Run(const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // The order matters: after setuid the child may no longer change its groups or group id.
    // Status 125 marks a failed drop; a body that answers 125 looks the same.
    if (setgroups(0, nullptr) != 0 || setgid(kId) != 0 || setuid(kId) != 0) _exit(125);
    // _exit skips the exit handlers and stdio flushing that the child inherited from the test.
    _exit(body());
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool OtherUser::Spawn(PeerProcess* peer, const std::string& program,
                      const std::vector<std::string>& args,
                      const std::vector<std::string>& extraEnvironment) {
  const std::string id = std::to_string(static_cast<unsigned long>(kId));
  // setpriv executes the program in its own place, so the peer's pid becomes the program's.
  std::vector<std::string> all = {"--reuid=" + id, "--regid=" + id, "--clear-groups", program};
  all.insert(all.end(), args.begin(), args.end());
  return peer->Spawn("/usr/bin/setpriv", all, extraEnvironment);
}

std::set<int32_t> SegmentKeysMadeBy(pid_t pid) {
  std::ifstream table("/proc/sysvipc/shm");
  std::string line;
  std::getline(table, line);  // the header
  std::set<int32_t> keys;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    long long key = 0, id = 0, perms = 0, size = 0, creator = 0;
    // Key 0 is IPC_PRIVATE, under which no segment can be found by key.
    if (fields >> key >> id >> perms >> size >> creator && creator == pid && key != 0)
      keys.insert(static_cast<int32_t>(key));
  }
  return keys;
}

std::vector<SysvObject> OtherUser::Squat(const std::set<int32_t>& keys,
                                         const std::vector<int>& modes) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  const int rc = Run([&] {
    close(fds[0]);
    std::string report;
    size_t turn = 0;
    for (int32_t key : keys) {
      // One turn serves both objects at a key: modes {0600, 0666} over three keys give 0600, 0666,
      // 0600. The modes must not be empty when there are keys.
      const int mode = modes[turn++ % modes.size()];
      const int set = semget(key, 1, IPC_CREAT | IPC_EXCL | mode);
      if (set >= 0) report += "s " + std::to_string(key) + " " + std::to_string(set) + "\n";
      const int segment = shmget(key, 4096, IPC_CREAT | IPC_EXCL | mode);
      if (segment >= 0) report += "m " + std::to_string(key) + " " + std::to_string(segment) + "\n";
    }
    return write(fds[1], report.data(), report.size()) == static_cast<ssize_t>(report.size()) ? 0
                                                                                             : 1;
  });
  // While the parent holds a write end, the reads below would never meet the end of input.
  close(fds[1]);
  std::string report;
  char buffer[4096];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) report.append(buffer, n);
  close(fds[0]);
  std::vector<SysvObject> made;
  std::istringstream lines(report);
  SysvObject object;
  while (rc == 0 && lines >> object.kind >> object.key >> object.id) made.push_back(object);
  return made;
}
