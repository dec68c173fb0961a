// Recursive mutex for the threads of one process, and its scoped lock.
#ifndef VO_RUNTIME_THREAD_MUTEX_H
#define VO_RUNTIME_THREAD_MUTEX_H

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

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

// A plain (not recursive) mutex whose lock can wait for a bounded time; for
// std::unique_lock and std::lock_guard. Built on a condition variable rather
// than std::timed_mutex, whose timed wait the thread checker cannot follow.
class TimedThreadMutex {
 public:
  TimedThreadMutex() = default;
  TimedThreadMutex(const TimedThreadMutex&) = delete;
  TimedThreadMutex& operator=(const TimedThreadMutex&) = delete;

  void lock() {
    std::unique_lock<std::mutex> hold(mutex_);
    freed_.wait(hold, [this] { return !held_; });
    held_ = true;
  }
  bool try_lock() {
    std::lock_guard<std::mutex> hold(mutex_);
    if (held_) return false;
    held_ = true;
    return true;
  }
  template <class Rep, class Period>
  bool try_lock_for(const std::chrono::duration<Rep, Period>& wait) {
    std::unique_lock<std::mutex> hold(mutex_);
    if (!freed_.wait_for(hold, wait, [this] { return !held_; })) return false;
    held_ = true;
    return true;
  }
  void unlock() {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      held_ = false;
    }
    freed_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable freed_;
  bool held_ = false;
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
