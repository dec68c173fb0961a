// Every process's view of the tokens comes back to what the bus holds,
// whatever news it lost or got late: a process held inside its connection
// of a token that is swapped meanwhile, a watcher held there, a process
// stopped while it holds the lock every sender needs, and stray bytes over
// the records the processes share.
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "client_fixture.h"
#include "ipc_names.h"
#include "process_identity.h"
#include "process_notify.h"
#include "raw_notify_registry.h"
#include "share_memory.h"

namespace {

using Clock = std::chrono::steady_clock;

// A process sees each change within this after it goes on: a few ticks of
// its check of the slots, on a loaded machine.
constexpr int kConvergeMs = 10000;
// Takes over the watch and the news of a loaded machine.
constexpr int kSeenMs = 25000;

struct Event {
  unsigned long slot;
  unsigned long code;
};

class ConvergeProcessTest : public ClientTest {
 protected:
  // A token with its own state and label at that location.
  SimTokenProcess& TokenAt(uint32_t location, const std::string& label) {
    tokens_.emplace_back(new SimTokenProcess);
    SimTokenProcess& token = *tokens_.back();
    const std::string state = sandbox_.Directory() + "/" + label + ".state";
    EXPECT_TRUE(WriteSimTokenState(state, FormattedImage(15000, 10000, label)));
    EXPECT_TRUE(token.Start(SIMTOKEN_PATH, sandbox_, location, {"--state", state}));
    return token;
  }

  // A process whose standard error goes to a file of its own, which
  // Logged() reads along with every other such process's.
  PeerProcess& StartLogged() {
    errorsFile_ = sandbox_.Directory() + "/process-" + std::to_string(logs_.size()) + ".err";
    logs_.push_back(errorsFile_);
    PeerProcess& process = StartProcess();
    errorsFile_.clear();
    return process;
  }

  std::string Logged() const {
    std::string text;
    for (const std::string& path : logs_) text += ReadFileText(path);
    return text;
  }

  static std::string AwaitViewStarting(PeerProcess& process, const std::string& start, int ms) {
    return AwaitViewWhere(
        process, [&](const std::string& view) { return view.compare(0, start.size(), start) == 0; },
        ms);
  }

  // A fresh process's view once it holds every label of `in` and none of
  // `out`, or the last one after a while.
  std::string AwaitFreshView(const std::vector<std::string>& in,
                             const std::vector<std::string>& out) {
    std::string view;
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(kSeenMs + kConvergeMs);
    while (Clock::now() < end) {
      view = FreshView();
      bool done = true;
      for (const std::string& label : in) done = done && view.find(":" + label + ":") != view.npos;
      for (const std::string& label : out) done = done && view.find(":" + label + ":") == view.npos;
      if (done) break;
      usleep(500000);
    }
    return view;
  }

  // Until the process lists one token, of another plugging than `before`
  // ("ok <present> <plugging>" of slot 1 before the change): its slot, or 0.
  static unsigned long AwaitOtherPlugging(PeerProcess& process, const std::string& before) {
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(kSeenMs + kConvergeMs);
    while (Clock::now() < end) {
      std::istringstream listed(process.Command("slots 1"));
      std::string ok, rv;
      unsigned long slot = 0, more = 0;
      listed >> ok >> rv >> slot;
      if (ok == "ok" && rv == "0" && slot != 0 && !(listed >> more)) {
        const std::string now = process.Command("plugging " + std::to_string(slot));
        if (now.compare(0, 5, "ok 1 ") == 0 && now != before) return slot;
      }
      usleep(100000);
    }
    return 0;
  }

  // The view of a process that is never held once it lists D, and B no
  // more, with D's label (no other process holding D's slot).
  static std::string AwaitD(PeerProcess& process) {
    return AwaitViewWhere(
        process,
        [](const std::string& view) {
          return view.find(":TokenD:") != view.npos && view.find("TokenB") == view.npos &&
                 view.find("busy") == view.npos;
        },
        kConvergeMs);
  }

  // What is left of ms since then; half a second at least.
  static int LeftOf(int ms, Clock::time_point since) {
    const auto passed =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
    return ms - passed > 500 ? static_cast<int>(ms - passed) : 500;
  }

  // A process whose vendor wait keeps every event from now on.
  PeerProcess& Listening() {
    PeerProcess& process = StartProcess();
    EXPECT_EQ("ok 8 0 0 0", process.Command("poll-ex"));
    return process;
  }

  // "<slot>:<label>:<serial>" of each slot with a token, as the process
  // lists them.
  static std::string View(PeerProcess& process) {
    std::istringstream listed(process.Command("slots 1"));
    std::string ok, rv, view;
    listed >> ok >> rv;
    if (ok != "ok" || rv != "0") return "err";
    unsigned long slot = 0;
    while (listed >> slot) {
      std::istringstream token(process.Command("token " + std::to_string(slot)));
      std::string tokenOk, tokenRv, label, serial;
      token >> tokenOk >> tokenRv >> label >> serial;
      view += (view.empty() ? "" : " ") + std::to_string(slot) + ":" + label + ":" + serial;
    }
    return view;
  }

  // Until the process's view is as asked, or the time is up; its last view.
  static std::string AwaitViewWhere(PeerProcess& process,
                                    const std::function<bool(const std::string&)>& wanted,
                                    int ms) {
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(ms);
    std::string view = View(process);
    while (!wanted(view) && Clock::now() < end) {
      usleep(100000);
      view = View(process);
    }
    return view;
  }

  static std::string AwaitView(PeerProcess& process, const std::string& expected, int ms) {
    return AwaitViewWhere(process, [&](const std::string& view) { return view == expected; }, ms);
  }

  // The view of a process started now, which then ends.
  std::string FreshView() {
    PeerProcess& fresh = StartLogged();
    const std::string view = View(fresh);
    EndProcess(fresh);
    return view;
  }

  std::vector<std::string> logs_;

  // Every vendor event the process holds, until none comes for a while.
  static std::vector<Event> Drain(PeerProcess& process) {
    std::vector<Event> events;
    for (int k = 0; k < 200; ++k) {
      std::istringstream reply(process.Command("next-ex 2000", 10000));
      std::string ok;
      unsigned long rv = 0, slot = 0, code = 0;
      reply >> ok >> rv >> slot >> code;
      if (ok != "ok" || rv != CKR_OK) break;
      events.push_back({slot, code});
    }
    return events;
  }

  // Each slot's events come in turn, never two of a kind in a row, and end
  // as the view has them: an arrival for a slot with a token, else a
  // removal.
  static void ExpectInTurn(const std::vector<Event>& events, const std::string& view,
                           const std::string& who) {
    std::map<unsigned long, unsigned long> last;
    std::string trail;
    for (const Event& event : events)
      trail += " " + std::to_string(event.slot) + ":" + std::to_string(event.code);
    for (const Event& event : events) {
      auto found = last.find(event.slot);
      EXPECT_TRUE(found == last.end() || found->second != event.code)
          << who << ": two of a kind in a row in slot " << event.slot << ":" << trail;
      last[event.slot] = event.code;
    }
    for (const auto& entry : last) {
      const bool listed = (" " + view).find(" " + std::to_string(entry.first) + ":") !=
                          std::string::npos;
      EXPECT_EQ(listed ? 1u : 2u, entry.second)
          << who << ": slot " << entry.first << " ends otherwise than listed:" << trail;
    }
  }
};

// Held at the start of its connection of an arriving token B (as a loaded
// machine or a debugger can hold it) while B is swapped for D at B's place:
// once it goes on, it lists D, with D's serial, like a fresh process, and
// its events come in turn.
TEST_F(ConvergeProcessTest, AProcessHeldInItsConnectionOfASwappedTokenListsTheTokenThatIsIn) {
  PeerProcess& watching = StartProcess();
  ASSERT_EQ("ok 1", watching.Command("watching 20000", 30000));
  PeerProcess& listening = Listening();
  PeerProcess& held = Listening();
  ASSERT_EQ("ok", held.Command("hold-connect"));

  const uint32_t location = SimTokenProcess::UniqueLocationId();
  SimTokenProcess& b = TokenAt(location, "TokenB");
  ASSERT_EQ("ok 0 1 1 0", listening.Command("next-ex " + std::to_string(kSeenMs), kSeenMs + 5000));
  ASSERT_EQ("ok", held.Command("connect-soon 1"));
  ASSERT_EQ("ok 1", held.Command("connect-held 30000", 40000));
  const std::string plugB = listening.Command("plugging 1");
  ASSERT_TRUE(b.Stop());
  TokenAt(location, "TokenD");
  // The other processes have D (whose slot's lock the held process may
  // hold: its label is read once it goes on).
  ASSERT_NE(0u, AwaitOtherPlugging(listening, plugB));

  ASSERT_EQ("ok", held.Command("release-connect"));
  const Clock::time_point released = Clock::now();
  const std::string truth = AwaitD(listening);
  ASSERT_NE(std::string::npos, truth.find(":TokenD:")) << truth;
  const int left = LeftOf(kConvergeMs, released);
  EXPECT_EQ(truth, AwaitView(held, truth, left));
  EXPECT_EQ(truth, FreshView());
  ExpectInTurn(Drain(held), truth, "held");
  ExpectInTurn(Drain(listening), truth, "listening");
}

// The watcher held in its connection of B, after it recorded B and before
// it sent the news, and then stopped as a whole, while B is swapped for D:
// another process takes the watch over, and no process hears two removals
// or two arrivals in a row, the watcher neither once it goes on.
TEST_F(ConvergeProcessTest, AWatcherHeldInItsConnectionOfASwappedTokenLeavesEveryEventInTurn) {
  PeerProcess& watching = StartProcess();
  ASSERT_EQ("ok 1", watching.Command("watching 20000", 30000));
  ASSERT_EQ("ok 8 0 0 0", watching.Command("poll-ex"));
  PeerProcess& listening = Listening();
  PeerProcess& other = Listening();
  ASSERT_EQ("ok", watching.Command("hold-connect"));

  const uint32_t location = SimTokenProcess::UniqueLocationId();
  SimTokenProcess& b = TokenAt(location, "TokenB");
  ASSERT_EQ("ok 0 1 1 0", listening.Command("next-ex " + std::to_string(kSeenMs), kSeenMs + 5000));
  ASSERT_EQ("ok", watching.Command("connect-soon 1"));
  ASSERT_EQ("ok 1", watching.Command("connect-held 30000", 40000));
  ASSERT_TRUE(watching.Kill(SIGSTOP));
  ASSERT_TRUE(watching.WaitUntilStopped(30000));
  ASSERT_TRUE(b.Stop());
  TokenAt(location, "TokenD");
  // Another process takes the watch over and reports D.
  ASSERT_NE(0u, AwaitOtherPlugging(listening, "ok 1 -"));
  ASSERT_NE(0u, AwaitOtherPlugging(other, "ok 1 -"));

  ASSERT_TRUE(watching.Kill(SIGCONT));
  ASSERT_EQ("ok", watching.Command("release-connect"));
  const Clock::time_point released = Clock::now();
  const std::string truth = AwaitD(listening);
  ASSERT_NE(std::string::npos, truth.find(":TokenD:")) << truth;
  const int left = LeftOf(kConvergeMs, released);
  EXPECT_EQ(truth, AwaitView(watching, truth, left));
  EXPECT_EQ(truth, AwaitView(other, truth, kConvergeMs));
  EXPECT_EQ(truth, FreshView());
  ExpectInTurn(Drain(listening), truth, "listening");
  ExpectInTurn(Drain(other), truth, "other");
  ExpectInTurn(Drain(watching), truth, "watching");
}

// The watcher's process ends (C_Finalize, then exit) while a process is
// stopped holding the notify registry's lock, which its news of a token
// that just arrived waits for: the exit is over within the time the module
// gives its threads at exit, none of them is left running, and the others
// carry on once the stopped process is gone.
TEST_F(ConvergeProcessTest, AnExitWhileAStoppedProcessHoldsTheRegistryLockLeavesNoThread) {
  PeerProcess& watching = StartLogged();
  ASSERT_EQ("ok 1", watching.Command("watching 20000", 30000));

  PeerProcess holder;
  ASSERT_TRUE(holder.Spawn(RUNTIME_PEER_PATH, {}, sandbox_.PeerEnvironment()));
  const std::string lock = LockNameOf(ProcessNotifyName());
  ASSERT_EQ("ok 0", holder.Command("mutex-open " + lock, 60000));
  ASSERT_EQ("ok 0", holder.Command("mutex-lock " + lock, 60000));
  ASSERT_TRUE(holder.Kill(SIGSTOP));
  ASSERT_TRUE(holder.WaitUntilStopped(30000));

  // The watcher records the token and waits to send its news.
  PlugToken();
  ASSERT_EQ("ok", watching.Command("wait-present 1 20000", 30000));
  ASSERT_EQ("ok 0", watching.Command("finalize"));
  const Clock::time_point begun = Clock::now();
  ASSERT_TRUE(watching.Send("exit"));
  const int status = watching.Wait(60000);
  const auto took = Clock::now() - begun;
  Forget(watching);
  EXPECT_EQ(0, status);
  // Two seconds for the threads, two for each lock it gives up on, and a
  // loaded machine's slowness; the wait bound of the locks is 180 s.
  EXPECT_LT(took, std::chrono::seconds(20));
  const std::string log = Logged();
  EXPECT_EQ(std::string::npos, log.find("did not end")) << log;

  ASSERT_TRUE(holder.Kill(SIGKILL));
  holder.Wait();
  PeerProcess& next = StartProcess();
  EXPECT_EQ("ok 1", next.Command("watching 20000", 30000));
  EXPECT_EQ("ok 0 1", next.Command("slots 1"));
}

// Random bytes over the notify registry and the shared slot table: within
// seconds every running process and a new one list what the bus holds, and
// go on hearing of its changes.
TEST_F(ConvergeProcessTest, RandomBytesOverTheRegistryAndTheSlotTableAreMadeGood) {
  const uint32_t locationA = SimTokenProcess::UniqueLocationId();
  SimTokenProcess& a = TokenAt(locationA, "TokenA");
  std::vector<PeerProcess*> running = {&StartLogged(), &StartLogged(), &StartLogged()};
  ASSERT_EQ("ok 1", running[0]->Command("watching 20000", 30000));
  const std::string before = View(*running[2]);
  ASSERT_NE(std::string::npos, before.find(":TokenA:")) << before;

  std::mt19937 random(static_cast<unsigned>(getpid()));
  std::vector<unsigned char> noise(kNotifyRegistrySize);
  for (unsigned char& byte : noise) byte = static_cast<unsigned char>(random());
  {
    RawRegistry registry;
    ASSERT_TRUE(registry.Attached());
    registry.Overwrite(noise.data(), noise.size());
  }
  const int segment = shmget(IpcKeyForObject(SegmentNameOf(ShareSegmentName())), 0, 0);
  ASSERT_NE(-1, segment);
  auto* bytes = static_cast<unsigned char*>(shmat(segment, nullptr, 0));
  ASSERT_NE(reinterpret_cast<unsigned char*>(-1), bytes);
  // The slot table's records and the watch's record, behind its header.
  for (size_t i = 0; i < 8192; ++i)
    bytes[kShareBlockHeaderSize + i] = static_cast<unsigned char>(random());
  shmdt(bytes);

  // The running processes, and one that starts now, list A still.
  const std::string kept = AwaitFreshView({"TokenA"}, {});
  ASSERT_NE(std::string::npos, kept.find(":TokenA:")) << kept;
  for (PeerProcess* process : running) EXPECT_EQ(kept, AwaitView(*process, kept, kConvergeMs));

  // Changes after the damage reach everyone.
  TokenAt(SimTokenProcess::UniqueLocationId(), "TokenC");
  const std::string both = AwaitFreshView({"TokenA", "TokenC"}, {});
  ASSERT_NE(std::string::npos, both.find(":TokenC:")) << both;
  ASSERT_NE(std::string::npos, both.find(":TokenA:")) << both;
  for (PeerProcess* process : running) EXPECT_EQ(both, AwaitView(*process, both, kConvergeMs));
  ASSERT_TRUE(a.Stop());
  const std::string without = AwaitFreshView({"TokenC"}, {"TokenA"});
  ASSERT_EQ(std::string::npos, without.find(":TokenA:")) << without;
  for (PeerProcess* process : running)
    EXPECT_EQ(without, AwaitView(*process, without, kConvergeMs));

  const std::string log = Logged();
  EXPECT_NE(std::string::npos,
            log.find("the registry of the processes that use the module (" +
                     SegmentNameOf(ProcessNotifyName()) + ") was damaged"))
      << log;
  EXPECT_NE(std::string::npos, log.find("the shared slot table (" + SlotManagerBlockName() +
                                        ") was damaged: it is made anew"))
      << log;
}

// A token swapped in at the place of another while nobody watched, whose
// slot's lock a stopped process holds, takes a free slot whose lock is
// free, as any arriving token does: calls on it do not wait for the
// stopped process.
TEST_F(ConvergeProcessTest, ASwappedTokenTakesAFreeSlotWhoseLockIsFree) {
  const uint32_t location = SimTokenProcess::UniqueLocationId();
  SimTokenProcess& b = TokenAt(location, "TokenB");
  PeerProcess& watching = StartProcess();
  ASSERT_EQ("ok 1", watching.Command("watching 20000", 30000));
  PeerProcess& other = StartProcess();
  ASSERT_EQ("ok 0 1", other.Command("slots 1"));
  // Slot 2 is free, its lock too.
  SimTokenProcess& e = TokenAt(SimTokenProcess::UniqueLocationId(), "TokenE");
  const std::string withE = AwaitViewWhere(
      other, [](const std::string& view) { return view.find(" 2:TokenE:") != view.npos; },
      kSeenMs);
  ASSERT_EQ(0u, withE.find("1:TokenB:")) << withE;
  ASSERT_NE(std::string::npos, withE.find(" 2:TokenE:")) << withE;
  ASSERT_TRUE(e.Stop());
  const std::string withoutE = AwaitViewWhere(
      other, [](const std::string& view) { return view.find("TokenE") == view.npos; }, kSeenMs);
  ASSERT_EQ(0u, withoutE.find("1:TokenB:")) << withoutE;

  PeerProcess holder;
  ASSERT_TRUE(holder.Spawn(RUNTIME_PEER_PATH, {}, sandbox_.PeerEnvironment()));
  const std::string lock = SlotMutexName(1);
  ASSERT_EQ("ok 0", holder.Command("mutex-open " + lock, 60000));
  ASSERT_EQ("ok 0", holder.Command("mutex-lock " + lock, 60000));
  ASSERT_TRUE(holder.Kill(SIGSTOP));
  ASSERT_TRUE(holder.WaitUntilStopped(30000));

  ASSERT_TRUE(watching.Kill(SIGSTOP));
  ASSERT_TRUE(watching.WaitUntilStopped(30000));
  ASSERT_TRUE(b.Stop());
  TokenAt(location, "TokenD");
  // The other process takes the watch over and finds D where B was.
  const std::string view = AwaitViewStarting(other, "2:TokenD:", kSeenMs + kConvergeMs);
  EXPECT_EQ(0u, view.find("2:TokenD:")) << view;
  ASSERT_TRUE(watching.Kill(SIGCONT));
  EXPECT_EQ(view, AwaitView(watching, view, kConvergeMs));
  ASSERT_TRUE(holder.Kill(SIGKILL));
  holder.Wait();
}

}  // namespace
