#include "process_mutex.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "ipc_names.h"
#include "ipc_sandbox.h"
#include "ipc_test_seams.h"
#include "peer_process.h"
#include "process_value.h"
#include "system_calls.h"

using namespace std::chrono_literals;

namespace {

// Runs the call in a forked child; its exit status (-1 when it could not).
template <typename Call>
int ExitStatusOfChild(Call call) {
  const pid_t child = fork();
  if (child == -1) return -1;
  if (child == 0) _exit(call());
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// A shorter wait bound for one test.
class LockWaitBound {
 public:
  explicit LockWaitBound(uint32_t ms) { SetProcessLockWaitForTests(ms); }
  ~LockWaitBound() { SetProcessLockWaitForTests(0); }
};

// Adds one to the shared number under the lock, read and written apart
// (with a yield between now and then); false when the lock was not had.
bool AddUnderLock(CProcessMutex& mutex, CProcessValue& value, long round) {
  if (mutex.Lock() != IPC_OK) return false;
  const uint32_t seen = value.Get();
  if (round % 64 == 0) std::this_thread::yield();
  value.Set(seen + 1);
  mutex.Unlock();
  return true;
}

// Waits until some thread waits for the lock to come free.
bool SomeoneWaitsOn(const CProcessMutex& mutex) {
  for (int i = 0; i < 2000; ++i) {
    if (mutex.WaitingForTests() > 0) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

class ProcessMutexTest : public ::testing::Test {
 protected:
  void SetUp() override { name_ = IpcName("_test_mtx"); }

  void StartPeer(PeerProcess& peer) {
    ASSERT_TRUE(peer.Spawn(RUNTIME_PEER_PATH, {}, sandbox_.PeerEnvironment()));
    ASSERT_EQ(peer.Command("mutex-open " + name_), "ok 0");
  }

  // The lock made here and a peer that has it open.
  void CreateWithPeer(CProcessMutex& mutex, PeerProcess& peer) {
    ASSERT_EQ(mutex.Create(name_), IPC_OK);
    StartPeer(peer);
  }

  IpcSandbox sandbox_;
  std::string name_;
};

TEST_F(ProcessMutexTest, OpenCreateAndClosedCodes) {
  CProcessMutex mutex;
  EXPECT_EQ(mutex.Lock(), IPC_NOT_OPEN);
  EXPECT_EQ(mutex.Unlock(), IPC_NOT_OPEN);
  EXPECT_EQ(mutex.Open(name_), IPC_ABSENT);
  EXPECT_EQ(mutex.Create(""), IPC_BAD_ARG);
  EXPECT_EQ(mutex.Open(""), IPC_BAD_ARG);
  EXPECT_EQ(mutex.Create(name_), IPC_OK);

  CProcessMutex second;
  EXPECT_EQ(second.Create(name_), IPC_EXISTS);
  EXPECT_FALSE(second.IsOpen());
  EXPECT_EQ(second.Open(name_), IPC_OK);
  EXPECT_EQ(second.SegmentId(), mutex.SegmentId());
  EXPECT_EQ(CProcessMutex::Remove(""), IPC_BAD_ARG);
  CProcessValue value;
  EXPECT_EQ(value.OpenOrCreate(name_), IPC_BAD_ARG) << "a value under a lock's key";
  EXPECT_FALSE(value.IsOpen());
}

TEST_F(ProcessMutexTest, CreatedLockIsPrivateToItsUser) {
  CProcessMutex mutex;
  ASSERT_EQ(mutex.Create(name_), IPC_OK);
  struct shmid_ds status;
  ASSERT_EQ(shmctl(mutex.SegmentId(), IPC_STAT, &status), 0);
  EXPECT_EQ(status.shm_perm.mode & 0777, 0600);
  EXPECT_EQ(status.shm_perm.__key, IpcKeyForObject(name_));
  EXPECT_EQ(status.shm_perm.uid, geteuid());
}

// A lock, a value or a semaphore set under this user's key that another
// user could have made first, or that others may change.
TEST_F(ProcessMutexTest, AnObjectOthersCouldOperateOnIsNotUsed) {
  struct Case {
    const char* what;
    int mode;
    uid_t owner;
  };
  std::vector<Case> cases = {{"open to every user", 0666, geteuid()},
                             {"open to the group", 0660, geteuid()}};
  // Only root can hand an object to another user.
  if (geteuid() == 0) cases.push_back({"owned by another user", 0600, 65534});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = IpcName(std::string("_planted_") + std::to_string(c.mode) + "_" +
                                     std::to_string(c.owner) + "_mtx");
    // A real lock, then opened up as another user could have left it.
    CProcessMutex planted;
    ASSERT_EQ(planted.Create(name), IPC_OK);
    struct shmid_ds lockStatus;
    ASSERT_EQ(shmctl(planted.SegmentId(), IPC_STAT, &lockStatus), 0);
    lockStatus.shm_perm.mode = static_cast<unsigned short>(c.mode);
    lockStatus.shm_perm.uid = c.owner;
    ASSERT_EQ(shmctl(planted.SegmentId(), IPC_SET, &lockStatus), 0);
    CProcessMutex mutex;
    EXPECT_EQ(mutex.Open(name), IPC_BAD_ARG);
    EXPECT_FALSE(mutex.IsOpen());
    EXPECT_EQ(mutex.Lock(), IPC_NOT_OPEN);
    EXPECT_NE(OpenOrCreateProcessMutex(mutex, name), IPC_OK);
    EXPECT_FALSE(mutex.IsOpen());
    EXPECT_EQ(CProcessMutex::Remove(name), IPC_OK);
    EXPECT_EQ(shmctl(planted.SegmentId(), IPC_STAT, &lockStatus), 0)
        << "a lock that is not ours was removed";
    EXPECT_EQ(planted.TryLock(), IPC_OK) << "the planted lock was taken";
    EXPECT_EQ(planted.Unlock(), IPC_OK);

    const std::string valueName = name + "_value";
    CProcessValue made;
    ASSERT_EQ(made.OpenOrCreate(valueName), IPC_OK);
    made.Set(7);
    const int valueId = shmget(IpcKeyForObject(valueName), 0, 0);
    ASSERT_NE(valueId, -1);
    struct shmid_ds valueStatus;
    ASSERT_EQ(shmctl(valueId, IPC_STAT, &valueStatus), 0);
    valueStatus.shm_perm.mode = static_cast<unsigned short>(c.mode);
    valueStatus.shm_perm.uid = c.owner;
    ASSERT_EQ(shmctl(valueId, IPC_SET, &valueStatus), 0);
    CProcessValue opened;
    EXPECT_EQ(opened.OpenOrCreate(valueName), IPC_BAD_ARG);
    EXPECT_EQ(opened.Get(), 0u);
    opened.Set(1);
    EXPECT_EQ(made.Get(), 7u) << "the planted value was changed";

    // Made under this user's key the way another user could make it first.
    const std::string setName = name + "_set";
    const int32_t key = IpcKeyForObject(setName);
    const int id = semget(key, 1, IPC_CREAT | IPC_EXCL | c.mode);
    ASSERT_NE(id, -1);
    NoteIpcObjectCreated('s', key, id);
    if (c.owner != geteuid()) {
      struct semid_ds status;
      ASSERT_EQ(semctl(id, 0, IPC_STAT, &status), 0);
      status.sem_perm.uid = c.owner;
      ASSERT_EQ(semctl(id, 0, IPC_SET, &status), 0);
    }
    EXPECT_EQ(OpenNamedSemaphore(setName), -1);
    EXPECT_EQ(semctl(id, 0, GETVAL), 0) << "the planted set was operated on";
  }
}

TEST_F(ProcessMutexTest, PeerWaitsForTheOwnersLastRecursiveUnlock) {
  CProcessMutex mutex;
  ASSERT_EQ(mutex.Create(name_), IPC_OK);
  PeerProcess peer;
  StartPeer(peer);

  ASSERT_EQ(mutex.Lock(), IPC_OK);
  ASSERT_EQ(mutex.Lock(), IPC_OK);
  EXPECT_EQ(peer.Command("mutex-trylock " + name_), "ok 5");

  ASSERT_TRUE(peer.Send("mutex-lock " + name_));
  std::string reply;
  EXPECT_FALSE(peer.ReadLine(&reply, 200)) << "peer got the lock while it was held";
  ASSERT_EQ(mutex.Unlock(), IPC_OK);
  EXPECT_FALSE(peer.ReadLine(&reply, 200)) << "released by the first of two unlocks";
  ASSERT_EQ(mutex.Unlock(), IPC_OK);
  ASSERT_TRUE(peer.ReadLine(&reply, 5000));
  EXPECT_EQ(reply, "ok 0");

  EXPECT_EQ(mutex.TryLock(), IPC_SYS_FAILED);
  EXPECT_EQ(peer.Command("mutex-unlock " + name_), "ok 0");
  EXPECT_EQ(mutex.TryLock(), IPC_OK);
  EXPECT_EQ(mutex.Unlock(), IPC_OK);
}

// The system calls are counted in a child process that has the lock open.
TEST_F(ProcessMutexTest, AnUncontendedTakeAndReleaseAndReentryMakeNoSystemCall) {
  CProcessMutex mutex;
  PeerProcess peer;
  CreateWithPeer(mutex, peer);
  const std::vector<long> calls = SystemCallsBetweenMarks([&] {
    // Once before counting, for what a sanitizer sets up on first sight.
    bool ok = mutex.Lock() == IPC_OK && mutex.Unlock() == IPC_OK;
    MarkSystemCalls();
    ok = mutex.Lock() == IPC_OK && ok;
    MarkSystemCalls();
    ok = mutex.Lock() == IPC_OK && ok;
    MarkSystemCalls();
    ok = mutex.Unlock() == IPC_OK && ok;
    MarkSystemCalls();
    ok = mutex.Unlock() == IPC_OK && ok;
    MarkSystemCalls();
    ok = mutex.TryLock() == IPC_OK && mutex.Unlock() == IPC_OK && ok;
    MarkSystemCalls();
    return ok;
  });
  EXPECT_EQ(calls, (std::vector<long>{0, 0, 0, 0, 0}))
      << "take, re-entry, inner release, last release, try and release";

  // What the counted calls did, seen by another process.
  ASSERT_EQ(mutex.Lock(), IPC_OK);
  ASSERT_EQ(mutex.Lock(), IPC_OK);
  ASSERT_EQ(mutex.Unlock(), IPC_OK);
  EXPECT_EQ(peer.Command("mutex-trylock " + name_), "ok 5") << "still held once";
  ASSERT_EQ(mutex.Unlock(), IPC_OK);
  EXPECT_EQ(peer.Command("mutex-trylock " + name_), "ok 0");
  EXPECT_EQ(peer.Command("mutex-unlock " + name_), "ok 0");
}

// Opening a lock that exists asks for it, checks whose it is and attaches
// it (once per process), and waits for nothing: a removal reaches the
// other processes through such opens. Each open first takes the user's
// key lock and reads the name's round (the directory, the secret's file,
// its flock and release, the round's file), eleven calls. A shared value
// reads and writes without a system call.
TEST_F(ProcessMutexTest, OpeningAnExistingLockAsksAttachesOnceAndWaitsForNothing) {
  PeerProcess peer;
  ASSERT_TRUE(peer.Spawn(RUNTIME_PEER_PATH, {}, sandbox_.PeerEnvironment()));
  ASSERT_EQ(peer.Command("mutex-create " + name_), "ok 0");
  // A set only ever written with SETVAL, which leaves its operation time 0.
  const std::string markName = IpcName("_test_chg");
  const int mark = CreateNamedSemaphore(markName);
  ASSERT_NE(mark, -1);
  ASSERT_EQ(WriteSemaphoreValue(mark, 1), IPC_OK);
  const std::string valueName = IpcName("_test_value");
  CProcessValue made;
  ASSERT_EQ(made.OpenOrCreate(valueName), IPC_OK);
  made.Set(1);

  const std::vector<long> calls = SystemCallsBetweenMarks([&] {
    CProcessMutex first;
    CProcessMutex second;
    CProcessValue value;
    MarkSystemCalls();
    bool ok = first.Open(name_) == IPC_OK;
    MarkSystemCalls();
    ok = second.Open(name_) == IPC_OK && ok;
    MarkSystemCalls();
    ok = OpenNamedSemaphore(markName) == mark && ok;
    MarkSystemCalls();
    ok = value.OpenOrCreate(valueName) == IPC_OK && ok;
    MarkSystemCalls();
    ok = value.Get() == 1 && ok;
    value.Set(2);
    MarkSystemCalls();
    return ok && first.SegmentId() == second.SegmentId();
  });
  EXPECT_EQ(calls, (std::vector<long>{16, 15, 15, 15, 0}))
      << "open and attach, open of a lock attached already, semaphore set, value, its use";
  EXPECT_EQ(made.Get(), 2u) << "the child's write";
}

TEST_F(ProcessMutexTest, AStoppedHolderIsWaitedForOnlyUpToTheBoundAndTheNextLockTriesAgain) {
  LockWaitBound bound(300);
  CProcessMutex mutex;
  PeerProcess peer;
  CreateWithPeer(mutex, peer);
  ASSERT_EQ(peer.Command("mutex-lock " + name_), "ok 0");
  ASSERT_TRUE(peer.Kill(SIGSTOP));
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(mutex.Lock(), IPC_NOT_OPEN);
  EXPECT_GE(std::chrono::steady_clock::now() - before, 300ms) << "gave up before the bound";
  EXPECT_EQ(mutex.Lock(), IPC_NOT_OPEN);
  EXPECT_EQ(mutex.LockWithin(50), IPC_NOT_OPEN);
  EXPECT_FALSE(mutex.IsOwnedByCaller());
  EXPECT_EQ(mutex.TryLock(), IPC_SYS_FAILED) << "a wait that gave up took nothing";
  EXPECT_EQ(mutex.WaitingForTests(), 0u);

  ASSERT_TRUE(peer.Kill(SIGCONT));
  EXPECT_EQ(peer.Command("mutex-unlock " + name_), "ok 0");
  EXPECT_EQ(mutex.Lock(), IPC_OK);
  EXPECT_EQ(peer.Command("mutex-trylock " + name_), "ok 5");
  EXPECT_EQ(mutex.Unlock(), IPC_OK);

  // A holder stopped for good and then killed: the system frees the lock.
  ASSERT_EQ(peer.Command("mutex-lock " + name_), "ok 0");
  ASSERT_TRUE(peer.Kill(SIGSTOP));
  EXPECT_EQ(mutex.Lock(), IPC_NOT_OPEN);
  ASSERT_TRUE(peer.Kill(SIGKILL));
  peer.Wait();
  EXPECT_EQ(mutex.Lock(), IPC_OK);
  EXPECT_EQ(mutex.Unlock(), IPC_OK);
}

// The watching process removes a device's lock with the token; processes
// that did not hear of it still have the lock attached.
TEST_F(ProcessMutexTest, ALockThatWasRemovedIsFoundOrMadeAgainByTheNextLock) {
  CProcessMutex mutex;
  ASSERT_EQ(mutex.Create(name_), IPC_OK);
  const int removed = mutex.SegmentId();
  PeerProcess peer;
  StartPeer(peer);
  ASSERT_EQ(mutex.Destroy(), IPC_OK);

  EXPECT_EQ(peer.Command("mutex-lock " + name_), "ok 0") << "made again";
  CProcessMutex again;
  ASSERT_EQ(again.Open(name_), IPC_OK);
  EXPECT_NE(again.SegmentId(), removed);
  EXPECT_EQ(again.TryLock(), IPC_SYS_FAILED) << "the peer holds the lock made again";
  EXPECT_EQ(peer.Command("mutex-unlock " + name_), "ok 0");
  EXPECT_EQ(again.TryLock(), IPC_OK);

  // Removed while this process holds it, and made anew by the peer.
  ASSERT_EQ(peer.Command("mutex-destroy " + name_), "ok 0");
  EXPECT_EQ(again.Unlock(), IPC_OK) << "the hold on the removed lock ends";
  ASSERT_EQ(peer.Command("mutex-create " + name_), "ok 0");
  ASSERT_EQ(peer.Command("mutex-lock " + name_), "ok 0");
  EXPECT_EQ(again.TryLock(), IPC_SYS_FAILED);
  EXPECT_EQ(peer.Command("mutex-unlock " + name_), "ok 0");
  EXPECT_EQ(again.Lock(), IPC_OK);
  EXPECT_EQ(again.Unlock(), IPC_OK);
}

// A thread holds the lock that goes; another thread of the process finds
// the lock again, made and held by a peer, and waits. The first thread's
// release belongs to the lock that went and must not free the peer's.
TEST_F(ProcessMutexTest, AReleaseOfARemovedLockLeavesTheLockMadeAgainAlone) {
  CProcessMutex mutex;
  PeerProcess peer;
  CreateWithPeer(mutex, peer);
  ASSERT_EQ(mutex.Lock(), IPC_OK);
  ASSERT_EQ(peer.Command("mutex-destroy " + name_), "ok 0");
  ASSERT_EQ(peer.Command("mutex-create " + name_), "ok 0");
  ASSERT_EQ(peer.Command("mutex-lock " + name_), "ok 0");
  CProcessMutex probe;
  ASSERT_EQ(probe.Open(name_), IPC_OK);

  std::atomic<int> rc{-1};
  std::thread waiter([&] {
    rc = mutex.Lock();
    if (rc == IPC_OK) mutex.Unlock();
  });
  ASSERT_TRUE(SomeoneWaitsOn(probe));
  EXPECT_EQ(mutex.Unlock(), IPC_OK);
  EXPECT_EQ(probe.TryLock(), IPC_SYS_FAILED) << "the peer's hold was released";
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(rc.load(), -1) << "two holders at once";
  EXPECT_EQ(peer.Command("mutex-unlock " + name_), "ok 0");
  waiter.join();
  EXPECT_EQ(rc.load(), IPC_OK);
}

TEST_F(ProcessMutexTest, UnlockByAThreadThatDoesNotOwnChangesNothing) {
  CProcessMutex mutex;
  ASSERT_EQ(mutex.Create(name_), IPC_OK);
  PeerProcess peer;
  StartPeer(peer);
  ASSERT_EQ(mutex.Lock(), IPC_OK);
  int rc = -1;
  std::thread([&] { rc = mutex.Unlock(); }).join();
  EXPECT_EQ(rc, IPC_OK);
  EXPECT_EQ(peer.Command("mutex-trylock " + name_), "ok 5");
  // A non-owner process's unlock is just as harmless.
  EXPECT_EQ(peer.Command("mutex-unlock " + name_), "ok 0");
  EXPECT_EQ(peer.Command("mutex-trylock " + name_), "ok 5");
  ASSERT_EQ(mutex.Unlock(), IPC_OK);
  EXPECT_EQ(peer.Command("mutex-trylock " + name_), "ok 0");
}

TEST_F(ProcessMutexTest, KilledHolderReleasesTheLock) {
  CProcessMutex mutex;
  ASSERT_EQ(mutex.Create(name_), IPC_OK);
  PeerProcess peer;
  StartPeer(peer);
  ASSERT_EQ(peer.Command("mutex-lock " + name_), "ok 0");
  ASSERT_EQ(peer.Command("mutex-lock " + name_), "ok 0");
  EXPECT_EQ(mutex.TryLock(), IPC_SYS_FAILED);

  std::atomic<int> rc{-1};
  std::atomic<bool> release{false};
  std::thread waiter([&] {
    rc = mutex.Lock();
    while (!release) std::this_thread::sleep_for(1ms);
    if (rc == IPC_OK) mutex.Unlock();
  });
  ASSERT_TRUE(SomeoneWaitsOn(mutex));
  EXPECT_EQ(rc.load(), -1);
  ASSERT_TRUE(peer.Kill(SIGKILL));
  peer.Wait();
  for (int i = 0; i < 2000 && rc.load() == -1; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(rc.load(), IPC_OK);
  // The waiter thread owns it now, and alone.
  PeerProcess other;
  StartPeer(other);
  EXPECT_EQ(other.Command("mutex-trylock " + name_), "ok 5");
  release = true;
  waiter.join();
  EXPECT_EQ(other.Command("mutex-trylock " + name_), "ok 0");
  EXPECT_EQ(other.Command("mutex-unlock " + name_), "ok 0");
}

// Holder and waiter are both other processes; the holder is killed in the
// middle of its work.
TEST_F(ProcessMutexTest, AHolderKilledWithSigkillReleasesTheLockToAWaiterInAnotherProcess) {
  CProcessMutex mutex;
  ASSERT_EQ(mutex.Create(name_), IPC_OK);
  PeerProcess holder;
  PeerProcess waiter;
  StartPeer(holder);
  StartPeer(waiter);
  ASSERT_EQ(holder.Command("mutex-lock " + name_), "ok 0");
  ASSERT_TRUE(waiter.Send("mutex-lock " + name_));
  ASSERT_TRUE(SomeoneWaitsOn(mutex));
  std::string reply;
  EXPECT_FALSE(waiter.ReadLine(&reply, 100)) << reply;
  ASSERT_TRUE(holder.Kill(SIGKILL));
  holder.Wait();
  ASSERT_TRUE(waiter.ReadLine(&reply, 10000));
  EXPECT_EQ(reply, "ok 0");
  EXPECT_EQ(mutex.TryLock(), IPC_SYS_FAILED) << "the waiter holds it";
  EXPECT_EQ(waiter.Command("mutex-unlock " + name_), "ok 0");
  EXPECT_EQ(mutex.TryLock(), IPC_OK);
  EXPECT_EQ(mutex.Unlock(), IPC_OK);
}

// Processes and threads add to one shared number, read and written apart,
// under the lock: no addition is lost.
TEST_F(ProcessMutexTest, ProcessesAndThreadsThatCountUnderTheLockLoseNoCount) {
  constexpr int kPeers = 4;
  constexpr int kThreads = 2;
  constexpr long kTimes = 20000;
  const std::string valueName = IpcName("_count_value");
  CProcessValue value;
  ASSERT_EQ(value.OpenOrCreate(valueName), IPC_OK);
  CProcessMutex mutex;
  ASSERT_EQ(mutex.Create(name_), IPC_OK);
  PeerProcess peers[kPeers];
  for (PeerProcess& peer : peers) {
    StartPeer(peer);
    ASSERT_TRUE(peer.Send("mutex-count " + name_ + " " + valueName + " " +
                          std::to_string(kTimes)));
  }
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (long i = 0; i < kTimes; ++i) {
        if (!AddUnderLock(mutex, value, i)) {
          ++failures;
          return;
        }
      }
    });
  for (std::thread& thread : threads) thread.join();
  for (PeerProcess& peer : peers) {
    std::string reply;
    ASSERT_TRUE(peer.ReadLine(&reply, 120000));
    EXPECT_EQ(reply, "ok 0");
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(value.Get(), static_cast<uint32_t>((kPeers + kThreads) * kTimes));
}

// A holder that takes the lock again at once after each release keeps it
// only for a while: a waiter in another process gets its turn while the
// holder goes on.
TEST_F(ProcessMutexTest, AWaiterGetsItsTurnFromAHolderThatTakesTheLockAgainAndAgain) {
  const std::string valueName = IpcName("_hammer_value");
  CProcessValue value;
  ASSERT_EQ(value.OpenOrCreate(valueName), IPC_OK);
  CProcessMutex mutex;
  PeerProcess peer;
  CreateWithPeer(mutex, peer);
  ASSERT_TRUE(peer.Send("mutex-hammer " + name_ + " " + valueName));
  std::string started;
  ASSERT_TRUE(peer.ReadLine(&started, 30000)) << "the peer did not answer";
  ASSERT_EQ(started, "hammering") << "the peer did not start";

  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(mutex.Lock(), IPC_OK);
    mutex.Unlock();
  }
  value.Set(2);
  std::string reply;
  ASSERT_TRUE(peer.ReadLine(&reply, 120000));
  EXPECT_EQ(reply, "ok stopped") << "the waiter had the lock only after the holder gave up";
}

// A forked child has the parent's objects and the id of the parent's
// thread that forked, but none of its locks.
TEST_F(ProcessMutexTest, AForkedChildDoesNotOwnTheParentsLock) {
  CProcessMutex mutex;
  PeerProcess peer;
  CreateWithPeer(mutex, peer);
  ASSERT_EQ(mutex.Lock(), IPC_OK);
  EXPECT_EQ(ExitStatusOfChild([&] {
              if (mutex.IsOwnedByCaller()) return 1;
              if (mutex.TryLock() != IPC_SYS_FAILED) return 2;
              mutex.Unlock();
              return 0;
            }),
            0);
  EXPECT_EQ(peer.Command("mutex-trylock " + name_), "ok 5") << "the child released the lock";
  ASSERT_EQ(mutex.Unlock(), IPC_OK);
  // A child takes the lock for itself once the parent lets go.
  EXPECT_EQ(ExitStatusOfChild([&] {
              if (mutex.Lock() != IPC_OK) return 1;
              return mutex.Unlock() == IPC_OK ? 0 : 2;
            }),
            0);
  EXPECT_EQ(peer.Command("mutex-trylock " + name_), "ok 0");
  EXPECT_EQ(peer.Command("mutex-unlock " + name_), "ok 0");
}

// Stack room for threads that are to have the same pthread_t: the thread
// library keeps a thread's descriptor on its stack, so every thread made
// on one stack gets the same id.
class FixedStack {
 public:
  FixedStack() : storage_(kSize + kAlign) {}
  // Runs the call on a thread of its own on this stack and waits for it to
  // end; the thread's id, 0 when none could be made.
  template <typename Call>
  pthread_t Run(Call call) {
    struct Frame {
      Call* call;
      pthread_t self;
    } frame = {&call, 0};
    const uintptr_t at = reinterpret_cast<uintptr_t>(storage_.data());
    void* base = storage_.data() + (kAlign - at % kAlign) % kAlign;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstack(&attributes, base, kSize);
    pthread_t thread;
    const int rc = pthread_create(
        &thread, &attributes,
        [](void* argument) -> void* {
          Frame* f = static_cast<Frame*>(argument);
          f->self = pthread_self();
          (*f->call)();
          return nullptr;
        },
        &frame);
    pthread_attr_destroy(&attributes);
    if (rc != 0) return 0;
    pthread_join(thread, nullptr);
    return frame.self;
  }

 private:
  static constexpr size_t kSize = 8 << 20;
  static constexpr size_t kAlign = 64 << 10;
  std::vector<char> storage_;
};

// A thread that ends holding the lock leaves it as a process that dies
// would; a later thread with the same pthread_t is not its owner, and it
// and another process never hold the lock at once.
TEST_F(ProcessMutexTest, AThreadThatEndsHoldingTheLockLeavesItToOneTakerAtATime) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer counts a lock left by a thread that ended as still held";
#endif
  constexpr long kTimes = 20000;
  constexpr long kPeerTimes = 200000;
  const std::string valueName = IpcName("_ended_value");
  CProcessValue value;
  ASSERT_EQ(value.OpenOrCreate(valueName), IPC_OK);
  CProcessMutex mutex;
  PeerProcess peer;
  CreateWithPeer(mutex, peer);
  FixedStack stack;

  const pthread_t ended = stack.Run([&] { EXPECT_EQ(mutex.Lock(), IPC_OK); });
  ASSERT_NE(ended, pthread_t());
  ASSERT_FALSE(mutex.IsOwnedByCaller());
  ASSERT_EQ(peer.Command("mutex-trylock " + name_), "ok 0") << "the ended thread's hold is over";

  // The same id, while the peer holds the lock: neither owner nor let in.
  const pthread_t again = stack.Run([&] {
    EXPECT_FALSE(mutex.IsOwnedByCaller());
    EXPECT_EQ(mutex.TryLock(), IPC_SYS_FAILED);
    EXPECT_EQ(mutex.Unlock(), IPC_OK);
  });
  ASSERT_TRUE(pthread_equal(again, ended));
  EXPECT_EQ(peer.Command("mutex-trylock " + name_), "ok 0") << "still the peer's";
  EXPECT_EQ(peer.Command("mutex-unlock " + name_), "ok 0");
  EXPECT_EQ(peer.Command("mutex-unlock " + name_), "ok 0");

  // Threads on that stack count beside the peer, each ending with the lock
  // held: two holders at once would lose counts.
  ASSERT_TRUE(
      peer.Send("mutex-count " + name_ + " " + valueName + " " + std::to_string(kPeerTimes)));
  // The shared value is the peer's only sign that it counts: looked at until
  // it moves, for as long as a loaded machine may take to start the peer.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (value.Get() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  ASSERT_NE(value.Get(), 0u) << "the peer did not start counting";
  constexpr int kRounds = 8;
  long counted = 0;
  for (int round = 0; round < kRounds; ++round)
    stack.Run([&] {
      for (long i = 0; i < kTimes / kRounds && AddUnderLock(mutex, value, i); ++i) ++counted;
      EXPECT_EQ(mutex.Lock(), IPC_OK);
    });
  std::string reply;
  ASSERT_TRUE(peer.ReadLine(&reply, 120000));
  EXPECT_EQ(reply, "ok 0");
  EXPECT_EQ(counted, kTimes);
  EXPECT_EQ(value.Get(), static_cast<uint32_t>(kPeerTimes + kTimes));
  EXPECT_EQ(peer.Command("mutex-trylock " + name_), "ok 0") << "nobody holds it";
  EXPECT_EQ(peer.Command("mutex-unlock " + name_), "ok 0");
}

void NoteSignal(int) {}

TEST_F(ProcessMutexTest, SignalDuringTheWaitDoesNotFailTheLock) {
  struct sigaction action = {};
  action.sa_handler = NoteSignal;  // no SA_RESTART: semop sees EINTR
  struct sigaction previous;
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

  CProcessMutex mutex;
  ASSERT_EQ(mutex.Create(name_), IPC_OK);
  PeerProcess peer;
  StartPeer(peer);
  ASSERT_EQ(peer.Command("mutex-lock " + name_), "ok 0");

  std::atomic<int> rc{-1};
  std::thread waiter([&] { rc = mutex.Lock(); });
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(30ms);
    pthread_kill(waiter.native_handle(), SIGUSR1);
  }
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(rc.load(), -1) << "an interrupted wait must go on waiting";
  EXPECT_EQ(peer.Command("mutex-unlock " + name_), "ok 0");
  waiter.join();
  EXPECT_EQ(rc.load(), IPC_OK);
  sigaction(SIGUSR1, &previous, nullptr);
}

// Another process removes the lock over and over, as the watching process
// removes a device's lock with each pull of a token pulled again and again,
// while the others make it anew: a take that found the lock gone again
// between its look and its make, or three times in one take, failed at
// once, and the object answered every take after with a failure.
TEST_F(ProcessMutexTest, ALockRemovedAgainAndAgainByAnotherProcessFailsNoTake) {
  constexpr int kThreads = 2;
  constexpr uint32_t kRemovals = 500;
  CProcessValue stop, removed;
  ASSERT_EQ(stop.OpenOrCreate(IpcName("_remover_stop")), IPC_OK);
  ASSERT_EQ(removed.OpenOrCreate(IpcName("_remover_count")), IPC_OK);
  CProcessMutex mutex;
  ASSERT_EQ(mutex.Create(name_), IPC_OK);
  const pid_t remover = fork();
  ASSERT_NE(remover, -1);
  if (remover == 0) {
    while (stop.Get() == 0)
      if (CProcessMutex::Remove(name_) == IPC_OK) removed.Set(removed.Get() + 1);
    _exit(0);
  }
  // Each thread takes the lock until the other process has removed it
  // often enough, or until a take fails.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      while (removed.Get() < kRemovals) {
        if (mutex.Lock() != IPC_OK) {
          ++failures;
          return;
        }
        mutex.Unlock();
      }
    });
  for (std::thread& thread : threads) thread.join();
  stop.Set(1);
  int status = 0;
  ASSERT_EQ(waitpid(remover, &status, 0), remover);
  EXPECT_EQ(failures.load(), 0) << "after " << removed.Get() << " removals";
  EXPECT_EQ(mutex.Lock(), IPC_OK);
  EXPECT_EQ(mutex.Unlock(), IPC_OK);
}

TEST_F(ProcessMutexTest, DestroyRemovesTheSetAndInterlockedCountersCreateOnDemand) {
  long value = 41;
  EXPECT_TRUE(ProcessInterlockedIncrement(name_, &value));
  EXPECT_EQ(value, 42);
  CProcessMutex mutex;
  ASSERT_EQ(mutex.Open(name_), IPC_OK);
  EXPECT_TRUE(ProcessInterlockedDecrement(name_, &value));
  EXPECT_EQ(value, 41);
  EXPECT_EQ(mutex.Destroy(), IPC_OK);
  EXPECT_FALSE(mutex.IsOpen());
  CProcessMutex again;
  EXPECT_EQ(again.Open(name_), IPC_ABSENT);
}

TEST_F(ProcessMutexTest, FreeSemaphoreFunctions) {
  int id = CreateNamedSemaphore(name_);
  ASSERT_NE(id, -1);
  EXPECT_EQ(CreateNamedSemaphore(name_), -1) << "creation is exclusive";
  EXPECT_EQ(CreateNamedSemaphore(""), -1);
  EXPECT_EQ(SemaphoreUp(id), IPC_OK);
  EXPECT_EQ(OpenNamedSemaphore(name_), id);
  EXPECT_EQ(semctl(id, 0, GETVAL), 1);
  EXPECT_EQ(SemaphoreDownAll(&id, 1), IPC_OK);
  EXPECT_EQ(semctl(id, 0, GETVAL), 0);
  EXPECT_EQ(WriteSemaphoreValue(id, 1), IPC_OK);
  EXPECT_EQ(ReadSemaphoreValue(id), 1);
  EXPECT_EQ(WriteSemaphoreValue(id, 0), IPC_OK);
  EXPECT_EQ(ReadSemaphoreValue(id), 0);
  EXPECT_EQ(WriteSemaphoreValue(id, -1), IPC_SYS_FAILED);
  EXPECT_EQ(RemoveSemaphore(id), IPC_OK);
  EXPECT_EQ(ReadSemaphoreValue(id), -1);
  EXPECT_EQ(OpenNamedSemaphore(name_), -1);
  EXPECT_EQ(RemoveSemaphore(-1), IPC_OK);
}

TEST(IpcSandboxCleanup, RemovesWhatPeersCreated) {
  std::string name;
  int id = -1;
  {
    IpcSandbox sandbox;
    name = IpcName("_peer_made_mtx");
    PeerProcess peer;
    ASSERT_TRUE(peer.Spawn(RUNTIME_PEER_PATH, {}, sandbox.PeerEnvironment()));
    ASSERT_EQ(peer.Command("mutex-create " + name), "ok 0");
    CProcessMutex mutex;
    ASSERT_EQ(mutex.Open(name), IPC_OK);
    id = mutex.SegmentId();
  }
  struct shmid_ds status;
  EXPECT_EQ(shmctl(id, IPC_STAT, &status), -1) << "the peer's lock was left behind";
}

}  // namespace
