#include "process_mutex.h"

#include <errno.h>
#include <linux/futex.h>
#include <sys/ipc.h>
#include <sys/syscall.h>
#include <sys/sem.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "ipc_names.h"
#include "ipc_test_seams.h"
#include "named_segment.h"
#include "thread_number.h"

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace {

// A lock's segment: the common words; how many wait; the word its sleepers
// wait on, counted up by each wake; whether somebody may sleep on it; the
// takes so far, counted by each holder (a holder of an older layout leaves
// it alone); the mutex.
constexpr size_t kLockWaitingOffset = kNamedSegmentFirstFree;
constexpr size_t kLockWakeOffset = kNamedSegmentFirstFree + 4;
constexpr size_t kLockSleepersOffset = kNamedSegmentFirstFree + 8;
constexpr size_t kLockTakesOffset = kNamedSegmentFirstFree + 12;
constexpr size_t kLockMutexOffset = 24;
static_assert(kLockTakesOffset + 4 <= kLockMutexOffset, "the words lie before the mutex");
constexpr size_t kLockSegmentSize = kLockMutexOffset + sizeof(pthread_mutex_t);
static_assert(kLockMutexOffset % alignof(pthread_mutex_t) == 0, "the mutex is aligned");
// "VOL2": a lock of this layout, set up.
constexpr uint32_t kLockReady = 0x564F4C32;

pthread_mutex_t* MutexIn(unsigned char* base) {
  return reinterpret_cast<pthread_mutex_t*>(base + kLockMutexOffset);
}

pthread_mutex_t* MutexOf(const NamedSegment* segment) { return MutexIn(segment->base); }

void SetUpLock(unsigned char* base) {
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_NORMAL);
  pthread_mutex_init(MutexIn(base), &attributes);
  pthread_mutexattr_destroy(&attributes);
}

// The mutex itself lives on for the other processes; ThreadSanitizer only
// forgets it here, as another segment may come to this address.
void ForgetLock(unsigned char* base) {
#if defined(__SANITIZE_THREAD__)
  __tsan_mutex_destroy(MutexIn(base), 0);
#else
  (void)base;
#endif
}

const NamedSegmentKind kLockKind = {kLockSegmentSize, kLockReady, SetUpLock, ForgetLock};

// Linux leaves this union to the caller.
union semun {
  int val;
  struct semid_ds* buf;
  unsigned short* array;
};

std::atomic<uint32_t> g_lockWaitMs{kProcessLockWaitMs};

// Forks this process went through: a forked child's thread has the id of
// the parent's thread that forked, but none of its locks.
std::atomic<uint32_t> g_forks{0};
void CountFork() { g_forks.fetch_add(1, std::memory_order_relaxed); }
[[maybe_unused]] const bool g_forkCounted = pthread_atfork(nullptr, nullptr, CountFork) == 0;

// Which thread holds a lock, as a number no other thread of the process
// is ever given: a pthread_t is that of a thread that ended as soon as a
// new thread gets its stack, and a thread that ends holding a lock leaves
// it to the next taker, whoever that is, while the owner fields still name
// it. A forked child's thread keeps its parent's number; the fork count
// tells them apart.
std::atomic<uint64_t> g_lastThreadSerial{0};

ThreadNumber& ThreadSerials() {
  static ThreadNumber& serials = *new ThreadNumber;
  return serials;
}

uint64_t ThreadSerial() {
  ThreadNumber& serials = ThreadSerials();
  uintptr_t serial = serials.Get();
  if (serial == 0) {
    serial = static_cast<uintptr_t>(g_lastThreadSerial.fetch_add(1, std::memory_order_relaxed) + 1);
    serials.Set(serial);
  }
  return serial;
}

int64_t MonotonicNs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

enum class Take { kTaken, kBusy, kTimedOut, kGone, kFailed };

// How often a lock found gone is looked for again before a take gives up:
// in one look, and in one take.
constexpr int kReopenAttempts = 100;
constexpr int kMostReopensInAWait = 1000;
constexpr int kMostReopensInATry = 3;

// A sleeper looks at the mutex at least this often: the system wakes
// nobody when a holder dies, and a wake may go to a sleeper that died.
constexpr int64_t kSleepSliceNs = 50 * 1000 * 1000;
// How long a waiter that met a holder taking the lock again and again
// sleeps without asking to be woken: first, and at most (doubling), for
// each process waiting when it came (up to kMostCountedWaiters), so that
// together they look about as often as one would.
constexpr int64_t kFirstBackoffNs = 500 * 1000;
constexpr int64_t kLastBackoffNs = 2000 * 1000;
// How long a waiter leaves such a holder be, for each process waiting when
// it came: a take by another process moves the whole call's caches to
// another processor.
constexpr int64_t kTurnNs = 10 * 1000 * 1000;
constexpr uint32_t kMostCountedWaiters = 8;

// Sleeps for that long, or until the deadline (-1: none); on the lock's
// wake word, while it reads `seen`, when a wake is asked for. True when a
// wake ended the sleep (or came before it).
bool Sleep(uint32_t* word, uint32_t seen, int64_t sleepNs, int64_t deadlineNs) {
  if (deadlineNs >= 0) sleepNs = std::min(sleepNs, deadlineNs - MonotonicNs());
  if (sleepNs <= 0) return false;
  const struct timespec pause = {static_cast<time_t>(sleepNs / 1000000000),
                                 static_cast<long>(sleepNs % 1000000000)};
  if (word == nullptr) {
    nanosleep(&pause, nullptr);
    return false;
  }
  return syscall(SYS_futex, word, FUTEX_WAIT, seen, &pause, nullptr, 0) == 0 || errno == EAGAIN;
}

// Waits for the mutex of a lock that somebody holds. The mutex is only
// ever tried, never waited for inside the thread library, whose every
// release would then wake a sleeper while a holder that is running takes
// the lock again at once. A sleeper says so on the lock before it tries a
// last time and sleeps; a release that finds that said clears it and
// wakes one sleeper. Otherwise a waiter sleeps for a while without asking
// to be woken, longer each time, so that a holder that takes the lock again
// and again is not slowed by a wake on every release; it asks again at the
// end of each round. A holder that took the lock since the waiter last
// looked is busy: in its rounds the waiter does not try to cut in between
// its calls until its turn has come; one that did not take it again has
// let go, and the waiter tries at once. The last try before a sleep is
// made whatever the turn, so that no release goes unseen: among busy
// processes most hand-overs happen there. One who comes while others
// already wait starts with a round of its own. A sleeper that gets the
// mutex says it again, for those still asleep. The deadline is set on the
// first wait of a take and kept across a lock found again.
int WaitForMutex(const NamedSegment* segment, uint32_t timeoutMs, int64_t* deadlineNs) {
  pthread_mutex_t* mutex = MutexOf(segment);
  uint32_t* waiting = NamedSegmentWord(segment, kLockWaitingOffset);
  uint32_t* wake = NamedSegmentWord(segment, kLockWakeOffset);
  uint32_t* sleepers = NamedSegmentWord(segment, kLockSleepersOffset);
  const uint32_t* takes = NamedSegmentWord(segment, kLockTakesOffset);
  const bool bounded = timeoutMs != kProcessLockNoTimeout;
  const int64_t now = MonotonicNs();
  if (bounded && *deadlineNs < 0) *deadlineNs = now + static_cast<int64_t>(timeoutMs) * 1000000;
  const int64_t deadline = bounded ? *deadlineNs : -1;
  const uint32_t waiters = __atomic_add_fetch(waiting, 1u, __ATOMIC_RELAXED);
  const int64_t counted = std::min(waiters, kMostCountedWaiters);
  const int64_t turn = now + kTurnNs * counted;
  const int64_t firstBackoffNs = kFirstBackoffNs * counted;
  const int64_t lastBackoffNs = kLastBackoffNs * counted;
  uint32_t takesSeen = __atomic_load_n(takes, __ATOMIC_RELAXED);
  bool slept = false;
  bool mayTry = true;
  int64_t backoffNs = waiters > 1 ? firstBackoffNs : 0;
  int rc = EBUSY;
  for (;;) {
    if (mayTry) {
      rc = pthread_mutex_trylock(mutex);
      if (rc != EBUSY) break;
    }
    if (bounded && MonotonicNs() >= deadline) {
      rc = ETIMEDOUT;
      break;
    }
    if (backoffNs > 0) {
      Sleep(nullptr, 0, backoffNs, deadline);
      backoffNs = backoffNs * 2 <= lastBackoffNs ? backoffNs * 2 : 0;
    } else {
      const uint32_t seen = __atomic_load_n(wake, __ATOMIC_ACQUIRE);
      __atomic_store_n(sleepers, 1u, __ATOMIC_SEQ_CST);
      __atomic_thread_fence(__ATOMIC_SEQ_CST);
      rc = pthread_mutex_trylock(mutex);
      if (rc != EBUSY) break;
      takesSeen = __atomic_load_n(takes, __ATOMIC_RELAXED);
      if (Sleep(wake, seen, kSleepSliceNs, deadline)) backoffNs = firstBackoffNs;
    }
    const uint32_t takesNow = __atomic_load_n(takes, __ATOMIC_RELAXED);
    mayTry = takesNow == takesSeen || MonotonicNs() >= turn;
    takesSeen = takesNow;
    slept = true;
    // Removed meanwhile: on to the lock made anew, as its holder is the last.
    if (IsNamedSegmentGone(segment)) {
      rc = EIDRM;
      break;
    }
  }
  if (slept && (rc == 0 || rc == EOWNERDEAD)) __atomic_store_n(sleepers, 1u, __ATOMIC_RELAXED);
  __atomic_sub_fetch(waiting, 1u, __ATOMIC_RELAXED);
  return rc;
}

// Wakes every sleeper, to find the lock removed.
void WakeAllSleepers(const NamedSegment* segment) {
  uint32_t* wake = NamedSegmentWord(segment, kLockWakeOffset);
  __atomic_add_fetch(wake, 1u, __ATOMIC_RELEASE);
  syscall(SYS_futex, wake, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

// Marks the lock gone and removes it, and sends its sleepers on.
int RemoveLock(NamedSegment* segment) {
  const int rc = RemoveNamedSegment(segment);
  if (rc == IPC_OK) WakeAllSleepers(segment);
  return rc;
}

// Releases the mutex and wakes one sleeper when somebody may sleep.
void ReleaseMutex(const NamedSegment* segment) {
  pthread_mutex_unlock(MutexOf(segment));
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
  uint32_t* sleepers = NamedSegmentWord(segment, kLockSleepersOffset);
  if (__atomic_load_n(sleepers, __ATOMIC_RELAXED) == 0 ||
      __atomic_exchange_n(sleepers, 0u, __ATOMIC_SEQ_CST) == 0)
    return;
  uint32_t* wake = NamedSegmentWord(segment, kLockWakeOffset);
  __atomic_add_fetch(wake, 1u, __ATOMIC_RELEASE);
  syscall(SYS_futex, wake, FUTEX_WAKE, 1, nullptr, nullptr, 0);
}

Take TakeMutex(NamedSegment* segment, bool wait, uint32_t timeoutMs, int64_t* deadlineNs) {
  pthread_mutex_t* mutex = MutexOf(segment);
  int rc = pthread_mutex_trylock(mutex);
  if (rc == EBUSY && wait) {
    // Nobody waits for a lock that was removed: its holder is the last.
    if (IsNamedSegmentGone(segment)) return Take::kGone;
    rc = WaitForMutex(segment, timeoutMs, deadlineNs);
    if (rc == EIDRM) return Take::kGone;
  }
  if (rc == EOWNERDEAD) {
    // The holder died; what it guards is as it left it, as when the system
    // undid a dead holder's semaphore.
    pthread_mutex_consistent(mutex);
    rc = 0;
  }
  if (rc == ENOTRECOVERABLE) {
    // Nobody can ever take it again: it is made anew.
    RemoveLock(segment);
    return Take::kGone;
  }
  if (rc == ETIMEDOUT) return Take::kTimedOut;
  if (rc == EBUSY) return Take::kBusy;
  if (rc != 0) return Take::kFailed;
  if (IsNamedSegmentGone(segment)) {
    ReleaseMutex(segment);
    return Take::kGone;
  }
  // Only the holder writes it.
  uint32_t* takes = NamedSegmentWord(segment, kLockTakesOffset);
  __atomic_store_n(takes, __atomic_load_n(takes, __ATOMIC_RELAXED) + 1, __ATOMIC_RELAXED);
  return Take::kTaken;
}

}  // namespace

uint32_t ProcessLockWaitMs() { return g_lockWaitMs.load(std::memory_order_relaxed); }

void SetProcessLockWaitForTests(uint32_t milliseconds) {
  g_lockWaitMs.store(milliseconds == 0 ? kProcessLockWaitMs : milliseconds);
}


CProcessMutex::CProcessMutex()
    : current_(nullptr), created_(false) {}

CProcessMutex::~CProcessMutex() {
  std::lock_guard<std::mutex> hold(nameMutex_);
  // A lock still held stays attached: the holder's thread keeps it in its
  // list of robust mutexes until it lets go.
  for (NamedSegment* segment : attached_) {
    bool held = false;
    for (const Hold& hold : holds_)
      held = held || (hold.count.load() > 0 && hold.segment.load() == segment);
    if (!held) ReleaseNamedSegment(segment);
  }
}

CProcessMutex::Hold* CProcessMutex::OwnHold() const {
  const uint64_t self = ThreadSerial();
  const uint32_t forks = g_forks.load(std::memory_order_relaxed);
  for (Hold& hold : holds_)
    if (hold.thread.load(std::memory_order_relaxed) == self &&
        hold.forks.load(std::memory_order_relaxed) == forks &&
        hold.count.load(std::memory_order_relaxed) > 0)
      return &hold;
  return nullptr;
}

CProcessMutex::Hold* CProcessMutex::NewHold(NamedSegment* segment) {
  const uint64_t self = ThreadSerial();
  const uint32_t forks = g_forks.load(std::memory_order_relaxed);
  // The mutex in segment is the caller's now: a hold that names it is that
  // of a thread that ended holding it.
  for (Hold& hold : holds_) {
    uint64_t holder = hold.thread.load(std::memory_order_acquire);
    if (holder == 0 || hold.segment.load(std::memory_order_relaxed) != segment) continue;
    hold.count.store(0, std::memory_order_relaxed);
    hold.segment.store(nullptr, std::memory_order_relaxed);
    hold.thread.compare_exchange_strong(holder, 0, std::memory_order_release);
  }
  for (Hold& hold : holds_) {
    uint64_t holder = hold.thread.load(std::memory_order_acquire);
    // Free, or a hold of the parent's threads in a forked child.
    const bool free = holder == 0 || hold.forks.load(std::memory_order_relaxed) != forks;
    if (!free || !hold.thread.compare_exchange_strong(holder, self, std::memory_order_acquire))
      continue;
    hold.forks.store(forks, std::memory_order_relaxed);
    hold.segment.store(segment, std::memory_order_relaxed);
    hold.count.store(1, std::memory_order_relaxed);
    return &hold;
  }
  return nullptr;
}

bool CProcessMutex::IsOwnedByCaller() const { return OwnHold() != nullptr; }

int CProcessMutex::SegmentId() const {
  const NamedSegment* segment = current_.load();
  return segment != nullptr ? segment->id : -1;
}

uint32_t CProcessMutex::WaitingForTests() const {
  const NamedSegment* segment = current_.load();
  if (segment == nullptr) return 0;
  return __atomic_load_n(NamedSegmentWord(segment, kLockWaitingOffset), __ATOMIC_RELAXED);
}

// Under nameMutex_. Each segment is counted once for this object.
void CProcessMutex::Adopt(NamedSegment* segment, const std::string& name, bool created) {
  bool known = false;
  for (NamedSegment* attached : attached_) known = known || attached == segment;
  if (known)
    ReleaseNamedSegment(segment);
  else
    attached_.push_back(segment);
  name_ = name;
  created_ = created;
  current_.store(segment);
}

int CProcessMutex::Create(const std::string& name) {
  std::lock_guard<std::mutex> hold(nameMutex_);
  NamedSegment* segment = nullptr;
  int rc = MakeNamedSegment(kLockKind, name, &segment);
  if (rc == IPC_OK) Adopt(segment, name, true);
  return rc;
}

int CProcessMutex::Open(const std::string& name) {
  if (IsOpen()) return IPC_OK;
  std::lock_guard<std::mutex> hold(nameMutex_);
  NamedSegment* segment = nullptr;
  int rc = FindNamedSegment(kLockKind, name, &segment);
  if (rc == IPC_OK) Adopt(segment, name, false);
  return rc;
}

int CProcessMutex::OpenOrCreate(const std::string& name) {
  if (IsOpen()) return IPC_OK;
  std::lock_guard<std::mutex> hold(nameMutex_);
  NamedSegment* segment = nullptr;
  const int rc = FindOrMakeNamedSegment(kLockKind, name, &segment);
  if (rc == IPC_OK) Adopt(segment, name, false);
  return rc;
}

// The lock went from under this object (the watching process removes a
// device's lock with the token): it is found or made again by name, once
// for all threads that found it gone. Other processes remove and make it
// meanwhile too: a lock found gone again between the look and the make, or
// before its set-up could be read, is looked for again. The lock now, or
// none; this object keeps the lock that went, so the next take tries again.
NamedSegment* CProcessMutex::Reopen(NamedSegment* gone) {
  std::lock_guard<std::mutex> hold(nameMutex_);
  NamedSegment* current = current_.load();
  if (current != gone) return current;
  // The find-or-make is one step among the user's processes; a lock
  // removed again before its set-up could be read is looked for again.
  for (int attempt = 0; attempt < kReopenAttempts; ++attempt) {
    NamedSegment* segment = nullptr;
    const int rc = FindOrMakeNamedSegment(kLockKind, name_, &segment);
    if (rc == IPC_OK) {
      Adopt(segment, name_, created_);
      return segment;
    }
    // Something refused under the name is no race.
    if (rc == IPC_BAD_ARG) return nullptr;
  }
  return nullptr;
}

int CProcessMutex::Acquire(bool wait, uint32_t timeoutMs) {
  NamedSegment* segment = current_.load();
  if (segment == nullptr) return IPC_NOT_OPEN;
  if (Hold* own = OwnHold()) {
    own->count.fetch_add(1, std::memory_order_relaxed);
    return IPC_OK;
  }
  int64_t deadlineNs = -1;
  // Each time the lock is found gone, another process removed it (a token
  // pulled again and again): a wait follows it to the lock made anew until
  // its deadline, a try a few times.
  for (int reopened = 0;; ++reopened) {
    const Take taken = TakeMutex(segment, wait, timeoutMs, &deadlineNs);
    if (taken == Take::kTaken) break;
    if (taken == Take::kTimedOut) return IPC_NOT_OPEN;
    if (taken != Take::kGone || reopened == (wait ? kMostReopensInAWait : kMostReopensInATry))
      return IPC_SYS_FAILED;
    segment = Reopen(segment);
    if (segment == nullptr) return IPC_NOT_OPEN;
  }
  if (NewHold(segment) == nullptr) {
    ReleaseMutex(segment);
    return IPC_SYS_FAILED;
  }
  return IPC_OK;
}

int CProcessMutex::Lock() { return Acquire(true, ProcessLockWaitMs()); }
int CProcessMutex::LockWithin(uint32_t timeoutMs) { return Acquire(true, timeoutMs); }
int CProcessMutex::TryLock() { return Acquire(false, 0); }

// The owner's last release; the mutex is the one it took.
void CProcessMutex::LetGo(Hold* hold) {
  NamedSegment* segment = hold->segment.load(std::memory_order_relaxed);
  hold->count.store(0, std::memory_order_relaxed);
  hold->segment.store(nullptr, std::memory_order_relaxed);
  hold->thread.store(0, std::memory_order_release);
  ReleaseMutex(segment);
}

int CProcessMutex::Unlock() {
  if (Hold* own = OwnHold()) {
    if (own->count.fetch_sub(1, std::memory_order_relaxed) > 1) return IPC_OK;
    LetGo(own);
    return IPC_OK;
  }
  return IsOpen() ? IPC_OK : IPC_NOT_OPEN;
}

int CProcessMutex::Close() {
  current_.store(nullptr);
  return IPC_OK;
}

int CProcessMutex::Destroy() {
  NamedSegment* segment = current_.load();
  if (segment == nullptr) return IPC_OK;
  if (RemoveLock(segment) != IPC_OK) return IPC_SYS_FAILED;
  current_.store(nullptr);
  // Those that wait for it go on to the lock made anew once it is free.
  Hold* own = OwnHold();
  if (own != nullptr && own->segment.load(std::memory_order_relaxed) == segment) LetGo(own);
  return IPC_OK;
}

int CProcessMutex::Remove(const std::string& name) {
  return WithUserIpcKey(name, [](int32_t key) {
    NamedSegment* segment = nullptr;
    const int rc = FindNamedSegmentAt(kLockKind, key, &segment);
    if (rc == IPC_ABSENT || rc == kIpcKeyTakenByOtherUser) return rc;
    // A segment that is not a lock of ours is not ours to remove.
    if (rc == IPC_OK) {
      RemoveLock(segment);
      ReleaseNamedSegment(segment);
    }
    return static_cast<int>(IPC_OK);
  });
}

int OpenOrCreateProcessMutex(CProcessMutex& mutex, const std::string& name) {
  return mutex.OpenOrCreate(name);
}

namespace {

int SemCtl(int semId, int command, union semun arg) { return semctl(semId, 0, command, arg); }
int SemCtl(int semId, int command) { return semctl(semId, 0, command); }

// semop, repeated while a signal interrupts it.
int SemOp(int semId, struct sembuf* ops, size_t count) {
  for (;;) {
    if (semop(semId, ops, count) == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

// The status of the set of that id, also of another user's that this user
// may not read, as ReadSegmentStatus.
bool ReadSetStatus(int id, struct ipc_perm* perm) {
  struct semid_ds status;
  memset(&status, 0, sizeof status);
  union semun arg;
  arg.buf = &status;
  if (SemCtl(id, IPC_STAT, arg) != 0) {
    if (errno != EACCES) return false;
    bool found = false;
    for (int mask : {0x7FFF, 0xFFFFFF})
      if (!found && semctl(id & mask, 0, SEM_STAT_ANY, arg) == id) found = true;
    if (!found) return false;
  }
  *perm = status.sem_perm;
  return true;
}

// The set of that key when it exists and is this user's own: 0 with the
// id; 2 absent; 3 refused; 5 its status could not be read; or another
// user's.
int FindOwnSetAt(int32_t key, int* id) {
  const int found = semget(key, 0, 0);
  if (found == -1) return IPC_ABSENT;
  struct ipc_perm perm;
  // Not the user's when it went or cannot be read (see IsOwnSegmentAt).
  if (!ReadSetStatus(found, &perm)) return kIpcKeyTakenByOtherUser;
  const int whose = StepCodeOfIpcObject(perm);
  if (whose != IPC_OK) return whose;
  *id = found;
  return IPC_OK;
}

// Exclusive create of a set of one semaphore; Linux starts it at 0.
int MakeSetAt(int32_t key, int* id) {
  const int made = semget(key, 1, IPC_CREAT | IPC_EXCL | kIpcObjectMode);
  if (made == -1) {
    if (errno != EEXIST) return IPC_SYS_FAILED;
    const int found = semget(key, 0, 0);
    struct ipc_perm perm;
    // As IsOwnSegmentAt.
    return found != -1 && ReadSetStatus(found, &perm) &&
                   WhoseIpcObject(perm) != IpcObjectOwner::kOtherUser
               ? IPC_EXISTS
               : kIpcKeyTakenByOtherUser;
  }
  NoteIpcObjectCreated('s', key, made);
  *id = made;
  return IPC_OK;
}

}  // namespace

int CreateNamedSemaphore(const std::string& name) {
  int id = -1;
  if (WithUserIpcKey(name, [&id](int32_t key) { return MakeSetAt(key, &id); }) != IPC_OK)
    return -1;
  return id;
}

int OpenNamedSemaphore(const std::string& name) {
  int id = -1;
  if (WithUserIpcKey(name, [&id](int32_t key) { return FindOwnSetAt(key, &id); }) != IPC_OK)
    return -1;
  return id;
}

int RemoveSemaphore(int semId) {
  if (semId == -1) return IPC_OK;
  return SemCtl(semId, IPC_RMID) == -1 ? IPC_SYS_FAILED : IPC_OK;
}

int CloseSemaphore(int) { return IPC_OK; }

namespace {
int SemaphoreAdd(int semId, short delta) {
  struct sembuf op;
  op.sem_num = 0;
  op.sem_op = delta;
  op.sem_flg = SEM_UNDO;
  return SemOp(semId, &op, 1) == 0 ? IPC_OK : IPC_SYS_FAILED;
}

bool ProcessInterlockedAdd(const std::string& name, long* value, long delta) {
  CProcessMutex mutex;
  if (OpenOrCreateProcessMutex(mutex, name) != IPC_OK) return false;
  if (mutex.Lock() != IPC_OK) return false;
  *value += delta;
  bool unlocked = mutex.Unlock() == IPC_OK;
  if (delta < 0 && *value == 0) mutex.Close();
  return unlocked;
}
}  // namespace

int SemaphoreUp(int semId) { return SemaphoreAdd(semId, 1); }
int SemaphoreDown(int semId) { return SemaphoreAdd(semId, -1); }

int ReadSemaphoreValue(int semId) { return semId == -1 ? -1 : SemCtl(semId, GETVAL); }

int WriteSemaphoreValue(int semId, int value) {
  if (semId == -1 || value < 0) return IPC_SYS_FAILED;
  union semun arg;
  arg.val = value;
  return SemCtl(semId, SETVAL, arg) == -1 ? IPC_SYS_FAILED : IPC_OK;
}

int SemaphoreDownAll(const int* semIds, size_t count) {
  for (size_t i = 0; i < count; ++i)
    if (SemaphoreDown(semIds[i]) != IPC_OK) return IPC_SYS_FAILED;
  return IPC_OK;
}

bool ProcessInterlockedIncrement(const std::string& name, long* value) {
  return ProcessInterlockedAdd(name, value, 1);
}

bool ProcessInterlockedDecrement(const std::string& name, long* value) {
  return ProcessInterlockedAdd(name, value, -1);
}
