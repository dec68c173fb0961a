#include "slot_manager.h"

#include <errno.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <vector>

#include "byte_helpers.h"
#include "ipc_names.h"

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
                 const std::string& path, uint32_t kind) {
  memset(record, 0, kSlotRecordSize);
  StoreUInt32(record + kSlotRecordId, slotId);
  record[kSlotRecordInUse] = inUse ? 1 : 0;
  WriteText(record + kSlotRecordName, kSlotNameField, name);
  WriteText(record + kSlotRecordPath, kDevicePathField, path);
  StoreUInt32(record + kSlotRecordKind, kind);
}

// A lock of the start that another process kept beyond the wait bound
// fails the start as such; the next call starts again.
CK_RV StartFailure(int ipcCode) {
  return ipcCode == IPC_NOT_OPEN ? CKR_FUNCTION_FAILED : CKR_GENERAL_ERROR;
}

bool IsDeviceEvent(uint32_t code) {
  return code == kSlotEventInserted || code == kSlotEventRemoved;
}

// The words of the watch's record.
constexpr int kWatchRound = 0;
constexpr int kWatchProcess = 1;
constexpr int kWatchHeartbeat = 2;
// How long a claim of the watch waits for the table's lock before it tries
// again with the next look; how long a report waits in one round.
constexpr uint32_t kWatchClaimLockMs = 200;
constexpr uint32_t kReportLockRoundMs = 1000;

// The monotonic clock in milliseconds, which every process reads alike; the
// record keeps its low 32 bits.
uint32_t WatchClockMs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint32_t>(static_cast<uint64_t>(now.tv_sec) * 1000 +
                               static_cast<uint64_t>(now.tv_nsec) / 1000000);
}

uint32_t LoadWord(const uint32_t* words, int index) {
  return __atomic_load_n(words + index, __ATOMIC_ACQUIRE);
}

void StoreWord(uint32_t* words, int index, uint32_t value) {
  __atomic_store_n(words + index, value, __ATOMIC_RELEASE);
}

bool ProcessIsGone(uint32_t pid) {
  return pid > static_cast<uint32_t>(INT32_MAX) ||
         (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH);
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
  monitor_.StopThreads(monitorStopMs);
  monitorStarted_ = false;
  const bool locked = globalMutex_.IsOpen() && globalMutex_.Lock() == IPC_OK;
  notify_.Unregister(0);
  Finalize();
  if (notify_.GetProcessCount() == 0) {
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
  std::unique_lock<std::timed_mutex> oneChange(changeLock_,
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
      uint32_t count = 0;
      for (const auto& entry : known) {
        if (count == kSlotTableCapacity) break;
        const SlotRecord& record = entry.second;
        WriteRecord(RecordAt(table, count), static_cast<uint32_t>(record.slotId),
                    !record.devicePath.empty(), record.name, record.devicePath,
                    record.deviceKind);
        ++count;
      }
      StoreUInt32(table + kSlotTableCountOffset, count);
      savedTableVersion_ = tableBlock_.BumpCounter();
    }

    const uint32_t count = ReadRecordCount(table);
    for (uint32_t i = 0; i < count; ++i) {
      const unsigned char* record = RecordAt(table, i);
      const uint32_t slotId = LoadUInt32(record + kSlotRecordId);
      if (slotId == 0 || slotId > kMaxSlotId) continue;
      // A repeated start keeps the slots the earlier one made.
      if (GetSlot(slotId) != nullptr) continue;
      const std::string name = ReadText(record + kSlotRecordName, kSlotNameField);
      const std::string path = ReadText(record + kSlotRecordPath, kDevicePathField);
      const uint32_t kind = LoadUInt32(record + kSlotRecordKind);
      std::unique_ptr<CSlot> slot(new CSlot(slotId, name, firstProcess_));
      slot->ConnectLater(path.c_str(), kind);
      made.push_back(InsertSlot(std::move(slot)));
      monitor_.SetSlotRecord(path, kSlotEventInserted, slotId, static_cast<uint8_t>(kind));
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
  *rv = slot->Connect(event.devicePath.c_str(), event.deviceKind, waitForLock);
  // A token that is attached but not usable yet keeps its device; one whose
  // connection failed otherwise (it left meanwhile, among others) keeps the
  // slot without it, as in the watching process, until its removal.
  if (*rv != CKR_OK && *rv != CKR_CANT_LOCK && slot->IsReady()) slot->DisconnectSoon();
  return slot;
}

CK_RV CSlotManager::Reconnect(CSlot* slot, const SlotEvent& event) {
  // This connection replaces one that was left for the slot's next call. A
  // device left from a removal this process never heard of goes first, in
  // the same hold of the slot lock.
  slot->ForgetPendingConnection();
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
  return CKR_OK;
}

long CSlotManager::HandleDeviceEvent(SlotEvent* event) {
  if (event == nullptr) return CKR_ARGUMENTS_BAD;
  std::lock_guard<std::timed_mutex> oneChange(changeLock_);
  // Only the process that watches USB receives these.
  firstProcess_ = true;
  if (event->event == kSlotEventInserted) {
    // The token is connected first, with the table's lock let go (every
    // start and slot list takes it), and only if nobody holds its slot or
    // the token itself: this thread holds the watch, and every other
    // change waits while it waits. A slot or token held elsewhere is
    // connected by the slot's next call.
    CSlot* toConnect = nullptr;
    const CK_RV rv = PrepareInsertion(*event, &toConnect);
    if (rv != CKR_OK || toConnect == nullptr) return rv;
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
      if (!connected && !IsRecordInUse(event->slotId)) return CKR_OK;
      // Under the table's lock, which every start and slot list takes: a
      // call that another process is inside, or stopped in, lets go of the
      // device here only with its slot lock, whenever that comes.
      slot->LetTokenGo(connected, true);
    }

    bool changed = false;
    if (event->event == kSlotEventInserted) {
      if (index < 0) {
        index = static_cast<int>(count++);
        StoreUInt32(table + kSlotTableCountOffset, count);
      }
      WriteRecord(RecordAt(table, index), event->slotId, true, event->slotName, event->devicePath,
                  event->deviceKind);
      changed = true;
    } else if (event->event == kSlotEventRemoved) {
      if (count == 0) return CKR_OK;
      unsigned char* record = index >= 0 ? RecordAt(table, static_cast<uint32_t>(index)) : nullptr;
      if (record != nullptr && (record[kSlotRecordInUse] != 0 || connected)) {
        record[kSlotRecordInUse] = 0;
        memset(record + kSlotRecordPath, 0, kDevicePathField);
        changed = true;
      }
    }
    if (changed) savedTableVersion_ = tableBlock_.BumpCounter();
    // This process's waits heard of an insertion as its slot was made ready.
    if (event->event != kSlotEventInserted) {
      if (IsDeviceEvent(event->event)) NotePendingSlot(event->slotId);
      QueueVendorEvent(*event, false);
    }
  }
  SendReport(*event);
  return CKR_OK;
}

void CSlotManager::SendReport(const SlotEvent& event) {
  // The registry's lock that a stopped process holds beyond the wait bound
  // holds the news back, not away: the other processes get it once the
  // lock is free, unless the watch moved on meanwhile.
  while (PostSlotEvent(event.slotId, event.event, 0, event.devicePath, event.slotName,
                       event.deviceKind) == IPC_NOT_OPEN &&
         notify_.IsOpen() && monitor_.InCurrentRound()) {
  }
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
    // The token is this process's already, from the news of the process
    // that watched before: only the table may not say so yet.
    if (slot->IsTokenPresent() || slot->HasPendingToken()) {
      if (IsRecordInUse(event.slotId) || (index < 0 && count >= kSlotTableCapacity))
        return CKR_OK;
      uint32_t at = static_cast<uint32_t>(index);
      if (index < 0) {
        at = count;
        StoreUInt32(table + kSlotTableCountOffset, count + 1);
      }
      WriteRecord(RecordAt(table, at), event.slotId, true, event.slotName, event.devicePath,
                  event.deviceKind);
      savedTableVersion_ = tableBlock_.BumpCounter();
      return CKR_OK;
    }
    slot->ConnectAnewLater(event.slotName, firstProcess_, event.devicePath.c_str(),
                           event.deviceKind);
    *toConnect = slot;
  } else {
    // The table holds 11 records; a slot without one gets none.
    if (index < 0 && count >= kSlotTableCapacity) return CKR_DEVICE_MEMORY;
    std::unique_ptr<CSlot> created(new CSlot(event.slotId, event.slotName, firstProcess_));
    created->ConnectLater(event.devicePath.c_str(), event.deviceKind);
    CSlot* raw = created.get();
    if (InsertSlot(std::move(created)) != raw) return CKR_GENERAL_ERROR;
    *toConnect = raw;
  }
  // This process's waits hear of it before the slot shows the token.
  NotePendingSlot(event.slotId);
  QueueVendorEvent(event, false);
  return CKR_OK;
}

void CSlotManager::HandleProcessNotify(const unsigned char* payload) {
  SlotEvent event;
  if (!ParseSlotEventPacket(payload, kNotifyMaxPayload, &event)) return;
  std::lock_guard<std::timed_mutex> oneChange(changeLock_);
  // Only the process that watches the bus reports a removal. Once this
  // process watches, one that comes while the shared table has the slot in
  // use is late news of the watcher before, which ended or lost the watch:
  // this process looked at the bus itself since, and the news would undo
  // what it saw there, so that the token's next removal went unreported.
  if (event.event == kSlotEventRemoved && monitor_.HoldsWatch()) {
    // Waited for while this process watches, however long a stopped holder
    // keeps it: the news is not dropped for the wait.
    bool locked = false;
    while (!(locked = tableBlock_.Lock() == IPC_OK) && tableBlock_.IsOpen() &&
           monitor_.HoldsWatch()) {
    }
    ShareMemoryLockHolder holdTable(locked ? &tableBlock_ : nullptr);
    if (locked && IsRecordInUse(event.slotId)) return;
  }
  CSlot* slot = GetSlot(event.slotId);
  // This thread applies every other process's news: it waits for no slot
  // or token that another process holds, and leaves such a connection to
  // the slot's next call.
  // An arrival whose connection failed is news all the same, as it is in
  // the watching process: its removal follows, and each process hears of
  // both or of neither.
  if (event.event == kSlotEventInserted) {
    if (slot != nullptr) {
      if (slot->IsTokenPresent()) return;
      Reconnect(slot, event);
    } else {
      if (event.devicePath.empty()) return;
      CK_RV rv = CKR_OK;
      slot = InsertSlot(NewConnectedSlot(event, false, &rv));
    }
    SaveTableVersion();
  }
  if (slot == nullptr) return;
  // A removal this process saw first, once it watches the bus itself: no
  // second event, and a session that still names the slot ends. A token
  // still waiting to be connected is news to the waits.
  if (event.event == kSlotEventRemoved && !slot->IsTokenPresent() && slot->GetToken() == nullptr &&
      slot->GetStore() == nullptr && !slot->HasPendingToken()) {
    slot->LetTokenGo(false, false);
    monitor_.SetSlotRecord(event.devicePath, event.event, event.slotId,
                           static_cast<uint8_t>(event.deviceKind));
    return;
  }
  if (event.event == kSlotEventRemoved) {
    // No call finds the device and store of the token once it stops
    // counting as present: their blocks may be the next token's by then.
    // The caches go with the token, unless the watching process has
    // already connected the next token in the slot and made them anew; its
    // table lock keeps that from happening in between.
    const bool tableLocked = tableBlock_.Lock() == IPC_OK;
    ShareMemoryLockHolder holdTable(tableLocked ? &tableBlock_ : nullptr);
    slot->LetTokenGo(!(tableLocked && IsRecordInUse(event.slotId)), false);
    SaveTableVersion();
  } else {
    slot->OnSlotEvent(&event);
  }
  if (IsDeviceEvent(event.event))
    monitor_.SetSlotRecord(event.devicePath, event.event, event.slotId,
                           static_cast<uint8_t>(event.deviceKind));
  QueueVendorEvent(event, true);
  if (IsDeviceEvent(event.event)) NotePendingSlot(event.slotId);
}

bool CSlotManager::IsRecordInUse(CK_SLOT_ID slotId) {
  unsigned char* table = tableBlock_.GetData();
  if (table == nullptr) return false;
  const int index = FindRecord(table, ReadRecordCount(table), slotId);
  return index >= 0 && RecordAt(table, static_cast<uint32_t>(index))[kSlotRecordInUse] != 0;
}

void CSlotManager::NotePendingSlot(CK_SLOT_ID slotId) {
  std::lock_guard<std::mutex> hold(eventLock_);
  pendingSlots_.insert(slotId);
  slotEventSignal_.notify_all();
}

void CSlotManager::QueueVendorEvent(const SlotEvent& event, bool limited) {
  std::lock_guard<std::mutex> hold(eventLock_);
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
  if (table == nullptr || tableBlock_.GetSize() < kSlotTableWatchOffset + 12) return nullptr;
  return reinterpret_cast<uint32_t*>(table + kSlotTableWatchOffset);
}

bool CSlotManager::LooksFree() {
  uint32_t* words = WatchWords();
  if (words == nullptr) return false;
  const uint32_t pid = LoadWord(words, kWatchProcess);
  if (pid == 0 || ProcessIsGone(pid)) return true;
  // A heartbeat written just after this process read the clock is fresh.
  const int32_t age = static_cast<int32_t>(WatchClockMs() - LoadWord(words, kWatchHeartbeat));
  return age > static_cast<int32_t>(kWatchStaleMs);
}

uint32_t CSlotManager::Claim() {
  if (tableBlock_.LockWithin(kWatchClaimLockMs) != IPC_OK) return 0;
  ShareMemoryLockHolder hold(&tableBlock_);
  uint32_t* words = WatchWords();
  if (words == nullptr || !LooksFree()) return 0;
  uint32_t round = LoadWord(words, kWatchRound) + 1;
  if (round == 0) round = 1;
  StoreWord(words, kWatchHeartbeat, WatchClockMs());
  StoreWord(words, kWatchProcess, static_cast<uint32_t>(getpid()));
  StoreWord(words, kWatchRound, round);
  return round;
}

bool CSlotManager::Renew(uint32_t round) {
  uint32_t* words = WatchWords();
  if (words == nullptr || round == 0 || LoadWord(words, kWatchRound) != round) return false;
  StoreWord(words, kWatchHeartbeat, WatchClockMs());
  return LoadWord(words, kWatchRound) == round;
}

bool CSlotManager::IsCurrent(uint32_t round) {
  uint32_t* words = WatchWords();
  return words != nullptr && round != 0 && LoadWord(words, kWatchRound) == round;
}

void CSlotManager::Release(uint32_t round) {
  if (round == 0 || tableBlock_.LockWithin(kWatchClaimLockMs) != IPC_OK) return;
  ShareMemoryLockHolder hold(&tableBlock_);
  uint32_t* words = WatchWords();
  if (words != nullptr && LoadWord(words, kWatchRound) == round) StoreWord(words, kWatchProcess, 0);
}

bool CSlotManager::ReadSlots(SlotTable* slots) {
  if (slots == nullptr || tableBlock_.LockWithin(kReportLockRoundMs) != IPC_OK) return false;
  ShareMemoryLockHolder hold(&tableBlock_);
  unsigned char* table = tableBlock_.GetData();
  if (table == nullptr) return false;
  slots->clear();
  const uint32_t count = ReadRecordCount(table);
  for (uint32_t i = 0; i < count; ++i) {
    const unsigned char* record = RecordAt(table, i);
    SlotRecord slot;
    slot.slotId = LoadUInt32(record + kSlotRecordId);
    if (slot.slotId == 0 || slot.slotId > kMaxSlotId) continue;
    slot.deviceKind = static_cast<uint8_t>(LoadUInt32(record + kSlotRecordKind));
    slot.name = ReadText(record + kSlotRecordName, kSlotNameField);
    if (record[kSlotRecordInUse] != 0)
      slot.devicePath = ReadText(record + kSlotRecordPath, kDevicePathField);
    slot.state = slot.stateCopy = slot.devicePath.empty() ? kSlotStateNoDevice
                                                          : kSlotStateDevicePresent;
    (*slots)[slot.slotId] = slot;
  }
  return true;
}
