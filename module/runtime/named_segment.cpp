#include "named_segment.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>

#include "ipc_codes.h"
#include "ipc_names.h"
#include "ipc_test_seams.h"
#include "message_logger.h"

namespace {

// How long an opener waits for a maker that is alive to finish; setting up
// takes microseconds, so only a maker that is stopped runs into it.
constexpr int64_t kSetUpWaitNs = 2000LL * 1000 * 1000;
constexpr long kSetUpPollNs = 100 * 1000;
// Linux never gives a process id above this (PID_MAX_LIMIT).
constexpr uint32_t kLargestProcessId = 4194304;

// The segments this process has attached. A segment is attached once, so
// that a lock in it has one address in the process (which is also where
// ThreadSanitizer knows it).
struct SegmentTable {
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  std::vector<NamedSegment*> segments;
};

SegmentTable& Table();

void TakeTableForFork() { pthread_mutex_lock(&Table().lock); }
void ReleaseTableAfterFork() { pthread_mutex_unlock(&Table().lock); }

// Never destroyed: threads of the host may still lock while the process
// exits. The fork handlers keep a child from inheriting the table locked.
SegmentTable& Table() {
  static SegmentTable& table = *[] {
    SegmentTable* made = new SegmentTable;
    pthread_atfork(TakeTableForFork, ReleaseTableAfterFork, ReleaseTableAfterFork);
    return made;
  }();
  return table;
}

[[maybe_unused]] const SegmentTable& g_tableAtLoad = Table();

class TableHold {
 public:
  TableHold() { pthread_mutex_lock(&Table().lock); }
  ~TableHold() { pthread_mutex_unlock(&Table().lock); }
  TableHold(const TableHold&) = delete;
  TableHold& operator=(const TableHold&) = delete;
};

int64_t MonotonicNs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Attaches the segment of that id, or counts one more user of this
// process's attachment.
int Attach(const NamedSegmentKind& kind, int id, NamedSegment** attached) {
  TableHold hold;
  for (NamedSegment* segment : Table().segments) {
    if (segment->id != id) continue;
    if (segment->kind != &kind) return IPC_BAD_ARG;
    ++segment->users;
    *attached = segment;
    return IPC_OK;
  }
  void* base = shmat(id, nullptr, 0);
  // Removed since it was found: as if it had not been.
  if (base == reinterpret_cast<void*>(-1))
    return errno == EINVAL || errno == EIDRM ? IPC_ABSENT : IPC_SYS_FAILED;
  NamedSegment* segment = new NamedSegment{id, static_cast<unsigned char*>(base), &kind, 1};
  Table().segments.push_back(segment);
  *attached = segment;
  return IPC_OK;
}

// Sets the segment up when this process is the one to: its maker, or the
// first to find that its maker died before it finished.
bool SetUpIfFirst(const NamedSegmentKind& kind, NamedSegment* segment, uint32_t expected) {
  uint32_t* state = NamedSegmentWord(segment, kNamedSegmentStateOffset);
  const uint32_t self = static_cast<uint32_t>(getpid());
  if (!__atomic_compare_exchange_n(state, &expected, self, false, __ATOMIC_ACQ_REL,
                                   __ATOMIC_ACQUIRE))
    return false;
  memset(segment->base + sizeof(uint32_t), 0, kind.size - sizeof(uint32_t));
  kind.setUp(segment->base);
  __atomic_store_n(state, kind.readyMark, __ATOMIC_RELEASE);
  return true;
}

bool IsAlive(pid_t pid) { return kill(pid, 0) == 0 || errno != ESRCH; }

int WaitUntilSetUp(const NamedSegmentKind& kind, NamedSegment* segment, pid_t creator) {
  const uint32_t* state = NamedSegmentWord(segment, kNamedSegmentStateOffset);
  const int64_t deadline = MonotonicNs() + kSetUpWaitNs;
  for (;;) {
    const uint32_t seen = __atomic_load_n(state, __ATOMIC_ACQUIRE);
    if (seen == kind.readyMark) return IPC_OK;
    if (seen > kLargestProcessId) return IPC_BAD_ARG;
    const pid_t maker = seen != 0 ? static_cast<pid_t>(seen) : creator;
    if (!IsAlive(maker) && SetUpIfFirst(kind, segment, seen)) return IPC_OK;
    if (MonotonicNs() > deadline) return IPC_SYS_FAILED;
    struct timespec pause = {0, kSetUpPollNs};
    nanosleep(&pause, nullptr);
  }
}

}  // namespace

int FindNamedSegmentAt(const NamedSegmentKind& kind, int32_t key, NamedSegment** found) {
  const int id = shmget(key, 0, 0);
  if (id == -1) return errno == ENOENT ? IPC_ABSENT : IPC_SYS_FAILED;
  struct ipc_perm perm;
  struct shmid_ds status;
  // One that went, or cannot be read, is not the user's: the user's own go
  // only under the key lock, and the user may read them.
  if (!ReadSegmentStatus(id, &perm, &status)) return kIpcKeyTakenByOtherUser;
  // Whoever else could write it could hold our lock or let two of our
  // processes in at once.
  const int whose = StepCodeOfIpcObject(perm);
  if (whose != IPC_OK) return whose;
  if (status.shm_segsz != kind.size) return IPC_BAD_ARG;
  NamedSegment* segment = nullptr;
  int rc = Attach(kind, id, &segment);
  if (rc != IPC_OK) return rc;
  rc = WaitUntilSetUp(kind, segment, status.shm_cpid);
  if (rc != IPC_OK) {
    ReleaseNamedSegment(segment);
    return rc;
  }
  *found = segment;
  return IPC_OK;
}

int MakeNamedSegmentAt(const NamedSegmentKind& kind, int32_t key, NamedSegment** made) {
  const int id = shmget(key, kind.size, IPC_CREAT | IPC_EXCL | kIpcObjectMode);
  if (id == -1) {
    if (errno != EEXIST) {
      LogSegmentNotMade(kind.size, errno);
      return IPC_SYS_FAILED;
    }
    return IsOwnSegmentAt(key) ? IPC_EXISTS : kIpcKeyTakenByOtherUser;
  }
  NoteIpcObjectCreated('m', key, id);
  NamedSegment* segment = nullptr;
  if (Attach(kind, id, &segment) != IPC_OK) {
    shmctl(id, IPC_RMID, nullptr);
    return IPC_SYS_FAILED;
  }
  if (!SetUpIfFirst(kind, segment, 0) && WaitUntilSetUp(kind, segment, getpid()) != IPC_OK) {
    ReleaseNamedSegment(segment);
    return IPC_SYS_FAILED;
  }
  *made = segment;
  return IPC_OK;
}

bool ReadSegmentStatus(int id, struct ipc_perm* perm, struct shmid_ds* status) {
  struct shmid_ds own;
  struct shmid_ds* into = status != nullptr ? status : &own;
  if (shmctl(id, IPC_STAT, into) != 0) {
    // Another user's segment that this user may not read: the system shows
    // its owner to everybody, by its place in the table.
    if (errno != EACCES) return false;
    bool found = false;
    for (int mask : {0x7FFF, 0xFFFFFF})
      if (!found && shmctl(id & mask, SHM_STAT_ANY, into) == id) found = true;
    if (!found) return false;
  }
  *perm = into->shm_perm;
  return true;
}

void LogSegmentNotMade(size_t size, int error) {
  if (error != ENOSPC) {
    MessageLogger::GetInstance().Warn("could not make a shared memory segment of %zu bytes: %s",
                                      size, strerror(error));
    return;
  }
  // Both the table of segments and the shared memory as a whole answer
  // ENOSPC when full; the system's own counts tell which.
  long limit = -1, segments = 0;
  std::ifstream("/proc/sys/kernel/shmmni") >> limit;
  std::ifstream table("/proc/sysvipc/shm");
  std::string line;
  std::getline(table, line);  // the header
  while (std::getline(table, line)) ++segments;
  if (limit >= 0 && segments >= limit) {
    MessageLogger::GetInstance().Warn(
        "could not make a shared memory segment: the system's table of shared memory segments "
        "is full (%ld segments, the limit kernel.shmmni); raise kernel.shmmni (sysctl) or end "
        "programs that keep segments",
        segments);
  } else {
    long pages = -1;
    std::ifstream("/proc/sys/kernel/shmall") >> pages;
    MessageLogger::GetInstance().Warn(
        "could not make a shared memory segment of %zu bytes: the system's shared memory is "
        "used up (the limit kernel.shmall, %ld pages); raise kernel.shmall (sysctl) or end "
        "programs that keep segments",
        size, pages);
  }
}

bool IsOwnSegmentAt(int32_t key) {
  const int id = shmget(key, 0, 0);
  struct ipc_perm perm;
  return id != -1 && ReadSegmentStatus(id, &perm, nullptr) &&
         WhoseIpcObject(perm) != IpcObjectOwner::kOtherUser;
}

int FindNamedSegment(const NamedSegmentKind& kind, const std::string& name, NamedSegment** found) {
  return WithUserIpcKey(name, [&](int32_t key) { return FindNamedSegmentAt(kind, key, found); });
}

int MakeNamedSegment(const NamedSegmentKind& kind, const std::string& name, NamedSegment** made) {
  return WithUserIpcKey(name, [&](int32_t key) { return MakeNamedSegmentAt(kind, key, made); });
}

int FindOrMakeNamedSegment(const NamedSegmentKind& kind, const std::string& name,
                           NamedSegment** segment) {
  return WithUserIpcKey(name, [&](int32_t key) {
    int rc = FindNamedSegmentAt(kind, key, segment);
    if (rc != IPC_ABSENT) return rc;
    rc = MakeNamedSegmentAt(kind, key, segment);
    // Made by a process of the user that took no key lock (an older build).
    if (rc == IPC_EXISTS) rc = FindNamedSegmentAt(kind, key, segment);
    return rc;
  });
}

void ReleaseNamedSegment(NamedSegment* segment) {
  if (segment == nullptr) return;
  TableHold hold;
  if (--segment->users > 0) return;
  std::vector<NamedSegment*>& segments = Table().segments;
  for (size_t i = 0; i < segments.size(); ++i) {
    if (segments[i] != segment) continue;
    segments.erase(segments.begin() + static_cast<long>(i));
    break;
  }
  if (segment->kind->forget != nullptr) segment->kind->forget(segment->base);
  shmdt(segment->base);
  delete segment;
}

int RemoveNamedSegment(NamedSegment* segment) {
  IpcRemovalHold hold;
  uint32_t* gone = NamedSegmentWord(segment, kNamedSegmentGoneOffset);
  __atomic_store_n(gone, 1u, __ATOMIC_RELEASE);
  if (shmctl(segment->id, IPC_RMID, nullptr) != 0 && errno != EINVAL && errno != EIDRM) {
    __atomic_store_n(gone, 0u, __ATOMIC_RELEASE);
    return IPC_SYS_FAILED;
  }
  return IPC_OK;
}

bool IsNamedSegmentGone(const NamedSegment* segment) {
  return __atomic_load_n(NamedSegmentWord(segment, kNamedSegmentGoneOffset), __ATOMIC_ACQUIRE) != 0;
}
