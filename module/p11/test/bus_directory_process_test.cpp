// The simulated bus's directory removed and made again while processes use
// the module, or made only after the first of them started: the watch
// follows it, so that a token plugged afterwards is listed by the running
// processes and by every new one.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "client_fixture.h"
#include "peer_main.h"

namespace {

using Clock = std::chrono::steady_clock;

class BusDirectoryProcessTest : public ClientTest {
 protected:
  // A formatted token plugged into the bus directory named.
  void PlugInto(SimTokenProcess& token, const std::string& bus) {
    const uint32_t location = SimTokenProcess::UniqueLocationId();
    const std::string state =
        sandbox_.Directory() + "/token-" + std::to_string(location) + ".state";
    ASSERT_TRUE(WriteSimTokenState(state, FormattedImage()));
    ASSERT_TRUE(token.Start(SIMTOKEN_PATH, sandbox_, location, {"--state", state, "--bus", bus}));
  }

  // The process's list of slots with a token once it holds that many
  // ("ok 0 N ..."), polled; the bound only ends a test whose change never
  // comes. *seconds: how long it took from `since`.
  static std::string AwaitPresent(PeerProcess& process, int count, Clock::time_point since,
                                  double* seconds) {
    const std::string start = "ok 0 " + std::to_string(count);
    std::string reply;
    WaitFor(60000, [&] {
      reply = process.Command("slots 1", 30000);
      return reply.compare(0, start.size(), start) == 0 &&
             (reply.size() == start.size() || reply[start.size()] == ' ');
    });
    *seconds = std::chrono::duration<double>(Clock::now() - since).count();
    return reply;
  }

  // The token started, every running process lists it within the bound
  // the user may expect, and so does a process started then.
  void ExpectListedEverywhere(SimTokenProcess& token, const std::string& bus,
                              const std::vector<PeerProcess*>& running) {
    const Clock::time_point plugged = Clock::now();
    ASSERT_NO_FATAL_FAILURE(PlugInto(token, bus));
    for (PeerProcess* process : running) {
      double seconds = 0;
      const std::string slots = AwaitPresent(*process, 1, plugged, &seconds);
      EXPECT_EQ(0u, slots.compare(0, 7, "ok 0 1 ")) << slots;
      EXPECT_LT(seconds, 10.0) << "listed by a running process after " << seconds << " s";
      RecordProperty("listed_by_running_ms", static_cast<int>(seconds * 1000));
    }
    // The first scan of a new process holds it at once.
    PeerProcess& fresh = Client();
    const std::string slots = fresh.Command("slots 1");
    EXPECT_EQ(0u, slots.compare(0, 7, "ok 0 1 ")) << slots;
    EXPECT_EQ(Rv(CKR_OK), fresh.Command("tokeninfo " + slots.substr(7)).substr(0, 4));
  }
};

TEST_F(BusDirectoryProcessTest, ABusDirectoryRemovedAndMadeAgainIsWatchedAgain) {
  const std::string bus = SimTokenProcess::BusDirectory(sandbox_);
  SimTokenProcess first, second;
  ASSERT_NO_FATAL_FAILURE(PlugInto(first, bus));
  PeerProcess& watching = Client();
  PeerProcess& other = Client();
  TokenSlot(watching);
  TokenSlot(other);

  // Cleaned up while the processes run: the token's socket goes with it.
  RemoveTree(bus);
  for (PeerProcess* process : {&watching, &other}) {
    double seconds = 0;
    EXPECT_EQ("ok 0 0", AwaitPresent(*process, 0, Clock::now(), &seconds));
  }
  // Made again by the next token that starts.
  ExpectListedEverywhere(second, bus, {&watching, &other});
  // The process that does not watch goes first, so that no other takes
  // over watching while it ends.
  EndProcess(other);
}

TEST_F(BusDirectoryProcessTest, ABusDirectoryMadeOnlyAfterTheFirstInitialiseIsWatched) {
  // Its parent is missing too, so that nobody can make it at the start.
  const std::string parent = sandbox_.Directory() + "/later";
  const std::string bus = parent + "/bus";
  extraEnvironment_.push_back("VO_SIMBUS_DIR=" + bus);
  PeerProcess& first = Client();
  EXPECT_EQ("ok 0 0", first.Command("slots 1"));
  PeerProcess& second = Client();
  EXPECT_EQ("ok 0 0", second.Command("slots 1"));

  ASSERT_EQ(0, mkdir(parent.c_str(), 0700));
  SimTokenProcess token;
  ExpectListedEverywhere(token, bus, {&first, &second});
  EndProcess(second);
}

}  // namespace
