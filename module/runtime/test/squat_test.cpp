// Another local user (nobody) squats the System V keys it saw the user's
// objects at, once they are gone, and goes on squatting while the user's
// processes come and go: the user's processes move on to keys nobody can
// foretell, all to the same ones, so they still share one object per name
// and never hold a lock together. Only a test run as root can act as
// another user.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ipc_names.h"
#include "ipc_sandbox.h"
#include "ipc_test_seams.h"
#include "other_user.h"
#include "peer_process.h"
#include "process_mutex.h"
#include "process_value.h"

namespace {

constexpr int kLong = 120000;

class SquatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!OtherUser::Available()) GTEST_SKIP() << "only root can act as another user";
    other_.reset(new OtherUser);
    lock_ = IpcName("_slot_1_mtx");
    value_ = IpcName("_count");
    block_ = SlotManagerBlockName();
  }

  void TearDown() override {
    // What the other user made at the keys of this test's names.
    const std::set<int32_t> ours = KeysOfOurNames(64);
    for (const SysvObject& object : ObjectsIn("/proc/sysvipc/shm", 'm'))
      if (ours.count(object.key) != 0) shmctl(object.id, IPC_RMID, nullptr);
    for (const SysvObject& object : ObjectsIn("/proc/sysvipc/sem", 's'))
      if (ours.count(object.key) != 0) semctl(object.id, 0, IPC_RMID);
  }

  // The other user's objects in a table of /proc/sysvipc.
  static std::vector<SysvObject> ObjectsIn(const char* table, char kind) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    std::vector<SysvObject> objects;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      // shm: key id perms size cpid lpid nattch uid gid cuid; sem: key id
      // perms nsems uid gid cuid.
      long long key = 0, id = 0, skip = 0, uid = 0;
      fields >> key >> id;
      for (int i = 0; i < (kind == 'm' ? 5 : 2); ++i) fields >> skip;
      if (fields >> uid && uid == OtherUser::kId)
        objects.push_back({kind, static_cast<int32_t>(key), static_cast<int>(id)});
    }
    return objects;
  }

  // The keys this test's names can have, in their first rounds.
  std::set<int32_t> KeysOfOurNames(uint32_t rounds) {
    const std::string secret = ReadFileText(sandbox_.Directory() + "/" + kIpcSecretFileName);
    std::set<int32_t> keys;
    if (secret.size() != kIpcSecretSize) return keys;
    const auto* bytes = reinterpret_cast<const unsigned char*>(secret.data());
    for (const std::string& name :
         {lock_, value_, LockNameOf(block_), LockNameOf(IpcPrefix()), SegmentNameOf(IpcPrefix())})
      for (uint32_t round = 0; round < rounds; ++round)
        keys.insert(IpcKeyWithSecret(name, geteuid(), bytes, round));
    return keys;
  }

  PeerProcess& Start(const std::string& log = std::string()) {
    peers_.emplace_back(new PeerProcess);
    PeerProcess& peer = *peers_.back();
    if (!log.empty()) peer.ErrorsToFile(log);
    EXPECT_TRUE(peer.Spawn(RUNTIME_PEER_PATH, {}, sandbox_.PeerEnvironment()));
    return peer;
  }

  static void End(PeerProcess& peer) {
    peer.Command("exit");
    peer.Wait(20000);
  }

  std::string Count(long times, long removeEvery = 0) const {
    return "mutex-count " + lock_ + " " + value_ + " " + std::to_string(times) + " " +
           std::to_string(removeEvery);
  }

  IpcSandbox sandbox_;
  std::unique_ptr<OtherUser> other_;
  std::vector<std::unique_ptr<PeerProcess>> peers_;
  std::string lock_, value_, block_;
};

// The user's processes ended and their objects went; the other user made
// its own at every key it had seen them at, open to all or not. The next
// processes of the user start all the same, share one lock, one value and
// one segment, never touch what the other user made, and say whose it is.
TEST_F(SquatTest, KeysSeenInUseAndTakenOnceFreeAreLeftBehind) {
  PeerProcess& first = Start();
  ASSERT_EQ(first.Command(Count(10)), "ok 0");
  ASSERT_EQ(first.Command("shm-create " + block_ + " 4096"), "ok 0");
  // Every other user can read the keys in use.
  const std::set<int32_t> seen = SegmentKeysMadeBy(first.Pid());
  ASSERT_EQ(0, other_->Run([&] { return SegmentKeysMadeBy(first.Pid()) == seen ? 0 : 1; }));
  // The lock, the value, the segment and the locks of the segment and its block.
  ASSERT_EQ(seen.size(), 5u);
  End(first);
  sandbox_.RemoveCreatedObjects();
  const std::vector<SysvObject> squatted = other_->Squat(seen, {0600, 0666});
  ASSERT_EQ(squatted.size(), 2 * seen.size());

  const std::string log = sandbox_.Directory() + "/second.log";
  PeerProcess& second = Start(log);
  PeerProcess& third = Start();
  // The first of them meets every squatted key.
  ASSERT_EQ(second.Command("shm-create " + block_ + " 4096"), "ok 0");
  ASSERT_EQ(second.Command(Count(1)), "ok 0");
  ASSERT_EQ(third.Command("shm-create " + block_ + " 4096"), "ok 0");
  ASSERT_EQ(second.Command("shm-write " + block_ + " 0 shared"), "ok 1");
  EXPECT_EQ(third.Command("shm-read " + block_ + " 0 6"), "ok 736861726564");
  // Both count under the lock at once: two holders at a time would lose
  // counts.
  constexpr long kTimes = 20000;
  ASSERT_TRUE(second.Send(Count(kTimes)));
  ASSERT_TRUE(third.Send(Count(kTimes)));
  for (PeerProcess* peer : {&second, &third}) {
    std::string reply;
    ASSERT_TRUE(peer->ReadLine(&reply, kLong));
    EXPECT_EQ(reply, "ok 0");
  }
  CProcessValue value;
  ASSERT_EQ(value.OpenOrCreate(value_), IPC_OK);
  EXPECT_EQ(value.Get(), static_cast<uint32_t>(2 * kTimes + 1));
  for (int32_t key : seen) EXPECT_NE(IpcKeyForObject(lock_), key);

  for (const SysvObject& object : squatted) {
    if (object.kind == 'm') {
      struct shmid_ds status;
      ASSERT_EQ(0, shmctl(object.id, IPC_STAT, &status));
      EXPECT_EQ(0, status.shm_atime) << "a squatted segment was attached";
    } else {
      struct semid_ds status;
      ASSERT_EQ(0, semctl(object.id, 0, IPC_STAT, &status));
      EXPECT_EQ(0, status.sem_otime) << "a squatted set was operated on";
    }
  }
  End(second);
  const std::string logged = ReadFileText(log);
  for (int32_t key : seen) {
    char text[64];
    snprintf(text, sizeof text, "key 0x%08x: owner uid %lu", static_cast<unsigned>(key),
             static_cast<unsigned long>(OtherUser::kId));
    EXPECT_NE(logged.find(text), std::string::npos) << text << "\n" << logged;
  }
  EXPECT_NE(logged.find("moved " + lock_ + " on from key"), std::string::npos) << logged;
}

// The other user squats, in a loop, every key of the user's it sees in
// use, and now and then lets its squats go, while the user's processes
// start, count under one lock, remove it while holding it and make it
// anew, and end, and the lock is removed between them. No count is lost.
TEST_F(SquatTest, ASquatterInALoopNeverLetsTwoHoldersIn) {
  ASSERT_NE(IpcKeyForObject(lock_), -1);  // makes the secret
  const std::set<int32_t> ours = KeysOfOurNames(64);
  int stop[2];
  ASSERT_EQ(0, pipe(stop));
  // The squatter tells the test that it runs ('r'), each key the first
  // time it sees it in use ('u') and the first time it squats it ('s').
  int news[2];
  ASSERT_EQ(0, pipe2(news, O_NONBLOCK));
  // Ends the squatter however the test ends.
  struct Squatter {
    int stop;
    std::thread thread;
    ~Squatter() {
      if (stop >= 0) close(stop);
      if (thread.joinable()) thread.join();
    }
  } squatter{stop[1], {}};
  squatter.thread = std::thread([&] {
    other_->Run([&] {
      close(stop[1]);
      close(news[0]);
      std::set<int32_t> seen, squatted;
      std::vector<SysvObject> mine;
      auto tell = [&](char what, int32_t key) {
        char message[1 + sizeof key];
        message[0] = what;
        memcpy(message + 1, &key, sizeof key);
        return write(news[1], message, sizeof message) == static_cast<ssize_t>(sizeof message);
      };
      if (!tell('r', 0)) return 1;
      for (long round = 0;; ++round) {
        struct pollfd ended = {stop[0], POLLIN, 0};
        if (poll(&ended, 1, 1) != 0) break;
        std::ifstream in("/proc/sysvipc/shm");
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
          std::istringstream fields(line);
          long long key = 0;
          if (fields >> key && ours.count(static_cast<int32_t>(key)) != 0 &&
              seen.insert(static_cast<int32_t>(key)).second && !tell('u', key))
            return 1;
        }
        for (int32_t key : seen) {
          const int mode = round % 2 == 0 ? 0600 : 0666;
          const int segment = shmget(key, 4096, IPC_CREAT | IPC_EXCL | mode);
          if (segment >= 0) {
            mine.push_back({'m', key, segment});
            if (squatted.insert(key).second && !tell('s', key)) return 1;
          }
          const int set = semget(key, 1, IPC_CREAT | IPC_EXCL | mode);
          if (set >= 0) mine.push_back({'s', key, set});
        }
        // Now and then it lets its squats go, and makes them again.
        if (round % 7 == 6) {
          for (const SysvObject& object : mine) {
            if (object.kind == 'm')
              shmctl(object.id, IPC_RMID, nullptr);
            else
              semctl(object.id, 0, IPC_RMID);
          }
          mine.clear();
        }
      }
      return 0;
    });
  });
  std::set<std::pair<char, int32_t>> told;
  auto waitUntilTold = [&](char what, int32_t key) {
    for (int waits = 0; told.count({what, key}) == 0 && waits < 600; ++waits) {
      struct pollfd more = {news[0], POLLIN, 0};
      if (poll(&more, 1, 100) != 1) continue;
      char message[1 + sizeof key];
      while (read(news[0], message, sizeof message) == static_cast<ssize_t>(sizeof message)) {
        int32_t toldKey;
        memcpy(&toldKey, message + 1, sizeof toldKey);
        told.insert({message[0], toldKey});
      }
    }
    return told.count({what, key}) != 0;
  };
  const bool running = waitUntilTold('r', 0);
  close(news[1]);
  ASSERT_TRUE(running) << "the squatter did not start";

  constexpr int kWaves = 8;
  constexpr int kPeersAtOnce = 3;
  constexpr long kTimes = 3000;
  for (int wave = 0; wave < kWaves; ++wave) {
    std::vector<PeerProcess*> wavePeers;
    for (int i = 0; i < kPeersAtOnce; ++i) {
      PeerProcess& peer = Start();
      // One of them removes the lock once while holding it, on its way:
      // the others go on to the lock made anew (a lock found gone again
      // and again in one wait is given up).
      ASSERT_TRUE(peer.Send(Count(kTimes, i == 1 ? 2 * kTimes / 3 : 0)));
      wavePeers.push_back(&peer);
    }
    for (PeerProcess* peer : wavePeers) {
      std::string reply;
      ASSERT_TRUE(peer->ReadLine(&reply, kLong)) << "wave " << wave;
      EXPECT_EQ(reply, "ok 0") << "wave " << wave;
      End(*peer);
    }
    // The last of the user's processes went; its lock goes too, and the
    // other user, who saw it in use, takes its key.
    const int32_t key = IpcKeyForObject(lock_);
    ASSERT_TRUE(waitUntilTold('u', key)) << "the other user never saw the lock";
    ASSERT_EQ(CProcessMutex::Remove(lock_), IPC_OK);
    ASSERT_TRUE(waitUntilTold('s', key)) << "the other user never took the key";
  }
  close(stop[1]);
  squatter.stop = -1;
  squatter.thread.join();
  close(stop[0]);
  close(news[0]);
  CProcessValue value;
  ASSERT_EQ(value.OpenOrCreate(value_), IPC_OK);
  EXPECT_EQ(value.Get(), static_cast<uint32_t>(kWaves * kPeersAtOnce * kTimes));
}

// A user who may not even read what sits at its key (here nobody, and
// root's objects, open to root alone) learns the owner all the same, names
// it, and moves on.
TEST_F(SquatTest, AnObjectThisUserMayNotReadIsNamedAndLeftBehind) {
  const std::string own = other_->Directory() + "/ipc";
  const std::string objects = other_->Directory() + "/objects.log";
  ASSERT_EQ(0, other_->Run([&] { return mkdir(own.c_str(), 0700); }));
  const std::string log = sandbox_.Directory() + "/nobody.log";
  PeerProcess nobody;
  nobody.ErrorsToFile(log);
  ASSERT_TRUE(other_->Spawn(&nobody, RUNTIME_PEER_PATH, {},
                            {"VO_TEST_IPC_PREFIX=" + sandbox_.Prefix(), "VO_TEST_DIR=" + own,
                             "VO_TEST_IPC_LOG=" + objects}));
  const std::string reply = nobody.Command("key " + lock_);
  ASSERT_EQ(reply.compare(0, 3, "ok "), 0) << reply;
  const int32_t key = static_cast<int32_t>(std::stol(reply.substr(3)));
  ASSERT_NE(key, -1);
  const int segment = shmget(key, 4096, IPC_CREAT | IPC_EXCL | 0600);
  ASSERT_NE(segment, -1);
  NoteIpcObjectCreated('m', key, segment);

  EXPECT_EQ(nobody.Command("mutex-create " + lock_), "ok 0");
  EXPECT_EQ(nobody.Command("mutex-lock " + lock_), "ok 0");
  EXPECT_EQ(nobody.Command("mutex-unlock " + lock_), "ok 0");
  const std::string moved = nobody.Command("key " + lock_);
  End(nobody);
  EXPECT_NE(moved, reply);
  struct shmid_ds status;
  ASSERT_EQ(0, shmctl(segment, IPC_STAT, &status));
  EXPECT_EQ(0, status.shm_atime) << "root's segment was attached";
  // The objects nobody made go with the test.
  std::ifstream made(objects);
  char kind;
  int madeKey, id;
  while (made >> kind >> madeKey >> id) NoteIpcObjectCreated(kind, madeKey, id);
  char text[64];
  snprintf(text, sizeof text, "key 0x%08x: owner uid 0, creator uid 0, mode 600",
           static_cast<unsigned>(key));
  EXPECT_NE(ReadFileText(log).find(text), std::string::npos) << ReadFileText(log);
}

}  // namespace
