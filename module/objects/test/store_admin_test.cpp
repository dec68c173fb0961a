// Formatting, re-initialisation, and the life of the cache blocks.
#include <gtest/gtest.h>

#include <cstring>

#include "byte_helpers.h"
#include "ipc_names.h"
#include "share_memory.h"
#include "store_fixture.h"

namespace {

class StoreAdminTest : public MemoryStoreTest {
 protected:
  // A record as the slot layer builds it; the texts live in the test.
  void FillRecord(unsigned char* record, uint32_t publicSize = 15000,
                  uint32_t privateSize = 10000) {
    memset(record, 0, kStoreInitRecordSize);
    record[0] = 0x01;
    record[1] = 0x01;
    const char* label = label_.c_str();
    // The record carries the address of the text, not its characters, so label_ has to stay alive
    // and unchanged for as long as the record is in use.
    memcpy(record + kInitLabel, &label, sizeof label);
    record[kInitKeyCapacity] = 8;
    StoreUInt32(record + kInitPublicSize, publicSize);
    StoreUInt32(record + kInitPrivateSize, privateSize);
    StoreUInt32(record + kInitLoginTimeout, 60000);
  }
  // The public object has handle 1 and the private one 0x8001, so a test can tell by handle which
  // of the two was loaded.
  TokenImage TwoObjects() {
    TokenImage image = FormattedImage();
    PlaceRecord(&image, true, 0, 0, DataRecord(1, "public", "1"));
    PlaceRecord(&image, false, 0, 0, DataRecord(0x8001, "private", "p"));
    return image;
  }
  // Opens the block under the name built from slot and index; a result of 0 means it exists. The
  // probe is local, so it lasts no longer than the check.
  bool BlockExists(unsigned index) {
    CShareMemory probe;
    return probe.Open(StoreBlockName(kSlotId, index)) == 0;
  }

  std::string label_ = "Formatted";
};

// Each case spoils one thing in a record that is otherwise acceptable, or gives the device a
// foreign id instead.
struct RefusedRecord {
  const char* name;
  void (*damage)(unsigned char* record);
  bool foreignDevice;
};

TEST_F(StoreAdminTest, ABadRecordIsRefusedBeforeTheTokenIsTouched) {
  Install(TwoObjects());
  Open();
  const RefusedRecord cases[] = {
      {"version 1.0", [](unsigned char* r) { r[1] = 0x00; }, false},
      {"no public area", [](unsigned char* r) { StoreUInt32(r + kInitPublicSize, 0); }, false},
      {"no private area", [](unsigned char* r) { StoreUInt32(r + kInitPrivateSize, 0); }, false},
      {"areas beyond the shared segment",
       [](unsigned char* r) {
         // The two areas ask for 80000 together, against 25000 in the record FillRecord builds by
         // default.
         StoreUInt32(r + kInitPublicSize, 40000);
         StoreUInt32(r + kInitPrivateSize, 40000);
       },
       false},
      {"device id of another maker", [](unsigned char* r) { r[kInitCheckMode] = 0; }, true},
  };
  for (const RefusedRecord& c : cases) {
    // Set anew in each round, so the id of one case cannot decide the next.
    device_.deviceId[0] = c.foreignDevice ? 0x09 : 0x07;
    unsigned char record[kStoreInitRecordSize];
    FillRecord(record);
    c.damage(record);
    EXPECT_EQ(CKR_ARGUMENTS_BAD, store_->FormatFromRecord(record)) << c.name;
  }
  EXPECT_EQ(CKR_ARGUMENTS_BAD, store_->FormatFromRecord(nullptr));
  // No refused call may have started an initialisation, and the unchanged header shows that
  // nothing was written there either.
  EXPECT_EQ(0, device_.inits);
  EXPECT_EQ(TwoObjects().header, Image().header);
}

struct DeviceIdCase {
  unsigned char id[4];
  unsigned char mode;
  bool accepted;
};

TEST_F(StoreAdminTest, TheDeviceIdIsCheckedAsTheRecordsModeSays) {
  // The modes differ in strictness: mode 0 takes 07 81 and 07 84 but not 07 85, mode 3 takes even
  // AA BB CC DD, and the unknown mode 4 refuses that same id.
  const DeviceIdCase cases[] = {
      {{0x07, 0x81, 0x00, 0x00}, 0, true},  {{0x07, 0x84, 0x00, 0x00}, 0, true},
      {{0x07, 0x85, 0x00, 0x00}, 0, false}, {{0x01, 0x02, 0x00, 0x00}, 1, true},
      {{0x07, 0x81, 0x00, 0x01}, 1, false}, {{0x01, 0x84, 0x05, 0x05}, 2, true},
      {{0x07, 0x82, 0x00, 0x00}, 2, false}, {{0xAA, 0xBB, 0xCC, 0xDD}, 3, true},
      {{0xAA, 0xBB, 0xCC, 0xDD}, 4, false},
  };
  Install(FormattedImage());
  Open();
  for (const DeviceIdCase& c : cases) {
    memcpy(device_.deviceId, c.id, 4);
    unsigned char record[kStoreInitRecordSize];
    FillRecord(record);
    record[kInitCheckMode] = c.mode;
    // Accepted cases raise the counter as the loop goes on, so each round compares with its own
    // start: one more if accepted, none if refused.
    const int inits = device_.inits;
    EXPECT_EQ(c.accepted ? CKR_OK : CKR_ARGUMENTS_BAD, store_->FormatFromRecord(record))
        << std::hex << static_cast<int>(c.id[1]) << " mode " << static_cast<int>(c.mode);
    EXPECT_EQ(inits + (c.accepted ? 1 : 0), device_.inits);
    if (c.accepted) {
      const Bytes header = Image().header;
      // Header bytes 6 to 9 must hold the id the device reports now, not the one from the previous
      // round.
      EXPECT_EQ(Bytes(c.id, c.id + 4), Bytes(header.begin() + 6, header.begin() + 10));
    }
  }
}

// The new header comes from the record, whatever the old one said; it is
// on the token at once, and every process's caches take its sizes.
TEST_F(StoreAdminTest, FormattingTakesTheRecordsSizesAndEmptiesTheToken) {
  TokenImage old = TwoObjects();
  Install(old);
  Open(true);
  ASSERT_EQ(2u, slot_.Count());
  unsigned char record[kStoreInitRecordSize];
  // These sizes differ from FillRecord's defaults of 15000 and 10000, so finding 12000 and 8000
  // later proves they came from this record.
  FillRecord(record, 12000, 8000);
  ASSERT_EQ(CKR_OK, store_->FormatFromRecord(record));
  EXPECT_EQ(1, slot_.logouts);
  const TokenImage formatted = Image();
  // Read from the token image at fixed offsets rather than through the store, so a value that
  // reached only the caches would fail here.
  EXPECT_EQ(12000u, LoadUInt32(formatted.header.data() + 86));
  EXPECT_EQ(8000u, LoadUInt32(formatted.header.data() + 90));
  EXPECT_EQ(60000u, LoadUInt32(formatted.header.data() + 98));
  EXPECT_EQ(kFormattedTokenFlags, LoadUInt32(formatted.header.data() + 74));
  // The label fills 32 bytes: nine characters, then 23 spaces and no terminating zero.
  EXPECT_EQ("Formatted                       ",
            std::string(formatted.header.begin() + 10, formatted.header.begin() + 42));
  EXPECT_EQ("0123456789ABCDEF",
            std::string(formatted.header.begin() + 58, formatted.header.begin() + 74));
  // The header is 474 bytes long; its last 360, from offset 114, hold the directories, and all
  // zero means no entry is left.
  EXPECT_EQ(Bytes(360, 0), Bytes(formatted.header.begin() + 114, formatted.header.end()));

  CK_TOKEN_INFO info;
  ASSERT_EQ(CKR_OK, store_->GetTokenInfo(&info));
  EXPECT_EQ(12000u, info.ulTotalPublicMemory);
  EXPECT_EQ(12000u, info.ulFreePublicMemory);
  EXPECT_EQ(8000u, info.ulTotalPrivateMemory);
  ASSERT_EQ(CKR_OK, store_->LoadObjects());
  EXPECT_EQ(nullptr, slot_.FindObject(1));
  CK_OBJECT_HANDLE handle = 0;
  ASSERT_EQ(CKR_OK, CreateData("after", "a", false, &handle));
  // Handle 1 belonged to the old public object; getting it again shows that numbering starts
  // afresh after formatting.
  EXPECT_EQ(1u, handle);
  Reopen();
  EXPECT_EQ("after", TextOf(slot_.FindObject(1), CKA_LABEL));

  const TokenImage stored = Image();
  // A failing device must have its error passed on and must leave the stored header as it was.
  device_.initResult = CKR_DEVICE_ERROR;
  EXPECT_EQ(CKR_DEVICE_ERROR, store_->FormatFromRecord(record));
  EXPECT_EQ(stored.header, Image().header);
}

TEST_F(StoreAdminTest, ReinitialisationNeedsTheSoPinAndEmptiesTheDirectories) {
  Install(TwoObjects());
  Open();
  const unsigned char pin[] = "88888888";
  // The PIN check has not been set to succeed yet, so its error comes back and the header stays.
  // The length 8 leaves out the string's terminating zero.
  EXPECT_EQ(CKR_FUNCTION_NOT_SUPPORTED, store_->ReinitializeStore(pin, 8, "new label"));
  EXPECT_EQ(TwoObjects().header, Image().header);

  // The token refuses the new header: every object stays, here and in the
  // shared caches.
  device_.verifyResult = CKR_OK;
  // Counted from the writes already made, so the very next write fails, whatever Open wrote
  // before.
  device_.failWriteAt = device_.writes + 1;
  EXPECT_EQ(CKR_DEVICE_ERROR, store_->ReinitializeStore(pin, 8, "new label"));
  EXPECT_EQ(TwoObjects().header, Image().header);
  ASSERT_EQ(CKR_OK, store_->LoadObjects());
  EXPECT_NE(nullptr, slot_.FindObject(1));
  // Storing another object exposes the shared directory: had the failed attempt emptied it, the
  // token would now list one record instead of two.
  ASSERT_EQ(CKR_OK, CreateData("second", "2"));
  EXPECT_EQ(2u, RecordsByHandle(Image(), true).size());

  ASSERT_EQ(CKR_OK, store_->ReinitializeStore(pin, 8, "new label"));
  // One PIN initialisation over both attempts means the failed one stopped before reaching it.
  EXPECT_EQ(1, device_.initPins);
  const TokenImage after = Image();
  // The whole flag word is compared, so any other flag still set would fail the test.
  EXPECT_EQ(CKF_USER_PIN_TO_BE_CHANGED, LoadUInt32(after.header.data() + 74));
  EXPECT_EQ("new label                       ",
            std::string(after.header.begin() + 10, after.header.begin() + 42));
  EXPECT_EQ(Bytes(360, 0), Bytes(after.header.begin() + 114, after.header.end()));
  ASSERT_EQ(CKR_OK, store_->LoadObjects());
  EXPECT_EQ(0u, slot_.Count());

  // This store was never mounted, so it is refused even though the PIN check now succeeds.
  CBuddyStore unformatted(&device_, &slot_, false);
  EXPECT_EQ(CKR_TOKEN_NOT_RECOGNIZED, unformatted.ReinitializeStore(pin, 8, "x"));
}

TEST_F(StoreAdminTest, AResetStoreLoadsFromTheSharedCachesAgain) {
  Install(TwoObjects());
  Open();
  // Taken after Open, so an equal count at the end proves the reload did not read the token.
  const size_t reads = device_.reads.size();
  store_->Reset();
  EXPECT_FALSE(store_->IsFormatted());
  ASSERT_EQ(CKR_OK, store_->LoadObjects());
  EXPECT_TRUE(store_->IsFormatted());
  EXPECT_EQ(reads, device_.reads.size());
  EXPECT_NE(nullptr, slot_.FindObject(1));
}

// A block left behind would hand the next token in the slot the records
// of this one.
TEST_F(StoreAdminTest, ReleasingTheCachesFreesEveryBlockOfTheSlot) {
  Install(TwoObjects());
  Open(true);
  ASSERT_TRUE(BlockExists(2));
  // A second slot object with the same id stands for another process that is not logged in; its
  // release must remove the private block 2 as well.
  FakeStoreSlot other(kSlotId);
  CBuddyStore loggedOut(&device_, &other, false);
  other.store = &loggedOut;
  ASSERT_EQ(CKR_OK, loggedOut.Mount());
  EXPECT_EQ(CKR_OK, loggedOut.ReleaseCaches());
  for (unsigned index = 0; index < 3; ++index) EXPECT_FALSE(BlockExists(index)) << index;
  EXPECT_EQ(CKR_OK, loggedOut.WaitCachesReleased());
}

TEST_F(StoreAdminTest, ThePrivateBlockIsMadeAtConnectionAndFilledAtLogin) {
  Install(TwoObjects());
  Open();
  ASSERT_EQ(CKR_OK, store_->OpenPrivateCache());
  EXPECT_TRUE(BlockExists(2));
  // The slot lock must be given back once the block is made.
  EXPECT_EQ(0, slot_.lockDepth);
  ASSERT_EQ(CKR_OK, store_->LoadObjects());
  // The block exists, but without a login the private object must not appear.
  EXPECT_EQ(nullptr, slot_.FindObject(0x8001));
  slot_.userLoggedIn = true;
  ASSERT_EQ(CKR_OK, store_->LoadObjects());
  ASSERT_NE(nullptr, slot_.FindObject(0x8001));

  // Logged out, the private object stays as it is; the next login parses
  // it again although nothing changed.
  slot_.Logout();
  CP11ObjBase* hidden = slot_.FindObject(0x8001);
  // The altered label serves as a marker: it survives a load while logged out, and turns back into
  // "private" once a login makes the store parse the record again.
  ASSERT_EQ(CKR_OK, hidden->SetAttribute(CKA_LABEL, "changed", 7));
  ASSERT_EQ(CKR_OK, store_->LoadObjects());
  EXPECT_EQ("changed", TextOf(slot_.FindObject(0x8001), CKA_LABEL));
  slot_.userLoggedIn = true;
  ASSERT_EQ(CKR_OK, store_->LoadObjects());
  EXPECT_EQ("private", TextOf(slot_.FindObject(0x8001), CKA_LABEL));
}

}  // namespace
