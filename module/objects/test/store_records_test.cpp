// Records in the areas: range merging, first-fit placement and its limits,
// reuse of freed space, and the handles new objects get.
#include <gtest/gtest.h>

#include "byte_helpers.h"
#include "store_fixture.h"

namespace {

using RangeMap = CBuddyStore::RangeMap;

// The maps take an offset to a length, and `total` is the sum of the lengths that CoalesceRanges
// returns.
struct CoalesceCase {
  const char* name;
  RangeMap in;
  RangeMap out;
  uint64_t total;
};

TEST(StoreRanges, NeighboursMergeGapsAndOverlapsStayEmptyOnesGo) {
  // Ranges merge when one ends exactly where the next begins: 10 + 20 meets the range at 30 and
  // gives length 25. Overlapping ranges stay apart and their shared bytes count twice, so 0..10
  // and 5..15 total 20, not 15.
  const CoalesceCase cases[] = {
      {"touching", {{10, 20}, {30, 5}}, {{10, 25}}, 25},
      {"one apart", {{10, 20}, {31, 5}}, {{10, 20}, {31, 5}}, 25},
      {"empty", {{5, 0}, {9, 1}}, {{9, 1}}, 1},
      {"chain", {{0, 4}, {4, 4}, {8, 4}, {20, 1}}, {{0, 12}, {20, 1}}, 13},
      {"overlap", {{0, 10}, {5, 10}}, {{0, 10}, {5, 10}}, 20},
      {"nothing", {}, {}, 0},
  };
  for (const CoalesceCase& c : cases) {
    RangeMap ranges = c.in;
    EXPECT_EQ(c.total, CoalesceRanges(&ranges)) << c.name;
    EXPECT_EQ(c.out, ranges) << c.name;
  }
}

TEST(StoreRanges, ANumberIsReadFromFourBytesOnly) {
  Bytes record = RecordHandle(7);
  AppendULong(&record, CKA_CLASS, CKO_CERTIFICATE);
  // Two bytes instead of four: the attribute is present, yet reading it as a number must fail just
  // as it does for the missing CKA_LABEL below.
  AppendEntry(&record, CKA_KEY_TYPE, {0x12, 0x00});
  uint32_t value = 0;
  ASSERT_TRUE(FindRecordAttribute(record.data(), record.size(), CKA_CLASS, &value));
  EXPECT_EQ(CKO_CERTIFICATE, value);
  EXPECT_FALSE(FindRecordAttribute(record.data(), record.size(), CKA_KEY_TYPE, &value));
  EXPECT_FALSE(FindRecordAttribute(record.data(), record.size(), CKA_LABEL, &value));
  EXPECT_FALSE(FindRecordAttribute(record.data(), record.size(), CKA_CLASS, nullptr));
}

class StoreRecordsTest : public MemoryStoreTest {
 protected:
  // A token object of the slot under that handle.
  void AddWithHandle(CK_OBJECT_HANDLE handle, bool isPrivate) {
    std::unique_ptr<CP11ObjBase> object = NewDataObject("h", "v", isPrivate);
    ASSERT_EQ(CKR_OK, object->SetHandle(handle));
    ASSERT_TRUE(slot_.AddObject(object.release()));
  }
  // The object is not added to the slot and dies on return, so the handle it got does not count as
  // in use for a later call.
  CK_OBJECT_HANDLE NextHandle(bool isPrivate, CK_RV expected = CKR_OK) {
    std::unique_ptr<CP11ObjBase> object = NewDataObject("n", "v", isPrivate);
    EXPECT_EQ(expected, store_->AssignHandle(object.get()));
    return object->GetHandle();
  }
};

TEST_F(StoreRecordsTest, FirstFitInOffsetOrderWithinTheFreeBytes) {
  TokenImage image = FormattedImage(100, 100);
  // Entry 3 holds the bytes at 0 and entry 0 those at 10, so directory order and offset order
  // differ. The records use 15 of 100 bytes: the next 20 go to 15 and the last 65 to 35, ending
  // exactly at 100.
  PlaceRecord(&image, true, 3, 0, Filler(10, 1));
  PlaceRecord(&image, true, 0, 10, Filler(5, 2));
  Install(image);
  Open();
  EXPECT_EQ(85u, store_->GetFreeBytes(true));
  Allocate(86, CKR_DEVICE_MEMORY);
  EXPECT_EQ(15u, Allocate(20));
  EXPECT_EQ(65u, store_->GetFreeBytes(true));
  EXPECT_EQ(35u, Allocate(65));
  Allocate(1, CKR_DEVICE_MEMORY);
  ASSERT_EQ(CKR_OK, store_->Commit());
  const TokenImage after = Image();
  const std::vector<Entry> directory = Directory(after, true);
  // Entries 0 and 3 were taken, so the new records get the lowest free ones, 1 and 2.
  EXPECT_EQ(Entry(15, 20), directory[1]);
  EXPECT_EQ(Entry(35, 65), directory[2]);
  EXPECT_EQ(Filler(20, 0x100), Bytes(after.publicArea.begin() + 15, after.publicArea.begin() + 35));
}

TEST_F(StoreRecordsTest, TheFirstRecordOfAnEmptyAreaGoesToOffsetZero) {
  Install(FormattedImage(100, 100));
  Open();
  EXPECT_EQ(0u, Allocate(30));
  EXPECT_EQ(30u, Allocate(30));
}

TEST_F(StoreRecordsTest, AFullDirectoryRefusesARecordThatWouldFit) {
  TokenImage image = FormattedImage(1000, 100);
  // Sixty records of 4 bytes use 240 of 1000 bytes. With 760 still free, the refusal of 10 bytes
  // below comes from the lack of a directory entry, not of space.
  for (unsigned i = 0; i < 60; ++i)
    PlaceRecord(&image, true, i, static_cast<uint16_t>(4 * i),
                Filler(4, static_cast<uint16_t>(i + 1)));
  Install(image);
  Open();
  EXPECT_EQ(760u, store_->GetFreeBytes(true));
  Allocate(10, CKR_DEVICE_MEMORY);
  EXPECT_EQ(Image().header, image.header);
}

// A freed range stays named by the token's directory until the commit, so
// nothing new is written there before; after the commit it is reused and
// its old bytes stay until then.
TEST_F(StoreRecordsTest, AFreedRangeIsReusedOnlyOnceTheTokenForgotIt) {
  TokenImage image = FormattedImage(60, 100);
  PlaceRecord(&image, true, 0, 0, Filler(20, 1));
  PlaceRecord(&image, true, 1, 20, Filler(20, 2));
  Install(image);
  Open();
  ASSERT_EQ(CKR_OK, store_->DeleteRecord(true, 0, 0));
  // The count already includes the 20 freed bytes, though they cannot be used yet: one allocation
  // takes 40..60, and the next one fails until the commit.
  EXPECT_EQ(40u, store_->GetFreeBytes(true));
  EXPECT_EQ(40u, Allocate(20));
  Allocate(20, CKR_DEVICE_MEMORY);
  ASSERT_EQ(CKR_OK, store_->Commit());
  const Bytes area = Image().publicArea;
  EXPECT_EQ(Filler(20, 1), Bytes(area.begin(), area.begin() + 20));
  EXPECT_EQ(0u, Allocate(20));
  // An entry frees only the record it names.
  EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, store_->DeleteRecord(true, 0, 5));
  // Record 1 was placed at 20, so offset 0 does not match it; the private area holds no record at
  // all.
  EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, store_->DeleteRecord(true, 1, 0));
  EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, store_->DeleteRecord(false, 0, 0));
}

struct HandleCase {
  const char* name;
  std::vector<CK_OBJECT_HANDLE> present;
  bool isPrivate;
  CK_OBJECT_HANDLE next;
};

TEST_F(StoreRecordsTest, HandlesFollowTheLargestInUseAndWrapToTheSmallestFree) {
  // Public handles run from 1 to 0x8000 and private ones start at 0x8001, each range with its own
  // largest. Once that largest is at the end, the search restarts at the bottom: {1, 2, 0x8000}
  // gives 3, and 0xFFFE in use gives 0x8002, not 0xFFFF.
  const HandleCase cases[] = {
      {"empty public", {}, false, 1},
      {"empty private", {}, true, 0x8001},
      {"after the largest", {1, 2, 5}, false, 6},
      {"public end taken", {3, 0x8000}, false, 1},
      {"public end and start taken", {1, 2, 0x8000}, false, 3},
      {"private ranges apart", {1, 0x8001, 0x8005}, true, 0x8006},
      {"private end never given", {0x8001, 0xFFFE}, true, 0x8002},
      {"session objects ignored", {0x60000001}, false, 1},
  };
  Install(FormattedImage());
  Open();
  for (const HandleCase& c : cases) {
    slot_.Clear();
    for (CK_OBJECT_HANDLE handle : c.present) {
      if (handle == 0x60000001) {
        std::unique_ptr<CP11ObjBase> session(new CP11Obj_Data(1));
        ASSERT_EQ(CKR_OK, session->ApplyDefaultTemplate());
        ASSERT_EQ(CKR_OK, session->SetHandle(handle));
        ASSERT_TRUE(slot_.AddObject(session.release()));
      } else {
        AddWithHandle(handle, handle > 0x8000);
      }
    }
    EXPECT_EQ(c.next, NextHandle(c.isPrivate)) << c.name;
  }
  std::unique_ptr<CP11ObjBase> named = NewDataObject("n", "v");
  ASSERT_EQ(CKR_OK, named->SetHandle(0x77));
  EXPECT_EQ(CKR_OK, store_->AssignHandle(named.get()));
  EXPECT_EQ(0x77u, named->GetHandle());
}

// A record the slot could not load keeps its handle: a new object never
// shares it.
TEST_F(StoreRecordsTest, AHandleOfARecordThatDidNotLoadIsNotGivenAgain) {
  TokenImage image = FormattedImage();
  PlaceRecord(&image, true, 0, 0, DataRecord(2, "sound", "S"));
  PlaceRecord(&image, true, 1, 100, Filler(12, 7));
  Install(image);
  Open();
  EXPECT_EQ(std::vector<CK_OBJECT_HANDLE>({2}), slot_.Handles());
  // Getting 8 rather than 3 shows that handle 7, of the filler record that did not load, counted
  // as in use.
  EXPECT_EQ(8u, NextHandle(false));
}

}  // namespace
