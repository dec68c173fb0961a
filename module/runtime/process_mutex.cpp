#include "process_mutex.h"

#include <errno.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

#include "ipc_names.h"
#include "ipc_test_seams.h"

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace {

// ThreadSanitizer does not know that a System V semaphore orders the
// threads that take it; each lock tells it, keyed by the semaphore set. Two
// sets on one entry only order more, which can hide a race but never
// invents one.
#if defined(__SANITIZE_THREAD__)
char g_lockOrder[1024];
void* LockOrderOf(int semId) { return &g_lockOrder[static_cast<unsigned>(semId) % 1024]; }
void NoteAcquired(int semId) { __tsan_acquire(LockOrderOf(semId)); }
void NoteReleasing(int semId) { __tsan_release(LockOrderOf(semId)); }
#else
void NoteAcquired(int) {}
void NoteReleasing(int) {}
#endif

// Linux leaves this union to the caller.
union semun {
  int val;
  struct semid_ds* buf;
  unsigned short* array;
};

std::atomic<uint32_t> g_lockWaitMs{kProcessLockWaitMs};
// A number per thread, kept with a pthread key rather than thread_local:
// the module is loaded with dlopen, where a TLS block of its own is either
// dynamic, which leak checkers in the host stumble on, or static, whose
// room a host can run out of.
class ThreadNumber {
 public:
  ThreadNumber() { pthread_key_create(&key_, nullptr); }
  uintptr_t Get() const { return reinterpret_cast<uintptr_t>(pthread_getspecific(key_)); }
  void Add(intptr_t delta) {
    pthread_setspecific(key_, reinterpret_cast<void*>(Get() + static_cast<uintptr_t>(delta)));
  }

 private:
  pthread_key_t key_;
};

// Never destroyed: threads of the host lock while the process exits.
ThreadNumber& Patience() {
  static ThreadNumber& number = *new ThreadNumber;
  return number;
}

// Semaphore system calls the thread made; the tests read it.
ThreadNumber& SemaphoreCalls() {
  static ThreadNumber& number = *new ThreadNumber;
  return number;
}

void CountCall() { SemaphoreCalls().Add(1); }

int SemGet(int32_t key, int count, int flags) {
  CountCall();
  return semget(key, count, flags);
}

int SemCtl(int semId, int command, union semun arg) {
  CountCall();
  return semctl(semId, 0, command, arg);
}

int SemCtl(int semId, int command) {
  CountCall();
  return semctl(semId, 0, command);
}

// semop, repeated while a signal interrupts it.
int SemOp(int semId, struct sembuf* ops, size_t count) {
  for (;;) {
    CountCall();
    if (semop(semId, ops, count) == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

int64_t MonotonicNs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// semop with a bound (none for kProcessLockNoTimeout); a signal neither
// fails the wait nor lengthens it. EAGAIN when the bound passed.
int SemTimedOp(int semId, struct sembuf* ops, size_t count, uint32_t timeoutMs) {
  if (timeoutMs == kProcessLockNoTimeout) return SemOp(semId, ops, count);
  const int64_t deadline = MonotonicNs() + static_cast<int64_t>(timeoutMs) * 1000000;
  int64_t left = static_cast<int64_t>(timeoutMs) * 1000000;
  for (;;) {
    struct timespec wait = {static_cast<time_t>(left / 1000000000),
                            static_cast<long>(left % 1000000000)};
    CountCall();
    if (semtimedop(semId, ops, count, &wait) == 0) return 0;
    if (errno != EINTR) return -1;
    left = deadline - MonotonicNs();
    if (left <= 0) {
      errno = EAGAIN;
      return -1;
    }
  }
}

// A set that was removed (or whose id is stale) answers these.
bool IsGone(int error) { return error == EIDRM || error == EINVAL; }

// The set of that key when it exists and is this user's own: 0 with the
// id; 2 absent; 3 a set that is not this user's own (whoever else can
// change its value could hold our lock or let two of our processes in at
// once); 5 its status could not be read.
int FindOwnSet(int32_t key, int* id) {
  const int found = SemGet(key, 0, kIpcObjectMode);
  if (found == -1) return IPC_ABSENT;
  struct semid_ds status;
  memset(&status, 0, sizeof status);
  union semun arg;
  arg.buf = &status;
  if (SemCtl(found, IPC_STAT, arg) == -1) return IPC_SYS_FAILED;
  if (!IsOwnIpcObject(status.sem_perm)) return IPC_BAD_ARG;
  *id = found;
  return IPC_OK;
}

// Exclusive create of a set of one semaphore; Linux starts it at 0.
int MakeSet(int32_t key, int* id) {
  const int made = SemGet(key, 1, IPC_CREAT | IPC_EXCL | kIpcObjectMode);
  if (made == -1) return errno == EEXIST ? IPC_EXISTS : IPC_SYS_FAILED;
  NoteIpcObjectCreated('s', key, made);
  *id = made;
  return IPC_OK;
}

}  // namespace

uint32_t ProcessLockWaitMs() { return g_lockWaitMs.load(std::memory_order_relaxed); }

void SetProcessLockWaitForTests(uint32_t milliseconds) {
  g_lockWaitMs.store(milliseconds == 0 ? kProcessLockWaitMs : milliseconds);
}

uint64_t SemaphoreCallsOfThisThreadForTests() { return SemaphoreCalls().Get(); }

PatientProcessLocks::PatientProcessLocks() { Patience().Add(1); }
PatientProcessLocks::~PatientProcessLocks() { Patience().Add(-1); }

CProcessMutex::CProcessMutex()
    : semId_(-1), owner_(0), count_(0), heldId_(-1), created_(false) {}

CProcessMutex::~CProcessMutex() { Close(); }

bool CProcessMutex::IsOwnedByCaller() const {
  return owner_.load(std::memory_order_relaxed) == pthread_self();
}

void CProcessMutex::Adopt(int id, const std::string& name, bool created) {
  name_ = name;
  created_ = created;
  semId_.store(id);
}

int CProcessMutex::Create(const std::string& name) {
  int32_t key = IpcKeyForObject(name);
  if (key == -1) return IPC_BAD_ARG;
  std::lock_guard<std::mutex> hold(nameMutex_);
  int id = -1;
  int rc = MakeSet(key, &id);
  if (rc == IPC_OK) Adopt(id, name, true);
  return rc;
}

int CProcessMutex::Open(const std::string& name) {
  if (IsOpen()) return IPC_OK;
  int32_t key = IpcKeyForObject(name);
  if (key == -1) return IPC_BAD_ARG;
  std::lock_guard<std::mutex> hold(nameMutex_);
  int id = -1;
  int rc = FindOwnSet(key, &id);
  if (rc == IPC_OK) Adopt(id, name, false);
  return rc;
}

// The set went from under this object (the watching process removes a
// device's lock with the token): the lock is found or made again by name,
// once for all threads that found it gone. The new id, or -1.
int CProcessMutex::Reopen(int goneId) {
  std::lock_guard<std::mutex> hold(nameMutex_);
  const int current = semId_.load();
  if (current != goneId) return current;
  const int32_t key = IpcKeyForObject(name_);
  if (key == -1) return -1;
  int id = -1;
  int rc = FindOwnSet(key, &id);
  if (rc == IPC_ABSENT) {
    rc = MakeSet(key, &id);
    if (rc == IPC_EXISTS) rc = FindOwnSet(key, &id);
  }
  if (rc != IPC_OK) {
    semId_.store(-1);
    return -1;
  }
  semId_.store(id);
  return id;
}

int CProcessMutex::Acquire(bool wait, uint32_t timeoutMs) {
  int id = semId_.load();
  if (id == -1) return IPC_NOT_OPEN;
  if (IsOwnedByCaller()) {
    count_.fetch_add(1, std::memory_order_relaxed);
    return IPC_OK;
  }
  // Wait for 0, then +1, in one step; the system undoes the +1 when this
  // process dies.
  struct sembuf ops[2];
  ops[0].sem_num = 0;
  ops[0].sem_op = 0;
  ops[0].sem_flg = wait ? 0 : IPC_NOWAIT;
  ops[1].sem_num = 0;
  ops[1].sem_op = 1;
  ops[1].sem_flg = SEM_UNDO;
  if (Patience().Get() > 0) timeoutMs = kProcessLockNoTimeout;
  for (int reopened = 0;; ++reopened) {
    const int rc = wait ? SemTimedOp(id, ops, 2, timeoutMs) : SemOp(id, ops, 2);
    if (rc == 0) break;
    if (wait && errno == EAGAIN) return IPC_NOT_OPEN;
    if (!IsGone(errno) || reopened == 2) return IPC_SYS_FAILED;
    id = Reopen(id);
    if (id == -1) return IPC_NOT_OPEN;
  }
  NoteAcquired(id);
  owner_.store(pthread_self(), std::memory_order_relaxed);
  count_.store(1, std::memory_order_relaxed);
  heldId_.store(id, std::memory_order_relaxed);
  return IPC_OK;
}

int CProcessMutex::Lock() { return Acquire(true, ProcessLockWaitMs()); }
int CProcessMutex::LockWithin(uint32_t timeoutMs) { return Acquire(true, timeoutMs); }
int CProcessMutex::TryLock() { return Acquire(false, 0); }

int CProcessMutex::Unlock() {
  int id = semId_.load();
  if (id == -1) return IPC_NOT_OPEN;
  if (!IsOwnedByCaller() || count_.load(std::memory_order_relaxed) == 0) return IPC_OK;
  if (count_.fetch_sub(1, std::memory_order_relaxed) > 1) return IPC_OK;
  const int held = heldId_.load(std::memory_order_relaxed);
  owner_.store(0, std::memory_order_relaxed);
  NoteReleasing(held);
  struct sembuf op;
  op.sem_num = 0;
  op.sem_op = -1;
  op.sem_flg = SEM_UNDO | IPC_NOWAIT;
  // A value of 0 (set anew under the holder) or a set that is gone leaves
  // nothing to give back.
  if (SemOp(held, &op, 1) != 0 && errno != EAGAIN && !IsGone(errno)) return IPC_SYS_FAILED;
  return IPC_OK;
}

int CProcessMutex::Close() {
  semId_.store(-1);
  return IPC_OK;
}

int CProcessMutex::Destroy() {
  int id = semId_.load();
  if (id == -1) return IPC_OK;
  if (SemCtl(id, IPC_RMID) == -1) return IPC_SYS_FAILED;
  semId_.store(-1);
  owner_.store(0);
  count_.store(0);
  return IPC_OK;
}

int CProcessMutex::Remove(const std::string& name) {
  int32_t key = IpcKeyForObject(name);
  if (key == -1) return IPC_BAD_ARG;
  int id = SemGet(key, 0, kIpcObjectMode);
  if (id == -1) return IPC_ABSENT;
  SemCtl(id, IPC_RMID);
  return IPC_OK;
}

int OpenOrCreateProcessMutex(CProcessMutex& mutex, const std::string& name) {
  int rc = mutex.Open(name);
  if (rc != IPC_ABSENT) return rc;
  rc = mutex.Create(name);
  if (rc == IPC_EXISTS) rc = mutex.Open(name);
  return rc;
}

int CreateNamedSemaphore(const std::string& name) {
  int32_t key = IpcKeyForObject(name);
  int id = -1;
  if (key == -1 || MakeSet(key, &id) != IPC_OK) return -1;
  return id;
}

int OpenNamedSemaphore(const std::string& name) {
  int32_t key = IpcKeyForObject(name);
  int id = -1;
  if (key == -1 || FindOwnSet(key, &id) != IPC_OK) return -1;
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
