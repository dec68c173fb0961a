// A key pair on its way to the token, cut off at each of its writes (the
// token pulled out, or one write refused): once the store is read again,
// by a process logged in or not, the pair is there whole, with its key
// container, or nothing of it is, and the store takes changes again.
#include <gtest/gtest.h>

#include "container_object.h"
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

Bytes NoteOf(const TokenImage& image) {
  return Bytes(image.header.begin() + kStoreHeaderPairNote,
               image.header.begin() + kStoreHeaderPairNote + kStorePairNoteSize);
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

  // The records of both areas as the token's directories name them.
  static std::map<uint16_t, Bytes> Records(const TokenImage& image) {
    std::map<uint16_t, Bytes> records = RecordsByHandle(image, true);
    for (const auto& item : RecordsByHandle(image, false)) records.insert(item);
    return records;
  }

  // The token holds the objects as before the pair or as after it, and
  // the slot shows its public records (and, logged in, its private ones).
  void ExpectWholeOrAbsent(bool* whole) {
    const auto records = Records(Image());
    *whole = records == Records(after_);
    EXPECT_TRUE(*whole || records == Records(before_));
    std::vector<CK_OBJECT_HANDLE> onToken, shown;
    for (const auto& item : records) {
      if (item.first < 0x8001 || GetParam().loggedIn) onToken.push_back(item.first);
    }
    for (CK_OBJECT_HANDLE handle : slot_.Handles()) {
      if (handle < 0x8001 || GetParam().loggedIn) shown.push_back(handle);
    }
    EXPECT_EQ(onToken, shown);
    if (!*whole) return;
    const CK_OBJECT_HANDLE publicKey = slot_.FindByLabel("public key");
    ASSERT_NE(0u, publicKey);
    ASSERT_NE(nullptr, FindContainerOfObject(slot_, publicKey));
    if (GetParam().loggedIn) {
      const CK_OBJECT_HANDLE privateKey = slot_.FindByLabel("private key");
      ASSERT_NE(0u, privateKey);
      EXPECT_NE(nullptr, FindContainerOfObject(slot_, privateKey));
    }
  }

  // Changes go on, and the note is gone: an object is stored, and a pair
  // that is not there comes whole now.
  void ExpectStoreTakesChanges(bool whole) {
    EXPECT_EQ(CKR_OK, CreateData("later", "3"));
    EXPECT_EQ(Bytes(kStorePairNoteSize, 0), NoteOf(Image()));
    if (whole || !GetParam().loggedIn) return;
    ASSERT_EQ(CKR_OK, StorePair());
    EXPECT_EQ(Bytes(kStorePairNoteSize, 0), NoteOf(Image()));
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
    EXPECT_EQ(Bytes(kStorePairNoteSize, 0), NoteOf(after_));
    EXPECT_EQ(Records(before_).size() + (GetParam().beside == Beside::kTwoContainers ? 4 : 3) -
                  (GetParam().beside == Beside::kCertificate ? 1 : 0),
              Records(after_).size());
    return device_.writes - first;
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
    if (NoteOf(Image()) != Bytes(kStorePairNoteSize, 0)) ++notesLeft;
    Reopen(GetParam().loggedIn);
    // Read again, the token is settled before anything else happens.
    EXPECT_EQ(Bytes(kStorePairNoteSize, 0), NoteOf(Image()));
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
// reading of the store settles the pair.
TEST_P(StorePairTest, AfterARefusedWriteTheSameProcessSettlesThePair) {
  const int writes = StoreOnce();
  if (HasFailure()) return;
  for (int cut = 1; cut <= writes; ++cut) {
    SCOPED_TRACE("write " + std::to_string(cut) + " of " + std::to_string(writes) + " refused");
    Install(before_);
    Reopen(true);
    slot_.userLoggedIn = GetParam().loggedIn;
    device_.failWriteAt = device_.writes + cut;
    const CK_RV rv = StorePair();
    device_.failWriteAt = 0;
    EXPECT_EQ(cut == writes, rv == CKR_OK) << rv;
    if (!GetParam().loggedIn) slot_.Logout();
    ASSERT_EQ(CKR_OK, store_->LoadObjects());
    bool whole = false;
    ExpectWholeOrAbsent(&whole);
    if (rv == CKR_OK) {
      EXPECT_TRUE(whole);
    }
    ExpectStoreTakesChanges(whole);
  }
}

// A note the token keeps refusing to give up holds every change back: its
// entries and handles must still be the pair's when it is settled.
TEST_P(StorePairTest, NoChangeGoesAheadOfANoteThatCouldNotBeSettled) {
  const int writes = StoreOnce();
  if (HasFailure()) return;
  // The first cut that leaves a note and part of the pair on the token.
  int cut = 1;
  for (; cut < writes; ++cut) {
    Install(before_);
    Reopen(true);
    device_.unplugAtWrite = device_.writes + cut;
    EXPECT_NE(CKR_OK, StorePair());
    if (NoteOf(Image()) != Bytes(kStorePairNoteSize, 0) && Records(Image()) != Records(before_))
      break;
  }
  ASSERT_LT(cut, writes);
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
  EXPECT_EQ(NoteOf(cutShort), NoteOf(Image()));
  device_.failWriteAt = 0;
  EXPECT_EQ(CKR_DEVICE_ERROR, CreateData("later", "3"));
  EXPECT_EQ(Records(cutShort), Records(Image()));

  // The token takes writes again: the next reading settles the pair.
  ASSERT_EQ(CKR_OK, store_->LoadObjects());
  bool whole = true;
  ExpectWholeOrAbsent(&whole);
  EXPECT_FALSE(whole);
  ExpectStoreTakesChanges(whole);
}

const PairCase kPairCases[] = {
    {"NewContainerLoggedIn", Beside::kNothing, true},
    {"NewContainerLoggedOut", Beside::kNothing, false},
    {"BesideItsCertificateLoggedIn", Beside::kCertificate, true},
    {"BesideItsCertificateLoggedOut", Beside::kCertificate, false},
    {"TwoContainersLoggedIn", Beside::kTwoContainers, true},
    {"TwoContainersLoggedOut", Beside::kTwoContainers, false},
};

INSTANTIATE_TEST_SUITE_P(Pairs, StorePairTest, ::testing::ValuesIn(kPairCases),
                         [](const ::testing::TestParamInfo<PairCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
