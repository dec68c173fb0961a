/*
 * Gives a test an IPC prefix, a scratch directory and an object log of its own, set through
 * process-wide test seams. A peer gets the same three through environment variables, which
 * PeerEnvironment() writes and JoinSandboxFromEnvironment() reads. Both sides thus name one log,
 * from which the destructor removes the objects.
 */
#include "ipc_sandbox.h"

#include <dirent.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "ipc_names.h"
#include "ipc_test_seams.h"

namespace {

constexpr char kPrefixVar[] = "VO_TEST_IPC_PREFIX";
constexpr char kLogVar[] = "VO_TEST_IPC_LOG";
constexpr char kDirVar[] = "VO_TEST_DIR";
constexpr char kLockWaitVar[] = "VO_TEST_LOCK_WAIT_MS";

// Process id, a counter within the process and a random number keep prefixes apart: the first call
// in process 1234 gives "VT4d2-0-" and eight random hex digits.
std::string MakePrefix() {
  static std::atomic<unsigned> counter{0};
  std::random_device device;
  char buffer[64];
  // No '_' may appear in a prefix.
  snprintf(buffer, sizeof buffer, "VT%x-%x-%08x", static_cast<unsigned>(getpid()),
           counter.fetch_add(1), static_cast<unsigned>(device()));
  return buffer;
}

// The C library leaves this union for the caller of semctl to define.
union semun {
  int val;
  struct semid_ds* buf;
  unsigned short* array;
};

}  // namespace

IpcSandbox::IpcSandbox() : previousPrefix_(IpcPrefix()), prefix_(MakePrefix()) {
  const char* base = getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/vo-test-XXXXXX";
  std::vector<char> path(pattern.begin(), pattern.end());
  path.push_back('\0');
  if (mkdtemp(path.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  directory_ = path.data();
  log_ = directory_ + "/ipc-objects.log";
  SetIpcPrefixForTests(prefix_);
  SetIpcCreationLogForTests(log_);
  SetUserIpcDirectoryForTests(directory_);
}

IpcSandbox::~IpcSandbox() {
  ResetShareSegmentForTests();
  // The log lies inside the directory, so the objects go first and the tree last.
  RemoveCreatedObjects();
  SetUserIpcDirectoryForTests("");
  SetIpcCreationLogForTests("");
  SetIpcPrefixForTests(previousPrefix_);
  RemoveTree(directory_);
}

std::vector<std::string> IpcSandbox::PeerEnvironment() const {
  return {std::string(kPrefixVar) + "=" + prefix_, std::string(kLogVar) + "=" + log_,
          std::string(kDirVar) + "=" + directory_};
}

int IpcSandbox::RemoveCreatedObjects() {
  std::ifstream in(log_);
  std::string line;
  int removed = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    char kind = 0;
    int key = 0, id = -1;
    // A line that does not parse as kind, key and id is passed over; a missing log gives no lines,
    // so the answer is 0.
    if (!(fields >> kind >> key >> id)) continue;
    // Only remove the object when the id still belongs to the logged key.
    if (kind == 's') {
      struct semid_ds status;
      union semun arg;
      arg.buf = &status;
      if (semctl(id, 0, IPC_STAT, arg) == 0 && status.sem_perm.__key == key &&
          semctl(id, 0, IPC_RMID) == 0)
        ++removed;
    } else if (kind == 'm') {
      struct shmid_ds status;
      if (shmctl(id, IPC_STAT, &status) == 0 && status.shm_perm.__key == key &&
          shmctl(id, IPC_RMID, nullptr) == 0)
        ++removed;
    }
  }
  return removed;
}

void JoinSandboxFromEnvironment() {
  // A variable that is unset leaves its setting as it was.
  if (const char* prefix = getenv(kPrefixVar)) SetIpcPrefixForTests(prefix);
  if (const char* log = getenv(kLogVar)) SetIpcCreationLogForTests(log);
  if (const char* dir = getenv(kDirVar)) SetUserIpcDirectoryForTests(dir);
  if (const char* wait = getenv(kLockWaitVar))
    SetProcessLockWaitForTests(static_cast<uint32_t>(strtoul(wait, nullptr, 10)));
}

std::string ReadFileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void RemoveTree(const std::string& path) {
  if (path.empty()) return;
  struct stat info;
  // lstat does not follow a symbolic link, so a link in the tree is unlinked itself and its target
  // stays.
  if (lstat(path.c_str(), &info) != 0) return;
  if (S_ISDIR(info.st_mode)) {
    if (DIR* dir = opendir(path.c_str())) {
      while (struct dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        RemoveTree(path + "/" + name);
      }
      closedir(dir);
    }
    // rmdir takes only an empty directory, hence the children before it.
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}
