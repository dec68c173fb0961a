// The watcher's reports of the bus: the table's lock for a report, the
// record of a token that arrives or leaves, and the connection of an
// arriving token in a slot.
#include <cstring>
#include <memory>
#include <mutex>

#include "byte_helpers.h"
#include "slot_manager.h"
#include "slot_protocols.h"

using namespace slot_protocol;

long CSlotManager::OnDeviceEvent(void* context, SlotEvent* event) {
  if (context == nullptr) return CKR_ARGUMENTS_BAD;
  try {
    return static_cast<CSlotManager*>(context)->HandleDeviceEvent(event);
  } catch (...) {
    // The monitor thread must go on watching.
    return CKR_GENERAL_ERROR;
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
  std::lock_guard<ChangeLock> oneChange(changeLock_);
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
    TableHold hold(&tableBlock_);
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
      ReportDeviceEvent(*event, false);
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
  TableHold hold(&tableBlock_);
  unsigned char* table = tableBlock_.GetData();
  if (table == nullptr) return CKR_ARGUMENTS_BAD;
  const uint32_t count = ReadRecordCount(table);
  const int index = FindRecord(table, count, event.slotId);
  CSlot* slot = GetSlot(event.slotId);
  if (slot != nullptr) {
    const bool holds = slot->IsTokenPresent() || slot->HasPendingToken();
    // The token is this process's already, from the news of the process
    // that watched before: only the table may not say so yet.
    if (holds && TakenForSame(slot->Plugging(), event.plugging)) {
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
