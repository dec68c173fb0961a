/*
 * Runs an entry function on a pthread with a cooperative stop, and wraps a POSIX semaphore for use
 * between threads. Start launches Trampoline, which calls the entry and then sets ended_ under
 * endMutex_ and signals it; Wait watches that flag, and Stop joins once it is set. The entry has
 * to poll for the stop request itself. joinable_ records that a join is still owed, so each
 * started thread is joined once.
 */
#include "thread.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/time.h>

#include <chrono>
#include <cstdio>

#include "ipc_codes.h"

int ClockGetTime(ClockValue* value, int clockId) {
  if (clockId != 1 || value == nullptr) return 0;
  struct timeval now;
  gettimeofday(&now, nullptr);
  value->seconds = static_cast<uint64_t>(now.tv_sec);
  // Microseconds become nanoseconds, so 250 gives 250000 and the result is a multiple of 1000.
  value->nanoseconds = static_cast<uint64_t>(now.tv_usec) * 1000u;
  return 1;
}

Thread::Thread()
    : handle_(0),
      id_(0),
      exitCode_(-1),
      stopCallback_(nullptr),
      entry_(nullptr),
      params_{nullptr, nullptr},
      stopRequested_(false),
      running_(false),
      joinable_(false),
      ended_(true) {}

Thread::~Thread() {
  // Stop may return with the thread unjoined, after a timeout or a callback that answered true;
  // the join below then waits without limit, since the thread uses this object.
  Stop(100000);
  if (joinable_) {
    pthread_join(handle_, nullptr);
    joinable_ = false;
  }
}

void* Thread::Trampoline(void* self) {
  Thread* thread = static_cast<Thread*>(self);
  void* result = thread->entry_(&thread->params_);
  {
    // Setting the flag under the mutex keeps a waiter from missing the signal between its check
    // and its sleep.
    std::lock_guard<std::mutex> lock(thread->endMutex_);
    thread->ended_ = true;
  }
  thread->endSignal_.notify_all();
  return result;
}

int Thread::Start(EntryFunction entry, StopCallback stop, void* user) {
  if (entry == nullptr) return 1;
  if (joinable_) {
    // A previous run must be over before the object is reused.
    // Stop joins the thread unless its callback took over the stop.
    Stop(kNoTimeout);
    if (joinable_) {
      pthread_join(handle_, nullptr);
      joinable_ = false;
    }
  }
  running_ = false;
  stopRequested_ = false;
  exitCode_ = -1;
  stopCallback_ = stop;
  entry_ = entry;
  params_ = {this, user};
  {
    std::lock_guard<std::mutex> lock(endMutex_);
    // Cleared before the thread exists; done later, it could wipe out the end of a short entry and
    // leave Wait blocked.
    ended_ = false;
  }
  if (pthread_create(&handle_, nullptr, &Thread::Trampoline, this) != 0) {
    std::lock_guard<std::mutex> lock(endMutex_);
    // No thread will set the flag, so it is restored here to keep Wait from blocking.
    ended_ = true;
    return 1;
  }
  joinable_ = true;
  id_ = static_cast<uint32_t>(handle_);
  return 0;
}

void Thread::MarkRunning() {
  exitCode_ = 0;
  running_ = true;
}

void Thread::MarkFinished(int exitCode) {
  exitCode_ = exitCode;
  running_ = false;
  id_ = 0;
}

void Thread::JoinIfEnded() {
  if (!joinable_) return;
  {
    std::lock_guard<std::mutex> lock(endMutex_);
    if (!ended_) return;
  }
  pthread_join(handle_, nullptr);
  joinable_ = false;
}

void Thread::Stop(uint32_t timeoutMs) {
  if (!joinable_) return;
  stopRequested_ = true;
  if (stopCallback_ != nullptr && stopCallback_(params_.user)) {
    // The callback makes the thread end; the join happens later.
    running_ = false;
    return;
  }
  // After a timeout joinable_ stays true, so a later Stop, Start or the destructor can still join.
  if (Wait(timeoutMs)) JoinIfEnded();
}

bool Thread::Wait(uint32_t timeoutMs) {
  std::unique_lock<std::mutex> lock(endMutex_);
  if (timeoutMs == kNoTimeout) {
    endSignal_.wait(lock, [this] { return ended_; });
    return true;
  }
  return endSignal_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [this] { return ended_; });
}

void Thread::Kill() {
  if (running_ && joinable_ && id_ != 0) pthread_cancel(handle_);
}

int Thread::GetThreadId(uint32_t* id) const {
  if (id == nullptr) return 2;
  *id = id_;
  return 0;
}

int ThreadSemaphore::Create() {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    ClockValue now;
    if (ClockGetTime(&now, 1) != 1) return IPC_NOT_OPEN;
    char name[32];
    // The attempt number, at most 999, stays below the clock's step of 1000, so 456000 becomes at
    // most 456999.
    snprintf(name, sizeof name, "/ng_%llx_%lx", static_cast<unsigned long long>(now.seconds),
             static_cast<unsigned long>(now.nanoseconds + static_cast<uint64_t>(attempt)));
    // Exclusive, so two creators can never end up sharing one semaphore.
    sem_t* handle = sem_open(name, O_CREAT | O_EXCL, 0600, 0);
    if (handle == SEM_FAILED) continue;
    // The open handle keeps working without the name, and no name is left behind in the system.
    sem_unlink(name);
    handle_ = handle;
    return IPC_OK;
  }
  return IPC_NOT_OPEN;
}

int ThreadSemaphore::Post() {
  if (handle_ == nullptr || sem_post(handle_) != 0) return IPC_NOT_OPEN;
  return IPC_OK;
}

int ThreadSemaphore::Wait() {
  if (handle_ == nullptr) return IPC_NOT_OPEN;
  while (sem_wait(handle_) != 0) {
    // A signal handler can interrupt the wait without a post, so it starts again.
    if (errno != EINTR) return IPC_NOT_OPEN;
  }
  return IPC_OK;
}

int ThreadSemaphore::Close() {
  if (handle_ == nullptr) return IPC_NOT_OPEN;
  int rc = sem_close(handle_);
  handle_ = nullptr;
  return rc == 0 ? IPC_OK : IPC_NOT_OPEN;
}
