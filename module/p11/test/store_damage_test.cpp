// Tokens whose store files were damaged elsewhere (a token goes from
// machine to machine and program to program), met by applications in
// processes of their own: the damage costs the damaged object and nothing
// else, whatever the applications do with the others.
#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "client_fixture.h"
#include "openssl_fixtures.h"
#include "store_audit.h"
#include "store_damages.h"

namespace {

// Builds a good token through the module's own calls, alters its file image, then drives client
// processes with text commands whose replies are parsed into ShownObject lists. Calls answered
// CKR_OK are collected in StoreCalls, and later listings and rereads of the state file are checked
// with the help of that record. PlugState has to run before Files, because it sets the state path
// that Files reads. The second suite alters just a size in the header and expects the token to be
// refused while its slot still reports it present.
constexpr unsigned long kDataClass = 0;
constexpr unsigned long kCertificateClass = 1;
// Objects of this class are listed and checked like the others, but the table test neither
// relabels nor destroys them.
constexpr unsigned long kContainerClass = 0x8043544E;

std::vector<std::string> Words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// Empty fields are kept, so positions stay fixed: "7:0:1::-" gives five fields, the fourth of them
// empty. An empty word gives one empty field.
std::vector<std::string> Fields(const std::string& word) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (size_t colon; (colon = word.find(':', start)) != std::string::npos; start = colon + 1)
    fields.push_back(word.substr(start, colon - start));
  // The last field has no colon after it, so the loop leaves it for this line.
  fields.push_back(word.substr(start));
  return fields;
}

class StoreDamageTest : public ClientTest {
 protected:
  // A token whose state file is the one given, plugged in.
  SimTokenProcess& PlugState(const std::string& state) {
    tokens_.emplace_back(new SimTokenProcess);
    SimTokenProcess& token = *tokens_.back();
    EXPECT_TRUE(token.Start(SIMTOKEN_PATH, sandbox_, SimTokenProcess::UniqueLocationId(),
                            {"--state", state}));
    // Files reads through this path, so it follows the token plugged last: first the whole store,
    // then its damaged copy.
    state_ = state;
    return token;
  }
  std::string NewStatePath() {
    // The counter goes up before use, so the whole store gets token-1.state and the damaged copy
    // token-2.state; neither overwrites the other.
    return sandbox_.Directory() + "/token-" + std::to_string(++states_) + ".state";
  }
  TokenImage Files() {
    TokenImage image;
    EXPECT_TRUE(ReadSimTokenState(state_, &image));
    return image;
  }

  // The objects a search finds, with what they show.
  std::vector<ShownObject> Listing(PeerProcess& client, const std::string& session) {
    const std::vector<std::string> words = Words(client.Command("objects " + session, 30000));
    std::vector<ShownObject> objects;
    // A short or failed reply is reported here without ending the test; with fewer than three
    // words the loop below does not run and the list comes back empty.
    EXPECT_TRUE(words.size() >= 3 && words[1] == "0") << (words.size() > 1 ? words[1] : "");
    for (size_t i = 3; i < words.size(); ++i) {
      const std::vector<std::string> fields = Fields(words[i]);
      // A malformed word fails the test and is skipped, which keeps the indexing below within the
      // five fields.
      if (fields.size() != 5) {
        ADD_FAILURE() << words[i];
        continue;
      }
      ShownObject object;
      // stoul reads decimal here, so the container class 0x8043544E has to arrive as 2151896142. A
      // field that is not a number throws.
      object.handle = std::stoul(fields[0]);
      object.objectClass = std::stoul(fields[1]);
      object.isPrivate = fields[2] == "1";
      object.label = FromHex(fields[3]);
      // A lone "-" means no value was shown, while an empty field is a shown value of length zero;
      // the two stay distinct for CheckShownRecord.
      object.valueShown = fields[4] != "-";
      if (object.valueShown) object.value = FromHex(fields[4]);
      objects.push_back(object);
    }
    return objects;
  }
  // Every object shown answers with its own record's values.
  void ExpectOwnRecords(const std::vector<ShownObject>& objects, const TokenImage& image,
                        const char* when) {
    for (const ShownObject& object : objects)
      EXPECT_EQ("", CheckShownRecord(image, object)) << when;
  }
  // A read-write session, logged in.
  std::string LoggedIn(PeerProcess& client) {
    const std::string rw = std::to_string(Open(client, TokenSlot(client), true));
    EXPECT_EQ(Rv(CKR_OK), client.Command("login " + rw + " 1 12345678", 30000));
    return rw;
  }
  // UPDATE BINARY commands the token took since the last call.
  static int Writes(SimTokenProcess& token) {
    int writes = 0;
    // Entries are hex text, so characters 2 and 3 are the instruction byte: "00d60000" counts,
    // "00b00000" does not. The length test comes first because compare throws when its start lies
    // beyond the end of the string.
    for (const std::string& entry : Words(token.Control("journal")))
      writes += entry.size() >= 4 && entry.compare(2, 2, "d6") == 0;
    return writes;
  }

  // The token of the story: public data objects pub-a, pub-b, pub-c,
  // private ones priv-a, priv-b, a certificate and an RSA pair the token
  // generated, each stored through the module; the path of its state.
  std::string WholeStore() {
    const std::string state = NewStatePath();
    EXPECT_TRUE(WriteSimTokenState(state, FormattedImage()));
    SimTokenProcess& token = PlugState(state);
    PeerProcess& client = Client();
    const std::string rw = LoggedIn(client);
    Bytes modulus;
    const Bytes der = MakeRsaCertificate(1024, &modulus);
    const std::vector<std::string> creates = {
        "class=0 token=1 label=pub-a value=alpha",
        "class=0 token=1 label=pub-b value=bravo",
        "class=0 token=1 label=pub-c value=charlie",
        "class=0 token=1 private=1 label=priv-a value=secret-a",
        "class=0 token=1 private=1 label=priv-b value=secret-b",
        "class=1 certtype=0 token=1 label=cert-a cert=" + Hex(der),
    };
    for (const std::string& create : creates)
      EXPECT_EQ(CKR_OK, RvOf(client.Command("create " + rw + " " + create, 30000))) << create;
    // The slash parts the two attribute templates, the public key's before it and the private
    // key's after it.
    const std::string pair =
        client.Command("genpair " + rw +
                           " 0 token=1 label=pair-pub modbits=1024 pubexp=010001 / token=1 "
                           "private=1 label=pair-prv",
                       120000);
    EXPECT_EQ(CKR_OK, RvOf(pair)) << pair;
    // The client ends and the token stops before the path is handed out, since the caller then
    // reads the state file directly.
    EndProcess(client);
    EXPECT_TRUE(token.Stop());
    return state;
  }

  int states_ = 0;
  std::string state_;
};

class StoreDamageTableTest : public StoreDamageTest,
                             public ::testing::WithParamInterface<DamageCase> {};

// Each round: a listing logged out, one logged in, new objects of several
// sizes, objects relabelled, destroyed, both or left alone; then, in a new
// process, every object left destroyed; and what each new process shows is
// checked against what the calls answered and against the files (an object
// no call was made on keeps its entry and its record's bytes).
TEST_P(StoreDamageTableTest, CallsCostNoOtherObjectAndEveryDestroyAnsweredOkIsFinal) {
  const std::string whole = WholeStore();
  TokenImage damaged;
  ASSERT_TRUE(ReadSimTokenState(whole, &damaged));
  const Places places = PlacesByLabel(damaged);
  // The damage functions find their targets through this map, so each label must have a place
  // before any of them runs.
  for (const std::string& label : StoryLabels()) ASSERT_EQ(1u, places.count(label)) << label;
  GetParam().damage(&damaged, places);
  const std::string state = NewStatePath();
  // The damage so far exists only in memory. This writes the whole token's state with the altered
  // files to a new path and leaves the first state file as it was.
  ASSERT_TRUE(ReplaceSimTokenFiles(whole, state, damaged));
  SimTokenProcess& token = PlugState(state);
  // The count is thrown away: this call empties the tally, so that the check after the listing
  // sees that listing's writes alone.
  Writes(token);

  // A PKCS #11 login holds for all of an application's sessions on the token, so the logged-out
  // listing has to come before LoggedIn in this process.
  PeerProcess& first = Client();
  const std::string ro = std::to_string(Open(first, TokenSlot(first), false));
  const std::vector<ShownObject> loggedOut = Listing(first, ro);
  ExpectOwnRecords(loggedOut, damaged, "logged out");
  EXPECT_EQ(0, Writes(token)) << "a logged-out listing wrote to the token";
  const std::string rw = LoggedIn(first);
  const std::vector<ShownObject> before = Listing(first, rw);
  ExpectOwnRecords(before, damaged, "logged in");
  // The damage costs the damaged objects, and they alone are not shown.
  const DamageCase& damage = GetParam();
  std::set<std::string> shownLabels, expectedLabels;
  for (const ShownObject& object : before)
    shownLabels.emplace(object.label.begin(), object.label.end());
  for (const std::string& label : StoryLabels())
    if (std::count(damage.hidden.begin(), damage.hidden.end(), label) == 0)
      expectedLabels.insert(label);
  EXPECT_EQ(expectedLabels, shownLabels);
  // The set folds equal labels together, so comparing sizes catches an object listed twice, which
  // the comparison of labels would miss.
  EXPECT_EQ(before.size(), shownLabels.size());
  for (const ShownObject& object : loggedOut) {
    bool listed = false;
    for (const ShownObject& other : before) listed = listed || other.handle == object.handle;
    EXPECT_TRUE(listed) << Describe(object) << " was shown logged out only";
  }

  // The handles whose calls must answer CKR_OK.
  std::set<unsigned long> mustWork;
  // A call must succeed when the damage does not involve the object's label and, if the public
  // area is taken, only when it is also a private data object. With the area taken, pub-a is
  // therefore never required to work, while priv-a is unless it is among the involved. New objects
  // go through the same rule.
  auto noteMustWork = [&](const ShownObject& object) {
    const std::string label(object.label.begin(), object.label.end());
    if (std::count(damage.involved.begin(), damage.involved.end(), label) == 0 &&
        (!damage.publicAreaTaken || (object.isPrivate && object.objectClass == kDataClass)))
      mustWork.insert(object.handle);
  };
  for (const ShownObject& object : before) noteMustWork(object);
  // Only calls that answered CKR_OK are entered here, so the checks can tell changes that were
  // confirmed from objects that should be as before.
  StoreCalls calls;
  struct NewObject {
    const char* label;
    bool isPrivate;
    size_t size;
  };
  const NewObject news[] = {{"new-40", false, 40},
                            {"new-300", false, 300},
                            {"new-120", true, 120},
                            {"new-1200", false, 1200}};
  // Listed objects come first and new ones follow. The order matters, because the index in this
  // list selects the calls each object gets.
  std::vector<ShownObject> targets;
  for (const ShownObject& object : before)
    if (object.objectClass != kContainerClass) targets.push_back(object);
  for (const NewObject& made : news) {
    const std::string reply =
        first.Command("create " + rw + " class=0 token=1 private=" + (made.isPrivate ? "1" : "0") +
                          " label=" + made.label + " valuesize=" + std::to_string(made.size),
                      30000);
    if (made.isPrivate || !damage.publicAreaTaken) {
      ASSERT_EQ(CKR_OK, RvOf(reply)) << made.label << ": " << reply;
    } else {
      ASSERT_TRUE(RvOf(reply) == CKR_OK || RvOf(reply) == CKR_DEVICE_MEMORY)
          << made.label << ": " << reply;
      // A public object refused for lack of room is not recorded as created and gets no later
      // calls.
      if (RvOf(reply) != CKR_OK) continue;
    }
    ShownObject object;
    object.handle = Second(reply);
    object.objectClass = kDataClass;
    object.isPrivate = made.isPrivate;
    object.label.assign(made.label, made.label + strlen(made.label));
    object.valueShown = true;
    // The expected value is the letter v repeated, so new-40 must read back as 40 of them.
    object.value.assign(made.size, 'v');
    calls.created[{made.isPrivate, object.handle}] = object;
    noteMustWork(object);
    targets.push_back(object);
  }
  // Checked before any relabelling or destroying, so that a failure here points at the creates.
  EXPECT_EQ("", CheckEntriesKept(damaged, Files(), calls)) << "after the new objects";

  for (size_t i = 0; i < targets.size(); ++i) {
    const ShownObject& object = targets[i];
    const ObjectKey key{object.isPrivate, object.handle};
    const FirstCalls turn = FirstCallsFor(i);
    if (turn.relabel) {
      // The handle makes each new label distinct: handle 7 becomes renamed-7.
      const std::string label = "renamed-" + std::to_string(object.handle);
      const CK_RV relabeled = RvOf(first.Command(
          "setattr " + rw + " " + std::to_string(object.handle) + " label=" + label, 30000));
      if (relabeled == CKR_OK) calls.relabeled[key] = Bytes(label.begin(), label.end());
      // A certificate may refuse the new label without failing the test, yet if it accepts, the
      // change is recorded above and checked like any other.
      if (mustWork.count(object.handle) != 0 && object.objectClass != kCertificateClass) {
        EXPECT_EQ(CKR_OK, relabeled) << Describe(object);
      }
    }
    // An object due for both calls is relabelled first, so its destroy meets the record as the
    // relabelling left it.
    if (!turn.destroy) continue;
    const CK_RV destroyed =
        RvOf(first.Command("destroy " + rw + " " + std::to_string(object.handle), 30000));
    if (destroyed == CKR_OK) calls.destroyed.insert(key);
    if (mustWork.count(object.handle) != 0) {
      EXPECT_EQ(CKR_OK, destroyed) << Describe(object);
    }
  }
  EXPECT_EQ("", CheckEntriesKept(damaged, Files(), calls)) << "after the first calls";
  ExpectOwnRecords(Listing(first, rw), Files(), "after the first calls");

  // Nothing ends the first process beforehand; the second one opens its own sessions and has to
  // build its view from the token.
  PeerProcess& second = Client();
  const std::string secondRo = std::to_string(Open(second, TokenSlot(second), false));
  ExpectOwnRecords(Listing(second, secondRo), Files(), "a new process, logged out");
  const std::string secondRw = LoggedIn(second);
  const std::vector<ShownObject> middle = Listing(second, secondRw);
  ExpectOwnRecords(middle, Files(), "a new process, logged in");
  // Compares with the listing taken before any call, adjusted by the recorded calls, so an object
  // that vanished or came back would show up.
  EXPECT_EQ("", CheckListingAfterCalls(before, calls, middle)) << "a new process";

  for (const ShownObject& object : middle) {
    if (object.objectClass == kContainerClass) continue;
    const CK_RV destroyed =
        RvOf(second.Command("destroy " + secondRw + " " + std::to_string(object.handle), 30000));
    if (destroyed == CKR_OK) calls.destroyed.insert({object.isPrivate, object.handle});
    // These handles were noted in the first process, so this relies on an object keeping its
    // handle from one process to the next.
    if (mustWork.count(object.handle) != 0) {
      EXPECT_EQ(CKR_OK, destroyed) << Describe(object);
    }
  }
  // Read once, after the last destroy, and used for both the entries and the third process's
  // listing, which must agree with the same files.
  const TokenImage end = Files();
  EXPECT_EQ("", CheckEntriesKept(damaged, end, calls)) << "after every destroy";

  PeerProcess& third = Client();
  const std::vector<ShownObject> last = Listing(third, LoggedIn(third));
  ExpectOwnRecords(last, end, "the last process");
  EXPECT_EQ("", CheckListingAfterCalls(before, calls, last)) << "the last process";
}

INSTANTIATE_TEST_SUITE_P(Damages, StoreDamageTableTest, ::testing::ValuesIn(StoreDamages()),
                         [](const ::testing::TestParamInfo<DamageCase>& info) {
                           // The name becomes part of the test's name, so googletest needs it
                           // unique and made of letters and digits.
                           return std::string(info.param.name);
                         });

struct AreaSizeCase {
  const char* name;
  size_t field;  // header byte of the size
  uint32_t size;
};

// Without this overload googletest would print the struct as raw bytes. It has to share the
// struct's namespace to be found.
void PrintTo(const AreaSizeCase& c, std::ostream* out) { *out << c.name; }

class AreaSizeTest : public StoreDamageTest, public ::testing::WithParamInterface<AreaSizeCase> {};

// The areas of a formatted image are 15000 and 10000 bytes long.
const AreaSizeCase kAreaSizes[] = {
    {"PublicZero", 86, 0},
    {"PrivateZero", 90, 0},
    {"PublicBeyondItsFile", 86, 15001},
    {"PrivateBeyondItsFile", 90, 30000},
    {"PublicHuge", 86, 0x7F003A98},
    {"PrivateHuge", 90, 0xFFFFFFFF},
};

// The process that watches USB connects the token first, the other one
// later; both, and each call, find it there and not recognised.
TEST_P(AreaSizeTest, TheTokenAnswersAsNotRecognisedInEveryCallOfEveryProcess) {
  TokenImage image = FormattedImage();
  // The size is stored low byte first: 15001 is 0x3A99 and puts 99 3A 00 00 at bytes 86 to 89. For
  // 0x7F003A98 the low two bytes alone would read as the correct 15000, so all four have to be
  // honoured.
  for (int i = 0; i < 4; ++i)
    image.header[GetParam().field + i] = static_cast<unsigned char>(GetParam().size >> (8 * i));
  const std::string state = NewStatePath();
  ASSERT_TRUE(WriteSimTokenState(state, image));
  PlugState(state);
  // The flags are 1, 2 and 4, together 7: the token counts as present even though it is not
  // recognised.
  const std::string present =
      Rv(CKR_OK) + " " + std::to_string(CKF_TOKEN_PRESENT | CKF_REMOVABLE_DEVICE | CKF_HW_SLOT);
  for (int process = 0; process < 2; ++process) {
    PeerProcess& client = Client();
    const std::string slot = std::to_string(TokenSlot(client));
    // The second round repeats the questions after failed opens, so an attempt that changed the
    // slot's state would be noticed.
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE("process " + std::to_string(process) + ", round " + std::to_string(round));
      EXPECT_EQ("ok 0 1 " + slot, client.Command("slots 1"));
      EXPECT_EQ(present, client.Command("slotinfo " + slot));
      EXPECT_EQ(CKR_TOKEN_NOT_RECOGNIZED, RvOf(client.Command("tokeninfo " + slot)));
      // Flags 4 ask for a read-only serial session, and 6 on the next line adds the read-write
      // bit; both must be refused alike.
      EXPECT_EQ(CKR_TOKEN_NOT_RECOGNIZED, RvOf(client.Command("open " + slot + " 4")));
      EXPECT_EQ(CKR_TOKEN_NOT_RECOGNIZED, RvOf(client.Command("open " + slot + " 6")));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, AreaSizeTest, ::testing::ValuesIn(kAreaSizes),
                         [](const ::testing::TestParamInfo<AreaSizeCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
