// A host that loaded the module with dlopen ends while the module's threads
// (device monitor, notify listener) and its own threads are still running:
// it must end cleanly and at once, whichever way it ends, and leave nothing
// behind that keeps the other processes from getting their slot events.
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <random>
#include <thread>

#include "ipc_names.h"
#include "line_channel.h"
#include "process_fixture.h"

namespace {

constexpr int kLong = 20000;
// Hosts that exit while signing, one after another (fewer where a
// sanitizer makes every host many times slower: 100 took over 4 minutes
// with AddressSanitizer and its leak check on a loaded machine).
#if defined(__SANITIZE_THREAD__)
constexpr int kSigningExitRuns = 10;
#elif defined(__SANITIZE_ADDRESS__)
constexpr int kSigningExitRuns = 25;
#else
constexpr int kSigningExitRuns = 100;
#endif
constexpr int kShippedSigningExitRuns = 4;

// ThreadSanitizer cannot follow a child forked from a process with threads
// once the child starts threads of its own, as a child's own module does;
// the other builds run these cases.
#if defined(__SANITIZE_THREAD__)
#define VO_SKIP_UNDER_TSAN() GTEST_SKIP() << "ThreadSanitizer: a forked child that starts threads"
#else
#define VO_SKIP_UNDER_TSAN() (void)0
#endif

// This toolchain's AddressSanitizer takes no lock of its allocator across
// fork: a child forked while another thread of the host is inside malloc
// waits for good on the lock that thread held. The case whose host threads
// call the module without pause meets that now and then; the plain build,
// whose C library's malloc is ready for fork, runs it.
#if defined(__SANITIZE_ADDRESS__)
#define VO_SKIP_UNDER_ASAN() GTEST_SKIP() << "AddressSanitizer: a fork while other threads allocate"
#else
#define VO_SKIP_UNDER_ASAN() (void)0
#endif

class ExitProcessTest : public ProcessTest {
 protected:
  ExitProcessTest() {
    extraEnvironment_ = {std::string("VO_EXIT_MODULE=") + P11_TEST_MODULE,
                         "VO_TEST_MONITOR_PAUSE_MS=1000"};
  }

  PeerProcess& StartHost() { return StartProcess(true, P11_EXIT_PEER_PATH); }

  // The host is not asked to exit at the end: it ended by itself, with
  // status 0 and before the time-out. A sanitizer's report makes the
  // status another.
  void ExpectCleanEnd(PeerProcess& host) {
    EXPECT_EQ(0, host.Wait(kLong)) << "the host hung or did not end cleanly";
    for (auto it = peers_.begin(); it != peers_.end(); ++it) {
      if (it->get() == &host) {
        peers_.erase(it);
        break;
      }
    }
  }

  // Without the host that ended, the other process has its registration
  // alone, watches the bus and gets the next token, and a host started now
  // works with it. The next token gets slot 2 while slot 1 still has the
  // first; a first token pulled out while nobody watched is reported gone
  // by the process that takes over, and the next token gets its slot 1.
  void ExpectTheOthersCarryOn(PeerProcess& other, pid_t hostPid, bool firstGone = false) {
    EXPECT_FALSE(HasNotifyFifo(hostPid));
    EXPECT_EQ("ok 1", other.Command("processes"));
    ASSERT_EQ("ok 1", other.Command("watching 20000", 30000));
    if (firstGone) {
      ASSERT_EQ("ok", other.Command("wait-absent 1 60000", 70000))
          << "the first token is not reported gone";
    }
    const std::string slot = firstGone ? "1" : "2";
    PlugToken();
    EXPECT_EQ("ok", other.Command("wait-present " + slot + " 20000", 30000));
    PeerProcess& next = StartHost();
    EXPECT_EQ("ok", next.Command("token " + slot + " 20000", 30000));
    EXPECT_EQ("ok 0", next.Command("session " + slot));
  }

  bool HasNotifyFifo(pid_t pid) {
    struct stat info;
    return lstat(NotifyFifoPath(ProcessNotifyName(), static_cast<unsigned long>(pid)).c_str(),
                 &info) == 0;
  }
};

struct Ending {
  const char* name;
  // Commands the host runs after its start, each answered "ok".
  std::vector<const char*> before;
  // The command that ends it; "exit" returns from main.
  const char* last;
};

// Test names show the ending, not its bytes.
void PrintTo(const Ending& ending, std::ostream* out) { *out << ending.name; }

class HostEndingTest : public ExitProcessTest, public ::testing::WithParamInterface<Ending> {};

// The host watches the bus and has a token's session open when it ends;
// another process then takes over, has every token, and the processes
// started afterwards work as before.
TEST_P(HostEndingTest, EndsCleanlyAndLeavesTheOtherProcessesWorking) {
  const Ending& ending = GetParam();
  PeerProcess& host = StartHost();
  PeerProcess& other = StartProcess();
  ASSERT_EQ("ok 0", other.Command("watching 0"));
  PlugToken();
  ASSERT_EQ("ok", host.Command("token 1 20000", 30000));
  ASSERT_EQ("ok", other.Command("wait-present 1 20000", 30000));
  ASSERT_EQ("ok 0", host.Command("session 1"));
  for (const char* command : ending.before) {
    const std::string reply = host.Command(command, 30000);
    ASSERT_EQ("ok", reply.substr(0, 2)) << command << ": " << reply;
  }
  // Frames on their way to the host while it ends.
  ASSERT_EQ("ok", other.Command("post 1 6 0"));
  ASSERT_EQ("ok", other.Command("post 1 6 0"));
  const pid_t hostPid = host.Pid();
  ASSERT_TRUE(host.Send(ending.last));
  ExpectCleanEnd(host);
  ExpectTheOthersCarryOn(other, hostPid);
}

const Ending kEndings[] = {
    {"ReturnFromMain", {}, "exit"},
    {"ExitFromMain", {}, "leave main"},
    {"ExitFromAnotherThread", {}, "leave thread"},
    {"FinalizeUnloadAndReturn", {"finalize", "unload"}, "exit"},
    {"ReturnWhileThreadsWaitForSlotEvents", {"waiters 2"}, "exit"},
    {"ExitWhileThreadsCallTheModule", {"busy 4"}, "leave main"},
    {"ExitFromAnotherThreadWhileThreadsCall", {"busy 4", "waiters 1"}, "leave thread"},
};

INSTANTIATE_TEST_SUITE_P(Endings, HostEndingTest, ::testing::ValuesIn(kEndings),
                         [](const ::testing::TestParamInfo<Ending>& info) {
                           return std::string(info.param.name);
                         });

// A host exits from main, without C_Finalize, at a moment of chance while
// four of its threads sign and verify with a session key: every time the
// process ends with status 0, neither killed by a signal nor leaving a
// core. (The module's crypto library is never torn down under them.)
class SigningExitTest : public ExitProcessTest {
 protected:
  void RunHosts(int runs, const std::function<PeerProcess&()>& start) {
    PlugToken();
    std::mt19937 chance(std::random_device{}());
    std::uniform_int_distribution<int> delayUs(0, 20000);
    int crashed = 0;
    for (int run = 0; run < runs; ++run) {
      PeerProcess& host = start();
      ASSERT_EQ("ok", host.Command("token 1 20000", 30000)) << "run " << run;
      ASSERT_EQ("ok", host.Command("signers 1 4", 60000)) << "run " << run;
      std::this_thread::sleep_for(std::chrono::microseconds(delayUs(chance)));
      ASSERT_TRUE(host.Send("leave main"));
      const int status = host.Wait(kLong);
      if (status != 0) ++crashed;
      EXPECT_EQ(0, status) << "run " << run << ": signal "
                           << (WIFSIGNALED(status) ? WTERMSIG(status) : 0)
                           << (WCOREDUMP(status) ? " with a core" : "") << ", exit status "
                           << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
      Forget(host);
    }
    EXPECT_EQ(0, crashed) << "of " << runs << " runs";
  }

  // A host on the shipped module, which takes the installation's IPC names
  // and its user's home: it runs in an IPC namespace of its own, with the
  // test's directory as its home.
  PeerProcess& StartShippedHost() {
    peers_.emplace_back(new PeerProcess);
    PeerProcess& peer = *peers_.back();
    std::vector<std::string> environment = sandbox_.PeerEnvironment();
    environment.push_back("VO_SIMBUS_DIR=" + SimTokenProcess::BusDirectory(sandbox_));
    environment.push_back("VO_PANELKIT_WINDOWS=" + sandbox_.Directory() + "/no-window-program");
    environment.push_back(std::string("VO_EXIT_MODULE=") + P11_SHIPPED_MODULE);
    environment.push_back("HOME=" + sandbox_.Directory());
    EXPECT_TRUE(peer.Spawn("/usr/bin/unshare", {"unshare", "--ipc", P11_EXIT_PEER_PATH},
                           environment));
    EXPECT_EQ("ok 0", peer.Command("init", 30000));
    return peer;
  }
};

TEST_F(SigningExitTest, OfTheTestBuild) {
  extraEnvironment_.push_back("VO_TEST_MONITOR_PAUSE_MS=0");
  RunHosts(kSigningExitRuns, [this]() -> PeerProcess& { return StartHost(); });
}

// The shipped module waits its 3.4 seconds in every start: a few runs.
TEST_F(SigningExitTest, OfTheShippedModule) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can make an IPC namespace";
  RunHosts(kShippedSigningExitRuns, [this]() -> PeerProcess& { return StartShippedHost(); });
}

// The last process to end takes the notify channel (its registry and lock)
// and the monitor's start lock out of the system, also when it ends from
// another thread while its threads are in module calls.
TEST_F(ExitProcessTest, TheLastProcessTakesTheChannelAndTheStartLockAlong) {
  PeerProcess& host = StartHost();
  PlugToken();
  ASSERT_EQ("ok", host.Command("token 1 20000", 30000));
  ASSERT_EQ("ok", host.Command("busy 2", 30000));
  const std::string channel = ProcessNotifyName();
  ASSERT_NE(-1, shmget(IpcKeyForObject(SegmentNameOf(channel)), 0, 0));
  ASSERT_NE(-1, shmget(IpcKeyForObject(MonitorStartMutexName()), 0, 0));
  ASSERT_TRUE(host.Send("leave thread"));
  ExpectCleanEnd(host);
  EXPECT_EQ(-1, shmget(IpcKeyForObject(SegmentNameOf(channel)), 0, 0));
  EXPECT_EQ(-1, shmget(IpcKeyForObject(LockNameOf(channel)), 0, 0));
  EXPECT_EQ(-1, shmget(IpcKeyForObject(MonitorStartMutexName()), 0, 0));
}

// The test build names the PIN helper program from a constructor that runs
// while the module is loaded; a host that loads it with the program named
// starts it, uses a token and ends as any other.
TEST_F(ExitProcessTest, TheTestBuildLoadsWithTheHelperProgramNamed) {
  extraEnvironment_.push_back("VO_TEST_PINHELPER=" + sandbox_.Directory() + "/no-helper");
  PlugToken();
  PeerProcess& host = StartHost();
  ASSERT_EQ("ok", host.Command("token 1 20000", 30000));
  EXPECT_EQ("ok 0", host.Command("session 1"));
  EXPECT_EQ("ok 0", host.Command("finalize"));
}

// The host ends while one of its threads waits in a PIN window with the
// slot locked, and its notify listener and its monitor wait for that slot
// too (an event of another process, the token pulled out): neither is
// waited for long, and the window program ends with its host. (The removal
// the stuck monitor had not passed on is lost with the host, as with a
// watching process that is killed: the next watcher does not look for
// tokens that left meanwhile.)
TEST_F(ExitProcessTest, EndsWhileItsThreadsWaitForASlotThatAPinWindowHolds) {
  LineServer windows(sandbox_.Directory() + "/windows.sock");
  windowProgram_ = SCRIPTED_WINDOWS;
  extraEnvironment_.push_back("VO_SCRIPTED_WINDOWS_CONTROL=" + windows.Path());
  PeerProcess& host = StartHost();
  PeerProcess& other = StartProcess();
  ASSERT_EQ("ok 0", other.Command("watching 0"));
  SimTokenProcess& token = PlugToken();
  ASSERT_EQ("ok", host.Command("token 1 20000", 30000));
  ASSERT_EQ("ok", other.Command("wait-present 1 20000", 30000));

  ASSERT_EQ("ok", host.Command("login-dialog 1"));
  LineChannel program;
  ASSERT_TRUE(windows.Accept(&program, kLong));
  program.Send("ready");
  std::string line;
  ASSERT_TRUE(program.ReadLine(&line, kLong));
  ASSERT_EQ("open-verify 1 2052", line);
  // Initialisation done elsewhere: the host's listener reads the objects
  // again, under the slot lock.
  ASSERT_EQ("ok", other.Command("post 1 266 0"));
  ASSERT_TRUE(token.Stop());
  const pid_t hostPid = host.Pid();
  ASSERT_TRUE(host.Send("exit"));
  ExpectCleanEnd(host);
  ASSERT_TRUE(program.ReadLine(&line, kLong));
  EXPECT_EQ("eof", line);
  ExpectTheOthersCarryOn(other, hostPid, true);
}

// A child the host forked ends with exit(): the registration, the FIFO and
// the locks it inherited are the host's, which goes on getting its events
// and, when it watches the bus, watching it. A child that uses the module
// finds a fresh one of its own ("init": initialised, a session, finalised).
class ForkedChildTest : public ExitProcessTest,
                        public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    if (std::string(GetParam()) != "plain") VO_SKIP_UNDER_TSAN();
  }
};

TEST_P(ForkedChildTest, EndsAtOnceAndLeavesTheParentsRegistration) {
  PeerProcess& watching = StartProcess();
  PeerProcess& host = StartHost();
  ASSERT_EQ("ok 1", watching.Command("watching 20000", 30000));
  PlugToken();
  ASSERT_EQ("ok", host.Command("token 1 20000", 30000));
  ASSERT_EQ("ok 0", host.Command("session 1"));

  EXPECT_EQ("ok 0", host.Command(std::string("fork-exit ") + GetParam(), 30000));
  EXPECT_TRUE(HasNotifyFifo(host.Pid()));
  EXPECT_EQ("ok 2", watching.Command("processes"));
  // The next token reaches the host only through its own registration.
  PlugToken();
  EXPECT_EQ("ok", host.Command("token 2 20000", 30000));
}

TEST_P(ForkedChildTest, OfTheWatchingHostLeavesItWatching) {
  PeerProcess& host = StartHost();
  PeerProcess& other = StartProcess();
  ASSERT_EQ("ok 0", other.Command("watching 0"));
  PlugToken();
  ASSERT_EQ("ok", other.Command("wait-present 1 20000", 30000));

  EXPECT_EQ("ok 0", host.Command(std::string("fork-exit ") + GetParam(), 30000));
  EXPECT_EQ("ok 0", other.Command("watching 0"));
  PlugToken();
  EXPECT_EQ("ok", host.Command("token 2 20000", 30000));
  EXPECT_EQ("ok", other.Command("wait-present 2 20000", 30000));
}

INSTANTIATE_TEST_SUITE_P(Children, ForkedChildTest, ::testing::Values("plain", "call", "init"));

// Threads of the host are inside the module, holding its locks, when it
// forks: the child's own module starts all the same, and neither the host
// nor any other process waits for what the child inherited.
TEST_F(ExitProcessTest, AForkedChildStartsItsOwnModuleWhileTheHostsThreadsAreInside) {
  VO_SKIP_UNDER_TSAN();
  VO_SKIP_UNDER_ASAN();
  PeerProcess& watching = StartProcess();
  PeerProcess& host = StartHost();
  ASSERT_EQ("ok 1", watching.Command("watching 20000", 30000));
  PlugToken();
  ASSERT_EQ("ok", host.Command("token 1 20000", 30000));
  ASSERT_EQ("ok", host.Command("busy 4", 30000));
  for (int child = 0; child < 3; ++child)
    EXPECT_EQ("ok 0", host.Command("fork-exit init", 60000)) << "child " << child;
  EXPECT_TRUE(HasNotifyFifo(host.Pid()));
  // The children left; the host is registered as before.
  EXPECT_EQ("ok 2", watching.Command("processes"));
  PeerProcess& next = StartHost();
  EXPECT_EQ("ok", next.Command("token 1 20000", 30000));
  EXPECT_EQ("ok 0", next.Command("session 1"));
  PlugToken();
  EXPECT_EQ("ok", host.Command("token 2 20000", 30000));
  EXPECT_EQ("ok", next.Command("token 2 20000", 30000));
}

}  // namespace
