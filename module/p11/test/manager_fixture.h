// A slot manager of the test's own in a private IPC namespace: started as
// the environment starts it, without the monitor's thread unless a test
// asks for it. Tests feed it what the monitor and the other processes
// would report.
#ifndef VO_P11_TEST_MANAGER_FIXTURE_H
#define VO_P11_TEST_MANAGER_FIXTURE_H

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "byte_helpers.h"
#include "device_config.h"
#include "device_test_seams.h"
#include "ipc_sandbox.h"
#include "process_notify.h"
#include "sim_token_process.h"
#include "slot_events.h"
#include "slot_manager.h"
#include "token_image.h"
#include "usb_bus.h"
#include "usb_bus_test_seams.h"

// A token formatted as the module formats it, plugged in.
inline bool StartFormattedToken(const IpcSandbox& sandbox, SimTokenProcess* token) {
  const std::string state = sandbox.Directory() + "/token.state";
  return WriteSimTokenState(state, FormattedImage()) &&
         token->Start(SIMTOKEN_PATH, sandbox, SimTokenProcess::UniqueLocationId(),
                      {"--state", state});
}

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetSimBusDirectoryForTests(SimTokenProcess::BusDirectory(sandbox_));
    SetMonitorStartPauseForTests(0);
    SetReenumeratePauseForTests(0);
    manager_.reset(new CSlotManager);
    SetObjectEnvironment(manager_.get());
  }
  void TearDown() override {
    SetObjectEnvironment(nullptr);
    manager_.reset();
    SetSimBusDirectoryForTests("");
  }

  // What the monitor reports of a token at that path (empty: a slot that
  // gets its lock and no device).
  long Report(uint32_t slotId, uint32_t code, const std::string& path = "", uint32_t kind = 0,
              const std::string& plugging = "") {
    SlotEvent event;
    event.slotId = slotId;
    event.event = code;
    event.devicePath = path;
    event.deviceKind = kind;
    event.plugging = plugging;
    if (code == kSlotEventInserted) event.slotName = SlotNameForId(slotId);
    return CSlotManager::OnDeviceEvent(manager_.get(), &event);
  }

  // What another process sends; the channel hands over a full-size buffer.
  void Receive(const unsigned char* packet, size_t length) {
    unsigned char payload[kNotifyMaxPayload] = {};
    memcpy(payload, packet, length < sizeof payload ? length : sizeof payload);
    CSlotManager::OnProcessNotify(manager_.get(), payload);
  }
  // An insertion or removal is recorded in the shared table first, as the
  // watching process records it before it sends the news, unless a test
  // has written the table as it wants it (recordNews_ false).
  void Receive(uint32_t slotId, uint32_t code, uint32_t parameter = 0, const std::string& path = "",
               uint32_t kind = 0, const std::string& plugging = "") {
    SlotEvent event;
    event.slotId = slotId;
    event.event = code;
    event.parameter = parameter;
    event.devicePath = path;
    event.deviceKind = kind;
    event.slotName = SlotNameForId(slotId);
    event.plugging = plugging;
    if (recordNews_ && (code == kSlotEventInserted || code == kSlotEventRemoved))
      RecordAsTheWatcher(event);
    unsigned char packet[kSlotEventPacketMax];
    size_t length = BuildSlotEventPacket(event, packet);
    ASSERT_NE(0u, length);
    Receive(packet, length);
  }

  void RecordAsTheWatcher(const SlotEvent& event) {
    ASSERT_EQ(IPC_OK, manager_->TableBlock().Lock());
    ShareMemoryLockHolder hold(&manager_->TableBlock());
    uint32_t count = TableCount();
    uint32_t index = 0;
    while (index < count && LoadUInt32(Record(index) + kSlotRecordId) != event.slotId) ++index;
    ASSERT_LT(index, kSlotTableCapacity);
    if (index == count) StoreUInt32(Table() + kSlotTableCountOffset, ++count);
    unsigned char* record = Record(index);
    const bool in = event.event == kSlotEventInserted;
    memset(record, 0, kSlotRecordSize);
    StoreUInt32(record + kSlotRecordId, event.slotId);
    record[kSlotRecordInUse] = in ? 1 : 0;
    memcpy(record + kSlotRecordName, event.slotName.data(), event.slotName.size());
    StoreUInt32(record + kSlotRecordKind, event.deviceKind);
    if (!in) return;
    memcpy(record + kSlotRecordPath, event.devicePath.data(), event.devicePath.size());
    memcpy(record + kSlotRecordPlugging, event.plugging.Text().data(), event.plugging.Text().size());
  }

  // The plugging of the simulated token at that location now.
  static std::string PluggingAt(uint32_t location) {
    for (auto& device : UsbBus().FindDevices(kTokenUsbVendorId, kTokenUsbProductId))
      if (device->LocationId() == location) return device->PlugIdentity().Text();
    return std::string();
  }

  unsigned char* Table() { return manager_->TableBlock().GetData(); }
  uint32_t TableCount() { return LoadUInt32(Table() + kSlotTableCountOffset); }
  unsigned char* Record(uint32_t index) {
    return Table() + kSlotTableRecords + kSlotRecordSize * index;
  }

  // The ids C_GetSlotList would report.
  std::vector<CK_SLOT_ID> SlotIds(bool present) {
    CK_ULONG count = 0;
    EXPECT_EQ(CKR_OK, manager_->GetSlotList(present ? CK_TRUE : CK_FALSE, nullptr, &count));
    std::vector<CK_SLOT_ID> ids(count);
    if (count != 0) {
      EXPECT_EQ(CKR_OK, manager_->GetSlotList(present ? CK_TRUE : CK_FALSE, ids.data(), &count));
    }
    ids.resize(count);
    return ids;
  }

  // The slot ids C_WaitForSlotEvent hands out without blocking, until it
  // has none left.
  std::vector<CK_SLOT_ID> DrainSlotEvents() {
    std::vector<CK_SLOT_ID> ids;
    CK_SLOT_ID slot = 0;
    while (manager_->WaitForSlotEvent(CKF_DONT_BLOCK, &slot) == CKR_OK) ids.push_back(slot);
    return ids;
  }

  IpcSandbox sandbox_;
  std::unique_ptr<CSlotManager> manager_;
  bool recordNews_ = true;
};

#endif
