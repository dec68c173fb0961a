// Key pairs made on the token while the token is pulled out at one of its
// writes, the token's program is killed, or the application is killed, at
// random moments: afterwards every public key has its private key, every
// pair acknowledged is there, a public key whose private key the user
// deleted stays, and the token's key places not taken are free for new
// pairs.
#include <unistd.h>

#include <chrono>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "client_fixture.h"

namespace {

constexpr int kLong = 60000;
#ifdef __SANITIZE_ADDRESS__
// Processes start many times slower under the sanitizers; there the
// rounds look for memory faults on the same paths, the plain build for
// the moments.
constexpr int kRounds = 12;
#else
constexpr int kRounds = 30;
#endif
// The token's key places: one holds the public key kept alone.
constexpr int kKeyPlaces = 8;

std::string N(unsigned long value) { return std::to_string(value); }

class KeyPairKillTest : public ClientTest {
 protected:
  // The token at its own place, its state in a file of the sandbox; started
  // again there after it was killed.
  void StartToken() {
    if (location_ == 0) {
      location_ = SimTokenProcess::UniqueLocationId();
      state_ = sandbox_.Directory() + "/keypair-token.state";
      ASSERT_TRUE(WriteSimTokenState(state_, FormattedImage()));
    }
    tokens_.emplace_back(new SimTokenProcess);
    token_ = tokens_.back().get();
    ASSERT_TRUE(token_->Start(SIMTOKEN_PATH, sandbox_, location_, {"--state", state_}));
  }

  // A read/write session of the client on the token, the user logged in,
  // once the client sees the token (again).
  void LogIn() {
    std::string reply;
    // The token comes back when its program has started and the module's
    // watch has seen it; on a loaded machine that takes what it takes.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
      reply = client_->Command("slots 1", kLong);
      const std::vector<std::string> words = SplitWords(reply);
      if (words.size() == 4 && words[1] == "0" && words[2] == "1") {
        reply = client_->Command("open " + words[3] + " 6", kLong);
        if (RvOf(reply) == CKR_OK) {
          rw_ = N(Second(reply));
          reply = client_->Command("login " + rw_ + " 1 12345678", kLong);
          if (reply == Rv(CKR_OK)) return;
        }
      }
      usleep(20000);
    }
    FAIL() << "no session on the token: " << reply;
  }

  // A client starting its module while the test goes on, to take the place
  // of one killed without waiting for a start.
  void StartSpare() {
    spare_ = &StartProcess(false, P11_CLIENT_PEER_PATH);
    EXPECT_TRUE(spare_->Send("init"));
  }

  // The spare, started, becomes the client; another spare starts.
  void NewClient(bool another = true) {
    std::string started;
    ASSERT_TRUE(spare_->ReadLine(&started, kLong));
    ASSERT_EQ("ok 0", started);
    client_ = spare_;
    if (another) StartSpare();
    LogIn();
  }

  std::vector<std::string> Find(CK_OBJECT_CLASS objectClass) {
    EXPECT_EQ(Rv(CKR_OK), client_->Command("findinit " + rw_ + " class=" + N(objectClass)));
    const std::vector<std::string> words =
        SplitWords(client_->Command("find " + rw_ + " 100", kLong));
    client_->Command("findfinal " + rw_);
    EXPECT_GE(words.size(), 3u);
    return words.size() > 3 ? std::vector<std::string>(words.begin() + 3, words.end())
                            : std::vector<std::string>();
  }

  std::string Modulus(const std::string& key) {
    const std::vector<std::string> words =
        SplitWords(client_->Command("value " + rw_ + " " + key + " " + N(CKA_MODULUS), kLong));
    EXPECT_EQ(3u, words.size()) << key;
    return words.size() == 3 ? words[2] : "";
  }

  // The pairs on the token by modulus (public handle, private handle);
  // every key but the one kept alone must be part of one.
  std::map<std::string, std::pair<std::string, std::string>> Pairs() {
    std::map<std::string, std::pair<std::string, std::string>> pairs;
    bool keptSeen = false;
    for (const std::string& key : Find(CKO_PUBLIC_KEY)) {
      const std::string modulus = Modulus(key);
      if (key == kept_) {
        keptSeen = modulus == keptModulus_;
        continue;
      }
      EXPECT_TRUE(pairs.emplace(modulus, std::make_pair(key, std::string())).second);
    }
    EXPECT_TRUE(keptSeen) << "the public key kept alone is gone";
    for (const std::string& key : Find(CKO_PRIVATE_KEY)) {
      auto found = pairs.find(Modulus(key));
      if (found == pairs.end() || !found->second.second.empty()) {
        ADD_FAILURE() << "private key " << key << " without its public key";
        continue;
      }
      found->second.second = key;
    }
    for (const auto& pair : pairs)
      EXPECT_FALSE(pair.second.second.empty())
          << "public key " << pair.second.first << " without its private key";
    return pairs;
  }

  // The commands the token has carried out since it started.
  long Executed() {
    const std::string stats = token_->Control("stats");
    const size_t at = stats.find(" executed=");
    EXPECT_NE(std::string::npos, at) << stats;
    return at == std::string::npos ? 0 : std::stol(stats.substr(at + 10));
  }

  // Waits until the token carried out that many commands or the client
  // answered (its reply then in *reply).
  void AwaitCommands(long count, std::string* reply) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLong);
    while (Executed() < count) {
      if (client_->ReadLine(reply, 0)) return;
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the token stopped before command " << count;
        return;
      }
    }
  }

  std::string PairCommand() const {
    return "genpair " + rw_ + " " + N(CKM_RSA_PKCS_KEY_PAIR_GEN) +
           " token=1 modbits=1024 / token=1 private=1";
  }

  uint32_t location_ = 0;
  std::string state_;
  SimTokenProcess* token_ = nullptr;
  PeerProcess* client_ = nullptr;
  PeerProcess* spare_ = nullptr;
  std::string rw_;
  std::string kept_;
  std::string keptModulus_;
};

TEST_F(KeyPairKillTest, APairCutOffAtAnyMomentComesBackWholeOrFreesItsKeyPlace) {
  const unsigned seed = static_cast<unsigned>(std::random_device()());
  SCOPED_TRACE("seed " + N(seed));
  std::mt19937 random(seed);
  StartToken();
  // The first process watches the bus and stays: the ones killed need not
  // hand the watch over.
  Client();
  StartSpare();
  NewClient();

  // One pair made undisturbed gives the token's commands in a call, and
  // the one that makes the keys: the store writes after it. Its public key
  // is kept alone on purpose, as the user deleted its private key: it holds
  // its key place and must stay.
  ASSERT_EQ(0u, token_->Control("journal").find("ok"));
  const std::vector<std::string> first = SplitWords(client_->Command(PairCommand(), kLong));
  ASSERT_EQ(4u, first.size());
  ASSERT_EQ("0", first[1]);
  const std::vector<std::string> commands = SplitWords(token_->Control("journal"));
  long keysMade = 0;
  int callWrites = 0;
  for (size_t i = 1; i < commands.size(); ++i) {
    // The instruction byte of each command (after its class byte).
    const std::string instruction = commands[i].substr(2, 2);
    if (keysMade == 0 && instruction == "46") keysMade = static_cast<long>(i);
    if (instruction == "d6") ++callWrites;
  }
  const long callCommands = static_cast<long>(commands.size()) - 1;
  ASSERT_GT(keysMade, 0);
  ASSERT_GT(callCommands, keysMade + 4);
  ASSERT_GE(callWrites, 4);
  ASSERT_EQ(Rv(CKR_OK), client_->Command("destroy " + rw_ + " " + first[3], kLong));
  kept_ = first[2];
  keptModulus_ = Modulus(kept_);
  std::set<std::string> acknowledged;
  int deleted = 0;

  enum Cut { kPull, kKillToken, kKillClient };
  for (int round = 0; round < kRounds; ++round) {
    const Cut cut = static_cast<Cut>(round % 3);
    SCOPED_TRACE("round " + N(round) + (cut == kPull        ? " pulled"
                                        : cut == kKillToken ? " token killed"
                                                            : " client killed"));
    // Room for the next pair: a whole pair is deleted as an application
    // deletes it.
    auto pairs = Pairs();
    if (HasFailure()) return;
    if (static_cast<int>(pairs.size()) >= kKeyPlaces - 4) {
      const auto& pair = pairs.begin()->second;
      ASSERT_EQ(Rv(CKR_OK), client_->Command("destroy " + rw_ + " " + pair.second, kLong));
      ASSERT_EQ(Rv(CKR_OK), client_->Command("destroy " + rw_ + " " + pair.first, kLong));
      acknowledged.erase(pair.first);
      ++deleted;
    }

    std::string reply;
    if (cut == kPull) {
      // At each of the pair's writes in turn, and after them.
      const int write = 1 + (round / 3) % (callWrites + 1);
      ASSERT_EQ("ok", token_->Control("fault unplug-at-write " + N(write)));
      reply = client_->Command(PairCommand(), kLong);
      ASSERT_EQ("ok", token_->Control("fault clear"));
      ASSERT_EQ("ok", token_->Control("plug"));
    } else {
      // After any command of the call, or of those that store the pair,
      // and a moment more.
      std::uniform_int_distribution<long> anywhere(1, callCommands);
      std::uniform_int_distribution<long> storing(keysMade, callCommands);
      std::uniform_int_distribution<long> moment(0, 1500);
      const long at = Executed() + (round % 2 == 0 ? anywhere(random) : storing(random));
      ASSERT_TRUE(client_->Send(PairCommand()));
      AwaitCommands(at, &reply);
      usleep(static_cast<useconds_t>(moment(random)));
      if (cut == kKillToken) {
        ASSERT_TRUE(token_->Kill());
        if (reply.empty()) {
          ASSERT_TRUE(client_->ReadLine(&reply, kLong));
        }
        StartToken();
      } else {
        KillProcess(*client_);
        NewClient();
      }
    }
    if (cut != kKillClient) LogIn();
    if (HasFatalFailure()) return;

    const std::vector<std::string> words = SplitWords(reply);
    if (words.size() == 4 && words[1] == "0") acknowledged.insert(words[2]);
    pairs = Pairs();
    std::set<std::string> present;
    for (const auto& pair : pairs) present.insert(pair.second.first);
    for (const std::string& key : acknowledged)
      EXPECT_EQ(1u, present.count(key)) << "acknowledged pair " << key << " is gone";
    if (HasFailure()) return;
  }

  // A process started now makes pairs until the key places run out: one for
  // each place neither the key kept alone nor a pair holds.
  const size_t pairs = Pairs().size();
  KillProcess(*client_);
  NewClient(false);
  int madeNow = 0;
  std::string reply;
  for (; madeNow <= kKeyPlaces; ++madeNow) {
    reply = client_->Command(PairCommand(), kLong);
    if (RvOf(reply) != CKR_OK) break;
  }
  EXPECT_EQ(CKR_DEVICE_MEMORY, RvOf(reply)) << reply;
  EXPECT_EQ(kKeyPlaces - 1 - static_cast<int>(pairs), madeNow)
      << pairs << " pairs left, " << deleted << " deleted";
  Pairs();
}

}  // namespace
