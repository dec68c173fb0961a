// Recursive mutex for the threads of one process, and its scoped lock.
#ifndef VO_RUNTIME_THREAD_MUTEX_H
#define VO_RUNTIME_THREAD_MUTEX_H

#include <pthread.h>

#include <atomic>
#include <cstdint>

class ThreadMutex {
 public:
  ThreadMutex();
  virtual ~ThreadMutex();
  ThreadMutex(const ThreadMutex&) = delete;
  ThreadMutex& operator=(const ThreadMutex&) = delete;

  // The owning thread only counts up; any other thread blocks until free.
  void Lock();
  // Ignored unless the calling thread owns the mutex, so a scope that failed
  // to lock may unlock safely.
  void Unlock();

  bool IsOwnedByCaller() const;

 private:
  pthread_mutex_t mutex_;
  // Read without the pthread mutex: only the owner ever finds its own id.
  std::atomic<pthread_t> owner_;
  uint64_t count_;
};

class ThreadMutexHolder {
 public:
  explicit ThreadMutexHolder(ThreadMutex& mutex) : mutex_(mutex) { mutex_.Lock(); }
  virtual ~ThreadMutexHolder() { mutex_.Unlock(); }
  ThreadMutexHolder(const ThreadMutexHolder&) = delete;
  ThreadMutexHolder& operator=(const ThreadMutexHolder&) = delete;

 private:
  ThreadMutex& mutex_;
};

// Keeps a process-wide mutex usable in a child forked while another thread
// of the parent held it: the forking thread holds it across fork() and lets
// it go on both sides. Only for mutexes that are never destroyed and never
// held while their holder waits for anything else. False when the room for
// them is used up.
bool HoldAcrossFork(ThreadMutex& mutex);
// A mutex for the rest of the process (never destroyed: threads may still
// take it while the process exits), held across fork() as above.
ThreadMutex* NewLifelongMutex();

// Process-wide lock of the two interlocked counter operations.
ThreadMutex& GlobalCounterMutex();
long InterlockedIncrement(long* value);
long InterlockedDecrement(long* value);

#endif
