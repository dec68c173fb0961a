// Another local user (nobody) plays the attacker against a user's module:
// it makes first every System V key, segment, FIFO and directory it can
// guess, owns a shared directory that holds the user's home, and serves a
// simulated token of its own on a shared bus directory. The user's module
// starts all the same, lists its own token, logs in and signs, and never
// speaks to the other user's token; what it refuses it names in its log.
// Only a test run as root can act as another user.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "client_fixture.h"
#include "ipc_names.h"
#include "other_user.h"

namespace {

constexpr int kLong = 30000;

std::string N(unsigned long value) { return std::to_string(value); }

// Every name the module forms for the slots a test can reach, with the
// lock and segment names derived from each.
std::vector<std::string> GuessableNames(uint32_t location) {
  std::vector<std::string> bases = {GlobalMutexName(),       ProcessNotifyName(),
                                    ShareSegmentName(),      SlotManagerBlockName(),
                                    MonitorStartMutexName(), MonitorRunCompleteMutexName(),
                                    DeviceLockName(location)};
  for (unsigned long slot = 0; slot <= 4; ++slot) {
    bases.push_back(SlotMutexName(slot));
    bases.push_back(StoreChangeMarkName(slot));
    bases.push_back(StoreReleaseMarkName(slot));
    bases.push_back(StoreCacheOwnerName(slot));
    for (unsigned index = 0; index < 3; ++index) bases.push_back(StoreBlockName(slot, index));
  }
  std::vector<std::string> names;
  for (const std::string& base : bases) {
    names.push_back(base);
    names.push_back(LockNameOf(base));
    names.push_back(SegmentNameOf(base));
  }
  return names;
}

// The keys another user can work out for a name of this user: the name's
// CRC, with and without the user's id, and the keyed hash under a secret
// of zeros.
std::set<int32_t> GuessedKeys(const std::vector<std::string>& names) {
  const unsigned char zeros[kIpcSecretSize] = {};
  std::set<int32_t> keys;
  for (const std::string& name : names)
    for (int32_t key : {IpcKeyFromName(name), IpcKeyFromName(UserScopedIpcName(name, geteuid())),
                        IpcKeyWithSecret(name, geteuid(), zeros)})
      if (key != -1) keys.insert(key);
  return keys;
}

// The other user's System V objects: made in its forked child, each one
// reported back through a pipe so the test can look at it and remove it.
struct Planted {
  std::vector<int> sets, segments;
};

class OtherUserTest : public ClientTest {
 protected:
  void SetUp() override {
    if (!OtherUser::Available()) GTEST_SKIP() << "only root can act as another user";
    other_.reset(new OtherUser);
  }

  void TearDown() override {
    ClientTest::TearDown();
    if (attackerToken_) {
      attackerToken_->Send("exit");
      attackerToken_->Wait(20000);
    }
    for (const std::string& path : plantedInTmp_) {
      struct stat info;
      if (lstat(path.c_str(), &info) == 0 && info.st_uid == OtherUser::kId) {
        if (S_ISDIR(info.st_mode)) {
          RemoveTree(path);
        } else {
          unlink(path.c_str());
        }
      }
    }
  }

  // The System V objects at every key the other user can guess, or has
  // seen; the sandbox removes them with its own objects.
  Planted PlantKeys(const std::set<int32_t>& keys, const std::vector<int>& modes = {0666}) {
    Planted planted;
    std::ofstream log(sandbox_.CreationLog(), std::ios::app);
    for (const SysvObject& object : other_->Squat(keys, modes)) {
      log << object.kind << " " << object.key << " " << object.id << "\n";
      (object.kind == 's' ? planted.sets : planted.segments).push_back(object.id);
    }
    return planted;
  }

  // FIFOs and directories at the names in /tmp that the module used, made
  // by the other user where nobody made them yet.
  void PlantInTmp() {
    const std::vector<std::string> directories = {"/tmp/skavlon_fifo",
                                                  "/tmp/skavlon_fifo/" + N(geteuid())};
    std::vector<std::string> fifos;
    for (unsigned long slot = 0; slot <= 4; ++slot) fifos.push_back("/tmp/T4200RUMA_" + N(slot));
    // Where somebody else made one first, the other user does without.
    EXPECT_EQ(0, other_->Run([&] {
      for (const std::string& directory : directories) mkdir(directory.c_str(), 0755);
      for (const std::string& fifo : fifos)
        if (mkfifo(fifo.c_str(), 0666) == 0) chmod(fifo.c_str(), 0666);
      return 0;
    }));
    plantedInTmp_ = fifos;
    plantedInTmp_.insert(plantedInTmp_.end(), directories.rbegin(), directories.rend());
  }

  // The other user's token on a bus directory that all users share.
  void ServeAttackerToken() {
    sharedBus_ = other_->Directory() + "/shared-bus";
    // Its state file in a directory of its own: the token takes no other.
    const std::string own = other_->Directory() + "/attacker";
    ASSERT_EQ(0, other_->Run([&] {
      return mkdir(sharedBus_.c_str(), 0700) != 0 || chmod(sharedBus_.c_str(), 01777) != 0 ||
             mkdir(own.c_str(), 0700) != 0;
    }));
    attackerLocation_ = SimTokenProcess::UniqueLocationId();
    char text[16];
    snprintf(text, sizeof text, "%08lx", static_cast<unsigned long>(attackerLocation_));
    attackerToken_.reset(new PeerProcess);
    ASSERT_TRUE(other_->Spawn(attackerToken_.get(), SIMTOKEN_PATH,
                              {"--bus", sharedBus_, "--location", text, "--state",
                               own + "/attacker.state", "--fresh", "initialised"},
                              {}));
    std::string line;
    ASSERT_TRUE(attackerToken_->ReadLine(&line, kLong));
    ASSERT_EQ(std::string("ready ") + text, line);
  }

  // What the other user's token was asked since it started.
  std::string AttackerStats() { return attackerToken_->Command("stats", kLong); }

  // The user's module in a process of its own, as the user runs it: no
  // test directory and no runtime directory, its home where given; its log
  // (standard error) goes to the file.
  PeerProcess& Victim(const std::string& home, const std::string& bus, const std::string& log) {
    peers_.emplace_back(new PeerProcess);
    PeerProcess& peer = *peers_.back();
    std::vector<std::string> environment = sandbox_.PeerEnvironment();
    environment.push_back("VO_SIMBUS_DIR=" + bus);
    environment.push_back("VO_PANELKIT_WINDOWS=" + sandbox_.Directory() + "/no-window-program");
    environment.push_back("VO_TEST_DIR=");
    environment.push_back("XDG_RUNTIME_DIR=");
    environment.push_back("HOME=" + home);
    peer.ErrorsToFile(log);
    EXPECT_TRUE(peer.Spawn(P11_CLIENT_PEER_PATH, {}, environment));
    return peer;
  }

  // Starts the module in the victim, finds the one token, logs in and signs
  // with a key made on it, and logs out.
  void LogInAndSign(PeerProcess& victim) {
    ASSERT_EQ("ok 0", victim.Command("init", kLong));
    const std::string slots = victim.Command("slots 1");
    ASSERT_EQ(0u, slots.compare(0, 7, "ok 0 1 ")) << slots;
    const std::string slot = slots.substr(7);
    const std::string opened = victim.Command("open " + slot + " 6", kLong);
    ASSERT_EQ(CKR_OK, RvOf(opened)) << opened;
    const std::string session = N(Second(opened));
    EXPECT_EQ(Rv(CKR_OK), victim.Command("login " + session + " 1 12345678", kLong));
    // A session key: a token key would ask for the token's button first.
    std::istringstream pair(victim.Command("genpair " + session + " " +
                                               N(CKM_RSA_PKCS_KEY_PAIR_GEN) +
                                               " token=0 modbits=1024 / token=0",
                                           120000));
    std::string ok, rv, publicKey, privateKey;
    pair >> ok >> rv >> publicKey >> privateKey;
    ASSERT_EQ("0", rv);
    EXPECT_EQ(Rv(CKR_OK),
              victim.Command("start sign " + session + " " + N(CKM_RSA_PKCS) + " " + privateKey));
    EXPECT_EQ(Rv(CKR_OK) + " 128",
              victim.Command("run sign " + session + " " + std::string(64, 'a'), kLong)
                  .substr(0, 8));
    EXPECT_EQ(Rv(CKR_OK), victim.Command("logout " + session, kLong));
  }

  std::unique_ptr<OtherUser> other_;
  std::unique_ptr<PeerProcess> attackerToken_;
  std::string sharedBus_;
  uint32_t attackerLocation_ = 0;
  std::vector<std::string> plantedInTmp_;
};

TEST_F(OtherUserTest, NothingTheOtherUserMakesFirstStopsOrFoolsTheModule) {
  SimTokenProcess& own = PlugToken();
  const Planted planted = PlantKeys(GuessedKeys(GuessableNames(own.LocationId())));
  EXPECT_FALSE(planted.sets.empty());
  EXPECT_FALSE(planted.segments.empty());
  PlantInTmp();
  ServeAttackerToken();
  // The user's home is in a directory of the other user's that all may
  // write, as /tmp is.
  const std::string shared = other_->Directory() + "/shared";
  ASSERT_EQ(0, other_->Run([&] {
    return mkdir(shared.c_str(), 0700) != 0 || chmod(shared.c_str(), 01777) != 0;
  }));
  const std::string home = shared + "/home";
  ASSERT_EQ(0, mkdir(home.c_str(), 0700));
  const std::string bus = SimTokenProcess::BusDirectory(sandbox_);

  // The user's module starts, finds its own token alone, logs in and signs
  // with a key made on it.
  const std::string log = sandbox_.Directory() + "/victim.log";
  PeerProcess& victim = Victim(home, bus, log);
  LogInAndSign(victim);

  // Its place is in the user's own home, closed to everybody else.
  const std::string mine = home + "/.skavlon";
  EXPECT_TRUE(IsPrivateDirectory(mine));
  struct stat info;
  ASSERT_EQ(0, lstat((mine + "/" + kIpcSecretFileName).c_str(), &info));
  EXPECT_EQ(0600u, info.st_mode & 07777);
  // Nothing of the user's was ever attached or operated at the keys the
  // other user made first.
  for (int id : planted.segments) {
    struct shmid_ds status;
    ASSERT_EQ(0, shmctl(id, IPC_STAT, &status));
    EXPECT_EQ(0, status.shm_atime) << id;
  }
  for (int id : planted.sets) {
    struct semid_ds status;
    union {
      int val;
      struct semid_ds* buf;
    } arg;
    arg.buf = &status;
    ASSERT_EQ(0, semctl(id, 0, IPC_STAT, arg));
    EXPECT_EQ(0, status.sem_otime) << id;
  }
  EXPECT_EQ("ok 0", victim.Command("finalize", kLong));
  EndProcess(victim);

  // Pointed at the shared bus directory, the module (of the user's only
  // process: no other one shares its own token's slot) finds no token
  // there and says why.
  const std::string sharedLog = sandbox_.Directory() + "/shared-bus.log";
  PeerProcess& pointed = Victim(home, sharedBus_, sharedLog);
  ASSERT_EQ("ok 0", pointed.Command("init", kLong));
  EXPECT_EQ("ok 0 0", pointed.Command("slots 1"));
  EXPECT_EQ("ok 0", pointed.Command("finalize", kLong));
  EndProcess(pointed);
  EXPECT_NE(std::string::npos,
            ReadFileText(sharedLog).find("refused simulated bus directory that is not this user's "
                                         "alone " +
                                         sharedBus_ + ": a directory of uid 65534, mode 1777"))
      << ReadFileText(sharedLog);
  // The other user's token was never spoken to.
  const std::string stats = AttackerStats();
  EXPECT_NE(std::string::npos, stats.find(" connections=0 requests=0 ")) << stats;

  // The other user takes the user's home away inside its shared directory
  // and puts a directory of its own in its place: the module refuses it,
  // names it with its owner, and leaves nothing in it.
  ASSERT_EQ(0, other_->Run([&] {
    return rename(home.c_str(), (shared + "/taken").c_str()) != 0 ||
           mkdir(home.c_str(), 0755) != 0 || mkdir(mine.c_str(), 0700) != 0;
  }));
  const std::string takenLog = sandbox_.Directory() + "/taken.log";
  PeerProcess& refused = Victim(home, bus, takenLog);
  EXPECT_NE("ok 0", refused.Command("init", kLong));
  EXPECT_NE(std::string::npos,
            ReadFileText(takenLog).find("refused directory that is not this user's alone " + mine +
                                        ": a directory of uid 65534, mode 0700"))
      << ReadFileText(takenLog);
  std::vector<std::string> left;
  if (DIR* dir = opendir(mine.c_str())) {
    while (struct dirent* entry = readdir(dir))
      if (entry->d_name[0] != '.') left.push_back(entry->d_name);
    closedir(dir);
  }
  EXPECT_TRUE(left.empty());
}

}  // namespace

namespace {

// The user's module ran and ended, and its objects went; the other user,
// who saw their keys in use, made objects of its own at every one of them,
// open to all or not. The user's next start lists its token, logs in and
// signs all the same, touches nothing the other user made, and names it.
TEST_F(OtherUserTest, KeysSeenInUseAndTakenOnceFreeDoNotStopTheNextStart) {
  PlugToken();
  const std::string home = sandbox_.Directory() + "/home";
  ASSERT_EQ(0, mkdir(home.c_str(), 0700));
  const std::string bus = SimTokenProcess::BusDirectory(sandbox_);
  PeerProcess& first = Victim(home, bus, sandbox_.Directory() + "/first.log");
  LogInAndSign(first);
  const std::set<int32_t> seen = SegmentKeysMadeBy(first.Pid());
  ASSERT_FALSE(seen.empty());
  ASSERT_EQ(0, other_->Run([&] { return SegmentKeysMadeBy(first.Pid()) == seen ? 0 : 1; }));
  EXPECT_EQ("ok 0", first.Command("finalize", kLong));
  EndProcess(first);
  // The last process took the shared segment with it; the locks go now.
  for (int32_t key : seen) {
    const int id = shmget(key, 0, 0);
    if (id != -1) {
      EXPECT_EQ(0, shmctl(id, IPC_RMID, nullptr));
    }
  }

  const Planted planted = PlantKeys(seen, {0600, 0666});
  ASSERT_EQ(seen.size(), planted.segments.size());
  const std::string log = sandbox_.Directory() + "/second.log";
  PeerProcess& second = Victim(home, bus, log);
  LogInAndSign(second);
  EXPECT_EQ("ok 0", second.Command("finalize", kLong));
  EndProcess(second);
  for (int id : planted.segments) {
    struct shmid_ds status;
    ASSERT_EQ(0, shmctl(id, IPC_STAT, &status));
    EXPECT_EQ(0, status.shm_atime) << id;
  }
  const std::string logged = ReadFileText(log);
  for (int32_t key : seen) {
    char text[64];
    snprintf(text, sizeof text, "key 0x%08x: owner uid %lu", static_cast<unsigned>(key),
             static_cast<unsigned long>(OtherUser::kId));
    EXPECT_NE(std::string::npos, logged.find(text)) << text << "\n" << logged;
  }
}

}  // namespace
