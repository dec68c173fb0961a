// What the parts of the slot manager share, for their files only: the
// shared table's records (slot_table.cpp), the watch's record
// (slot_watch_record.cpp), the news between processes (slot_news.cpp) and
// the watcher's reports and connections (slot_connection.cpp); the
// lifetime, the slot list and the waits are slot_manager.cpp's.
//
// Lock order, the one order in which a thread takes the manager's locks
// (a lock further down is never waited for while one further up is held
// by the same thread; the debug build aborts on a breach):
//   1. changeLock_ (one change of the slots at a time)
//   2. the slot table's lock (tableBlock_)
//   3. slotMapLock_, eventLock_, watchLookLock_, the monitor's table: held
//      for moments, with no other lock taken under them
// A slot's or a token's lock is only ever tried (never waited for) under
// the first two; the notify registry's lock is taken with neither held.
#ifndef VO_P11_SLOT_PROTOCOLS_H
#define VO_P11_SLOT_PROTOCOLS_H

#include <time.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "monitor.h"
#include "plugging.h"
#include "share_memory.h"
#include "thread_mutex.h"
#include "vo_cryptoki.h"

namespace slot_protocol {

// The shared table's records (see slot_manager.h for the layout).
// A count beyond the block's room is damage; the records that fit count.
uint32_t ReadRecordCount(const unsigned char* table);
unsigned char* RecordAt(unsigned char* table, uint32_t index);
int FindRecord(unsigned char* table, uint32_t count, CK_SLOT_ID slotId);
void WriteRecord(unsigned char* record, uint32_t slotId, bool inUse, const std::string& name,
                 const std::string& path, uint32_t kind, const PluggingId& plugging);
// What a record says of its slot: an arrival while it is in use, else a
// removal.
SlotEvent ReadRecord(const unsigned char* record);
// Writes the arrival into the slot's record, or into a new one; false when
// the table has no room for a new one.
bool WriteArrival(unsigned char* table, const SlotEvent& event);
// Writes the slots as the table's records, from the first; at most the
// table's room.
void WriteKnownSlots(unsigned char* table, const SlotTable& known);
// Whether the records are what processes write (stray bytes fail it).
bool RecordsLookSound(const unsigned char* table);

inline bool IsDeviceEvent(uint32_t code) {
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

// The monotonic clock in milliseconds, which the processes of one machine
// read alike, unless a process runs in a time namespace of its own.
inline uint64_t WatchClockMs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

inline uint32_t LoadWord(const uint32_t* words, int index) {
  return __atomic_load_n(words + index, __ATOMIC_ACQUIRE);
}

inline void StoreWord(uint32_t* words, int index, uint32_t value) {
  __atomic_store_n(words + index, value, __ATOMIC_RELEASE);
}

inline uint64_t LoadWide(const uint32_t* words, int index) {
  return static_cast<uint64_t>(LoadWord(words, index)) |
         static_cast<uint64_t>(LoadWord(words, index + 1)) << 32;
}

inline void StoreWide(uint32_t* words, int index, uint64_t value) {
  StoreWord(words, index + 1, static_cast<uint32_t>(value >> 32));
  StoreWord(words, index, static_cast<uint32_t>(value));
}

// The ranks of the lock order above.
enum class LockRank : int { kChange = 1, kTable = 2 };

// In the debug build, before a thread waits for a lock of that rank:
// aborts, naming both, when it holds one of a higher rank; Entered and
// Left keep the thread's account of what it holds. Nothing otherwise.
#ifndef NDEBUG
void CheckLockOrder(LockRank rank);
void EnteredLock(LockRank rank);
void LeftLock(LockRank rank);
#else
inline void CheckLockOrder(LockRank) {}
inline void EnteredLock(LockRank) {}
inline void LeftLock(LockRank) {}
#endif

// The slot table's lock, taken already, held to the end of the scope.
class TableHold : public ShareMemoryLockHolder {
 public:
  explicit TableHold(CShareMemory* locked) : ShareMemoryLockHolder(locked) {
    CheckLockOrder(LockRank::kTable);
    EnteredLock(LockRank::kTable);
  }
  ~TableHold() { LeftLock(LockRank::kTable); }
  TableHold(const TableHold&) = delete;
  TableHold& operator=(const TableHold&) = delete;
};

}  // namespace slot_protocol

// changeLock_: a timed lock whose takes the debug build checks against the
// lock order.
class ChangeLock {
 public:
  void lock() {
    slot_protocol::CheckLockOrder(slot_protocol::LockRank::kChange);
    mutex_.lock();
    slot_protocol::EnteredLock(slot_protocol::LockRank::kChange);
  }
  bool try_lock() {
    if (!mutex_.try_lock()) return false;
    slot_protocol::EnteredLock(slot_protocol::LockRank::kChange);
    return true;
  }
  template <class Rep, class Period>
  bool try_lock_for(const std::chrono::duration<Rep, Period>& wait) {
    slot_protocol::CheckLockOrder(slot_protocol::LockRank::kChange);
    if (!mutex_.try_lock_for(wait)) return false;
    slot_protocol::EnteredLock(slot_protocol::LockRank::kChange);
    return true;
  }
  void unlock() {
    slot_protocol::LeftLock(slot_protocol::LockRank::kChange);
    mutex_.unlock();
  }

 private:
  TimedThreadMutex mutex_;
};

#endif
