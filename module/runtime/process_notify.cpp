#include "process_notify.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <vector>

#include "byte_helpers.h"
#include "ipc_names.h"
#include "message_logger.h"
#include "own_fifo.h"
#include "process_identity.h"

namespace {

// An unreachable process is probed this often, this far apart, before a
// frame to it is given up.
constexpr int kProbeAttempts = 10;
constexpr useconds_t kProbePauseUs = 30 * 1000;
// The own listener is given this long to end when the process unregisters;
// the destructor waits for it without bound.
constexpr uint32_t kListenerStopMs = 200;
// A sender that may wait for the registry's lock only while it is to go on
// looks again this often.
constexpr uint32_t kLockRoundMs = 200;
// The registry of the earlier build, which held bare ids.
constexpr size_t kEarlierRegistrySize = 4096;
constexpr size_t kEarlierRegistryCountOffset = 2048;
constexpr uint32_t kEarlierRegistryCapacity = 500;

std::string WithoutTrailingSlash(const std::string& path) {
  std::string result = path;
  while (result.size() > 1 && result.back() == '/') result.pop_back();
  return result;
}

// Ids that kill() would read as a process group or as every process.
bool IsUsablePid(uint32_t pid) { return pid > 0 && pid <= static_cast<uint32_t>(INT_MAX); }

// The FIFOs' directory in the user's own: a real directory owned by this
// user and closed to everybody else (mode 0700). Anything else at its name
// is refused and named in the log.
int EnsurePrivateDirectory(const std::string& directoryPath) {
  if (directoryPath.empty()) return IPC_SYS_FAILED;
  std::string directory = WithoutTrailingSlash(directoryPath);
  if (mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
    LogRefusedPath("FIFO directory that cannot be made", directory);
    return IPC_SYS_FAILED;
  }
  int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat info;
  int rc = IPC_OK;
  if (fd < 0 || fstat(fd, &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != geteuid()) {
    LogRefusedPath("FIFO directory that is not this user's", directory);
    rc = IPC_SYS_FAILED;
  } else if ((info.st_mode & 07777) != 0700 && fchmod(fd, 0700) != 0) {
    rc = IPC_SYS_FAILED;
  }
  if (fd >= 0) close(fd);
  return rc;
}

// The ids a registry of the earlier layout lists (4096 bytes: a u32 count
// at 2048, then that many u32 ids); none for a layout not known here.
std::vector<uint32_t> IdsOfEarlierLayout(const unsigned char* bytes, size_t size) {
  std::vector<uint32_t> ids;
  if (bytes == nullptr || size != kEarlierRegistrySize) return ids;
  const uint32_t count = LoadUInt32(bytes + kEarlierRegistryCountOffset);
  for (uint32_t k = 1; k <= count && k <= kEarlierRegistryCapacity; ++k)
    ids.push_back(LoadUInt32(bytes + kEarlierRegistryCountOffset + 4 * static_cast<size_t>(k)));
  return ids;
}

}  // namespace

ssize_t WriteWithoutSigpipe(int fd, const void* data, size_t length) {
  sigset_t pipeSignal, previousMask, pendingBefore;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  sigpending(&pendingBefore);
  bool wasPending = sigismember(&pendingBefore, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipeSignal, &previousMask);
  ssize_t written;
  do {
    written = write(fd, data, length);
  } while (written < 0 && errno == EINTR);
  int savedErrno = errno;
  if (written < 0 && savedErrno == EPIPE && !wasPending) {
    // Take the SIGPIPE this write raised before the mask is restored.
    struct timespec noWait = {0, 0};
    while (sigtimedwait(&pipeSignal, nullptr, &noWait) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
  errno = savedErrno;
  return written;
}

CProcessNotify::CProcessNotify()
    : callback_(nullptr),
      callbackUser_(nullptr),
      tick_(nullptr),
      tickUser_(nullptr),
      wakeRead_(-1),
      wakeWrite_(-1),
      ownPid_(getpid()),
      registry_(nullptr),
      stop_(false),
      registered_(false),
      startState_(ListenerStart::kPending) {}

CProcessNotify::~CProcessNotify() {
  Unregister(0);
  Close();
  // The listener uses this object: it must be over before the object is.
  listener_.Stop(Thread::kNoTimeout);
  if (wakeRead_ >= 0) close(wakeRead_);
  if (wakeWrite_ >= 0) close(wakeWrite_);
}

// ---------------------------------------------------------------------------
// Registry

int CProcessNotify::Open(const char* name) {
  if (name == nullptr || *name == '\0') return IPC_BAD_ARG;
  if (registry_ != nullptr) return IPC_EXISTS;
  std::string channel = name;
  int rc = OpenOrCreateProcessMutex(registryLock_, LockNameOf(channel));
  if (rc != IPC_OK) return rc;
  rc = registryLock_.Lock();
  if (rc == IPC_OK) {
    ProcessMutexLockHolder hold(&registryLock_);
    rc = OpenRegistryLocked(SegmentNameOf(channel));
  }
  if (rc != IPC_OK) {
    registryLock_.Close();
    return rc;
  }
  name_ = channel;
  fifoPath_ = NotifyFifoPath(name_, static_cast<unsigned long>(ownPid_));
  return IPC_OK;
}

// Attaches the registry, creating it zero-filled when absent (also when a
// creator died between making the lock and the segment). A segment of
// another length at the name is another layout's (an earlier build's): made
// anew once no process has it attached, refused while one does.
int CProcessNotify::OpenRegistryLocked(const std::string& segmentName) {
  int rc = registrySegment_.Open(segmentName);
  if (rc == IPC_OK && registrySegment_.GetSegmentSize() != kNotifyRegistrySize) {
    if (!registrySegment_.DiscardOtherLayout(
            "registry of the processes that use the module", segmentName,
            IdsOfEarlierLayout(static_cast<const unsigned char*>(registrySegment_.GetAddress()),
                               registrySegment_.GetSegmentSize())))
      return IPC_BAD_ARG;
    rc = IPC_ABSENT;
  }
  if (rc != IPC_OK) {
    rc = registrySegment_.Create(segmentName, kNotifyRegistrySize);
    if (rc != IPC_OK) return rc;
    memset(registrySegment_.GetAddress(), 0, kNotifyRegistrySize);
  }
  registry_ = static_cast<unsigned char*>(registrySegment_.GetAddress());
  // Created by a process that ended before it marked it: still empty.
  if (LoadUInt32(registry_ + kNotifyRegistryMarkOffset) == 0 &&
      LoadUInt32(registry_ + kNotifyRegistryCountOffset) == 0)
    StoreUInt32(registry_ + kNotifyRegistryMarkOffset, kNotifyRegistryMark);
  return IPC_OK;
}

// The count as stored; false when it cannot be one (damaged registry).
bool CProcessNotify::ReadCount(uint32_t* count) const {
  *count = LoadUInt32(registry_ + kNotifyRegistryCountOffset);
  return LoadUInt32(registry_ + kNotifyRegistryMarkOffset) == kNotifyRegistryMark &&
         *count <= kNotifyRegistryCapacity;
}

uint32_t CProcessNotify::CountOrRepair() {
  uint32_t count = 0;
  if (ReadCount(&count)) return count;
  // Nothing in it can be trusted: every process that is registered enters
  // itself again at its listener's next tick.
  MessageLogger::GetInstance().Warn(
      "the registry of the processes that use the module (%s) was damaged (mark %08x, count "
      "%u): it is made anew, and each process enters itself again",
      SegmentNameOf(name_).c_str(), LoadUInt32(registry_ + kNotifyRegistryMarkOffset), count);
  memset(registry_, 0, kNotifyRegistrySize);
  StoreUInt32(registry_ + kNotifyRegistryMarkOffset, kNotifyRegistryMark);
  return 0;
}

int CProcessNotify::LockRegistry(uint32_t lockWaitMs) {
  return lockWaitMs == 0 ? registryLock_.Lock() : registryLock_.LockWithin(lockWaitMs);
}

unsigned char* CProcessNotify::EntryAddress(uint32_t k) const {
  return registry_ + kNotifyRegistryEntriesOffset + kNotifyRegistryEntrySize * (k - 1);
}

CProcessNotify::Entry CProcessNotify::EntryAt(uint32_t k) const {
  const unsigned char* entry = EntryAddress(k);
  return {LoadUInt32(entry),
          LoadUInt32(entry + 4) | static_cast<uint64_t>(LoadUInt32(entry + 8)) << 32};
}

// Removes entry k (1-based, within the count); the later ones move down.
void CProcessNotify::RemoveEntryAt(uint32_t k) {
  uint32_t count = LoadUInt32(registry_ + kNotifyRegistryCountOffset);
  unsigned char* entry = EntryAddress(k);
  memmove(entry, entry + kNotifyRegistryEntrySize,
          kNotifyRegistryEntrySize * static_cast<size_t>(count - k));
  memset(EntryAddress(count), 0, kNotifyRegistryEntrySize);
  StoreUInt32(registry_ + kNotifyRegistryCountOffset, count - 1);
}

bool CProcessNotify::RemoveEntry(uint32_t pid) {
  uint32_t count = 0;
  if (!ReadCount(&count)) return false;
  for (uint32_t k = 1; k <= count; ++k) {
    if (EntryAt(k).pid == pid) {
      RemoveEntryAt(k);
      return true;
    }
  }
  return false;
}

void CProcessNotify::DropDeadProcess(uint32_t k) {
  const uint32_t pid = EntryAt(k).pid;
  if (IsUsablePid(pid)) UnlinkIfOwnFifo(NotifyFifoPath(name_, pid));
  RemoveEntryAt(k);
}

int CProcessNotify::CountLiveProcesses(uint32_t* count, uint32_t lockWaitMs) {
  if (count == nullptr) return IPC_BAD_ARG;
  *count = 0;
  if (registry_ == nullptr) return IPC_NOT_OPEN;
  int rc = LockRegistry(lockWaitMs);
  if (rc != IPC_OK) return rc;
  ProcessMutexLockHolder hold(&registryLock_);
  uint32_t entries = 0;
  const bool damaged = !ReadCount(&entries);
  entries = CountOrRepair();
  // A registry made anew lists nobody until the processes enter themselves
  // again: while another process has it attached, this one is not alone.
  if (damaged && registrySegment_.GetAttachCount() > 1) {
    *count = 1;
    return IPC_OK;
  }
  uint32_t live = 0;
  // Whether a process is alive is the system's to say: a live process that
  // is busy or not listening yet must never be dropped. One that has the id
  // of a registered process that ended is not that process.
  for (uint32_t k = entries; k >= 1; --k) {
    const Entry entry = EntryAt(k);
    if (IsSameLiveProcess(entry.pid, entry.start)) {
      ++live;
    } else {
      DropDeadProcess(k);
    }
  }
  if (live == 0) RemoveChannelFifos();
  *count = live;
  return IPC_OK;
}

void CProcessNotify::RemoveChannelFifos() {
  std::string directory = NotifyFifoDirectory();
  struct stat info;
  if (lstat(WithoutTrailingSlash(directory).c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
      info.st_uid != geteuid())
    return;
  DIR* dir = opendir(directory.c_str());
  if (dir == nullptr) return;
  std::string stem = name_ + "_";
  std::vector<std::string> stale;
  while (struct dirent* entry = readdir(dir)) {
    std::string file = entry->d_name;
    if (file.size() == stem.size() + 8 && file.compare(0, stem.size(), stem) == 0)
      stale.push_back(directory + file);
  }
  closedir(dir);
  for (const std::string& path : stale) UnlinkIfOwnFifo(path);
}

int CProcessNotify::Register() {
  if (registered_) return IPC_EXISTS;
  if (registry_ == nullptr) return IPC_NOT_OPEN;
  // A listener left from an earlier registration may still be in a callback
  // that waits for the registry lock: let it end before taking the lock.
  listener_.Stop(Thread::kNoTimeout);
  int rc = registryLock_.Lock();
  if (rc != IPC_OK) return rc;
  ProcessMutexLockHolder hold(&registryLock_);
  uint32_t count = CountOrRepair();
  // Entered only once the listener has its FIFO open, so a sender never
  // finds a registered process that cannot take a frame.
  if (StartListener() != IPC_OK) return IPC_SYS_FAILED;
  // An entry of this id may be left from a dead process that had it: it
  // gives way to this process's own, or every frame would come twice.
  const uint32_t own = static_cast<uint32_t>(ownPid_);
  while (RemoveEntry(own)) --count;
  if (count >= kNotifyRegistryCapacity) {
    StopListenerThread(kListenerStopMs);
    UnlinkIfOwnFifo(fifoPath_);
    return IPC_TABLE_FULL;
  }
  AppendOwnEntry(count);
  registered_ = true;
  return IPC_OK;
}

void CProcessNotify::AppendOwnEntry(uint32_t count) {
  const uint64_t start = ProcessStartTime(ownPid_);
  unsigned char* entry = EntryAddress(count + 1);
  StoreUInt32(entry, static_cast<uint32_t>(ownPid_));
  StoreUInt32(entry + 4, static_cast<uint32_t>(start));
  StoreUInt32(entry + 8, static_cast<uint32_t>(start >> 32));
  StoreUInt32(registry_ + kNotifyRegistryCountOffset, count + 1);
}

int CProcessNotify::KeepRegistered() {
  if (!registered_ || registry_ == nullptr) return IPC_OK;
  // Never waits: a holder that is stopped is passed by until the next tick.
  if (registryLock_.TryLock() != IPC_OK) return IPC_OK;
  ProcessMutexLockHolder hold(&registryLock_);
  const uint32_t count = CountOrRepair();
  for (uint32_t k = 1; k <= count; ++k)
    if (EntryAt(k).pid == static_cast<uint32_t>(ownPid_)) return IPC_EXISTS;
  if (count >= kNotifyRegistryCapacity) return IPC_TABLE_FULL;
  AppendOwnEntry(count);
  return IPC_OK;
}

int CProcessNotify::Unregister(pid_t pid, uint32_t lockWaitMs) {
  if (pid < 0) return IPC_BAD_ARG;
  bool own = pid == 0 || pid == ownPid_;
  if (own && !registered_) return IPC_OK;
  if (registry_ == nullptr) return IPC_NOT_OPEN;
  const int result = LockRegistry(lockWaitMs);
  // Without the lock, the own entry stays: it names a process that ended
  // once this one has, which every reader drops.
  if (result != IPC_OK && !own) return result;
  if (result == IPC_OK) {
    ProcessMutexLockHolder hold(&registryLock_);
    CountOrRepair();
    // The count only goes down for an id that was there.
    RemoveEntry(static_cast<uint32_t>(own ? ownPid_ : pid));
  }
  // Nobody sends to this process any more; the listener can go.
  StopListenerThread(kListenerStopMs);
  UnlinkIfOwnFifo(fifoPath_);
  registered_ = false;
  return result;
}

int CProcessNotify::GetProcessCount() {
  if (registry_ == nullptr) return IPC_NOT_OPEN;
  int rc = registryLock_.Lock();
  if (rc != IPC_OK) return rc;
  ProcessMutexLockHolder hold(&registryLock_);
  uint32_t count = 0;
  return ReadCount(&count) ? static_cast<int>(count) : INT_MAX;
}

int CProcessNotify::Close() {
  if (registered_) Unregister(0);
  if (registry_ != nullptr) {
    bool locked = registryLock_.Lock() == IPC_OK;
    uint32_t count = 0;
    // The registry goes with the last process that has it attached; one
    // that is just opening it keeps it.
    bool remove = locked && ReadCount(&count) && count == 0 &&
                  registrySegment_.GetAttachCount() == 1;
    if (remove) {
      registrySegment_.Destroy();
      registryLock_.Destroy();
    } else {
      if (locked) registryLock_.Unlock();
      registryLock_.Close();
      registrySegment_.Detach();
    }
  }
  registry_ = nullptr;
  name_.clear();
  fifoPath_.clear();
  return IPC_OK;
}

// ---------------------------------------------------------------------------
// Sending

int CProcessNotify::Send(pid_t pid, const void* payload, size_t length,
                         const KeepWaiting& keepWaiting) {
  if (payload == nullptr || length == 0 || length > kNotifyMaxPayload || pid < 0 ||
      pid == ownPid_)
    return IPC_BAD_ARG;
  if (registry_ == nullptr) return IPC_NOT_OPEN;
  unsigned char frame[kNotifyFrameHeaderSize + kNotifyMaxPayload];
  StoreUInt32(frame, static_cast<uint32_t>(length));
  memcpy(frame + kNotifyFrameHeaderSize, payload, length);
  size_t frameLength = kNotifyFrameHeaderSize + length;

  // The receivers are read under the registry's lock and written to without
  // it: a sender that is stopped while it writes holds back no other
  // sender, nor any start.
  std::vector<Entry> targets;
  {
    int rc = IPC_NOT_OPEN;
    if (!keepWaiting) {
      rc = registryLock_.Lock();
    } else {
      do {
        rc = registryLock_.LockWithin(kLockRoundMs);
      } while (rc == IPC_NOT_OPEN && registryLock_.IsOpen() && keepWaiting());
    }
    if (rc != IPC_OK) return rc;
    ProcessMutexLockHolder hold(&registryLock_);
    const uint32_t count = CountOrRepair();
    // Newest registration first.
    for (uint32_t k = count; k >= 1; --k) {
      const Entry target = EntryAt(k);
      if (target.pid == static_cast<uint32_t>(ownPid_)) continue;
      if (pid != 0 && target.pid != static_cast<uint32_t>(pid)) continue;
      targets.push_back(target);
      if (pid != 0) break;
    }
  }
  std::vector<Entry> dead;
  for (const Entry& target : targets)
    if (DeliverTo(target, frame, frameLength) == Delivery::kDead) dead.push_back(target);
  if (dead.empty()) return IPC_OK;
  if (registryLock_.LockWithin(kLockRoundMs) != IPC_OK) return IPC_OK;
  ProcessMutexLockHolder hold(&registryLock_);
  uint32_t count = 0;
  if (!ReadCount(&count)) return IPC_OK;
  // Where each one stands now; the entry of a process that registered
  // under the same id meanwhile is another one.
  for (const Entry& target : dead) {
    if (IsSameLiveProcess(target.pid, target.start)) continue;
    for (uint32_t k = count; k >= 1; --k) {
      const Entry entry = EntryAt(k);
      if (entry.pid == target.pid && entry.start == target.start) {
        DropDeadProcess(k);
        --count;
        break;
      }
    }
  }
  return IPC_OK;
}

CProcessNotify::Delivery CProcessNotify::DeliverTo(const Entry& target,
                                                   const unsigned char* frame,
                                                   size_t frameLength) {
  if (!IsUsablePid(target.pid)) return Delivery::kDead;
  std::string path = NotifyFifoPath(name_, target.pid);
  for (int attempt = 0; attempt < kProbeAttempts; ++attempt) {
    // Non-blocking: the open fails at once when nobody reads the FIFO.
    int fd = OpenOwnFifoAt(path, O_WRONLY);
    if (fd >= 0) {
      bool written = false;
      // A full FIFO (a receiver that stopped reading) is given the same
      // bounded time as an unreachable one.
      for (int tries = 0; tries < kProbeAttempts; ++tries) {
        ssize_t n = WriteWithoutSigpipe(fd, frame, frameLength);
        if (n == static_cast<ssize_t>(frameLength)) {
          written = true;
          break;
        }
        if (n >= 0 || errno != EAGAIN) break;
        usleep(kProbePauseUs);
      }
      close(fd);
      if (written) return Delivery::kDone;
      return IsSameLiveProcess(target.pid, target.start) ? Delivery::kUnreachable
                                                         : Delivery::kDead;
    }
    if (errno == EPERM) return Delivery::kUnreachable;  // not a FIFO of ours: never write to it
    if (!IsSameLiveProcess(target.pid, target.start)) return Delivery::kDead;
    usleep(kProbePauseUs);
  }
  return Delivery::kUnreachable;
}

// ---------------------------------------------------------------------------
// Listener

void CProcessNotify::SetCallback(Callback callback, void* user) {
  std::lock_guard<std::mutex> lock(callbackMutex_);
  callback_ = callback;
  callbackUser_ = user;
}

void CProcessNotify::SetTick(Tick tick, void* user) {
  std::lock_guard<std::mutex> lock(callbackMutex_);
  tick_ = tick;
  tickUser_ = user;
}

int CProcessNotify::CreateFifo() {
  if (fifoPath_.empty()) return IPC_SYS_FAILED;
  if (EnsurePrivateDirectory(NotifyFifoDirectory()) != IPC_OK) return IPC_SYS_FAILED;
  // Whatever sits at the own path was left by an earlier process of this
  // id; its unread frames are not ours.
  if (unlink(fifoPath_.c_str()) != 0 && errno != ENOENT) return IPC_SYS_FAILED;
  if (mkfifo(fifoPath_.c_str(), kIpcObjectMode) != 0 && errno != EEXIST) return IPC_SYS_FAILED;
  struct stat info;
  if (lstat(fifoPath_.c_str(), &info) != 0 || !IsOwnFifo(info)) return IPC_SYS_FAILED;
  // The mode is set outright: the host's umask stays as it is.
  if (chmod(fifoPath_.c_str(), kIpcObjectMode) != 0) return IPC_SYS_FAILED;
  // A frame must fit one atomic write, or frames of two senders could mix.
  errno = 0;
  long atomicLimit = pathconf(fifoPath_.c_str(), _PC_PIPE_BUF);
  if (atomicLimit == -1 && errno != 0) return IPC_SYS_FAILED;
  if (atomicLimit != -1 &&
      atomicLimit < static_cast<long>(kNotifyFrameHeaderSize + kNotifyMaxPayload))
    return IPC_SYS_FAILED;
  return IPC_OK;
}

// Read and write, so the FIFO never reads as ended while no sender has it
// open, and frames written between two reads stay in it.
int CProcessNotify::OpenOwnFifo() {
  const int fifo = OpenOwnFifoAt(fifoPath_, O_RDWR);
  // Room for the news of a long while: a process that is stopped for
  // seconds finds what came meanwhile when it goes on. Where the system
  // allows less, the FIFO keeps what it has.
  if (fifo >= 0) (void)fcntl(fifo, F_SETPIPE_SZ, kNotifyFifoRoom);
  return fifo;
}

void CProcessNotify::ReportListenerStart(ListenerStart state) {
  {
    std::lock_guard<std::mutex> lock(startMutex_);
    startState_ = state;
  }
  startSignal_.notify_all();
}

int CProcessNotify::StartListener() {
  if (wakeRead_ < 0) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return IPC_SYS_FAILED;
    wakeRead_ = fds[0];
    wakeWrite_ = fds[1];
  }
  // A previous run must be over before the flags are set for a new one.
  listener_.Stop(Thread::kNoTimeout);
  DrainWakePipe();
  stop_ = false;
  {
    std::lock_guard<std::mutex> lock(startMutex_);
    startState_ = ListenerStart::kPending;
  }
  if (listener_.Start(&CProcessNotify::ListenThread, &CProcessNotify::StopListener, this) != 0)
    return IPC_SYS_FAILED;
  ListenerStart state;
  {
    std::unique_lock<std::mutex> lock(startMutex_);
    startSignal_.wait(lock, [this] { return startState_ != ListenerStart::kPending; });
    state = startState_;
  }
  if (state != ListenerStart::kReady) {
    listener_.Stop(Thread::kNoTimeout);
    return IPC_SYS_FAILED;
  }
  return IPC_OK;
}

void CProcessNotify::StopListenerThread(uint32_t timeoutMs) { listener_.Stop(timeoutMs); }

bool CProcessNotify::StopListening(uint32_t timeoutMs) {
  listener_.Stop(timeoutMs);
  return listener_.Wait(0);
}

bool CProcessNotify::StopListener(void* channel) {
  auto* self = static_cast<CProcessNotify*>(channel);
  if (self == nullptr) return false;
  self->stop_ = true;
  if (self->wakeWrite_ >= 0) {
    unsigned char wake = 1;
    ssize_t n = write(self->wakeWrite_, &wake, 1);
    (void)n;  // a full pipe already wakes the listener
  }
  // The listener ends by itself now; the caller waits for it and joins.
  return false;
}

void CProcessNotify::DrainWakePipe() {
  if (wakeRead_ < 0) return;
  unsigned char sink[64];
  while (read(wakeRead_, sink, sizeof sink) > 0) {
  }
}

void* CProcessNotify::ListenThread(Thread::ParameterBlock* params) {
  if (params == nullptr || params->thread == nullptr || params->user == nullptr) return nullptr;
  auto* self = static_cast<CProcessNotify*>(params->user);
  int fifo = self->CreateFifo() == IPC_OK ? self->OpenOwnFifo() : -1;
  if (fifo < 0) {
    UnlinkIfOwnFifo(self->fifoPath_);
    self->ReportListenerStart(ListenerStart::kFailed);
    return nullptr;
  }
  params->thread->MarkRunning();
  self->ReportListenerStart(ListenerStart::kReady);
  self->Listen(fifo);
  close(fifo);
  params->thread->MarkFinished(0);
  return nullptr;
}

void CProcessNotify::Listen(int fifo) {
  // Bytes read but not yet delivered: frames may arrive split or several
  // in one read.
  std::vector<unsigned char> pending;
  unsigned char chunk[4096];
  while (!stop_) {
    struct pollfd fds[2] = {{fifo, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
    if (poll(fds, 2, kNotifyTickMs) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) DrainWakePipe();
    if (stop_) break;
    if ((fds[0].revents & (POLLERR | POLLNVAL)) != 0) break;
    if ((fds[0].revents & POLLIN) == 0) {
      RunTick();
      continue;
    }
    ssize_t got = read(fifo, chunk, sizeof chunk);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      break;
    }
    pending.insert(pending.end(), chunk, chunk + got);
    const size_t used =
        SplitNotifyFrames(pending.data(), pending.size(), [this](const unsigned char* payload,
                                                                 size_t length) {
          if (stop_) return false;
          Deliver(payload, length);
          return true;
        });
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(used));
    if (!stop_) RunTick();
  }
}

void CProcessNotify::RunTick() {
  // A process whose entry went with a damaged registry is heard again.
  KeepRegistered();
  Tick tick;
  void* user;
  {
    std::lock_guard<std::mutex> lock(callbackMutex_);
    tick = tick_;
    user = tickUser_;
  }
  if (tick == nullptr) return;
  try {
    tick(user);
  } catch (...) {
    // As for a frame: the listener goes on.
  }
}

size_t SplitNotifyFrames(const unsigned char* bytes, size_t size,
                         const std::function<bool(const unsigned char*, size_t)>& deliver) {
  size_t used = 0;
  while (size - used >= kNotifyFrameHeaderSize) {
    const uint32_t length = LoadUInt32(bytes + used);
    // Not a frame of this channel: what is buffered cannot be trusted.
    if (length == 0 || length > kNotifyMaxPayload) return size;
    if (size - used < kNotifyFrameHeaderSize + length) break;
    if (!deliver(bytes + used + kNotifyFrameHeaderSize, length)) break;
    used += kNotifyFrameHeaderSize + length;
  }
  return used;
}

void CProcessNotify::Deliver(const unsigned char* payload, size_t length) {
  // Receivers read their packet's own length from the payload; zeros behind
  // a short frame keep such a read inside this buffer.
  unsigned char buffer[kNotifyMaxPayload] = {};
  memcpy(buffer, payload, length);
  Callback callback;
  void* user;
  {
    std::lock_guard<std::mutex> lock(callbackMutex_);
    callback = callback_;
    user = callbackUser_;
  }
  if (callback == nullptr) return;
  try {
    callback(user, buffer);
  } catch (...) {
    // A failing receiver must not end the listener, nor the host with it.
  }
}
