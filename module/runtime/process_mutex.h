// Recursive lock shared by all processes: one System V semaphore, taken with
// SEM_UNDO so that the system releases it when its holder dies.
#ifndef VO_RUNTIME_PROCESS_MUTEX_H
#define VO_RUNTIME_PROCESS_MUTEX_H

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "ipc_codes.h"

class CProcessMutex {
 public:
  CProcessMutex();
  // Forgets the semaphore; the system object stays for the next user.
  virtual ~CProcessMutex();
  CProcessMutex(const CProcessMutex&) = delete;
  CProcessMutex& operator=(const CProcessMutex&) = delete;

  int Create(const std::string& name);  // exclusive: 0, 1, 3, 5
  // 0, 2, 3 (also for a set that is not this user's own), 5
  int Open(const std::string& name);
  int Lock();                           // 0, 4, 5
  int TryLock();                        // as Lock, 5 at once when held
  int Unlock();                         // 0, 4, 5
  int Close();                          // forgets the id; always 0
  int Destroy();                        // removes the set: 0 or 5
  // Removes the set of that name without opening it: 3, 2 or 0.
  static int Remove(const std::string& name);

  bool IsOpen() const { return semId_.load() != -1; }
  bool IsOwnedByCaller() const;
  int SemaphoreId() const { return semId_.load(); }

 private:
  int Acquire(bool wait);

  std::atomic<int> semId_;
  // Only the owner thread ever finds its own id here.
  std::atomic<pthread_t> owner_;
  uint64_t count_;
  bool created_;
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

// Opens the named mutex, creating it when absent; a create lost to another
// process opens the winner's set. 0, or the code of the step that failed.
int OpenOrCreateProcessMutex(CProcessMutex& mutex, const std::string& name);

// Plain System V semaphore functions; every failure answers -1 (or 5 where
// the answer is a code), so a set id is never confused with a code.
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
