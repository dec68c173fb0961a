// Worker threads with a cooperative stop, in-process event semaphores and the
// wall clock they use.
#ifndef VO_RUNTIME_THREAD_H
#define VO_RUNTIME_THREAD_H

#include <pthread.h>
#include <semaphore.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

struct ClockValue {
  uint64_t seconds;
  uint64_t nanoseconds;
};

// Clock id 1 reads the wall clock and answers 1; any other id answers 0 and
// writes nothing.
int ClockGetTime(ClockValue* value, int clockId);

class Thread {
 public:
  struct ParameterBlock {
    Thread* thread;
    void* user;
  };
  // Receives the parameter block; returns when its own stop condition holds
  // (it should look at StopRequested()).
  using EntryFunction = void* (*)(ParameterBlock* params);
  // Asked to make the thread end; true when it took care of that.
  using StopCallback = bool (*)(void* user);

  static constexpr uint32_t kNoTimeout = 0xFFFFFFFFu;

  Thread();
  // Stops the thread and joins it: the object never outlives its thread.
  virtual ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  int Start(EntryFunction entry, StopCallback stop, void* user);  // 0 or 1
  void MarkRunning();
  void MarkFinished(int exitCode);

  // Requests the stop (also before the thread marked itself running), asks
  // the stop callback, and unless the callback answered true waits up to the
  // time-out for the thread to end. A thread is never cancelled here: a
  // cancellation would unwind its C++ frames at an arbitrary point.
  void Stop(uint32_t timeoutMs);
  // True once the thread has ended (or none was started).
  bool Wait(uint32_t timeoutMs);
  // pthread_cancel; kept for completeness, the module never calls it.
  void Kill();

  int GetThreadId(uint32_t* id) const;
  bool IsRunning() const { return running_.load(); }
  bool StopRequested() const { return stopRequested_.load(); }
  int ExitCode() const { return exitCode_.load(); }

 private:
  static void* Trampoline(void* self);
  void JoinIfEnded();

  pthread_t handle_;
  std::atomic<uint32_t> id_;
  std::atomic<int> exitCode_;
  StopCallback stopCallback_;
  EntryFunction entry_;
  ParameterBlock params_;
  std::atomic<bool> stopRequested_;
  std::atomic<bool> running_;
  bool joinable_;

  std::mutex endMutex_;
  std::condition_variable endSignal_;
  bool ended_;
};

inline bool IsSameThread(pthread_t a, pthread_t b) { return pthread_equal(a, b) != 0; }

// An in-process event on an anonymous POSIX semaphore.
class ThreadSemaphore {
 public:
  ThreadSemaphore() : handle_(nullptr) {}
  ~ThreadSemaphore() {}  // Close releases the semaphore

  int Create();  // 0, or 4
  int Post();    // 0, or 4
  int Wait();    // 0 once posted (retried while interrupted), or 4
  int Close();   // 0, or 4

  bool IsOpen() const { return handle_ != nullptr; }

 private:
  sem_t* handle_;
};

#endif
