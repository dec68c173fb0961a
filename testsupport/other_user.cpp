#include "other_user.h"

#include <errno.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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
    if (setgroups(0, nullptr) != 0 || setgid(kId) != 0 || setuid(kId) != 0) _exit(125);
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
  std::vector<std::string> all = {"--reuid=" + id, "--regid=" + id, "--clear-groups", program};
  all.insert(all.end(), args.begin(), args.end());
  return peer->Spawn("/usr/bin/setpriv", all, extraEnvironment);
}
