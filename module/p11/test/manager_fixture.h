// A slot manager of the test's own in a private IPC namespace: started as
// the environment starts it, without the monitor's thread unless a test
// asks for it. Tests feed it what the monitor and the other processes
// would report.
#ifndef VO_P11_TEST_MANAGER_FIXTURE_H
#define VO_P11_TEST_MANAGER_FIXTURE_H

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "byte_helpers.h"
#include "device_test_seams.h"
#include "ipc_sandbox.h"
#include "process_notify.h"
#include "sim_token_process.h"
#include "slot_events.h"
#include "slot_manager.h"
#include "token_image.h"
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
  long Report(uint32_t slotId, uint32_t code, const std::string& path = "", uint32_t kind = 0) {
    SlotEvent event;
    event.slotId = slotId;
    event.event = code;
    event.devicePath = path;
    event.deviceKind = kind;
    if (code == kSlotEventInserted) event.slotName = SlotNameForId(slotId);
    return CSlotManager::OnDeviceEvent(manager_.get(), &event);
  }

  // What another process sends; the channel hands over a full-size buffer.
  void Receive(const unsigned char* packet, size_t length) {
    unsigned char payload[kNotifyMaxPayload] = {};
    memcpy(payload, packet, length < sizeof payload ? length : sizeof payload);
    CSlotManager::OnProcessNotify(manager_.get(), payload);
  }
  void Receive(uint32_t slotId, uint32_t code, uint32_t parameter = 0, const std::string& path = "",
               uint32_t kind = 0) {
    SlotEvent event;
    event.slotId = slotId;
    event.event = code;
    event.parameter = parameter;
    event.devicePath = path;
    event.deviceKind = kind;
    event.slotName = SlotNameForId(slotId);
    unsigned char packet[kSlotEventPacketMax];
    size_t length = BuildSlotEventPacket(event, packet);
    ASSERT_NE(0u, length);
    Receive(packet, length);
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
};

#endif
