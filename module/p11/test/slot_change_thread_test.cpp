// The slot manager's two threads that apply slot events, the monitor's and
// the notify listener's, on one slot at once.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "ipc_names.h"
#include "manager_fixture.h"
#include "t4k_device.h"

namespace {

using SlotChangeThreadTest = ManagerTest;

// The process that took over watching the bus reports a token as it scans
// while the news of the process that watched before still comes in: the
// two never connect or let go of the slot's token at the same time. Each
// change is one event, whichever comes first, and the device lock is free
// once both are through.
TEST_F(SlotChangeThreadTest, TheMonitorAndAnotherProcessNeverChangeASlotAtOnce) {
  SimTokenProcess token;
  ASSERT_TRUE(StartFormattedToken(sandbox_, &token));
  ASSERT_EQ(CKR_OK, manager_->Init());
  const std::string path = token.LocationText();
  CK_SLOT_ID slotId = 0;
  CK_ULONG code = 0, parameter = 0;
  // Opens the vendor wait's queue.
  EXPECT_EQ(CKR_NO_EVENT, manager_->WaitForSlotEventEx(CKF_DONT_BLOCK, &slotId, &code, &parameter));
  // Both ways at once; a deadlock ends the test rather than hanging it.
  auto both = [&](const std::function<void()>& monitor, const std::function<void()>& other) {
    std::atomic<int> ready{0};
    auto start = [&ready] {
      ++ready;
      while (ready.load() < 2) std::this_thread::yield();
    };
    std::thread first([&] {
      start();
      monitor();
    });
    std::thread second([&] {
      start();
      other();
    });
    auto joined = std::async(std::launch::async, [&] {
      first.join();
      second.join();
    });
    if (joined.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "the monitor and the listener deadlocked on the slot";
      fflush(stdout);
      std::_Exit(1);
    }
  };
  // The lock goes with the token, and is free while it is in.
  auto deviceLockFree = [&](bool tokenIn) {
    CProcessMutex lock;
    if (lock.Open(path) != IPC_OK) return !tokenIn;
    if (lock.TryLock() != IPC_OK) return false;
    lock.Unlock();
    return true;
  };
  auto vendorCodes = [&] {
    std::vector<CK_ULONG> codes;
    while (manager_->WaitForSlotEventEx(CKF_DONT_BLOCK, &slotId, &code, &parameter) == CKR_OK)
      if (slotId == 2 && (code == kSlotEventInserted || code == kSlotEventRemoved))
        codes.push_back(code);
    return codes;
  };
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    both([&] { Report(2, kSlotEventInserted, path, kDeviceKindT4k); },
         [&] { Receive(2, kSlotEventInserted, 0, path, kDeviceKindT4k); });
    CSlot* slot = manager_->GetSlot(2);
    ASSERT_NE(nullptr, slot);
    EXPECT_TRUE(slot->IsTokenPresent());
    EXPECT_TRUE(slot->IsReady());
    EXPECT_NE(nullptr, slot->GetStore());
    EXPECT_TRUE(deviceLockFree(true));
    EXPECT_EQ(std::vector<CK_ULONG>{kSlotEventInserted}, vendorCodes());

    // The watching process before let the record go before it told.
    ASSERT_EQ(2u, LoadUInt32(Record(1) + kSlotRecordId));
    Record(1)[kSlotRecordInUse] = 0;
    both([&] { Report(2, kSlotEventRemoved, path, kDeviceKindT4k); },
         [&] { Receive(2, kSlotEventRemoved, 0, path, kDeviceKindT4k); });
    EXPECT_FALSE(slot->IsTokenPresent());
    EXPECT_EQ(nullptr, slot->GetToken());
    EXPECT_EQ(nullptr, slot->GetStore());
    EXPECT_TRUE(deviceLockFree(false));
    EXPECT_EQ(std::vector<CK_ULONG>{kSlotEventRemoved}, vendorCodes());
  }
}

}  // namespace
