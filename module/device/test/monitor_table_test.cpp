// The device monitor's slot table: which slot a token gets, the events
// that go to the slot manager, and what other processes report.
#include <gtest/gtest.h>

#include <memory>
#include <set>

#include "fake_usb_bus.h"
#include "ipc_names.h"
#include "ipc_sandbox.h"
#include "device_config.h"
#include "monitor.h"

namespace {

// Drives a monitor inside the test process by calling its table methods directly, without starting
// its thread. AddDevice and RemoveDevice change the slot table and send an event through the
// callback, which collects it here; SetSlotRecord changes the table without an event. The tests
// therefore check both sides: this list for what was reported and CopySlotTable for what was
// recorded. Start has to come first, as it creates slot 1 and sets the callback.
std::vector<SlotEvent> g_events;

long RecordEvent(void* context, SlotEvent* event) {
  EXPECT_EQ(&g_events, context);
  // Leaving this event out keeps the indexes in the tests tied to insertions and removals.
  if (event->event == kSlotEventWatchSync) return 0;
  g_events.push_back(*event);
  return 0;
}

class MonitorTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The list outlives each fixture, so events of an earlier test have to go before the callback
    // is set.
    g_events.clear();
    ASSERT_EQ(0, monitor_.Start(&RecordEvent, &g_events));
  }

  // Carries the ids of the token, so that the monitor works out kind 35 when a test passes kind 0.
  std::unique_ptr<CUsbDevice> Token(uint32_t location) {
    return std::unique_ptr<CUsbDevice>(
        new FakeUsbDevice(script_, location, kTokenUsbVendorId, kTokenUsbProductId));
  }

  static std::string Path(uint32_t location) { return DeviceLockName(location); }

  void ExpectEvent(size_t index, uint32_t slotId, uint32_t code, const std::string& path,
                   uint32_t kind, const std::string& name) {
    // Ends only this helper, before an index past the end is used; the calling test goes on.
    ASSERT_LT(index, g_events.size());
    const SlotEvent& e = g_events[index];
    EXPECT_EQ(slotId, e.slotId);
    EXPECT_EQ(code, e.event);
    EXPECT_EQ(0u, e.parameter);
    EXPECT_EQ(path, e.devicePath);
    EXPECT_EQ(kind, e.deviceKind);
    EXPECT_EQ(name, e.slotName);
  }

  // Declared before the monitor, so it is set up first and outlives it.
  IpcSandbox sandbox_;
  std::shared_ptr<FakeScript> script_ = std::make_shared<FakeScript>();
  CMonitor monitor_;
};

TEST_F(MonitorTableTest, EveryProcessHasAFreeSlotOne) {
  SlotTable table = monitor_.CopySlotTable();
  ASSERT_EQ(1u, table.size());
  const SlotRecord& slot = table.at(1);
  EXPECT_EQ(1u, slot.slotId);
  EXPECT_EQ("VO SLOT 1", slot.name);
  EXPECT_EQ(kSlotStateNoDevice, slot.state);
  EXPECT_EQ(kSlotStateNoDevice, slot.stateCopy);
  EXPECT_TRUE(slot.devicePath.empty());
  EXPECT_EQ(0, slot.deviceKind);
  // A second start keeps the table as it is.
  ASSERT_EQ(0, monitor_.Start(&RecordEvent, &g_events));
  EXPECT_EQ(1u, monitor_.CopySlotTable().size());
  EXPECT_TRUE(g_events.empty());
}

// The lowest free id wins: the first two tokens get 1 and 2, and after the removal of the first
// the third gets 1, not 3.
TEST_F(MonitorTableTest, TokensTakeTheFirstFreeSlotAndLeaveItFree) {
  auto first = Token(0x14100000), second = Token(0x14200000), third = Token(0x14300000);
  ASSERT_TRUE(monitor_.AddDevice(Path(0x14100000), first.get(), 0));
  ASSERT_TRUE(monitor_.AddDevice(Path(0x14200000), second.get(), 0));
  ExpectEvent(0, 1, kSlotEventInserted, "14100000", 35, "VO SLOT 1");
  ExpectEvent(1, 2, kSlotEventInserted, "14200000", 35, "VO SLOT 2");
  // A token already recorded is not reported again.
  ASSERT_TRUE(monitor_.AddDevice(Path(0x14200000), second.get(), 0));
  EXPECT_EQ(2u, g_events.size());

  monitor_.RemoveDevice(Path(0x14100000));
  // The removal event has kind 0 and no name, though the record itself keeps its name for the next
  // token.
  ExpectEvent(2, 1, kSlotEventRemoved, "14100000", 0, "");
  SlotTable table = monitor_.CopySlotTable();
  EXPECT_TRUE(table.at(1).devicePath.empty());
  EXPECT_EQ(kSlotStateNoDevice, table.at(1).state);
  EXPECT_EQ(kSlotStateNoDevice, table.at(1).stateCopy);
  EXPECT_EQ(kSlotStateDevicePresent, table.at(2).state);
  // An unknown path changes nothing.
  monitor_.RemoveDevice(Path(0x14900000));
  monitor_.RemoveDevice("");
  EXPECT_EQ(3u, g_events.size());

  // The freed slot is reused, under its old name.
  ASSERT_TRUE(monitor_.AddDevice(Path(0x14300000), third.get(), 0));
  ExpectEvent(3, 1, kSlotEventInserted, "14300000", 35, "VO SLOT 1");
  // Still two records, because a freed one is filled again and not added anew.
  EXPECT_EQ(2u, monitor_.CopySlotTable().size());
}

// Kind 0 makes the monitor work the kind out from the device. One differing id, vendor or product,
// is enough for a refusal, and so is having no device to ask.
TEST_F(MonitorTableTest, DevicesOfOtherKindsAreNotReported) {
  FakeUsbDevice other(script_, 0x15100000, kTokenUsbVendorId, kTokenUsbProductId + 1);
  FakeUsbDevice vendor(script_, 0x15200000, kTokenUsbVendorId + 1, kTokenUsbProductId);
  EXPECT_FALSE(monitor_.AddDevice(Path(0x15100000), &other, 0));
  EXPECT_FALSE(monitor_.AddDevice(Path(0x15200000), &vendor, 0));
  EXPECT_FALSE(monitor_.AddDevice(Path(0x15300000), nullptr, 0));
  EXPECT_TRUE(g_events.empty());
  EXPECT_TRUE(monitor_.CopySlotTable().at(1).devicePath.empty());
  EXPECT_EQ(0u, CMonitor::GetDeviceKind(&other));
  auto token = Token(0x15400000);
  EXPECT_EQ(35u, CMonitor::GetDeviceKind(token.get()));
  // A kind given by the caller is taken as it is.
  EXPECT_TRUE(monitor_.AddDevice(Path(0x15500000), nullptr, 35));
  ExpectEvent(0, 1, kSlotEventInserted, "15500000", 35, "VO SLOT 1");
}

// Each report goes into the table alone; the list of events stays empty to the end of the test.
TEST_F(MonitorTableTest, WhatOtherProcessesReport) {
  // Mode 2 for a path nobody holds: nothing.
  monitor_.SetSlotRecord("16100000", kSlotEventRemoved, 1, 35);
  EXPECT_EQ(1u, monitor_.CopySlotTable().size());
  // Mode 1 for an id without a record creates it.
  monitor_.SetSlotRecord("16100000", kSlotEventInserted, 7, 35);
  SlotTable table = monitor_.CopySlotTable();
  ASSERT_EQ(1u, table.count(7));
  EXPECT_EQ("VO SLOT 7", table.at(7).name);
  EXPECT_EQ("16100000", table.at(7).devicePath);
  EXPECT_EQ(kSlotStateDevicePresent, table.at(7).state);
  EXPECT_EQ(35, table.at(7).deviceKind);
  // Mode 1 for a path already recorded: nothing more.
  monitor_.SetSlotRecord("16100000", kSlotEventInserted, 9, 35);
  EXPECT_EQ(0u, monitor_.CopySlotTable().count(9));
  // Mode 1 for the free slot 1.
  monitor_.SetSlotRecord("16200000", kSlotEventInserted, 1, 35);
  EXPECT_EQ("16200000", monitor_.CopySlotTable().at(1).devicePath);
  // A token the watching process reported is not reported again here.
  auto token = Token(0x16200000);
  ASSERT_TRUE(monitor_.AddDevice(Path(0x16200000), token.get(), 0));
  EXPECT_TRUE(g_events.empty());
  // Mode 2 frees the record holding the path.
  monitor_.SetSlotRecord("16100000", kSlotEventRemoved, 0, 0);
  table = monitor_.CopySlotTable();
  EXPECT_TRUE(table.at(7).devicePath.empty());
  EXPECT_EQ(kSlotStateNoDevice, table.at(7).state);
  EXPECT_EQ(kSlotStateNoDevice, table.at(7).stateCopy);
  // Ids that no slot can have are not taken from another process.
  monitor_.SetSlotRecord("16300000", kSlotEventInserted, 0, 35);
  monitor_.SetSlotRecord("16400000", kSlotEventInserted, 256, 35);
  table = monitor_.CopySlotTable();
  EXPECT_EQ(0u, table.count(0));
  EXPECT_EQ(0u, table.count(256));
  // Slots 1 and 7 remain: the removal emptied record 7 without erasing it, and the refused ids
  // added none.
  EXPECT_EQ(2u, table.size());
  EXPECT_TRUE(g_events.empty());
}

TEST_F(MonitorTableTest, AllSlotIdsInUse) {
  // Fills ids 2 to 255, each with its own path, such as location 0x170000C8 for id 200. Slot 1
  // already exists from Start and is filled last.
  for (uint64_t id = 2; id <= 255; ++id)
    monitor_.SetSlotRecord(Path(0x17000000 + static_cast<uint32_t>(id)), kSlotEventInserted, id, 35);
  monitor_.SetSlotRecord(Path(0x17000001), kSlotEventInserted, 1, 35);
  uint64_t id = 0;
  // Result 5 means that no id is free.
  EXPECT_EQ(5, monitor_.AllocateSlotId(&id));
  auto token = Token(0x17900000);
  EXPECT_FALSE(monitor_.AddDevice(Path(0x17900000), token.get(), 0));
  EXPECT_TRUE(g_events.empty());
  // One removal frees its id again.
  monitor_.SetSlotRecord(Path(0x17000000 + 200), kSlotEventRemoved, 0, 0);
  // This finds the id without taking it, so AddDevice can still put the token in slot 200.
  ASSERT_EQ(0, monitor_.AllocateSlotId(&id));
  EXPECT_EQ(200u, id);
  EXPECT_TRUE(monitor_.AddDevice(Path(0x17900000), token.get(), 0));
  ExpectEvent(0, 200, kSlotEventInserted, "17900000", 35, "VO SLOT 200");
}

TEST_F(MonitorTableTest, ListedAndUnlistedDevices) {
  auto a = Token(0x18100000), b = Token(0x18200000);
  ASSERT_TRUE(monitor_.AddDevice(Path(0x18100000), a.get(), 0));
  // The first token is already in the table, so only the second gives an event.
  monitor_.AddListedDevices({{Path(0x18100000), a.get()}, {Path(0x18200000), b.get()}});
  ASSERT_EQ(2u, g_events.size());
  ExpectEvent(1, 2, kSlotEventInserted, "18200000", 35, "VO SLOT 2");
  // The list names what is still plugged in; the token in slot 1 is not on it and is removed.
  monitor_.RemoveUnlistedDevices({Path(0x18200000)});
  ASSERT_EQ(3u, g_events.size());
  ExpectEvent(2, 1, kSlotEventRemoved, "18100000", 0, "");
  SlotTable table = monitor_.CopySlotTable();
  EXPECT_TRUE(table.at(1).devicePath.empty());
  EXPECT_EQ("18200000", table.at(2).devicePath);
}

TEST(MonitorLifetimeTest, TheDestructorEmptiesTheTable) {
  IpcSandbox sandbox;
  {
    CMonitor monitor;
    ASSERT_EQ(0, monitor.Start(nullptr, nullptr));
    monitor.SetSlotRecord("19100000", kSlotEventInserted, 4, 35);
    // Slot 1 from Start and slot 4 from the report.
    EXPECT_EQ(2u, monitor.CopySlotTable().size());
    // Without a callback the table changes all the same.
    EXPECT_TRUE(monitor.AddDevice("19200000", nullptr, 35));
    EXPECT_EQ("19200000", monitor.CopySlotTable().at(1).devicePath);
  }
  // Never started, so it has no slot 1 of its own, and seeing no records shows that slots 1 and 4
  // went with the first monitor.
  CMonitor fresh;
  EXPECT_TRUE(fresh.CopySlotTable().empty());
  uint64_t id = 0;
  // Without any record the answer is 1, unlike the 5 for a full table.
  EXPECT_EQ(1, fresh.AllocateSlotId(&id));
}

}  // namespace
