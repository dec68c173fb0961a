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

struct SlotRecord {
  uint64_t slotId = 0;
  uint8_t deviceKind = 0;
  uint64_t state = kSlotStateNoDevice;
  uint64_t stateCopy = kSlotStateNoDevice;  // always written with state
  std::string name;                         // "VO SLOT %d"
  std::string devicePath;                   // location id as "%08lx"; empty: free
};

struct SlotEvent {
  uint32_t slotId = 0;
  uint32_t event = 0;
  uint32_t parameter = 0;
  uint32_t deviceKind = 0;
  std::string devicePath;
  std::string slotName;
};

using SlotTable = std::map<uint64_t, SlotRecord>;

// The slot manager's callback; runs on the monitor thread of the watching
// process. Its answer is not used.
using DeviceEventCallback = long (*)(void* context, SlotEvent* event);

// "VO SLOT %d" with the slot id.
std::string SlotNameForId(uint64_t slotId);

// How long StopThreads waits for a monitor thread unless told otherwise.
constexpr uint32_t kMonitorStopTimeoutMs = 300000;

class CMonitor {
 public:
  CMonitor();
  // Stops and joins the monitor thread first: it never outlives the monitor.
  virtual ~CMonitor();
  CMonitor(const CMonitor&) = delete;
  CMonitor& operator=(const CMonitor&) = delete;

  // Keeps the callback, opens (else creates) the start lock and enters a
  // free slot 1 into an empty table. 0, or 5 when the lock is unusable.
  int Start(DeviceEventCallback callback, void* context);
  // Starts the monitor thread, then pauses the caller 3.4 seconds so that
  // a watching thread reports the attached tokens first. 0 or 5.
  int StartThread();
  // Ends the monitor threads, wherever they are (waiting for the start
  // lock, scanning, or in the bus's event loop), and joins them. A thread
  // that has not ended within the time-out (one stuck in a callback) is left
  // running and kept for the next call.
  void StopThreads(uint32_t timeoutMs = kMonitorStopTimeoutMs);
  // Removes the start lock's semaphore set from the system.
  int DestroyStartLock();

  SlotTable CopySlotTable() const;
  // Empties the process's table, as the module of a forked child finds it:
  // what the parent knew is the parent's.
  static void ForgetSlotTable();
  // Records what another process reported (mode 1 arrival, 2 removal) or a
  // slot the shared slot table lists.
  void SetSlotRecord(const std::string& devicePath, uint64_t mode, uint64_t slotId,
                     uint8_t deviceKind);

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

 private:
  class WatchHandler;

  static void* ThreadMain(Thread::ParameterBlock* params);
  static bool OnThreadStop(void* user);
  void Watch(Thread& thread);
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

  // Lets StopThreads reach the thread wherever it waits.
  std::mutex stopMutex;
  std::condition_variable stopSignal;
  bool stopRequested;
  CUsbWatcher* watcher;
};

#endif
