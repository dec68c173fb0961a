#include "slot_manager.h"

#include <errno.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "ipc_names.h"
#include "message_logger.h"
#include "slot_protocols.h"

using namespace slot_protocol;

namespace {

std::atomic<CSlotManager*> g_eventPoster{nullptr};

// A lock of the start that another process kept beyond the wait bound
// fails the start as such; the next call starts again.
CK_RV StartFailure(int ipcCode) {
  return ipcCode == IPC_NOT_OPEN ? CKR_FUNCTION_FAILED : CKR_GENERAL_ERROR;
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
  std::unique_lock<ChangeLock> oneChange(changeLock_,
                                               std::chrono::milliseconds(ProcessLockWaitMs()));
  if (!oneChange.owns_lock()) return CKR_CANT_LOCK;
  std::vector<CSlot*> made;
  {
    if (tableBlock_.Lock() != IPC_OK) return CKR_CANT_LOCK;
    TableHold hold(&tableBlock_);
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
  TableHold hold(&tableBlock_);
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

#ifndef NDEBUG
namespace slot_protocol {

namespace {

// The ranks of the manager's locks a thread holds, in the order taken, four
// bits each with the latest lowest, kept as the thread's value of a key:
// the module has no thread_local (hosts load and unload it), and a plain
// value needs no destructor at the thread's or the process's end.
pthread_key_t g_heldKey;
pthread_once_t g_heldOnce = PTHREAD_ONCE_INIT;
std::atomic<bool> g_heldKeyMade{false};
std::atomic<bool> g_heldKeyGone{false};

void MakeHeldKey() {
  if (pthread_key_create(&g_heldKey, nullptr) == 0) g_heldKeyMade = true;
}

bool HeldKeyReady() {
  if (g_heldKeyGone) return false;
  pthread_once(&g_heldOnce, MakeHeldKey);
  return g_heldKeyMade;
}

uint64_t Held() {
  return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(pthread_getspecific(g_heldKey)));
}

void SetHeld(uint64_t held) {
  pthread_setspecific(g_heldKey, reinterpret_cast<void*>(static_cast<uintptr_t>(held)));
}

__attribute__((destructor)) void DeleteHeldKey() {
  if (g_heldKeyMade && !g_heldKeyGone.exchange(true)) pthread_key_delete(g_heldKey);
}

constexpr int kRankBits = 4;
constexpr uint64_t kRankMask = (uint64_t{1} << kRankBits) - 1;
constexpr int kMostHeld = static_cast<int>(sizeof(uintptr_t) * 8 / kRankBits);

}  // namespace

void CheckLockOrder(LockRank rank) {
  if (!HeldKeyReady()) return;
  for (uint64_t held = Held(); held != 0; held >>= kRankBits) {
    const int heldRank = static_cast<int>(held & kRankMask);
    if (heldRank > static_cast<int>(rank)) {
      fprintf(stderr, "slot manager lock order broken: rank %d taken while rank %d is held\n",
              static_cast<int>(rank), heldRank);
      abort();
    }
  }
}

void EnteredLock(LockRank rank) {
  if (!HeldKeyReady()) return;
  const uint64_t held = Held();
  // Deeper than the value holds: the oldest rank drops out of the account.
  const uint64_t kept = (held << kRankBits) & (kMostHeld * kRankBits >= 64
                                                   ? ~uint64_t{0}
                                                   : (uint64_t{1} << (kMostHeld * kRankBits)) - 1);
  SetHeld(kept | static_cast<uint64_t>(rank));
}

void LeftLock(LockRank rank) {
  if (!HeldKeyReady()) return;
  const uint64_t held = Held();
  for (int i = 0; i < kMostHeld; ++i) {
    const int shift = i * kRankBits;
    if (((held >> shift) & kRankMask) == static_cast<uint64_t>(rank)) {
      const uint64_t lower = shift == 0 ? 0 : held & ((uint64_t{1} << shift) - 1);
      const uint64_t upper = shift + kRankBits >= 64 ? 0 : held >> (shift + kRankBits);
      SetHeld((upper << shift) | lower);
      return;
    }
  }
}

}  // namespace slot_protocol
#endif
