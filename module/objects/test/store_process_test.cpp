// Two processes with a store each on one simulated token: what one stores
// or destroys the other sees at its next search, and a commit that failed
// in one leaves nothing for the other to write to the token.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <sstream>

#include "ipc_sandbox.h"
#include "peer_process.h"
#include "sim_token_process.h"
#include "token_image.h"

namespace {

std::vector<std::string> Split(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

class StoreProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TokenImage image = FormattedImage();
    PlaceRecord(&image, true, 0, 0, DataRecord(1, "first", "1"));
    ASSERT_TRUE(WriteSimTokenState(StatePath(), image));
    ASSERT_TRUE(token_.Start(SIMTOKEN_PATH, sandbox_, SimTokenProcess::UniqueLocationId(),
                             {"--state", StatePath()}));
    for (PeerProcess* peer : {&first_, &second_}) {
      ASSERT_TRUE(peer->Spawn(STORE_PEER_PATH, {STORE_PEER_PATH}, sandbox_.PeerEnvironment()));
      ASSERT_EQ("ok 0", peer->Command("connect " + SimTokenProcess::BusDirectory(sandbox_) + " " +
                                      token_.LocationText()));
    }
  }
  void TearDown() override {
    for (PeerProcess* peer : {&first_, &second_}) {
      if (peer == &first_ && firstGone_) continue;
      peer->Command("exit");
      peer->Wait();
    }
    token_.Stop();
  }
  std::string StatePath() const { return sandbox_.Directory() + "/token.state"; }
  // The token's public directory names exactly these records, each once.
  void ExpectPublicRecordsOnToken(const std::vector<std::string>& expected) {
    TokenImage image;
    ASSERT_TRUE(ReadSimTokenState(StatePath(), &image));
    int duplicates = 0, stray = 0;
    const auto records = RecordsByHandle(image, true, &duplicates, &stray);
    EXPECT_EQ(0, duplicates);
    EXPECT_EQ(0, stray);
    std::vector<std::string> labels;
    for (const auto& item : records) {
      Bytes label;
      ASSERT_TRUE(RecordValue(item.second, 0x03 /* CKA_LABEL */, &label)) << item.first;
      labels.emplace_back(label.begin(), label.end());
    }
    EXPECT_EQ(expected, labels);
  }
  // Commands the token read since the last call that start with the bytes.
  int TokenCommands(const std::string& prefix) {
    int count = 0;
    for (const std::string& entry : Split(token_.Control("journal")))
      count += entry.compare(0, prefix.size(), prefix) == 0;
    return count;
  }

  IpcSandbox sandbox_;
  SimTokenProcess token_;
  PeerProcess first_;
  PeerProcess second_;
  bool firstGone_ = false;
};

TEST_F(StoreProcessTest, WhatOneStoresOrDestroysTheOtherSeesAtItsNextSearch) {
  EXPECT_EQ("ok 0 first", second_.Command("list"));
  ASSERT_EQ("ok 0 2", first_.Command("store alpha A"));
  TokenCommands("");
  EXPECT_EQ("ok 0 first,alpha", second_.Command("list"));
  // The second process takes the change from the shared caches.
  EXPECT_EQ(0, TokenCommands("80b0"));
  ASSERT_EQ("ok 0", second_.Command("destroy alpha"));
  EXPECT_EQ("ok 0 first", first_.Command("list"));
  ASSERT_EQ("ok 0 2", second_.Command("store beta B"));
  EXPECT_EQ("ok 0 first,beta", first_.Command("list"));
}

// A search finds the caches unchanged from their counters alone, without
// their locks: it answers while another process holds every block lock. A
// change the other process committed is seen at the next search.
TEST_F(StoreProcessTest, AnUnchangedSyncTakesNoBlockLockAndTheNextCallSeesAChange) {
  ASSERT_EQ("ok 0 first", second_.Command("list"));
  ASSERT_EQ("ok", first_.Command("hold-blocks"));
  ASSERT_TRUE(second_.Send("list"));
  std::string reply;
  const bool answered = second_.ReadLine(&reply, 20000);
  EXPECT_TRUE(answered) << "the search waited for a block lock";
  ASSERT_EQ("ok", first_.Command("release-blocks"));
  if (!answered) {
    ASSERT_TRUE(second_.ReadLine(&reply, 20000));
  }
  EXPECT_EQ("ok 0 first", reply);

  ASSERT_EQ("ok 0 2", first_.Command("store alpha A"));
  EXPECT_EQ("ok 0 first,alpha", second_.Command("list"));
  ASSERT_EQ("ok 0", first_.Command("destroy alpha"));
  EXPECT_EQ("ok 0 first", second_.Command("list"));
}

// Bringing the objects up to date looks at no object while the caches are
// unchanged, and at the token objects alone when another process changed
// them: never at the slot's session objects. What the other process stored
// or destroyed still appears or vanishes.
TEST_F(StoreProcessTest, ASyncLooksOnlyAtTheTokenObjectsOfAChangedStore) {
  ASSERT_EQ("ok 0 first", second_.Command("list"));
  ASSERT_EQ("ok", second_.Command("add-session 2000"));
  EXPECT_EQ("ok 0 0 2001", second_.Command("sync"));
  EXPECT_EQ("ok 0 0 2001", second_.Command("sync"));

  ASSERT_EQ("ok 0 2", first_.Command("store alpha A"));
  // "first" is looked at; "alpha" is new and built from its record.
  EXPECT_EQ("ok 0 1 2002", second_.Command("sync"));
  EXPECT_EQ("ok 0 first,alpha", second_.Command("list"));
  EXPECT_EQ("ok 0 0 2002", second_.Command("sync"));

  ASSERT_EQ("ok 0", first_.Command("destroy alpha"));
  EXPECT_EQ("ok 0 2 2001", second_.Command("sync"));
  EXPECT_EQ("ok 0 first", second_.Command("list"));
  EXPECT_EQ("ok 0 0 2001", second_.Command("sync"));
}

TEST_F(StoreProcessTest, ACommitThatFailedInOneLeavesNothingForTheOtherToWrite) {
  ASSERT_EQ("ok", token_.Control("fault answer d6 6581 1"));
  const std::vector<std::string> failed = Split(first_.Command("store lost L"));
  ASSERT_EQ(3u, failed.size());
  EXPECT_NE("0", failed[1]);
  EXPECT_EQ("ok 0 first", first_.Command("list"));
  ASSERT_EQ("ok 0 2", second_.Command("store kept K"));
  EXPECT_EQ("ok 0 first,kept", first_.Command("list"));
  ExpectPublicRecordsOnToken({"first", "kept"});
}

// A process that dies between placing a record in the shared caches and
// committing it leaves its entry in the shared directory; what the others
// commit next must not write that entry to the token.
TEST_F(StoreProcessTest, AProcessThatDiesBeforeItsCommitLeavesNothingForTheOtherToWrite) {
  firstGone_ = true;
  EXPECT_EQ("<eof>", first_.Command("stage lost L"));
  const int status = first_.Wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(3, WEXITSTATUS(status));
  ASSERT_EQ("ok 0", second_.Command("store kept K").substr(0, 4));
  EXPECT_EQ("ok 0 first,kept", second_.Command("list"));
  ExpectPublicRecordsOnToken({"first", "kept"});
}

// On a full store the record is rewritten in its own place in the shared
// caches; the process dies before the token has it, and the others must go
// on with the record the token holds.
TEST_F(StoreProcessTest, AProcessThatDiesAfterARewriteInPlaceLeavesTheTokensRecordToTheOthers) {
  ASSERT_EQ("ok 0", first_.Command("fill"));
  const std::string probe(100, 'f');
  ASSERT_EQ("ok 0 " + probe, second_.Command("value probe"));
  firstGone_ = true;
  EXPECT_EQ("<eof>", first_.Command("stage-change probe " + std::string(100, 'X')));
  const int status = first_.Wait();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(3, WEXITSTATUS(status));
  EXPECT_EQ("ok 0 " + probe, second_.Command("value probe"));
  TokenImage image;
  ASSERT_TRUE(ReadSimTokenState(StatePath(), &image));
  Bytes stored;
  for (const auto& item : RecordsByHandle(image, true)) {
    Bytes label;
    if (!RecordValue(item.second, 0x03 /* CKA_LABEL */, &label) ||
        label != Bytes({'p', 'r', 'o', 'b', 'e'}))
      continue;
    ASSERT_TRUE(RecordValue(item.second, 0x11 /* CKA_VALUE */, &stored));
  }
  EXPECT_EQ(Bytes(probe.begin(), probe.end()), stored);
}

}  // namespace
