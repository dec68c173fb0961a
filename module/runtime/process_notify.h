// The process-notify channel: every process that loads the module registers
// its process id in a small shared registry and listens on a FIFO of its
// own; a sender writes one frame into the FIFO of each other process.
//
// Registry (System V segment "<channel>_shm", 8192 bytes, host order):
// bytes 0-2047 unused; at 2048 a u32 mark of this layout, a value no count
// can have (builds whose 4096-byte registry held bare ids read their count
// there, and so refuse this one as damaged rather than misread it); u32
// count at 2052; then the entries k = 1..count at 2056 + 12 x (k - 1), in
// order of registration: the u32 process id and the process's u64 start
// time (clock ticks since boot, 0 when unknown) as two u32, low first. The
// start time tells the process apart from a later one with its id. At most
// 500 entries.
// Frame: u32 payload length (1 to 2048), then the payload, one write each.
#ifndef VO_RUNTIME_PROCESS_NOTIFY_H
#define VO_RUNTIME_PROCESS_NOTIFY_H

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "ipc_codes.h"
#include "process_mutex.h"
#include "share_memory.h"
#include "thread.h"

constexpr size_t kNotifyMaxPayload = 2048;
constexpr size_t kNotifyFrameHeaderSize = 4;
constexpr size_t kNotifyRegistrySize = 8192;
constexpr size_t kNotifyRegistryMarkOffset = 2048;
constexpr uint32_t kNotifyRegistryMark = 0x52454732;
constexpr size_t kNotifyRegistryCountOffset = 2052;
constexpr size_t kNotifyRegistryEntriesOffset = 2056;
constexpr size_t kNotifyRegistryEntrySize = 12;
constexpr uint32_t kNotifyRegistryCapacity = 500;
static_assert(kNotifyRegistryEntriesOffset + kNotifyRegistryCapacity * kNotifyRegistryEntrySize <=
                  kNotifyRegistrySize,
              "the registry's entries fit its segment");
// The bytes a listener's FIFO holds, where the system allows as much.
constexpr int kNotifyFifoRoom = 256 * 1024;
// The longest a listener waits without a tick.
constexpr int kNotifyTickMs = 2000;

class CProcessNotify {
 public:
  // Runs on the listener thread, once per frame. The payload pointer is
  // valid for the call and always has kNotifyMaxPayload readable bytes
  // (zeros behind the frame's own bytes).
  using Callback = void (*)(void* user, const unsigned char* payload);
  // Runs on the listener thread at every wake: after the frames of a read,
  // and at least every kNotifyTickMs while nothing comes.
  using Tick = void (*)(void* user);
  // Whether a wait for the registry's lock is to go on.
  using KeepWaiting = std::function<bool()>;

  CProcessNotify();
  ~CProcessNotify();  // unregisters, closes, and joins the listener
  CProcessNotify(const CProcessNotify&) = delete;
  CProcessNotify& operator=(const CProcessNotify&) = delete;

  // Opens or creates the registry and its lock: 0; 1 already open; 3 null
  // or unusable name; else the failing step's code.
  int Open(const char* name);
  void SetCallback(Callback callback, void* user);
  void SetTick(Tick tick, void* user);
  // Drops the entries of processes that no longer run (also where another
  // process has the id by now) and counts the others. The registry's lock
  // is waited for lockWaitMs at most (0: the wait bound).
  int CountLiveProcesses(uint32_t* count, uint32_t lockWaitMs = 0);
  // Starts the listener and enters the own id: 0; 1 registered already; 3
  // damaged registry; 4 not open or lock failed; 5 no listener; 6 full.
  int Register();
  // Removes an id (0: the own one, which also stops the listener and
  // removes the own FIFO): 0, or a lock failure. The registry's lock is
  // waited for lockWaitMs at most (0: the wait bound).
  int Unregister(pid_t pid, uint32_t lockWaitMs = 0);
  // A registered process whose entry is gone (the registry was damaged and
  // made anew) enters itself again, when the registry's lock is free at
  // once: 0, or 1 when it has its entry.
  int KeepRegistered();
  // The registry's count (INT_MAX for a damaged registry), or a lock
  // failure code.
  int GetProcessCount();
  // One frame to that process, or to every other registered one (pid 0).
  // 0 also when a frame could not be delivered; 3 bad arguments; 4 not
  // open or lock failed. With keepWaiting, the registry's lock is waited
  // for in short rounds for as long as it answers true, never beyond.
  int Send(pid_t pid, const void* payload, size_t length,
           const KeepWaiting& keepWaiting = KeepWaiting());
  int Close();

  // Creates the FIFO directories and the own FIFO: 0 or 5.
  int CreateFifo();
  static void* ListenThread(Thread::ParameterBlock* params);
  static bool StopListener(void* channel);
  // Stops the listener, giving it that long to end: false when it is
  // still running (it ends by itself, and the destructor waits for it).
  bool StopListening(uint32_t timeoutMs);

  bool IsRegistered() const { return registered_; }
  // The registry is open (Open succeeded, Close not called since).
  bool IsOpen() const { return registry_ != nullptr; }
  const std::string& FifoPath() const { return fifoPath_; }

 private:
  enum class ListenerStart { kPending, kReady, kFailed };

  // One registered process: its id and start time.
  struct Entry {
    uint32_t pid;
    uint64_t start;
  };

  int OpenRegistryLocked(const std::string& segmentName);
  // The registry's lock within lockWaitMs (0: the wait bound): 0 or 4.
  int LockRegistry(uint32_t lockWaitMs);
  bool ReadCount(uint32_t* count) const;
  // The count, with the registry made anew (empty, and said so in the
  // log) where it is damaged; the caller holds the lock.
  uint32_t CountOrRepair();
  unsigned char* EntryAddress(uint32_t k) const;
  Entry EntryAt(uint32_t k) const;
  void RemoveEntryAt(uint32_t k);
  bool RemoveEntry(uint32_t pid);
  void DropDeadProcess(uint32_t k);
  enum class Delivery { kDone, kDead, kUnreachable };
  Delivery DeliverTo(const Entry& target, const unsigned char* frame, size_t frameLength);
  void RemoveChannelFifos();

  int StartListener();
  void StopListenerThread(uint32_t timeoutMs);
  void ReportListenerStart(ListenerStart state);
  int OpenOwnFifo();
  void Listen(int fifo);
  void Deliver(const unsigned char* payload, size_t length);
  void RunTick();
  void AppendOwnEntry(uint32_t count);
  void DrainWakePipe();

  std::mutex callbackMutex_;
  Callback callback_;
  void* callbackUser_;
  Tick tick_;
  void* tickUser_;
  // Wakes the listener out of its wait when it is to stop.
  int wakeRead_;
  int wakeWrite_;
  pid_t ownPid_;
  Thread listener_;
  CShareMem registrySegment_;
  CProcessMutex registryLock_;
  unsigned char* registry_;
  std::atomic<bool> stop_;
  std::atomic<bool> registered_;
  std::string name_;
  std::string fifoPath_;

  std::mutex startMutex_;
  std::condition_variable startSignal_;
  ListenerStart startState_;
};

// Takes the whole frames off the front of the bytes a listener has read so
// far, handing each payload to deliver until it answers false, and answers
// how many bytes were used; the rest waits for more. Bytes that do not
// start with a sound length word are no frames of this channel and are all
// used up, delivered no further.
size_t SplitNotifyFrames(const unsigned char* bytes, size_t size,
                         const std::function<bool(const unsigned char*, size_t)>& deliver);

// write(2) that cannot raise SIGPIPE in the host: a reader that vanished
// gives -1 with errno EPIPE instead of killing the process.
ssize_t WriteWithoutSigpipe(int fd, const void* data, size_t length);

#endif
