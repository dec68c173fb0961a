// The watch of the bus hands over between processes that are stopped at the
// worst moment, while tokens are swapped, plugged back and pulled, and
// while its shared record holds values that cannot be true: every process
// ends up with the token that is in, never another at its place, and hears
// of each change once.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>

#include "client_fixture.h"

namespace {

// Each change is seen within this: the take-over a few seconds after the
// watcher stopped, and a loaded machine's slowness.
constexpr int kSeenMs = 25000;
const std::string kNext = "next-ex " + std::to_string(kSeenMs);

// The process's reply once it is the one expected, polled.
std::string AwaitReply(PeerProcess& process, const std::string& command,
                       const std::string& expected) {
  std::string reply;
  for (int attempt = 0; attempt < 400; ++attempt) {
    reply = process.Command(command, 30000);
    if (reply == expected) break;
    usleep(50000);
  }
  return reply;
}

class WatchIdentityTest : public ClientTest {
 protected:
  // A token with its own state (and label) at that location; with a public
  // data object when asked.
  SimTokenProcess& TokenAt(uint32_t location, const std::string& label, bool withObject = false) {
    tokens_.emplace_back(new SimTokenProcess);
    SimTokenProcess& token = *tokens_.back();
    const std::string state = sandbox_.Directory() + "/" + label + ".state";
    TokenImage image = FormattedImage(15000, 10000, label);
    if (withObject) PlaceRecord(&image, true, 0, 0, DataRecord(1, "on-" + label, "1"));
    EXPECT_TRUE(WriteSimTokenState(state, image));
    EXPECT_TRUE(token.Start(SIMTOKEN_PATH, sandbox_, location, {"--state", state}));
    return token;
  }

  // A process that watches the bus, and one that waits for its news.
  void StartWatcherAndListener() {
    watching_ = &StartProcess();
    ASSERT_EQ("ok 1", watching_->Command("watching 20000", 30000));
    listening_ = &StartProcess();
    // From here on the listener's vendor wait keeps every event.
    ASSERT_EQ("ok 8 0 0 0", listening_->Command("poll-ex"));
  }

  void StopWatcher() {
    ASSERT_TRUE(watching_->Kill(SIGSTOP));
    ASSERT_TRUE(watching_->WaitUntilStopped(30000));
  }

  // "ok <round> <pid> <ms ahead>" of the watch's record, read by the listener.
  void ReadWatchRecord(unsigned long long* round, std::string* pid) {
    std::istringstream reply(listening_->Command("watch-record"));
    std::string ok;
    reply >> ok >> *round >> *pid;
    ASSERT_EQ("ok", ok);
  }

  // Until the record holds a round past `after` that can be reached.
  unsigned long long AwaitNewRound(unsigned long long after) {
    unsigned long long round = 0;
    std::string pid;
    for (int attempt = 0; attempt < 600; ++attempt) {
      ReadWatchRecord(&round, &pid);
      if (round > after && round < (1ull << 62) && pid != "0") break;
      usleep(50000);
    }
    return round;
  }

  // The label of the token in the slot, as a fresh process reads it.
  std::string LabelSeenAfresh(CK_SLOT_ID slot) {
    PeerProcess& fresh = Client();
    const std::string reply = fresh.Command("tokeninfo " + std::to_string(slot));
    EndProcess(fresh);
    return reply;
  }

  // Until the session of the client's process has ended, or the time is up.
  std::string AwaitSessionEnd(PeerProcess& client, const std::string& session) {
    std::string reply;
    for (int attempt = 0; attempt < 400; ++attempt) {
      reply = client.Command("sessinfo " + session);
      if (RvOf(reply) != CKR_OK) break;
      usleep(50000);
    }
    return reply;
  }

  // "ok <rv> <count>" of the token's data objects, as the session finds them.
  std::string DataObjects(PeerProcess& client, const std::string& session) {
    EXPECT_EQ(Rv(CKR_OK), client.Command("findinit " + session + " class=0"));
    const std::string found = client.Command("find " + session + " 10");
    EXPECT_EQ(Rv(CKR_OK), client.Command("findfinal " + session));
    return found.substr(0, found.find(' ', found.find(' ', 3) + 1));
  }

  PeerProcess* watching_ = nullptr;
  PeerProcess* listening_ = nullptr;
};

TEST_F(WatchIdentityTest, ATokenSwappedForAnotherWhileTheWatcherIsStoppedIsARemovalAndAnArrival) {
  const uint32_t location = SimTokenProcess::UniqueLocationId();
  SimTokenProcess& b = TokenAt(location, "TokenB", true);
  StartWatcherAndListener();
  PeerProcess& client = Client();
  ASSERT_EQ(1u, TokenSlot(client));
  const std::string session = std::to_string(Open(client, 1, true));
  ASSERT_EQ(Rv(CKR_OK), client.Command("login " + session + " 1 12345678"));
  ASSERT_EQ("ok 0 1", DataObjects(client, session));

  StopWatcher();
  ASSERT_TRUE(b.Stop());
  TokenAt(location, "TokenD");
  // Another process takes the watch over and finds another token there.
  EXPECT_EQ("ok 0 1 2 0", listening_->Command(kNext, kSeenMs + 10000));
  EXPECT_EQ("ok 0 1 1 0", listening_->Command(kNext, kSeenMs + 10000));
  // The session on B ended with it.
  const std::string ended = AwaitSessionEnd(client, session);
  EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, RvOf(ended)) << ended;

  // The stopped watcher goes on: it reports nothing, and its own slot now
  // holds D as every other process's does.
  ASSERT_TRUE(watching_->Kill(SIGCONT));
  const std::string there = listening_->Command("plugging 1");
  EXPECT_EQ(there, AwaitReply(*watching_, "plugging 1", there));
  // Nothing came twice: the next change is the next event.
  PlugToken();
  EXPECT_EQ("ok 0 2 1 0", listening_->Command(kNext, kSeenMs + 10000));
  EXPECT_EQ("ok 8 0 0 0", listening_->Command("poll-ex"));

  // A fresh process sees D and none of B's objects; what it writes lands on
  // D (the last step: the write's own events reach the listener).
  const std::string label = LabelSeenAfresh(1);
  EXPECT_EQ(0u, label.find("ok 0 ")) << label;
  EXPECT_NE(std::string::npos, label.find("TokenD")) << label;
  PeerProcess& fresh = Client();
  const std::string onD = std::to_string(Open(fresh, 1, true));
  EXPECT_EQ("ok 0 0", DataObjects(fresh, onD));
  ASSERT_EQ(Rv(CKR_OK), fresh.Command("login " + onD + " 1 12345678"));
  ASSERT_EQ(CKR_OK, RvOf(fresh.Command("create " + onD + " class=0 token=1 label=onD")));
  EXPECT_EQ("ok 0 1", DataObjects(fresh, onD));
}

TEST_F(WatchIdentityTest, ATokenPluggedBackWhileTheWatcherIsStoppedEndsTheSessionsOfItsLastPlugging) {
  SimTokenProcess& b = PlugToken();
  StartWatcherAndListener();
  PeerProcess& client = Client();
  ASSERT_EQ(1u, TokenSlot(client));
  const std::string session = std::to_string(Open(client, 1, true));
  ASSERT_EQ(Rv(CKR_OK), client.Command("login " + session + " 1 12345678"));
  ASSERT_EQ("ok 0 3 6", client.Command("sessinfo " + session));
  const std::string before = listening_->Command("plugging 1");

  StopWatcher();
  ASSERT_EQ("ok", b.Control("unplug"));
  ASSERT_EQ("ok", b.Control("plug"));
  EXPECT_EQ("ok 0 1 2 0", listening_->Command(kNext, kSeenMs + 10000));
  EXPECT_EQ("ok 0 1 1 0", listening_->Command(kNext, kSeenMs + 10000));
  EXPECT_NE(before, listening_->Command("plugging 1"));
  // The client process heard it too: its session of the last plugging is
  // gone, and a new one is nobody's login.
  const std::string ended = AwaitSessionEnd(client, session);
  EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, RvOf(ended)) << ended;
  ASSERT_EQ("ok 0 1 1", AwaitReply(client, "slots 1", "ok 0 1 1"));
  const std::string fresh = std::to_string(Open(client, 1, false));
  EXPECT_EQ("ok 0 0 4", client.Command("sessinfo " + fresh));

  ASSERT_TRUE(watching_->Kill(SIGCONT));
  const std::string there = listening_->Command("plugging 1");
  EXPECT_EQ(there, AwaitReply(*watching_, "plugging 1", there));
  EXPECT_EQ("ok 8 0 0 0", listening_->Command("poll-ex"));
}

// A watcher held after it recorded an arrival and before it sent the news
// (as at a breakpoint, which nobody can tell from a stop), while another
// takes over and the token leaves: the held news never goes out.
TEST_F(WatchIdentityTest, NewsHeldBetweenItsRecordAndItsSendingIsNeverSentOnceTheRoundIsOver) {
  StartWatcherAndListener();
  ASSERT_EQ("ok", watching_->Command("hold-news"));
  const uint32_t location = SimTokenProcess::UniqueLocationId();
  SimTokenProcess& token = TokenAt(location, "TokenC");
  ASSERT_EQ("ok 1", watching_->Command("news-held 20000", 30000));
  StopWatcher();

  // The listener hears of what the table recorded (from its own check of
  // the table, or once it took the watch over), and takes over.
  EXPECT_EQ("ok 0 1 1 0", listening_->Command(kNext, kSeenMs + 10000));
  EXPECT_EQ("ok 1", listening_->Command("watching " + std::to_string(kSeenMs), kSeenMs + 10000));
  ASSERT_TRUE(token.Stop());
  EXPECT_EQ("ok 0 1 2 0", listening_->Command(kNext, kSeenMs + 10000));

  ASSERT_TRUE(watching_->Kill(SIGCONT));
  ASSERT_EQ("ok", watching_->Command("release-news"));
  EXPECT_EQ("ok", watching_->Command("wait-absent 1 20000", 30000));
  EXPECT_EQ("ok 0", watching_->Command("slots 1"));
  EXPECT_EQ("ok 0", listening_->Command("slots 1"));

  // Plugged again, the token is news to every process, old and new.
  TokenAt(location, "TokenC2");
  EXPECT_EQ("ok 0 1 1 0", listening_->Command(kNext, kSeenMs + 10000));
  EXPECT_EQ("ok", watching_->Command("wait-present 1 20000", 30000));
  PeerProcess& late = StartProcess();
  EXPECT_EQ("ok 0 1", late.Command("slots 1"));
  EXPECT_EQ("ok 8 0 0 0", listening_->Command("poll-ex"));
}

// Values in the watch's record that cannot be true (a heartbeat far in the
// future, the pid of a process that is no watcher, a round that cannot have
// been reached) never keep the processes from watching.
TEST_F(WatchIdentityTest, AWatchRecordThatCannotBeTrueDoesNotStopTheWatch) {
  SimTokenProcess& token = PlugToken();
  StartWatcherAndListener();
  const std::string unrelated = std::to_string(getpid());
  for (const char* ahead : {"60000", "2147483648"}) {
    SCOPED_TRACE(ahead);
    unsigned long long before = 0;
    std::string pid;
    ReadWatchRecord(&before, &pid);
    ASSERT_EQ("ok", listening_->Command("stray-watch next " + unrelated + " " + std::string(ahead)));
    // Changes made a while later reach every process.
    std::this_thread::sleep_for(std::chrono::seconds(5));
    ASSERT_EQ("ok", token.Control("unplug"));
    EXPECT_EQ("ok 0 1 2 0", listening_->Command("next-ex 10000", 20000));
    ASSERT_EQ("ok", token.Control("plug"));
    EXPECT_EQ("ok 0 1 1 0", listening_->Command("next-ex 10000", 20000));
    EXPECT_EQ("ok", watching_->Command("wait-present 1 20000", 30000));
    EXPECT_EQ("ok 8 0 0 0", listening_->Command("poll-ex"));
    // A new round past the stray one.
    EXPECT_GT(AwaitNewRound(before + 1), before + 1);
  }
}

TEST_F(WatchIdentityTest, AWatcherWhoseClockRunsAheadIsTakenOverOnceItStops) {
  SimTokenProcess& token = PlugToken();
  PeerProcess& ahead = StartProcess(false);
  ASSERT_EQ("ok", ahead.Command("clock-shift 20000"));
  ASSERT_EQ("ok 0", ahead.Command("init"));
  watching_ = &ahead;
  listening_ = &StartProcess();
  ASSERT_EQ("ok 8 0 0 0", listening_->Command("poll-ex"));
  StopWatcher();
  ASSERT_EQ("ok", token.Control("unplug"));
  EXPECT_EQ("ok 0 1 2 0", listening_->Command("next-ex 10000", 20000));
  EXPECT_EQ("ok 1", listening_->Command("watching 0"));
  ASSERT_TRUE(ahead.Kill(SIGCONT));
  EXPECT_EQ("ok", ahead.Command("wait-absent 1 20000", 30000));
}

// Two take-overs after a round written as its largest value: two new rounds,
// and each change is heard once.
TEST_F(WatchIdentityTest, ARoundWrittenAsItsLargestValueIsFollowedByNewRoundsAndNoEventTwice) {
  StartWatcherAndListener();
  PeerProcess& third = StartProcess();
  ASSERT_EQ("ok 8 0 0 0", third.Command("poll-ex"));
  unsigned long long r1 = 0;
  std::string pid;
  ReadWatchRecord(&r1, &pid);
  ASSERT_EQ("ok", listening_->Command("stray-watch max " + pid + " 0"));
  const unsigned long long r2 = AwaitNewRound(r1);
  EXPECT_GT(r2, r1);
  EXPECT_LT(r2, 1ull << 62);
  PlugToken();
  EXPECT_EQ("ok 0 1 1 0", listening_->Command(kNext, kSeenMs + 10000));
  EXPECT_EQ("ok 0 1 1 0", third.Command(kNext, kSeenMs + 10000));

  // The process that watches now is killed: the next take-over is a new
  // round again.
  PeerProcess* watcher = nullptr;
  for (int attempt = 0; attempt < 600 && watcher == nullptr; ++attempt) {
    for (PeerProcess* process : {watching_, listening_, &third})
      if (process->Command("watching 0") == "ok 1") watcher = process;
    if (watcher == nullptr) usleep(50000);
  }
  ASSERT_NE(nullptr, watcher);
  PeerProcess* left = watcher == &third ? listening_ : &third;
  KillProcess(*watcher);
  listening_ = left;
  EXPECT_GT(AwaitNewRound(r2), r2);
  PlugToken();
  EXPECT_EQ("ok 0 2 1 0", left->Command(kNext, kSeenMs + 10000));
  EXPECT_EQ("ok 8 0 0 0", left->Command("poll-ex"));
}

}  // namespace
