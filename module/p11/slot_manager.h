// The module's table of slots. Every process that loads the module has one;
// through the shared slot table they give the same token the same slot id.
// The manager owns the device monitor (which reports insertions and
// removals in the one process that watches USB), the notify channel over
// which the processes pass slot events, and the two stores of events that
// C_WaitForSlotEvent and the vendor wait drain.
//
// Shared slot table (block "<prefix>_slotmgr", 8192 bytes, host order):
//     0    4  count of records in use (at most 11)
//     4 + 408 x i  record i:
//         0  4  slot id                 52  33  slot name, NUL-terminated
//         4  1  in use (device attached) 85 270  device path, NUL-terminated
//         5 47  zero                   355   1  zero
//       356  4  device kind            360  48  plugging, NUL-terminated
// Records are appended and never deleted; a removed device leaves its
// record with in use 0 and an all-zero path and plugging. Behind the
// records' room, at 8128, the record of the watch of the bus, in u32 words
// (64-bit values low word first): round (u64), its last heartbeat (u64,
// monotonic milliseconds), process id of the watcher (0 none), zero, the
// watcher's start time (u64, clock ticks since boot).
//
// The manager's protocols live in a file each: the table's records
// (slot_table.cpp), the watch's record (slot_watch_record.cpp), the news
// between processes (slot_news.cpp), the watcher's reports and connections
// (slot_connection.cpp); the order of their locks is written, and checked
// in the debug build, in slot_protocols.h.
#ifndef VO_P11_SLOT_MANAGER_H
#define VO_P11_SLOT_MANAGER_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "monitor.h"
#include "object_slot.h"
#include "process_mutex.h"
#include "process_notify.h"
#include "share_memory.h"
#include "slot.h"
#include "slot_events.h"
#include "slot_protocols.h"
#include "thread_mutex.h"
#include "vo_cryptoki.h"

constexpr size_t kSlotTableBlockSize = 8192;
constexpr size_t kSlotTableCountOffset = 0;
constexpr size_t kSlotTableRecords = 4;
constexpr size_t kSlotRecordSize = 408;
constexpr uint32_t kSlotTableCapacity = 11;
constexpr size_t kSlotRecordId = 0;
constexpr size_t kSlotRecordInUse = 4;
constexpr size_t kSlotRecordName = 52;
constexpr size_t kSlotRecordPath = 85;
constexpr size_t kSlotRecordKind = 356;
constexpr size_t kSlotRecordPlugging = 360;
constexpr size_t kSlotTableWatchOffset = 8128;
constexpr size_t kSlotTableWatchSize = 32;
static_assert(kSlotTableRecords + kSlotRecordSize * kSlotTableCapacity <= kSlotTableWatchOffset,
              "the watch's record lies behind the slot records");

// The vendor wait keeps at most this many events for a process that
// stopped asking; one more empties its queue.
constexpr size_t kVendorQueueLimit = 500;

class CSlotManager : public CObjectEnvironment, public CWatchRecord {
 public:
  CSlotManager();
  // Stops the monitor, leaves the notify channel, wakes both waits and
  // waits until every waiting thread has left, then deletes the slots.
  ~CSlotManager() override;
  CSlotManager(const CSlotManager&) = delete;
  CSlotManager& operator=(const CSlotManager&) = delete;

  // The IPC set-up: global mutex, notify channel and registration, shared
  // slot table, monitor bookkeeping, one slot per table record. A repeated
  // call after a failure skips what the earlier one finished.
  CK_RV Init();
  // Starts the device-monitor thread and pauses the caller (3.4 seconds).
  CK_RV StartMonitor();
  void StopMonitor();
  // What the other processes must see of this one's end: the monitor and
  // the listener stopped (the monitor thread given the time-out to end),
  // the notify channel left, both waits ended, and with the last process
  // the channel and the monitor's start lock removed. The slots stay.
  void ShutDown(uint32_t monitorStopMs);
  CK_RV LoadSlotTable();

  // The slot of that id, or null. Slots are never removed while the
  // manager lives, so a returned pointer stays valid.
  CSlot* GetSlot(CK_SLOT_ID slotId) override;
  CK_RV GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR list, CK_ULONG_PTR count);
  void SaveTableVersion();
  // Ends both waits with CKR_CRYPTOKI_NOT_INITIALIZED until the next
  // ClearFinalizing.
  void Finalize();
  // The library starts (again): the waits work, and C_WaitForSlotEvent
  // reports only insertions and removals from now on.
  void ClearFinalizing();
  bool IsFinalizing();
  // Threads blocked in either wait.
  unsigned CountWaiters();

  // The monitor's callback (watching process) and the notify channel's
  // (every process).
  static long OnDeviceEvent(void* context, SlotEvent* event);
  static void OnProcessNotify(void* user, const unsigned char* payload);
  // The notify listener's tick (every process): the slots are checked
  // against the shared table.
  static void OnListenerTick(void* user);
  // Brings every slot of this process in line with the shared table, as
  // the news of each would; a damaged table is made anew first. Waits for
  // none of the locks beyond a moment: the next tick comes.
  void CheckSlotsAgainstTable();
  // Sends the event to every other registered process: the channel's
  // answer (IPC_NOT_OPEN also when its registry's lock was not had in time).
  int PostSlotEvent(CK_SLOT_ID slotId, CK_ULONG event, CK_ULONG parameter,
                     const std::string& devicePath, const std::string& slotName,
                     CK_ULONG deviceKind);
  CK_RV WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID* slot);
  CK_RV WaitForSlotEventEx(CK_FLAGS flags, CK_SLOT_ID* slot, CK_ULONG* event, CK_ULONG* parameter);

  bool IsFirstProcess() const { return firstProcess_.load(); }
  CShareMemory& TableBlock() { return tableBlock_; }
  CProcessNotify& NotifyChannel() { return notify_; }
  CMonitor& Monitor() { return monitor_; }

  // The manager through which slot events leave this process: the one
  // whose Init ran last and that still lives; null before.
  static CSlotManager* EventPoster();
  // In a forked child: no event leaves through the parent's manager.
  static void ForgetEventPoster();

  // The watch's record in the shared table (CWatchRecord).
  bool LooksFree() override;
  uint64_t Claim() override;
  bool Renew(uint64_t round) override;
  bool IsCurrent(uint64_t round) override;
  void Release(uint64_t round) override;
  bool ReadSlots(SlotTable* slots) override;
  bool IsSlotHeld(uint64_t slotId) override;

 private:
  // The watch's record; null while the table is not open.
  uint32_t* WatchWords();
  // The table's lock for the thread that applies the other processes'
  // news: waited for in short rounds, up to the wait bound, and not at all
  // once the manager shuts down. True with the lock held.
  bool LockTableForNews();
  // A table whose records cannot be what any process wrote is made anew
  // from what this process knows, and said so in the log; with endRound,
  // the watch's round ends, so that the next round compares it with the
  // bus. The caller holds the table's lock. True when it was sound.
  bool KeepTableSound(unsigned char* table, bool endRound);
  // A token's arrival or removal for this process's waits, in turn: the
  // removal of a token they never heard arrive is no event, and an arrival
  // after an arrival comes after the removal they missed.
  void ReportDeviceEvent(const SlotEvent& event, bool limited);
  // LooksFree with watchLookLock_ held.
  bool LooksFreeLocked(uint32_t* words);
  // News of a round older than the table's, or of this round again.
  bool IsOldNews(const SlotEvent& event);
  // Brings this process's slot in line with the shared table: a token the
  // table no longer lists, or lists as another plugging, leaves; one it
  // lists arrives. Each with its event; nothing when they agree. The
  // caller holds changeLock_.
  void SyncSlotWithTable(CK_SLOT_ID slotId);
  // A new round of the watch compared the bus with the table: every
  // process, this one too, brings its slots in line with the table.
  CK_RV SyncAfterTakeOver();
  // Sends the watch's news to the other processes, with the round and its
  // sequence; a watcher whose round is over says nothing.
  void PostDeviceNews(SlotEvent event);
  // The table's lock for a report of the monitor: in a round of the watch,
  // waited for as long as the round stays on, without bound: a report is
  // never dropped because a stopped process held the lock.
  // CKR_OK with the lock held; CKR_CANT_LOCK; CKR_FUNCTION_REJECTED, with
  // the lock let go, when the round is over (the monitor stops watching).
  CK_RV LockTableToReport();
  // The steps of Init under the start lock: notify channel and
  // registration, slot table block, monitor bookkeeping.
  CK_RV JoinUnderStartLock();
  long HandleDeviceEvent(SlotEvent* event);
  // The first step of an insertion the monitor reports, under the table's
  // lock: a slot for the token, its connection left for later in
  // *toConnect; none when the token is this process's already.
  CK_RV PrepareInsertion(const SlotEvent& event, CSlot** toConnect);
  void HandleProcessNotify(const unsigned char* payload);
  // Creates and connects a slot for an arriving token, with the
  // connection's code in *rv; the slot is kept whatever the code. Without
  // waitForLock, a slot lock held elsewhere leaves the connection to the
  // slot's next call.
  std::unique_ptr<CSlot> NewConnectedSlot(const SlotEvent& event, bool waitForLock, CK_RV* rv);
  // Re-initialises and connects an existing slot for an arriving token;
  // a slot or token held elsewhere is connected by the slot's next call.
  CK_RV Reconnect(CSlot* slot, const SlotEvent& event);
  // Inserts the slot unless the id has one already; the slot of the id.
  CSlot* InsertSlot(std::unique_ptr<CSlot> slot);
  // With the event lock held: CKR_OK once hasEntry() holds, CKR_NO_EVENT
  // at once for a non-blocking call, CKR_CRYPTOKI_NOT_INITIALIZED when a
  // Finalize ended the wait.
  template <typename HasEntry>
  CK_RV AwaitEntry(std::unique_lock<std::mutex>& hold, CK_FLAGS flags,
                   std::condition_variable& signal, HasEntry hasEntry);
  // The table's record of the slot says a device is attached; the caller
  // holds the table's lock.
  bool IsRecordInUse(CK_SLOT_ID slotId);
  void QueueVendorEvent(const SlotEvent& event, bool limited);
  void QueueVendorEventLocked(const SlotEvent& event, bool limited);

  std::mutex slotMapLock_;
  // Held through each event the monitor or another process reports: the
  // monitor thread and the notify listener never connect or let go of a
  // slot's token at the same time (as they would when this process takes
  // over watching the bus while the last watcher's news still comes in),
  // and neither runs while the start reads the slot table. A report waits
  // for a lock that a stopped process holds for as long as that process is
  // stopped: a start takes this lock within the wait bound or fails.
  ChangeLock changeLock_;
  std::map<CK_SLOT_ID, std::unique_ptr<CSlot>> slots_;
  CMonitor monitor_;
  std::atomic<bool> firstProcess_;

  // Both event stores and the waits on them.
  std::mutex eventLock_;
  std::condition_variable slotEventSignal_;
  std::condition_variable vendorEventSignal_;
  std::condition_variable waitersGone_;
  bool finalizing_;
  // Raised by every Finalize, so that a waiter notices one even when the
  // library was initialised again before it woke.
  uint64_t finalizeCount_;
  unsigned waiters_;
  // Of them, those in the vendor wait.
  unsigned vendorWaiters_;
  // Events enter the vendor queue only once the vendor wait was called.
  bool vendorQueueOpen_;
  std::set<CK_SLOT_ID> pendingSlots_;
  // Whether the waits last heard of each slot's token as arrived (true)
  // or removed; a slot not in it has been heard of neither way.
  std::map<CK_SLOT_ID, bool> reportedPresent_;
  std::deque<SlotEvent> eventQueue_;

  CShareMemory tableBlock_;
  std::atomic<uint64_t> savedTableVersion_;
  CProcessNotify notify_;
  CProcessMutex globalMutex_;

  // What this process saw of the watch's record (under watchLookLock_):
  // the highest round, and when the round and heartbeat last changed.
  std::mutex watchLookLock_;
  uint64_t highestRound_ = 0;
  bool watchSeen_ = false;
  uint64_t seenRound_ = 0;
  uint64_t seenHeartbeat_ = 0;
  uint64_t seenAtMs_ = 0;
  // The news this process sent, and the last it applied (under changeLock_).
  std::atomic<uint64_t> newsSequence_{0};
  uint64_t lastNewsRound_ = 0;
  uint64_t lastNewsSequence_ = 0;

  // The listener's ticks check the slots once the table was read; none
  // does, and no wait for a lock of the news goes on, once the manager
  // shuts down.
  std::atomic<bool> levelChecks_{false};
  std::atomic<bool> stopping_{false};

  // How far Init got, so that a repeated Init does each step once.
  bool registered_;
  bool segmentReset_;
  bool monitorStarted_;
};

#endif
