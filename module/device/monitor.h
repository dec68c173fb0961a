// The device monitor: turns tokens arriving on and leaving the USB bus into
// slot events. One process per machine watches the bus (the holder of the
// start lock); the others wait for that lock and take over when the
// watching process ends, learning of events meanwhile from the slot
// manager through SetSlotRecord.
#ifndef VO_DEVICE_MONITOR_H
#define VO_DEVICE_MONITOR_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "process_mutex.h"
#include "thread.h"
#include "usb_bus.h"
#include "vo_cryptoki.h"

// Slot states of the monitor's table.
constexpr uint64_t kSlotStateNoDevice = 16;
constexpr uint64_t kSlotStateDevicePresent = 32;
constexpr uint64_t kMaxSlotId = 255;

// Event codes the monitor raises; SetSlotRecord takes them as its mode.
constexpr uint32_t kSlotEventInserted = 1;
constexpr uint32_t kSlotEventRemoved = 2;
// Raised once a round of the watch has compared the bus with what the
// round before recorded: every process is to bring its slots in line with
// the shared table. Never sent between processes as such.
constexpr uint32_t kSlotEventWatchSync = 0x7F000001;

struct SlotRecord {
  uint64_t slotId = 0;
  uint8_t deviceKind = 0;
  uint64_t state = kSlotStateNoDevice;
  uint64_t stateCopy = kSlotStateNoDevice;  // always written with state
  std::string name;                         // "VO SLOT %d"
  std::string devicePath;                   // location id as "%08lx"; empty: free
  PluggingId plugging;                        // the device's plugging
};

struct SlotEvent {
  uint32_t slotId = 0;
  uint32_t event = 0;
  uint32_t parameter = 0;
  uint32_t deviceKind = 0;
  std::string devicePath;
  std::string slotName;
  // Which plugging of a token arrived or left (see CUsbDevice::PlugIdentity).
  PluggingId plugging;
  // The round of the watch that reported it, and its place among the
  // round's news; 0 for news that comes from no round.
  uint64_t round = 0;
  uint64_t sequence = 0;
};

using SlotTable = std::map<uint64_t, SlotRecord>;

// The slot manager's callback; runs on the monitor thread of the watching
// process. Its answer is not used.
using DeviceEventCallback = long (*)(void* context, SlotEvent* event);

// "VO SLOT %d" with the slot id.
std::string SlotNameForId(uint64_t slotId);

// How long StopThreads waits for a monitor thread unless told otherwise.
constexpr uint32_t kMonitorStopTimeoutMs = 300000;

// How often the watching process says that it still watches, and how long
// the other processes of the user wait for it to say so before one of them
// takes the watch over.
constexpr uint32_t kWatchHeartbeatMs = 500;
constexpr uint32_t kWatchStaleMs = 3000;

// The record of the watch that the processes of a user share: which round
// of the watch is on, the process that watches, and when it last said so.
// Every round is taken under a lock that the watcher's reports also take,
// so that a watcher whose round is over reports nothing more.
class CWatchRecord {
 public:
  virtual ~CWatchRecord() = default;
  // Read without a lock: nobody watches, the watching process ended, or it
  // has not said that it watches for longer than the stale bound.
  virtual bool LooksFree() = 0;
  // Takes the watch when it is free, as a new round: that round, or 0.
  // Rounds never repeat.
  virtual uint64_t Claim() = 0;
  // The round's holder still watches; false when the watch moved on.
  virtual bool Renew(uint64_t round) = 0;
  // Whether that round of the watch is on.
  virtual bool IsCurrent(uint64_t round) = 0;
  // The round ends: the record says nobody watches, if it is still its.
  virtual void Release(uint64_t round) = 0;
  // The slots and their devices as the processes' shared table has them;
  // false when it cannot be read now.
  virtual bool ReadSlots(SlotTable* slots) = 0;
  // Whether a process holds the lock of that slot now: a call still on the
  // token that left it, or a holder that is stopped. Never waits.
  virtual bool IsSlotHeld(uint64_t /*slotId*/) { return false; }
};

class CMonitor {
 public:
  CMonitor();
  // Stops and joins the monitor thread first: it never outlives the monitor.
  virtual ~CMonitor();
  CMonitor(const CMonitor&) = delete;
  CMonitor& operator=(const CMonitor&) = delete;

  // Keeps the callback, opens (else creates) the start lock and enters a
  // free slot 1 into an empty table. 0, or 5 when the lock is unusable.
  // With a watch record, a watching process that stops answering loses the
  // watch to another process of the user, not only one that ends.
  int Start(DeviceEventCallback callback, void* context, CWatchRecord* record = nullptr);
  // Starts the monitor thread, then pauses the caller 3.4 seconds so that
  // a watching thread reports the attached tokens first. 0 or 5.
  int StartThread();
  // Ends the monitor threads, wherever they are (waiting for the start
  // lock, scanning, or in the bus's event loop), and joins them. A thread
  // that has not ended within the time-out (one stuck in a callback) is left
  // running and kept for the next call.
  void StopThreads(uint32_t timeoutMs = kMonitorStopTimeoutMs);
  // Every monitor thread has ended and was joined.
  bool ThreadsEnded() const { return threads.empty(); }
  // Removes the start lock's semaphore set from the system.
  int DestroyStartLock();

  SlotTable CopySlotTable() const;
  // Empties the process's table, as the module of a forked child finds it:
  // what the parent knew is the parent's.
  static void ForgetSlotTable();
  // Records what another process reported (mode 1 arrival, 2 removal) or a
  // slot the shared slot table lists.
  void SetSlotRecord(const std::string& devicePath, uint64_t mode, uint64_t slotId,
                     uint8_t deviceKind, const PluggingId& plugging = PluggingId());

  // The watching thread's steps. A kind of 0 is read from the device.
  bool AddDevice(const std::string& devicePath, CUsbDevice* device, CK_ULONG kind);
  void RemoveDevice(const std::string& devicePath);
  // 0 with a free id; 1 for an empty table; 5 when all 255 ids are taken.
  int AllocateSlotId(uint64_t* slotId) const;
  static CK_ULONG GetDeviceKind(CUsbDevice* device);
  void AddListedDevices(const std::vector<std::pair<std::string, CUsbDevice*>>& devices);
  void RemoveUnlistedDevices(const std::set<std::string>& devicePaths);

  // True while this process watches the bus.
  bool IsRunning() const { return running.load(); }
  // True while this process watches the bus in the round that is on: a
  // watcher that was stopped and woke finds here that it lost the watch.
  bool HoldsWatch();
  // A report may go out: it comes from the round that is on (or from no
  // round of the watch at all, as a test feeds one).
  bool MayReport();
  // In a round of the watch that is still on, and not told to stop.
  bool InCurrentRound();
  // A report found the round over: the thread stops watching and waits
  // for the watch again, and reports nothing more meanwhile.
  void LoseWatch();
  // The round this process watches in; 0 when it does not watch.
  uint64_t Round() const { return watchRound.load(); }

 private:
  class WatchHandler;

  static void* ThreadMain(Thread::ParameterBlock* params);
  static bool OnThreadStop(void* user);
  void Watch(Thread& thread);
  // Watches in one round until it ends; false when the thread is to stop.
  bool WatchRound(Thread& thread);
  // Renews the round's heartbeat until the round ends.
  void KeepRound(uint64_t round);
  // After a round's first look at the bus: every process brings its slots
  // in line with the shared table.
  void ReportSync();
  // The process's table takes what the shared table says; false when that
  // could not be read now.
  bool AdoptSharedSlots();
  bool StopAsked(Thread& thread);
  bool WaitForStartLock(Thread& thread);
  bool WaitForRunCompleteLock(Thread& thread);
  void OnDeviceArrival(CUsbDevice& device);
  void OnDeviceInterest(uint32_t locationId);
  void Report(SlotEvent* event);

  std::atomic<bool> running;
  std::vector<std::unique_ptr<Thread>> threads;
  DeviceEventCallback eventCallback;
  void* callbackContext;
  CProcessMutex startLock;
  CProcessMutex runCompleteLock;
  CWatchRecord* watchRecord;
  // The round of the watch this process holds; 0 when it does not watch.
  std::atomic<uint64_t> watchRound;
  // Set when a report or the heartbeat found the round over; the keeper
  // of the heartbeat ends when keeperStop is set. Both under stopMutex.
  bool roundLost;
  bool keeperStop;

  // Lets StopThreads reach the thread wherever it waits.
  std::mutex stopMutex;
  std::condition_variable stopSignal;
  bool stopRequested;
  CUsbWatcher* watcher;
};

#endif
