#include "ipc_names.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "crc32.h"
#include "ipc_test_seams.h"
#include "message_logger.h"
#include "module_config.h"
#include "sip_hash.h"

namespace {

// The names are never destroyed: threads of the module still build names
// while the process exits.
std::string& PrefixSlot() {
  static std::string& prefix = *new std::string(ModuleConfig.IpcPrefix);
  return prefix;
}

// A test's own directory in place of the user's (empty: none).
std::string& TestDirectorySlot() {
  static std::string& directory = *new std::string;
  return directory;
}

std::string& CreationLogSlot() {
  static std::string& path = *new std::string;
  return path;
}

// The secret last read by this thread, and a hash of what the user's
// directory was found by then (a test's directory, the runtime
// directory's and the home's variables): while these stay, every key
// comes without a look at the file system. One per thread, so that no
// lock is taken under the locks of the callers (nor held across a fork).
struct SecretCache {
  bool valid;
  uint64_t foundBy;
  unsigned char secret[kIpcSecretSize];
};

thread_local SecretCache t_lastSecret;

std::string DirectoryInputs() {
  std::string inputs = TestDirectorySlot();
  for (const char* name : {"XDG_RUNTIME_DIR", "HOME"}) {
    const char* value = secure_getenv(name);
    inputs += value != nullptr ? std::string(1, '=') + value : std::string(1, '\0');
  }
  return inputs;
}

std::string Format(const char* format, unsigned long value) {
  char buffer[64];
  snprintf(buffer, sizeof buffer, format, value);
  return buffer;
}

std::string WithoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// The home directory: $HOME when it is an absolute path (never one a
// set-id host's caller chose), else the user database's.
std::string HomeDirectory() {
  if (const char* home = secure_getenv("HOME")) {
    if (home[0] == '/') return WithoutTrailingSlashes(home);
  }
  struct passwd entry;
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/')
    return std::string();
  return WithoutTrailingSlashes(found->pw_dir);
}

// The directory at the path when it is this user's alone, made (mode
// 0700) when missing; anything else there is refused and logged.
bool EnsureOwnDirectory(const std::string& path) {
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    LogRefusedPath("directory that cannot be made", path);
    return false;
  }
  if (IsPrivateDirectory(path)) return true;
  LogRefusedPath("directory that is not this user's alone", path);
  return false;
}

// A new secret, put in place whole: of two processes of the user that make
// one at the same moment, the one that comes second uses the first one's.
void MakeSecretFile(const std::string& directory, const std::string& path) {
  unsigned char secret[kIpcSecretSize];
  size_t filled = 0;
  while (filled < sizeof secret) {
    const ssize_t n = getrandom(secret + filled, sizeof secret - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    filled += static_cast<size_t>(n);
  }
  const std::string pattern = directory + kIpcSecretFileName + ".XXXXXX";
  std::vector<char> temporary(pattern.begin(), pattern.end());
  temporary.push_back('\0');
  // Made with mode 0600 whatever the host's umask.
  const int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd >= 0) {
    const bool written = write(fd, secret, sizeof secret) == static_cast<ssize_t>(sizeof secret);
    close(fd);
    if (written) (void)!link(temporary.data(), path.c_str());
    unlink(temporary.data());
  }
  explicit_bzero(secret, sizeof secret);
}

// The secret at the path when it is a file of this user's alone of the
// secret's size: 1 read, 0 absent, -1 refused (logged).
int ReadSecretFile(const std::string& path, unsigned char* secret) {
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return 0;
    LogRefusedPath("secret that is not this user's alone", path);
    return -1;
  }
  struct stat info;
  ssize_t n = -1;
  if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == geteuid() &&
      (info.st_mode & 077) == 0 && info.st_size == static_cast<off_t>(kIpcSecretSize))
    n = read(fd, secret, kIpcSecretSize);
  close(fd);
  if (n == static_cast<ssize_t>(kIpcSecretSize)) return 1;
  LogRefusedPath("secret that is not this user's alone", path);
  return -1;
}

}  // namespace

int32_t IpcKeyFromName(const std::string& name) {
  CCRC32 crc;
  uint32_t value = crc.Calculate(name);
  if (value == 0) return -1;
  return static_cast<int32_t>(value);
}

bool IsOwnIpcObject(const struct ipc_perm& perm) {
  const uid_t user = geteuid();
  if (perm.uid == user && perm.cuid == user && (perm.mode & 077) == 0) return true;
  MessageLogger::GetInstance().Warn(
      "refused the System V object of key 0x%08x: owner uid %lu, creator uid %lu, mode %03o",
      static_cast<unsigned>(perm.__key), static_cast<unsigned long>(perm.uid),
      static_cast<unsigned long>(perm.cuid), static_cast<unsigned>(perm.mode & 0777));
  return false;
}

std::string UserScopedIpcName(const std::string& name, uid_t uid) {
  return name + ".u" + std::to_string(static_cast<unsigned long>(uid));
}

int32_t IpcKeyWithSecret(const std::string& name, uid_t uid, const unsigned char* secret) {
  if (name.empty() || secret == nullptr) return -1;
  const std::string scoped = UserScopedIpcName(name, uid);
  const uint64_t hash = SipHash24(secret, scoped.data(), scoped.size());
  // Key 0 is the system's private key and -1 marks an unusable name: the
  // other half of the hash stands in for them.
  for (int shift : {0, 32}) {
    const uint32_t value = static_cast<uint32_t>(hash >> shift);
    if (value != 0 && value != 0xFFFFFFFFu) return static_cast<int32_t>(value);
  }
  return -1;
}

int32_t IpcKeyForObject(const std::string& name) {
  if (name.empty()) return -1;
  unsigned char secret[kIpcSecretSize];
  if (!UserIpcSecret(secret)) return -1;
  const int32_t key = IpcKeyWithSecret(name, geteuid(), secret);
  explicit_bzero(secret, sizeof secret);
  return key;
}

bool UserIpcSecret(unsigned char secret[kIpcSecretSize]) {
  static const unsigned char kInputsKey[kSipHashKeySize] = {};
  const std::string inputs = DirectoryInputs();
  const uint64_t foundBy = SipHash24(kInputsKey, inputs.data(), inputs.size());
  SecretCache& cache = t_lastSecret;
  if (cache.valid && cache.foundBy == foundBy) {
    memcpy(secret, cache.secret, kIpcSecretSize);
    return true;
  }
  const std::string directory = UserIpcDirectory();
  if (directory.empty()) return false;
  const std::string path = directory + kIpcSecretFileName;
  int rc = ReadSecretFile(path, secret);
  if (rc == 0) {
    MakeSecretFile(directory, path);
    rc = ReadSecretFile(path, secret);
  }
  if (rc != 1) return false;
  // Only a secret that was found is kept: a refusal is looked at anew.
  cache.foundBy = foundBy;
  memcpy(cache.secret, secret, kIpcSecretSize);
  cache.valid = true;
  return true;
}

const std::string& IpcPrefix() { return PrefixSlot(); }

std::string IpcName(const std::string& suffix) { return IpcPrefix() + suffix; }

std::string GlobalMutexName() { return IpcName("_global_mtx"); }
std::string ProcessNotifyName() { return IpcName("_process_notify"); }
std::string ShareSegmentName() { return IpcPrefix(); }
std::string SlotManagerBlockName() { return IpcName("_slotmgr"); }

std::string StoreBlockName(unsigned long slotId, unsigned index) {
  char buffer[96];
  snprintf(buffer, sizeof buffer, "%s_%lX_%X", IpcPrefix().c_str(), slotId, index);
  return buffer;
}

std::string SlotMutexName(unsigned long slotId) {
  return IpcPrefix() + Format("_slot_%lu_mtx", slotId);
}

std::string StoreChangeMarkName(unsigned long slotId) {
  return IpcPrefix() + Format("_slot_%lu_chg", slotId);
}

std::string StoreReleaseMarkName(unsigned long slotId) {
  return IpcPrefix() + Format("_slot_%lu_rel", slotId);
}

std::string MonitorStartMutexName() { return IpcName("vo_monitor_start_mtx"); }
std::string MonitorRunCompleteMutexName() { return IpcName("vo_monitor_run_complete_mtx"); }
std::string DeviceLockName(uint32_t locationId) { return Format("%08lx", locationId); }

std::string HelperFifoPath(unsigned long slotId) {
  const std::string directory = UserIpcDirectory();
  return directory.empty() ? std::string() : directory + Format("T4200RUMA_%lu", slotId);
}

bool IsPrivateDirectory(const std::string& path) {
  struct stat info;
  if (path.empty() || path[0] != '/' || lstat(path.c_str(), &info) != 0) return false;
  return S_ISDIR(info.st_mode) && info.st_uid == geteuid() && (info.st_mode & 077) == 0;
}

void LogRefusedPath(const char* what, const std::string& path) {
  char line[MessageLogger::kLineLength + 1];
  struct stat info;
  if (lstat(path.c_str(), &info) == 0) {
    const char* kind = S_ISLNK(info.st_mode)    ? "link"
                       : S_ISDIR(info.st_mode)  ? "directory"
                       : S_ISREG(info.st_mode)  ? "file"
                       : S_ISFIFO(info.st_mode) ? "FIFO"
                                                : "special file";
    snprintf(line, sizeof line, "refused %s %s: a %s of uid %lu, mode %04o", what, path.c_str(),
             kind, static_cast<unsigned long>(info.st_uid),
             static_cast<unsigned>(info.st_mode & 07777));
  } else {
    snprintf(line, sizeof line, "refused %s %s: %s", what, path.c_str(), strerror(errno));
  }
  MessageLogger::GetInstance().Warn("%s", line);
}

std::string UserRuntimeDirectory() {
  // secure_getenv: a set-id host must not let its caller pick the place.
  if (const char* value = secure_getenv("XDG_RUNTIME_DIR")) {
    std::string path = WithoutTrailingSlashes(value);
    if (IsPrivateDirectory(path)) return path + "/";
  }
  std::string standard = "/run/user/" + std::to_string(static_cast<unsigned long>(geteuid()));
  if (IsPrivateDirectory(standard)) return standard + "/";
  return std::string();
}

std::string UserIpcDirectory() {
  const std::string test = TestDirectorySlot();
  if (!test.empty()) return EnsureOwnDirectory(test) ? test + "/" : std::string();
  const std::string runtime = UserRuntimeDirectory();
  if (!runtime.empty()) return runtime;
  const std::string home = HomeDirectory();
  if (home.empty()) {
    MessageLogger::GetInstance().Warn(
        "no directory of this user's own: no runtime directory, no home");
    return std::string();
  }
  const std::string own = home + "/.skavlon";
  return EnsureOwnDirectory(own) ? own + "/" : std::string();
}

std::string NotifyFifoDirectory() {
  const std::string directory = UserIpcDirectory();
  return directory.empty() ? std::string() : directory + "skavlon_fifo/";
}

std::string NotifyFifoPath(const std::string& channel, unsigned long pid) {
  const std::string directory = NotifyFifoDirectory();
  return directory.empty() ? std::string() : directory + channel + Format("_%08lx", pid);
}

std::string LockNameOf(const std::string& name) { return name + "_mtx"; }
std::string SegmentNameOf(const std::string& name) { return name + "_shm"; }

bool SetIpcPrefixForTests(const std::string& prefix) {
  if (prefix.empty() || prefix.find('_') != std::string::npos) return false;
  PrefixSlot() = prefix;
  return true;
}

void SetUserIpcDirectoryForTests(const std::string& path) {
  TestDirectorySlot() = path.empty() ? std::string() : WithoutTrailingSlashes(path);
}

void SetIpcCreationLogForTests(const std::string& path) { CreationLogSlot() = path; }

void NoteIpcObjectCreated(char kind, int key, int id) {
  const std::string& path = CreationLogSlot();
  if (path.empty()) return;
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  char line[64];
  int n = snprintf(line, sizeof line, "%c %d %d\n", kind, key, id);
  if (n > 0) {
    ssize_t written = write(fd, line, static_cast<size_t>(n));
    (void)written;
  }
  close(fd);
}
