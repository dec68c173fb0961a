#include "process_notify.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "byte_helpers.h"
#include "captured_stream.h"
#include "ipc_names.h"
#include "ipc_sandbox.h"
#include "ipc_test_seams.h"
#include "notify_test_support.h"
#include "peer_process.h"
#include "process_identity.h"
#include "raw_notify_registry.h"

namespace {

bool PathExists(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0;
}

class ProcessNotifyTest : public ::testing::Test {
 protected:
  // A peer with an open channel, registered (listening) when asked.
  std::unique_ptr<PeerProcess> StartPeer(bool registered = true) {
    auto peer = std::make_unique<PeerProcess>();
    EXPECT_TRUE(peer->Spawn(RUNTIME_PEER_PATH, {}, sandbox_.PeerEnvironment()));
    EXPECT_EQ(peer->Command("notify-open"), "ok 0");
    if (registered) {
      EXPECT_EQ(peer->Command("notify-register"), "ok 0");
    }
    return peer;
  }

  void OpenChannel() {
    ASSERT_EQ(channel_.Open(ProcessNotifyName().c_str()), IPC_OK);
    channel_.SetCallback(&FrameLog::Record, &log_);
  }

  void OpenAndRegister() {
    OpenChannel();
    ASSERT_EQ(channel_.Register(), IPC_OK);
  }

  static std::string Send(PeerProcess& from, pid_t to, const std::string& text) {
    return from.Command("notify-send " + std::to_string(to) + " " + text);
  }

  IpcSandbox sandbox_;
  FrameLog log_;
  CProcessNotify channel_;
};

TEST_F(ProcessNotifyTest, BroadcastReachesEveryOtherProcessButNotTheSender) {
  OpenAndRegister();
  auto a = StartPeer();
  auto b = StartPeer();
  RawRegistry registry;
  ASSERT_TRUE(registry.Attached());
  std::vector<uint32_t> ids = {static_cast<uint32_t>(getpid()),
                               static_cast<uint32_t>(a->Pid()),
                               static_cast<uint32_t>(b->Pid())};
  EXPECT_EQ(registry.Ids(), ids);

  EXPECT_EQ(Send(*a, 0, "from-a"), "ok 0");
  ASSERT_TRUE(log_.WaitFor(1, 10000));
  EXPECT_EQ(b->Command("notify-wait 1 10000"), "ok 1");
  EXPECT_EQ(b->Command("notify-frame 0"), "ok from-a");

  // Frames reach a process in the order they were sent, so a frame of its
  // own would come before this one.
  EXPECT_EQ(Send(*b, 0, "from-b"), "ok 0");
  EXPECT_EQ(a->Command("notify-wait 1 10000"), "ok 1");
  EXPECT_EQ(a->Command("notify-frame 0"), "ok from-b");
  ASSERT_TRUE(log_.WaitFor(2, 10000));
  std::vector<std::string> expected = {"from-a", "from-b"};
  EXPECT_EQ(log_.All(), expected);

  const char text[] = "self";
  EXPECT_EQ(channel_.Send(getpid(), text, 4), IPC_BAD_ARG);
  EXPECT_EQ(channel_.Send(-1, text, 4), IPC_BAD_ARG);
  EXPECT_EQ(Send(*a, a->Pid(), "self"), "ok 3");
}

// Holds the first frame's callback until released.
struct GatedLog {
  FrameLog log;
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool open = false;

  static void Record(void* user, const unsigned char* payload) {
    auto* self = static_cast<GatedLog*>(user);
    {
      std::unique_lock<std::mutex> lock(self->mutex);
      self->entered = true;
      self->changed.notify_all();
      self->changed.wait(lock, [self] { return self->open; });
    }
    FrameLog::Record(&self->log, payload);
  }
  bool WaitEntered() {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), [this] { return entered; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex);
    open = true;
    changed.notify_all();
  }
};

TEST_F(ProcessNotifyTest, FramesSentWhileTheCallbackIsBusyAllArriveInOrder) {
  GatedLog gated;
  OpenAndRegister();
  channel_.SetCallback(&GatedLog::Record, &gated);
  auto peer = StartPeer();
  EXPECT_EQ(Send(*peer, getpid(), "one"), "ok 0");
  ASSERT_TRUE(gated.WaitEntered());
  EXPECT_EQ(Send(*peer, getpid(), "two"), "ok 0");
  EXPECT_EQ(Send(*peer, 0, "three"), "ok 0");
  gated.Open();
  ASSERT_TRUE(gated.log.WaitFor(3, 10000));
  std::vector<std::string> expected = {"one", "two", "three"};
  EXPECT_EQ(gated.log.All(), expected);
  channel_.SetCallback(nullptr, nullptr);
}

TEST_F(ProcessNotifyTest, LargestFrameArrivesWholeAndOneByteMoreIsRefused) {
  OpenAndRegister();
  auto peer = StartPeer();
  pid_t me = getpid();
  EXPECT_EQ(peer->Command("notify-send-pattern " + std::to_string(me) + " 2048 5"), "ok 0");
  EXPECT_EQ(peer->Command("notify-send-pattern " + std::to_string(me) + " 2049 6"), "ok 3");
  EXPECT_EQ(peer->Command("notify-send-pattern " + std::to_string(me) + " 1 7"), "ok 0");
  ASSERT_TRUE(log_.WaitFor(2, 10000));
  std::vector<std::string> expected = {PatternPayload(2048, 5), PatternPayload(1, 7)};
  EXPECT_EQ(log_.All(), expected);

  std::string big = PatternPayload(2049, 8);
  EXPECT_EQ(channel_.Send(peer->Pid(), big.data(), 2049), IPC_BAD_ARG);
  EXPECT_EQ(channel_.Send(peer->Pid(), big.data(), 0), IPC_BAD_ARG);
  EXPECT_EQ(channel_.Send(peer->Pid(), nullptr, 1), IPC_BAD_ARG);
  EXPECT_EQ(channel_.Send(peer->Pid(), big.data(), 2048), IPC_OK);
  EXPECT_EQ(peer->Command("notify-wait 1 10000"), "ok 1");
  EXPECT_EQ(peer->Command("notify-frame 0"), "ok " + big.substr(0, 2048));
}

TEST_F(ProcessNotifyTest, KilledPeerIsDroppedWhileTheOthersKeepReceiving) {
  OpenAndRegister();
  auto a = StartPeer();
  auto b = StartPeer();
  auto c = StartPeer();
  RawRegistry registry;
  ASSERT_EQ(registry.Count(), 4u);
  pid_t killed = b->Pid();
  std::string killedFifo = NotifyFifoPath(ProcessNotifyName(), static_cast<unsigned long>(killed));
  ASSERT_TRUE(PathExists(killedFifo));
  ASSERT_TRUE(b->Kill(SIGKILL));
  b->Wait();

  ASSERT_EQ(channel_.Send(0, "after", 5), IPC_OK);
  EXPECT_EQ(a->Command("notify-wait 1 10000"), "ok 1");
  EXPECT_EQ(c->Command("notify-wait 1 10000"), "ok 1");
  EXPECT_EQ(a->Command("notify-frame 0"), "ok after");
  EXPECT_EQ(c->Command("notify-frame 0"), "ok after");
  std::vector<uint32_t> ids = {static_cast<uint32_t>(getpid()), static_cast<uint32_t>(a->Pid()),
                               static_cast<uint32_t>(c->Pid())};
  EXPECT_EQ(registry.Ids(), ids);
  EXPECT_FALSE(PathExists(killedFifo));

  // The survivors still reach each other and this process.
  EXPECT_EQ(Send(*c, 0, "still"), "ok 0");
  ASSERT_TRUE(log_.WaitFor(1, 10000));
  EXPECT_EQ(a->Command("notify-wait 2 10000"), "ok 2");
}

TEST_F(ProcessNotifyTest, CountingNeverDropsALiveProcess) {
  OpenChannel();
  auto a = StartPeer();
  auto b = StartPeer();
  // A live process that has not started listening yet.
  auto quiet = StartPeer(false);
  // A process that is gone, and ids no process can have.
  auto gone = StartPeer();
  pid_t gonePid = gone->Pid();
  gone->Kill(SIGKILL);
  gone->Wait();
  RawRegistry registry;
  registry.Append(static_cast<uint32_t>(quiet->Pid()));
  registry.Append(0);
  registry.Append(0xFFFFFFFFu);

  std::vector<uint32_t> live = {static_cast<uint32_t>(a->Pid()), static_cast<uint32_t>(b->Pid()),
                                static_cast<uint32_t>(quiet->Pid())};
  for (int round = 0; round < 25; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(channel_.Send(a->Pid(), "tick", 4), IPC_OK);
    ASSERT_EQ(channel_.Send(b->Pid(), "tick", 4), IPC_OK);
    uint32_t count = 0;
    ASSERT_EQ(channel_.CountLiveProcesses(&count), IPC_OK);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(registry.Ids(), live);
  }
  EXPECT_FALSE(PathExists(NotifyFifoPath(ProcessNotifyName(), static_cast<unsigned long>(gonePid))));
  EXPECT_EQ(a->Command("notify-wait 25 10000"), "ok 25");
  EXPECT_EQ(channel_.CountLiveProcesses(nullptr), IPC_BAD_ARG);
}

TEST_F(ProcessNotifyTest, CountWithNoLiveProcessRemovesEveryFifoOfTheChannel) {
  OpenChannel();
  auto a = StartPeer();
  auto b = StartPeer();
  std::vector<std::string> fifos = {
      NotifyFifoPath(ProcessNotifyName(), static_cast<unsigned long>(a->Pid())),
      NotifyFifoPath(ProcessNotifyName(), static_cast<unsigned long>(b->Pid()))};
  a->Kill(SIGKILL);
  b->Kill(SIGKILL);
  a->Wait();
  b->Wait();
  // Something else in the directory that is not a FIFO of this channel.
  std::string other = NotifyFifoDirectory() + "unrelated_00000001";
  ASSERT_EQ(mkfifo(other.c_str(), 0600), 0);
  uint32_t count = 7;
  ASSERT_EQ(channel_.CountLiveProcesses(&count), IPC_OK);
  EXPECT_EQ(count, 0u);
  for (const std::string& fifo : fifos) EXPECT_FALSE(PathExists(fifo)) << fifo;
  EXPECT_TRUE(PathExists(other));
  EXPECT_EQ(channel_.GetProcessCount(), 0);
}

// A registered process that ended leaves its entry; once another process
// has its id, the entry must not pass for it: counting and sending drop it.
// The same id with the start time of the process that has it is that
// process, and stays.
TEST_F(ProcessNotifyTest, AnEntryWhoseIdAnotherProcessHasNowIsDropped) {
  OpenChannel();
  PeerProcess unrelated;
  ASSERT_TRUE(unrelated.Spawn("/bin/sleep", {"600"}, {}));
  const uint32_t pid = static_cast<uint32_t>(unrelated.Pid());
  const uint64_t start = ProcessStartTime(unrelated.Pid());
  ASSERT_NE(start, 0u);
  struct Case {
    const char* what;
    uint64_t start;
    bool live;
  };
  const Case cases[] = {{"the process that has the id", start, true},
                        {"one that started before it", start - 1, false},
                        {"one that started after it", start + 100000, false},
                        {"a start time not known", 0, true}};
  RawRegistry registry;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    registry.SetCount(0);
    registry.Append(pid, c.start);
    uint32_t count = 7;
    ASSERT_EQ(channel_.CountLiveProcesses(&count), IPC_OK);
    EXPECT_EQ(count, c.live ? 1u : 0u);
    EXPECT_EQ(registry.Ids(), c.live ? std::vector<uint32_t>{pid} : std::vector<uint32_t>{});
  }

  // A sender drops it too, and the others still hear the frame.
  registry.SetCount(0);
  ASSERT_EQ(channel_.Register(), IPC_OK);
  auto peer = StartPeer();
  registry.Append(pid, start - 1);
  ASSERT_EQ(channel_.Send(0, "past", 4), IPC_OK);
  EXPECT_EQ(peer->Command("notify-wait 1 10000"), "ok 1");
  std::vector<uint32_t> ids = {static_cast<uint32_t>(getpid()),
                               static_cast<uint32_t>(peer->Pid())};
  EXPECT_EQ(registry.Ids(), ids);
}

// A module process that ended while its parent has not collected it yet (a
// zombie) still answers kill(pid, 0) and has its start time, but reads no
// frame: every sender spent its probes on it, with the slot's lock held,
// and it kept the segments alive, for as long as its parent let it be.
TEST_F(ProcessNotifyTest, AnEntryOfAProcessThatEndedAndWasNotCollectedIsDropped) {
  OpenChannel();
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) _exit(0);
  // Until the child has ended; it is not collected before the end.
  std::string stat;
  for (int attempt = 0; attempt < 2000; ++attempt) {
    std::ifstream file("/proc/" + std::to_string(child) + "/stat");
    std::getline(file, stat);
    const size_t close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') break;
    usleep(5000);
  }
  const uint32_t pid = static_cast<uint32_t>(child);
  const uint64_t start = ProcessStartTime(child);
  EXPECT_NE(start, 0u) << stat;
  EXPECT_FALSE(IsSameLiveProcess(pid, start));
  EXPECT_FALSE(IsSameLiveProcess(pid, 0));

  RawRegistry registry;
  registry.SetCount(0);
  registry.Append(pid, start);
  uint32_t count = 7;
  ASSERT_EQ(channel_.CountLiveProcesses(&count), IPC_OK);
  EXPECT_EQ(count, 0u);
  EXPECT_TRUE(registry.Ids().empty());

  ASSERT_EQ(channel_.Register(), IPC_OK);
  auto peer = StartPeer();
  registry.Append(pid, start);
  ASSERT_EQ(channel_.Send(0, "gone", 4), IPC_OK);
  EXPECT_EQ(peer->Command("notify-wait 1 10000"), "ok 1");
  const std::vector<uint32_t> ids = {static_cast<uint32_t>(getpid()),
                                     static_cast<uint32_t>(peer->Pid())};
  EXPECT_EQ(registry.Ids(), ids);
  int status = 0;
  EXPECT_EQ(waitpid(child, &status, 0), child);
}

// A registry another build made in its own layout (4096 bytes of bare ids):
// refused, never read as this layout's, and left as it is while a process
// has it attached (this one here, named in the log); made anew once nobody
// has. A registry of this layout, as such a build reads it, has a count it
// refuses.
TEST_F(ProcessNotifyTest, ARegistryOfAnotherLayoutIsRefusedWhileUsedAndMadeAnewOnceNot) {
  const int32_t key = IpcKeyForObject(SegmentNameOf(ProcessNotifyName()));
  const int id = shmget(key, 4096, IPC_CREAT | IPC_EXCL | 0600);
  ASSERT_NE(id, -1);
  auto* bytes = static_cast<unsigned char*>(shmat(id, nullptr, 0));
  ASSERT_NE(bytes, reinterpret_cast<unsigned char*>(-1));
  StoreUInt32(bytes + 2048, 1);
  StoreUInt32(bytes + 2052, static_cast<uint32_t>(getpid()));
  {
    CProcessNotify channel;
    CapturedStream log(STDERR_FILENO);
    EXPECT_EQ(channel.Open(ProcessNotifyName().c_str()), IPC_BAD_ARG);
    const std::string logged = log.Take();
    EXPECT_NE(logged.find("is another build's, still used by " + DescribeProcess(getpid()) +
                          ": end the programs that loaded another version"),
              std::string::npos)
        << logged;
    EXPECT_FALSE(channel.IsOpen());
  }
  EXPECT_EQ(shmget(key, 0, 0), id);
  EXPECT_EQ(LoadUInt32(bytes + 2048), 1u);
  EXPECT_EQ(LoadUInt32(bytes + 2052), static_cast<uint32_t>(getpid()));
  shmdt(bytes);

  {
    CapturedStream log(STDERR_FILENO);
    OpenAndRegister();
    const std::string logged = log.Take();
    EXPECT_NE(logged.find("4096 bytes) was another build's, and no process uses it any more"),
              std::string::npos)
        << logged;
  }
  EXPECT_NE(shmget(key, 0, 0), id);
  struct shmid_ds status;
  EXPECT_EQ(-1, shmctl(id, IPC_STAT, &status)) << "the earlier one is gone";
  RawRegistry registry;
  ASSERT_TRUE(registry.Attached());
  EXPECT_GT(registry.WordAt(2048), 500u) << "where such a build reads its count";
  EXPECT_EQ(registry.Ids(), std::vector<uint32_t>{static_cast<uint32_t>(getpid())});
}

TEST_F(ProcessNotifyTest, UnregisterLowersTheCountOnlyForAnIdThatIsThere) {
  OpenAndRegister();
  auto a = StartPeer();
  EXPECT_EQ(channel_.GetProcessCount(), 2);
  pid_t absent = a->Pid() + 100000;
  EXPECT_EQ(channel_.Unregister(absent), IPC_OK);
  EXPECT_EQ(channel_.GetProcessCount(), 2);
  EXPECT_EQ(channel_.Unregister(a->Pid()), IPC_OK);
  EXPECT_EQ(channel_.GetProcessCount(), 1);
  EXPECT_EQ(channel_.Unregister(a->Pid()), IPC_OK);
  EXPECT_EQ(channel_.GetProcessCount(), 1);
  RawRegistry registry;
  std::vector<uint32_t> ids = {static_cast<uint32_t>(getpid())};
  EXPECT_EQ(registry.Ids(), ids);
}

TEST_F(ProcessNotifyTest, UnregisterEndsTheListenerAndRegisterStartsItAgain) {
  OpenAndRegister();
  EXPECT_EQ(channel_.Register(), IPC_EXISTS);
  std::string fifo = channel_.FifoPath();
  ASSERT_TRUE(PathExists(fifo));
  ASSERT_EQ(channel_.Unregister(0), IPC_OK);
  EXPECT_FALSE(channel_.IsRegistered());
  EXPECT_FALSE(PathExists(fifo));
  EXPECT_EQ(channel_.GetProcessCount(), 0);

  ASSERT_EQ(channel_.Register(), IPC_OK);
  auto peer = StartPeer();
  EXPECT_EQ(Send(*peer, getpid(), "back"), "ok 0");
  ASSERT_TRUE(log_.WaitFor(1, 10000));
  EXPECT_EQ(log_.All(), std::vector<std::string>{"back"});
}

TEST_F(ProcessNotifyTest, HostUmaskIsLeftAloneAndTheFifoIsPrivate) {
  for (mode_t mask : {mode_t(0277), mode_t(027), mode_t(0)}) {
    SCOPED_TRACE(mask);
    mode_t previous = umask(mask);
    int rc = -1;
    std::string fifo;
    {
      CProcessNotify channel;
      ASSERT_EQ(channel.Open(ProcessNotifyName().c_str()), IPC_OK);
      rc = channel.Register();
      fifo = channel.FifoPath();
      struct stat info;
      ASSERT_EQ(lstat(fifo.c_str(), &info), 0);
      EXPECT_TRUE(S_ISFIFO(info.st_mode));
      EXPECT_EQ(info.st_mode & 07777, 0600u);
      EXPECT_EQ(info.st_uid, geteuid());
    }
    EXPECT_EQ(umask(previous), mask) << "the channel changed the host's umask";
    EXPECT_EQ(rc, IPC_OK);
    EXPECT_FALSE(PathExists(fifo));
  }
  struct stat info;
  std::string mine = NotifyFifoDirectory();
  mine.pop_back();
  ASSERT_EQ(lstat(mine.c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  EXPECT_EQ(info.st_uid, geteuid());
}

// A variable of the environment for one test (also for its peers).
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::string& value) : name_(name) {
    if (const char* previous = getenv(name)) previous_.reset(new std::string(previous));
    setenv(name, value.c_str(), 1);
  }
  ~ScopedVariable() {
    if (previous_) {
      setenv(name_, previous_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::unique_ptr<std::string> previous_;
};

// No other user can make or plant the directory there, as one can below
// the root in /tmp that all users share. It is the one in the home
// directory, whatever runtime directory the session has: processes of the
// user started in another session, or in none, find each other's FIFOs.
TEST_F(ProcessNotifyTest, FifosLiveInTheUsersHomeWhateverTheRuntimeDirectory) {
  const std::string runtime = sandbox_.Directory() + "/run";
  const std::string home = sandbox_.Directory() + "/home";
  ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
  ScopedVariable variable("XDG_RUNTIME_DIR", runtime);
  ScopedVariable homeVariable("HOME", home);
  SetUserIpcDirectoryForTests("");  // the system's places, as a shipped module has them
  const std::string directory = home + "/.skavlon/skavlon_fifo/";
  ASSERT_EQ(NotifyFifoDirectory(), directory);

  OpenAndRegister();
  EXPECT_EQ(channel_.FifoPath().compare(0, directory.size(), directory), 0) << channel_.FifoPath();
  struct stat info;
  ASSERT_EQ(lstat((home + "/.skavlon/skavlon_fifo").c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  // A process of the same user without a runtime directory finds this
  // one's FIFO by the same rule.
  PeerProcess peer;
  ASSERT_TRUE(peer.Spawn(RUNTIME_PEER_PATH, {},
                         {"VO_TEST_IPC_PREFIX=" + sandbox_.Prefix(),
                          "VO_TEST_IPC_LOG=" + sandbox_.CreationLog(), "XDG_RUNTIME_DIR"}));
  ASSERT_EQ(peer.Command("notify-open"), "ok 0");
  ASSERT_EQ(peer.Command("notify-register"), "ok 0");
  EXPECT_EQ(Send(peer, getpid(), "found"), "ok 0");
  ASSERT_TRUE(log_.WaitFor(1, 10000));
  EXPECT_EQ(log_.All(), std::vector<std::string>{"found"});
  ASSERT_EQ(channel_.Send(peer.Pid(), "back", 4), IPC_OK);
  EXPECT_EQ(peer.Command("notify-wait 1 10000"), "ok 1");
  EXPECT_EQ(peer.Command("notify-close"), "ok 0");
  channel_.Close();
  EXPECT_NE(lstat((runtime + "/skavlon_fifo").c_str(), &info), 0) << "made in the runtime directory";
  SetUserIpcDirectoryForTests(sandbox_.Directory());
}

// Whatever sits at the FIFOs' directory's name must be a directory of this
// user's own; anything else is refused, named in the log, and nothing is
// made through it.
TEST_F(ProcessNotifyTest, UnsafeFifoDirectoriesAreRefused) {
  std::string mine = NotifyFifoDirectory();
  mine.pop_back();
  const std::string root = mine;
  std::string elsewhere = sandbox_.Directory() + "/elsewhere";
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
  struct Case {
    const char* what;
    std::function<void()> prepare;
    const char* logged;
  };
  std::vector<Case> cases = {
      {"own directory is a link",
       [&] { ASSERT_EQ(symlink(elsewhere.c_str(), mine.c_str()), 0); }, "a link of uid "},
      {"own directory is a file",
       [&] {
         int fd = open(mine.c_str(), O_CREAT | O_WRONLY, 0600);
         ASSERT_GE(fd, 0);
         close(fd);
       },
       "a file of uid "},
  };
  if (geteuid() == 0) {
    cases.push_back({"own directory belongs to another user",
                     [&] {
                       ASSERT_EQ(mkdir(mine.c_str(), 0700), 0);
                       ASSERT_EQ(chown(mine.c_str(), 65534, 65534), 0);
                     },
                     "a directory of uid 65534"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RemoveTree(root);
    c.prepare();
    CProcessNotify channel;
    ASSERT_EQ(channel.Open(ProcessNotifyName().c_str()), IPC_OK);
    CapturedStream log(STDERR_FILENO);
    EXPECT_EQ(channel.Register(), IPC_SYS_FAILED);
    const std::string logged = log.Take();
    EXPECT_NE(logged.find("refused FIFO directory that is not this user's " + mine + ": " +
                          c.logged),
              std::string::npos)
        << logged;
    EXPECT_FALSE(channel.IsRegistered());
    EXPECT_EQ(channel.GetProcessCount(), 0);
  }
  // Nothing was made through the links.
  std::vector<std::string> leftovers;
  if (DIR* dir = opendir(elsewhere.c_str())) {
    while (struct dirent* entry = readdir(dir))
      if (entry->d_name[0] != '.') leftovers.push_back(entry->d_name);
    closedir(dir);
  }
  EXPECT_TRUE(leftovers.empty());
}

TEST_F(ProcessNotifyTest, SenderNeverWritesIntoSomethingThatIsNotAFifo) {
  OpenAndRegister();
  auto quiet = StartPeer(false);
  RawRegistry registry;
  registry.Append(static_cast<uint32_t>(quiet->Pid()));
  std::string path = NotifyFifoPath(ProcessNotifyName(), static_cast<unsigned long>(quiet->Pid()));
  int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  close(fd);
  EXPECT_EQ(channel_.Send(0, "data", 4), IPC_OK);
  struct stat info;
  ASSERT_EQ(lstat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_size, 0);
  EXPECT_EQ(registry.Count(), 2u) << "a live process stays registered";
}

// A count that cannot be, or a registry that is not marked as of this
// layout: made anew (empty, with a line in the log) by the next step that
// reads it, and every registered process enters itself again at its
// listener's next tick. While another process has it attached, the count
// of live processes is not 0 meanwhile.
TEST_F(ProcessNotifyTest, ADamagedRegistryIsMadeAnewAndTheProcessesEnterThemselvesAgain) {
  OpenAndRegister();
  auto peer = StartPeer();
  RawRegistry registry;
  struct Case {
    uint32_t mark;
    uint32_t count;
  };
  size_t heard = 0;
  for (const Case& c : {Case{kNotifyRegistryMark, 501u}, Case{kNotifyRegistryMark, 0xFFFFFFFFu},
                        Case{0, 0}, Case{kNotifyRegistryMark + 1, 3}}) {
    SCOPED_TRACE(testing::Message() << c.mark << " " << c.count);
    registry.SetMark(c.mark);
    registry.SetCount(c.count);
    uint32_t live = 0;
    CapturedStream log(STDERR_FILENO);
    EXPECT_EQ(channel_.CountLiveProcesses(&live), IPC_OK);
    EXPECT_EQ(1u, live) << "the peer still has it attached";
    const std::string logged = log.Take();
    EXPECT_NE(logged.find("was damaged"), std::string::npos) << logged;
    EXPECT_EQ(kNotifyRegistryMark, registry.Mark());
    // Both enter themselves again within a tick or two.
    std::vector<uint32_t> ids;
    for (int attempt = 0; attempt < 200; ++attempt) {
      ids = registry.Ids();
      std::sort(ids.begin(), ids.end());
      if (ids.size() == 2) break;
      usleep(50000);
    }
    std::vector<uint32_t> both = {static_cast<uint32_t>(getpid()),
                                  static_cast<uint32_t>(peer->Pid())};
    std::sort(both.begin(), both.end());
    EXPECT_EQ(both, ids);
    EXPECT_EQ(Send(*peer, getpid(), "after"), "ok 0");
    ASSERT_TRUE(log_.WaitFor(++heard, 10000));
  }
}

TEST_F(ProcessNotifyTest, AFullRegistryIsRefused) {
  OpenChannel();
  RawRegistry registry;
  // 500 live ids: no room for this process.
  registry.SetMark(kNotifyRegistryMark);
  registry.SetCount(0);
  for (int k = 0; k < 500; ++k) registry.Append(1);
  EXPECT_EQ(channel_.Register(), IPC_TABLE_FULL);
  EXPECT_FALSE(channel_.IsRegistered());
  EXPECT_FALSE(PathExists(channel_.FifoPath()));
  EXPECT_EQ(registry.Count(), 500u);
  registry.SetCount(499);
  EXPECT_EQ(channel_.Register(), IPC_OK);
  EXPECT_EQ(registry.Count(), 500u);
  EXPECT_EQ(registry.Ids().back(), static_cast<uint32_t>(getpid()));
}

TEST_F(ProcessNotifyTest, OpenCodesAndTheRegistryGoesWithTheLastProcess) {
  CProcessNotify channel;
  EXPECT_EQ(channel.Open(nullptr), IPC_BAD_ARG);
  EXPECT_EQ(channel.Open(""), IPC_BAD_ARG);
  EXPECT_EQ(channel.Register(), IPC_NOT_OPEN);
  EXPECT_EQ(channel.Send(0, "x", 1), IPC_NOT_OPEN);
  ASSERT_EQ(channel.Open(ProcessNotifyName().c_str()), IPC_OK);
  EXPECT_EQ(channel.Open(ProcessNotifyName().c_str()), IPC_EXISTS);
  {
    RawRegistry registry;
    ASSERT_TRUE(registry.Attached());
    EXPECT_EQ(registry.Count(), 0u);
  }
  auto peer = StartPeer(false);
  EXPECT_EQ(channel.Close(), IPC_OK);
  EXPECT_TRUE(RawRegistry().Attached()) << "removed while a peer has it open";
  EXPECT_EQ(peer->Command("notify-close"), "ok 0");
  EXPECT_FALSE(RawRegistry().Attached());
  // Open again after removal creates it afresh.
  ASSERT_EQ(channel.Open(ProcessNotifyName().c_str()), IPC_OK);
  EXPECT_EQ(channel.GetProcessCount(), 0);
}

TEST_F(ProcessNotifyTest, LeftoversOfAnEarlierProcessWithTheSameIdAreReplaced) {
  OpenChannel();
  // An entry and a file at the FIFO path left by a dead process that had
  // this process's id.
  RawRegistry registry;
  const uint64_t start = ProcessStartTime(getpid());
  registry.Append(static_cast<uint32_t>(getpid()), start - 1);
  ASSERT_EQ(mkdir(NotifyFifoDirectory().c_str(), 0700), 0);
  int fd = open(channel_.FifoPath().c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "old", 3), 3);
  close(fd);

  ASSERT_EQ(channel_.Register(), IPC_OK);
  EXPECT_EQ(registry.Ids(), std::vector<uint32_t>{static_cast<uint32_t>(getpid())})
      << "the id must not be entered twice";
  EXPECT_EQ(registry.StartOf(1), start);
  struct stat info;
  ASSERT_EQ(lstat(channel_.FifoPath().c_str(), &info), 0);
  EXPECT_TRUE(S_ISFIFO(info.st_mode));
  auto peer = StartPeer();
  EXPECT_EQ(Send(*peer, 0, "once"), "ok 0");
  EXPECT_EQ(Send(*peer, 0, "twice"), "ok 0");
  ASSERT_TRUE(log_.WaitFor(2, 10000));
  std::vector<std::string> expected = {"once", "twice"};
  EXPECT_EQ(log_.All(), expected);
}

TEST_F(ProcessNotifyTest, RegistryLockWithoutItsSegmentIsRepaired) {
  // A creator that died between making the lock and the segment.
  CProcessMutex orphan;
  ASSERT_EQ(orphan.Create(LockNameOf(ProcessNotifyName())), IPC_OK);
  ASSERT_FALSE(RawRegistry().Attached());
  OpenAndRegister();
  RawRegistry registry;
  ASSERT_TRUE(registry.Attached());
  EXPECT_EQ(registry.Ids(), std::vector<uint32_t>{static_cast<uint32_t>(getpid())});
}

TEST_F(ProcessNotifyTest, ListenerSurvivesBytesThatAreNoFrame) {
  OpenAndRegister();
  auto peer = StartPeer();
  int fifo = open(channel_.FifoPath().c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(fifo, 0);
  const unsigned char tooLong[] = {0x88, 0x13, 0, 0, 'x', 'y'};  // 5000 announced
  const unsigned char empty[] = {0, 0, 0, 0};
  for (const auto& bytes : {std::vector<unsigned char>(tooLong, tooLong + sizeof tooLong),
                            std::vector<unsigned char>(empty, empty + sizeof empty)}) {
    ASSERT_EQ(write(fifo, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    // Wait until the listener has taken the bytes out of the FIFO.
    int unread = 1;
    for (int i = 0; i < 10000 && unread > 0; ++i) {
      ASSERT_EQ(ioctl(fifo, FIONREAD, &unread), 0);
      if (unread > 0) usleep(1000);
    }
    ASSERT_EQ(unread, 0);
    EXPECT_EQ(Send(*peer, getpid(), "good"), "ok 0");
  }
  close(fifo);
  ASSERT_TRUE(log_.WaitFor(2, 10000));
  std::vector<std::string> expected = {"good", "good"};
  EXPECT_EQ(log_.All(), expected);
}

TEST_F(ProcessNotifyTest, ProcessesStartingTogetherAllGetIn) {
  // Commands go to every peer before any answer is read, so the opens,
  // creates and registrations race each other.
  std::vector<std::unique_ptr<PeerProcess>> peers(6);
  for (auto& peer : peers) {
    peer = std::make_unique<PeerProcess>();
    ASSERT_TRUE(peer->Spawn(RUNTIME_PEER_PATH, {}, sandbox_.PeerEnvironment()));
  }
  for (const char* command : {"notify-open", "notify-register"}) {
    SCOPED_TRACE(command);
    for (auto& peer : peers) ASSERT_TRUE(peer->Send(command));
    for (auto& peer : peers) {
      std::string reply;
      ASSERT_TRUE(peer->ReadLine(&reply, 10000));
      EXPECT_EQ(reply, "ok 0");
    }
  }
  RawRegistry registry;
  std::vector<uint32_t> ids = registry.Ids();
  std::sort(ids.begin(), ids.end());
  std::vector<uint32_t> expected;
  for (auto& peer : peers) expected.push_back(static_cast<uint32_t>(peer->Pid()));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ids, expected);

  // Everybody broadcasts at once; everybody hears the five others.
  for (size_t i = 0; i < peers.size(); ++i)
    ASSERT_TRUE(peers[i]->Send("notify-send 0 p" + std::to_string(i)));
  for (auto& peer : peers) {
    std::string reply;
    ASSERT_TRUE(peer->ReadLine(&reply, 10000));
    EXPECT_EQ(reply, "ok 0");
  }
  for (auto& peer : peers) EXPECT_EQ(peer->Command("notify-wait 5 10000"), "ok 5");
}

TEST(WriteWithoutSigpipe, VanishedReaderGivesAnErrorInsteadOfTheSignal) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  errno = 0;
  EXPECT_EQ(WriteWithoutSigpipe(fds[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0) << "a SIGPIPE was left pending";
  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  EXPECT_EQ(sigismember(&mask, SIGPIPE), 0) << "the thread's mask was not restored";
  close(fds[1]);
}

}  // namespace
