#include "monitor.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <set>
#include <thread>
#include <vector>

#include "device_config.h"
#include "device_test_seams.h"
#include "ipc_names.h"
#include "t4k_device.h"
#include "thread_mutex.h"

namespace {

// The process-wide table of slots the monitor knows. The monitor thread
// and the notify listener both change it, so every access holds its lock.
// Made when the module is loaded and never destroyed: those threads may
// still be at work while the process exits.
struct MonitorSlotTable {
  ThreadMutex lock;
  SlotTable records;
};
MonitorSlotTable& g_monitorSlotTable = *new MonitorSlotTable;
[[maybe_unused]] const bool g_monitorTableForkSafe = HoldAcrossFork(g_monitorSlotTable.lock);

constexpr uint32_t kStartPauseMs = 3000 + 400;
std::atomic<uint32_t> g_startPauseMs{kStartPauseMs};
// How often a waiting monitor thread looks at the start lock again.
constexpr auto kStartLockPoll = std::chrono::milliseconds(50);
constexpr uint32_t kRunCompleteLockRoundMs = 1000;
// How often a watcher that lost the watch tries to read the shared table.
constexpr int kAdoptRounds = 30;

struct DeviceKindRow {
  uint16_t vendorId;
  uint16_t productId;
  CK_ULONG kind;
};
const DeviceKindRow kDeviceKinds[] = {
    {kTokenUsbVendorId, kTokenUsbProductId, kDeviceKindT4k},
};

void SleepMs(uint32_t ms) {
  struct timespec ts = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0) {
  }
}

SlotRecord* RecordHoldingPath(SlotTable& table, const std::string& path) {
  for (auto& entry : table)
    if (entry.second.devicePath == path) return &entry.second;
  return nullptr;
}

// A free slot for a token that arrives: one whose lock nobody holds, where
// there is one, else the first. A process stopped in a call on the token
// that left a slot would keep every call on the next one waiting.
SlotRecord* FreeRecordFor(SlotTable& table, const std::set<uint64_t>& held) {
  SlotRecord* first = nullptr;
  for (auto& entry : table) {
    if (!entry.second.devicePath.empty()) continue;
    if (held.count(entry.first) == 0) return &entry.second;
    if (first == nullptr) first = &entry.second;
  }
  return first;
}

void MarkPresent(SlotRecord& record, const std::string& path, uint8_t kind,
                 const PluggingId& plugging) {
  record.devicePath = path;
  record.deviceKind = kind;
  record.plugging = plugging;
  record.state = record.stateCopy = kSlotStateDevicePresent;
}

void MarkFree(SlotRecord& record) {
  record.devicePath.clear();
  record.plugging = PluggingId();
  record.state = record.stateCopy = kSlotStateNoDevice;
}

SlotRecord NewRecord(uint64_t slotId, uint8_t kind, uint64_t state, const std::string& path) {
  SlotRecord record;
  record.slotId = slotId;
  record.deviceKind = kind;
  record.state = record.stateCopy = state;
  record.name = SlotNameForId(slotId);
  record.devicePath = path;
  return record;
}

int AllocateFrom(const SlotTable& table, uint64_t* slotId) {
  if (table.empty()) return 1;
  for (const auto& entry : table)
    if (entry.second.state == kSlotStateNoDevice) {
      *slotId = entry.first;
      return 0;
    }
  for (uint64_t id = 1; id <= kMaxSlotId; ++id)
    if (table.count(id) == 0) {
      *slotId = id;
      return 0;
    }
  return 5;
}

SlotEvent ArrivalEvent(const SlotRecord& record) {
  SlotEvent event;
  event.slotId = static_cast<uint32_t>(record.slotId);
  event.event = kSlotEventInserted;
  event.deviceKind = record.deviceKind;
  event.devicePath = record.devicePath;
  event.slotName = record.name;
  event.plugging = record.plugging;
  return event;
}

SlotEvent RemovalEvent(const SlotRecord& record) {
  SlotEvent event;
  event.slotId = static_cast<uint32_t>(record.slotId);
  event.event = kSlotEventRemoved;
  event.devicePath = record.devicePath;
  event.plugging = record.plugging;
  return event;
}

}  // namespace

void SetMonitorStartPauseForTests(uint32_t milliseconds) { g_startPauseMs.store(milliseconds); }

std::string SlotNameForId(uint64_t slotId) {
  char name[33];
  snprintf(name, sizeof name, "VO SLOT %d", static_cast<int>(slotId));
  return name;
}

class CMonitor::WatchHandler : public CUsbWatcher::Handler {
 public:
  explicit WatchHandler(CMonitor& monitor) : monitor_(monitor) {}
  void OnArrival(CUsbDevice& device) override { monitor_.OnDeviceArrival(device); }
  void OnRemoval(uint32_t locationId) override { monitor_.OnDeviceInterest(locationId); }
  // A process that takes over the watch hears of the tokens that left
  // while nobody watched, as the last watcher would have.
  void OnListed(const std::vector<uint32_t>& locationIds) override {
    if (!monitor_.running) return;
    std::set<std::string> paths;
    for (uint32_t locationId : locationIds) paths.insert(DeviceLockName(locationId));
    monitor_.RemoveUnlistedDevices(paths);
    monitor_.ReportSync();
  }

 private:
  CMonitor& monitor_;
};

CMonitor::CMonitor()
    : running(false),
      eventCallback(nullptr),
      callbackContext(nullptr),
      watchRecord(nullptr),
      watchRound(0),
      roundLost(false),
      keeperStop(false),
      stopRequested(false),
      watcher(nullptr) {}

CMonitor::~CMonitor() {
  StopThreads();
  {
    ThreadMutexHolder hold(g_monitorSlotTable.lock);
    g_monitorSlotTable.records.clear();
  }
  // The start lock stays in the system for the other processes.
  startLock.Close();
  runCompleteLock.Close();
}

int CMonitor::Start(DeviceEventCallback callback, void* context, CWatchRecord* record) {
  eventCallback = callback;
  callbackContext = context;
  watchRecord = record;
  if (!startLock.IsOpen() && OpenOrCreateProcessMutex(startLock, MonitorStartMutexName()) != 0)
    return 5;
  ThreadMutexHolder hold(g_monitorSlotTable.lock);
  if (g_monitorSlotTable.records.empty())
    g_monitorSlotTable.records[1] = NewRecord(1, 0, kSlotStateNoDevice, "");
  return 0;
}

int CMonitor::StartThread() {
  running = false;
  {
    std::lock_guard<std::mutex> hold(stopMutex);
    stopRequested = false;
  }
  std::unique_ptr<Thread> thread(new Thread);
  if (thread->Start(&CMonitor::ThreadMain, &CMonitor::OnThreadStop, this) != 0) return 5;
  threads.push_back(std::move(thread));
  SleepMs(g_startPauseMs.load());
  return 0;
}

void CMonitor::StopThreads(uint32_t timeoutMs) {
  running = false;
  for (auto& thread : threads) thread->Stop(timeoutMs);
  // An ended thread was joined; destroying the object of one still running
  // would wait for it without bound.
  threads.erase(std::remove_if(threads.begin(), threads.end(),
                               [](const std::unique_ptr<Thread>& thread) { return thread->Wait(0); }),
                threads.end());
}

int CMonitor::DestroyStartLock() { return startLock.Destroy(); }

void CMonitor::ForgetSlotTable() {
  ThreadMutexHolder hold(g_monitorSlotTable.lock);
  g_monitorSlotTable.records.clear();
}

SlotTable CMonitor::CopySlotTable() const {
  ThreadMutexHolder hold(g_monitorSlotTable.lock);
  return g_monitorSlotTable.records;
}

void CMonitor::SetSlotRecord(const std::string& devicePath, uint64_t mode, uint64_t slotId,
                             uint8_t deviceKind, const PluggingId& plugging) {
  ThreadMutexHolder hold(g_monitorSlotTable.lock);
  SlotTable& table = g_monitorSlotTable.records;
  if (SlotRecord* held = RecordHoldingPath(table, devicePath)) {
    if (mode == kSlotEventRemoved) MarkFree(*held);
    return;
  }
  if (mode == kSlotEventRemoved) return;
  // The id comes from another process: only the ids slots can have.
  if (slotId == 0 || slotId > kMaxSlotId) return;
  auto found = table.find(slotId);
  if (found == table.end()) {
    table[slotId] = NewRecord(slotId, deviceKind, kSlotStateDevicePresent, devicePath);
    table[slotId].plugging = plugging;
    return;
  }
  MarkPresent(found->second, devicePath, deviceKind, plugging);
  found->second.name = SlotNameForId(slotId);
}

int CMonitor::AllocateSlotId(uint64_t* slotId) const {
  if (slotId == nullptr) return 5;
  ThreadMutexHolder hold(g_monitorSlotTable.lock);
  return AllocateFrom(g_monitorSlotTable.records, slotId);
}

CK_ULONG CMonitor::GetDeviceKind(CUsbDevice* device) {
  if (device == nullptr) return 0;
  for (const DeviceKindRow& row : kDeviceKinds)
    if (row.vendorId == device->VendorId() && row.productId == device->ProductId())
      return row.kind;
  return 0;
}

bool CMonitor::AddDevice(const std::string& devicePath, CUsbDevice* device, CK_ULONG kind) {
  if (kind == 0) kind = GetDeviceKind(device);
  if (kind == 0) return false;
  const PluggingId plugging = device != nullptr ? device->PlugIdentity() : PluggingId();
  // The free slots' locks are tried without the table's lock: opening one
  // takes the named segments' lock, which fork() takes after the table's.
  // The slot of a token that was at the path is among them: another token
  // there takes a free slot as any arriving token does.
  std::set<uint64_t> held;
  if (watchRecord != nullptr) {
    std::vector<uint64_t> free;
    {
      ThreadMutexHolder hold(g_monitorSlotTable.lock);
      for (const auto& entry : g_monitorSlotTable.records)
        if (entry.second.devicePath.empty() || entry.second.devicePath == devicePath)
          free.push_back(entry.first);
    }
    for (uint64_t slotId : free)
      if (watchRecord->IsSlotHeld(slotId)) held.insert(slotId);
  }
  SlotEvent event;
  SlotEvent left;
  {
    ThreadMutexHolder hold(g_monitorSlotTable.lock);
    SlotTable& table = g_monitorSlotTable.records;
    SlotRecord* record = RecordHoldingPath(table, devicePath);
    if (record != nullptr) {
      if (TakenForSame(record->plugging, plugging)) return true;
      // Another token, or the same one plugged in again, where the table
      // knew one: that one left, and this one arrives in its slot unless a
      // process holds that slot's lock (one stopped in a call on the token
      // that left), where another free slot's lock is free.
      left = RemovalEvent(*record);
      MarkFree(*record);
      if (held.count(record->slotId) != 0) record = FreeRecordFor(table, held);
    } else {
      record = FreeRecordFor(table, held);
    }
    if (record == nullptr) {
      uint64_t slotId = 0;
      if (AllocateFrom(table, &slotId) != 0) return false;
      auto inserted = table.emplace(slotId, NewRecord(slotId, 0, kSlotStateNoDevice, ""));
      record = &inserted.first->second;
    }
    MarkPresent(*record, devicePath, static_cast<uint8_t>(kind), plugging);
    event = ArrivalEvent(*record);
  }
  // The slot manager takes its own locks; the table's is not held meanwhile.
  if (left.event != 0) Report(&left);
  Report(&event);
  return true;
}

void CMonitor::RemoveDevice(const std::string& devicePath) {
  SlotEvent event;
  {
    ThreadMutexHolder hold(g_monitorSlotTable.lock);
    SlotRecord* record = RecordHoldingPath(g_monitorSlotTable.records, devicePath);
    if (record == nullptr || devicePath.empty()) return;
    event = RemovalEvent(*record);
    MarkFree(*record);
  }
  Report(&event);
}

void CMonitor::AddListedDevices(const std::vector<std::pair<std::string, CUsbDevice*>>& devices) {
  for (const auto& device : devices) {
    bool held;
    {
      ThreadMutexHolder hold(g_monitorSlotTable.lock);
      held = RecordHoldingPath(g_monitorSlotTable.records, device.first) != nullptr;
    }
    if (!held) AddDevice(device.first, device.second, 0);
  }
}

void CMonitor::RemoveUnlistedDevices(const std::set<std::string>& devicePaths) {
  std::vector<SlotEvent> removed;
  {
    ThreadMutexHolder hold(g_monitorSlotTable.lock);
    for (auto& entry : g_monitorSlotTable.records) {
      SlotRecord& record = entry.second;
      if (record.devicePath.empty() || devicePaths.count(record.devicePath) != 0) continue;
      // The path goes with the removal: every process frees the record
      // that holds it.
      removed.push_back(RemovalEvent(record));
      MarkFree(record);
    }
  }
  for (SlotEvent& event : removed) Report(&event);
}

void CMonitor::ReportSync() {
  SlotEvent event;
  event.event = kSlotEventWatchSync;
  Report(&event);
}

void CMonitor::Report(SlotEvent* event) {
  if (eventCallback != nullptr) eventCallback(callbackContext, event);
}

void CMonitor::OnDeviceArrival(CUsbDevice& device) {
  if (!running) return;
  AddDevice(DeviceLockName(device.LocationId()), &device, 0);
}

void CMonitor::OnDeviceInterest(uint32_t locationId) {
  if (!running) return;
  RemoveDevice(DeviceLockName(locationId));
}

void* CMonitor::ThreadMain(Thread::ParameterBlock* params) {
  static_cast<CMonitor*>(params->user)->Watch(*params->thread);
  return nullptr;
}

bool CMonitor::OnThreadStop(void* user) {
  if (user == nullptr) return false;
  CMonitor* monitor = static_cast<CMonitor*>(user);
  monitor->running = false;
  {
    std::lock_guard<std::mutex> hold(monitor->stopMutex);
    monitor->stopRequested = true;
    if (monitor->watcher != nullptr) monitor->watcher->Stop();
  }
  monitor->stopSignal.notify_all();
  // The thread ends by itself now; the caller waits for it and joins.
  return false;
}

bool CMonitor::HoldsWatch() {
  if (!running.load()) return false;
  return watchRecord == nullptr || watchRecord->IsCurrent(watchRound.load());
}

bool CMonitor::MayReport() {
  const uint64_t round = watchRound.load();
  return watchRecord == nullptr || round == 0 || watchRecord->IsCurrent(round);
}

bool CMonitor::InCurrentRound() {
  const uint64_t round = watchRound.load();
  return running.load() && round != 0 && watchRecord != nullptr && watchRecord->IsCurrent(round);
}

void CMonitor::LoseWatch() {
  running = false;
  {
    std::lock_guard<std::mutex> hold(stopMutex);
    roundLost = true;
    if (watcher != nullptr) watcher->Stop();
  }
  stopSignal.notify_all();
}

bool CMonitor::StopAsked(Thread& thread) {
  std::lock_guard<std::mutex> hold(stopMutex);
  return stopRequested || thread.StopRequested();
}

bool CMonitor::AdoptSharedSlots() {
  SlotTable shared;
  if (watchRecord == nullptr) return true;
  if (!watchRecord->ReadSlots(&shared)) return false;
  ThreadMutexHolder hold(g_monitorSlotTable.lock);
  SlotTable& table = g_monitorSlotTable.records;
  for (auto& entry : table) MarkFree(entry.second);
  for (const auto& entry : shared) {
    const SlotRecord& record = entry.second;
    if (record.slotId == 0 || record.slotId > kMaxSlotId) continue;
    auto found = table.find(record.slotId);
    if (found == table.end()) {
      table[record.slotId] =
          NewRecord(record.slotId, record.deviceKind,
                    record.devicePath.empty() ? kSlotStateNoDevice : kSlotStateDevicePresent,
                    record.devicePath);
      table[record.slotId].plugging = record.plugging;
    } else if (!record.devicePath.empty()) {
      MarkPresent(found->second, record.devicePath, record.deviceKind, record.plugging);
    }
  }
  return true;
}

void CMonitor::KeepRound(uint64_t round) {
  std::unique_lock<std::mutex> hold(stopMutex);
  while (!keeperStop) {
    stopSignal.wait_for(hold, std::chrono::milliseconds(kWatchHeartbeatMs));
    if (keeperStop) return;
    hold.unlock();
    const bool on = watchRecord->Renew(round);
    hold.lock();
    if (!on) {
      // Another process took the watch while this one did not answer:
      // this one stops watching before it reports anything more.
      running = false;
      roundLost = true;
      if (watcher != nullptr) watcher->Stop();
      return;
    }
  }
}

bool CMonitor::WaitForStartLock(Thread& thread) {
  // A waiting thread may wait for the life of the process; it looks at the
  // lock, and at the watch's record, again and again so that a stop
  // reaches it. The holder of the start lock watches, unless another
  // process took the watch over while it did not answer; and any process
  // takes over a watch whose holder ended or does not answer.
  std::unique_lock<std::mutex> hold(stopMutex);
  while (!stopRequested && !thread.StopRequested()) {
    if (!startLock.IsOwnedByCaller()) startLock.TryLock();
    if (!startLock.IsOpen()) return false;
    if (watchRecord == nullptr) {
      if (startLock.IsOwnedByCaller()) return true;
    } else if (watchRecord->LooksFree()) {
      hold.unlock();
      const uint64_t round = watchRecord->Claim();
      hold.lock();
      if (round != 0) {
        watchRound = round;
        return true;
      }
    }
    stopSignal.wait_for(hold, kStartLockPoll);
  }
  return false;
}

bool CMonitor::WaitForRunCompleteLock(Thread& thread) {
  // Its other holders are processes in their start-up, or a watcher whose
  // round is over and that was stopped in its first scan; one that is
  // stopped there is waited out in rounds, so that a stop or the end of
  // this round reaches this thread.
  for (;;) {
    {
      std::lock_guard<std::mutex> hold(stopMutex);
      if (stopRequested || thread.StopRequested() || roundLost) return false;
    }
    const int rc = runCompleteLock.LockWithin(kRunCompleteLockRoundMs);
    if (rc == IPC_OK) return true;
    if (rc != IPC_NOT_OPEN || !runCompleteLock.IsOpen()) return false;
  }
}

void CMonitor::Watch(Thread& thread) {
  bool marked = false;
  while (WaitForStartLock(thread)) {
    if (!marked) thread.MarkRunning();
    marked = true;
    if (!WatchRound(thread)) break;
  }
  if (startLock.IsOwnedByCaller()) startLock.Unlock();
  if (marked) thread.MarkFinished(0);
}

bool CMonitor::WatchRound(Thread& thread) {
  const uint64_t round = watchRound.load();
  {
    std::lock_guard<std::mutex> hold(stopMutex);
    roundLost = false;
    keeperStop = false;
  }
  // The heartbeat from the round's start: a first scan that waits for a
  // process stopped in its own start is no reason to take the watch away.
  std::thread keeper;
  if (watchRecord != nullptr) keeper = std::thread([this, round] { KeepRound(round); });
  if ((runCompleteLock.IsOpen() ||
       OpenOrCreateProcessMutex(runCompleteLock, MonitorRunCompleteMutexName()) == 0) &&
      WaitForRunCompleteLock(thread)) {
    // What the watcher before reported is in the shared table, whether
    // its news reached this process yet or not: it is not reported again.
    // A holder of the table that is stopped is waited out in rounds.
    while (!AdoptSharedSlots()) {
      std::lock_guard<std::mutex> hold(stopMutex);
      if (stopRequested || thread.StopRequested() || roundLost) break;
    }
    // Watching from here: whoever sees it running and then takes the
    // run-complete lock finds the first scan done.
    running = true;
    std::unique_ptr<CUsbWatcher> busWatcher =
        UsbBus().CreateWatcher(kTokenUsbVendorId, kTokenUsbProductId);
    WatchHandler handler(*this);
    bool watching = false;
    if (busWatcher) {
      std::lock_guard<std::mutex> hold(stopMutex);
      if (!stopRequested && !roundLost) {
        watcher = busWatcher.get();
        watching = true;
      }
    }
    // Registers, then reports every token already attached, before another
    // process's initialisation may go on.
    if (watching) watching = busWatcher->Start(&handler);
    runCompleteLock.Unlock();
    if (watching) busWatcher->Run();
    std::lock_guard<std::mutex> hold(stopMutex);
    watcher = nullptr;
  }
  running = false;
  bool lost;
  {
    std::lock_guard<std::mutex> hold(stopMutex);
    keeperStop = true;
    lost = roundLost;
  }
  stopSignal.notify_all();
  if (keeper.joinable()) keeper.join();
  if (watchRecord != nullptr) {
    // Ended here: the others take over at once rather than when this
    // process no longer answers. Lost: the process's table takes what the
    // round that is on reported meanwhile.
    watchRecord->Release(round);
    watchRound = 0;
    if (lost) {
      // Until read: a watcher that steps down knows what the round on
      // reported before it might watch again.
      for (int round = 0; round < kAdoptRounds && !AdoptSharedSlots(); ++round) {
      }
    }
  }
  if (startLock.IsOwnedByCaller()) startLock.Unlock();
  // A watch that ended otherwise (the bus or a lock failed) ends the
  // thread, as before; a lost one is waited for again.
  return lost && !StopAsked(thread);
}
