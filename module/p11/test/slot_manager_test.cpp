// The slot manager in one process: its start, the shared slot table, the
// slot list, and the slot events it records for the two waits.
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "ipc_names.h"
#include "manager_fixture.h"
#include "t4k_device.h"
#include "token_image.h"

namespace {

using SlotManagerTest = ManagerTest;

std::string TextAt(const unsigned char* field) { return reinterpret_cast<const char*>(field); }

bool AllZero(const unsigned char* bytes, size_t length) {
  for (size_t i = 0; i < length; ++i)
    if (bytes[i] != 0) return false;
  return true;
}

TEST_F(SlotManagerTest, TheFirstProcessSeedsTheTableWithOneFreeSlot) {
  ASSERT_EQ(CKR_OK, manager_->Init());
  EXPECT_TRUE(manager_->IsFirstProcess());
  ASSERT_EQ(1u, TableCount());
  EXPECT_EQ(1u, LoadUInt32(Record(0) + kSlotRecordId));
  EXPECT_EQ(0, Record(0)[kSlotRecordInUse]);
  EXPECT_EQ("VO SLOT 1", TextAt(Record(0) + kSlotRecordName));
  EXPECT_EQ("", TextAt(Record(0) + kSlotRecordPath));
  EXPECT_EQ(std::vector<CK_SLOT_ID>{1}, SlotIds(false));
  EXPECT_TRUE(SlotIds(true).empty());
}

TEST_F(SlotManagerTest, TheSlotListFollowsTheBufferRules) {
  ASSERT_EQ(CKR_OK, manager_->Init());
  ASSERT_EQ(CKR_OK, Report(3, kSlotEventInserted));
  ASSERT_EQ(CKR_OK, Report(2, kSlotEventInserted));

  EXPECT_EQ(CKR_ARGUMENTS_BAD, manager_->GetSlotList(CK_FALSE, nullptr, nullptr));
  struct Case {
    CK_ULONG room;
    CK_RV rv;
    CK_ULONG count;
  };
  for (const Case& c : {Case{2, CKR_BUFFER_TOO_SMALL, 3}, Case{3, CKR_OK, 3}, Case{5, CKR_OK, 3}}) {
    CK_SLOT_ID ids[6] = {0, 0, 0, 0, 0, 0};
    CK_ULONG count = c.room;
    EXPECT_EQ(c.rv, manager_->GetSlotList(CK_FALSE, ids, &count)) << c.room;
    EXPECT_EQ(c.count, count) << c.room;
    if (c.rv == CKR_OK) {
      EXPECT_EQ(1u, ids[0]);
      EXPECT_EQ(2u, ids[1]);
      EXPECT_EQ(3u, ids[2]);
    }
    // Nothing beyond what was counted is written.
    EXPECT_EQ(0u, ids[3]);
  }
}

// Slots appear and lose their token while the list is read: what is
// written never exceeds the room the count asked for.
TEST_F(SlotManagerTest, TheListWritesWhatItCountedWhileSlotsChange) {
  ASSERT_EQ(CKR_OK, manager_->Init());
  for (uint32_t id = 2; id <= 6; ++id) ASSERT_EQ(CKR_OK, Report(id, kSlotEventInserted));
  std::atomic<bool> stop{false};
  std::thread toggler([&] {
    SlotEvent inserted, removed;
    inserted.event = kSlotEventInserted;
    removed.event = kSlotEventRemoved;
    for (unsigned i = 0; !stop; ++i) {
      CSlot* slot = manager_->GetSlot(1 + i % 6);
      slot->OnSlotEvent(i % 2 == 0 ? &inserted : &removed);
    }
  });
  for (int round = 0; round < 2000; ++round) {
    CK_SLOT_ID ids[8];
    for (CK_SLOT_ID& id : ids) id = 0xEE;
    CK_ULONG count = 0;
    ASSERT_EQ(CKR_OK, manager_->GetSlotList(CK_TRUE, nullptr, &count));
    const CK_ULONG room = count;
    CK_RV rv = manager_->GetSlotList(CK_TRUE, ids, &count);
    ASSERT_TRUE(rv == CKR_OK || rv == CKR_BUFFER_TOO_SMALL);
    for (CK_ULONG i = room; i < 8; ++i) ASSERT_EQ(0xEEu, ids[i]) << "written past the room";
  }
  stop = true;
  toggler.join();
}

TEST_F(SlotManagerTest, ATwelfthSlotIsRefusedAndTheTableKeepsItsRoom) {
  ASSERT_EQ(CKR_OK, manager_->Init());
  for (uint32_t id = 2; id <= kSlotTableCapacity; ++id)
    ASSERT_EQ(CKR_OK, Report(id, kSlotEventInserted)) << id;
  ASSERT_EQ(kSlotTableCapacity, TableCount());
  const size_t used = kSlotTableRecords + kSlotRecordSize * kSlotTableCapacity;

  EXPECT_NE(CKR_OK, Report(12, kSlotEventInserted));
  EXPECT_EQ(kSlotTableCapacity, TableCount());
  EXPECT_TRUE(AllZero(Table() + used, kSlotTableBlockSize - used));
  EXPECT_EQ(nullptr, manager_->GetSlot(12));
  EXPECT_EQ(kSlotTableCapacity, SlotIds(false).size());

  // A slot that has its record comes back even when the table is full.
  ASSERT_EQ(CKR_OK, Report(5, kSlotEventRemoved));
  EXPECT_EQ(0, Record(4)[kSlotRecordInUse]);
  ASSERT_EQ(CKR_OK, Report(5, kSlotEventInserted));
  EXPECT_EQ(1, Record(4)[kSlotRecordInUse]);
  EXPECT_EQ(kSlotTableCapacity, TableCount());
}

// A count that cannot be is damage: the table is made anew from the slots
// the process knows, and works on from there.
TEST_F(SlotManagerTest, ADamagedRecordCountMakesTheTableAnew) {
  ASSERT_EQ(CKR_OK, manager_->Init());
  StoreUInt32(Table() + kSlotTableCountOffset, 0xFFFFFFF0u);
  EXPECT_EQ(CKR_OK, manager_->LoadSlotTable());
  EXPECT_EQ(1u, TableCount());
  EXPECT_EQ(std::vector<CK_SLOT_ID>{1}, SlotIds(false));
  const size_t used = kSlotTableRecords + kSlotRecordSize;
  EXPECT_TRUE(AllZero(Table() + used, kSlotTableWatchOffset - used));
  // A new slot finds room again.
  EXPECT_EQ(CKR_OK, Report(2, kSlotEventInserted));
  EXPECT_EQ(2u, TableCount());
  EXPECT_EQ((std::vector<CK_SLOT_ID>{2}), DrainSlotEvents());
}

TEST_F(SlotManagerTest, InsertionsAndRemovalsAreReportedOnceEachLowestFirst) {
  ASSERT_EQ(CKR_OK, manager_->Init());
  ASSERT_EQ(CKR_OK, Report(3, kSlotEventInserted));
  ASSERT_EQ(CKR_OK, Report(2, kSlotEventInserted));
  ASSERT_EQ(CKR_OK, Report(3, kSlotEventRemoved));
  EXPECT_EQ((std::vector<CK_SLOT_ID>{2, 3}), DrainSlotEvents());
  CK_SLOT_ID slot = 0;
  EXPECT_EQ(CKR_NO_EVENT, manager_->WaitForSlotEvent(CKF_DONT_BLOCK, &slot));
  // The removal left the record with its id and name, free and pathless.
  EXPECT_EQ(3u, LoadUInt32(Record(1) + kSlotRecordId));
  EXPECT_EQ(0, Record(1)[kSlotRecordInUse]);
  EXPECT_EQ("VO SLOT 3", TextAt(Record(1) + kSlotRecordName));
  EXPECT_TRUE(AllZero(Record(1) + kSlotRecordPath, kDevicePathField));
}

TEST_F(SlotManagerTest, TheVendorWaitQueuesFromItsFirstCallInArrivalOrder) {
  ASSERT_EQ(CKR_OK, manager_->Init());
  ASSERT_EQ(CKR_OK, Report(2, kSlotEventInserted));
  CK_SLOT_ID slot = 0;
  CK_ULONG event = 0, parameter = 0;
  EXPECT_EQ(CKR_NO_EVENT, manager_->WaitForSlotEventEx(CKF_DONT_BLOCK, &slot, &event, &parameter));

  ASSERT_EQ(CKR_OK, Report(3, kSlotEventInserted));
  Receive(1, kSlotEventObjectStored, 0x8001);
  ASSERT_EQ(CKR_OK, Report(3, kSlotEventRemoved));
  struct Expected {
    CK_SLOT_ID slot;
    CK_ULONG event;
    CK_ULONG parameter;
  };
  for (const Expected& e :
       {Expected{3, kSlotEventInserted, 0}, Expected{1, kSlotEventObjectStored, 0x8001},
        Expected{3, kSlotEventRemoved, 0}}) {
    ASSERT_EQ(CKR_OK, manager_->WaitForSlotEventEx(CKF_DONT_BLOCK, &slot, &event, &parameter));
    EXPECT_EQ(e.slot, slot);
    EXPECT_EQ(e.event, event);
    EXPECT_EQ(e.parameter, parameter);
  }
  EXPECT_EQ(CKR_NO_EVENT, manager_->WaitForSlotEventEx(CKF_DONT_BLOCK, &slot, &event, &parameter));
  // Missing outputs are refused rather than written through.
  EXPECT_EQ(CKR_ARGUMENTS_BAD,
            manager_->WaitForSlotEventEx(CKF_DONT_BLOCK, &slot, nullptr, &parameter));
  EXPECT_EQ(CKR_ARGUMENTS_BAD,
            manager_->WaitForSlotEventEx(CKF_DONT_BLOCK, &slot, &event, nullptr));
}

// A thread blocked in one of the waits; a test that stops early ends the
// wait before the thread is joined.
class Waiter {
 public:
  Waiter(CSlotManager& manager, bool vendor)
      : manager_(manager), thread_([this, &manager, vendor] {
          CK_SLOT_ID slot = 0;
          CK_ULONG event = 0, parameter = 0;
          result_ = vendor ? manager.WaitForSlotEventEx(0, &slot, &event, &parameter)
                           : manager.WaitForSlotEvent(0, &slot);
          slot_ = slot;
        }) {}
  ~Waiter() {
    if (!thread_.joinable()) return;
    manager_.Finalize();
    thread_.join();
  }
  CK_RV Join() {
    thread_.join();
    return result_;
  }
  CK_SLOT_ID Slot() const { return slot_; }

 private:
  CSlotManager& manager_;
  std::atomic<CK_RV> result_{0xFFFF};
  std::atomic<CK_SLOT_ID> slot_{0};
  std::thread thread_;
};

bool WaitForWaiters(CSlotManager& manager, unsigned count) {
  for (int i = 0; i < 20000; ++i) {
    if (manager.CountWaiters() == count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

TEST_F(SlotManagerTest, FinalizeWakesEveryThreadInEitherWait) {
  ASSERT_EQ(CKR_OK, manager_->Init());
  Waiter slotWaiter(*manager_, false), vendorOne(*manager_, true), vendorTwo(*manager_, true);
  ASSERT_TRUE(WaitForWaiters(*manager_, 3));
  manager_->Finalize();
  EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, slotWaiter.Join());
  EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, vendorOne.Join());
  EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, vendorTwo.Join());

  CK_SLOT_ID slot = 0;
  EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, manager_->WaitForSlotEvent(CKF_DONT_BLOCK, &slot));
  manager_->ClearFinalizing();
  EXPECT_EQ(CKR_NO_EVENT, manager_->WaitForSlotEvent(CKF_DONT_BLOCK, &slot));
  // Waiting works again: an insertion wakes a new waiter.
  Waiter again(*manager_, false);
  ASSERT_TRUE(WaitForWaiters(*manager_, 1));
  ASSERT_EQ(CKR_OK, Report(4, kSlotEventInserted));
  EXPECT_EQ(CKR_OK, again.Join());
  EXPECT_EQ(4u, again.Slot());
}

// A new initialisation right after the end must not swallow the wake-up
// of a thread that has not run yet.
TEST_F(SlotManagerTest, AWaiterWokenByFinalizeReturnsEvenWhenInitialisedAgainAtOnce) {
  ASSERT_EQ(CKR_OK, manager_->Init());
  Waiter waiter(*manager_, true);
  ASSERT_TRUE(WaitForWaiters(*manager_, 1));
  manager_->Finalize();
  manager_->ClearFinalizing();
  EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, waiter.Join());
}

TEST_F(SlotManagerTest, TheManagerGoesOnlyAfterItsWaitersHaveLeft) {
  ASSERT_EQ(CKR_OK, manager_->Init());
  Waiter slotWaiter(*manager_, false), vendorWaiter(*manager_, true);
  ASSERT_TRUE(WaitForWaiters(*manager_, 2));
  SetObjectEnvironment(nullptr);
  manager_.reset();
  EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, slotWaiter.Join());
  EXPECT_EQ(CKR_CRYPTOKI_NOT_INITIALIZED, vendorWaiter.Join());
}

std::vector<unsigned char> PacketOf(uint32_t slotId, uint32_t code, const std::string& path,
                                    const std::string& name) {
  SlotEvent event;
  event.slotId = slotId;
  event.event = code;
  event.devicePath = path;
  event.slotName = name;
  std::vector<unsigned char> packet(kSlotEventPacketMax);
  packet.resize(BuildSlotEventPacket(event, packet.data()));
  return packet;
}

TEST_F(SlotManagerTest, PacketsThatFailTheChecksAreDropped) {
  ASSERT_EQ(CKR_OK, manager_->Init());
  CK_SLOT_ID slot = 0;
  CK_ULONG event = 0, parameter = 0;
  ASSERT_EQ(CKR_NO_EVENT, manager_->WaitForSlotEventEx(CKF_DONT_BLOCK, &slot, &event, &parameter));
  manager_->GetSlot(1)->SetLoginState(kLoginUser);

  struct Damage {
    const char* what;
    void (*apply)(std::vector<unsigned char>*);
  };
  const Damage damages[] = {
      {"length 11", [](std::vector<unsigned char>* p) { StoreUInt32(p->data() + 4, 11); }},
      {"length below the numbers and terminators",
       [](std::vector<unsigned char>* p) { StoreUInt32(p->data() + 4, 17); }},
      {"length past the frame",
       [](std::vector<unsigned char>* p) { StoreUInt32(p->data() + 4, 2041); }},
      {"huge length",
       [](std::vector<unsigned char>* p) { StoreUInt32(p->data() + 4, 0xFFFFFFF0u); }},
      {"length longer than the texts",
       [](std::vector<unsigned char>* p) {
         StoreUInt32(p->data() + 4, LoadUInt32(p->data() + 4) + 1);
       }},
      {"slot id 0", [](std::vector<unsigned char>* p) { StoreUInt32(p->data() + 8, 0); }},
      {"slot id 256", [](std::vector<unsigned char>* p) { StoreUInt32(p->data() + 8, 256); }},
      {"path without its end",
       [](std::vector<unsigned char>* p) {
         // The bytes after the packet are not zero either.
         p->assign(kSlotEventPacketMax, 'x');
         StoreUInt32(p->data() + 4, 40);
         StoreUInt32(p->data() + 8, 1);
         StoreUInt32(p->data() + 12, kSlotEventPinChanged);
       }},
      {"name without its end",
       [](std::vector<unsigned char>* p) {
         (*p)[p->size() - 1] = 'x';
         p->resize(kSlotEventPacketMax, 'x');
       }},
  };
  for (const Damage& damage : damages) {
    std::vector<unsigned char> packet = PacketOf(1, kSlotEventPinChanged, "", "VO SLOT 1");
    damage.apply(&packet);
    Receive(packet.data(), packet.size());
    EXPECT_EQ(kLoginUser, manager_->GetSlot(1)->GetLoginState()) << damage.what;
    EXPECT_EQ(CKR_NO_EVENT, manager_->WaitForSlotEventEx(CKF_DONT_BLOCK, &slot, &event, &parameter))
        << damage.what;
  }
  // Texts longer than the slot table holds are refused too.
  for (const auto& texts : {std::make_pair(std::string(270, 'p'), std::string("n")),
                            std::make_pair(std::string("p"), std::string(33, 'n'))}) {
    std::vector<unsigned char> packet =
        PacketOf(1, kSlotEventPinChanged, texts.first, texts.second);
    Receive(packet.data(), packet.size());
    EXPECT_EQ(kLoginUser, manager_->GetSlot(1)->GetLoginState());
  }
  // An insertion without a device path for an unknown slot makes no slot.
  Receive(7, kSlotEventInserted);
  EXPECT_EQ(nullptr, manager_->GetSlot(7));
  EXPECT_EQ(CKR_NO_EVENT, manager_->WaitForSlotEventEx(CKF_DONT_BLOCK, &slot, &event, &parameter));

  // The sound packet does its work.
  std::vector<unsigned char> packet = PacketOf(1, kSlotEventPinChanged, "", "VO SLOT 1");
  Receive(packet.data(), packet.size());
  EXPECT_TRUE(manager_->GetSlot(1)->IsLoggedOut());
  ASSERT_EQ(CKR_OK, manager_->WaitForSlotEventEx(CKF_DONT_BLOCK, &slot, &event, &parameter));
  EXPECT_EQ(1u, slot);
  EXPECT_EQ(kSlotEventPinChanged, event);
  // Not an insertion or removal: C_WaitForSlotEvent has nothing.
  EXPECT_EQ(CKR_NO_EVENT, manager_->WaitForSlotEvent(CKF_DONT_BLOCK, &slot));
}

TEST_F(SlotManagerTest, AVendorQueueNobodyDrainsIsEmptiedAtItsLimit) {
  ASSERT_EQ(CKR_OK, manager_->Init());
  CK_SLOT_ID slot = 0;
  CK_ULONG event = 0, parameter = 0;
  ASSERT_EQ(CKR_NO_EVENT, manager_->WaitForSlotEventEx(CKF_DONT_BLOCK, &slot, &event, &parameter));
  for (CK_ULONG i = 1; i <= kVendorQueueLimit; ++i) Receive(1, kSlotEventObjectStored, i);
  ASSERT_EQ(CKR_OK, manager_->WaitForSlotEventEx(CKF_DONT_BLOCK, &slot, &event, &parameter));
  EXPECT_EQ(1u, parameter);
  // Back at the limit; one more empties the queue.
  Receive(1, kSlotEventObjectStored, 501);
  Receive(1, kSlotEventObjectStored, 502);
  EXPECT_EQ(CKR_NO_EVENT, manager_->WaitForSlotEventEx(CKF_DONT_BLOCK, &slot, &event, &parameter));
  // That call opened the queue again.
  Receive(1, kSlotEventObjectDestroyed, 7);
  ASSERT_EQ(CKR_OK, manager_->WaitForSlotEventEx(CKF_DONT_BLOCK, &slot, &event, &parameter));
  EXPECT_EQ(kSlotEventObjectDestroyed, event);
  EXPECT_EQ(7u, parameter);
}

// Another process announces a token this one cannot use yet (no device
// answers at the path): the slot is kept, as the watching process keeps
// it, and the insertion is reported like any other.
TEST_F(SlotManagerTest, AnAnnouncedTokenThatIsNotUsableYetKeepsItsSlotAndIsReported) {
  ASSERT_EQ(CKR_OK, manager_->Init());
  Receive(3, kSlotEventInserted, 0, "7f000003", kDeviceKindT4k);
  Receive(1, kSlotEventInserted, 0, "7f000001", kDeviceKindT4k);
  for (CK_SLOT_ID id : {1, 3}) {
    CSlot* slot = manager_->GetSlot(id);
    ASSERT_NE(nullptr, slot) << id;
    EXPECT_TRUE(slot->IsTokenPresent()) << id;
    EXPECT_FALSE(slot->IsReady()) << id;
  }
  EXPECT_EQ((std::vector<CK_SLOT_ID>{1, 3}), SlotIds(true));
  EXPECT_EQ((std::vector<CK_SLOT_ID>{1, 3}), DrainSlotEvents());
}

// A slot this process knows without a record in the table (the table lost
// it) gets a record of its own when it becomes the watching process: no
// other slot's record is overwritten.
TEST_F(SlotManagerTest, ASlotWithoutARecordGetsANewOneInsteadOfTheLast) {
  ASSERT_EQ(CKR_OK, manager_->Init());
  Receive(2, kSlotEventInserted, 0, "7f000002", kDeviceKindT4k);
  Receive(2, kSlotEventRemoved, 0, "7f000002", kDeviceKindT4k);
  ASSERT_NE(nullptr, manager_->GetSlot(2));
  ASSERT_EQ(2u, TableCount());
  StoreUInt32(Table() + kSlotTableCountOffset, 1);

  ASSERT_EQ(CKR_OK, Report(2, kSlotEventInserted));
  ASSERT_EQ(2u, TableCount());
  EXPECT_EQ(1u, LoadUInt32(Record(0) + kSlotRecordId));
  EXPECT_EQ("VO SLOT 1", TextAt(Record(0) + kSlotRecordName));
  EXPECT_EQ(2u, LoadUInt32(Record(1) + kSlotRecordId));
  EXPECT_EQ(1, Record(1)[kSlotRecordInUse]);
}

// A removal that reaches this process after the watching one has already
// connected the next token in the slot leaves that token's caches alone;
// otherwise the caches go with the token.
TEST_F(SlotManagerTest, ALateRemovalLeavesTheCachesOfTheNextTokenInTheSlot) {
  SimTokenProcess token;
  ASSERT_TRUE(StartFormattedToken(sandbox_, &token));
  ASSERT_EQ(CKR_OK, manager_->Init());
  auto blockExists = [](unsigned index) {
    CShareMemory probe;
    return probe.Open(StoreBlockName(2, index)) == IPC_OK;
  };
  const std::string plugging = PluggingAt(token.LocationId());
  ASSERT_NE("", plugging);
  recordNews_ = false;
  for (bool reinserted : {true, false}) {
    SCOPED_TRACE(reinserted ? "next token recorded" : "slot free");
    ASSERT_EQ(CKR_OK,
              Report(2, kSlotEventInserted, token.LocationText(), kDeviceKindT4k, plugging));
    CSlot* slot = manager_->GetSlot(2);
    ASSERT_NE(nullptr, slot);
    ASSERT_NE(nullptr, slot->GetStore());
    ASSERT_TRUE(blockExists(0));
    ASSERT_TRUE(blockExists(1));
    // What the watching process's table says when the removal arrives: the
    // next plugging at the place, or nothing.
    ASSERT_EQ(2u, LoadUInt32(Record(1) + kSlotRecordId));
    Record(1)[kSlotRecordInUse] = reinserted ? 1 : 0;
    memset(Record(1) + kSlotRecordPlugging, 0, kPluggingField);
    if (reinserted) memcpy(Record(1) + kSlotRecordPlugging, "sim:next", 8);
    Receive(2, kSlotEventRemoved, 0, token.LocationText(), kDeviceKindT4k);
    // The next token counts as present; the device at the path is not its
    // plugging, so neither it nor its store is connected.
    EXPECT_EQ(reinserted, slot->IsTokenPresent());
    EXPECT_EQ(nullptr, slot->GetStore());
    EXPECT_EQ(nullptr, slot->GetToken());
    EXPECT_EQ(reinserted, blockExists(0));
    EXPECT_EQ(reinserted, blockExists(1));
  }
}

// Another process reports the token gone while the watching process holds
// the slot table (it may be connecting the next token in the slot). Until
// this process has let the token go, the token still counts as present;
// once it does not, no call finds its device or the store whose blocks
// the next token's may be by now.
TEST_F(SlotManagerTest, NoCallFindsTheDeviceOrStoreOfATokenReportedGone) {
  SimTokenProcess token;
  ASSERT_TRUE(StartFormattedToken(sandbox_, &token));
  ASSERT_EQ(CKR_OK, manager_->Init());
  ASSERT_EQ(CKR_OK, Report(2, kSlotEventInserted, token.LocationText(), kDeviceKindT4k));
  CSlot* slot = manager_->GetSlot(2);
  ASSERT_NE(nullptr, slot);
  ASSERT_NE(nullptr, slot->GetStore());

  CProcessMutex tableLock;
  ASSERT_EQ(IPC_OK, tableLock.Open(LockNameOf(SlotManagerBlockName())));
  ASSERT_EQ(IPC_OK, tableLock.Lock());
  std::thread notify([&] { Receive(2, kSlotEventRemoved, 0, token.LocationText(), kDeviceKindT4k); });
  bool waiting = false;
  for (int poll = 0; poll < 2000 && !waiting; ++poll) {
    waiting = tableLock.WaitingForTests() > 0;
    if (!waiting) usleep(5000);
  }
  EXPECT_TRUE(waiting);
  // A call on the slot meanwhile.
  ASSERT_EQ(CKR_OK, slot->Lock());
  const bool present = slot->IsTokenPresent();
  const bool deviceOrStore = slot->GetToken() != nullptr || slot->GetStore() != nullptr;
  slot->Unlock();
  EXPECT_TRUE(present || !deviceOrStore) << "a call found the device or store of a token gone";
  tableLock.Unlock();
  notify.join();
  EXPECT_FALSE(slot->IsTokenPresent());
  EXPECT_EQ(nullptr, slot->GetToken());
  EXPECT_EQ(nullptr, slot->GetStore());
}

// A process whose slot lock was busy when the token came leaves its
// connection to the slot's next call; the token's removal was taken for
// one this process had seen itself, and no wait heard of it.
TEST_F(SlotManagerTest, ARemovalOfATokenWhoseConnectionWaitsIsReported) {
  SimTokenProcess token;
  ASSERT_TRUE(StartFormattedToken(sandbox_, &token));
  ASSERT_EQ(CKR_OK, manager_->Init());
  CProcessMutex slotLock;
  ASSERT_EQ(IPC_OK, OpenOrCreateProcessMutex(slotLock, SlotMutexName(2)));
  ASSERT_EQ(IPC_OK, slotLock.Lock());
  ASSERT_EQ(CKR_OK, Report(2, kSlotEventInserted, token.LocationText(), kDeviceKindT4k));
  CSlot* slot = manager_->GetSlot(2);
  ASSERT_NE(nullptr, slot);
  ASSERT_TRUE(slot->HasPendingToken());
  EXPECT_EQ(std::vector<CK_SLOT_ID>{2}, DrainSlotEvents());

  Receive(2, kSlotEventRemoved, 0, token.LocationText(), kDeviceKindT4k);
  EXPECT_EQ(std::vector<CK_SLOT_ID>{2}, DrainSlotEvents());
  EXPECT_FALSE(slot->HasPendingToken());
  EXPECT_TRUE(SlotIds(true).empty());
  ASSERT_EQ(IPC_OK, slotLock.Unlock());
  ASSERT_EQ(CKR_OK, slot->Lock());
  EXPECT_FALSE(slot->IsTokenPresent());
  EXPECT_EQ(nullptr, slot->GetToken());
  slot->Unlock();
}

// A segment under the shared segment's key that is not ours to trust makes
// the start fail after this process registered; a second start once it is
// gone does the rest, registering once and making each slot once.
TEST_F(SlotManagerTest, AStartRepeatedAfterAFailureDoesEachStepOnce) {
  const int32_t key = IpcKeyForObject(SegmentNameOf(ShareSegmentName()));
  const int obstacle = shmget(key, 4096, IPC_CREAT | IPC_EXCL | 0644);
  ASSERT_NE(-1, obstacle);
  EXPECT_NE(CKR_OK, manager_->Init());
  EXPECT_EQ(1, manager_->NotifyChannel().GetProcessCount());
  ASSERT_EQ(0, shmctl(obstacle, IPC_RMID, nullptr));

  ASSERT_EQ(CKR_OK, manager_->Init());
  EXPECT_EQ(1, manager_->NotifyChannel().GetProcessCount());
  EXPECT_EQ(std::vector<CK_SLOT_ID>{1}, SlotIds(false));
  EXPECT_EQ(1u, TableCount());
  CSlot* slot = manager_->GetSlot(1);
  ASSERT_EQ(CKR_OK, manager_->Init());
  EXPECT_EQ(slot, manager_->GetSlot(1));
  EXPECT_EQ(1, manager_->NotifyChannel().GetProcessCount());
  EXPECT_EQ(1u, TableCount());
}

}  // namespace

#ifndef NDEBUG
// The debug build checks the order of the manager's locks: the change lock
// before the table's is the order; the other way round aborts at once.
TEST(SlotLockOrderTest, TheChangeLockTakenWhileTheTablesIsHeldAborts) {
  using slot_protocol::LockRank;
  {
    ChangeLock change;
    change.lock();
    slot_protocol::CheckLockOrder(LockRank::kTable);
    slot_protocol::EnteredLock(LockRank::kTable);
    slot_protocol::LeftLock(LockRank::kTable);
    change.unlock();
  }
  EXPECT_DEATH(
      {
        slot_protocol::EnteredLock(LockRank::kTable);
        ChangeLock change;
        change.lock();
      },
      "lock order broken: rank 1 taken while rank 2 is held");
}
#endif
