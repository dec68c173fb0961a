// Several processes with the module and simulated tokens coming and going:
// every process numbers a token alike, sees every insertion and removal,
// and takes over watching when the watching process dies or stops
// answering.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "process_fixture.h"

namespace {

using SlotProcessTest = ProcessTest;

TEST_F(SlotProcessTest, TwoProcessesNumberTokensAlikeAndBothSeeEachInsertionAndRemoval) {
  PeerProcess& watching = StartProcess();
  ASSERT_EQ("ok 1", watching.Command("watching 20000", 30000));
  PeerProcess& other = StartProcess();
  ASSERT_EQ("ok 0", other.Command("watching 0"));

  SimTokenProcess& first = PlugToken();
  ASSERT_EQ("ok", other.Command("wait-state 1 1 1 20000", 30000));
  SimTokenProcess& second = PlugToken();
  ASSERT_EQ("ok", other.Command("wait-state 2 1 1 20000", 30000));
  ASSERT_TRUE(second.Stop());
  // The other process hears of the removal after the watching one noted it.
  ASSERT_EQ("ok", other.Command("wait-state 2 0 0 20000", 30000));

  for (PeerProcess* process : {&watching, &other}) {
    EXPECT_EQ("ok 0 1 2", process->Command("slots 0"));
    EXPECT_EQ("ok 0 1", process->Command("slots 1"));
    // Each slot once, lowest first, then nothing.
    EXPECT_EQ("ok 0 1", process->Command("poll"));
    EXPECT_EQ("ok 0 2", process->Command("poll"));
    EXPECT_EQ("ok 8 0", process->Command("poll"));
  }
  // A process started now finds the token where the others have it.
  PeerProcess& late = StartProcess();
  EXPECT_EQ("ok 0 1 2", late.Command("slots 0"));
  EXPECT_EQ("ok 0 1", late.Command("slots 1"));
  EXPECT_EQ("ok 1 1 10", late.Command("state 1"));
  EXPECT_EQ("ok 8 0", late.Command("poll"));
  (void)first;
}

// A token that was there before the library started is no event; what
// comes afterwards is.
TEST_F(SlotProcessTest, TheFirstWaitReportsOnlyWhatChangedAfterTheStart) {
  PlugToken();
  PeerProcess& first = StartProcess();
  ASSERT_EQ("ok 1", first.Command("watching 20000", 30000));
  ASSERT_EQ("ok 0 1", first.Command("slots 1"));
  EXPECT_EQ("ok 8 0", first.Command("poll"));
  PlugToken();
  ASSERT_EQ("ok", first.Command("wait-state 2 1 1 20000", 30000));
  EXPECT_EQ("ok 0 2", first.Command("poll"));
  EXPECT_EQ("ok 8 0", first.Command("poll"));
}

TEST_F(SlotProcessTest, TheVendorWaitGetsOtherProcessesEventsInOrderButNeverItsOwn) {
  PeerProcess& poster = StartProcess();
  PeerProcess& listener = StartProcess();
  // The first call of the vendor wait opens each process's queue.
  ASSERT_EQ("ok 8 0 0 0", listener.Command("poll-ex"));
  ASSERT_EQ("ok 8 0 0 0", poster.Command("poll-ex"));
  ASSERT_EQ("ok", listener.Command("login 1"));

  ASSERT_EQ("ok", poster.Command("post 1 6 0"));
  ASSERT_EQ("ok", poster.Command("post-keygen 1 0"));
  ASSERT_EQ("ok", poster.Command("post-keygen 1 48"));
  ASSERT_EQ("ok", poster.Command("post 1 3 32769"));
  for (const char* expected : {"ok 0 1 6 0", "ok 0 1 262 0", "ok 0 1 263 0", "ok 0 1 262 0",
                               "ok 0 1 264 0", "ok 0 1 3 32769"})
    EXPECT_EQ(expected, listener.Command("next-ex 10000", 20000));
  EXPECT_EQ("ok 8 0 0 0", listener.Command("poll-ex"));
  // The PIN change elsewhere ended this process's login.
  EXPECT_EQ("ok", listener.Command("wait-logout 1 1000"));
  // None of it was an insertion or removal.
  EXPECT_EQ("ok 8 0", listener.Command("poll"));
  // The poster never hears its own events.
  EXPECT_EQ("ok 8 0 0 0", poster.Command("poll-ex"));
}

// A token plugged in and pulled out again within tens of milliseconds:
// a process whose connection of the arriving token failed because it had
// left dropped the arrival but not the removal that followed, so that its
// vendor wait gave two removals in a row, while the watching process,
// which hears of an arrival before it connects, gave both.
TEST_F(SlotProcessTest, EveryProcessHearsTheArrivalsAndRemovalsOfATokenInTurn) {
  constexpr int kChanges = 60;
  constexpr useconds_t kApartUs = 30000;
  PeerProcess& watching = StartProcess();
  ASSERT_EQ("ok 1", watching.Command("watching 20000", 30000));
  std::vector<PeerProcess*> processes = {&watching, &StartProcess(), &StartProcess()};
  for (PeerProcess* process : processes) ASSERT_EQ("ok 8 0 0 0", process->Command("poll-ex"));
  SimTokenProcess& token = PlugToken();
  for (PeerProcess* process : processes)
    ASSERT_EQ("ok 0 1 1 0", process->Command("next-ex 20000", 30000));

  for (int change = 0; change < kChanges; ++change) {
    ASSERT_EQ("ok", token.Control("unplug"));
    usleep(kApartUs);
    ASSERT_EQ("ok", token.Control("plug"));
    // Pulled out again before, while or after the processes connect it.
    usleep(1000 * (change * 7 % 45));
  }
  // A second token: its arrival comes after every change of the first.
  PlugToken();
  for (PeerProcess* process : processes) {
    std::string codes;
    std::string reply;
    for (;;) {
      reply = process->Command("next-ex 30000", 40000);
      if (reply.compare(0, 7, "ok 0 1 ") != 0) break;
      codes += reply.substr(7, 1);
    }
    EXPECT_EQ("ok 0 2 1 0", reply);
    SCOPED_TRACE(codes);
    ASSERT_FALSE(codes.empty());
    // From present to present: a removal first, an arrival last, in turn.
    EXPECT_EQ(0u, codes.size() % 2);
    for (size_t i = 0; i < codes.size(); ++i)
      EXPECT_EQ(i % 2 == 0 ? '2' : '1', codes[i]) << "at " << i;
    // Changes a process hears of together come as one removal and one
    // arrival; none comes more often than it was made.
    EXPECT_LE(codes.size(), 2u * kChanges);
    EXPECT_EQ("ok 8 0 0 0", process->Command("poll-ex"));
  }
}

TEST_F(SlotProcessTest, WhenTheWatchingProcessIsKilledAnotherTakesOver) {
  PeerProcess& watching = StartProcess();
  ASSERT_EQ("ok 1", watching.Command("watching 20000", 30000));
  PeerProcess& other = StartProcess();
  PlugToken();
  ASSERT_EQ("ok", other.Command("wait-state 1 1 1 20000", 30000));

  KillProcess(watching);
  ASSERT_EQ("ok 1", other.Command("watching 20000", 30000));
  // The token it knew keeps its slot; the next one gets the next slot.
  PlugToken();
  ASSERT_EQ("ok", other.Command("wait-state 2 1 1 20000", 30000));
  EXPECT_EQ("ok 0 1", other.Command("poll"));
  EXPECT_EQ("ok 0 2", other.Command("poll"));
  EXPECT_EQ("ok 8 0", other.Command("poll"));

  PeerProcess& late = StartProcess();
  EXPECT_EQ("ok 0 1 2", late.Command("slots 1"));
  // Its start connects the token unless another process holds it just
  // then (a loaded machine): the slot's next call does.
  EXPECT_EQ("ok 0", late.Command("hold 2", 30000));
  EXPECT_EQ("ok 1 1 10", late.Command("state 2"));
}

// A stopped watching process hid every change from every process until it
// went on: the watch moved only when the watcher died.
TEST_F(SlotProcessTest, WhenTheWatchingProcessStopsAnsweringAnotherTakesOverAndItStepsDown) {
  // Each change is seen within this: the take-over, a few seconds after
  // the watcher stopped, and a loaded machine's slowness.
  constexpr int kSeenMs = 25000;
  SimTokenProcess& b = PlugToken();
  PeerProcess& watching = StartProcess();
  ASSERT_EQ("ok 1", watching.Command("watching 20000", 30000));
  PeerProcess& other = StartProcess();
  ASSERT_EQ("ok 0 1", other.Command("slots 1"));
  ASSERT_EQ("ok 8 0 0 0", other.Command("poll-ex"));
  ASSERT_TRUE(watching.Kill(SIGSTOP));
  ASSERT_TRUE(watching.WaitUntilStopped(30000));

  const std::string next = "next-ex " + std::to_string(kSeenMs);
  ASSERT_EQ("ok", b.Control("unplug"));
  EXPECT_EQ("ok 0 1 2 0", other.Command(next, kSeenMs + 10000));
  EXPECT_EQ("ok 1", other.Command("watching 0"));
  ASSERT_EQ("ok", b.Control("plug"));
  EXPECT_EQ("ok 0 1 1 0", other.Command(next, kSeenMs + 10000));
  SimTokenProcess& c = PlugToken();
  EXPECT_EQ("ok 0 2 1 0", other.Command(next, kSeenMs + 10000));
  PeerProcess& late = StartProcess();
  EXPECT_EQ("ok 0 1 2", late.Command("slots 1"));

  // Woken, it finds that it lost the watch and lets go of the bus before
  // it reports anything; what the other process reported reaches it.
  ASSERT_TRUE(watching.Kill(SIGCONT));
  const auto woken = std::chrono::steady_clock::now();
  while (watching.HasInotifyDescriptor() &&
         std::chrono::steady_clock::now() - woken < std::chrono::milliseconds(kSeenMs))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(watching.HasInotifyDescriptor()) << "it still watches the bus";
  EXPECT_EQ("ok 0", watching.Command("watching 0"));
  EXPECT_EQ("ok", watching.Command("wait-state 2 1 1 20000", 30000));
  EXPECT_EQ("ok 0 1 2", watching.Command("slots 1"));
  // Nothing came twice: the next change is the next event.
  ASSERT_TRUE(c.Stop());
  EXPECT_EQ("ok 0 2 2 0", other.Command(next, kSeenMs + 10000));
  EXPECT_EQ("ok 8 0 0 0", other.Command("poll-ex"));
  EXPECT_EQ("ok", watching.Command("wait-state 2 0 0 20000", 30000));
  EXPECT_EQ("ok 1", other.Command("watching 0"));
}

}  // namespace
