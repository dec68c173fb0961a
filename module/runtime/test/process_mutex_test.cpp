#include "process_mutex.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "ipc_names.h"
#include "ipc_sandbox.h"
#include "ipc_test_seams.h"
#include "peer_process.h"

using namespace std::chrono_literals;

namespace {

// Semaphore system calls the calling thread makes in call().
template <typename Call>
uint64_t SemaphoreCallsOf(Call call) {
  const uint64_t before = SemaphoreCallsOfThisThreadForTests();
  call();
  return SemaphoreCallsOfThisThreadForTests() - before;
}

// A shorter wait bound for one test.
class LockWaitBound {
 public:
  explicit LockWaitBound(uint32_t ms) { SetProcessLockWaitForTests(ms); }
  ~LockWaitBound() { SetProcessLockWaitForTests(0); }
};

// Waits until some thread waits for the set to come free.
bool SomeoneWaitsOn(int semId) {
  for (int i = 0; i < 2000; ++i) {
    if (semctl(semId, 0, GETZCNT) > 0) return true;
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
  EXPECT_EQ(second.SemaphoreId(), mutex.SemaphoreId());
  EXPECT_EQ(CProcessMutex::Remove(""), IPC_BAD_ARG);
}

TEST_F(ProcessMutexTest, CreatedSetIsPrivateToItsUser) {
  CProcessMutex mutex;
  ASSERT_EQ(mutex.Create(name_), IPC_OK);
  struct semid_ds status;
  ASSERT_EQ(semctl(mutex.SemaphoreId(), 0, IPC_STAT, &status), 0);
  EXPECT_EQ(status.sem_perm.mode & 0777, 0600);
  EXPECT_EQ(status.sem_perm.__key, IpcKeyForObject(name_));
  EXPECT_EQ(status.sem_perm.uid, geteuid());
}

TEST_F(ProcessMutexTest, ASetOthersCouldOperateOnIsNotUsed) {
  struct Case {
    const char* what;
    int mode;
    uid_t owner;
  };
  std::vector<Case> cases = {{"open to every user", 0666, geteuid()},
                             {"open to the group", 0660, geteuid()}};
  // Only root can hand a set to another user.
  if (geteuid() == 0) cases.push_back({"owned by another user", 0600, 65534});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = IpcName(std::string("_planted_") + std::to_string(c.mode) + "_" +
                                     std::to_string(c.owner) + "_mtx");
    const int32_t key = IpcKeyForObject(name);
    // Made under this user's key the way another user could make it first.
    const int id = semget(key, 1, IPC_CREAT | IPC_EXCL | c.mode);
    ASSERT_NE(id, -1);
    NoteIpcObjectCreated('s', key, id);
    if (c.owner != geteuid()) {
      struct semid_ds status;
      ASSERT_EQ(semctl(id, 0, IPC_STAT, &status), 0);
      status.sem_perm.uid = c.owner;
      ASSERT_EQ(semctl(id, 0, IPC_SET, &status), 0);
    }
    CProcessMutex mutex;
    EXPECT_EQ(mutex.Open(name), IPC_BAD_ARG);
    EXPECT_FALSE(mutex.IsOpen());
    EXPECT_EQ(mutex.Lock(), IPC_NOT_OPEN);
    EXPECT_NE(OpenOrCreateProcessMutex(mutex, name), IPC_OK);
    EXPECT_FALSE(mutex.IsOpen());
    EXPECT_EQ(OpenNamedSemaphore(name), -1);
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
  EXPECT_EQ(semctl(mutex.SemaphoreId(), 0, GETVAL), 1) << "recursion must not count up the set";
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

TEST_F(ProcessMutexTest, AnUncontendedTakeAndReleaseCostOneSystemCallEachAndReentryNone) {
  CProcessMutex mutex;
  PeerProcess peer;
  CreateWithPeer(mutex, peer);
  int rc = -1;
  EXPECT_EQ(1u, SemaphoreCallsOf([&] { rc = mutex.Lock(); }));
  ASSERT_EQ(rc, IPC_OK);
  EXPECT_EQ(0u, SemaphoreCallsOf([&] { rc = mutex.Lock(); })) << "re-entry of the owner";
  ASSERT_EQ(rc, IPC_OK);
  EXPECT_EQ(0u, SemaphoreCallsOf([&] { rc = mutex.Unlock(); }));
  EXPECT_EQ(peer.Command("mutex-trylock " + name_), "ok 5") << "still held once";
  EXPECT_EQ(1u, SemaphoreCallsOf([&] { rc = mutex.Unlock(); }));
  EXPECT_EQ(rc, IPC_OK);
  EXPECT_EQ(peer.Command("mutex-trylock " + name_), "ok 0");
  EXPECT_EQ(peer.Command("mutex-unlock " + name_), "ok 0");
}

// Opening a set that exists asks for it and checks whose it is, and waits
// for nothing: a removal reaches the other processes through such opens.
TEST_F(ProcessMutexTest, OpeningAnExistingSetMakesTwoSystemCallsAndWaitsForNothing) {
  CProcessMutex made;
  ASSERT_EQ(made.Create(name_), IPC_OK);
  CProcessMutex opened;
  int rc = -1;
  EXPECT_EQ(2u, SemaphoreCallsOf([&] { rc = opened.Open(name_); }));
  EXPECT_EQ(rc, IPC_OK);

  // A set only ever written with SETVAL, which leaves its operation time 0.
  const std::string markName = IpcName("_test_chg");
  const int mark = CreateNamedSemaphore(markName);
  ASSERT_NE(mark, -1);
  ASSERT_EQ(WriteSemaphoreValue(mark, 1), IPC_OK);
  int found = -1;
  EXPECT_EQ(2u, SemaphoreCallsOf([&] { found = OpenNamedSemaphore(markName); }));
  EXPECT_EQ(found, mark);
  EXPECT_EQ(ReadSemaphoreValue(found), 1);
}

TEST_F(ProcessMutexTest, AStoppedHolderIsWaitedForOnlyUpToTheBoundAndTheNextLockTriesAgain) {
  LockWaitBound bound(300);
  CProcessMutex mutex;
  PeerProcess peer;
  CreateWithPeer(mutex, peer);
  ASSERT_EQ(peer.Command("mutex-lock " + name_), "ok 0");
  ASSERT_TRUE(peer.Kill(SIGSTOP));
  EXPECT_EQ(mutex.Lock(), IPC_NOT_OPEN);
  EXPECT_EQ(mutex.Lock(), IPC_NOT_OPEN);
  EXPECT_FALSE(mutex.IsOwnedByCaller());
  EXPECT_EQ(semctl(mutex.SemaphoreId(), 0, GETVAL), 1) << "a wait that gave up took nothing";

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

TEST_F(ProcessMutexTest, ThePatientThreadsOfTheModuleWaitBeyondTheBound) {
  LockWaitBound bound(50);
  CProcessMutex mutex;
  PeerProcess peer;
  CreateWithPeer(mutex, peer);
  ASSERT_EQ(peer.Command("mutex-lock " + name_), "ok 0");
  std::atomic<int> rc{-1};
  std::thread waiter([&] {
    PatientProcessLocks patient;
    rc = mutex.Lock();
    if (rc == IPC_OK) mutex.Unlock();
  });
  ASSERT_TRUE(SomeoneWaitsOn(mutex.SemaphoreId()));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(rc.load(), -1) << "gave up after ten bounds";
  EXPECT_EQ(peer.Command("mutex-unlock " + name_), "ok 0");
  waiter.join();
  EXPECT_EQ(rc.load(), IPC_OK);
  // The scope ended with its thread; this one waits bounded again.
  ASSERT_EQ(peer.Command("mutex-lock " + name_), "ok 0");
  EXPECT_EQ(mutex.Lock(), IPC_NOT_OPEN);
  EXPECT_EQ(peer.Command("mutex-unlock " + name_), "ok 0");
}

// The watching process removes a device's lock with the token; processes
// that did not hear of it still have the set's id.
TEST_F(ProcessMutexTest, ALockWhoseSetWasRemovedIsFoundOrMadeAgainByTheNextLock) {
  CProcessMutex mutex;
  ASSERT_EQ(mutex.Create(name_), IPC_OK);
  const int removed = mutex.SemaphoreId();
  PeerProcess peer;
  StartPeer(peer);
  ASSERT_EQ(mutex.Destroy(), IPC_OK);

  EXPECT_EQ(peer.Command("mutex-lock " + name_), "ok 0") << "made again";
  CProcessMutex again;
  ASSERT_EQ(again.Open(name_), IPC_OK);
  EXPECT_NE(again.SemaphoreId(), removed);
  EXPECT_EQ(again.TryLock(), IPC_SYS_FAILED) << "the peer holds the set made again";
  EXPECT_EQ(peer.Command("mutex-unlock " + name_), "ok 0");
  EXPECT_EQ(again.TryLock(), IPC_OK);

  // Removed while this process holds it, and made anew by the peer.
  ASSERT_EQ(peer.Command("mutex-destroy " + name_), "ok 0");
  EXPECT_EQ(again.Unlock(), IPC_OK) << "the hold went with the set";
  ASSERT_EQ(peer.Command("mutex-create " + name_), "ok 0");
  ASSERT_EQ(peer.Command("mutex-lock " + name_), "ok 0");
  EXPECT_EQ(again.TryLock(), IPC_SYS_FAILED);
  EXPECT_EQ(peer.Command("mutex-unlock " + name_), "ok 0");
  EXPECT_EQ(again.Lock(), IPC_OK);
  EXPECT_EQ(again.Unlock(), IPC_OK);
}

// A thread holds the set that goes; another thread of the process finds the
// lock again, made and held by a peer, and waits. The first thread's release
// belongs to the set that went and must not free the peer's.
TEST_F(ProcessMutexTest, AReleaseOfARemovedSetLeavesTheSetMadeAgainAlone) {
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
  ASSERT_TRUE(SomeoneWaitsOn(probe.SemaphoreId()));
  EXPECT_EQ(mutex.Unlock(), IPC_OK);
  EXPECT_EQ(semctl(probe.SemaphoreId(), 0, GETVAL), 1) << "the peer's hold was released";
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
  std::thread waiter([&] { rc = mutex.Lock(); });
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(rc.load(), -1);
  ASSERT_TRUE(peer.Kill(SIGKILL));
  peer.Wait();
  waiter.join();
  EXPECT_EQ(rc.load(), IPC_OK);
  // The waiter thread owns it now; the set's value shows the single holder.
  EXPECT_EQ(semctl(mutex.SemaphoreId(), 0, GETVAL), 1);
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
    id = mutex.SemaphoreId();
  }
  struct semid_ds status;
  EXPECT_EQ(semctl(id, 0, IPC_STAT, &status), -1) << "the peer's set was left behind";
}

}  // namespace
