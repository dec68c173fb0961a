// The store against the simulated token: a commit cut short by pulling the
// token out at each of its writes, and formatting a token.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>

#include "container_object.h"
#include "device_test_seams.h"
#include "openssl_fixtures.h"
#include "sim_store.h"
#include "sim_token_process.h"
#include "store_fixture.h"
#include "store_interrupt_check.h"
#include "usb_bus_test_seams.h"

namespace {

using Words = std::vector<std::string>;

Words Split(const std::string& line) {
  std::istringstream in(line);
  Words words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

class SimStoreTest : public ::testing::Test {
 protected:
  static constexpr CK_SLOT_ID kSlotId = 1;

  // The location is chosen once per fixture, so a token started again sits at the same place for
  // the next Connect. The bus directory is set before any Connect looks for a token.
  SimStoreTest() : slot_(kSlotId), connection_(&slot_) {
    environment_.Add(&slot_);
    SetSimBusDirectoryForTests(SimTokenProcess::BusDirectory(sandbox_));
    SetReenumeratePauseForTests(0);
    location_ = SimTokenProcess::UniqueLocationId();
  }
  // The connection is closed while the token process still runs. The bus directory was set through
  // a free function, not a member, so it has to be reset here.
  ~SimStoreTest() override {
    connection_.Disconnect(true);
    token_.Stop();
    SetSimBusDirectoryForTests("");
  }

  std::string StatePath() const { return sandbox_.Directory() + "/token.state"; }

  // A token process whose files hold the image.
  void StartToken(const TokenImage& image) {
    // The old process is stopped before its state files are replaced. A caller may pass
    // TokenFiles() to restart from what the token holds, since the argument is read before this
    // stop.
    token_.Stop();
    ASSERT_TRUE(WriteSimTokenState(StatePath(), image));
    ASSERT_TRUE(token_.Start(SIMTOKEN_PATH, sandbox_, location_, {"--state", StatePath()}));
  }
  TokenImage TokenFiles() {
    TokenImage image;
    EXPECT_TRUE(ReadSimTokenState(StatePath(), &image));
    return image;
  }
  // UPDATE BINARY commands the token read since the last call.
  int CountWrites() {
    // Reading the journal also empties it, so a call with its result ignored resets the count.
    // Entries are hex text, two digits per byte, so position 2 is the instruction byte: "00d6..."
    // counts as one write.
    Words journal = Split(token_.Control("journal"));
    int writes = 0;
    for (const std::string& entry : journal) writes += entry.compare(2, 2, "d6") == 0;
    return writes;
  }
  CK_OBJECT_HANDLE ByLabel(const std::string& label) { return slot_.FindByLabel(label); }
  std::vector<std::string> Labels() { return slot_.Labels(); }

  IpcSandbox sandbox_;
  StoreEnvironment environment_;
  FakeStoreSlot slot_;
  SimStoreConnection connection_;
  SimTokenProcess token_;
  uint32_t location_;
};

enum class SimChange {
  kStorePublic,
  kGrowPublic,
  kDestroyPublic,
  kStoreCertificate,
  kStorePrivate,
  // On a public area without free bytes: the grown record moves to the one
  // gap left; a value of the same length is rewritten in its own place.
  kGrowIntoTheOnlyGap,
  kChangeInItsOwnPlace,
};

struct SimCase {
  const char* name;
  SimChange change;
};

void PrintTo(const SimCase& c, std::ostream* os) { *os << c.name; }

class SimInterruptTest : public SimStoreTest, public ::testing::WithParamInterface<SimCase> {
 protected:
  // Has to do the same work each time it starts from the same image, since the test compares
  // interrupted runs with a complete one. The first step that fails ends the change and its code
  // is returned.
  CK_RV Run(SimChange change) {
    CBuddyStore* store = connection_.Store();
    switch (change) {
      case SimChange::kStorePublic:
        return slot_.Create(NewDataObject("third", std::string(250, '3')));
      case SimChange::kGrowPublic:
      case SimChange::kGrowIntoTheOnlyGap:
      case SimChange::kChangeInItsOwnPlace: {
        // The probe that filling the store began with was written by the
        // store itself: its record keeps its length with a value of the
        // same length.
        const bool inPlace = change == SimChange::kChangeInItsOwnPlace;
        CP11ObjBase* object = slot_.FindObject(ByLabel(inPlace ? "probe" : "first"));
        if (object == nullptr) return CKR_GENERAL_ERROR;
        const std::string value(inPlace ? 100 : 300, 'G');
        object->SetAttribute(CKA_VALUE, value.data(), value.size());
        CK_RV rv = store->UpdateObject(object);
        return rv != CKR_OK ? rv : store->Commit();
      }
      case SimChange::kDestroyPublic:
        return slot_.Destroy(ByLabel("first"));
      case SimChange::kStoreCertificate: {
        std::unique_ptr<CP11Obj_Cert> cert(new CP11Obj_Cert(kSlotId));
        TemplateBuilder entries;
        entries.Bool(CKA_TOKEN, true).Text(CKA_LABEL, "cert").Bytes(CKA_VALUE, certificate_);
        cert->ApplyDefaultTemplate();
        CK_RV rv = cert->CreateFromTemplate(entries.data(), entries.size());
        return rv != CKR_OK ? rv : slot_.Create(std::unique_ptr<CP11ObjBase>(cert.release()));
      }
      case SimChange::kStorePrivate:
        return slot_.Create(NewDataObject("private", "p", true));
    }
    return CKR_GENERAL_ERROR;
  }

  // The full-store changes start from a public area the store filled.
  void Prepare(SimChange change) {
    if (change != SimChange::kGrowIntoTheOnlyGap && change != SimChange::kChangeInItsOwnPlace)
      return;
    CBuddyStore* store = connection_.Store();
    ASSERT_EQ(CKR_OK, FillPublicArea(slot_, *store));
    if (change == SimChange::kGrowIntoTheOnlyGap) {
      // Destroying "filler" opens the gap. More than 400 bytes leave room for the 300-byte value
      // together with the record's other attributes.
      ASSERT_EQ(CKR_OK, slot_.Destroy(ByLabel("filler")));
      ASSERT_GT(store->GetFreeBytes(true), 400u);
    }
  }

  // Made once for the suite: each run has to store the same certificate, or the result of the
  // complete run could not be compared with the interrupted ones.
  static void SetUpTestSuite() {
    Bytes modulus;
    certificate_ = MakeRsaCertificate(1024, &modulus);
  }
  static Bytes certificate_;
};

Bytes SimInterruptTest::certificate_;

TEST_P(SimInterruptTest, PullingTheTokenOutAtAnyWriteLeavesEachObjectOldOrNew) {
  const SimChange change = GetParam().change;
  TokenImage start = FormattedImage();
  PlaceRecord(&start, true, 0, 0, DataRecord(1, "first", "1"));
  PlaceRecord(&start, true, 1, 40, DataRecord(2, "second", std::string(300, '2')));
  PlaceRecord(&start, false, 0, 0, DataRecord(0x8001, "hidden", "h"));
  // The private record is counted at the end and kStorePrivate adds another, so the slot is logged
  // in before the first Connect.
  slot_.userLoggedIn = true;
  StartToken(start);
  ASSERT_EQ(CKR_OK, connection_.Connect(token_.LocationText()));
  Prepare(change);
  // A fatal assertion in a helper leaves only that helper, so the test has to stop itself here.
  if (HasFatalFailure()) return;
  // Taken again after Prepare, so each cut restarts from the filled area instead of filling it
  // anew.
  start = TokenFiles();
  // Discards the writes made while connecting and preparing; the next count then covers Run alone.
  CountWrites();
  ASSERT_EQ(CKR_OK, Run(change));
  const int writes = CountWrites();
  const TokenImage after = TokenFiles();
  // Freeing one record is one directory entry written, and so is a record
  // rewritten in its own place; every other change takes more writes, each
  // of which is cut in turn.
  if (change == SimChange::kDestroyPublic || change == SimChange::kChangeInItsOwnPlace) {
    ASSERT_EQ(1, writes);
  } else {
    ASSERT_GT(writes, 1);
  }

  // The complete run gave the number of writes. With 3 of them, the change is repeated with the
  // token pulled at write 1, 2 and 3, each time from the same start image.
  for (int cut = 1; cut <= writes; ++cut) {
    SCOPED_TRACE("cut at write " + std::to_string(cut) + " of " + std::to_string(writes));
    connection_.Disconnect(true);
    StartToken(start);
    ASSERT_EQ(CKR_OK, connection_.Connect(token_.LocationText()));
    // Set after Connect, so that the numbering starts at Run's first write, as in the count above.
    // Even a cut at the last write must be reported as a failure.
    ASSERT_EQ("ok", token_.Control("fault unplug-at-write " + std::to_string(cut)));
    EXPECT_NE(CKR_OK, Run(change));
    // Read while the token is still out, so the files show what the interrupted change left before
    // a new connection is made.
    const TokenImage cutShort = TokenFiles();
    ExpectOldOrNew(cutShort, start, after);

    connection_.Disconnect(true);
    ASSERT_EQ("ok", token_.Control("plug"));
    ASSERT_EQ(CKR_OK, connection_.Connect(token_.LocationText()));
    size_t records = 0;
    // The store must load exactly one object for each handle found in the interrupted image,
    // private area included.
    for (bool publicArea : {true, false}) records += RecordsByHandle(cutShort, publicArea).size();
    EXPECT_EQ(records, slot_.Count());
  }
}

// A SimChange without a row here is not run. The name becomes the test's suffix, so it must be
// unique and made of letters, digits or underscores.
const SimCase kSimCases[] = {
    {"StorePublic", SimChange::kStorePublic},
    {"GrowPublic", SimChange::kGrowPublic},
    {"DestroyPublic", SimChange::kDestroyPublic},
    {"StoreCertificate", SimChange::kStoreCertificate},
    {"StorePrivate", SimChange::kStorePrivate},
    {"GrowIntoTheOnlyGap", SimChange::kGrowIntoTheOnlyGap},
    {"ChangeInItsOwnPlace", SimChange::kChangeInItsOwnPlace},
};

INSTANTIATE_TEST_SUITE_P(Changes, SimInterruptTest, ::testing::ValuesIn(kSimCases),
                         [](const ::testing::TestParamInfo<SimCase>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(SimStoreTest, ADamagedDirectoryOrRecordLoadsTheSoundObjectsOnly) {
  unsigned entries = 0;
  StartToken(DamagedImage(&entries));
  ASSERT_EQ(CKR_OK, connection_.Connect(token_.LocationText()));
  EXPECT_EQ(kSoundLabels, Labels());
  // The new record is stored beside the damage still in the image. The restart then checks that
  // this commit kept the sound records and that the new one loads after them.
  ASSERT_EQ(CKR_OK, slot_.Create(NewDataObject("new", "n")));
  connection_.Disconnect(true);
  StartToken(TokenFiles());
  ASSERT_EQ(CKR_OK, connection_.Connect(token_.LocationText()));
  std::vector<std::string> labels = kSoundLabels;
  labels.push_back("new");
  EXPECT_EQ(labels, Labels());
}

TEST_F(SimStoreTest, AnUpdateThatNoLongerFitsKeepsTheOldObject) {
  TokenImage start = FormattedImage(300, 100);
  // The two records leave 10 of the 300 bytes free, and the second one at 40 keeps the first from
  // growing where it is.
  PlaceRecord(&start, true, 0, 0, DataRecord(1, "grows", "small"));
  PlaceRecord(&start, true, 1, 40, DataRecord(2, "filler", std::string(214, 'f')));
  StartToken(start);
  ASSERT_EQ(CKR_OK, connection_.Connect(token_.LocationText()));
  ASSERT_EQ(10u, connection_.Store()->GetFreeBytes(true));
  // "SMALL" is as long as the old value but is refused too: the record came from the image helper,
  // and the one the store builds differs in length, so it needs a new place.
  for (const std::string& value : {std::string("SMALL"), std::string(60, 'B')}) {
    CP11ObjBase* object = slot_.FindObject(1);
    ASSERT_NE(nullptr, object);
    ASSERT_EQ(CKR_OK, object->SetAttribute(CKA_VALUE, value.data(), value.size()));
    EXPECT_EQ(CKR_DEVICE_MEMORY, connection_.Store()->UpdateObject(object)) << value;
    // The refused update must leave nothing behind for this commit. LoadObjects then brings the
    // object back to the value the token holds.
    ASSERT_EQ(CKR_OK, connection_.Store()->Commit());
    ASSERT_EQ(CKR_OK, connection_.Store()->LoadObjects());
    EXPECT_EQ("small", TextOf(slot_.FindObject(1), CKA_VALUE));
  }
  EXPECT_EQ(start.header, TokenFiles().header);
  connection_.Disconnect(true);
  StartToken(TokenFiles());
  ASSERT_EQ(CKR_OK, connection_.Connect(token_.LocationText()));
  EXPECT_EQ((std::vector<std::string>{"grows", "filler"}), Labels());
  EXPECT_EQ("small", TextOf(slot_.FindObject(1), CKA_VALUE));
}

// Keys the token made are stored with their container and, read back, take
// their public numbers from the token again.
TEST_F(SimStoreTest, AKeyPairMadeOnTheTokenComesBackWithItsContainer) {
  slot_.userLoggedIn = true;
  StartToken(FormattedImage());
  ASSERT_EQ(CKR_OK, connection_.Connect(token_.LocationText()));
  uint16_t statusWord = 0;
  const unsigned char pin[] = "12345678";
  ASSERT_EQ(CKR_OK, connection_.Device()->VerifyPin(true, 1, pin, 8, &statusWord));
  ASSERT_EQ(CKR_OK,
            connection_.Device()->GenerateKeyPair(0, 0, 1024, nullptr, 0, nullptr, nullptr));
  unsigned char modulus[256], exponent[8];
  // Both lengths go in as buffer sizes and come back as the bytes written; 1024 bits give a
  // modulus of 128.
  CK_ULONG modulusLength = sizeof modulus, exponentLength = sizeof exponent;
  ASSERT_EQ(CKR_OK, connection_.Store()->ReadRsaPublicKey(0, modulus, &modulusLength, exponent,
                                                          &exponentLength, false));
  ASSERT_EQ(128u, modulusLength);
  const Bytes n(modulus, modulus + modulusLength);

  CP11ObjBase* keys[2];
  for (int i = 0; i < 2; ++i) {
    std::unique_ptr<CP11ObjBase> key;
    if (i == 0) {
      key.reset(new CP11Obj_RSAPubKey(kSlotId, 0));
    } else {
      key.reset(new CP11Obj_RSAPrvKey(kSlotId, 0));
    }
    TemplateBuilder entries;
    entries.Bool(CKA_TOKEN, true)
        .Text(CKA_LABEL, i == 0 ? "public" : "private")
        .Bytes(CKA_MODULUS, n)
        .Bytes(CKA_PUBLIC_EXPONENT, Bytes(exponent, exponent + exponentLength))
        .Bytes(CKA_KEY_INDEX, {0});
    ASSERT_EQ(CKR_OK, key->ApplyDefaultTemplate());
    ASSERT_EQ(CKR_OK, key->UpdateAttributes(entries.data(), entries.size()));
    // The unique_ptr lets go only after the slot has accepted the object, so the key still has an
    // owner if the assertion returns early.
    ASSERT_TRUE(slot_.AddObject(key.get()));
    keys[i] = key.release();
  }
  ASSERT_EQ(CKR_OK, connection_.Store()->StoreKeyPair(keys[0], keys[1]));
  CK_TOKEN_INFO info;
  ASSERT_EQ(CKR_OK, connection_.Store()->GetTokenInfo(&info));
  EXPECT_EQ(CKF_TOKEN_INITIALIZED, info.flags & CKF_TOKEN_INITIALIZED);
  EXPECT_LT(info.ulFreePrivateMemory, info.ulTotalPrivateMemory);

  connection_.Disconnect(true);
  ASSERT_EQ(CKR_OK, connection_.Connect(token_.LocationText()));
  const CK_OBJECT_HANDLE publicKey = ByLabel("public");
  const CK_OBJECT_HANDLE privateKey = ByLabel("private");
  ASSERT_NE(0u, publicKey);
  ASSERT_NE(0u, privateKey);
  EXPECT_TRUE(slot_.FindObject(privateKey)->IsPrivate());
  EXPECT_EQ(n, ValueOf(*slot_.FindObject(privateKey), CKA_MODULUS));
  CP11Obj_Container* container = FindContainerOfObject(slot_, publicKey);
  ASSERT_NE(nullptr, container);
  // Both handles must lead to one container, where FindHandle answers 1 for the public key and 2
  // for the private one.
  EXPECT_EQ(container, FindContainerOfObject(slot_, privateKey));
  EXPECT_EQ(1, container->FindHandle(publicKey));
  EXPECT_EQ(2, container->FindHandle(privateKey));
}

// The token's application is set up anew and its header comes from the
// record: the old header, here unreadable, gives nothing.
TEST_F(SimStoreTest, FormattingWritesAHeaderWithTheRecordsSizesToTheToken) {
  TokenImage blank = FormattedImage();
  std::fill(blank.header.begin(), blank.header.end(), 0);
  StartToken(blank);
  // Connect fails, but the connection still has a store, and the formatting below goes through it.
  EXPECT_EQ(CKR_TOKEN_NOT_RECOGNIZED, connection_.Connect(token_.LocationText()));

  const char* label = "Freshly formatted";
  const char* soPin = "88888888";
  const char* userPin = "12345678";
  unsigned char record[kStoreInitRecordSize] = {};
  record[0] = 0x01;
  record[1] = 0x01;
  // The record carries the addresses of the strings, not their text, so they must live until
  // FormatFromRecord returns. With 8-byte pointers the one at 18 ends where the one at 26 begins.
  memcpy(record + kInitLabel, &label, sizeof label);
  memcpy(record + 18, &soPin, sizeof soPin);
  memcpy(record + 26, &userPin, sizeof userPin);
  record[35] = 6;
  record[kInitKeyCapacity] = 8;
  StoreUInt32(record + kInitPublicSize, 15000);
  StoreUInt32(record + kInitPrivateSize, 10000);
  StoreUInt32(record + 71, 0x20001);
  ASSERT_EQ(CKR_OK, connection_.Store()->FormatFromRecord(record));
  EXPECT_TRUE(connection_.Store()->IsFormatted());
  EXPECT_EQ(1, slot_.logouts);

  const TokenImage formatted = TokenFiles();
  EXPECT_EQ("VOFS", std::string(formatted.header.begin(), formatted.header.begin() + 4));
  // The 17 characters are padded with spaces to the 32 bytes from 10 to 42, without a terminating
  // zero.
  EXPECT_EQ("Freshly formatted               ",
            std::string(formatted.header.begin() + 10, formatted.header.begin() + 42));
  EXPECT_EQ("0123456789ABCDEF",
            std::string(formatted.header.begin() + 58, formatted.header.begin() + 74));
  EXPECT_EQ(kFormattedTokenFlags, LoadUInt32(formatted.header.data() + 74));
  EXPECT_EQ(15000u, LoadUInt32(formatted.header.data() + 86));
  EXPECT_EQ(10000u, LoadUInt32(formatted.header.data() + 90));
  EXPECT_EQ(8, formatted.header[96]);
  EXPECT_EQ(Bytes(360, 0), Bytes(formatted.header.begin() + 114, formatted.header.end()));

  // The store must be usable straight after formatting, with no new connection; the restart then
  // shows that the object reached the token.
  ASSERT_EQ(CKR_OK, slot_.Create(NewDataObject("after formatting", "v")));
  connection_.Disconnect(true);
  StartToken(TokenFiles());
  ASSERT_EQ(CKR_OK, connection_.Connect(token_.LocationText()));
  EXPECT_NE(0u, ByLabel("after formatting"));
}

}  // namespace
