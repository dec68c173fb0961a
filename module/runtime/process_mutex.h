// Recursive lock shared by all processes: a robust, process-shared pthread
// mutex in a small System V segment of its own, found by name. A take and a
// release that nobody contends make no system call, nor does the owning
// thread's re-entry; a holder that is running takes it again at once
// rather than handing it to a waiter, until that waiter's turn has come.
// The system releases it when its holder dies.
#ifndef VO_RUNTIME_PROCESS_MUTEX_H
#define VO_RUNTIME_PROCESS_MUTEX_H

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "ipc_codes.h"

struct NamedSegment;

// How long Lock waits for a holder in another process before it gives up:
// longer than the token ever keeps a call waiting on its own (a button
// wait, a key generation of up to 120 s), so only a stopped or stuck
// holder runs into it.
constexpr uint32_t kProcessLockWaitMs = 180000;
constexpr uint32_t kProcessLockNoTimeout = 0xFFFFFFFF;

// The bound in force (the tests shorten it).
uint32_t ProcessLockWaitMs();

class CProcessMutex {
 public:
  CProcessMutex();
  // Lets go of the segment; the system object stays for the next user.
  virtual ~CProcessMutex();
  CProcessMutex(const CProcessMutex&) = delete;
  CProcessMutex& operator=(const CProcessMutex&) = delete;

  int Create(const std::string& name);  // exclusive: 0, 1, 3, 5
  // 0, 2, 3 (also for a lock that is not this user's own), 5
  int Open(const std::string& name);
  // Opens the lock, making it when absent, in one step among the user's
  // processes, so that one removed meanwhile is made anew: 0, 3, 5.
  int OpenOrCreate(const std::string& name);
  // 0; 4 not open, or the holder kept it beyond the wait bound (a lock
  // removed meanwhile is opened or made again); 5. A holder that died
  // leaves it to the next taker, with what it guards as the holder left it.
  int Lock();
  // As Lock with another bound; kProcessLockNoTimeout waits for ever.
  int LockWithin(uint32_t timeoutMs);
  int TryLock();                        // as Lock, 5 at once when held
  // 0, 4, 5. The owner's last release lets go of the lock it took, also
  // when this object was closed or the lock removed meanwhile.
  int Unlock();
  int Close();                          // forgets the lock; always 0
  // Removes the lock from the system: 0 or 5. Its processes go on to the
  // lock made anew; the calling thread's own hold ends with it.
  int Destroy();
  // Removes the lock of that name without opening it: 3, 2 or 0.
  static int Remove(const std::string& name);

  bool IsOpen() const { return current_.load() != nullptr; }
  bool IsOwnedByCaller() const;
  // The System V id of the lock's segment, -1 when closed.
  int SegmentId() const;
  // Threads of all processes that wait in Lock now (one killed while it
  // waited stays counted); for the tests.
  uint32_t WaitingForTests() const;

 private:
  int Acquire(bool wait, uint32_t timeoutMs);
  // One thread's hold. Only the holding thread ever finds its own number
  // in one (with the process's fork count: a forked child's thread has its
  // parent's number but holds nothing); 0 is no thread's, and no thread
  // has the number of one that ended. Usually one is in use; a lock
  // removed under its holder lets a second thread of the process take the
  // lock made anew meanwhile, each with a hold of its own.
  struct Hold {
    std::atomic<uint64_t> thread{0};
    std::atomic<uint32_t> forks{0};
    std::atomic<uint64_t> count{0};
    // The lock the holder took: one made anew after a removal is not its.
    std::atomic<NamedSegment*> segment{nullptr};
  };
  static constexpr int kHolds = 8;

  NamedSegment* Reopen(NamedSegment* gone);
  void Adopt(NamedSegment* segment, const std::string& name, bool created);
  // The calling thread's hold, or null.
  Hold* OwnHold() const;
  // A hold for the calling thread, which has just taken the lock's mutex
  // in segment; the holds of threads that ended holding it are let go. Null
  // when every hold is in use.
  Hold* NewHold(NamedSegment* segment);
  void LetGo(Hold* hold);

  std::atomic<NamedSegment*> current_;
  mutable Hold holds_[kHolds];
  bool created_;
  // The name, to find the lock again when it was removed, and every
  // segment this object attached, let go when it goes; guarded by
  // nameMutex_, which also keeps two threads from making it again at once.
  std::mutex nameMutex_;
  std::string name_;
  std::vector<NamedSegment*> attached_;
};

// Holds an object the caller has just locked successfully (it does not lock)
// and unlocks it when the scope ends.
template <typename Lockable>
class UnlockHolder {
 public:
  explicit UnlockHolder(Lockable* locked) : locked_(locked) {}
  ~UnlockHolder() {
    if (locked_ != nullptr) locked_->Unlock();
  }
  UnlockHolder(const UnlockHolder&) = delete;
  UnlockHolder& operator=(const UnlockHolder&) = delete;

 protected:
  Lockable* locked_;
};

using ProcessMutexLockHolder = UnlockHolder<CProcessMutex>;

// Opens the named mutex, creating it when absent (CProcessMutex::OpenOrCreate).
int OpenOrCreateProcessMutex(CProcessMutex& mutex, const std::string& name);

// Plain System V semaphore functions; every failure answers -1 (or 5 where
// the answer is a code), so a set id is never confused with a code. A new
// set starts at 0 (Linux makes it so), so nothing is written after the
// create that could undo an opener's change.
int CreateNamedSemaphore(const std::string& name);
int OpenNamedSemaphore(const std::string& name);
int RemoveSemaphore(int semId);
int CloseSemaphore(int semId);
int SemaphoreUp(int semId);
int SemaphoreDown(int semId);
int SemaphoreDownAll(const int* semIds, size_t count);
// The value of a set's one semaphore (-1 on failure), and setting it
// outright, without undo at exit (0 or 5).
int ReadSemaphoreValue(int semId);
int WriteSemaphoreValue(int semId, int value);

// Adds (subtracts) one under the process mutex of that name, creating the
// mutex when nobody has yet. True when the change was made and unlocked.
bool ProcessInterlockedIncrement(const std::string& name, long* value);
bool ProcessInterlockedDecrement(const std::string& name, long* value);

#endif
