// One slot of the test's own, found by the objects through a one-slot
// environment, and a simulated token for it on the test's bus.
#ifndef VO_P11_TEST_SLOT_FIXTURE_H
#define VO_P11_TEST_SLOT_FIXTURE_H

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "device_test_seams.h"
#include "ipc_names.h"
#include "ipc_sandbox.h"
#include "sim_token_process.h"
#include "slot.h"
#include "token_image.h"
#include "usb_bus_test_seams.h"

constexpr CK_SLOT_ID kSlotId = 4;

// Finds the test's one slot for its objects.
class OneSlotEnvironment : public CObjectEnvironment {
 public:
  explicit OneSlotEnvironment(CSlot* slot) : slot_(slot) { SetObjectEnvironment(this); }
  ~OneSlotEnvironment() override { SetObjectEnvironment(nullptr); }
  CObjectSlot* GetSlot(CK_SLOT_ID id) override { return id == kSlotId ? slot_ : nullptr; }

 private:
  CSlot* slot_;
};

class SlotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetSimBusDirectoryForTests(SimTokenProcess::BusDirectory(sandbox_));
    SetReenumeratePauseForTests(0);
  }
  void TearDown() override {
    environment_.reset();
    slot_.reset();
    SetSimBusDirectoryForTests("");
  }

  // A token formatted as the module formats it (or from the image given),
  // or one without the vendor application; extra: more of the simulated
  // token's options.
  void StartToken(bool formatted = true, const std::vector<std::string>& extra = {},
                  const TokenImage& image = FormattedImage()) {
    std::vector<std::string> args;
    if (formatted) {
      const std::string state = sandbox_.Directory() + "/token.state";
      ASSERT_TRUE(WriteSimTokenState(state, image));
      args = {"--state", state};
    }
    args.insert(args.end(), extra.begin(), extra.end());
    ASSERT_TRUE(token_.Start(SIMTOKEN_PATH, sandbox_, SimTokenProcess::UniqueLocationId(), args));
  }

  CSlot& NewSlot() {
    slot_.reset(new CSlot(kSlotId, SlotNameForId(kSlotId), true));
    environment_.reset(new OneSlotEnvironment(slot_.get()));
    return *slot_;
  }

  IpcSandbox sandbox_;
  SimTokenProcess token_;
  std::unique_ptr<CSlot> slot_;
  std::unique_ptr<OneSlotEnvironment> environment_;
};

#endif
