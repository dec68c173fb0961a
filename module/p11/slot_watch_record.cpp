// The watch's record in the shared table: which round of the watch of the
// bus is on, who holds it, and whether it looks free.
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "ipc_names.h"
#include "message_logger.h"
#include "process_identity.h"
#include "byte_helpers.h"
#include "slot_manager.h"
#include "slot_protocols.h"
#include "watch_test_seams.h"

using namespace slot_protocol;

namespace {

std::atomic<int64_t> g_watchClockShiftMs{0};

uint64_t OwnStartTime() {
  static const uint64_t start = ProcessStartTime(getpid());
  return start;
}

}  // namespace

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
  TableHold hold(&tableBlock_);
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
  TableHold hold(&tableBlock_);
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
  TableHold hold(&tableBlock_);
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
