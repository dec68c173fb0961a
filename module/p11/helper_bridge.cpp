#include "helper_bridge.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "helper_message.h"
#include "helper_test_seams.h"
#include "ipc_names.h"
#include "own_fifo.h"
#include "own_location.h"
#include "p11_env.h"
#include "slot.h"
#include "spawn_attributes.h"

extern char** environ;

// Shared by the PIN loop and the launcher thread of one start of the
// program; whichever goes last frees it.
struct HelperLaunch {
  std::atomic<bool> ended{false};
};

namespace {

// Launch codes other than the PIN request start nothing and answer the
// code minus this.
constexpr int kLaunchCodeBase = 2056;
constexpr useconds_t kPollPauseUs = 100;
constexpr unsigned kRefreshFailurePauseSeconds = 3;

// Taken for an instant only; a forked child finds it free. Made at its
// first use: the test build names the program from a constructor that runs
// when the module is loaded, before this file's own initialisers may have.
ThreadMutex& ProgramLock() {
  static ThreadMutex& lock = *NewLifelongMutex();
  return lock;
}

// Never destroyed: a launcher thread may still read it while the process
// exits.
std::string& ProgramOverride() {
  static std::string& program = *new std::string;
  return program;
}

// Beside the installed module.
std::string HelperProgram() {
  {
    ThreadMutexHolder hold(ProgramLock());
    if (!ProgramOverride().empty()) return ProgramOverride();
  }
  return PathBesideObject(reinterpret_cast<const void*>(&HelperProgram), VO_PINHELPER_FROM_MODULE);
}

// What a launcher thread holds for its life.
struct LaunchBlock {
  int32_t slotId;
  int32_t statusCode;
  std::shared_ptr<HelperLaunch> launch;
};

// Runs the program without a shell, with the host's signal mask and
// handlers reset and none of its descriptors past the standard three, and
// waits for it: its wait status, or -1 when it could not be started.
int RunHelperProgram(const std::string& program, int32_t slotId, int32_t statusCode) {
  char slotText[16];
  char statusText[16];
  snprintf(slotText, sizeof slotText, "%d", slotId);
  snprintf(statusText, sizeof statusText, "%d", statusCode);
  std::vector<char> path(program.begin(), program.end());
  path.push_back('\0');
  char* argv[] = {path.data(), slotText, statusText, nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  posix_spawnattr_t attributes;
  InitCleanSpawnAttributes(&attributes);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, path.data(), &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

void* LauncherThread(void* argument) {
  std::unique_ptr<LaunchBlock> block(static_cast<LaunchBlock*>(argument));
  const int status = RunHelperProgram(HelperProgram(), block->slotId, block->statusCode);
  if (status != 0) {
    printf(
        "\nThe operation requires you to confirm by pressing the \"OK\" button on DOVO or cancel "
        "the operation by pressing the \"Cancel\" button.\n");
    printf("---------ret:%d\n", status);
    fflush(stdout);
  }
  block->launch->ended.store(true);
  return nullptr;
}

class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() { close(fd_); }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;

 private:
  int fd_;
};

// The loop's FIFO goes when the loop ends, whichever way, unless its name
// holds something else by then: a FIFO left behind would be reused by
// the next loop.
class FifoRemover {
 public:
  FifoRemover(std::string path, int fd) : path_(std::move(path)) {
    opened_ = fstat(fd, &info_) == 0;
  }
  ~FifoRemover() {
    struct stat now;
    if (opened_ && lstat(path_.c_str(), &now) == 0 && now.st_dev == info_.st_dev &&
        now.st_ino == info_.st_ino)
      unlink(path_.c_str());
  }
  FifoRemover(const FifoRemover&) = delete;
  FifoRemover& operator=(const FifoRemover&) = delete;

 private:
  const std::string path_;
  struct stat info_;
  bool opened_ = false;
};

// The slot's FIFO, made when it is missing and opened for reading only when
// it is this user's alone: anybody else who could write to it could feed
// PIN tries or cancels, anybody who could read it could take the PIN.
int OpenHelperFifo(const std::string& path) {
  if (path.empty()) return -1;
  struct stat info;
  if (lstat(path.c_str(), &info) != 0) {
    if (errno != ENOENT) return -1;
    if (mkfifo(path.c_str(), kIpcObjectMode) != 0 && errno != EEXIST) return -1;
    if (lstat(path.c_str(), &info) != 0) return -1;
  }
  const int fd = IsPrivateFifo(info) ? OpenPrivateFifoAt(path, O_RDONLY) : -1;
  if (fd < 0) {
    LogRefusedPath("helper FIFO that is not this user's alone", path);
    return -1;
  }
  // The host's umask may have taken the owner's own bits; the program
  // writes as this user.
  if (fstat(fd, &info) != 0 ||
      ((info.st_mode & 0777) != kIpcObjectMode && fchmod(fd, kIpcObjectMode) != 0)) {
    close(fd);
    return -1;
  }
  return fd;
}

// The loop's buffers, wiped when it ends, whichever way.
struct AnswerBuffers {
  unsigned char input[kHelperMessageMax];
  unsigned char plain[kHelperMessageMax];
  char answer[kHelperAnswerSize];

  AnswerBuffers() { Wipe(); }
  ~AnswerBuffers() { Wipe(); }
  AnswerBuffers(const AnswerBuffers&) = delete;
  AnswerBuffers& operator=(const AnswerBuffers&) = delete;
  void Wipe() {
    explicit_bzero(input, sizeof input);
    explicit_bzero(plain, sizeof plain);
    explicit_bzero(answer, sizeof answer);
  }
};

bool IsLockedStatus(int status) {
  return status == kHelperPinLocked || status == kHelperPinLockedUnread;
}

// After a wrong PIN: the tries left, or a locked code when none are.
int TriesLeftStatus(CSlot* slot) {
  PinInfoRecord info;
  CTokenBase* device = slot->GetToken();
  const CK_RV rv = device != nullptr ? device->GetPinInfo(&info) : CKR_DEVICE_ERROR;
  if (rv == CKR_OK && info.userTriesLeft != 0) return info.userTriesLeft;
  return rv == CKR_DEVICE_ERROR ? kHelperPinLockedUnread : kHelperPinLocked;
}

}  // namespace

void SetHelperProgramForTests(const std::string& program) {
  ThreadMutexHolder hold(ProgramLock());
  ProgramOverride() = program;
}

HelperPinBridge::HelperPinBridge(CK_SLOT_ID slotId)
    : des_(CDesKeySchedule::Variant::kTriple), slotId_(slotId), statusCode_(0) {}

HelperPinBridge::~HelperPinBridge() {
  printf("close UI\n");
  fflush(stdout);
}

void DecryptHelperMessage(HelperPinBridge* bridge, const unsigned char* in, unsigned char* out,
                          size_t count) {
  if (bridge == nullptr || in == nullptr || out == nullptr) return;
  bridge->des_.SetKey(kHelperMessageKey);
  for (size_t offset = 0; offset + kHelperBlockSize <= count; offset += kHelperBlockSize)
    bridge->des_.DecryptBlock(in + offset, out + offset);
}

int LaunchHelperApp(HelperPinBridge* bridge, int launchCode) {
  if (launchCode != kHelperAskPin) return launchCode - kLaunchCodeBase;
  if (bridge == nullptr) return EINVAL;
  auto launch = std::make_shared<HelperLaunch>();
  bridge->launch_ = launch;
  std::unique_ptr<LaunchBlock> block(new LaunchBlock{static_cast<int32_t>(bridge->slotId_),
                                                     bridge->statusCode_, launch});
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attributes, LauncherThread, block.get());
  pthread_attr_destroy(&attributes);
  if (rc == 0) {
    block.release();
  } else {
    launch->ended.store(true);
  }
  return rc;
}

CK_RV VerifyHelperPin(HelperPinBridge* bridge, const char* pin, CK_ULONG length, int* status) {
  if (bridge == nullptr || status == nullptr || (pin == nullptr && length != 0))
    return CKR_ARGUMENTS_BAD;
  CSlot* slot = VOCSP11Env::GetInstance()->GetSlotManager()->GetSlot(bridge->GetSlotId());
  if (slot == nullptr) return CKR_SLOT_ID_INVALID;
  CK_RV rv = slot->Lock();
  if (rv != CKR_OK) return rv;
  bool refreshed = true;
  {
    SlotLockHolder hold(slot);
    rv = slot->LoginWithPin(CKU_USER, reinterpret_cast<const unsigned char*>(pin), length);
    switch (rv) {
      case CKR_OK:
        refreshed = slot->RefreshObjects() == CKR_OK;
        break;
      case CKR_PIN_INCORRECT:
        *status = TriesLeftStatus(slot);
        return CKR_PIN_INCORRECT;
      case CKR_PIN_INVALID:
        *status = kHelperPinInvalid;
        return CKR_PIN_INCORRECT;
      case CKR_PIN_LEN_RANGE:
        *status = kHelperPinLengthRange;
        return CKR_PIN_INCORRECT;
      case CKR_PIN_LOCKED:
        *status = kHelperPinLocked;
        return CKR_PIN_LOCKED;
      default:
        return rv;
    }
  }
  // The login stands; the objects catch up with the next call.
  if (!refreshed) sleep(kRefreshFailurePauseSeconds);
  return CKR_OK;
}

CK_RV VerifyPinByHelperApp(HelperPinBridge* bridge, void*) {
  if (bridge == nullptr) return CKR_ARGUMENTS_BAD;
  const std::string path = HelperFifoPath(bridge->slotId_);
  const int fd = OpenHelperFifo(path);
  // Nobody would read what the program is asked for.
  if (fd < 0) return CKR_FUNCTION_FAILED;
  FdCloser closer(fd);
  FifoRemover remover(path, fd);

  bridge->statusCode_ = kHelperAskPin;
  LaunchHelperApp(bridge, kHelperAskPin);
  AnswerBuffers buffers;
  for (;;) {
    // Looked at before the read, so that an answer written just before the
    // program ended is still read.
    const bool ended = bridge->launch_->ended.load();
    buffers.Wipe();
    const ssize_t n = read(fd, buffers.input, sizeof buffers.input);
    if (n <= 0) {
      if (ended) return CKR_FUNCTION_FAILED;
      usleep(kPollPauseUs);
      continue;
    }
    const size_t count = static_cast<size_t>(n);
    DecryptHelperMessage(bridge, buffers.input, buffers.plain, count);
    const size_t deciphered = count / kHelperBlockSize * kHelperBlockSize;
    size_t length = 0;
    const HelperAnswer answer = ClassifyHelperAnswer(buffers.plain, deciphered, &length);
    if (answer == HelperAnswer::kCancel) return CKR_VO_HELPER_CANCELLED;

    // An answer too long for the buffer is never cut short and tried: a
    // shortened PIN would only cost the user a try.
    int status = kHelperPinLengthRange;
    CK_RV rv = CKR_PIN_INCORRECT;
    if (answer == HelperAnswer::kPin) {
      memcpy(buffers.answer, buffers.plain, length);
      rv = VerifyHelperPin(bridge, buffers.answer, length, &status);
    }
    buffers.Wipe();
    if (rv == CKR_OK) return CKR_OK;
    if (rv != CKR_PIN_INCORRECT && rv != CKR_PIN_LOCKED) return rv;
    bridge->statusCode_ = status;
    LaunchHelperApp(bridge, kHelperAskPin);
    if (IsLockedStatus(status)) return CKR_PIN_LOCKED;
    usleep(kPollPauseUs);
  }
}
