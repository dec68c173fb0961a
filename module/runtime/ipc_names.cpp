#include "ipc_names.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "crc32.h"
#include "ipc_codes.h"
#include "ipc_test_seams.h"
#include "message_logger.h"
#include "module_config.h"
#include "sip_hash.h"
#include "thread_mutex.h"
#include "thread_number.h"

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
    // On disk before it has a name, so that a crash leaves no empty secret.
    const bool written =
        write(fd, secret, sizeof secret) == static_cast<ssize_t>(sizeof secret) && fsync(fd) == 0;
    close(fd);
    if (written) (void)!link(temporary.data(), path.c_str());
    unlink(temporary.data());
  }
  explicit_bzero(secret, sizeof secret);
}

// The file at the path, opened for reading when it is a regular file of
// this user's with no access for anybody else: the descriptor (its size
// in *size), -2 when nothing is there, -1 refused (logged).
int OpenOwnFile(const char* what, const std::string& path, off_t* size) {
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0 && errno == ENOENT) return -2;
  struct stat info;
  if (fd >= 0 && fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == geteuid() &&
      (info.st_mode & 077) == 0) {
    *size = info.st_size;
    return fd;
  }
  if (fd >= 0) close(fd);
  LogRefusedPath(what, path);
  return -1;
}

// The secret's file at the path, opened, when it is one of this user's
// alone with a secret's size: the descriptor, -2 absent, -1 refused as not
// the user's alone or damaged (logged).
int OpenSecretFile(const std::string& path) {
  off_t size = 0;
  const int fd = OpenOwnFile("secret that is not this user's alone", path, &size);
  if (fd < 0 || size == static_cast<off_t>(kIpcSecretSize)) return fd;
  close(fd);
  MessageLogger::GetInstance().Warn("refused the damaged secret file %s: %lld bytes, not %zu",
                                    path.c_str(), static_cast<long long>(size), kIpcSecretSize);
  return -1;
}

// The cause each object was last refused for, so that a scan that meets
// the same refusal again logs nothing more. Never destroyed: threads of
// the module may still refuse things while the process exits.
struct Refusals {
  ThreadMutex* lock = NewLifelongMutex();
  std::map<std::string, std::string> causes;
};

Refusals& LastRefusals() {
  static Refusals& refusals = *new Refusals;
  return refusals;
}

// A bound on what is remembered; an object forgotten is only named again.
constexpr size_t kMostRememberedRefusals = 256;

// Whether this thread holds the key lock (in a step).
ThreadNumber& KeyLockHeld() {
  static ThreadNumber& held = *new ThreadNumber;
  return held;
}

// The user's secret, its file held under an flock for as long as this
// lives: every process of the user looks up, makes, moves and removes its
// objects under it, one at a time. Nobody else can open the file, so
// nobody else can hold the lock.
class UserKeyLock {
 public:
  UserKeyLock() : fd_(-1) {
    directory_ = UserIpcDirectory();
    if (directory_.empty()) return;
    const std::string path = directory_ + kIpcSecretFileName;
    int fd = OpenSecretFile(path);
    if (fd == -2) {
      MakeSecretFile(directory_, path);
      fd = OpenSecretFile(path);
    }
    if (fd < 0) return;
    int rc;
    while ((rc = flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (rc != 0 || pread(fd, secret_, sizeof secret_, 0) != static_cast<ssize_t>(sizeof secret_)) {
      close(fd);
      return;
    }
    fd_ = fd;
    KeyLockHeld().Add(1);
  }
  ~UserKeyLock() {
    explicit_bzero(secret_, sizeof secret_);
    if (fd_ < 0) return;
    KeyLockHeld().Add(-1);
    // Released before the close: a child forked meanwhile shares the lock.
    flock(fd_, LOCK_UN);
    close(fd_);
  }
  UserKeyLock(const UserKeyLock&) = delete;
  UserKeyLock& operator=(const UserKeyLock&) = delete;

  bool Held() const { return fd_ >= 0; }
  const unsigned char* Secret() const { return secret_; }
  const std::string& Directory() const { return directory_; }

 private:
  int fd_;
  std::string directory_;
  unsigned char secret_[kIpcSecretSize] = {};
};

// The file that keeps the round of the name whose first key that is.
std::string RoundPath(const std::string& directory, int32_t firstKey) {
  char name[16];
  snprintf(name, sizeof name, "/%08x", static_cast<unsigned>(firstKey));
  return directory + kIpcRoundsDirectoryName + name;
}

// The round the name is at (0 when it never moved), or -1 when what is
// kept for it is not this user's alone, or damaged (logged).
int64_t ReadRound(const std::string& path) {
  off_t size = 0;
  const int fd = OpenOwnFile("round that is not this user's alone", path, &size);
  if (fd == -2) return 0;
  if (fd < 0) return -1;
  char text[16] = {};
  const ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  char* end = nullptr;
  const unsigned long round = n > 0 ? strtoul(text, &end, 10) : 0;
  if (n > 0 && end == text + n && round > 0 && round <= 0xFFFFFFFFul)
    return static_cast<int64_t>(round);
  MessageLogger::GetInstance().Warn(
      "refused the damaged round file %s: it holds no round number (1 to 4294967295)",
      path.c_str());
  return -1;
}

// Keeps the name's new round, put in place whole.
bool WriteRound(const std::string& directory, const std::string& path, uint32_t round) {
  if (!EnsureOwnDirectory(directory + kIpcRoundsDirectoryName)) return false;
  const std::string pattern = path + ".XXXXXX";
  std::vector<char> temporary(pattern.begin(), pattern.end());
  temporary.push_back('\0');
  const int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return false;
  const std::string text = std::to_string(round);
  // On disk before it takes the old file's place, so that a crash leaves
  // the old round or the new one, never an empty file.
  const bool written =
      write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && fsync(fd) == 0;
  close(fd);
  if (written && rename(temporary.data(), path.c_str()) == 0) return true;
  unlink(temporary.data());
  return false;
}

// Nobody can foretell the key of a new round, so one move is all a squat
// takes; the moves of one call are bounded all the same, so that a fault
// cannot loop.
constexpr int kMostMovesAtOnce = 16;

}  // namespace

int32_t IpcKeyFromName(const std::string& name) {
  CCRC32 crc;
  uint32_t value = crc.Calculate(name);
  if (value == 0) return -1;
  return static_cast<int32_t>(value);
}

IpcObjectOwner WhoseIpcObject(const struct ipc_perm& perm) {
  const uid_t user = geteuid();
  if (perm.uid == user && perm.cuid == user && (perm.mode & 077) == 0) return IpcObjectOwner::kOwn;
  MessageLogger::GetInstance().Warn(
      "refused the System V object of key 0x%08x: owner uid %lu, creator uid %lu, mode %03o",
      static_cast<unsigned>(perm.__key), static_cast<unsigned long>(perm.uid),
      static_cast<unsigned long>(perm.cuid), static_cast<unsigned>(perm.mode & 0777));
  // Nobody but the user (or root) makes an object whose creator is the user.
  return perm.cuid == user ? IpcObjectOwner::kRefused : IpcObjectOwner::kOtherUser;
}

bool IsOwnIpcObject(const struct ipc_perm& perm) {
  return WhoseIpcObject(perm) == IpcObjectOwner::kOwn;
}

int StepCodeOfIpcObject(const struct ipc_perm& perm) {
  switch (WhoseIpcObject(perm)) {
    case IpcObjectOwner::kOwn:
      return IPC_OK;
    case IpcObjectOwner::kRefused:
      return IPC_BAD_ARG;
    case IpcObjectOwner::kOtherUser:
      break;
  }
  return kIpcKeyTakenByOtherUser;
}

std::string UserScopedIpcName(const std::string& name, uid_t uid) {
  return name + ".u" + std::to_string(static_cast<unsigned long>(uid));
}

int32_t IpcKeyWithSecret(const std::string& name, uid_t uid, const unsigned char* secret,
                         uint32_t round) {
  if (name.empty() || secret == nullptr) return -1;
  std::string scoped = UserScopedIpcName(name, uid);
  if (round != 0) scoped += ".r" + std::to_string(static_cast<unsigned long>(round));
  const uint64_t hash = SipHash24(secret, scoped.data(), scoped.size());
  // Key 0 is the system's private key and -1 marks an unusable name: the
  // other half of the hash stands in for them.
  for (int shift : {0, 32}) {
    const uint32_t value = static_cast<uint32_t>(hash >> shift);
    if (value != 0 && value != 0xFFFFFFFFu) return static_cast<int32_t>(value);
  }
  return -1;
}

int WithUserIpcKey(const std::string& name, IpcKeyStep step, void* context) {
  if (name.empty()) return IPC_BAD_ARG;
  UserKeyLock lock;
  if (!lock.Held()) return IPC_BAD_ARG;
  const uid_t user = geteuid();
  const int32_t firstKey = IpcKeyWithSecret(name, user, lock.Secret());
  if (firstKey == -1) return IPC_BAD_ARG;
  const std::string roundPath = RoundPath(lock.Directory(), firstKey);
  const int64_t kept = ReadRound(roundPath);
  if (kept < 0) return IPC_BAD_ARG;
  uint32_t round = static_cast<uint32_t>(kept);
  for (int moves = 0;; ++moves) {
    const int32_t key = IpcKeyWithSecret(name, user, lock.Secret(), round);
    const int rc = key == -1 ? kIpcKeyTakenByOtherUser : step(key, context);
    if (rc != kIpcKeyTakenByOtherUser) return rc;
    // None of the user's objects of this name can sit at the key; none is
    // made at a round left behind.
    if (moves == kMostMovesAtOnce || round == 0xFFFFFFFFu ||
        !WriteRound(lock.Directory(), roundPath, round + 1)) {
      MessageLogger::GetInstance().Warn("could not move %s on from key 0x%08x", name.c_str(),
                                        static_cast<unsigned>(key));
      return IPC_SYS_FAILED;
    }
    ++round;
    MessageLogger::GetInstance().Warn("moved %s on from key 0x%08x, which another user holds",
                                      name.c_str(), static_cast<unsigned>(key));
  }
}

IpcRemovalHold::IpcRemovalHold()
    : lock_(KeyLockHeld().Get() > 0 ? nullptr : new UserKeyLock) {}

IpcRemovalHold::~IpcRemovalHold() { delete static_cast<UserKeyLock*>(lock_); }

int32_t IpcKeyForObject(const std::string& name) {
  int32_t found = -1;
  WithUserIpcKey(name, [&found](int32_t key) {
    found = key;
    return IPC_OK;
  });
  return found;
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

std::string StoreCacheOwnerName(unsigned long slotId) {
  return IpcPrefix() + Format("_slot_%lu_own", slotId);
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

std::string DescribePath(const std::string& path) {
  struct stat info;
  if (lstat(path.c_str(), &info) != 0) return strerror(errno);
  const char* kind = S_ISLNK(info.st_mode)    ? "link"
                     : S_ISDIR(info.st_mode)  ? "directory"
                     : S_ISREG(info.st_mode)  ? "file"
                     : S_ISFIFO(info.st_mode) ? "FIFO"
                                              : "special file";
  char text[96];
  snprintf(text, sizeof text, "a %s of uid %lu, mode %04o", kind,
           static_cast<unsigned long>(info.st_uid), static_cast<unsigned>(info.st_mode & 07777));
  return text;
}

void LogRefusedPath(const char* what, const std::string& path) {
  MessageLogger::GetInstance().Warn("refused %s %s: %s", what, path.c_str(),
                                    DescribePath(path).c_str());
}

bool IsNewRefusal(const std::string& object, const std::string& cause) {
  Refusals& refusals = LastRefusals();
  ThreadMutexHolder hold(*refusals.lock);
  auto found = refusals.causes.find(object);
  if (found != refusals.causes.end()) {
    if (found->second == cause) return false;
    found->second = cause;
    return true;
  }
  if (refusals.causes.size() >= kMostRememberedRefusals) refusals.causes.clear();
  refusals.causes.emplace(object, cause);
  return true;
}

void ForgetRefusal(const std::string& object) {
  Refusals& refusals = LastRefusals();
  ThreadMutexHolder hold(*refusals.lock);
  refusals.causes.erase(object);
}

void LogRefusedPathOnce(const char* what, const std::string& path) {
  const std::string cause = DescribePath(path);
  if (IsNewRefusal(std::string(what) + " " + path, cause))
    MessageLogger::GetInstance().Warn("refused %s %s: %s", what, path.c_str(), cause.c_str());
}

void ForgetRefusedPath(const char* what, const std::string& path) {
  ForgetRefusal(std::string(what) + " " + path);
}

std::string UserIpcDirectory() {
  const std::string test = TestDirectorySlot();
  if (!test.empty()) return EnsureOwnDirectory(test) ? test + "/" : std::string();
  const std::string home = HomeDirectory();
  if (home.empty()) {
    MessageLogger::GetInstance().Warn("no directory of this user's own: no home");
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
