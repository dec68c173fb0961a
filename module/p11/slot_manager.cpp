#include "slot_manager.h"

#include <errno.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

#include "byte_helpers.h"
#include "ipc_names.h"
#include "message_logger.h"
#include "process_identity.h"
#include "watch_test_seams.h"

namespace {

std::atomic<CSlotManager*> g_eventPoster{nullptr};

// A count beyond the block's room is damage; the records that fit count.
uint32_t ReadRecordCount(const unsigned char* table) {
  const uint32_t count = LoadUInt32(table + kSlotTableCountOffset);
  return count > kSlotTableCapacity ? kSlotTableCapacity : count;
}

unsigned char* RecordAt(unsigned char* table, uint32_t index) {
  return table + kSlotTableRecords + kSlotRecordSize * index;
}

int FindRecord(unsigned char* table, uint32_t count, CK_SLOT_ID slotId) {
  for (uint32_t i = 0; i < count; ++i)
    if (LoadUInt32(RecordAt(table, i) + kSlotRecordId) == slotId) return static_cast<int>(i);
  return -1;
}

// A text field of the table, up to its terminator or the field's end.
std::string ReadText(const unsigned char* field, size_t width) {
  const char* text = reinterpret_cast<const char*>(field);
  return std::string(text, strnlen(text, width - 1));
}

void WriteText(unsigned char* field, size_t width, const std::string& text) {
  memset(field, 0, width);
  memcpy(field, text.data(), text.size() < width ? text.size() : width - 1);
}

void WriteRecord(unsigned char* record, uint32_t slotId, bool inUse, const std::string& name,
                 const std::string& path, uint32_t kind, const std::string& plugging) {
  memset(record, 0, kSlotRecordSize);
  StoreUInt32(record + kSlotRecordId, slotId);
  record[kSlotRecordInUse] = inUse ? 1 : 0;
  WriteText(record + kSlotRecordName, kSlotNameField, name);
  WriteText(record + kSlotRecordPath, kDevicePathField, path);
  StoreUInt32(record + kSlotRecordKind, kind);
  WriteText(record + kSlotRecordPlugging, kPluggingField, plugging);
}

// What a record says of its slot: an arrival while it is in use, else a
// removal.
SlotEvent ReadRecord(const unsigned char* record) {
  SlotEvent event;
  event.slotId = LoadUInt32(record + kSlotRecordId);
  event.event = record[kSlotRecordInUse] != 0 ? kSlotEventInserted : kSlotEventRemoved;
  event.slotName = ReadText(record + kSlotRecordName, kSlotNameField);
  event.devicePath = ReadText(record + kSlotRecordPath, kDevicePathField);
  event.plugging = ReadText(record + kSlotRecordPlugging, kPluggingField);
  event.deviceKind = LoadUInt32(record + kSlotRecordKind);
  return event;
}

// Writes the arrival into the slot's record, or into a new one; false when
// the table has no room for a new one.
bool WriteArrival(unsigned char* table, const SlotEvent& event) {
  uint32_t count = ReadRecordCount(table);
  int index = FindRecord(table, count, event.slotId);
  if (index < 0) {
    if (count >= kSlotTableCapacity) return false;
    index = static_cast<int>(count++);
    StoreUInt32(table + kSlotTableCountOffset, count);
  }
  WriteRecord(RecordAt(table, static_cast<uint32_t>(index)), event.slotId, true, event.slotName,
              event.devicePath, event.deviceKind, event.plugging);
  return true;
}

// Writes the slots as the table's records, from the first; at most the
// table's room.
void WriteKnownSlots(unsigned char* table, const SlotTable& known) {
  uint32_t count = 0;
  for (const auto& entry : known) {
    if (count == kSlotTableCapacity) break;
    const SlotRecord& record = entry.second;
    if (record.slotId == 0 || record.slotId > kMaxSlotId) continue;
    WriteRecord(RecordAt(table, count), static_cast<uint32_t>(record.slotId),
                !record.devicePath.empty(), record.name, record.devicePath, record.deviceKind,
                record.plugging);
    ++count;
  }
  StoreUInt32(table + kSlotTableCountOffset, count);
}

bool AllZero(const unsigned char* bytes, size_t length) {
  for (size_t i = 0; i < length; ++i)
    if (bytes[i] != 0) return false;
  return true;
}

// A text field that ends within its width.
bool Terminated(const unsigned char* field, size_t width) {
  return memchr(field, 0, width) != nullptr;
}

// Whether the records are what processes write: a count within the room,
// each record of its own slot id, a device path and plugging
// only while in use, zeros wherever nothing is written. Stray bytes
// anywhere fail it.
bool RecordsLookSound(const unsigned char* table) {
  const uint32_t count = LoadUInt32(table + kSlotTableCountOffset);
  if (count > kSlotTableCapacity) return false;
  std::set<uint32_t> ids;
  for (uint32_t i = 0; i < count; ++i) {
    const unsigned char* record = table + kSlotTableRecords + kSlotRecordSize * i;
    const uint32_t id = LoadUInt32(record + kSlotRecordId);
    if (id == 0 || id > kMaxSlotId || !ids.insert(id).second) return false;
    const unsigned char inUse = record[kSlotRecordInUse];
    if (inUse > 1 || !AllZero(record + kSlotRecordInUse + 1, kSlotRecordName - kSlotRecordInUse - 1))
      return false;
    if (!Terminated(record + kSlotRecordName, kSlotNameField) ||
        !Terminated(record + kSlotRecordPath, kDevicePathField) ||
        !Terminated(record + kSlotRecordPlugging, kPluggingField) ||
        record[kSlotRecordPath + kDevicePathField] != 0 || LoadUInt32(record + kSlotRecordKind) > 0xFF)
      return false;
    const bool path = record[kSlotRecordPath] != 0;
    if (inUse != 0 ? !path
                   : path || record[kSlotRecordPlugging] != 0)
      return false;
  }
  const size_t used = kSlotTableRecords + kSlotRecordSize * count;
  return AllZero(table + used, kSlotTableWatchOffset - used);
}

// Two pluggings are told apart only when both are known.
bool SamePlugging(const std::string& one, const std::string& other) {
  return one.empty() || other.empty() || one == other;
}

// A lock of the start that another process kept beyond the wait bound
// fails the start as such; the next call starts again.
CK_RV StartFailure(int ipcCode) {
  return ipcCode == IPC_NOT_OPEN ? CKR_FUNCTION_FAILED : CKR_GENERAL_ERROR;
}

bool IsDeviceEvent(uint32_t code) {
  return code == kSlotEventInserted || code == kSlotEventRemoved;
}

// The words of the watch's record; 64-bit values take two.
constexpr int kWatchRound = 0;
constexpr int kWatchHeartbeat = 2;
constexpr int kWatchProcess = 4;
constexpr int kWatchStart = 6;
// No table lives to see this many rounds: a round beyond is damage.
constexpr uint64_t kWatchRoundLimit = uint64_t{1} << 62;
// How long a claim of the watch waits for the table's lock before it tries
// again with the next look; how long a report waits in one round.
constexpr uint32_t kWatchClaimLockMs = 200;
constexpr uint32_t kReportLockRoundMs = 1000;
// How long a tick's check of the slots waits for a lock before it leaves
// the check to the next tick; how long the thread that applies news waits
// for the table's lock before it looks whether the manager shuts down.
constexpr uint32_t kLevelCheckLockMs = 200;
constexpr uint32_t kNewsLockRoundMs = 200;

std::atomic<int64_t> g_watchClockShiftMs{0};
std::atomic<void (*)()> g_newsPause{nullptr};

// The monotonic clock in milliseconds, which the processes of one machine
// read alike, unless a process runs in a time namespace of its own.
uint64_t WatchClockMs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

uint32_t LoadWord(const uint32_t* words, int index) {
  return __atomic_load_n(words + index, __ATOMIC_ACQUIRE);
}

void StoreWord(uint32_t* words, int index, uint32_t value) {
  __atomic_store_n(words + index, value, __ATOMIC_RELEASE);
}

uint64_t LoadWide(const uint32_t* words, int index) {
  return static_cast<uint64_t>(LoadWord(words, index)) |
         static_cast<uint64_t>(LoadWord(words, index + 1)) << 32;
}

void StoreWide(uint32_t* words, int index, uint64_t value) {
  StoreWord(words, index + 1, static_cast<uint32_t>(value >> 32));
  StoreWord(words, index, static_cast<uint32_t>(value));
}

uint64_t OwnStartTime() {
  static const uint64_t start = ProcessStartTime(getpid());
  return start;
}

}  // namespace

CSlotManager::CSlotManager()
    : firstProcess_(false),
      finalizing_(false),
      finalizeCount_(0),
      waiters_(0),
      vendorWaiters_(0),
      vendorQueueOpen_(false),
      savedTableVersion_(0),
      registered_(false),
      segmentReset_(false),
      monitorStarted_(false) {}

CSlotManager::~CSlotManager() {
  // No callback may run into a manager that is going.
  ShutDown(kMonitorStopTimeoutMs);
  {
    std::unique_lock<std::mutex> hold(eventLock_);
    waitersGone_.wait(hold, [this] { return waiters_ == 0; });
    vendorQueueOpen_ = false;
    eventQueue_.clear();
  }
  tableBlock_.Close();
  CSlotManager* self = this;
  g_eventPoster.compare_exchange_strong(self, nullptr);
  std::lock_guard<std::mutex> hold(slotMapLock_);
  slots_.clear();
}

CSlotManager* CSlotManager::EventPoster() { return g_eventPoster.load(); }

void CSlotManager::ForgetEventPoster() { g_eventPoster.store(nullptr); }

CK_RV CSlotManager::Init() {
  if (!registered_) firstProcess_ = false;
  stopping_ = false;
  if (!globalMutex_.IsOpen() && OpenOrCreateProcessMutex(globalMutex_, GlobalMutexName()) != IPC_OK)
    return CKR_GENERAL_ERROR;
  CK_RV rv = JoinUnderStartLock();
  if (rv != CKR_OK) return rv;
  // The news of other processes is applied from before the table is read:
  // what the watching process records after the read reaches this process
  // as news, however long the read's connections take. News that came
  // before went into the table first.
  notify_.SetCallback(&CSlotManager::OnProcessNotify, this);
  // Read without the start lock, which every start needs: a start that
  // waits for the table's lock holds no other start back meanwhile. This
  // process is registered by now, so the last one to leave keeps the
  // shared segment for it. A table lock not had in time leaves the slots
  // unknown: the next start reads them.
  if (LoadSlotTable() == CKR_CANT_LOCK) return CKR_FUNCTION_FAILED;
  // From here on the slots are checked against the table at every wake of
  // the listener: news that was lost, or that came in another order, is
  // made good within a tick.
  notify_.SetTick(&CSlotManager::OnListenerTick, this);
  levelChecks_ = true;
  g_eventPoster.store(this);
  return CKR_OK;
}

CK_RV CSlotManager::JoinUnderStartLock() {
  int rc = globalMutex_.Lock();
  if (rc != IPC_OK) return StartFailure(rc);
  ProcessMutexLockHolder holdGlobal(&globalMutex_);

  rc = notify_.Open(ProcessNotifyName().c_str());
  if (rc != IPC_OK && rc != IPC_EXISTS) return StartFailure(rc);
  uint32_t live = 0;
  const bool counted = notify_.CountLiveProcesses(&live) == IPC_OK;
  if (!registered_) {
    if (counted && live == 0) firstProcess_ = true;
    rc = notify_.Register();
    if (rc != IPC_OK && rc != IPC_EXISTS) return StartFailure(rc);
    registered_ = true;
  } else if (!counted || live > 1) {
    // Another process started while this one's start was failing: the
    // shared segment is its as much as ours now.
    firstProcess_ = false;
  }
  if (!tableBlock_.IsOpen()) {
    rc = tableBlock_.Create(SlotManagerBlockName(), kSlotTableBlockSize);
    if (rc != IPC_OK) return StartFailure(rc);
  }
  rc = monitor_.Start(&CSlotManager::OnDeviceEvent, this, this);
  if (rc != 0) return static_cast<CK_RV>(rc);
  if (firstProcess_ && !segmentReset_) {
    tableBlock_.Reset();
    segmentReset_ = true;
  }
  return CKR_OK;
}

CK_RV CSlotManager::StartMonitor() {
  if (monitorStarted_) return CKR_OK;
  if (monitor_.StartThread() != 0) return CKR_GENERAL_ERROR;
  monitorStarted_ = true;
  return CKR_OK;
}

void CSlotManager::StopMonitor() {
  monitor_.StopThreads();
  monitorStarted_ = false;
}

void CSlotManager::ShutDown(uint32_t monitorStopMs) {
  // No thread of the module waits on for a lock from here on: a process
  // stopped while it holds one keeps none of them, nor this end, beyond
  // the time given.
  stopping_ = true;
  levelChecks_ = false;
  monitor_.StopThreads(monitorStopMs);
  monitorStarted_ = false;
  const uint32_t lockWaitMs =
      monitorStopMs < ProcessLockWaitMs() ? (monitorStopMs != 0 ? monitorStopMs : 1)
                                          : ProcessLockWaitMs();
  const bool locked = globalMutex_.IsOpen() && globalMutex_.LockWithin(lockWaitMs) == IPC_OK;
  const bool listenerEnded = notify_.StopListening(monitorStopMs);
  // An entry left for want of the lock names a process that ended, once
  // this one has: the others drop it.
  notify_.Unregister(0, lockWaitMs);
  Finalize();
  if (!monitor_.ThreadsEnded() || !listenerEnded)
    MessageLogger::GetInstance().Warn("a thread of the module did not end within %u ms",
                                      monitorStopMs);
  // Counted as the start counts: the entry of a process that ended, also
  // one whose id another process has by now, keeps nothing alive.
  uint32_t live = 0;
  if (notify_.CountLiveProcesses(&live, lockWaitMs) == IPC_OK && live == 0) {
    monitor_.DestroyStartLock();
    notify_.Close();
    // The caches hold the tokens' files, private objects in clear: they go
    // with the last process. A process that starts takes the global lock
    // before it attaches, so it makes a new segment.
    if (locked) RemoveShareSegment();
  }
  if (locked) globalMutex_.Unlock();
}

CK_RV CSlotManager::LoadSlotTable() {
  // The news applied meanwhile finds the slots the table lists. A report
  // that waits for a stopped holder of a lock holds this one meanwhile.
  std::unique_lock<TimedThreadMutex> oneChange(changeLock_,
                                               std::chrono::milliseconds(ProcessLockWaitMs()));
  if (!oneChange.owns_lock()) return CKR_CANT_LOCK;
  std::vector<CSlot*> made;
  {
    if (tableBlock_.Lock() != IPC_OK) return CKR_CANT_LOCK;
    ShareMemoryLockHolder hold(&tableBlock_);
    unsigned char* table = tableBlock_.GetData();
    if (table == nullptr) return CKR_CRYPTOKI_NOT_INITIALIZED;
    const SlotTable known = monitor_.CopySlotTable();
    if (known.empty()) return CKR_OK;

    if (tableBlock_.GetCounter() == 0) {
      WriteKnownSlots(table, known);
      savedTableVersion_ = tableBlock_.BumpCounter();
    } else {
      KeepTableSound(table, !monitor_.InCurrentRound());
    }

    const uint32_t count = ReadRecordCount(table);
    for (uint32_t i = 0; i < count; ++i) {
      const SlotEvent record = ReadRecord(RecordAt(table, i));
      if (record.slotId == 0 || record.slotId > kMaxSlotId) continue;
      // A repeated start keeps the slots the earlier one made.
      if (GetSlot(record.slotId) != nullptr) continue;
      std::unique_ptr<CSlot> slot(new CSlot(record.slotId, record.slotName, firstProcess_));
      // The device at the path is connected only if it is the plugging the
      // table knows: a token swapped meanwhile is the watch's news to come.
      slot->ExpectPlugging(record.plugging);
      slot->ConnectLater(record.devicePath.c_str(), record.deviceKind);
      made.push_back(InsertSlot(std::move(slot)));
      monitor_.SetSlotRecord(record.devicePath, kSlotEventInserted, record.slotId,
                             static_cast<uint8_t>(record.deviceKind), record.plugging);
      // What the application finds at its start: the waits hear of the
      // slot's next change from here.
      std::lock_guard<std::mutex> holdEvents(eventLock_);
      reportedPresent_[record.slotId] = record.event == kSlotEventInserted;
    }
  }
  // Connected with the table's lock let go, which every start, slot list
  // and report takes; and none waits here for a slot or a token that
  // another process holds, however long: the slot's next call connects it.
  for (CSlot* slot : made) slot->ConnectNowIfFree(false);
  return CKR_OK;
}

CSlot* CSlotManager::GetSlot(CK_SLOT_ID slotId) {
  std::lock_guard<std::mutex> hold(slotMapLock_);
  auto found = slots_.find(slotId);
  return found != slots_.end() ? found->second.get() : nullptr;
}

CSlot* CSlotManager::InsertSlot(std::unique_ptr<CSlot> slot) {
  std::lock_guard<std::mutex> hold(slotMapLock_);
  const CK_SLOT_ID slotId = slot->GetSlotId();
  auto inserted = slots_.emplace(slotId, std::move(slot));
  return inserted.first->second.get();
}

CK_RV CSlotManager::GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
  if (tableBlock_.Lock() != IPC_OK) return CKR_CANT_LOCK;
  ShareMemoryLockHolder hold(&tableBlock_);
  if (count == nullptr) return CKR_ARGUMENTS_BAD;
  // One pass: what is counted is what is written, whatever the other
  // threads change meanwhile.
  std::vector<CK_SLOT_ID> ids;
  {
    std::lock_guard<std::mutex> holdMap(slotMapLock_);
    for (const auto& entry : slots_)
      // A token whose connection waits for the slot's next call is there
      // all the same: a client that lists only slots with a token must find it.
      if (tokenPresent == CK_FALSE || entry.second->IsTokenPresent() ||
          entry.second->HasPendingToken())
        ids.push_back(entry.first);
  }
  const CK_ULONG needed = static_cast<CK_ULONG>(ids.size());
  if (list == nullptr || needed == 0) {
    *count = needed;
    return CKR_OK;
  }
  if (*count < needed) {
    *count = needed;
    return CKR_BUFFER_TOO_SMALL;
  }
  for (CK_ULONG i = 0; i < needed; ++i) list[i] = ids[i];
  *count = needed;
  return CKR_OK;
}

void CSlotManager::SaveTableVersion() { savedTableVersion_ = tableBlock_.GetCounter(); }

void CSlotManager::Finalize() {
  std::lock_guard<std::mutex> hold(eventLock_);
  finalizing_ = true;
  ++finalizeCount_;
  slotEventSignal_.notify_all();
  vendorEventSignal_.notify_all();
}

void CSlotManager::ClearFinalizing() {
  std::lock_guard<std::mutex> hold(eventLock_);
  finalizing_ = false;
  // The tokens found before the library started (the first scan's
  // insertions among them) are where the application finds them, not
  // changes.
  pendingSlots_.clear();
}

unsigned CSlotManager::CountWaiters() {
  std::lock_guard<std::mutex> hold(eventLock_);
  return waiters_;
}

bool CSlotManager::IsFinalizing() {
  std::lock_guard<std::mutex> hold(eventLock_);
  return finalizing_;
}

// ---------------------------------------------------------------------------
// Slot events

long CSlotManager::OnDeviceEvent(void* context, SlotEvent* event) {
  if (context == nullptr) return CKR_ARGUMENTS_BAD;
  try {
    return static_cast<CSlotManager*>(context)->HandleDeviceEvent(event);
  } catch (...) {
    // The monitor thread must go on watching.
    return CKR_GENERAL_ERROR;
  }
}

void CSlotManager::OnProcessNotify(void* user, const unsigned char* payload) {
  if (user == nullptr || payload == nullptr) return;
  try {
    static_cast<CSlotManager*>(user)->HandleProcessNotify(payload);
  } catch (...) {
    // A frame that cannot be applied is dropped; the listener goes on.
  }
}

std::unique_ptr<CSlot> CSlotManager::NewConnectedSlot(const SlotEvent& event, bool waitForLock,
                                                      CK_RV* rv) {
  std::unique_ptr<CSlot> slot(new CSlot(event.slotId, event.slotName, firstProcess_));
  slot->ExpectPlugging(event.plugging);
  *rv = slot->Connect(event.devicePath.c_str(), event.deviceKind, waitForLock);
  // The slot stays, and its token counts as present, as the shared table
  // says: the waits hear of it now and of its removal when it comes, as
  // for a slot made before. A token that is attached but not usable yet
  // keeps its device; one whose connection failed otherwise lets it go.
  if (*rv != CKR_OK && *rv != CKR_CANT_LOCK && slot->IsReady()) slot->DisconnectSoon();
  return slot;
}

CK_RV CSlotManager::Reconnect(CSlot* slot, const SlotEvent& event) {
  // This connection replaces one that was left for the slot's next call. A
  // device left from a removal this process never heard of goes first, in
  // the same hold of the slot lock.
  slot->ForgetPendingConnection();
  slot->ExpectPlugging(event.plugging);
  slot->ConnectAnewLater(event.slotName, firstProcess_, event.devicePath.c_str(),
                         event.deviceKind);
  const CK_RV rv = slot->ConnectNowIfFree(true);
  // A slot or token held elsewhere is connected by the slot's next call; a
  // token that is attached but not usable yet keeps its device.
  if (rv == CKR_OK || rv == CKR_CANT_LOCK || !slot->IsReady()) return CKR_OK;
  slot->DisconnectSoon();
  return rv;
}

CK_RV CSlotManager::LockTableToReport() {
  bool locked = false;
  if (!monitor_.InCurrentRound()) {
    locked = tableBlock_.Lock() == IPC_OK;
  } else {
    // A holder of the table that is stopped holds back every report for as
    // long as it is stopped, beyond the wait bound: a report given up would
    // leave the token unlisted by every process that starts afterwards.
    // One that another process took the watch from meanwhile gives up.
    while (!locked && tableBlock_.IsOpen() && monitor_.InCurrentRound())
      locked = tableBlock_.LockWithin(kReportLockRoundMs) == IPC_OK;
  }
  if (!locked) return CKR_CANT_LOCK;
  // Every round of the watch is taken under this lock: a watcher that
  // another process took the watch from while it did not answer reports
  // nothing more, and stops watching.
  if (!monitor_.MayReport()) {
    tableBlock_.Unlock();
    monitor_.LoseWatch();
    return CKR_FUNCTION_REJECTED;
  }
  // The watcher knows the bus: a damaged table is made anew from what it
  // saw there.
  if (unsigned char* table = tableBlock_.GetData()) KeepTableSound(table, false);
  return CKR_OK;
}

long CSlotManager::HandleDeviceEvent(SlotEvent* event) {
  if (event == nullptr) return CKR_ARGUMENTS_BAD;
  std::lock_guard<TimedThreadMutex> oneChange(changeLock_);
  // Only the process that watches USB receives these.
  firstProcess_ = true;
  if (event->event == kSlotEventWatchSync) return SyncAfterTakeOver();
  if (event->event == kSlotEventInserted) {
    // The token is recorded, then connected before the news goes out,
    // with the table's lock let go (every
    // start and slot list takes it), and only if nobody holds its slot or
    // the token itself: this thread holds the watch, and every other
    // change waits while it waits. A slot or token held elsewhere is
    // connected by the slot's next call.
    CSlot* toConnect = nullptr;
    const CK_RV rv = PrepareInsertion(*event, &toConnect);
    if (rv != CKR_OK) return rv;
    if (toConnect == nullptr) {
      // This process has the token already; a process whose news of the
      // watcher before never came has it now.
      PostDeviceNews(*event);
      return CKR_OK;
    }
    const CK_RV connected = toConnect->ConnectNowIfFree(true);
    // A token that is attached but not usable yet keeps its device; one
    // that failed otherwise goes with the slot's next hold.
    if (connected != CKR_OK && connected != CKR_CANT_LOCK && toConnect->IsReady())
      toConnect->DisconnectSoon();
  }
  const CK_RV locked = LockTableToReport();
  if (locked != CKR_OK) return locked;
  {
    ShareMemoryLockHolder hold(&tableBlock_);
    // Between this and the news sent below nothing waits.
    unsigned char* table = tableBlock_.GetData();
    if (table == nullptr) return CKR_ARGUMENTS_BAD;
    uint32_t count = ReadRecordCount(table);
    int index = FindRecord(table, count, event->slotId);
    CSlot* slot = GetSlot(event->slotId);
    bool connected = false;
    if (event->event == kSlotEventInserted) {
      // A slot that had no record was made just now.
      if (slot == nullptr) return CKR_GENERAL_ERROR;
      if (index < 0 && count >= kSlotTableCapacity) return CKR_DEVICE_MEMORY;
    } else if (event->event == kSlotEventRemoved && slot != nullptr) {
      // A token this process has let go already, on the news of the
      // process that watched before, is no news.
      connected = slot->IsTokenPresent() || slot->GetToken() != nullptr ||
                  slot->GetStore() != nullptr || slot->HasPendingToken();
      const bool recorded = IsRecordInUse(event->slotId);
      if (!connected && !recorded) return CKR_OK;
      // Under the table's lock, which every start and slot list takes: a
      // call that another process is inside, or stopped in, lets go of the
      // device here only with its slot lock, whenever that comes. The
      // caches go with a token the table still listed, even one this
      // process never had: they are that token's.
      slot->LetTokenGo(connected || recorded, true);
    }

    bool changed = false;
    if (event->event == kSlotEventInserted) {
      changed = WriteArrival(table, *event);
    } else if (event->event == kSlotEventRemoved) {
      if (count == 0) return CKR_OK;
      unsigned char* record = index >= 0 ? RecordAt(table, static_cast<uint32_t>(index)) : nullptr;
      if (record != nullptr && (record[kSlotRecordInUse] != 0 || connected)) {
        record[kSlotRecordInUse] = 0;
        memset(record + kSlotRecordPath, 0, kDevicePathField);
        memset(record + kSlotRecordPlugging, 0, kPluggingField);
        changed = true;
      }
    }
    if (changed) savedTableVersion_ = tableBlock_.BumpCounter();
    // This process's waits heard of an insertion as its slot was made ready,
    // and hear of a removal only of a token they heard arrive.
    if (event->event == kSlotEventRemoved) {
      if (connected) ReportDeviceEvent(*event, false);
    } else if (event->event != kSlotEventInserted) {
      QueueVendorEvent(*event, false);
    }
  }
  PostDeviceNews(*event);
  return CKR_OK;
}

CK_RV CSlotManager::PrepareInsertion(const SlotEvent& event, CSlot** toConnect) {
  const CK_RV locked = LockTableToReport();
  if (locked != CKR_OK) return locked;
  ShareMemoryLockHolder hold(&tableBlock_);
  unsigned char* table = tableBlock_.GetData();
  if (table == nullptr) return CKR_ARGUMENTS_BAD;
  const uint32_t count = ReadRecordCount(table);
  const int index = FindRecord(table, count, event.slotId);
  CSlot* slot = GetSlot(event.slotId);
  if (slot != nullptr) {
    const bool holds = slot->IsTokenPresent() || slot->HasPendingToken();
    // The token is this process's already, from the news of the process
    // that watched before: only the table may not say so yet.
    if (holds && SamePlugging(slot->Plugging(), event.plugging)) {
      if (!IsRecordInUse(event.slotId) && WriteArrival(table, event))
        savedTableVersion_ = tableBlock_.BumpCounter();
      return CKR_OK;
    }
    if (holds) {
      // Another plugging than the one this process has: that one left,
      // with its caches, before this one arrives.
      slot->LetTokenGo(true, true);
      SlotEvent left = event;
      left.event = kSlotEventRemoved;
      left.plugging = slot->Plugging();
      ReportDeviceEvent(left, false);
    }
    slot->ExpectPlugging(event.plugging);
    slot->ConnectAnewLater(event.slotName, firstProcess_, event.devicePath.c_str(),
                           event.deviceKind);
    *toConnect = slot;
  } else {
    // The table holds 11 records; a slot without one gets none.
    if (index < 0 && count >= kSlotTableCapacity) return CKR_DEVICE_MEMORY;
    std::unique_ptr<CSlot> created(new CSlot(event.slotId, event.slotName, firstProcess_));
    created->ExpectPlugging(event.plugging);
    created->ConnectLater(event.devicePath.c_str(), event.deviceKind);
    CSlot* raw = created.get();
    if (InsertSlot(std::move(created)) != raw) return CKR_GENERAL_ERROR;
    *toConnect = raw;
  }
  // Recorded before it is connected: a process that applies the news of
  // the token that left the slot from here on keeps the caches this
  // connection makes, and one that starts lists the token.
  WriteArrival(table, event);
  // This process's waits hear of it before the slot shows the token.
  ReportDeviceEvent(event, false);
  return CKR_OK;
}

void CSlotManager::HandleProcessNotify(const unsigned char* payload) {
  SlotEvent event;
  if (!ParseSlotEventPacket(payload, kNotifyMaxPayload, &event)) return;
  // The monitor thread may hold it through a report that waits for a
  // stopped process: looked at again and again, so that an end of the
  // manager reaches this thread.
  std::unique_lock<TimedThreadMutex> oneChange(changeLock_, std::defer_lock);
  while (!oneChange.try_lock_for(std::chrono::milliseconds(kNewsLockRoundMs)))
    if (stopping_) return;
  if (IsDeviceEvent(event.event)) {
    // The news names the slot; what this process makes of it is what the
    // shared table says now, which the watcher wrote before it sent the
    // news. Late news, news of a watcher whose round is over, news sent
    // twice and news this process has seen on its own all come to nothing,
    // and no token is taken for another at its place.
    if (!IsOldNews(event)) SyncSlotWithTable(event.slotId);
    return;
  }
  CSlot* slot = GetSlot(event.slotId);
  if (slot == nullptr) return;
  slot->OnSlotEvent(&event);
  QueueVendorEvent(event, true);
}

bool CSlotManager::IsOldNews(const SlotEvent& event) {
  if (event.round == 0) return false;
  if (!LockTableForNews()) return false;
  uint64_t current = 0;
  {
    ShareMemoryLockHolder holdTable(&tableBlock_);
    if (uint32_t* words = WatchWords()) current = LoadWide(words, kWatchRound);
  }
  if (current < kWatchRoundLimit && event.round < current) return true;
  if (event.round == lastNewsRound_ && event.sequence <= lastNewsSequence_) return true;
  lastNewsRound_ = event.round;
  lastNewsSequence_ = event.sequence;
  return false;
}

void CSlotManager::SyncSlotWithTable(CK_SLOT_ID slotId) {
  SlotEvent listed;
  bool inUse = false;
  SlotEvent left;
  left.slotId = static_cast<uint32_t>(slotId);
  CSlot* slot = GetSlot(slotId);
  {
    if (!LockTableForNews()) return;
    ShareMemoryLockHolder holdTable(&tableBlock_);
    unsigned char* table = tableBlock_.GetData();
    if (table == nullptr) return;
    const int index = FindRecord(table, ReadRecordCount(table), slotId);
    if (index >= 0) {
      listed = ReadRecord(RecordAt(table, static_cast<uint32_t>(index)));
      inUse = listed.event == kSlotEventInserted && !listed.devicePath.empty();
    }
    listed.slotId = static_cast<uint32_t>(slotId);
    const bool holds = slot != nullptr && (slot->IsTokenPresent() || slot->HasPendingToken());
    if (holds && inUse && SamePlugging(slot->Plugging(), listed.plugging)) return;
    if (holds) {
      // No call finds the device and store of the token once it stops
      // counting as present: their blocks may be the next token's by then.
      // The caches go with the token, unless the watching process has
      // already connected the next token in the slot and made them anew;
      // the table's lock keeps that from happening in between.
      slot->LetTokenGo(!inUse, false);
      left.event = kSlotEventRemoved;
      left.plugging = slot->Plugging();
      const SlotTable known = monitor_.CopySlotTable();
      auto found = known.find(slotId);
      if (found != known.end()) left.devicePath = found->second.devicePath;
    } else if (slot != nullptr && !inUse) {
      // A removal this process saw first: a session that still names the
      // slot ends, without a second event.
      slot->LetTokenGo(false, false);
    }
  }
  if (left.event != 0) {
    SaveTableVersion();
    if (!left.devicePath.empty())
      monitor_.SetSlotRecord(left.devicePath, kSlotEventRemoved, slotId, 0);
    ReportDeviceEvent(left, true);
  }
  if (!inUse) return;
  // This thread applies every other process's news: it waits for no slot
  // or token that another process holds, and leaves such a connection to
  // the slot's next call.
  listed.event = kSlotEventInserted;
  if (slot != nullptr) {
    Reconnect(slot, listed);
  } else {
    CK_RV rv = CKR_OK;
    slot = InsertSlot(NewConnectedSlot(listed, false, &rv));
  }
  // The waits hear of the token only while the slot has it: its removal,
  // the next event of the slot, then follows an arrival in every process.
  if (slot == nullptr || !(slot->IsTokenPresent() || slot->HasPendingToken())) return;
  SaveTableVersion();
  slot->OnSlotEvent(&listed);
  monitor_.SetSlotRecord(listed.devicePath, kSlotEventInserted, slotId,
                         static_cast<uint8_t>(listed.deviceKind), listed.plugging);
  ReportDeviceEvent(listed, true);
}

void CSlotManager::OnListenerTick(void* user) {
  if (user == nullptr) return;
  try {
    static_cast<CSlotManager*>(user)->CheckSlotsAgainstTable();
  } catch (...) {
    // The next tick checks again.
  }
}

void CSlotManager::CheckSlotsAgainstTable() {
  if (!levelChecks_ || stopping_) return;
  // While nobody watches, the table may lack what the next round is about
  // to record: its take-over brings every process in line.
  if (LooksFree()) return;
  std::unique_lock<TimedThreadMutex> oneChange(changeLock_,
                                               std::chrono::milliseconds(kLevelCheckLockMs));
  if (!oneChange.owns_lock()) return;
  std::set<CK_SLOT_ID> ids;
  {
    if (tableBlock_.LockWithin(kLevelCheckLockMs) != IPC_OK) return;
    ShareMemoryLockHolder hold(&tableBlock_);
    unsigned char* table = tableBlock_.GetData();
    if (table == nullptr) return;
    KeepTableSound(table, !monitor_.InCurrentRound());
    const uint32_t count = ReadRecordCount(table);
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t id = LoadUInt32(RecordAt(table, i) + kSlotRecordId);
      if (id != 0 && id <= kMaxSlotId) ids.insert(id);
    }
  }
  {
    std::lock_guard<std::mutex> holdMap(slotMapLock_);
    for (const auto& entry : slots_) ids.insert(entry.first);
  }
  // Each slot as its news would have it: nothing where they agree.
  for (CK_SLOT_ID id : ids) {
    if (stopping_) return;
    SyncSlotWithTable(id);
  }
}

bool CSlotManager::LockTableForNews() {
  const uint32_t rounds = ProcessLockWaitMs() / kNewsLockRoundMs + 1;
  for (uint32_t round = 0; round < rounds && !stopping_; ++round)
    if (tableBlock_.LockWithin(kNewsLockRoundMs) == IPC_OK) return true;
  return false;
}

bool CSlotManager::KeepTableSound(unsigned char* table, bool endRound) {
  if (RecordsLookSound(table)) return true;
  MessageLogger::GetInstance().Warn(
      "the shared slot table (%s) was damaged: it is made anew from the slots this process "
      "knows, and the watch of the bus compares it with the bus",
      SlotManagerBlockName().c_str());
  memset(table, 0, kSlotTableWatchOffset);
  WriteKnownSlots(table, monitor_.CopySlotTable());
  savedTableVersion_ = tableBlock_.BumpCounter();
  uint32_t* words = WatchWords();
  if (endRound && words != nullptr) {
    // A round past the one on, which nobody holds: the watcher finds its
    // round over, and the next one looks at the bus afresh.
    const uint64_t round = LoadWide(words, kWatchRound);
    StoreWord(words, kWatchProcess, 0);
    StoreWide(words, kWatchRound, round < kWatchRoundLimit - 1 ? round + 1 : 0);
  }
  return false;
}

CK_RV CSlotManager::SyncAfterTakeOver() {
  std::vector<CK_SLOT_ID> ids;
  std::vector<SlotEvent> news;
  {
    const CK_RV locked = LockTableToReport();
    if (locked != CKR_OK) return locked;
    ShareMemoryLockHolder hold(&tableBlock_);
    unsigned char* table = tableBlock_.GetData();
    if (table == nullptr) return CKR_ARGUMENTS_BAD;
    const uint32_t count = ReadRecordCount(table);
    for (uint32_t i = 0; i < count; ++i) {
      const SlotEvent event = ReadRecord(RecordAt(table, i));
      if (event.slotId == 0 || event.slotId > kMaxSlotId) continue;
      ids.push_back(event.slotId);
      news.push_back(event);
    }
  }
  // The news of the round before that never came (its watcher stopped
  // before it sent it, or sends it too late to count) is made good here.
  for (const SlotEvent& event : news) PostDeviceNews(event);
  for (CK_SLOT_ID id : ids) SyncSlotWithTable(id);
  return CKR_OK;
}

void CSlotManager::PostDeviceNews(SlotEvent event) {
  event.round = monitor_.Round();
  event.sequence = ++newsSequence_;
  if (void (*pause)() = g_newsPause.load()) pause();
  // A watcher whose round ended meanwhile says nothing: the round that is
  // on reports what the bus shows.
  if (event.round != 0 && !IsCurrent(event.round)) return;
  unsigned char packet[kSlotEventPacketMax];
  const size_t length = BuildSlotEventPacket(event, packet);
  if (length == 0) return;
  // The registry's lock that a stopped process holds beyond the wait bound
  // holds the news back, not away: the other processes get it once the
  // lock is free, unless the watch moved on or the monitor stops meanwhile
  // (the others' checks of the table then make it good).
  const uint64_t round = event.round;
  notify_.Send(0, packet, length, [this, round] {
    return !stopping_ && monitor_.IsRunning() && (round == 0 || IsCurrent(round));
  });
}

bool CSlotManager::IsRecordInUse(CK_SLOT_ID slotId) {
  unsigned char* table = tableBlock_.GetData();
  if (table == nullptr) return false;
  const int index = FindRecord(table, ReadRecordCount(table), slotId);
  return index >= 0 && RecordAt(table, static_cast<uint32_t>(index))[kSlotRecordInUse] != 0;
}

void CSlotManager::QueueVendorEvent(const SlotEvent& event, bool limited) {
  std::lock_guard<std::mutex> hold(eventLock_);
  QueueVendorEventLocked(event, limited);
}

void CSlotManager::ReportDeviceEvent(const SlotEvent& event, bool limited) {
  std::lock_guard<std::mutex> hold(eventLock_);
  const bool arrival = event.event == kSlotEventInserted;
  auto heard = reportedPresent_.find(event.slotId);
  if (heard != reportedPresent_.end()) {
    if (!arrival && !heard->second) return;
    if (arrival && heard->second) {
      SlotEvent left = event;
      left.event = kSlotEventRemoved;
      QueueVendorEventLocked(left, limited);
    }
  }
  reportedPresent_[event.slotId] = arrival;
  QueueVendorEventLocked(event, limited);
  pendingSlots_.insert(event.slotId);
  slotEventSignal_.notify_all();
}

void CSlotManager::QueueVendorEventLocked(const SlotEvent& event, bool limited) {
  if (!vendorQueueOpen_) return;
  eventQueue_.push_back(event);
  if (limited && eventQueue_.size() > kVendorQueueLimit) {
    // Nobody has asked for a long time: start afresh at the next call. A
    // thread that waits in the vendor wait now is that call: it gets the
    // events from here on rather than none for ever.
    eventQueue_.clear();
    vendorQueueOpen_ = vendorWaiters_ != 0;
    return;
  }
  vendorEventSignal_.notify_all();
}

int CSlotManager::PostSlotEvent(CK_SLOT_ID slotId, CK_ULONG event, CK_ULONG parameter,
                                 const std::string& devicePath, const std::string& slotName,
                                 CK_ULONG deviceKind) {
  SlotEvent record;
  record.slotId = static_cast<uint32_t>(slotId);
  record.event = static_cast<uint32_t>(event);
  record.parameter = static_cast<uint32_t>(parameter);
  record.deviceKind = static_cast<uint32_t>(deviceKind);
  record.devicePath = devicePath;
  record.slotName = slotName;
  unsigned char packet[kSlotEventPacketMax];
  const size_t length = BuildSlotEventPacket(record, packet);
  return length != 0 ? notify_.Send(0, packet, length) : IPC_BAD_ARG;
}

template <typename HasEntry>
CK_RV CSlotManager::AwaitEntry(std::unique_lock<std::mutex>& hold, CK_FLAGS flags,
                               std::condition_variable& signal, HasEntry hasEntry) {
  if (hasEntry()) return CKR_OK;
  if (flags == CKF_DONT_BLOCK) return CKR_NO_EVENT;
  const uint64_t finalizeSeen = finalizeCount_;
  const bool vendor = &signal == &vendorEventSignal_;
  ++waiters_;
  if (vendor) ++vendorWaiters_;
  signal.wait(hold, [&] { return finalizeCount_ != finalizeSeen || hasEntry(); });
  if (vendor) --vendorWaiters_;
  if (--waiters_ == 0) waitersGone_.notify_all();
  return finalizeCount_ != finalizeSeen ? CKR_CRYPTOKI_NOT_INITIALIZED : CKR_OK;
}

CK_RV CSlotManager::WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID* slot) {
  if (slot == nullptr) return CKR_ARGUMENTS_BAD;
  std::unique_lock<std::mutex> hold(eventLock_);
  if (finalizing_) return CKR_CRYPTOKI_NOT_INITIALIZED;
  CK_RV rv = AwaitEntry(hold, flags, slotEventSignal_, [this] { return !pendingSlots_.empty(); });
  if (rv != CKR_OK) return rv;
  *slot = *pendingSlots_.begin();
  pendingSlots_.erase(pendingSlots_.begin());
  return CKR_OK;
}

CK_RV CSlotManager::WaitForSlotEventEx(CK_FLAGS flags, CK_SLOT_ID* slot, CK_ULONG* event,
                                       CK_ULONG* parameter) {
  if (slot == nullptr || event == nullptr || parameter == nullptr) return CKR_ARGUMENTS_BAD;
  std::unique_lock<std::mutex> hold(eventLock_);
  if (finalizing_) return CKR_CRYPTOKI_NOT_INITIALIZED;
  vendorQueueOpen_ = true;
  CK_RV rv = AwaitEntry(hold, flags, vendorEventSignal_, [this] { return !eventQueue_.empty(); });
  if (rv != CKR_OK) return rv;
  const SlotEvent& oldest = eventQueue_.front();
  *slot = oldest.slotId;
  *event = oldest.event;
  *parameter = oldest.parameter;
  eventQueue_.pop_front();
  return CKR_OK;
}

// ---------------------------------------------------------------------------
// The watch's record

uint32_t* CSlotManager::WatchWords() {
  unsigned char* table = tableBlock_.GetData();
  if (table == nullptr || tableBlock_.GetSize() < kSlotTableWatchOffset + kSlotTableWatchSize)
    return nullptr;
  return reinterpret_cast<uint32_t*>(table + kSlotTableWatchOffset);
}

bool CSlotManager::LooksFree() {
  uint32_t* words = WatchWords();
  if (words == nullptr) return false;
  std::lock_guard<std::mutex> look(watchLookLock_);
  return LooksFreeLocked(words);
}

// No value of the record is trusted for what it says: a watcher that is
// not the live process that wrote it, a round that went back or cannot
// have been reached, a heartbeat from beyond this process's clock, or one
// that did not move for the stale bound of this process's own clock, all
// leave the watch free. The last holds whatever clock the watcher keeps.
bool CSlotManager::LooksFreeLocked(uint32_t* words) {
  const uint64_t round = LoadWide(words, kWatchRound);
  const uint64_t heartbeat = LoadWide(words, kWatchHeartbeat);
  const uint32_t pid = LoadWord(words, kWatchProcess);
  const uint64_t start = LoadWide(words, kWatchStart);
  const uint64_t now = WatchClockMs();
  // The watcher the record names is a live process of this user, the one
  // that wrote it (not another that got its pid since).
  if (pid == 0 || !IsThisUsersLiveProcess(pid, start)) return true;
  if (round == 0 || round >= kWatchRoundLimit) return true;
  // A round that went back is another record than the one seen (started
  // afresh, or written by a stray write): it counts from here, and only its
  // heartbeat says whether it is watched.
  if (round > highestRound_) highestRound_ = round;
  if (heartbeat > now + kWatchStaleMs) return true;
  if (!watchSeen_ || round != seenRound_ || heartbeat != seenHeartbeat_) {
    watchSeen_ = true;
    seenRound_ = round;
    seenHeartbeat_ = heartbeat;
    seenAtMs_ = now;
    return false;
  }
  return now - seenAtMs_ > kWatchStaleMs;
}

uint64_t CSlotManager::Claim() {
  if (tableBlock_.LockWithin(kWatchClaimLockMs) != IPC_OK) return 0;
  ShareMemoryLockHolder hold(&tableBlock_);
  uint32_t* words = WatchWords();
  if (words == nullptr) return 0;
  std::lock_guard<std::mutex> look(watchLookLock_);
  if (!LooksFreeLocked(words)) return 0;
  // Past every round this process saw and the record holds: a round
  // written as its largest value, or set back, is never taken twice.
  const uint64_t recorded = LoadWide(words, kWatchRound);
  uint64_t round = highestRound_;
  if (recorded < kWatchRoundLimit && recorded > round) round = recorded;
  ++round;
  if (round >= kWatchRoundLimit) {
    // Only a stray write gets here: the record starts afresh, rather than
    // each process taking the watch in a round of its own past the limit.
    // The clock's milliseconds lie far beyond the rounds counted before and
    // grow from one fresh start to the next, so no round comes twice.
    MessageLogger::GetInstance().Warn(
        "the watch's record of the bus reached its last round: it starts afresh");
    round = WatchClockMs();
    if (recorded < kWatchRoundLimit && round <= recorded) round = recorded + 1;
  }
  StoreWide(words, kWatchHeartbeat, WatchClockMs() + g_watchClockShiftMs.load());
  StoreWide(words, kWatchStart, OwnStartTime());
  StoreWord(words, kWatchProcess, static_cast<uint32_t>(getpid()));
  StoreWide(words, kWatchRound, round);
  highestRound_ = round;
  watchSeen_ = false;
  return round;
}

bool CSlotManager::Renew(uint64_t round) {
  uint32_t* words = WatchWords();
  if (words == nullptr || round == 0 || LoadWide(words, kWatchRound) != round) return false;
  StoreWide(words, kWatchHeartbeat, WatchClockMs() + g_watchClockShiftMs.load());
  return LoadWide(words, kWatchRound) == round;
}

bool CSlotManager::IsCurrent(uint64_t round) {
  uint32_t* words = WatchWords();
  return words != nullptr && round != 0 && LoadWide(words, kWatchRound) == round;
}

void CSlotManager::Release(uint64_t round) {
  if (round == 0 || tableBlock_.LockWithin(kWatchClaimLockMs) != IPC_OK) return;
  ShareMemoryLockHolder hold(&tableBlock_);
  uint32_t* words = WatchWords();
  if (words != nullptr && LoadWide(words, kWatchRound) == round) StoreWord(words, kWatchProcess, 0);
}

bool CSlotManager::IsSlotHeld(uint64_t slotId) {
  // A lock of its own on the slot's: a thread of this process that holds
  // it counts as well. A holder that died leaves it free.
  CProcessMutex lock;
  if (slotId == 0 || slotId > kMaxSlotId) return false;
  if (lock.Open(SlotMutexName(static_cast<unsigned long>(slotId))) != IPC_OK) return false;
  if (lock.TryLock() != IPC_OK) return true;
  lock.Unlock();
  return false;
}

bool CSlotManager::ReadSlots(SlotTable* slots) {
  if (slots == nullptr || tableBlock_.LockWithin(kReportLockRoundMs) != IPC_OK) return false;
  ShareMemoryLockHolder hold(&tableBlock_);
  unsigned char* table = tableBlock_.GetData();
  if (table == nullptr) return false;
  // The round that reads it goes on to compare it with the bus.
  KeepTableSound(table, false);
  slots->clear();
  const uint32_t count = ReadRecordCount(table);
  for (uint32_t i = 0; i < count; ++i) {
    const SlotEvent record = ReadRecord(RecordAt(table, i));
    SlotRecord slot;
    slot.slotId = record.slotId;
    if (slot.slotId == 0 || slot.slotId > kMaxSlotId) continue;
    slot.deviceKind = static_cast<uint8_t>(record.deviceKind);
    slot.name = record.slotName;
    if (record.event == kSlotEventInserted) {
      slot.devicePath = record.devicePath;
      slot.plugging = record.plugging;
    }
    slot.state = slot.stateCopy = slot.devicePath.empty() ? kSlotStateNoDevice
                                                          : kSlotStateDevicePresent;
    (*slots)[slot.slotId] = slot;
  }
  return true;
}

void SetWatchClockShiftForTests(int64_t milliseconds) { g_watchClockShiftMs.store(milliseconds); }

void SetNewsPauseForTests(void (*pause)()) { g_newsPause.store(pause); }
