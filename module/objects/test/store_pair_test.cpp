// A key pair on its way to the token, cut off at each of its writes (the
// token pulled out, or one write refused): a reading by a process that is
// not logged in leaves the token as it is; once the store is read logged in,
// or changed, the pair is there whole, with its key container, or nothing of
// it is, and the store takes changes again. A note the store cannot prove
// its own frees nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "byte_helpers.h"
#include "container_object.h"
#include "crc32.h"
#include "openssl_fixtures.h"
#include "store_fixture.h"

namespace {

enum class Beside {
  kNothing,
  // A certificate of the same key: the pair joins its container.
  kCertificate,
  // Each half names a container of its own.
  kTwoContainers,
};

struct PairCase {
  const char* name;
  Beside beside;
  bool loggedIn;  // when the store is read again
};

void PrintTo(const PairCase& c, std::ostream* os) { *os << c.name; }

const Bytes kNoNote(kStorePairNoteSize, 0);

// The records of both areas as the token's directories name them.
std::map<uint16_t, Bytes> Records(const TokenImage& image) {
  std::map<uint16_t, Bytes> records = RecordsByHandle(image, true);
  for (const auto& item : RecordsByHandle(image, false)) records.insert(item);
  return records;
}

std::map<uint16_t, Bytes> Without(std::map<uint16_t, Bytes> records, const std::string& label) {
  for (auto it = records.begin(); it != records.end();) {
    it = RecordText(it->second, CKA_LABEL) == label ? records.erase(it) : std::next(it);
  }
  return records;
}

std::vector<CK_OBJECT_HANDLE> PublicHandles(const TokenImage& image) {
  std::vector<CK_OBJECT_HANDLE> handles;
  for (const auto& item : RecordsByHandle(image, true)) handles.push_back(item.first);
  return handles;
}

class StorePairTest : public MemoryStoreTest, public ::testing::WithParamInterface<PairCase> {
 protected:
  static void SetUpTestSuite() { certificate_ = MakeRsaCertificate(1024, &modulus_); }

  void Prepare() {
    ASSERT_EQ(CKR_OK, CreateData("first", "1"));
    ASSERT_EQ(CKR_OK, CreateData("secret", "2", true));
    if (GetParam().beside == Beside::kCertificate) {
      ASSERT_EQ(CKR_OK, slot_.Create(NewCertificate(certificate_, "cert")));
    }
  }

  // What the slot does with a pair the token made: both halves entered,
  // stored together, taken out again when that fails.
  CK_RV StorePair() {
    std::unique_ptr<CP11ObjBase> halves[2] = {NewRsaKey(false, modulus_, 0, "public key"),
                                              NewRsaKey(true, modulus_, 0, "private key")};
    if (GetParam().beside == Beside::kTwoContainers) {
      EXPECT_EQ(CKR_OK, halves[0]->SetAttribute(CKA_CONTAINER_NAME, "one", 4));
      EXPECT_EQ(CKR_OK, halves[1]->SetAttribute(CKA_CONTAINER_NAME, "two", 4));
    }
    CP11ObjBase* raw[2];
    for (int i = 0; i < 2; ++i) {
      raw[i] = halves[i].get();
      if (!slot_.AddObject(raw[i])) return CKR_GENERAL_ERROR;
      halves[i].release();
    }
    const CK_OBJECT_HANDLE handles[2] = {raw[0]->GetHandle(), raw[1]->GetHandle()};
    const CK_RV rv = store_->StoreKeyPair(raw[0], raw[1]);
    if (rv != CKR_OK) {
      for (CK_OBJECT_HANDLE handle : handles) slot_.EraseObject(handle);
    }
    return rv;
  }

  // The user logs in and the store is read again.
  void LogIn() {
    slot_.userLoggedIn = true;
    ASSERT_EQ(CKR_OK, store_->Reload(false));
    ASSERT_EQ(CKR_OK, store_->LoadObjects());
  }

  // A reading by a process that is not logged in: the token is as the cut
  // left it, and the slot shows what its public directory names.
  void ExpectReadAsItIs(const TokenImage& cutShort) {
    EXPECT_TRUE(SameFiles(cutShort, Image()));
    std::vector<CK_OBJECT_HANDLE> shown;
    for (CK_OBJECT_HANDLE handle : slot_.Handles()) {
      if (handle < 0x8001) shown.push_back(handle);
    }
    EXPECT_EQ(PublicHandles(cutShort), shown);
  }

  // The token holds the objects as before the pair or as after it, besides
  // an object of the label given, and the slot shows them all (logged in)
  // or the public ones.
  void ExpectWholeOrAbsent(bool* whole, const std::string& besides = std::string()) {
    const auto all = Records(Image());
    const auto records = Without(all, besides);
    *whole = records == Records(after_);
    EXPECT_TRUE(*whole || records == Records(before_));
    const bool loggedIn = slot_.userLoggedIn;
    std::vector<CK_OBJECT_HANDLE> onToken, shown;
    for (const auto& item : all) {
      if (item.first < 0x8001 || loggedIn) onToken.push_back(item.first);
    }
    for (CK_OBJECT_HANDLE handle : slot_.Handles()) {
      if (handle < 0x8001 || loggedIn) shown.push_back(handle);
    }
    EXPECT_EQ(onToken, shown);
    if (!*whole) return;
    const CK_OBJECT_HANDLE publicKey = slot_.FindByLabel("public key");
    ASSERT_NE(0u, publicKey);
    ASSERT_NE(nullptr, FindContainerOfObject(slot_, publicKey));
    if (loggedIn) {
      const CK_OBJECT_HANDLE privateKey = slot_.FindByLabel("private key");
      ASSERT_NE(0u, privateKey);
      EXPECT_NE(nullptr, FindContainerOfObject(slot_, privateKey));
    }
  }

  // Changes go on, and the note is gone: an object is stored, and a pair
  // that is not there comes whole now.
  void ExpectStoreTakesChanges(bool whole) {
    EXPECT_EQ(CKR_OK, CreateData("later", "3"));
    EXPECT_EQ(kNoNote, PairNoteBytes(Image()));
    if (whole) return;
    ASSERT_EQ(CKR_OK, StorePair());
    EXPECT_EQ(kNoNote, PairNoteBytes(Image()));
    EXPECT_EQ(Records(after_).size() + 1, Records(Image()).size());
  }

  // The pair stored once on a fresh token: before_ and after_ hold the
  // token as it was and became; answers the writes it took.
  int StoreOnce() {
    Install(FormattedImage());
    Open(true);
    Prepare();
    if (HasFatalFailure()) return 0;
    before_ = Image();
    const int first = device_.writes;
    EXPECT_EQ(CKR_OK, StorePair());
    after_ = Image();
    EXPECT_EQ(kNoNote, PairNoteBytes(after_));
    EXPECT_EQ(Records(before_).size() + (GetParam().beside == Beside::kTwoContainers ? 4 : 3) -
                  (GetParam().beside == Beside::kCertificate ? 1 : 0),
              Records(after_).size());
    return device_.writes - first;
  }

  // The pair stored on the token as before_ holds it, pulled out at each
  // write in turn until the token holds what is wanted: false when no cut
  // short of the last write leaves that.
  bool CutUntil(int writes, const std::function<bool(const TokenImage&)>& wanted) {
    for (int cut = 1; cut < writes; ++cut) {
      Install(before_);
      Reopen(true);
      device_.unplugAtWrite = device_.writes + cut;
      EXPECT_NE(CKR_OK, StorePair());
      if (wanted(Image())) return true;
    }
    return false;
  }

  TokenImage before_;
  TokenImage after_;
  static Bytes certificate_;
  static Bytes modulus_;
};

Bytes StorePairTest::certificate_;
Bytes StorePairTest::modulus_;

TEST_P(StorePairTest, PulledOutAtAnyWriteThePairComesBackWholeOrNotAtAll) {
  const int writes = StoreOnce();
  if (HasFailure()) return;
  ASSERT_GT(writes, 3);
  int wholeCount = 0, notesLeft = 0;
  for (int cut = 1; cut <= writes; ++cut) {
    SCOPED_TRACE("pulled at write " + std::to_string(cut) + " of " + std::to_string(writes));
    Install(before_);
    Reopen(true);
    device_.unplugAtWrite = device_.writes + cut;
    const CK_RV rv = StorePair();
    // Only the last write, which takes the note away, comes after the
    // pair is whole: the note then stays for the next reader.
    EXPECT_EQ(cut == writes, rv == CKR_OK) << rv;
    const TokenImage cutShort = Image();
    if (PairNoteBytes(cutShort) != kNoNote) ++notesLeft;
    Reopen(GetParam().loggedIn);
    if (!GetParam().loggedIn) {
      ExpectReadAsItIs(cutShort);
      LogIn();
    }
    // Read logged in, the token is settled before anything else happens;
    // a note that names nothing of the pair waits for the next change.
    EXPECT_TRUE(PairNoteBytes(Image()) == kNoNote || Records(Image()) == Records(before_));
    bool whole = false;
    ExpectWholeOrAbsent(&whole);
    // Acknowledged, the pair stays.
    if (rv == CKR_OK) {
      EXPECT_TRUE(whole);
    }
    if (whole) ++wholeCount;
    ExpectStoreTakesChanges(whole);
  }
  // Only the note's own removal comes after the last key container; every
  // cut from the header's write on left a note for the next reader.
  EXPECT_EQ(1, wholeCount);
  EXPECT_GE(notesLeft, 4);
}

// The token refuses one write and stays, the process goes on: its next
// reading logged in, or, logged out, its next change settles the pair.
TEST_P(StorePairTest, AfterARefusedWriteTheSameProcessSettlesThePair) {
  const int writes = StoreOnce();
  if (HasFailure()) return;
  for (int cut = 1; cut <= writes; ++cut) {
    SCOPED_TRACE("write " + std::to_string(cut) + " of " + std::to_string(writes) + " refused");
    Install(before_);
    Reopen(true);
    device_.failWriteAt = device_.writes + cut;
    const CK_RV rv = StorePair();
    device_.failWriteAt = 0;
    EXPECT_EQ(cut == writes, rv == CKR_OK) << rv;
    bool whole = false;
    if (GetParam().loggedIn) {
      ASSERT_EQ(CKR_OK, store_->LoadObjects());
      ExpectWholeOrAbsent(&whole);
      ExpectStoreTakesChanges(whole);
    } else {
      slot_.Logout();
      const TokenImage cutShort = Image();
      ASSERT_EQ(CKR_OK, store_->LoadObjects());
      EXPECT_TRUE(SameFiles(cutShort, Image()));
      // The private area this process loaded shows it the private half.
      EXPECT_EQ(CKR_OK, CreateData("later", "3"));
      EXPECT_EQ(kNoNote, PairNoteBytes(Image()));
      ASSERT_EQ(CKR_OK, store_->LoadObjects());
      ExpectWholeOrAbsent(&whole, "later");
      LogIn();
      ExpectWholeOrAbsent(&whole, "later");
      if (!whole) {
        ASSERT_EQ(CKR_OK, StorePair());
        EXPECT_EQ(Records(after_).size() + 1, Records(Image()).size());
      }
    }
    if (rv == CKR_OK) {
      EXPECT_TRUE(whole);
    }
  }
}

// A change waits for the note it finds: while the token refuses to let the
// note go, nothing is stored; once it takes writes, the pair is settled
// before the change goes ahead.
TEST_P(StorePairTest, NoChangeGoesAheadOfANoteThatCouldNotBeSettled) {
  const int writes = StoreOnce();
  if (HasFailure()) return;
  // The first cut that leaves a note and part of the pair on the token.
  ASSERT_TRUE(CutUntil(writes, [this](const TokenImage& image) {
    return PairNoteBytes(image) != kNoNote && Records(image) != Records(before_);
  }));
  const TokenImage cutShort = Image();

  // Read again while every write fails: the objects are shown, the note
  // stays, and nothing is stored.
  store_->ReleaseCaches();
  store_.reset();
  slot_.store = nullptr;
  slot_.Clear();
  device_.unplugged = false;
  device_.unplugAtWrite = 0;
  slot_.userLoggedIn = GetParam().loggedIn;
  store_.reset(new CBuddyStore(&device_, &slot_, true));
  slot_.store = store_.get();
  ASSERT_EQ(CKR_OK, store_->Mount());
  if (GetParam().loggedIn) {
    ASSERT_EQ(CKR_OK, store_->Reload(false));
  }
  device_.failWriteAt = device_.writes + 1;
  ASSERT_EQ(CKR_OK, store_->LoadObjects());
  EXPECT_EQ(PairNoteBytes(cutShort), PairNoteBytes(Image()));
  device_.failWriteAt = device_.writes + 1;
  EXPECT_NE(CKR_OK, CreateData("later", "3"));
  EXPECT_TRUE(SameFiles(cutShort, Image()));
  device_.failWriteAt = 0;

  // The token takes writes again: the change settles the pair first.
  ASSERT_EQ(CKR_OK, CreateData("later", "3"));
  EXPECT_EQ(kNoNote, PairNoteBytes(Image()));
  ASSERT_EQ(CKR_OK, store_->LoadObjects());
  bool whole = true;
  ExpectWholeOrAbsent(&whole, "later");
  EXPECT_FALSE(whole);
}

// Both halves are named, their key container not yet, and the store is read
// afresh by a process that is not logged in: the private half cannot be
// read. Its reading and its changes leave the note and the pair; only a new
// pair, whose note would take the old one's place, waits. The next reading
// logged in frees the pair.
using StorePairLoggedOutTest = StorePairTest;

TEST_P(StorePairLoggedOutTest, APrivateHalfNobodyCanReadWaitsForALogin) {
  const int writes = StoreOnce();
  if (HasFailure()) return;
  ASSERT_TRUE(CutUntil(writes, [this](const TokenImage& image) {
    return PairNoteBytes(image) != kNoNote &&
           Records(image).size() == Records(before_).size() + 2;
  }));
  const TokenImage cutShort = Image();

  Reopen(false);
  ExpectReadAsItIs(cutShort);
  ASSERT_EQ(CKR_OK, CreateData("later", "3"));
  EXPECT_EQ(PairNoteBytes(cutShort), PairNoteBytes(Image()));
  EXPECT_EQ(Records(cutShort), Without(Records(Image()), "later"));
  const TokenImage changed = Image();
  EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, StorePair());
  EXPECT_TRUE(SameFiles(changed, Image()));

  LogIn();
  EXPECT_EQ(kNoNote, PairNoteBytes(Image()));
  bool whole = true;
  ExpectWholeOrAbsent(&whole, "later");
  EXPECT_FALSE(whole);
  ASSERT_EQ(CKR_OK, StorePair());
  EXPECT_EQ(Records(after_).size() + 1, Records(Image()).size());
}

// The check of a half as the header file describes it.
uint16_t HalfCheck(const Bytes& note, int half, const Bytes& record) {
  Bytes bytes(note.begin(), note.begin() + 3);
  bytes.push_back(static_cast<unsigned char>(half));
  bytes.insert(bytes.end(), record.begin(), record.end());
  return static_cast<uint16_t>(CCRC32().Calculate(bytes.data(), bytes.size()));
}

// A note of the store's own form over the two records.
Bytes NoteOver(unsigned char flags, unsigned char first, unsigned char second,
               const Bytes& firstRecord, const Bytes& secondRecord) {
  Bytes note = {flags, first, second, 0, 0, 0, 0};
  StoreUInt16(note.data() + 3, HalfCheck(note, 0, firstRecord));
  StoreUInt16(note.data() + 5, HalfCheck(note, 1, secondRecord));
  return note;
}

struct NoteCase {
  const char* name;
  Bytes note;
};

class StoreNoteTest : public MemoryStoreTest {
 protected:
  StoreNoteTest()
      : publicRecord_(DataRecord(1, "public one", "1")),
        privateRecord_(DataRecord(0x8001, "private one", "2")) {}

  // A public and a private object at entry 0 of their areas, and the note.
  TokenImage WithNote(const Bytes& note) {
    TokenImage image = FormattedImage();
    PlaceRecord(&image, true, 0, 0, publicRecord_);
    PlaceRecord(&image, false, 0, 0, privateRecord_);
    std::copy(note.begin(), note.end(), image.header.begin() + kStoreHeaderPairNote);
    return image;
  }
  void LogIn() {
    slot_.userLoggedIn = true;
    ASSERT_EQ(CKR_OK, store_->Reload(false));
    ASSERT_EQ(CKR_OK, store_->LoadObjects());
  }

  Bytes publicRecord_;
  Bytes privateRecord_;
};

// Notes nobody can prove this store's: a stray byte, the earlier form of
// the note, flags or entries this store never writes, and checks that fit
// no record. Read logged out and logged in they change nothing; the next
// change takes them away and keeps every object.
TEST_F(StoreNoteTest, ANoteTheStoreCannotProveItsOwnFreesNothing) {
  Bytes neither = NoteOver(0x11, 0, 0, publicRecord_, privateRecord_);
  neither[3] ^= 1;
  neither[6] ^= 0x80;
  const NoteCase cases[] = {
      {"a stray byte", {0x10, 0, 0, 0, 0, 0, 0}},
      {"the earlier form", {0x17, 0x02, 0x00, 0x01, 0x02, 0x80, 0x01}},
      {"a flag never written", NoteOver(0x31, 0, 0, publicRecord_, privateRecord_)},
      {"no set flag", NoteOver(0x10, 0, 0, publicRecord_, privateRecord_)},
      {"a public entry past the directory", NoteOver(0x11, 60, 0, publicRecord_, privateRecord_)},
      {"a private entry past the directory", NoteOver(0x11, 0, 30, publicRecord_, privateRecord_)},
      {"one entry for both halves", NoteOver(0x01, 0, 0, publicRecord_, publicRecord_)},
      {"checks that fit no record", neither},
      {"checks of the other area's records", NoteOver(0x11, 0, 0, privateRecord_, publicRecord_)},
  };
  for (const NoteCase& c : cases) {
    SCOPED_TRACE(c.name);
    const TokenImage image = WithNote(c.note);
    Install(image);
    Reopen(false);
    EXPECT_TRUE(SameFiles(image, Image()));
    EXPECT_EQ(std::vector<std::string>({"public one"}), slot_.Labels());
    LogIn();
    EXPECT_TRUE(SameFiles(image, Image()));
    EXPECT_EQ(std::vector<std::string>({"public one", "private one"}), slot_.Labels());
    ASSERT_EQ(CKR_OK, CreateData("later", "3"));
    EXPECT_EQ(kNoNote, PairNoteBytes(Image()));
    EXPECT_EQ(Records(image), Without(Records(Image()), "later"));
  }
}

// The same objects under a note of the store's own form whose first half
// fits the public object and whose second names a free entry: a half pair
// to this store. Read logged out it stays; the next reading logged in
// frees it.
TEST_F(StoreNoteTest, AHalfThatFitsItsCheckIsFreedAtTheFirstReadingLoggedIn) {
  const TokenImage image = WithNote(NoteOver(0x11, 0, 4, publicRecord_, privateRecord_));
  Install(image);
  Reopen(false);
  EXPECT_TRUE(SameFiles(image, Image()));
  EXPECT_EQ(std::vector<std::string>({"public one"}), slot_.Labels());
  LogIn();
  EXPECT_EQ(kNoNote, PairNoteBytes(Image()));
  const auto records = Records(Image());
  EXPECT_EQ(0u, records.count(1));
  EXPECT_EQ(1u, records.count(0x8001));
  EXPECT_EQ(std::vector<std::string>({"private one"}), slot_.Labels());
}

// A note acts on the entries it names and nothing else. A half whose
// entry the loader passed over (it leaves the area) is not the pair's, and
// nothing goes; a half whose record another entry names as well loses its
// own entry alone: the other keeps naming the record, whose bytes stay
// taken, and the object shows from there.
TEST_F(StoreNoteTest, ANoteFreesOnlyTheEntryItNames) {
  const Entry record(0, static_cast<uint16_t>(publicRecord_.size()));
  {
    SCOPED_TRACE("an entry the loader passed over");
    TokenImage image = WithNote(NoteOver(0x11, 0, 4, publicRecord_, privateRecord_));
    SetEntry(&image, true, 0, 0, 0xFFFF);
    SetEntry(&image, true, 1, record.first, record.second);
    Install(image);
    Reopen(false);
    LogIn();
    EXPECT_TRUE(SameFiles(image, Image()));
    // The entry the loader passed over takes the whole public area.
    ASSERT_EQ(CKR_OK, CreateData("later", "3", true));
    const TokenImage after = Image();
    EXPECT_EQ(kNoNote, PairNoteBytes(after));
    EXPECT_EQ(Entry(0, 0xFFFF), Directory(after, true)[0]);
    EXPECT_EQ(record, Directory(after, true)[1]);
    EXPECT_EQ(Records(image), Without(Records(after), "later"));
  }
  {
    SCOPED_TRACE("a record two entries name");
    TokenImage image = WithNote(NoteOver(0x11, 0, 4, publicRecord_, privateRecord_));
    SetEntry(&image, true, 5, record.first, record.second);
    Install(image);
    Reopen(false);
    LogIn();
    const TokenImage after = Image();
    EXPECT_EQ(kNoNote, PairNoteBytes(after));
    EXPECT_EQ(Entry(0, 0), Directory(after, true)[0]);
    EXPECT_EQ(record, Directory(after, true)[5]);
    EXPECT_TRUE(std::equal(publicRecord_.begin(), publicRecord_.end(), after.publicArea.begin()));
    ASSERT_EQ(CKR_OK, store_->LoadObjects());
    EXPECT_EQ(std::vector<std::string>({"public one", "private one"}), slot_.Labels());
    CK_OBJECT_HANDLE later = 0;
    ASSERT_EQ(CKR_OK, CreateData("later", "3", false, &later));
    ASSERT_NE(nullptr, slot_.FindObject(later));
    EXPECT_LE(record.second, slot_.FindObject(later)->GetPath()->GetOffset());
    Reopen(true);
    EXPECT_EQ(std::vector<std::string>({"public one", "later", "private one"}), slot_.Labels());
  }
}

const PairCase kPairCases[] = {
    {"NewContainerLoggedIn", Beside::kNothing, true},
    {"NewContainerLoggedOut", Beside::kNothing, false},
    {"BesideItsCertificateLoggedIn", Beside::kCertificate, true},
    {"BesideItsCertificateLoggedOut", Beside::kCertificate, false},
    {"TwoContainersLoggedIn", Beside::kTwoContainers, true},
    {"TwoContainersLoggedOut", Beside::kTwoContainers, false},
};

std::string CaseName(const ::testing::TestParamInfo<PairCase>& info) {
  return std::string(info.param.name);
}

INSTANTIATE_TEST_SUITE_P(Pairs, StorePairTest, ::testing::ValuesIn(kPairCases), CaseName);

const PairCase kLoggedOutCases[] = {
    {"NewContainer", Beside::kNothing, false},
    {"BesideItsCertificate", Beside::kCertificate, false},
    {"TwoContainers", Beside::kTwoContainers, false},
};

INSTANTIATE_TEST_SUITE_P(Pairs, StorePairLoggedOutTest, ::testing::ValuesIn(kLoggedOutCases),
                         CaseName);

}  // namespace
