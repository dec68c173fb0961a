// A device against a simulated token that runs as its own process in the
// test's sandbox, with the bus directory and the pauses set for tests.
#ifndef VO_DEVICE_TEST_SIM_TOKEN_FIXTURE_H
#define VO_DEVICE_TEST_SIM_TOKEN_FIXTURE_H

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "device_test_seams.h"
#include "fake_token_owner.h"
#include "ipc_sandbox.h"
#include "sim_token_process.h"
#include "test_device.h"
#include "usb_bus_test_seams.h"

class SimTokenDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetSimBusDirectoryForTests(SimTokenProcess::BusDirectory(sandbox_));
    SetReenumeratePauseForTests(0);
  }
  void TearDown() override {
    device_.reset();
    SetSimBusDirectoryForTests("");
  }

  virtual uint32_t NewLocation() { return SimTokenProcess::UniqueLocationId(); }

  // Plugs a token in and makes a device for it, owned by owner_.
  void StartToken(const std::vector<std::string>& args = {}) {
    ASSERT_TRUE(token_.Start(SIMTOKEN_PATH, sandbox_, NewLocation(), args));
    device_.reset(new CTestDevice(&owner_, token_.LocationText()));
    owner_.probedDevice = device_.get();
  }

  IpcSandbox sandbox_;
  SimTokenProcess token_;
  FakeTokenOwner owner_;
  std::unique_ptr<CTestDevice> device_;
};

#endif
