#include "ipc_names.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "crc32.h"
#include "ipc_test_seams.h"
#include "module_config.h"

namespace {

// The names are never destroyed: threads of the module still build names
// while the process exits.
std::string& PrefixSlot() {
  static std::string& prefix = *new std::string(ModuleConfig.IpcPrefix);
  return prefix;
}

// A test's own root for the notify FIFOs; empty for the system's places.
std::string& FifoTestRootSlot() {
  static std::string& root = *new std::string;
  return root;
}

// A test's own places of the helper FIFO (empty: none): its shared
// directory in place of /tmp, and its own directory in place of the
// user's runtime directory.
std::string& HelperFifoTestDirectorySlot() {
  static std::string& directory = *new std::string;
  return directory;
}

std::string& HelperFifoTestUserDirectorySlot() {
  static std::string& directory = *new std::string;
  return directory;
}

// Where only this user can create entries, so that nobody else can plant
// anything at the FIFO's name; /tmp where there is no such place.
std::string HelperFifoDirectory() {
  const std::string& testShared = HelperFifoTestDirectorySlot();
  if (testShared.empty()) {
    const std::string own = UserRuntimeDirectory();
    return own.empty() ? std::string("/tmp/") : own;
  }
  const std::string& testOwn = HelperFifoTestUserDirectorySlot();
  if (!testOwn.empty() && IsPrivateDirectory(testOwn)) return testOwn + "/";
  return testShared;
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

}  // namespace

int32_t IpcKeyFromName(const std::string& name) {
  CCRC32 crc;
  uint32_t value = crc.Calculate(name);
  if (value == 0) return -1;
  return static_cast<int32_t>(value);
}

bool IsOwnIpcObject(const struct ipc_perm& perm) {
  const uid_t user = geteuid();
  return perm.uid == user && perm.cuid == user && (perm.mode & 077) == 0;
}

std::string UserScopedIpcName(const std::string& name, uid_t uid) {
  return name + ".u" + std::to_string(static_cast<unsigned long>(uid));
}

int32_t IpcKeyForObject(const std::string& name) {
  if (name.empty()) return -1;
  return IpcKeyFromName(UserScopedIpcName(name, geteuid()));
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

std::string MonitorStartMutexName() { return IpcName("vo_monitor_start_mtx"); }
std::string MonitorRunCompleteMutexName() { return IpcName("vo_monitor_run_complete_mtx"); }
std::string DeviceLockName(uint32_t locationId) { return Format("%08lx", locationId); }
std::string HelperFifoPath(unsigned long slotId) {
  return HelperFifoDirectory() + Format("T4200RUMA_%lu", slotId);
}

bool IsPrivateDirectory(const std::string& path) {
  struct stat info;
  if (path.empty() || path[0] != '/' || lstat(path.c_str(), &info) != 0) return false;
  return S_ISDIR(info.st_mode) && info.st_uid == geteuid() && (info.st_mode & 077) == 0;
}

std::string UserRuntimeDirectory() {
  // secure_getenv: a set-id host must not let its caller pick the place.
  if (const char* value = secure_getenv("XDG_RUNTIME_DIR")) {
    std::string path(value);
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (IsPrivateDirectory(path)) return path + "/";
  }
  std::string standard = "/run/user/" + std::to_string(static_cast<unsigned long>(geteuid()));
  if (IsPrivateDirectory(standard)) return standard + "/";
  return std::string();
}

std::string NotifyFifoRoot() {
  const std::string& test = FifoTestRootSlot();
  if (!test.empty()) return test;
  return UserRuntimeDirectory().empty() ? "/tmp/skavlon_fifo/" : std::string();
}

std::string NotifyFifoDirectory() {
  const std::string root = NotifyFifoRoot();
  if (root.empty()) return UserRuntimeDirectory() + "skavlon_fifo/";
  return root + std::to_string(static_cast<unsigned long>(geteuid())) + "/";
}

std::string NotifyFifoPath(const std::string& channel, unsigned long pid) {
  return NotifyFifoDirectory() + channel + Format("_%08lx", pid);
}

std::string LockNameOf(const std::string& name) { return name + "_mtx"; }
std::string SegmentNameOf(const std::string& name) { return name + "_shm"; }

bool SetIpcPrefixForTests(const std::string& prefix) {
  if (prefix.empty() || prefix.find('_') != std::string::npos) return false;
  PrefixSlot() = prefix;
  return true;
}

void SetIpcDirectoryForTests(const std::string& path) {
  if (path.empty()) {
    FifoTestRootSlot().clear();
  } else {
    FifoTestRootSlot() = path.back() == '/' ? path : path + "/";
  }
}

void SetHelperFifoDirectoryForTests(const std::string& path) {
  if (path.empty()) {
    HelperFifoTestDirectorySlot().clear();
  } else {
    HelperFifoTestDirectorySlot() = path.back() == '/' ? path : path + "/";
  }
}

void SetHelperFifoUserDirectoryForTests(const std::string& path) {
  std::string directory = path;
  while (directory.size() > 1 && directory.back() == '/') directory.pop_back();
  HelperFifoTestUserDirectorySlot() = directory;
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
