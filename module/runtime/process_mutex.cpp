#include "process_mutex.h"

#include <errno.h>
#include <sys/ipc.h>
#include <sys/sem.h>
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

// semop, repeated while a signal interrupts it.
int SemOp(int semId, struct sembuf* ops, size_t count) {
  for (;;) {
    if (semop(semId, ops, count) == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

// Waits, for about 2 ms at most, until some process has operated on a set
// that was just found, normally its creator's first lock. 3 for a set that
// is not this user's own: whoever else can change its value could hold our
// lock or let two of our processes in at once.
int WaitUntilUsed(int semId) {
  for (int poll = 0; poll < 100; ++poll) {
    struct semid_ds status;
    memset(&status, 0, sizeof status);
    union semun arg;
    arg.buf = &status;
    if (semctl(semId, 0, IPC_STAT, arg) == -1) return IPC_SYS_FAILED;
    if (!IsOwnIpcObject(status.sem_perm)) return IPC_BAD_ARG;
    if (status.sem_otime != 0) return IPC_OK;
    usleep(20);
  }
  return IPC_OK;
}

}  // namespace

CProcessMutex::CProcessMutex() : semId_(-1), owner_(0), count_(0), created_(false) {}

CProcessMutex::~CProcessMutex() { Close(); }

bool CProcessMutex::IsOwnedByCaller() const {
  return owner_.load(std::memory_order_relaxed) == pthread_self();
}

int CProcessMutex::Create(const std::string& name) {
  int32_t key = IpcKeyForObject(name);
  if (key == -1) return IPC_BAD_ARG;
  int id = semget(key, 1, IPC_CREAT | IPC_EXCL | kIpcObjectMode);
  if (id == -1) return errno == EEXIST ? IPC_EXISTS : IPC_SYS_FAILED;
  NoteIpcObjectCreated('s', key, id);
  semId_.store(id);
  unsigned short zero[1] = {0};
  union semun arg;
  arg.array = zero;
  if (semctl(id, 0, SETALL, arg) == -1) return IPC_SYS_FAILED;
  created_ = true;
  return IPC_OK;
}

int CProcessMutex::Open(const std::string& name) {
  if (IsOpen()) return IPC_OK;
  int32_t key = IpcKeyForObject(name);
  if (key == -1) return IPC_BAD_ARG;
  int id = semget(key, 0, kIpcObjectMode);
  if (id == -1) return IPC_ABSENT;
  int rc = WaitUntilUsed(id);
  if (rc != IPC_BAD_ARG) semId_.store(id);
  return rc;
}

int CProcessMutex::Acquire(bool wait) {
  int id = semId_.load();
  if (id == -1) return IPC_NOT_OPEN;
  if (IsOwnedByCaller()) {
    ++count_;
    return IPC_OK;
  }
  struct sembuf ops[2];
  ops[0].sem_num = 0;
  ops[0].sem_op = 0;
  ops[0].sem_flg = wait ? 0 : IPC_NOWAIT;
  ops[1].sem_num = 0;
  ops[1].sem_op = 1;
  ops[1].sem_flg = SEM_UNDO;
  if (SemOp(id, ops, 2) != 0) return IPC_SYS_FAILED;
  NoteAcquired(id);
  owner_.store(pthread_self(), std::memory_order_relaxed);
  count_ = 1;
  return IPC_OK;
}

int CProcessMutex::Lock() { return Acquire(true); }
int CProcessMutex::TryLock() { return Acquire(false); }

int CProcessMutex::Unlock() {
  int id = semId_.load();
  if (id == -1) return IPC_NOT_OPEN;
  if (!IsOwnedByCaller() || count_ == 0) return IPC_OK;
  if (--count_ > 0) return IPC_OK;
  owner_.store(0, std::memory_order_relaxed);
  NoteReleasing(id);
  if (semctl(id, 0, GETVAL) == 0) return IPC_OK;
  struct sembuf op;
  op.sem_num = 0;
  op.sem_op = -1;
  op.sem_flg = SEM_UNDO;
  if (SemOp(id, &op, 1) != 0) return IPC_SYS_FAILED;
  return IPC_OK;
}

int CProcessMutex::Close() {
  semId_.store(-1);
  return IPC_OK;
}

int CProcessMutex::Destroy() {
  int id = semId_.load();
  if (id == -1) return IPC_OK;
  if (semctl(id, 0, IPC_RMID) == -1) return IPC_SYS_FAILED;
  semId_.store(-1);
  owner_.store(0);
  count_ = 0;
  return IPC_OK;
}

int CProcessMutex::Remove(const std::string& name) {
  int32_t key = IpcKeyForObject(name);
  if (key == -1) return IPC_BAD_ARG;
  int id = semget(key, 0, kIpcObjectMode);
  if (id == -1) return IPC_ABSENT;
  semctl(id, 0, IPC_RMID);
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
  if (key == -1) return -1;
  int id = semget(key, 1, IPC_CREAT | IPC_EXCL | kIpcObjectMode);
  if (id == -1) return -1;
  NoteIpcObjectCreated('s', key, id);
  union semun arg;
  arg.val = 0;
  if (semctl(id, 0, SETVAL, arg) == -1) return -1;
  return id;
}

int OpenNamedSemaphore(const std::string& name) {
  int32_t key = IpcKeyForObject(name);
  if (key == -1) return -1;
  int id = semget(key, 0, kIpcObjectMode);
  if (id == -1) return -1;
  return WaitUntilUsed(id) == IPC_OK ? id : -1;
}

int RemoveSemaphore(int semId) {
  if (semId == -1) return IPC_OK;
  return semctl(semId, 0, IPC_RMID) == -1 ? IPC_SYS_FAILED : IPC_OK;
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

int ReadSemaphoreValue(int semId) { return semId == -1 ? -1 : semctl(semId, 0, GETVAL); }

int WriteSemaphoreValue(int semId, int value) {
  if (semId == -1 || value < 0) return IPC_SYS_FAILED;
  union semun arg;
  arg.val = value;
  return semctl(semId, 0, SETVAL, arg) == -1 ? IPC_SYS_FAILED : IPC_OK;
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
