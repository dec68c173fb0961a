// The slot manager's monitor thread against a module played in the test's
// own process: the first scan, every kind of event, a wait that fails, the
// end through C_Finalize, and the slot table shared by both threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Utilities/PKCS11/vo_slot_mgr.h"
#include "Utilities/main_queue.h"
#include "fake_module.h"

namespace {

class RecordingDelegate : public VOSlotMgrDelegate {
 public:
  explicit RecordingDelegate(VOSlotMgr* manager) : m_manager(manager) {}
  void insertSlot(const std::shared_ptr<VOSlot>& slot) override { Record("insert", slot); }
  void removeSlot(const std::shared_ptr<VOSlot>& slot) override {
    // The slot is still in the table while the window handles its removal.
    Record(slot != nullptr && m_manager->getSlot(slot->getSlotId()) == slot ? "remove" : "REMOVE?",
           slot);
  }
  void refresh(const std::shared_ptr<VOSlot>& slot) override { Record("refresh", slot); }
  std::vector<std::string> calls;

 private:
  void Record(const char* what, const std::shared_ptr<VOSlot>& slot) {
    calls.push_back(std::string(what) + " " +
                    (slot != nullptr ? std::to_string(slot->getSlotId()) : std::string("null")));
  }
  VOSlotMgr* m_manager;
};

class SlotMonitorTest : public ::testing::Test {
 protected:
  void AddSlot(CK_SLOT_ID id, bool present) {
    auto hold = fake_.lock();
    fake_.AddSlot(id).present = present;
  }
  void Start() {
    ASSERT_TRUE(manager_.startMonitor(&queue_, &delegate_, fake_.tables()));
    ASSERT_TRUE(manager_.waitUntilScanned(10000));
  }
  // Runs the main queue until the delegate has seen that many calls.
  bool RunUntilCalls(size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (delegate_.calls.size() < count) {
      if (!queue_.runOne() && !queue_.waitForWork(100) &&
          std::chrono::steady_clock::now() > deadline)
        return false;
    }
    return true;
  }

  FakeModule fake_;
  VOStepQueue queue_;
  VOSlotMgr manager_;
  RecordingDelegate delegate_{&manager_};
};

TEST_F(SlotMonitorTest, TheFirstScanReportsEveryTokenPresentAtStart) {
  AddSlot(1, true);
  AddSlot(2, false);
  AddSlot(5, true);
  Start();
  queue_.runAll();
  EXPECT_EQ((std::vector<std::string>{"insert 1", "insert 5"}), delegate_.calls);
  EXPECT_NE(nullptr, manager_.getSlot(1));
  EXPECT_EQ(nullptr, manager_.getSlot(2));
  EXPECT_EQ(2u, manager_.copySlots().size());
}

TEST_F(SlotMonitorTest, EventsBecomeInsertionsRemovalsAndRefreshes) {
  AddSlot(1, true);
  Start();
  ASSERT_TRUE(fake_.AwaitWaitCalls(1, 10000));
  AddSlot(7, true);
  fake_.PushWaitAnswer({CKR_OK, 7, 1});
  fake_.PushWaitAnswer({CKR_OK, 1, 3});    // another process stored an object
  fake_.PushWaitAnswer({CKR_OK, 1, 266});  // an initialisation ended
  fake_.PushWaitAnswer({CKR_OK, 7, 2});
  ASSERT_TRUE(RunUntilCalls(5));
  EXPECT_EQ((std::vector<std::string>{"insert 1", "insert 7", "refresh 1", "refresh 1", "remove 7"}),
            delegate_.calls);
  EXPECT_EQ(nullptr, manager_.getSlot(7));
  EXPECT_NE(nullptr, manager_.getSlot(1));
}

TEST_F(SlotMonitorTest, ATokenInsertedWhileTheFirstScanRunsIsReportedToo) {
  AddSlot(1, true);
  // The token arrives after the scan read the slot list and before the
  // thread's first blocking wait: only the event can tell of it.
  bool inserted = false;
  fake_.onGetSlotList = [&] {
    if (inserted) return;
    inserted = true;
    AddSlot(8, false);
    fake_.PushWaitAnswer({CKR_OK, 8, 1});
  };
  Start();
  AddSlot(8, true);
  ASSERT_TRUE(RunUntilCalls(2));
  queue_.runAll();
  EXPECT_EQ((std::vector<std::string>{"insert 1", "insert 8"}), delegate_.calls);
  ASSERT_NE(nullptr, manager_.getSlot(8));
  EXPECT_TRUE(manager_.getSlot(8)->isTokenPresent());
}

// The scan and the module's event queue both see a token that arrives
// while the scan runs, or one whose event is already queued when the
// first look at the queue drains it: the window hears of it once (one
// browser command), and of a later re-insertion again.
TEST_F(SlotMonitorTest, ATokenSeenByTheScanAndByAnEventIsReportedOnce) {
  AddSlot(1, true);
  bool inserted = false;
  fake_.onGetSlotList = [&] {
    if (inserted) return;
    inserted = true;
    AddSlot(8, true);
    fake_.PushWaitAnswer({CKR_OK, 8, 1});
  };
  Start();
  ASSERT_TRUE(fake_.AwaitWaitCalls(2, 10000));
  queue_.runAll();
  EXPECT_EQ((std::vector<std::string>{"insert 1", "insert 8"}), delegate_.calls);

  AddSlot(8, false);
  fake_.PushWaitAnswer({CKR_OK, 8, 2});
  AddSlot(8, true);
  fake_.PushWaitAnswer({CKR_OK, 8, 1});
  // The insertion told twice (as when the drain before the scan found it).
  fake_.PushWaitAnswer({CKR_OK, 8, 1});
  ASSERT_TRUE(RunUntilCalls(4));
  ASSERT_TRUE(fake_.AwaitWaitCalls(5, 10000));
  queue_.runAll();
  EXPECT_EQ((std::vector<std::string>{"insert 1", "insert 8", "remove 8", "insert 8"}),
            delegate_.calls);
}

TEST_F(SlotMonitorTest, AFailedWaitIsFollowedByAnotherAfterAPause) {
  AddSlot(1, true);
  manager_.setRetryPause(20);
  Start();
  ASSERT_TRUE(fake_.AwaitWaitCalls(1, 10000));
  fake_.PushWaitAnswer({CKR_DEVICE_ERROR, 0, 0});
  fake_.PushWaitAnswer({CKR_GENERAL_ERROR, 0, 0});
  ASSERT_TRUE(fake_.AwaitWaitCalls(3, 10000));
  EXPECT_TRUE(manager_.isMonitorRunning());
  fake_.PushWaitAnswer({CKR_OK, 1, 7});
  ASSERT_TRUE(RunUntilCalls(2));
  EXPECT_EQ((std::vector<std::string>{"insert 1", "refresh 1"}), delegate_.calls);
}

TEST_F(SlotMonitorTest, TheStopFinalizesTheModuleWhichEndsTheBlockedWait) {
  AddSlot(1, true);
  Start();
  ASSERT_TRUE(fake_.AwaitWaitCalls(1, 10000));
  EXPECT_TRUE(manager_.isMonitorRunning());
  manager_.stopMonitor();
  EXPECT_FALSE(manager_.isMonitorRunning());
  EXPECT_TRUE(fake_.Finalized());
  manager_.stopMonitor();
}

TEST_F(SlotMonitorTest, AStopDuringThePauseAfterAFailedWaitEndsAtOnce) {
  manager_.setRetryPause(60 * 60 * 1000);
  Start();
  ASSERT_TRUE(fake_.AwaitWaitCalls(1, 10000));
  fake_.PushWaitAnswer({CKR_DEVICE_ERROR, 0, 0});
  // The hour-long pause is cut short: the stop returns.
  manager_.stopMonitor();
  EXPECT_FALSE(manager_.isMonitorRunning());
}

TEST_F(SlotMonitorTest, AModuleFinalizedElsewhereEndsTheThread) {
  Start();
  ASSERT_TRUE(fake_.AwaitWaitCalls(1, 10000));
  fake_.Finalize();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (manager_.isMonitorRunning() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(manager_.isMonitorRunning());
}

TEST_F(SlotMonitorTest, MessagesAreToldApartByTheManagersOwnTypes) {
  AddSlot(1, true);
  Start();
  queue_.runAll();
  delegate_.calls.clear();
  const QString addSlot = QStringLiteral("AddSlot");
  manager_.slotMgr({QStringLiteral("1"), &addSlot});  // the text, not the object
  manager_.slotMgr({QStringLiteral("1"), nullptr});
  manager_.slotMgr({QString(), &manager_.addSlotType()});
  manager_.slotMgr({QStringLiteral("x"), &manager_.addSlotType()});
  manager_.slotMgr({QStringLiteral("9"), &manager_.delSlotType()});
  EXPECT_EQ((std::vector<std::string>{"refresh 1", "REMOVE? null"}), delegate_.calls);
}

TEST_F(SlotMonitorTest, TheTableIsSharedSafelyWithTheMonitorThreadsFirstScan) {
  for (CK_SLOT_ID id = 1; id <= 40; ++id) AddSlot(id, true);
  ASSERT_TRUE(manager_.startMonitor(&queue_, &delegate_, fake_.tables()));
  // The main thread handles messages and reads the table while the scan
  // still adds to it.
  size_t seen = 0;
  while (!manager_.waitUntilScanned(0) || queue_.pending() > 0) {
    queue_.runOne();
    seen = std::max(seen, manager_.copySlots().size());
    for (CK_SLOT_ID id = 1; id <= 40; ++id) manager_.getSlot(id);
  }
  EXPECT_EQ(40u, manager_.copySlots().size());
  EXPECT_EQ(40u, delegate_.calls.size());
  manager_.stopMonitor();
}

}  // namespace
