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
#include <sstream>
#include <string>
#include <vector>

#include "client_fixture.h"

namespace {

constexpr int kLong = 60000;
// The token's key places: one holds the public key kept alone.
constexpr int kKeyPlaces = 8;

std::string N(unsigned long value) { return std::to_string(value); }

std::vector<std::string> Words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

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
    for (int attempt = 0; attempt < 400; ++attempt) {
      reply = client_->Command("slots 1", kLong);
      const std::vector<std::string> words = Words(reply);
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

  void NewClient() {
    client_ = &Client();
    LogIn();
  }

  std::vector<std::string> Find(CK_OBJECT_CLASS objectClass) {
    EXPECT_EQ(Rv(CKR_OK), client_->Command("findinit " + rw_ + " class=" + N(objectClass)));
    const std::vector<std::string> words = Words(client_->Command("find " + rw_ + " 100", kLong));
    client_->Command("findfinal " + rw_);
    EXPECT_GE(words.size(), 3u);
    return words.size() > 3 ? std::vector<std::string>(words.begin() + 3, words.end())
                            : std::vector<std::string>();
  }

  std::string Modulus(const std::string& key) {
    const std::vector<std::string> words =
        Words(client_->Command("value " + rw_ + " " + key + " " + N(CKA_MODULUS), kLong));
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

  std::string PairCommand() const {
    return "genpair " + rw_ + " " + N(CKM_RSA_PKCS_KEY_PAIR_GEN) +
           " token=1 modbits=1024 / token=1 private=1";
  }

  uint32_t location_ = 0;
  std::string state_;
  SimTokenProcess* token_ = nullptr;
  PeerProcess* client_ = nullptr;
  std::string rw_;
  std::string kept_;
  std::string keptModulus_;
};

TEST_F(KeyPairKillTest, APairCutOffAtAnyMomentComesBackWholeOrFreesItsKeyPlace) {
  const auto started = std::chrono::steady_clock::now();
  const unsigned seed = static_cast<unsigned>(std::random_device()());
  SCOPED_TRACE("seed " + N(seed));
  std::mt19937 random(seed);
  StartToken();
  NewClient();

  // One pair made undisturbed gives the length of a call. Its public key
  // is kept alone on purpose, as the user deleted its private key: it holds
  // its key place and must stay.
  auto before = std::chrono::steady_clock::now();
  const std::vector<std::string> first = Words(client_->Command(PairCommand(), kLong));
  ASSERT_EQ(4u, first.size());
  ASSERT_EQ("0", first[1]);
  const long callUs = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::steady_clock::now() - before)
                          .count();
  ASSERT_EQ(Rv(CKR_OK), client_->Command("destroy " + rw_ + " " + first[3], kLong));
  kept_ = first[2];
  keptModulus_ = Modulus(kept_);
  std::set<std::string> acknowledged;
  int deleted = 0;

  enum Cut { kPull, kKillToken, kKillClient };
  for (int round = 0; round < 30; ++round) {
    const Cut cut = static_cast<Cut>(round % 3);
    SCOPED_TRACE("round " + N(round) + (cut == kPull        ? " pulled"
                                        : cut == kKillToken ? " token killed"
                                                            : " client killed"));
    // Room for the next pair: a whole pair is deleted as an application
    // deletes it.
    auto pairs = Pairs();
    if (HasFailure()) return;
    if (static_cast<int>(pairs.size()) >= kKeyPlaces - 4) {
      const auto& oldest = pairs.begin()->second;
      ASSERT_EQ(Rv(CKR_OK), client_->Command("destroy " + rw_ + " " + oldest.second, kLong));
      ASSERT_EQ(Rv(CKR_OK), client_->Command("destroy " + rw_ + " " + oldest.first, kLong));
      acknowledged.erase(oldest.first);
      ++deleted;
    }

    std::string reply;
    if (cut == kPull) {
      // At each of the pair's writes in turn, and now and then after them.
      const int write = 1 + (round / 3) % 10;
      ASSERT_EQ("ok", token_->Control("fault unplug-at-write " + N(write)));
      reply = client_->Command(PairCommand(), kLong);
      ASSERT_EQ("ok", token_->Control("fault clear"));
      ASSERT_EQ("ok", token_->Control("plug"));
    } else {
      // Anywhere in the call, or late in it where the store writes.
      std::uniform_int_distribution<long> anywhere(0, callUs * 6 / 5);
      std::uniform_int_distribution<long> late(callUs * 3 / 5, callUs * 11 / 10);
      const long delay = round % 2 == 0 ? anywhere(random) : late(random);
      ASSERT_TRUE(client_->Send(PairCommand()));
      usleep(static_cast<useconds_t>(delay));
      if (cut == kKillToken) {
        ASSERT_TRUE(token_->Kill());
        ASSERT_TRUE(client_->ReadLine(&reply, kLong));
        StartToken();
      } else {
        KillProcess(*client_);
        NewClient();
      }
    }
    if (cut != kKillClient) LogIn();
    if (HasFatalFailure()) return;

    const std::vector<std::string> words = Words(reply);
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
  NewClient();
  int made_now = 0;
  std::string reply;
  for (; made_now <= kKeyPlaces; ++made_now) {
    reply = client_->Command(PairCommand(), kLong);
    if (RvOf(reply) != CKR_OK) break;
  }
  EXPECT_EQ(Rv(CKR_DEVICE_MEMORY), Words(reply).size() >= 2 ? "ok " + Words(reply)[1] : reply);
  EXPECT_EQ(kKeyPlaces - 1 - static_cast<int>(pairs), made_now)
      << pairs << " pairs left, " << deleted << " deleted";
  Pairs();
  const long seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::steady_clock::now() - started)
                           .count();
  RecordProperty("seconds", static_cast<int>(seconds));
}

}  // namespace
