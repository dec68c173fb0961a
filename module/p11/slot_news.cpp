// The news between processes: what the watcher sends once it recorded a
// change, and how every process brings its slots in line with the shared
// table, on news and at each tick of its listener.
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <vector>

#include "ipc_names.h"
#include "byte_helpers.h"
#include "slot_manager.h"
#include "slot_protocols.h"
#include "watch_test_seams.h"

using namespace slot_protocol;

namespace {

std::atomic<void (*)()> g_newsPause{nullptr};

}  // namespace

void CSlotManager::OnProcessNotify(void* user, const unsigned char* payload) {
  if (user == nullptr || payload == nullptr) return;
  try {
    static_cast<CSlotManager*>(user)->HandleProcessNotify(payload);
  } catch (...) {
    // A frame that cannot be applied is dropped; the listener goes on.
  }
}

void CSlotManager::HandleProcessNotify(const unsigned char* payload) {
  SlotEvent event;
  if (!ParseSlotEventPacket(payload, kNotifyMaxPayload, &event)) return;
  // The monitor thread may hold it through a report that waits for a
  // stopped process: looked at again and again, so that an end of the
  // manager reaches this thread.
  std::unique_lock<ChangeLock> oneChange(changeLock_, std::defer_lock);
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
    TableHold holdTable(&tableBlock_);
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
  bool agrees = false;
  CSlot* slot = GetSlot(slotId);
  {
    if (!LockTableForNews()) return;
    TableHold holdTable(&tableBlock_);
    unsigned char* table = tableBlock_.GetData();
    if (table == nullptr) return;
    const int index = FindRecord(table, ReadRecordCount(table), slotId);
    if (index >= 0) {
      listed = ReadRecord(RecordAt(table, static_cast<uint32_t>(index)));
      inUse = listed.event == kSlotEventInserted && !listed.devicePath.empty();
    }
    listed.slotId = static_cast<uint32_t>(slotId);
    const bool holds = slot != nullptr && (slot->IsTokenPresent() || slot->HasPendingToken());
    agrees = holds && inUse && TakenForSame(slot->Plugging(), listed.plugging);
    if (agrees) {
      // Nothing changed; a connection left for later is tried below.
    } else if (holds) {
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
  if (agrees) {
    // A connection left for the slot's next call (its lock was held as the
    // token came) is made here once the lock is free, as the news would.
    slot->ConnectNowIfFree(true);
    return;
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
  std::unique_lock<ChangeLock> oneChange(changeLock_,
                                               std::chrono::milliseconds(kLevelCheckLockMs));
  if (!oneChange.owns_lock()) return;
  std::set<CK_SLOT_ID> ids;
  {
    if (tableBlock_.LockWithin(kLevelCheckLockMs) != IPC_OK) return;
    TableHold hold(&tableBlock_);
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

CK_RV CSlotManager::SyncAfterTakeOver() {
  std::vector<CK_SLOT_ID> ids;
  std::vector<SlotEvent> news;
  {
    const CK_RV locked = LockTableToReport();
    if (locked != CKR_OK) return locked;
    TableHold hold(&tableBlock_);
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

void SetNewsPauseForTests(void (*pause)()) { g_newsPause.store(pause); }
