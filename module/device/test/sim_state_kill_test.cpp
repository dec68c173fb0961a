// The simulated token killed at random moments of the three changes that
// touch many entries of its state file at once (its first start, a key
// pair stored, an erase), and at the moment a save has made its temporary
// file: the next start runs on the state from before or the whole state
// from after, never on a part of one, and leaves no temporary file behind.
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sim_token_fixture.h"
#include "test_bytes.h"
#include "token_state.h"

namespace {

using Clock = std::chrono::steady_clock;
using Entries = std::map<std::string, Bytes>;

#ifdef __SANITIZE_ADDRESS__
// A token process starts many times slower under the sanitizers; there
// the kills look for memory faults on the same paths, the plain build
// for the moments.
const int kKills = 15;
#else
const int kKills = 60;
#endif
const char kStateName[] = "token.state";

// Kills the process once the delay has passed or, with a negative delay,
// as soon as a save of the state file has made its temporary file.
class Killer {
 public:
  Killer(pid_t pid, const std::string& directory, long delayMicroseconds)
      : pid_(pid), delay_(delayMicroseconds) {
    if (delay_ < 0) {
      watch_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
      if (watch_ >= 0) inotify_add_watch(watch_, directory.c_str(), IN_CREATE);
    }
    thread_ = std::thread([this] { Run(); });
  }
  ~Killer() {
    thread_.join();
    if (watch_ >= 0) close(watch_);
  }

 private:
  void Run() {
    if (delay_ >= 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(delay_));
    } else {
      const std::string temporary = std::string(".") + kStateName + ".";
      const Clock::time_point deadline = Clock::now() + std::chrono::seconds(20);
      bool seen = false;
      while (!seen && Clock::now() < deadline) {
        struct pollfd fd = {watch_, POLLIN, 0};
        if (poll(&fd, 1, 100) <= 0) continue;
        alignas(struct inotify_event) char buffer[4096];
        const ssize_t n = read(watch_, buffer, sizeof buffer);
        for (ssize_t at = 0; n > 0 && at < n;) {
          const struct inotify_event* event =
              reinterpret_cast<const struct inotify_event*>(buffer + at);
          if (event->len > 0 &&
              std::string(event->name).compare(0, temporary.size(), temporary) == 0)
            seen = true;
          at += static_cast<ssize_t>(sizeof *event + event->len);
        }
      }
    }
    kill(pid_, SIGKILL);
  }

  pid_t pid_;
  long delay_;
  int watch_ = -1;
  std::thread thread_;
};

class SimStateKillTest : public SimTokenDeviceTest {
 protected:
  void SetUp() override {
    SimTokenDeviceTest::SetUp();
    directory_ = sandbox_.Directory() + "/state";
    ASSERT_EQ(0, mkdir(directory_.c_str(), 0700));
    location_ = SimTokenProcess::UniqueLocationId();
    const unsigned seed = std::random_device()();
    random_.seed(seed);
    RecordProperty("seed", std::to_string(seed));
  }

  std::string StatePath() const { return directory_ + "/" + kStateName; }

  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    DIR* dir = opendir(directory_.c_str());
    while (const struct dirent* entry = dir != nullptr ? readdir(dir) : nullptr) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    if (dir != nullptr) closedir(dir);
    return names;
  }

  // Temporary files of the state file in its directory.
  int Temporaries() const {
    int count = 0;
    for (const std::string& name : Names()) count += name[0] == '.';
    return count;
  }

  // What a crash during a save leaves: a temporary file with a state in it.
  void PlantTemporary() {
    char name[64];
    snprintf(name, sizeof name, ".%s.%08x%08x", kStateName, static_cast<unsigned>(random_()),
             static_cast<unsigned>(random_()));
    const std::string path = directory_ + "/" + name;
    std::ofstream(path) << "entries 00000000\n";
    ASSERT_EQ(0, chmod(path.c_str(), 0600));
  }

  Entries ReadState() const {
    CTokenState state;
    Entries entries;
    EXPECT_TRUE(state.Load(StatePath())) << state.Error();
    for (const char* name :
         {"application", "file-2001", "file-a001", "file-a002", "file-a003", "hardware-serial",
          "so-pin", "so-pin-tries", "user-pin", "user-pin-tries", "key-02-modulus",
          "key-02-public-exponent", "key-02-private-exponent", "key-02-prime1", "key-02-prime2"})
      if (state.Has(name)) entries[name] = state.Get(name);
    return entries;
  }

  // A new token process on the state file; false when it did not start.
  // A refusal must say why on standard error.
  bool StartAgain(const std::vector<std::string>& extra = {}) {
    sim_.reset(new SimTokenProcess);
    const std::string errors = sandbox_.Directory() + "/errors";
    sim_->Process().ErrorsToFile(errors);
    std::vector<std::string> args = {"--state", StatePath()};
    args.insert(args.end(), extra.begin(), extra.end());
    if (sim_->Start(SIMTOKEN_PATH, sandbox_, location_, args)) return true;
    sim_->Kill();
    const std::string said = ReadFileText(errors);
    EXPECT_NE(std::string::npos, said.find("vo_simtoken: the state file " + StatePath() +
                                           " is not whole: "))
        << said;
    return false;
  }

  // A device opened on the running token, its application selected and
  // the user PIN verified.
  void OpenVerified() {
    Open();
    ASSERT_EQ(CKR_OK, device_->SelectApplication(kVendorApplicationName, 16));
    uint16_t sw = 0;
    Bytes pin = {'1', '2', '3', '4', '5', '6', '7', '8'};
    ASSERT_EQ(CKR_OK, device_->VerifyPin(true, 1, pin.data(), pin.size(), &sw));
  }

  void Open() {
    device_.reset(new CTestDevice(&owner_, sim_->LocationText()));
    owner_.probedDevice = device_.get();
    ASSERT_EQ(CKR_OK, device_->Open());
  }

  // A delay up to the time the change took when nothing stopped it, or
  // (one time in three) -1: at the save itself.
  long Moment(Clock::duration whole) {
    if (random_() % 3 == 0) return -1;
    const long most = static_cast<long>(
        std::chrono::duration_cast<std::chrono::microseconds>(whole).count());
    return std::uniform_int_distribution<long>(0, most)(random_);
  }

  // Runs the change on the device against a killer, then starts the
  // token again on what the kill left, with a temporary file as a crash
  // leaves it planted too: the token runs, and no temporary file is left.
  void KillAndStartAgain(long moment, const std::function<void()>& change) {
    {
      Killer killer(sim_->Process().Pid(), directory_, moment);
      change();
    }
    sim_->Kill();
    device_.reset();
    leftBehind_ += Temporaries();
    PlantTemporary();
    ASSERT_TRUE(StartAgain());
    EXPECT_EQ(std::vector<std::string>({kStateName}), Names());
  }

  std::string directory_;
  uint32_t location_ = 0;
  std::mt19937 random_;
  std::unique_ptr<SimTokenProcess> sim_;
  // Outcomes, for the record.
  int before_ = 0, after_ = 0, leftBehind_ = 0;

  void Report() {
    RecordProperty("before", before_);
    RecordProperty("after", after_);
    RecordProperty("temporaries-left", leftBehind_);
    printf("kills: %d found the state from before, %d the one from after, "
           "%d left a temporary file\n",
           before_, after_, leftBehind_);
  }
};

bool Formatted(const Entries& entries) {
  const Bytes pin = {'1', '2', '3', '4', '5', '6', '7', '8'};
  auto found = entries.find("file-a001");
  return entries.count("application") != 0 && entries.count("file-a002") != 0 &&
         entries.count("file-a003") != 0 && entries.count("file-2001") != 0 &&
         entries.count("so-pin") != 0 && entries.at("hardware-serial").size() == 8 &&
         entries.count("user-pin") != 0 && entries.at("user-pin") == pin &&
         found != entries.end() && found->second.size() == 474 &&
         Bytes(found->second.begin(), found->second.begin() + 4) == Bytes({'V', 'O', 'F', 'S'});
}

TEST_F(SimStateKillTest, AFirstStartLeavesAWholeTokenOrNone) {
  const std::vector<std::string> fresh = {"--fresh", "initialised"};
  // How long a first start takes until the token is ready.
  Clock::duration whole{};
  for (int i = 0; i < 3; ++i) {
    unlink(StatePath().c_str());
    const Clock::time_point start = Clock::now();
    ASSERT_TRUE(StartAgain(fresh));
    whole = std::max(whole, Clock::now() - start);
    ASSERT_TRUE(sim_->Stop());
  }
  for (int i = 0; i < kKills; ++i) {
    SCOPED_TRACE(i);
    unlink(StatePath().c_str());
    const long moment = Moment(whole);
    {
      PeerProcess first;
      char location[16];
      snprintf(location, sizeof location, "%08lx", static_cast<unsigned long>(location_));
      ASSERT_TRUE(first.Spawn(SIMTOKEN_PATH,
                              {"--bus", SimTokenProcess::BusDirectory(sandbox_), "--location",
                               location, "--state", StatePath(), "--fresh", "initialised"},
                              sandbox_.PeerEnvironment()));
      Killer killer(first.Pid(), directory_, moment);
    }
    const bool made = access(StatePath().c_str(), F_OK) == 0;
    (made ? after_ : before_)++;
    leftBehind_ += Temporaries();
    PlantTemporary();
    ASSERT_TRUE(StartAgain(fresh));
    EXPECT_EQ(std::vector<std::string>({kStateName}), Names());
    EXPECT_TRUE(Formatted(ReadState()));
    ASSERT_TRUE(sim_->Stop());
  }
  Report();
}

TEST_F(SimStateKillTest, AKeyPairIsStoredWholeOrNotAtAll) {
  ASSERT_TRUE(StartAgain({"--fresh", "initialised"}));
  ASSERT_NO_FATAL_FAILURE(OpenVerified());
  const Clock::time_point start = Clock::now();
  ASSERT_EQ(CKR_OK, device_->GenerateKeyPair(0, 0, 1024, nullptr, 0, nullptr, nullptr));
  const Clock::duration whole = Clock::now() - start;
  for (int i = 0; i < kKills; ++i) {
    SCOPED_TRACE(i);
    const Entries previous = ReadState();
    ASSERT_EQ(1u, previous.count("key-02-modulus"));
    ASSERT_NO_FATAL_FAILURE(KillAndStartAgain(Moment(whole), [&] {
      device_->GenerateKeyPair(0, 0, 1024, nullptr, 0, nullptr, nullptr);
    }));
    // Every part of the key is the old one, or every part a new one; the
    // rest is as it was.
    const Entries now = ReadState();
    int changed = 0;
    for (const auto& entry : previous) {
      ASSERT_EQ(1u, now.count(entry.first)) << entry.first;
      if (entry.first.compare(0, 7, "key-02-") != 0) {
        EXPECT_EQ(entry.second, now.at(entry.first)) << entry.first;
      } else if (entry.first != "key-02-public-exponent") {  // 65537 either way
        changed += now.at(entry.first) != entry.second;
      }
    }
    EXPECT_EQ(previous.size(), now.size());
    EXPECT_TRUE(changed == 0 || changed == 4) << changed;
    (changed == 0 ? before_ : after_)++;
    ASSERT_NO_FATAL_FAILURE(OpenVerified());
  }
  Report();
}

TEST_F(SimStateKillTest, AnEraseTakesAllOfTheApplicationOrNothing) {
  // A token with its application, a key pair and a PIN counter that is
  // not full, as the erase meets it each time.
  ASSERT_TRUE(StartAgain({"--fresh", "initialised"}));
  ASSERT_NO_FATAL_FAILURE(OpenVerified());
  ASSERT_EQ(CKR_OK, device_->GenerateKeyPair(0, 0, 1024, nullptr, 0, nullptr, nullptr));
  uint16_t sw = 0;
  Bytes wrong = {'0', '0', '0', '0', '0', '0', '0', '0'};
  EXPECT_EQ(CKR_PIN_INCORRECT, device_->VerifyPin(true, 1, wrong.data(), wrong.size(), &sw));
  device_.reset();
  ASSERT_TRUE(sim_->Stop());
  const std::string prepared = ReadFileText(StatePath());
  const Entries previous = ReadState();
  ASSERT_EQ(1u, previous.count("key-02-prime2"));
  ASSERT_EQ(Bytes({5}), previous.at("user-pin-tries"));
  const Entries erased = {{"hardware-serial", previous.at("hardware-serial")}};

  auto startPrepared = [&] {
    {
      std::ofstream(StatePath(), std::ios::trunc) << prepared;
    }
    return StartAgain();
  };
  // How long an erase takes.
  ASSERT_TRUE(startPrepared());
  ASSERT_NO_FATAL_FAILURE(Open());
  const Clock::time_point start = Clock::now();
  ASSERT_EQ(CKR_OK, device_->EraseToken(nullptr, 0));
  const Clock::duration whole = Clock::now() - start;
  device_.reset();
  ASSERT_TRUE(sim_->Stop());
  EXPECT_EQ(erased, ReadState());

  for (int i = 0; i < kKills; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(startPrepared());
    ASSERT_NO_FATAL_FAILURE(Open());
    ASSERT_NO_FATAL_FAILURE(
        KillAndStartAgain(Moment(whole), [&] { device_->EraseToken(nullptr, 0); }));
    const Entries now = ReadState();
    EXPECT_TRUE(now == previous || now == erased) << now.size();
    (now == previous ? before_ : after_)++;
    ASSERT_TRUE(sim_->Stop());
  }
  Report();
}

}  // namespace
