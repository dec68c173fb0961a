// The libusb backend: its location ids, its claims and pipes and its
// event loop against the fake of libusb's calls (which carries them to
// simulated tokens), libusb itself on a machine without the token, and the
// choice between the backends. What it does alike with the simulated bus
// is in the bus tests, run against both.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "device_config.h"
#include "fake_libusb.h"
#include "ipc_sandbox.h"
#include "libusb_bus.h"
#include "sim_bus.h"
#include "sim_token_process.h"
#include "sim_wire.h"
#include "usb_bus.h"
#include "usb_bus_test_seams.h"
#include "watch_recorder.h"

namespace {

TEST(LibusbLocationIdTest, BusAndPortPathAsDigitsOrADigestBelowTheBus) {
  struct Case {
    uint8_t bus;
    std::vector<uint8_t> ports;
    uint32_t location;
  } cases[] = {
      {0x14, {1}, 0x14100000},
      {0x01, {1, 2, 3, 4, 5, 6}, 0x01123456},
      {0xFF, {15, 15}, 0xFFFF0000},
      {0x03, {}, 0x03000000},
      {0x02, {4, 1, 10}, 0x0241A000},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.location, LibusbLocationId(c.bus, c.ports.data(), static_cast<int>(c.ports.size())))
        << std::hex << c.location;

  // Paths that do not fit as digits: a port above 15, seven ports deep.
  const std::vector<std::vector<uint8_t>> long_paths = {{16}, {1, 16}, {1, 2, 3, 4, 5, 6, 7},
                                                        {2, 1, 3, 1, 1, 1, 1}, {200, 3}};
  std::set<uint32_t> seen;
  for (const auto& ports : long_paths) {
    const uint32_t location = LibusbLocationId(0x21, ports.data(), static_cast<int>(ports.size()));
    EXPECT_EQ(0x21000000u, location & 0xFF000000u);
    // Its first digit below the bus is 0: no path written out has that.
    EXPECT_EQ(0u, location & 0x00F00000u);
    EXPECT_NE(0u, location & 0x000FFFFFu);
    // Stable for the port.
    EXPECT_EQ(location, LibusbLocationId(0x21, ports.data(), static_cast<int>(ports.size())));
    seen.insert(location);
  }
  EXPECT_EQ(long_paths.size(), seen.size());
}

class LibusbBusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetSimBusDirectoryForTests(SimTokenProcess::BusDirectory(sandbox_));
    SetLibusbCallsForTests(&FakeLibusbCalls());
  }
  void TearDown() override {
    SetFakeLibusbHotplug(true);
    SetLibusbCallsForTests(nullptr);
    SetSimBusDirectoryForTests("");
  }

  void Start(SimTokenProcess& token, uint32_t location = 0) {
    ASSERT_TRUE(
        token.Start(SIMTOKEN_PATH, sandbox_, location != 0 ? location : FakeLibusbLocationId()));
  }

  // Plugs a token in; the bus's device for it.
  std::unique_ptr<CUsbDevice> Plugged(SimTokenProcess& token) {
    Start(token);
    for (auto& device : UsbBus().FindDevices(kTokenUsbVendorId, kTokenUsbProductId))
      if (device->LocationId() == token.LocationId()) return std::move(device);
    return nullptr;
  }

  IpcSandbox sandbox_;
};

TEST_F(LibusbBusTest, TheModuleUsesTheLibusbBackendWhileTheFakeStandsInForLibusb) {
  EXPECT_EQ(&LibusbUsbBus(), &UsbBus());
  SetLibusbCallsForTests(nullptr);
  EXPECT_EQ(&SimUsbBus(), &UsbBus());
}

TEST_F(LibusbBusTest, ATokenIsFoundAtItsPortsLocation) {
  SimTokenProcess token, elsewhere;
  Start(token);
  // A location no port path gives (a zero digit before a port) is not on
  // the fake's bus.
  Start(elsewhere, (FakeLibusbLocationId() & 0xFF000000u) | 0x00102000u);
  std::vector<std::unique_ptr<CUsbDevice>> devices =
      UsbBus().FindDevices(kTokenUsbVendorId, kTokenUsbProductId);
  ASSERT_EQ(1u, devices.size());
  EXPECT_EQ(token.LocationId(), devices[0]->LocationId());
  EXPECT_EQ(kTokenUsbVendorId, devices[0]->VendorId());
  EXPECT_EQ(kTokenUsbProductId, devices[0]->ProductId());
  EXPECT_TRUE(UsbBus().FindDevices(kTokenUsbVendorId + 1, kTokenUsbProductId).empty());
}

// The kernel's mass-storage driver holds the interface when the token is
// plugged in and again after a reset; the backend lets it go before its
// claim, which is exclusive.
TEST_F(LibusbBusTest, TheInterfaceIsTakenFromTheMassStorageDriverAndClaimedAlone) {
  SimTokenProcess token;
  std::unique_ptr<CUsbDevice> device = Plugged(token);
  ASSERT_TRUE(device);
  std::unique_ptr<CUsbInterface> first = device->FirstInterface();
  std::unique_ptr<CUsbInterface> second = device->FirstInterface();
  ASSERT_TRUE(first && second);

  const FakeLibusbCounts before = FakeLibusbCountsNow();
  ASSERT_EQ(UsbStatus::kOk, first->Open());
  EXPECT_EQ(UsbStatus::kOk, first->Open()) << "already open";
  EXPECT_EQ(before.detaches + 1, FakeLibusbCountsNow().detaches);
  EXPECT_EQ(UsbStatus::kExclusiveAccess, second->Open());
  EXPECT_EQ(UsbStatus::kOk, first->Close());
  EXPECT_EQ(UsbStatus::kOk, first->Close()) << "not open";
  ASSERT_EQ(UsbStatus::kOk, second->Open());
  // Each close gives the device back.
  const FakeLibusbCounts opened = FakeLibusbCountsNow();
  EXPECT_EQ(opened.opens - before.opens, opened.closes - before.closes + 1);

  // A reset drops the claim, and the driver takes the interface again.
  EXPECT_EQ(UsbStatus::kOk, device->Reenumerate());
  EXPECT_EQ(UsbStatus::kOk, second->Close());
  ASSERT_EQ(UsbStatus::kOk, first->Open());
  EXPECT_EQ(before.detaches + 2, FakeLibusbCountsNow().detaches);
  EXPECT_EQ(before.resets + 1, FakeLibusbCountsNow().resets);
  EXPECT_EQ(UsbStatus::kOk, first->Close());
}

TEST_F(LibusbBusTest, PipesAreTheInterfacesEndpointsInOrderEachOneWay) {
  SimTokenProcess token;
  std::unique_ptr<CUsbDevice> device = Plugged(token);
  ASSERT_TRUE(device);
  std::unique_ptr<CUsbInterface> pipes = device->FirstInterface();
  unsigned char buffer[64] = {};
  size_t length = sizeof buffer;
  // Nothing goes through an interface that is not claimed.
  EXPECT_EQ(UsbStatus::kError, pipes->WritePipe(2, buffer, 31, 1000));
  ASSERT_EQ(UsbStatus::kOk, pipes->Open());
  EXPECT_EQ(UsbStatus::kError, pipes->WritePipe(1, buffer, 31, 1000)) << "pipe 1 reads";
  EXPECT_EQ(UsbStatus::kError, pipes->ReadPipe(2, buffer, &length, 1000)) << "pipe 2 writes";
  EXPECT_EQ(0u, length);
  for (uint8_t pipe : {0, 3}) {
    length = sizeof buffer;
    EXPECT_EQ(UsbStatus::kError, pipes->ReadPipe(pipe, buffer, &length, 1000)) << int(pipe);
    EXPECT_EQ(UsbStatus::kError, pipes->ClearPipeStallBothEnds(pipe)) << int(pipe);
  }
  // The token finds no wrapper in these bytes and stalls its OUT pipe
  // until the host clears it.
  EXPECT_EQ(UsbStatus::kStall, pipes->WritePipe(2, buffer, 31, 1000));
  EXPECT_EQ(UsbStatus::kStall, pipes->WritePipe(2, buffer, 31, 1000));
  EXPECT_EQ(UsbStatus::kOk, pipes->ClearPipeStallBothEnds(2));
  // Nothing waits to be read: the token lets the read time out.
  length = sizeof buffer;
  EXPECT_EQ(UsbStatus::kTimeout, pipes->ReadPipe(1, buffer, &length, 1000));
  EXPECT_EQ(UsbStatus::kOk, pipes->Close());
}

// Where libusb cannot report hot-plug events the loop looks at the device
// list itself.
TEST_F(LibusbBusTest, WithoutHotplugSupportTheLoopListsTheDevices) {
  SetFakeLibusbHotplug(false);
  SimTokenProcess first, second;
  Start(first);
  RecordingHandler recorder;
  std::unique_ptr<CUsbWatcher> watcher =
      UsbBus().CreateWatcher(kTokenUsbVendorId, kTokenUsbProductId);
  ASSERT_TRUE(watcher->Start(&recorder));
  EXPECT_EQ(std::vector<std::string>({Plus(first)}), recorder.WaitFor(0));
  auto loop = std::async(std::launch::async, [&] { return watcher->Run(); });
  Start(second);
  EXPECT_EQ(Plus(second), recorder.WaitFor(2).back());
  ASSERT_EQ("ok", first.Control("unplug"));
  EXPECT_EQ(Minus(first), recorder.WaitFor(3).back());
  watcher->Stop();
  ASSERT_EQ(std::future_status::ready, loop.wait_for(std::chrono::seconds(30)));
  EXPECT_TRUE(loop.get());
  EXPECT_EQ(3u, recorder.WaitFor(3).size());
}

// The monitor's thread waits in the loop for the life of the process; its
// stop must end the loop from another thread while libusb waits.
TEST_F(LibusbBusTest, StopFromAnotherThreadEndsTheLoopWhileItWaits) {
  RecordingHandler recorder;
  std::unique_ptr<CUsbWatcher> watcher =
      UsbBus().CreateWatcher(kTokenUsbVendorId, kTokenUsbProductId);
  ASSERT_TRUE(watcher->Start(&recorder));
  std::promise<void> entered;
  auto loop = std::async(std::launch::async, [&] {
    entered.set_value();
    return watcher->Run();
  });
  entered.get_future().wait();
  watcher->Stop();
  ASSERT_EQ(std::future_status::ready, loop.wait_for(std::chrono::seconds(30)));
  EXPECT_TRUE(loop.get());
  // A token plugged in afterwards reaches nobody.
  SimTokenProcess token;
  Start(token);
  EXPECT_TRUE(recorder.WaitFor(0).empty());
}

// libusb's event handling and threads stay with the parent of a fork: a
// child that uses the bus starts libusb anew and sees the tokens come.
TEST_F(LibusbBusTest, AForkedChildWatchesWithALibusbOfItsOwn) {
#ifdef __SANITIZE_THREAD__
  GTEST_SKIP() << "ThreadSanitizer starts no thread in the child of a process with threads";
#endif
  // The parent watches, and has seen a token come through its loop: its
  // threads wait idle when it forks.
  SimTokenProcess first, second;
  Start(first);
  RecordingHandler parentSees;
  std::unique_ptr<CUsbWatcher> watcher =
      UsbBus().CreateWatcher(kTokenUsbVendorId, kTokenUsbProductId);
  ASSERT_TRUE(watcher->Start(&parentSees));
  std::thread parentLoop([&] { watcher->Run(); });
  Start(second);
  const bool parentWatches = parentSees.WaitFor(2).size() == 2;
  const uint32_t thirdLocation = FakeLibusbLocationId();
  const pid_t child = parentWatches ? fork() : -1;
  if (child == 0) {
    RecordingHandler childSees;
    std::unique_ptr<CUsbWatcher> own =
        UsbBus().CreateWatcher(kTokenUsbVendorId, kTokenUsbProductId);
    if (!own->Start(&childSees) || childSees.WaitFor(2).size() != 2) _exit(1);
    std::thread loop([&] { own->Run(); });
    SimTokenProcess third;
    const bool seen = third.Start(SIMTOKEN_PATH, sandbox_, thirdLocation) &&
                      childSees.WaitFor(3).size() == 3;
    own->Stop();
    loop.join();
    third.Stop();
    _exit(seen ? 0 : 2);
  }
  // A child stuck on what it inherited is ended, not waited for.
  int status = -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (child > 0 && waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  watcher->Stop();
  parentLoop.join();
  ASSERT_TRUE(parentWatches);
  ASSERT_GT(child, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// libusb itself, on a machine where no token is attached: nothing with our
// ids is listed, and the loop ends at its stop (skipped where libusb cannot
// watch).
TEST(SystemLibusbTest, FindsNoTokenAndItsLoopEndsAtItsStop) {
  IpcSandbox sandbox;
  unsetenv(kSimBusDirectoryVariable);
  ASSERT_EQ(&LibusbUsbBus(), &UsbBus());
  EXPECT_TRUE(UsbBus().FindDevices(kTokenUsbVendorId, kTokenUsbProductId).empty());
  RecordingHandler recorder;
  std::unique_ptr<CUsbWatcher> watcher =
      UsbBus().CreateWatcher(kTokenUsbVendorId, kTokenUsbProductId);
  if (!watcher->Start(&recorder)) {
    // libusb cannot start here: the loop refuses to run, and nothing more
    // of libusb itself can be tried.
    EXPECT_FALSE(watcher->Run());
    GTEST_SKIP() << "libusb cannot start on this machine";
  }
  auto loop = std::async(std::launch::async, [&] { return watcher->Run(); });
  watcher->Stop();
  ASSERT_EQ(std::future_status::ready, loop.wait_for(std::chrono::seconds(30)));
  EXPECT_TRUE(loop.get());
  EXPECT_TRUE(recorder.WaitFor(0).empty());
}

TEST(UsbBusChoiceTest, ANamedSimulatedBusElseLibusb) {
  SetSimBusDirectoryForTests("");
  unsetenv(kSimBusDirectoryVariable);
  EXPECT_EQ(&LibusbUsbBus(), &UsbBus());
  setenv(kSimBusDirectoryVariable, "", 1);
  EXPECT_EQ(&LibusbUsbBus(), &UsbBus());
  setenv(kSimBusDirectoryVariable, "/tmp/somewhere", 1);
  EXPECT_EQ(&SimUsbBus(), &UsbBus());
  unsetenv(kSimBusDirectoryVariable);
  SetSimBusDirectoryForTests("/tmp/private");
  EXPECT_EQ(&SimUsbBus(), &UsbBus());
  SetSimBusDirectoryForTests("");
}

}  // namespace
