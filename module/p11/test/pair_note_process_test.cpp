// The key-pair note in the token's header as applications meet it: bytes
// there that this module did not write, and a note left by a cut pair
// after another program used the token. Applications in processes of their
// own read the token afresh; what they read must not cost an object, and
// nothing but a change of the store may write to the token.
#include <unistd.h>

#include <chrono>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "client_fixture.h"

namespace {

constexpr int kLong = 60000;
constexpr char kPin[] = "12345678";
constexpr size_t kNoteAt = 107;
constexpr size_t kNoteSize = 7;

std::string N(unsigned long value) { return std::to_string(value); }

// The labels of the records the token's directories name, by handle.
std::map<uint16_t, std::string> Labels(const TokenImage& image) {
  std::map<uint16_t, std::string> labels;
  for (bool publicArea : {true, false}) {
    for (const auto& item : RecordsByHandle(image, publicArea)) {
      Bytes label;
      RecordValue(item.second, 0x03 /* CKA_LABEL */, &label);
      labels[item.first] = std::string(label.begin(), label.end());
    }
  }
  return labels;
}

class PairNoteProcessTest : public ClientTest {
 protected:
  void SetUp() override {
    location_ = SimTokenProcess::UniqueLocationId();
    state_ = sandbox_.Directory() + "/note-token.state";
  }

  // The token at its one place with these files, as a token carried here
  // from elsewhere.
  void PlugIn(const TokenImage& image) {
    ASSERT_TRUE(WriteSimTokenState(state_, image));
    tokens_.emplace_back(new SimTokenProcess);
    token_ = tokens_.back().get();
    ASSERT_TRUE(token_->Start(SIMTOKEN_PATH, sandbox_, location_, {"--state", state_}));
  }
  void PullOut() {
    ASSERT_TRUE(token_->Stop());
    tokens_.clear();
    token_ = nullptr;
  }
  TokenImage Files() {
    TokenImage image;
    EXPECT_TRUE(ReadSimTokenState(state_, &image));
    return image;
  }

  // The slot once the application sees the token, or 0 once it sees none.
  CK_SLOT_ID AwaitSlot(PeerProcess& process, bool present) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLong);
    std::string reply;
    while (std::chrono::steady_clock::now() < deadline) {
      reply = process.Command("slots 1", kLong);
      const std::vector<std::string> words = SplitWords(reply);
      if (present && words.size() == 4 && words[1] == "0" && words[2] == "1")
        return std::stoul(words[3]);
      if (!present && words.size() == 3 && words[1] == "0" && words[2] == "0") return 0;
      usleep(2000);
    }
    ADD_FAILURE() << "the token is " << (present ? "not seen" : "still seen") << ": " << reply;
    return 0;
  }

  // The first bytes of the token's commands since the last call whose
  // instruction is that one (d6: UPDATE BINARY).
  std::vector<std::string> Commands(const std::string& instruction) {
    std::vector<std::string> found;
    const std::vector<std::string> journal = SplitWords(token_->Control("journal"));
    for (size_t i = 1; i < journal.size(); ++i) {
      if (journal[i].compare(2, 2, instruction) == 0) found.push_back(journal[i]);
    }
    return found;
  }

  // The calls end with the session when the application connects the
  // token once more after it took it for new: the connection the token's
  // arrival brings when the application heard of it late. They are made
  // again until they run on the connection that stays.
  static bool Reconnected(CK_RV rv) {
    return rv == CKR_SESSION_HANDLE_INVALID || rv == CKR_SESSION_CLOSED ||
           rv == CKR_DEVICE_REMOVED || rv == CKR_TOKEN_NOT_PRESENT;
  }

  // A read/write session of the application on the token, logged in.
  std::string LogIn(PeerProcess& process) {
    std::string reply;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLong);
    while (std::chrono::steady_clock::now() < deadline) {
      const CK_SLOT_ID slot = AwaitSlot(process, true);
      reply = process.Command("open " + N(slot) + " 6", kLong);
      if (RvOf(reply) == CKR_OK) {
        const std::string session = N(Second(reply));
        reply = process.Command("login " + session + " 1 " + kPin, kLong);
        // The login is the application's, for all its sessions.
        if (reply == Rv(CKR_OK) || reply == Rv(CKR_USER_ALREADY_LOGGED_IN)) return session;
      }
      if (!Reconnected(RvOf(reply))) break;
    }
    ADD_FAILURE() << "no session on the token: " << reply;
    return "0";
  }

  // The command in a logged-in session until it runs on the connection that
  // stays: SESSION is replaced by the session's handle.
  std::string InSession(PeerProcess& process, const std::string& command) {
    std::string reply;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLong);
    while (std::chrono::steady_clock::now() < deadline) {
      std::string line = command;
      line.replace(line.find("SESSION"), 7, LogIn(process));
      reply = process.Command(line, kLong);
      if (!Reconnected(RvOf(reply))) break;
    }
    return reply;
  }

  // What an application new to the token reads of it (see the peer's
  // "readings").
  std::string Readings(PeerProcess& process) {
    std::string reply;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLong);
    while (std::chrono::steady_clock::now() < deadline) {
      reply = process.Command("readings " + N(AwaitSlot(process, true)) + " " + kPin, kLong);
      if (!Reconnected(RvOf(reply))) break;
    }
    return reply;
  }

  uint32_t location_ = 0;
  std::string state_;
  SimTokenProcess* token_ = nullptr;
};

// The random header values come in blocks, each a test of its own that
// runs beside the others.
constexpr int kBlocks = 8;
#ifdef __SANITIZE_ADDRESS__
// Processes run many times slower under the sanitizers; there the blocks
// look for memory faults on the same paths, the plain build covers the
// values.
constexpr int kValuesPerBlock = 30;
#else
constexpr int kValuesPerBlock = 125;
#endif

class HeaderValueTest : public PairNoteProcessTest, public ::testing::WithParamInterface<int> {};

// A public and a private data object at entry 0 of their areas, the header
// bytes of the note set to a stray byte and to random values (1,000 in the
// eight blocks): an application reads the token as a new one does (the
// slot list, the token's information, a read-only session's search, then a
// search logged in). No object goes, and the token receives no write. The
// first value of each block is read once more: the next change of the
// store takes it away and keeps both objects.
TEST_P(HeaderValueTest, NoHeaderValueCostsAnObjectOrAWriteWhenTheTokenIsRead) {
  const unsigned seed = static_cast<unsigned>(std::random_device()());
  SCOPED_TRACE("seed " + N(seed));
  std::mt19937 random(seed);
  TokenImage base = FormattedImage();
  PlaceRecord(&base, true, 0, 0, DataRecord(1, "public one", "1"));
  PlaceRecord(&base, false, 0, 0, DataRecord(0x8001, "private one", "2"));
  std::vector<Bytes> notes;
  if (GetParam() == 0) notes.push_back({0x10, 0, 0, 0, 0, 0, 0});
  std::uniform_int_distribution<int> byte(0, 255);
  for (int i = 0; i < kValuesPerBlock; ++i) {
    Bytes note(kNoteSize);
    for (unsigned char& b : note) b = static_cast<unsigned char>(byte(random));
    notes.push_back(note);
  }

  PeerProcess& reader = Client();
  int round = 0;
  for (const Bytes& note : notes) {
    SCOPED_TRACE("round " + N(round++) + ", note " + Hex(note));
    TokenImage image = base;
    std::copy(note.begin(), note.end(), image.header.begin() + kNoteAt);
    PlugIn(image);
    EXPECT_EQ("ok 0 1 / 1 32769", Readings(reader));
    EXPECT_TRUE(Commands("d6").empty());
    PullOut();
    AwaitSlot(reader, false);
    EXPECT_TRUE(SameFiles(image, Files()));
    if (HasFailure()) return;
  }

  TokenImage image = base;
  std::copy(notes.front().begin(), notes.front().end(), image.header.begin() + kNoteAt);
  PlugIn(image);
  EXPECT_EQ("ok 0 2", InSession(reader, "create SESSION class=0 token=1 label=later value=l"));
  PullOut();
  const TokenImage changed = Files();
  EXPECT_EQ(Bytes(kNoteSize, 0), PairNoteBytes(changed));
  const std::map<uint16_t, std::string> labels = {
      {1, "public one"}, {2, "later"}, {0x8001, "private one"}};
  EXPECT_EQ(labels, Labels(changed));
}

INSTANTIATE_TEST_SUITE_P(Blocks, HeaderValueTest, ::testing::Range(0, kBlocks));

// A pair generated on the token is cut off right after the header with its
// note went to the token. An application of a build that knows nothing of
// the note then stores a public and a private object, which take the
// entries and the handles the cut pair had. Read again by this build,
// logged out and logged in, the token keeps both; the next change takes
// the note away.
TEST_F(PairNoteProcessTest, ObjectsAnotherProgramStoredWhereTheCutPairWasStay) {
  const TokenImage fresh = FormattedImage();
  PlugIn(fresh);
  PeerProcess& generator = Client();
  const std::string pair = "genpair SESSION " + N(CKM_RSA_PKCS_KEY_PAIR_GEN) +
                           " token=1 modbits=1024 label=pair / token=1 private=1 label=pair";

  // Once undisturbed, on a token as fresh: the pair's handles, and the place
  // of its first entry write (public entry 0, at offset 114 of the header
  // file) among the call's writes.
  LogIn(generator);
  Commands("d6");
  const std::vector<std::string> made = SplitWords(InSession(generator, pair));
  ASSERT_EQ(4u, made.size());
  ASSERT_EQ("0", made[1]);
  const std::vector<std::string> writes = Commands("d6");
  size_t firstEntry = 0;
  while (firstEntry < writes.size() && writes[firstEntry].compare(4, 4, "0072") != 0) ++firstEntry;
  ASSERT_LT(firstEntry, writes.size());
  ASSERT_GT(firstEntry, 0u);

  // The same again on a fresh token, pulled out at that write.
  PullOut();
  AwaitSlot(generator, false);
  PlugIn(fresh);
  LogIn(generator);
  ASSERT_EQ("ok", token_->Control("fault unplug-at-write " + N(firstEntry + 1)));
  EXPECT_NE(CKR_OK, RvOf(InSession(generator, pair)));
  ASSERT_EQ("ok", token_->Control("fault clear"));
  const TokenImage cut = Files();
  const Bytes note = PairNoteBytes(cut);
  ASSERT_NE(Bytes(kNoteSize, 0), note);
  ASSERT_TRUE(Labels(cut).empty());
  EndProcess(generator);
  ASSERT_EQ("ok", token_->Control("plug"));

  // The other build: its objects land at the note's entries and handles,
  // and the note stays as it was.
  PeerProcess& other = StartProcess(true, P11_CLIENT_PEER_PATH, {"VO_TEST_HIDE_PAIR_NOTE=1"});
  EXPECT_EQ("ok 0 " + made[3],
            InSession(other, "create SESSION class=0 token=1 private=1 label=theirs-private "
                             "value=p"));
  EXPECT_EQ("ok 0 " + made[2],
            InSession(other, "create SESSION class=0 token=1 label=theirs-public value=q"));
  EndProcess(other);
  const TokenImage theirs = Files();
  EXPECT_EQ(note, PairNoteBytes(theirs));
  // The note's first half is the public key, its second the private one.
  const std::vector<Entry> publicEntries = Directory(theirs, true);
  const std::vector<Entry> privateEntries = Directory(theirs, false);
  ASSERT_GT(publicEntries.size(), note[1]);
  ASSERT_GT(privateEntries.size(), note[2]);
  EXPECT_NE(0, publicEntries[note[1]].second);
  EXPECT_NE(0, privateEntries[note[2]].second);
  const std::map<uint16_t, std::string> kept = {
      {static_cast<uint16_t>(std::stoul(made[2])), "theirs-public"},
      {static_cast<uint16_t>(std::stoul(made[3])), "theirs-private"}};
  ASSERT_EQ(kept, Labels(theirs));

  // This build reads the token afresh, logged out, then logged in: both
  // objects stay, and nothing is written.
  PullOut();
  PlugIn(theirs);
  PeerProcess& reader = Client();
  EXPECT_EQ("ok 0 " + made[2] + " / " + made[2] + " " + made[3], Readings(reader));
  EXPECT_TRUE(Commands("d6").empty());
  EXPECT_TRUE(SameFiles(theirs, Files()));

  // The next change takes the note away and keeps both.
  EXPECT_EQ(0u, InSession(reader, "create SESSION class=0 token=1 label=later value=l")
                    .find("ok 0 "));
  const TokenImage later = Files();
  EXPECT_EQ(Bytes(kNoteSize, 0), PairNoteBytes(later));
  std::map<uint16_t, std::string> all = Labels(later);
  EXPECT_EQ(3u, all.size());
  for (const auto& item : kept) EXPECT_EQ(item.second, all[item.first]);
}

}  // namespace
