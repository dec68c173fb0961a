// The simulated bus against simulated tokens running as their own processes.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "byte_helpers.h"
#include "device_config.h"
#include "bus_backends.h"
#include "captured_stream.h"
#include "ipc_sandbox.h"
#include "other_user.h"
#include "peer_main.h"
#include "peer_process.h"
#include "sim_token_process.h"
#include "sim_wire.h"
#include "usb_bus.h"
#include "usb_bus_test_seams.h"
#include "watch_recorder.h"

namespace {

class SimBusTest : public ::testing::Test {
 protected:
  void SetUp() override { SetSimBusDirectoryForTests(SimTokenProcess::BusDirectory(sandbox_)); }
  void TearDown() override { SetSimBusDirectoryForTests(""); }

  virtual uint32_t NewLocation() { return SimTokenProcess::UniqueLocationId(); }

  void Start(SimTokenProcess& token) {
    ASSERT_TRUE(token.Start(SIMTOKEN_PATH, sandbox_, NewLocation()));
  }

  std::unique_ptr<CUsbDevice> Find(uint32_t location) {
    for (auto& device : UsbBus().FindDevices(kTokenUsbVendorId, kTokenUsbProductId))
      if (device->LocationId() == location) return std::move(device);
    return nullptr;
  }

  // A token run by the other user, its socket moved into this user's own
  // bus directory (by root: nobody else could put it there); its path.
  void PlantOtherUsersToken(OtherUser& other, uint32_t location, PeerProcess* token,
                            std::string* planted) {
    const std::string theirs = other.Directory() + "/bus";
    ASSERT_EQ(0, other.Run([&] { return mkdir(theirs.c_str(), 0700); }));
    char text[16];
    snprintf(text, sizeof text, "%08lx", static_cast<unsigned long>(location));
    ASSERT_TRUE(other.Spawn(token, SIMTOKEN_PATH,
                            {"--bus", theirs, "--location", text, "--state", theirs + "/state",
                             "--fresh", "initialised"},
                            {}));
    std::string line;
    ASSERT_TRUE(token->ReadLine(&line, 20000));
    ASSERT_EQ(std::string("ready ") + text, line);
    *planted = SimSocketPath(SimTokenProcess::BusDirectory(sandbox_), location);
    ASSERT_EQ(0, rename(SimSocketPath(theirs, location).c_str(), planted->c_str()));
  }

  // A token started and its device's interface.
  std::unique_ptr<CUsbInterface> StartInterface(SimTokenProcess& token,
                                                std::unique_ptr<CUsbDevice>* device) {
    Start(token);
    *device = Find(token.LocationId());
    return *device ? (*device)->FirstInterface() : nullptr;
  }

  // A read of one pipe; with nothing pending the token answers a time-out.
  static UsbStatus ReadOnce(CUsbInterface& usbInterface) {
    unsigned char buffer[16];
    size_t length = sizeof buffer;
    return usbInterface.ReadPipe(1, buffer, &length, 5000);
  }

  IpcSandbox sandbox_;
};

// What both backends do alike.
class BusTest : public SimBusTest, public ::testing::WithParamInterface<BusBackend> {
 protected:
  void SetUp() override {
    SimBusTest::SetUp();
    UseBusBackend(GetParam());
  }
  void TearDown() override {
    UseBusBackend(BusBackend::kSimulated);
    SimBusTest::TearDown();
  }
  uint32_t NewLocation() override { return NewTokenLocation(GetParam()); }
};

VO_INSTANTIATE_FOR_BUS_BACKENDS(BusTest);

std::set<uint32_t> Locations(std::vector<std::unique_ptr<CUsbDevice>> devices) {
  std::set<uint32_t> out;
  for (auto& d : devices) out.insert(d->LocationId());
  return out;
}

TEST_P(BusTest, ListsTheTokensWithOurIds) {
  SimTokenProcess a, b;
  Start(a);
  Start(b);
  EXPECT_EQ(Locations(UsbBus().FindDevices(kTokenUsbVendorId, kTokenUsbProductId)),
            std::set<uint32_t>({a.LocationId(), b.LocationId()}));
  EXPECT_TRUE(UsbBus().FindDevices(kTokenUsbVendorId, kTokenUsbProductId + 1).empty());
  std::unique_ptr<CUsbDevice> device = Find(a.LocationId());
  ASSERT_TRUE(device);
  EXPECT_EQ(kTokenUsbVendorId, device->VendorId());
  EXPECT_EQ(kTokenUsbProductId, device->ProductId());

  // A killed token leaves its socket behind; it is no device any more.
  ASSERT_TRUE(b.Kill());
  EXPECT_EQ(Locations(UsbBus().FindDevices(kTokenUsbVendorId, kTokenUsbProductId)),
            std::set<uint32_t>({a.LocationId()}));
  // A token started again at that place replaces the dead socket.
  SimTokenProcess again;
  ASSERT_TRUE(again.Start(SIMTOKEN_PATH, sandbox_, b.LocationId()));
  EXPECT_EQ(2u, UsbBus().FindDevices(kTokenUsbVendorId, kTokenUsbProductId).size());
  // A second token cannot take a place that is plugged.
  SimTokenProcess twin;
  EXPECT_FALSE(twin.Start(SIMTOKEN_PATH, sandbox_, a.LocationId()));
}

TEST_F(SimBusTest, ClaimsAreExclusiveUntilReleasedOrReenumerated) {
  SimTokenProcess token;
  Start(token);
  std::unique_ptr<CUsbDevice> device = Find(token.LocationId());
  std::unique_ptr<CUsbDevice> other = Find(token.LocationId());
  ASSERT_TRUE(device && other);
  EXPECT_EQ(UsbStatus::kOk, device->Open());
  EXPECT_EQ(UsbStatus::kExclusiveAccess, other->Open());
  EXPECT_EQ(UsbStatus::kOk, device->Close());
  EXPECT_EQ(UsbStatus::kOk, other->Open());
  EXPECT_EQ(UsbStatus::kOk, other->Close());

  std::unique_ptr<CUsbInterface> first = device->FirstInterface();
  std::unique_ptr<CUsbInterface> second = other->FirstInterface();
  EXPECT_EQ(UsbStatus::kOk, first->Open());
  EXPECT_EQ(UsbStatus::kExclusiveAccess, second->Open());
  // Pipes belong to the claimant only.
  const unsigned char byte = 0;
  EXPECT_EQ(UsbStatus::kOk, first->Close());
  EXPECT_EQ(UsbStatus::kError, first->WritePipe(2, &byte, 1, 1000));
  EXPECT_EQ(UsbStatus::kOk, second->Open());
  // Re-enumeration takes the device from whoever held it.
  EXPECT_EQ(UsbStatus::kOk, device->Reenumerate());
  EXPECT_EQ(UsbStatus::kOk, first->Open());
  EXPECT_EQ(UsbStatus::kOk, first->Close());
}

TEST_P(BusTest, PullingTheTokenOutEndsTransfers) {
  SimTokenProcess token;
  std::unique_ptr<CUsbDevice> device;
  std::unique_ptr<CUsbInterface> usbInterface = StartInterface(token, &device);
  ASSERT_TRUE(usbInterface);
  ASSERT_EQ(UsbStatus::kOk, usbInterface->Open());
  ASSERT_EQ("ok", token.Control("unplug"));
  unsigned char buffer[16];
  size_t length = sizeof buffer;
  EXPECT_EQ(UsbStatus::kNoDevice, usbInterface->ReadPipe(1, buffer, &length, 1000));
  EXPECT_EQ(0u, length);
  EXPECT_EQ(UsbStatus::kNoDevice, usbInterface->Open());
  EXPECT_TRUE(UsbBus().FindDevices(kTokenUsbVendorId, kTokenUsbProductId).empty());
}

// A number of the token's stats line.
long StatNumber(SimTokenProcess& token, const std::string& name) {
  std::string stats = token.Control("stats");
  size_t at = stats.find(" " + name + "=");
  if (at == std::string::npos) return -1;
  return std::stol(stats.substr(at + name.size() + 2));
}

// Claims and transfers travel on the device's one connection, as on a USB
// device handle, instead of a connection per claim.
TEST_F(SimBusTest, ADeviceKeepsOneConnectionAcrossClaimsAndTransfers) {
  SimTokenProcess token;
  std::unique_ptr<CUsbDevice> device;
  std::unique_ptr<CUsbInterface> usbInterface = StartInterface(token, &device);
  ASSERT_TRUE(usbInterface);
  const long connections = StatNumber(token, "connections");
  const long requests = StatNumber(token, "requests");
  ASSERT_GT(connections, 0);
  const int rounds = 10;
  for (int i = 0; i < rounds; ++i) {
    ASSERT_EQ(UsbStatus::kOk, device->Open());
    ASSERT_EQ(UsbStatus::kOk, usbInterface->Open());
    ASSERT_EQ(UsbStatus::kOk, usbInterface->Open()) << "already claimed: nothing to ask";
    ASSERT_EQ(UsbStatus::kTimeout, ReadOnce(*usbInterface));
    ASSERT_EQ(UsbStatus::kOk, usbInterface->Close());
    ASSERT_EQ(UsbStatus::kOk, device->Close());
    ASSERT_EQ(UsbStatus::kOk, device->Close()) << "not claimed: nothing to ask";
  }
  EXPECT_EQ(connections, StatNumber(token, "connections"));
  EXPECT_EQ(requests + rounds * 5, StatNumber(token, "requests"));

  // A release is done when Close returns: another handle claims at once.
  std::unique_ptr<CUsbDevice> other = Find(token.LocationId());
  ASSERT_TRUE(other);
  std::unique_ptr<CUsbInterface> otherInterface = other->FirstInterface();
  EXPECT_EQ(UsbStatus::kOk, otherInterface->Open());
  EXPECT_EQ(UsbStatus::kExclusiveAccess, usbInterface->Open());
  EXPECT_EQ(UsbStatus::kOk, otherInterface->Close());

  // Pulled out and plugged in again, the token hung up the kept connection,
  // and the device stands for the plugging that left: a new connection does
  // not reach the token as it is now. The device found anew does, as
  // another plugging.
  const PluggingId before = device->PlugIdentity();
  ASSERT_TRUE(before.IsKnown());
  ASSERT_EQ("ok", token.Control("unplug"));
  ASSERT_EQ("ok", token.Control("plug"));
  EXPECT_EQ(UsbStatus::kNoDevice, usbInterface->Open());
  std::unique_ptr<CUsbDevice> again = Find(token.LocationId());
  ASSERT_TRUE(again);
  EXPECT_EQ(PluggingMatch::kOther, before.Match(again->PlugIdentity()));
  std::unique_ptr<CUsbInterface> againInterface = again->FirstInterface();
  EXPECT_EQ(UsbStatus::kOk, againInterface->Open());
  EXPECT_EQ(UsbStatus::kTimeout, ReadOnce(*againInterface));
  EXPECT_EQ(UsbStatus::kOk, againInterface->Close());
}

// A child of fork that uses a device found before is a claimant of its own:
// the parent's connection and claim are not its.
TEST_F(SimBusTest, AChildOfForkDoesNotSpeakOnTheParentsConnection) {
  SimTokenProcess token;
  std::unique_ptr<CUsbDevice> device;
  std::unique_ptr<CUsbInterface> usbInterface = StartInterface(token, &device);
  ASSERT_TRUE(usbInterface);
  ASSERT_EQ(UsbStatus::kOk, usbInterface->Open());
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // 1: the child passed for the parent's claim; 0: it was refused.
    int code = ReadOnce(*usbInterface) == UsbStatus::kError &&
                       usbInterface->Open() == UsbStatus::kExclusiveAccess
                   ? 0
                   : 1;
    _exit(code);
  }
  int status = -1;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The parent's claim and connection are untouched.
  EXPECT_EQ(UsbStatus::kTimeout, ReadOnce(*usbInterface));
  EXPECT_EQ(UsbStatus::kOk, usbInterface->Close());
}

// A token on the bus that answers every read with the bytes a test puts on
// the wire, to see what the backend does with replies no real token sends.
class RawReplyToken {
 public:
  RawReplyToken(const std::string& directory, uint32_t location)
      : location_(location), path_(SimSocketPath(directory, location)) {
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
    listen_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    stop_ = eventfd(0, EFD_CLOEXEC);
    if (bind(listen_, reinterpret_cast<struct sockaddr*>(&address), sizeof address) == 0 &&
        listen(listen_, 4) == 0)
      thread_ = std::thread([this] { Serve(); });
  }
  ~RawReplyToken() {
    uint64_t one = 1;
    (void)!write(stop_, &one, sizeof one);
    if (thread_.joinable()) thread_.join();
    close(listen_);
    close(stop_);
    unlink(path_.c_str());
  }
  bool Listening() const { return thread_.joinable(); }

  void SetReadReply(const std::vector<unsigned char>& bytes) {
    std::lock_guard<std::mutex> hold(mutex_);
    readReply_ = bytes;
  }

 private:
  void Serve() {
    std::map<int, std::vector<unsigned char>> clients;
    for (;;) {
      std::vector<struct pollfd> fds = {{stop_, POLLIN, 0}, {listen_, POLLIN, 0}};
      for (auto& client : clients) fds.push_back({client.first, POLLIN, 0});
      if (poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents != 0) break;
      if (fds[1].revents != 0) clients[accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC)];
      for (size_t i = 2; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        unsigned char buffer[4096];
        ssize_t n = recv(fds[i].fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
          close(fds[i].fd);
          clients.erase(fds[i].fd);
          continue;
        }
        std::vector<unsigned char>& pending = clients[fds[i].fd];
        pending.insert(pending.end(), buffer, buffer + n);
        SimFrame request;
        while (DecodeSimRequest(&pending, &request) == 1) {
          std::vector<unsigned char> reply = Answer(request);
          (void)!send(fds[i].fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        }
      }
    }
    for (auto& client : clients) close(client.first);
  }

  std::vector<unsigned char> Answer(const SimFrame& request) {
    SimFrame reply;
    reply.code = static_cast<uint8_t>(UsbStatus::kOk);
    if (request.code == static_cast<uint8_t>(SimRequest::kRead)) {
      std::lock_guard<std::mutex> hold(mutex_);
      return readReply_;
    }
    if (request.code == static_cast<uint8_t>(SimRequest::kInfo)) {
      reply.payload.assign(8, 0);
      StoreUInt16(&reply.payload[0], kTokenUsbVendorId);
      StoreUInt16(&reply.payload[2], kTokenUsbProductId);
      StoreUInt32(&reply.payload[4], location_);
    }
    return EncodeSimReply(reply);
  }

  const uint32_t location_;
  const std::string path_;
  int listen_ = -1, stop_ = -1;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<unsigned char> readReply_;
};

// A reply header: status, three zero bytes, the payload length it claims.
std::vector<unsigned char> ReplyHeader(uint8_t status, uint32_t length) {
  std::vector<unsigned char> header(kSimReplyHeaderSize, 0);
  header[0] = status;
  StoreUInt32(&header[4], length);
  return header;
}

TEST_F(SimBusTest, ReadRepliesAreCheckedBeforeTheyReachTheBuffer) {
  RawReplyToken token(SimTokenProcess::BusDirectory(sandbox_), SimTokenProcess::UniqueLocationId());
  ASSERT_TRUE(token.Listening());
  std::vector<std::unique_ptr<CUsbDevice>> devices =
      UsbBus().FindDevices(kTokenUsbVendorId, kTokenUsbProductId);
  ASSERT_EQ(1u, devices.size());
  std::unique_ptr<CUsbInterface> usbInterface = devices[0]->FirstInterface();

  SimFrame good;
  good.payload.assign(10, 0x5A);
  struct Case {
    const char* what;
    std::vector<unsigned char> reply;
    UsbStatus status;
    size_t length;
  };
  std::vector<unsigned char> tooLong = ReplyHeader(0, 20);
  tooLong.resize(tooLong.size() + 20, 0x77);
  const Case cases[] = {
      {"a transfer within the room", EncodeSimReply(good), UsbStatus::kOk, 10},
      {"more bytes than the room", tooLong, UsbStatus::kError, 0},
      {"a length beyond any transfer", ReplyHeader(0, 0x01000000), UsbStatus::kError, 0},
      {"a status the bus does not know", ReplyHeader(0x42, 0), UsbStatus::kError, 0},
  };
  for (const Case& c : cases) {
    token.SetReadReply(c.reply);
    ASSERT_EQ(UsbStatus::kOk, usbInterface->Close());
    ASSERT_EQ(UsbStatus::kOk, usbInterface->Open()) << c.what;
    unsigned char buffer[32];
    memset(buffer, 0xEE, sizeof buffer);
    size_t length = 16;
    EXPECT_EQ(c.status, usbInterface->ReadPipe(1, buffer, &length, 5000)) << c.what;
    EXPECT_EQ(c.length, length) << c.what;
    for (size_t i = c.length; i < sizeof buffer; ++i) ASSERT_EQ(0xEE, buffer[i]) << c.what;
  }
}

TEST_P(BusTest, WatcherReportsAttachedTokensFirstThenArrivalsAndRemovals) {
  SimTokenProcess first, second;
  Start(first);
  RecordingHandler handler;
  std::unique_ptr<CUsbWatcher> watcher =
      UsbBus().CreateWatcher(kTokenUsbVendorId, kTokenUsbProductId);
  ASSERT_TRUE(watcher->Start(&handler));
  // Reported before Start returns, on this thread.
  EXPECT_EQ(handler.WaitFor(0), std::vector<std::string>({Plus(first)}));

  std::thread loop([&] { EXPECT_TRUE(watcher->Run()); });
  Start(second);
  EXPECT_EQ(handler.WaitFor(2), std::vector<std::string>({Plus(first), Plus(second)}));
  ASSERT_EQ("ok", first.Control("unplug"));
  EXPECT_EQ(handler.WaitFor(3).back(), Minus(first));
  ASSERT_TRUE(second.Kill());  // a crash is a removal too
  EXPECT_EQ(handler.WaitFor(4).back(), Minus(second));
  ASSERT_EQ("ok", first.Control("plug"));
  EXPECT_EQ(handler.WaitFor(5).back(), Plus(first));
  watcher->Stop();
  loop.join();
  EXPECT_EQ(5u, handler.WaitFor(5).size()) << "each change is reported once";
}

// Tokens that are in when the watch starts are reported in the order of
// their locations, whatever order they were plugged in: processes that
// start with the same tokens in give them the same slots.
TEST_F(SimBusTest, WatcherReportsAttachedTokensInTheOrderOfTheirLocations) {
  std::vector<uint32_t> locations;
  for (int i = 0; i < 4; ++i) locations.push_back(SimTokenProcess::UniqueLocationId());
  SimTokenProcess tokens[4];
  for (int i : {2, 0, 3, 1}) ASSERT_TRUE(tokens[i].Start(SIMTOKEN_PATH, sandbox_, locations[i]));
  RecordingHandler handler;
  std::unique_ptr<CUsbWatcher> watcher =
      UsbBus().CreateWatcher(kTokenUsbVendorId, kTokenUsbProductId);
  ASSERT_TRUE(watcher->Start(&handler));
  EXPECT_EQ(handler.WaitFor(0),
            std::vector<std::string>({Plus(tokens[0]), Plus(tokens[1]), Plus(tokens[2]),
                                      Plus(tokens[3])}));
  watcher->Stop();
}

// Pulled out and plugged in again before the watcher looks: the old watch
// connection's hang-up belongs to the token that left, not to the one that
// came back.
TEST_P(BusTest, WatcherSeesATokenReplugBeforeItLooksAsOneRemovalAndOneArrival) {
  SimTokenProcess token;
  Start(token);
  RecordingHandler handler;
  std::unique_ptr<CUsbWatcher> watcher =
      UsbBus().CreateWatcher(kTokenUsbVendorId, kTokenUsbProductId);
  ASSERT_TRUE(watcher->Start(&handler));
  ASSERT_EQ("ok", token.Control("unplug"));
  ASSERT_EQ("ok", token.Control("plug"));
  std::thread loop([&] { EXPECT_TRUE(watcher->Run()); });
  const std::vector<std::string> expected = {Plus(token), Minus(token), Plus(token)};
  EXPECT_EQ(expected, handler.WaitFor(3));
  // Another token's arrival shows that the loop went on past the re-plug.
  SimTokenProcess other;
  Start(other);
  std::vector<std::string> events = handler.WaitFor(4);
  watcher->Stop();
  loop.join();
  ASSERT_EQ(4u, events.size());
  events.pop_back();
  EXPECT_EQ(expected, events);
  EXPECT_EQ(Plus(other), handler.WaitFor(4).back());
}

// A token that does not answer when the watch begins (busy, or stopped as
// here) was never looked at again: it answers later through the same
// socket, and no directory event tells of that. It is listed as attached
// all the same, and a token that went while nobody watched is not.
TEST_F(SimBusTest, WatcherTriesATokenThatDidNotAnswerAgainUntilItDoes) {
  SimTokenProcess silent, gone, steady;
  Start(silent);
  Start(gone);
  Start(steady);
  ASSERT_EQ("ok", gone.Control("unplug"));
  ASSERT_TRUE(silent.Process().Kill(SIGSTOP));
  RecordingHandler handler;
  std::unique_ptr<CUsbWatcher> watcher =
      UsbBus().CreateWatcher(kTokenUsbVendorId, kTokenUsbProductId);
  ASSERT_TRUE(watcher->Start(&handler));
  EXPECT_EQ(handler.WaitFor(0), std::vector<std::string>({Plus(steady)}));
  std::vector<uint32_t> listed = handler.Listed();
  std::sort(listed.begin(), listed.end());
  std::vector<uint32_t> attached = {silent.LocationId(), steady.LocationId()};
  std::sort(attached.begin(), attached.end());
  EXPECT_EQ(attached, listed);

  std::thread loop([&] { EXPECT_TRUE(watcher->Run()); });
  ASSERT_TRUE(silent.Process().Kill(SIGCONT));
  EXPECT_EQ(handler.WaitFor(2), std::vector<std::string>({Plus(steady), Plus(silent)}));
  // Watched from then on, as any other.
  ASSERT_EQ("ok", silent.Control("unplug"));
  EXPECT_EQ(handler.WaitFor(3).back(), Minus(silent));
  ASSERT_EQ("ok", silent.Control("plug"));
  EXPECT_EQ(handler.WaitFor(4).back(), Plus(silent));
  watcher->Stop();
  loop.join();
  EXPECT_EQ(4u, handler.WaitFor(4).size());
}

TEST_P(BusTest, WatcherStartedBeforeTheBusExistsSeesTheFirstToken) {
  std::string directory = sandbox_.Directory() + "/later";
  SetSimBusDirectoryForTests(directory);
  RecordingHandler handler;
  std::unique_ptr<CUsbWatcher> watcher =
      UsbBus().CreateWatcher(kTokenUsbVendorId, kTokenUsbProductId);
  ASSERT_TRUE(watcher->Start(&handler));
  std::thread loop([&] { watcher->Run(); });
  SimTokenProcess token;
  bool started = token.Start(SIMTOKEN_PATH, sandbox_, NewLocation(), {"--bus", directory});
  std::vector<std::string> events = handler.WaitFor(1);
  watcher->Stop();
  loop.join();
  ASSERT_TRUE(started);
  EXPECT_EQ(events, std::vector<std::string>({Plus(token)}));
}

TEST_P(BusTest, StopBeforeRunEndsTheLoopAtOnce) {
  RecordingHandler handler;
  std::unique_ptr<CUsbWatcher> watcher =
      UsbBus().CreateWatcher(kTokenUsbVendorId, kTokenUsbProductId);
  ASSERT_TRUE(watcher->Start(&handler));
  watcher->Stop();
  EXPECT_TRUE(watcher->Run());
  EXPECT_TRUE(handler.WaitFor(0).empty());
}

// A token's count of the bus connections it accepted and the requests it
// served, from its "stats" line.
std::pair<int, int> ConnectionsAndRequests(SimTokenProcess& token) {
  const std::string stats = token.Control("stats");
  auto number = [&](const std::string& field) {
    const size_t at = stats.find(" " + field + "=");
    return at == std::string::npos ? -1 : std::atoi(stats.c_str() + at + field.size() + 2);
  };
  return {number("connections"), number("requests")};
}

// A bus directory that is not the user's alone holds no token for the
// user: nothing there is spoken to, and the log names what was found.
TEST_F(SimBusTest, ABusDirectoryThatIsNotTheUsersAloneHasNoTokens) {
  const std::string good = SimTokenProcess::BusDirectory(sandbox_);
  struct Case {
    const char* what;
    std::function<int(const std::string&)> make;
    std::string logged;
    std::string remedy;  // what the user is told to do, after the directory's name
  };
  const std::string uid = std::to_string(geteuid());
  const std::string chmod700 =
      "; others have access to it: make it this user's alone with chmod 700 ";
  std::vector<Case> cases = {
      {"open to others", [](const std::string& d) { return chmod(d.c_str(), 0755); },
       "a directory of uid " + uid + ", mode 0755", chmod700},
      {"shared like /tmp", [](const std::string& d) { return chmod(d.c_str(), 01777); },
       "a directory of uid " + uid + ", mode 1777", chmod700},
  };
  if (geteuid() == 0) {
    cases.push_back({"another user's",
                     [](const std::string& d) { return chown(d.c_str(), 65534, 65534); },
                     "a directory of uid 65534, mode 0700",
                     "; it belongs to another user: name a directory of this user's own (uid " +
                         uid + "), made with mkdir -m 700"});
  }
  int n = 0;
  for (const Case& c : cases) {
    const std::string directory = sandbox_.Directory() + "/bus" + std::to_string(n++);
    ASSERT_EQ(0, mkdir(directory.c_str(), 0700));
    SimTokenProcess token;
    ASSERT_TRUE(token.Start(SIMTOKEN_PATH, sandbox_, NewLocation(), {"--bus", directory}));
    ASSERT_EQ(0, c.make(directory)) << c.what;
    SetSimBusDirectoryForTests(directory);
    CapturedStream log(STDERR_FILENO);
    EXPECT_TRUE(UsbBus().FindDevices(kTokenUsbVendorId, kTokenUsbProductId).empty()) << c.what;
    const std::string logged = log.Take();
    const std::string remedy = c.remedy == chmod700 ? chmod700 + directory : c.remedy;
    EXPECT_NE(std::string::npos,
              logged.find("refused simulated bus directory that is not this user's alone " +
                          directory + ": " + c.logged + remedy))
        << c.what << ": " << logged;
    EXPECT_EQ(std::make_pair(0, 0), ConnectionsAndRequests(token)) << c.what;
  }
  // A link to a private bus directory is no bus directory either, nor is a
  // file of the user's alone: each is refused for what it is, not for
  // whose it is.
  const std::string link = sandbox_.Directory() + "/link";
  ASSERT_EQ(0, symlink(good.c_str(), link.c_str()));
  const std::string file = sandbox_.Directory() + "/file";
  ASSERT_EQ(0, close(open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600)));
  SimTokenProcess token;
  Start(token);
  const struct {
    std::string path, logged;
  } others[] = {
      {link, "refused simulated bus directory " + link + ": a link of uid " + uid +
                 ", mode 0777, not a directory; name the directory itself, not a link to it"},
      {file, "refused simulated bus directory " + file + ": a file of uid " + uid +
                 ", mode 0600, not a directory; name a directory, made with mkdir -m 700"},
  };
  for (const auto& other : others) {
    SetSimBusDirectoryForTests(other.path);
    CapturedStream log(STDERR_FILENO);
    EXPECT_TRUE(UsbBus().FindDevices(kTokenUsbVendorId, kTokenUsbProductId).empty());
    const std::string logged = log.Take();
    EXPECT_NE(std::string::npos, logged.find(other.logged)) << logged;
    EXPECT_EQ(std::string::npos, logged.find("alone")) << logged;
  }
  EXPECT_EQ(std::make_pair(0, 0), ConnectionsAndRequests(token));
  SetSimBusDirectoryForTests(good);
  EXPECT_NE(nullptr, Find(token.LocationId()));
  unlink(file.c_str());
  unlink(link.c_str());
}

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

// Every scan meets a refused bus directory again: it is named once for
// what is found there, again when that changes, and again once it was
// accepted in between.
TEST_F(SimBusTest, ARefusedBusDirectoryIsNamedOncePerCause) {
  const std::string directory = sandbox_.Directory() + "/refused";
  ASSERT_EQ(0, mkdir(directory.c_str(), 0700));
  SimTokenProcess token;
  ASSERT_TRUE(token.Start(SIMTOKEN_PATH, sandbox_, NewLocation(), {"--bus", directory}));
  SetSimBusDirectoryForTests(directory);
  const std::string refused =
      "refused simulated bus directory that is not this user's alone " + directory + ": ";
  const std::string uid = std::to_string(geteuid());
  const struct {
    mode_t mode;
    int scans;
    size_t lines;  // naming the directory
  } steps[] = {{0755, 4, 1}, {0755, 3, 0}, {0750, 3, 1}, {0700, 2, 0}, {0750, 3, 1}};
  for (const auto& step : steps) {
    ASSERT_EQ(0, chmod(directory.c_str(), step.mode));
    CapturedStream log(STDERR_FILENO);
    size_t found = 0;
    for (int i = 0; i < step.scans; ++i)
      found += UsbBus().FindDevices(kTokenUsbVendorId, kTokenUsbProductId).size();
    const std::string logged = log.Take();
    EXPECT_EQ(step.lines, Occurrences(logged, refused)) << std::oct << step.mode << ": " << logged;
    if (step.lines == 1) {
      char mode[16];
      snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(step.mode));
      EXPECT_NE(std::string::npos,
                logged.find(refused + "a directory of uid " + uid + ", mode " + mode))
          << logged;
    }
    // Accepted, the token is there at every scan.
    EXPECT_EQ(step.mode == 0700 ? static_cast<size_t>(step.scans) : 0u, found) << std::oct
                                                                                << step.mode;
  }
}

// A token whose process runs as another user is no token, even in the
// user's own bus directory (put there by root here: nobody else could).
TEST_F(SimBusTest, ATokenRunByAnotherUserIsNoToken) {
  if (!OtherUser::Available()) GTEST_SKIP() << "only root can run a token as another user";
  OtherUser other;
  const uint32_t location = SimTokenProcess::UniqueLocationId();
  PeerProcess token;
  std::string planted;
  ASSERT_NO_FATAL_FAILURE(PlantOtherUsersToken(other, location, &token, &planted));

  SimTokenProcess mine;
  Start(mine);
  CapturedStream log(STDERR_FILENO);
  EXPECT_EQ(nullptr, Find(location));
  const std::string logged = log.Take();
  EXPECT_NE(std::string::npos, logged.find("refused the simulated token at " + planted +
                                           ": its process runs as uid 65534"))
      << logged;
  EXPECT_NE(nullptr, Find(mine.LocationId()));
  // The other user's token was never asked anything.
  const std::string stats = token.Command("stats", 20000);
  EXPECT_NE(std::string::npos, stats.find(" requests=0 ")) << stats;
  EXPECT_NE(std::string::npos, stats.find(" executed=0 ")) << stats;
  token.Send("exit");
  EXPECT_EQ(0, token.Wait(20000));
}

// A watcher tries a token that does not answer again and again: one run
// by another user is named once, not at every try.
TEST_F(SimBusTest, ATokenRunByAnotherUserIsNamedOnce) {
  if (!OtherUser::Available()) GTEST_SKIP() << "only root can run a token as another user";
  OtherUser other;
  const uint32_t location = SimTokenProcess::UniqueLocationId();
  PeerProcess token;
  std::string planted;
  ASSERT_NO_FATAL_FAILURE(PlantOtherUsersToken(other, location, &token, &planted));
  auto connections = [&] {
    const std::string stats = token.Command("stats", 20000);
    const size_t at = stats.find(" connections=");
    return at == std::string::npos ? -1 : std::atoi(stats.c_str() + at + 13);
  };

  CapturedStream log(STDERR_FILENO);
  RecordingHandler handler;
  std::unique_ptr<CUsbWatcher> watcher =
      UsbBus().CreateWatcher(kTokenUsbVendorId, kTokenUsbProductId);
  ASSERT_TRUE(watcher->Start(&handler));
  std::thread loop([&] { watcher->Run(); });
  // Its connections count the watcher's tries; the listings are scans too.
  const bool tried = WaitFor(60000, [&] { return connections() >= 5; });
  watcher->Stop();
  loop.join();
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(UsbBus().FindDevices(kTokenUsbVendorId, kTokenUsbProductId).empty());
  const std::string logged = log.Take();
  ASSERT_TRUE(tried) << connections();
  EXPECT_EQ(1u, Occurrences(logged, "refused the simulated token at " + planted +
                                        ": its process runs as uid 65534"))
      << logged;
  token.Send("exit");
  EXPECT_EQ(0, token.Wait(20000));
}

// A watcher and its loop on a thread of their own; the loop ends with the
// object.
class RunningWatcher {
 public:
  explicit RunningWatcher(RecordingHandler* handler)
      : watcher_(UsbBus().CreateWatcher(kTokenUsbVendorId, kTokenUsbProductId)) {
    started_ = watcher_->Start(handler);
    if (started_) loop_ = std::thread([this] { ran_ = watcher_->Run(); });
  }
  ~RunningWatcher() { StopLoop(); }
  bool Started() const { return started_; }
  // Ends the loop; true when it ended as a loop that did not fail.
  bool StopLoop() {
    watcher_->Stop();
    if (loop_.joinable()) loop_.join();
    return ran_;
  }

 private:
  std::unique_ptr<CUsbWatcher> watcher_;
  bool started_ = false;
  bool ran_ = false;
  std::thread loop_;
};

// The bus directory moved away and back, opened to others and made private
// again, removed and made again, and replaced while the watch runs: the
// tokens in it leave with it and come back with it, and tokens started in
// a directory made again are seen.
TEST_F(SimBusTest, WatcherFollowsItsDirectoryWhateverBecomesOfIt) {
  const std::string directory = SimTokenProcess::BusDirectory(sandbox_);
  const std::string aside = sandbox_.Directory() + "/aside";
  SimTokenProcess first, second, third;
  Start(first);
  RecordingHandler handler;
  RunningWatcher watcher(&handler);
  ASSERT_TRUE(watcher.Started());
  std::vector<std::string> expected = {Plus(first)};
  ASSERT_EQ(expected, handler.WaitFor(1));
  CapturedStream log(STDERR_FILENO);
  struct Step {
    const char* what;
    std::function<void()> change;
    // What follows; a token's location is known once it runs.
    std::function<std::vector<std::string>()> events;
  };
  const Step steps[] = {
      {"moved away", [&] { ASSERT_EQ(0, rename(directory.c_str(), aside.c_str())); },
       [&] { return std::vector<std::string>{Minus(first)}; }},
      {"moved back", [&] { ASSERT_EQ(0, rename(aside.c_str(), directory.c_str())); },
       [&] { return std::vector<std::string>{Plus(first)}; }},
      {"opened to others", [&] { ASSERT_EQ(0, chmod(directory.c_str(), 0755)); },
       [&] { return std::vector<std::string>{Minus(first)}; }},
      {"private again", [&] { ASSERT_EQ(0, chmod(directory.c_str(), 0700)); },
       [&] { return std::vector<std::string>{Plus(first)}; }},
      // The token's socket goes with it; a token started then makes it again.
      {"removed", [&] { RemoveTree(directory); },
       [&] { return std::vector<std::string>{Minus(first)}; }},
      {"made again by a token", [&] { Start(second); },
       [&] { return std::vector<std::string>{Plus(second)}; }},
      // A directory made elsewhere, with a token in it, takes its place.
      {"replaced",
       [&] {
         ASSERT_EQ(0, mkdir(aside.c_str(), 0700));
         ASSERT_TRUE(third.Start(SIMTOKEN_PATH, sandbox_, NewLocation(), {"--bus", aside}));
         RemoveTree(directory);
         ASSERT_EQ(0, rename(aside.c_str(), directory.c_str()));
       },
       [&] { return std::vector<std::string>{Minus(second), Plus(third)}; }},
  };
  for (const Step& step : steps) {
    ASSERT_NO_FATAL_FAILURE(step.change()) << step.what;
    for (const std::string& event : step.events()) expected.push_back(event);
    ASSERT_EQ(expected, handler.WaitFor(expected.size())) << step.what;
  }
  // Watched from then on, as any other.
  ASSERT_EQ("ok", third.Control("unplug"));
  expected.push_back(Minus(third));
  EXPECT_EQ(expected, handler.WaitFor(expected.size()));
  EXPECT_TRUE(watcher.StopLoop());
  EXPECT_EQ(expected.size(), handler.WaitFor(expected.size()).size()) << "each change once";
  const std::string logged = log.Take();
  EXPECT_NE(std::string::npos,
            logged.find("mode 0755; others have access to it: make it this user's alone with "
                        "chmod 700 " +
                        directory))
      << logged;
}

// A watcher that starts where the bus directory cannot be made yet (its
// parent is not there), or where it is refused, says why and what to do,
// and sees the token once the directory is made or put right: a token
// started then, or the one that was in it all along.
TEST_F(SimBusTest, WatcherWaitsForItsBusDirectoryToBeMadeOrPutRight) {
  const std::string later = sandbox_.Directory() + "/later/bus";
  const std::string missing = sandbox_.Directory() + "/missing";
  const std::string open = sandbox_.Directory() + "/open";
  struct Case {
    const char* what;
    std::string directory;
    std::function<void(SimTokenProcess&)> before, after;  // the watch starts in between
    std::string logged;
  };
  const Case cases[] = {
      {"made later", later, [](SimTokenProcess&) {},
       [&](SimTokenProcess& token) {
         ASSERT_EQ(0, mkdir((sandbox_.Directory() + "/later").c_str(), 0700));
         ASSERT_TRUE(token.Start(SIMTOKEN_PATH, sandbox_, NewLocation(), {"--bus", later}));
       },
       "no simulated bus directory " + later +
           " (not made yet, or removed), so no token is there; it is watched until it is "
           "made: a simulated token started with --bus " + later + " makes it"},
      // A mistyped name, say: the watch makes no directory there.
      {"missing, its parent there", missing, [](SimTokenProcess&) {},
       [&](SimTokenProcess& token) {
         EXPECT_NE(0, access(missing.c_str(), F_OK));
         ASSERT_TRUE(token.Start(SIMTOKEN_PATH, sandbox_, NewLocation(), {"--bus", missing}));
       },
       "no simulated bus directory " + missing +
           " (not made yet, or removed), so no token is there; it is watched until it is "
           "made: a simulated token started with --bus " + missing + " makes it"},
      {"open to the group", open,
       [&](SimTokenProcess& token) {
         ASSERT_EQ(0, mkdir(open.c_str(), 0700));
         ASSERT_TRUE(token.Start(SIMTOKEN_PATH, sandbox_, NewLocation(), {"--bus", open}));
         ASSERT_EQ(0, chmod(open.c_str(), 0750));
       },
       [&](SimTokenProcess&) { ASSERT_EQ(0, chmod(open.c_str(), 0700)); },
       "refused simulated bus directory that is not this user's alone " + open +
           ": a directory of uid " + std::to_string(geteuid()) +
           ", mode 0750; others have access to it: make it this user's alone with chmod 700 " +
           open},
  };
  for (const Case& c : cases) {
    SetSimBusDirectoryForTests(c.directory);
    SimTokenProcess token;
    ASSERT_NO_FATAL_FAILURE(c.before(token)) << c.what;
    RecordingHandler handler;
    CapturedStream log(STDERR_FILENO);
    RunningWatcher watcher(&handler);
    ASSERT_TRUE(watcher.Started()) << c.what << ": no failure";
    const std::string logged = log.Take();
    EXPECT_TRUE(handler.Listed().empty()) << c.what;
    EXPECT_NE(std::string::npos, logged.find(c.logged)) << c.what << ": " << logged;
    ASSERT_NO_FATAL_FAILURE(c.after(token)) << c.what;
    EXPECT_EQ(std::vector<std::string>({Plus(token)}), handler.WaitFor(1)) << c.what;
    // Watched from then on, as any other.
    ASSERT_EQ("ok", token.Control("unplug"));
    EXPECT_EQ(std::vector<std::string>({Plus(token), Minus(token)}), handler.WaitFor(2))
        << c.what;
    EXPECT_TRUE(watcher.StopLoop()) << c.what;
  }
}

// Another user's private directory named as the bus: the user cannot even
// look into it. The watch says why and what to do, and once the directory
// is given to the user it takes the token in it.
TEST_F(SimBusTest, AnotherUsersPrivateBusDirectoryIsNamedAndWatchedUntilItIsTheUsers) {
  if (!OtherUser::Available()) GTEST_SKIP() << "only root can act as another user";
  OtherUser other;
  // The other user's token, put by root into a directory of root's.
  const uint32_t location = SimTokenProcess::UniqueLocationId();
  PeerProcess token;
  std::string planted;
  ASSERT_NO_FATAL_FAILURE(PlantOtherUsersToken(other, location, &token, &planted));
  const std::string taken = other.Directory() + "/taken";
  ASSERT_EQ(0, mkdir(taken.c_str(), 0700));
  ASSERT_EQ(0, rename(planted.c_str(), SimSocketPath(taken, location).c_str()));
  SetSimBusDirectoryForTests(taken);

  int ready[2];
  ASSERT_EQ(0, pipe(ready));
  // The watch runs in a child of the other user's; its exit status tells
  // what it saw.
  class StopOnArrival : public RecordingHandler {
   public:
    CUsbWatcher* watcher = nullptr;
    void OnArrival(CUsbDevice& device) override {
      RecordingHandler::OnArrival(device);
      watcher->Stop();
    }
  };
  const std::string refused = "refused simulated bus directory that is not this user's alone " +
                              taken +
                              ": a directory of uid 0, mode 0700; it belongs to another user: "
                              "name a directory of this user's own (uid 65534), made with "
                              "mkdir -m 700";
  const std::string logFile = other.Directory() + "/watch.log";
  int status = -1;
  std::thread child([&] {
    status = other.Run([&] {
      alarm(120);  // a watch that never sees the token ends the child
      close(ready[0]);
      std::string logged;
      StopOnArrival handler;
      std::unique_ptr<CUsbWatcher> watcher =
          UsbBus().CreateWatcher(kTokenUsbVendorId, kTokenUsbProductId);
      handler.watcher = watcher.get();
      {
        CapturedStream log(STDERR_FILENO);
        if (!watcher->Start(&handler)) return 10;
        logged = log.Take();
      }
      FILE* out = fopen(logFile.c_str(), "w");
      if (out != nullptr) {
        fputs(logged.c_str(), out);
        fclose(out);
      }
      if (!handler.Listed().empty()) return 11;
      (void)!write(ready[1], "s", 1);
      close(ready[1]);
      if (!watcher->Run()) return 12;
      const std::vector<std::string> arrived = {"+" + std::to_string(location)};
      return handler.WaitFor(0) == arrived ? 0 : 13;
    });
    // The child's end of the pipe is closed with it: a child that ended
    // before it was ready is not waited for.
    close(ready[1]);
  });
  char byte = 0;
  const bool started = read(ready[0], &byte, 1) == 1;
  close(ready[0]);
  if (started) {
    EXPECT_NE(std::string::npos, ReadFileText(logFile).find(refused)) << ReadFileText(logFile);
    // Given to the user: watched, and the token in it is there.
    EXPECT_EQ(0, chown(taken.c_str(), OtherUser::kId, OtherUser::kId));
  }
  child.join();
  EXPECT_TRUE(started) << status;
  EXPECT_EQ(0, status);
  token.Send("exit");
  EXPECT_EQ(0, token.Wait(20000));
}

// A relative bus directory is refused for being relative, and the watch
// makes nothing in the host's working directory.
TEST_F(SimBusTest, ARelativeBusDirectoryIsRefusedForWhatItIs) {
  char saved[4096];
  ASSERT_NE(nullptr, getcwd(saved, sizeof saved));
  ASSERT_EQ(0, chdir(sandbox_.Directory().c_str()));
  SetSimBusDirectoryForTests("relative-bus");
  CapturedStream log(STDERR_FILENO);
  EXPECT_TRUE(UsbBus().FindDevices(kTokenUsbVendorId, kTokenUsbProductId).empty());
  RecordingHandler handler;
  RunningWatcher watcher(&handler);
  EXPECT_TRUE(watcher.Started());
  EXPECT_TRUE(watcher.StopLoop());
  const std::string logged = log.Take();
  struct stat info;
  EXPECT_NE(0, lstat("relative-bus", &info)) << "made in the working directory";
  ASSERT_EQ(0, chdir(saved));
  EXPECT_EQ(1u, Occurrences(logged,
                            "refused simulated bus directory relative-bus: a relative "
                            "path, which each program would take from its own working "
                            "directory; name it by its absolute path, such as " +
                                sandbox_.Directory() + "/relative-bus"))
      << logged;
  EXPECT_EQ(std::string::npos, logged.find("not this user's alone")) << logged;
}

TEST(SimBusDirectoryTest, OverrideThenEnvironmentThenDefault) {
  IpcSandbox sandbox;
  SetSimBusDirectoryForTests("");
  unsetenv(kSimBusDirectoryVariable);
  // The default is in the user's own directory, never a shared one.
  EXPECT_EQ(sandbox.Directory() + "/vostrelle-simbus", SimBusDirectory());
  setenv(kSimBusDirectoryVariable, "/tmp/elsewhere", 1);
  EXPECT_EQ("/tmp/elsewhere", SimBusDirectory());
  SetSimBusDirectoryForTests("/tmp/private");
  EXPECT_EQ("/tmp/private", SimBusDirectory());
  SetSimBusDirectoryForTests("");
  unsetenv(kSimBusDirectoryVariable);
}

TEST(SimWireTest, NamesAndFrames) {
  uint32_t id = 0;
  EXPECT_TRUE(SimLocationIdFromName("0a1b2c3d.sock", &id));
  EXPECT_EQ(0x0a1b2c3du, id);
  for (const char* bad : {"0A1B2C3D.sock", "0a1b2c3.sock", "0a1b2c3d.state", "0a1b2c3dd.sock",
                          ".plugging-12"})
    EXPECT_FALSE(SimLocationIdFromName(bad, &id)) << bad;
  EXPECT_EQ("/bus/0a1b2c3d.sock", SimSocketPath("/bus", 0x0a1b2c3d));

  SimFrame frame;
  frame.code = static_cast<uint8_t>(SimRequest::kRead);
  frame.pipe = 1;
  frame.value = 4160;
  frame.payload = {1, 2, 3};
  std::vector<unsigned char> bytes = EncodeSimRequest(frame);
  std::vector<unsigned char> partial(bytes.begin(), bytes.end() - 1);
  SimFrame decoded;
  EXPECT_EQ(0, DecodeSimRequest(&partial, &decoded));
  bytes.push_back(0x99);  // the start of the next frame stays
  EXPECT_EQ(1, DecodeSimRequest(&bytes, &decoded));
  EXPECT_EQ(frame.code, decoded.code);
  EXPECT_EQ(1, decoded.pipe);
  EXPECT_EQ(4160u, decoded.value);
  EXPECT_EQ(frame.payload, decoded.payload);
  EXPECT_EQ(std::vector<unsigned char>({0x99}), bytes);
  // A length beyond any transfer is a broken peer.
  std::vector<unsigned char> huge = EncodeSimRequest(frame);
  huge[10] = 0xFF;
  EXPECT_EQ(-1, DecodeSimRequest(&huge, &decoded));
}

}  // namespace
