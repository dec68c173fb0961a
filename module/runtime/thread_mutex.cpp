/*
 * Builds a recursive lock from a plain pthread mutex, an owner id and a depth count, and uses one
 * such lock to serialise the two counter operations. Mutexes registered for fork sit in a fixed
 * table; the fork handlers lock them before fork() and unlock them in parent and child alike, so
 * the child does not inherit one held by a thread it lacks.
 */
#include "thread_mutex.h"

#include <cstddef>

ThreadMutex::ThreadMutex() : owner_(0), count_(0) {
  pthread_mutex_init(&mutex_, nullptr);
}

ThreadMutex::~ThreadMutex() { pthread_mutex_destroy(&mutex_); }

bool ThreadMutex::IsOwnedByCaller() const {
  // Relaxed order is enough: a thread finds its own id here only if it stored it itself.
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
    // Cleared before the unlock; later, this store could wipe out the next owner's id.
    owner_.store(0, std::memory_order_relaxed);
    pthread_mutex_unlock(&mutex_);
  }
}

namespace {

constexpr size_t kForkHeldRoom = 8;
std::atomic<ThreadMutex*> g_forkHeld[kForkHeldRoom];
std::atomic<size_t> g_forkHeldCount{0};
// What the forking thread took, for the two sides to let go of; written and
// read by that thread only.
ThreadMutex* g_takenForFork[kForkHeldRoom];
size_t g_takenForForkCount = 0;

void TakeForFork() {
  size_t count = g_forkHeldCount.load();
  // Refused registrations count too: after nine calls this is 9 and is cut to 8.
  if (count > kForkHeldRoom) count = kForkHeldRoom;
  g_takenForForkCount = 0;
  for (size_t i = 0; i < count; ++i) {
    ThreadMutex* mutex = g_forkHeld[i].load();
    // A slot is claimed before it is filled, so it may still be empty.
    if (mutex == nullptr) continue;
    mutex->Lock();
    g_takenForFork[g_takenForForkCount++] = mutex;
  }
}

void ReleaseAfterFork() {
  while (g_takenForForkCount > 0) g_takenForFork[--g_takenForForkCount]->Unlock();
}

}  // namespace

bool HoldAcrossFork(ThreadMutex& mutex) {
  static const bool handlersSet = pthread_atfork(TakeForFork, ReleaseAfterFork,
                                                 ReleaseAfterFork) == 0;
  if (!handlersSet) return false;
  const size_t slot = g_forkHeldCount.fetch_add(1);
  if (slot >= kForkHeldRoom) return false;
  g_forkHeld[slot].store(&mutex);
  return true;
}

ThreadMutex* NewLifelongMutex() {
  ThreadMutex* made = new ThreadMutex;
  HoldAcrossFork(*made);
  return made;
}

ThreadMutex& GlobalCounterMutex() {
  // Built when the module is loaded, before any thread of ours can exist.
  static ThreadMutex& mutex = *NewLifelongMutex();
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
