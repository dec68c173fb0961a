// One token pulled out and plugged in again at the same place, over and
// over, while two processes call on its slot and the machine is busy: the
// processes hear of each change late and in between, release and make the
// slot's shared caches, and must neither crash nor lose the token.
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "client_fixture.h"

namespace {

// Busy threads, so that the processes run as on a loaded machine.
class CpuLoad {
 public:
  explicit CpuLoad(unsigned threads) {
    for (unsigned i = 0; i < threads; ++i)
      threads_.emplace_back([this] {
        volatile unsigned long spin = 0;
        while (!stop_.load(std::memory_order_relaxed)) spin = spin + 1;
      });
  }
  ~CpuLoad() {
    stop_ = true;
    for (std::thread& thread : threads_) thread.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// A reply of the process once it starts with the words, polled.
std::string AwaitReply(PeerProcess& process, const std::string& command,
                       const std::string& start) {
  std::string reply;
  for (int attempt = 0; attempt < 400; ++attempt) {
    reply = process.Command(command, 30000);
    if (reply.compare(0, start.size(), start) == 0) break;
    usleep(50000);
  }
  return reply;
}

using ReplugProcessTest = ClientTest;

TEST_F(ReplugProcessTest, ATokenPluggedInAgainAndAgainAtOnePlaceStaysUsableInEveryProcess) {
  SimTokenProcess& token = PlugToken();
  PeerProcess& watching = Client();
  PeerProcess& other = Client();
  const CK_SLOT_ID slot = TokenSlot(other);
  const std::string s = std::to_string(slot);
  ASSERT_EQ(slot, TokenSlot(watching));
  // Read through the caches: what each process must find again at the end.
  const std::string before = other.Command("tokeninfo " + s);
  ASSERT_EQ(0u, before.find("ok 0 ")) << before;

  {
    CpuLoad load(4);
    ASSERT_EQ("ok", watching.Command("churn " + s));
    ASSERT_EQ("ok", other.Command("churn " + s));
    // Mostly quicker than the processes follow, now and then slow enough
    // for both to connect the token before it goes again.
    for (int round = 0; round < 30; ++round) {
      ASSERT_EQ("ok", token.Control("unplug"));
      usleep(1000 * (round * 7 % 8));
      ASSERT_EQ("ok", token.Control("plug"));
      usleep(1000 * (round % 3 == 2 ? 120 : round * 13 % 21));
    }
    for (PeerProcess* process : {&watching, &other}) {
      const std::string stopped = process->Command("churn-stop", 60000);
      EXPECT_EQ(0u, stopped.find("ok ")) << stopped;
    }
  }

  // A second token: once a process has it, the watching process has dealt
  // with every change of the first before it.
  PlugToken();
  for (PeerProcess* process : {&watching, &other}) {
    const std::string slots = AwaitReply(*process, "slots 1", "ok 0 2 ");
    EXPECT_EQ(0u, slots.find("ok 0 2 ")) << slots;
    EXPECT_NE(std::string::npos, slots.find(" " + s)) << slots;
    EXPECT_EQ(before, process->Command("tokeninfo " + s, 30000));
  }
  // The process that does not watch goes first, so that no other takes
  // over watching while it ends.
  EndProcess(other);
}

// A session opened before the token was pulled answered CKR_OK after it
// came back, and went on with the login on whatever token was in the slot.
TEST_F(ReplugProcessTest, ThePulledTokensSessionsEndInEveryProcessAndItsReturnStartsAfresh) {
  SimTokenProcess& token = PlugToken();
  PeerProcess& watching = Client();
  PeerProcess& other = Client();
  const CK_SLOT_ID slot = TokenSlot(other);
  const std::string s = std::to_string(slot);
  struct Opened {
    PeerProcess* process;
    std::string readOnly, readWrite;
  };
  std::vector<Opened> opened;
  for (PeerProcess* process : {&watching, &other}) {
    opened.push_back({process, std::to_string(Open(*process, slot, false)),
                      std::to_string(Open(*process, slot, true))});
    ASSERT_EQ(Rv(CKR_OK), process->Command("login " + opened.back().readWrite + " 1 12345678"));
    ASSERT_EQ(0u, process->Command("tokencounts " + s).find("ok 0 2 1 "));
  }

  ASSERT_EQ("ok", token.Control("unplug"));
  for (const Opened& o : opened) {
    EXPECT_EQ("ok 0 6", AwaitReply(*o.process, "slotinfo " + s, "ok 0 6"));
    EXPECT_EQ(Rv(CKR_SESSION_HANDLE_INVALID) + " 0 0",
              o.process->Command("sessinfo " + o.readOnly));
  }
  ASSERT_EQ("ok", token.Control("plug"));
  for (const Opened& o : opened) {
    PeerProcess& process = *o.process;
    EXPECT_EQ(0u, AwaitReply(process, "tokencounts " + s, "ok 0 ").find("ok 0 0 0 "));
    EXPECT_EQ(Rv(CKR_SESSION_HANDLE_INVALID) + " 0 0", process.Command("sessinfo " + o.readWrite));
    EXPECT_EQ(Rv(CKR_SESSION_HANDLE_INVALID), process.Command("logout " + o.readWrite));
    EXPECT_EQ(Rv(CKR_SESSION_HANDLE_INVALID), process.Command("close " + o.readOnly));
    // The token came back with nobody logged in.
    const std::string fresh = std::to_string(Open(process, slot, true));
    EXPECT_EQ("ok 0 2 6", process.Command("sessinfo " + fresh));
    EXPECT_EQ(0u, process.Command("tokencounts " + s).find("ok 0 1 1 "));
  }
  EndProcess(other);
}

}  // namespace
