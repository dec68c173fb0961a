// Device monitors in several processes: one watches the bus, the others
// take over when it ends, however it ends.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include "ipc_sandbox.h"
#include "peer_process.h"
#include "sim_token_process.h"

namespace {

class MonitorProcessTest : public ::testing::Test {
 protected:
  void StartPeer(PeerProcess& peer) {
    std::vector<std::string> environment = sandbox_.PeerEnvironment();
    environment.push_back("VO_SIMBUS_DIR=" + SimTokenProcess::BusDirectory(sandbox_));
    ASSERT_TRUE(peer.Spawn(MONITOR_PEER_PATH, {}, environment));
    ASSERT_EQ("ok 0 0", peer.Command("start"));
  }

  bool StartToken(SimTokenProcess& token) {
    return token.Start(SIMTOKEN_PATH, sandbox_, SimTokenProcess::UniqueLocationId());
  }

  IpcSandbox sandbox_;
};

TEST_F(MonitorProcessTest, OneProcessWatchesAndAnotherTakesOverAfterAKill) {
  PeerProcess first, second;
  StartPeer(first);
  ASSERT_EQ("ok 1", first.Command("wait-watching 20000"));
  StartPeer(second);
  // While the first one lives, the second only waits.
  EXPECT_EQ("ok 0", second.Command("watching"));

  SimTokenProcess one, two;
  ASSERT_TRUE(StartToken(one));
  EXPECT_EQ("ok 1:1:" + one.LocationText(), first.Command("wait-events 1 20000", 30000));
  EXPECT_EQ("ok", second.Command("events"));
  // What the notify channel would tell the second process.
  ASSERT_EQ("ok", second.Command("record " + one.LocationText() + " 1 1 35"));

  ASSERT_TRUE(first.Kill(SIGKILL));
  first.Wait();
  ASSERT_EQ("ok 1", second.Command("wait-watching 20000", 30000));
  ASSERT_EQ("ok 0", second.Command("sync"));
  // The token it already knew is not reported again; the next one is.
  EXPECT_EQ("ok", second.Command("events"));
  ASSERT_TRUE(StartToken(two));
  EXPECT_EQ("ok 2:1:" + two.LocationText(), second.Command("wait-events 1 20000", 30000));
  ASSERT_TRUE(two.Stop());
  EXPECT_EQ("ok 2:1:" + two.LocationText() + " 2:2:" + two.LocationText(),
            second.Command("wait-events 2 20000", 30000));
}

TEST_F(MonitorProcessTest, ProcessesEndCleanlyWhetherWatchingOrWaiting) {
  PeerProcess watching, waiting, third;
  StartPeer(watching);
  ASSERT_EQ("ok 1", watching.Command("wait-watching 20000"));
  StartPeer(waiting);
  StartPeer(third);

  // A process whose monitor still waits for the start lock exits.
  ASSERT_EQ("ok", waiting.Command("exit"));
  EXPECT_EQ(0, waiting.Wait(20000));

  // The watching one exits too, and the last one takes over.
  ASSERT_EQ("ok", watching.Command("exit"));
  EXPECT_EQ(0, watching.Wait(20000));
  ASSERT_EQ("ok 1", third.Command("wait-watching 20000", 30000));
  SimTokenProcess token;
  ASSERT_TRUE(StartToken(token));
  EXPECT_EQ("ok 1:1:" + token.LocationText(), third.Command("wait-events 1 20000", 30000));
  ASSERT_EQ("ok", third.Command("stop"));
  EXPECT_EQ("ok 0", third.Command("watching"));
}

}  // namespace
