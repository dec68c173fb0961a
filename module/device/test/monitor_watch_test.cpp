// The device monitor's thread in this process, watching simulated tokens
// that run as processes of their own.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "device_test_seams.h"
#include "ipc_names.h"
#include "ipc_sandbox.h"
#include "monitor.h"
#include "process_mutex.h"
#include "sim_token_process.h"
#include "usb_bus_test_seams.h"

namespace {

constexpr auto kPatience = std::chrono::seconds(20);

class EventLog {
 public:
  static long Record(void* context, SlotEvent* event) {
    EventLog* log = static_cast<EventLog*>(context);
    // The call to line the slots up with the shared table is the slot
    // manager's; these tests look at the bus's changes.
    if (event->event == kSlotEventWatchSync) return 0;
    {
      std::lock_guard<std::mutex> hold(log->mutex_);
      log->events_.push_back(*event);
    }
    log->signal_.notify_all();
    return 0;
  }

  // The events so far, once there are at least `count` (or the time is up).
  std::vector<SlotEvent> WaitFor(size_t count) {
    std::unique_lock<std::mutex> hold(mutex_);
    signal_.wait_for(hold, kPatience, [&] { return events_.size() >= count; });
    return events_;
  }

  std::vector<SlotEvent> Now() {
    std::lock_guard<std::mutex> hold(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable signal_;
  std::vector<SlotEvent> events_;
};

bool WaitUntil(const std::function<bool()>& condition) {
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// What the module's initialisation does after starting the monitor: the
// run-complete lock once taken, the first scan of the watching process is over.
void WaitForFirstScan() {
  CProcessMutex runComplete;
  ASSERT_EQ(0, runComplete.Open(MonitorRunCompleteMutexName()));
  ASSERT_EQ(0, runComplete.Lock());
  ASSERT_EQ(0, runComplete.Unlock());
}

class MonitorWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetSimBusDirectoryForTests(SimTokenProcess::BusDirectory(sandbox_));
    SetMonitorStartPauseForTests(0);
  }
  void TearDown() override {
    monitor_.reset();
    SetMonitorStartPauseForTests(3400);
    SetSimBusDirectoryForTests("");
  }

  void StartMonitor() {
    monitor_.reset(new CMonitor);
    ASSERT_EQ(0, monitor_->Start(&EventLog::Record, &log_));
    ASSERT_EQ(0, monitor_->StartThread());
  }

  void StartWatching() {
    StartMonitor();
    ASSERT_TRUE(WaitUntil([&] { return monitor_->IsRunning(); }));
    WaitForFirstScan();
  }

  bool StartToken(SimTokenProcess& token) {
    return token.Start(SIMTOKEN_PATH, sandbox_, SimTokenProcess::UniqueLocationId());
  }

  static void ExpectEvent(const SlotEvent& e, uint32_t slotId, uint32_t code,
                          const std::string& path) {
    EXPECT_EQ(slotId, e.slotId);
    EXPECT_EQ(code, e.event);
    EXPECT_EQ(path, e.devicePath);
    if (code == kSlotEventInserted) {
      EXPECT_EQ(35u, e.deviceKind);
      EXPECT_EQ("VO SLOT " + std::to_string(slotId), e.slotName);
    }
  }

  // Waits for the event after those seen so far and checks it.
  void ExpectNextEvent(uint32_t slotId, uint32_t code, const std::string& path) {
    std::vector<SlotEvent> events = log_.WaitFor(++seen_);
    ASSERT_EQ(seen_, events.size());
    ExpectEvent(events.back(), slotId, code, path);
  }

  // Another process watches for as long as the lock is held.
  void HoldStartLock(CProcessMutex& held) {
    ASSERT_EQ(0, OpenOrCreateProcessMutex(held, MonitorStartMutexName()));
    ASSERT_EQ(0, held.Lock());
  }

  IpcSandbox sandbox_;
  EventLog log_;
  size_t seen_ = 0;
  std::unique_ptr<CMonitor> monitor_;
};

TEST_F(MonitorWatchTest, TokensArrivingAndLeavingBecomeSlotEvents) {
  SimTokenProcess first, second, third;
  // Attached before the monitor starts: reported by its first scan.
  ASSERT_TRUE(StartToken(first));
  StartWatching();
  std::vector<SlotEvent> events = log_.Now();
  ASSERT_EQ(1u, events.size());
  ExpectEvent(events[0], 1, kSlotEventInserted, first.LocationText());

  seen_ = 1;
  ASSERT_TRUE(StartToken(second));
  ExpectNextEvent(2, kSlotEventInserted, second.LocationText());
  ASSERT_TRUE(second.Stop());
  ExpectNextEvent(2, kSlotEventRemoved, second.LocationText());
  // A token killed outright goes as well; its slot is the next one taken.
  ASSERT_TRUE(first.Kill());
  ExpectNextEvent(1, kSlotEventRemoved, first.LocationText());
  ASSERT_TRUE(StartToken(third));
  ExpectNextEvent(1, kSlotEventInserted, third.LocationText());

  SlotTable table = monitor_->CopySlotTable();
  EXPECT_EQ(third.LocationText(), table.at(1).devicePath);
  EXPECT_TRUE(table.at(2).devicePath.empty());
}

TEST_F(MonitorWatchTest, StoppingEndsTheWatchAndFreesTheStartLock) {
  StartWatching();
  CProcessMutex startLock;
  ASSERT_EQ(0, startLock.Open(MonitorStartMutexName()));
  EXPECT_NE(0, startLock.TryLock());

  auto stopped = std::async(std::launch::async, [&] { monitor_->StopThreads(); });
  ASSERT_EQ(std::future_status::ready, stopped.wait_for(kPatience));
  EXPECT_FALSE(monitor_->IsRunning());
  EXPECT_EQ(0, startLock.TryLock());
  EXPECT_EQ(0, startLock.Unlock());

  // Nobody watches any more.
  SimTokenProcess token;
  ASSERT_TRUE(StartToken(token));
  EXPECT_TRUE(log_.Now().empty());
}

TEST_F(MonitorWatchTest, AThreadWaitingForTheStartLockCanBeStopped) {
  CProcessMutex held;
  HoldStartLock(held);
  StartMonitor();
  SimTokenProcess token;
  ASSERT_TRUE(StartToken(token));
  EXPECT_FALSE(monitor_->IsRunning());

  // Going away with the thread still waiting: the destructor ends it.
  auto destroyed = std::async(std::launch::async, [&] { monitor_.reset(); });
  ASSERT_EQ(std::future_status::ready, destroyed.wait_for(kPatience));
  EXPECT_TRUE(log_.Now().empty());
  EXPECT_EQ(0, held.Unlock());
}

TEST_F(MonitorWatchTest, AWaitingThreadTakesOverWhenTheLockIsReleased) {
  CProcessMutex held;
  HoldStartLock(held);
  SimTokenProcess token;
  ASSERT_TRUE(StartToken(token));
  StartMonitor();
  EXPECT_FALSE(monitor_->IsRunning());
  ASSERT_EQ(0, held.Unlock());
  ASSERT_TRUE(WaitUntil([&] { return monitor_->IsRunning(); }));
  WaitForFirstScan();
  std::vector<SlotEvent> events = log_.Now();
  ASSERT_EQ(1u, events.size());
  ExpectEvent(events[0], 1, kSlotEventInserted, token.LocationText());
}

}  // namespace
