#include "thread_mutex.h"

ThreadMutex::ThreadMutex() : owner_(0), count_(0) {
  pthread_mutex_init(&mutex_, nullptr);
}

ThreadMutex::~ThreadMutex() { pthread_mutex_destroy(&mutex_); }

bool ThreadMutex::IsOwnedByCaller() const {
  return owner_.load(std::memory_order_relaxed) == pthread_self();
}

void ThreadMutex::Lock() {
  if (IsOwnedByCaller()) {
    ++count_;
    return;
  }
  pthread_mutex_lock(&mutex_);
  owner_.store(pthread_self(), std::memory_order_relaxed);
  count_ = 1;
}

void ThreadMutex::Unlock() {
  if (!IsOwnedByCaller() || count_ == 0) return;
  if (--count_ == 0) {
    owner_.store(0, std::memory_order_relaxed);
    pthread_mutex_unlock(&mutex_);
  }
}

ThreadMutex& GlobalCounterMutex() {
  // Built when the module is loaded, before any thread of ours can exist,
  // and never destroyed: threads may still count while the process exits.
  static ThreadMutex& mutex = *new ThreadMutex;
  return mutex;
}

namespace {
[[maybe_unused]] const ThreadMutex& g_counterMutexAtLoad = GlobalCounterMutex();
}

long InterlockedIncrement(long* value) {
  ThreadMutexHolder hold(GlobalCounterMutex());
  return ++*value;
}

long InterlockedDecrement(long* value) {
  ThreadMutexHolder hold(GlobalCounterMutex());
  return --*value;
}
