// The monitor's slot table from two threads at once, as in a watching
// process: the monitor thread records tokens coming and going while the
// notify listener records what other processes report and the slot manager
// copies the table. Built with ThreadSanitizer too (label "threads").
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ipc_names.h"
#include "ipc_sandbox.h"
#include "monitor.h"

namespace {

std::vector<SlotEvent> g_events;

long RecordEvent(void*, SlotEvent* event) {
  if (event->event == kSlotEventWatchSync) return 0;
  g_events.push_back(*event);  // only the monitor thread reports
  return 0;
}

TEST(MonitorThreadTest, TableStaysWholeUnderTheMonitorThreadAndTheListener) {
  IpcSandbox sandbox;
  g_events.clear();
  CMonitor monitor;
  ASSERT_EQ(0, monitor.Start(&RecordEvent, nullptr));

  constexpr int kRounds = 2000;
  constexpr uint64_t kFirstOtherSlot = 2, kOtherSlots = 40;
  const std::string ownPath = DeviceLockName(0x1A100000);
  auto otherPath = [](uint64_t slotId) { return DeviceLockName(0x1B000000 + static_cast<uint32_t>(slotId)); };

  // The monitor thread: one token plugged in and pulled out again; it
  // always takes the free slot 1, which the other processes never name.
  std::thread watching([&] {
    for (int i = 0; i < kRounds; ++i) {
      monitor.AddDevice(ownPath, nullptr, 35);
      monitor.RemoveDevice(ownPath);
    }
  });
  // The notify listener: tokens of other processes in slots 2 and up, each
  // removed and reported again; the slot manager reads the table meanwhile.
  std::thread listening([&] {
    for (int i = 0; i < kRounds; ++i) {
      uint64_t slotId = kFirstOtherSlot + static_cast<uint64_t>(i) % kOtherSlots;
      monitor.SetSlotRecord(otherPath(slotId), kSlotEventInserted, slotId, 35);
      if (i % 3 == 0) {
        monitor.SetSlotRecord(otherPath(slotId), kSlotEventRemoved, 0, 0);
        monitor.SetSlotRecord(otherPath(slotId), kSlotEventInserted, slotId, 35);
      }
      SlotTable copy = monitor.CopySlotTable();
      uint64_t free = 0;
      monitor.AllocateSlotId(&free);
      ASSERT_FALSE(copy.empty());
    }
  });
  watching.join();
  listening.join();

  ASSERT_EQ(static_cast<size_t>(2 * kRounds), g_events.size());
  for (size_t i = 0; i < g_events.size(); ++i) {
    ASSERT_EQ(1u, g_events[i].slotId) << i;
    ASSERT_EQ(i % 2 == 0 ? kSlotEventInserted : kSlotEventRemoved, g_events[i].event) << i;
    ASSERT_EQ(ownPath, g_events[i].devicePath) << i;
  }
  SlotTable table = monitor.CopySlotTable();
  ASSERT_EQ(1 + kOtherSlots, table.size());
  std::set<std::string> paths;
  for (const auto& entry : table) {
    const SlotRecord& record = entry.second;
    EXPECT_EQ(entry.first, record.slotId);
    EXPECT_EQ(SlotNameForId(entry.first), record.name);
    if (entry.first == 1) {
      EXPECT_TRUE(record.devicePath.empty());
      EXPECT_EQ(kSlotStateNoDevice, record.state);
    } else {
      EXPECT_EQ(otherPath(entry.first), record.devicePath);
      EXPECT_EQ(kSlotStateDevicePresent, record.state);
      EXPECT_EQ(record.state, record.stateCopy);
    }
    EXPECT_TRUE(record.devicePath.empty() || paths.insert(record.devicePath).second);
  }
}

}  // namespace
