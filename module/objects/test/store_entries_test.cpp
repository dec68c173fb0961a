// Directory entries another program damaged: the bytes every entry names
// stay taken, each change acts on its object's own entry, a handle answers
// only with its own record, a destroy answered CKR_OK is final, and area
// sizes the token's files cannot hold make the token not recognised.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "byte_helpers.h"
#include "captured_stream.h"
#include "store_fixture.h"

namespace {

class StoreEntriesTest : public MemoryStoreTest {
 protected:
  std::vector<std::string> Labels() { return slot_.Labels(); }
  CK_RV Relabel(CK_OBJECT_HANDLE handle, const std::string& label) {
    CP11ObjBase* object = slot_.FindObject(handle);
    if (object == nullptr) return CKR_OBJECT_HANDLE_INVALID;
    CK_RV rv = object->SetAttribute(CKA_LABEL, label.data(), label.size());
    if (rv == CKR_OK) rv = store_->UpdateObject(object);
    return rv == CKR_OK ? store_->Commit() : rv;
  }
};

struct ClaimCase {
  const char* name;
  std::vector<Entry> damaged;  // entries besides the record at (0, 35)
  uint64_t free;
  std::vector<uint32_t> placed;  // where records of 10 bytes go, in turn
};

// A public area of 100 bytes with one record at (0, 35) and entries the
// loader cannot use: what they name inside the area is never handed out,
// and at one offset the longer entry counts.
TEST_F(StoreEntriesTest, BytesThatAnyEntryNamesAreNeverHandedOut) {
  const ClaimCase cases[] = {
      {"leaves the area", {{60, 0x4000}}, 25, {35, 45}},
      {"leaves it by a byte", {{90, 11}}, 55, {35, 45, 55, 65, 75}},
      {"lies beyond it", {{100, 5}, {0xFFFF, 0xFFFF}}, 65, {35, 45, 55, 65, 75, 85}},
      {"shorter, then longer, at one offset", {{40, 2}, {40, 30}}, 35, {70, 80, 90}},
      {"past the record's end", {{20, 30}}, 50, {50, 60, 70, 80, 90}},
  };
  const Bytes kept = DataRecord(1, "kept", "k");
  ASSERT_EQ(35u, kept.size());
  for (const ClaimCase& c : cases) {
    SCOPED_TRACE(c.name);
    TokenImage image = FormattedImage(100, 100);
    PlaceRecord(&image, true, 0, 0, kept);
    for (size_t i = 0; i < c.damaged.size(); ++i)
      SetEntry(&image, true, static_cast<unsigned>(10 + i), c.damaged[i].first,
               c.damaged[i].second);
    Install(image);
    Reopen();
    EXPECT_EQ(c.free, store_->GetFreeBytes(true));
    for (uint32_t offset : c.placed) EXPECT_EQ(offset, Allocate(10));
    Allocate(10, CKR_DEVICE_MEMORY);
    ASSERT_EQ(CKR_OK, store_->Commit());
    const TokenImage after = Image();
    for (size_t i = 0; i < c.damaged.size(); ++i)
      EXPECT_EQ(c.damaged[i], Directory(after, true)[10 + i]);
    EXPECT_EQ(kept, Bytes(after.publicArea.begin(), after.publicArea.begin() + 35));
    EXPECT_EQ(std::vector<std::string>({"kept"}), Labels());
  }
}

// Entries the loader cannot use that start where a live record starts, and
// come before its own: a destroy and a rewrite change the object's own entry
// and nothing else.
TEST_F(StoreEntriesTest, ChangesActOnTheObjectsOwnEntryOnly) {
  TokenImage image = FormattedImage(15000, 100);
  PlaceRecord(&image, true, 2, 200, DataRecord(1, "first", "1"));
  PlaceRecord(&image, true, 3, 400, DataRecord(2, "second", "2"));
  SetEntry(&image, true, 0, 200, 0xFFFF);  // past the area
  SetEntry(&image, true, 1, 400, 2);       // a record without a class
  Install(image);
  Open();
  ASSERT_EQ(std::vector<std::string>({"first", "second"}), Labels());

  ASSERT_EQ(CKR_OK, Relabel(1, "first, renamed"));
  ASSERT_EQ(CKR_OK, slot_.Destroy(2));
  const std::vector<Entry> directory = Directory(Image(), true);
  EXPECT_EQ(Entry(200, 0xFFFF), directory[0]);
  EXPECT_EQ(Entry(400, 2), directory[1]);
  EXPECT_NE(200, directory[2].first);
  EXPECT_EQ(Entry(0, 0), directory[3]);
  Reopen();
  EXPECT_EQ(std::vector<std::string>({"first, renamed"}), Labels());
}

// A record that two entries name, or that another record's handle shadows,
// would come back under its handle once freed: the destroy is refused and
// changes nothing; a record of its own place is destroyed for good.
TEST_F(StoreEntriesTest, ADestroyIsFinalOrRefused) {
  TokenImage image = FormattedImage();
  PlaceRecord(&image, true, 0, 0, DataRecord(1, "named twice", "t"));
  SetEntry(&image, true, 5, 0, Directory(image, true)[0].second);
  PlaceRecord(&image, true, 1, 100, DataRecord(2, "shown", "s"));
  PlaceRecord(&image, true, 2, 200, DataRecord(2, "shadowed", "h"));
  PlaceRecord(&image, true, 3, 300, DataRecord(3, "alone", "a"));
  Install(image);
  Open();
  ASSERT_EQ(std::vector<std::string>({"named twice", "shown", "alone"}), Labels());

  CapturedStream errors(STDERR_FILENO);
  EXPECT_EQ(CKR_DEVICE_ERROR, slot_.Destroy(1));
  EXPECT_EQ(CKR_DEVICE_ERROR, slot_.Destroy(2));
  const std::string log = errors.Take();
  EXPECT_NE(std::string::npos, log.find("handle 0x1 is not destroyed")) << log;
  EXPECT_NE(std::string::npos, log.find("handle 0x2 is not destroyed")) << log;
  EXPECT_EQ(image.header, Image().header);
  ASSERT_EQ(CKR_OK, slot_.Destroy(3));
  ASSERT_EQ(CKR_OK, store_->LoadObjects());
  EXPECT_EQ(std::vector<std::string>({"named twice", "shown"}), Labels());
  Reopen();
  EXPECT_EQ(std::vector<std::string>({"named twice", "shown"}), Labels());
}

// Handles outside their area's range or taken by an earlier record are not
// shown; the records stay as they are, with a line in the log, and no
// object answers with another's values.
TEST_F(StoreEntriesTest, AHandleAnswersOnlyWithItsOwnRecord) {
  TokenImage image = FormattedImage();
  PlaceRecord(&image, true, 0, 0, DataRecord(1, "public", "p"));
  PlaceRecord(&image, true, 1, 100, DataRecord(0x8001, "private handle", "x"));
  PlaceRecord(&image, true, 2, 200, DataRecord(1, "second of one", "y"));
  PlaceRecord(&image, false, 0, 0, DataRecord(1, "public handle", "z"));
  PlaceRecord(&image, false, 1, 100, DataRecord(0x8002, "private", "q"));
  Install(image);
  CapturedStream errors(STDERR_FILENO);
  Open(true);
  const std::string log = errors.Take();
  EXPECT_EQ(std::vector<CK_OBJECT_HANDLE>({1, 0x8002}), slot_.Handles());
  ASSERT_NE(nullptr, slot_.FindObject(1));
  EXPECT_EQ("public", TextOf(slot_.FindObject(1), CKA_LABEL));
  EXPECT_FALSE(slot_.FindObject(1)->IsPrivate());
  EXPECT_EQ("p", TextOf(slot_.FindObject(1), CKA_VALUE));
  for (const char* line :
       {"the public record of entry 1 carries handle 0x8001, which that area never gives",
        "the public record of entry 2 carries handle 0x1, which an earlier record has",
        "the private record of entry 0 carries handle 0x1, which that area never gives"})
    EXPECT_NE(std::string::npos, log.find(line)) << line << " in " << log;

  // The shown object cannot go while a record it shadows would take its
  // handle; relabelled, it keeps its handle; new objects and the destroy of
  // another leave the records not shown as they are.
  ASSERT_EQ(CKR_DEVICE_ERROR, slot_.Destroy(1));
  ASSERT_EQ(CKR_OK, Relabel(1, "public, renamed"));
  EXPECT_EQ(image.privateArea, Image().privateArea);
  CK_OBJECT_HANDLE made[2] = {0, 0};
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(CKR_OK, CreateData("new", std::string(40, 'n'), i == 1, &made[i]));
    EXPECT_TRUE(i == 0 ? made[i] <= 0x8000 : made[i] >= 0x8001) << made[i];
  }
  ASSERT_EQ(CKR_OK, slot_.Destroy(0x8002));
  const TokenImage after = Image();
  for (const auto& kept : {std::make_pair(true, 1u), std::make_pair(true, 2u),
                           std::make_pair(false, 0u)}) {
    SCOPED_TRACE(std::string(kept.first ? "public" : "private") + " entry " +
                 std::to_string(kept.second));
    const Entry entry = Directory(image, kept.first)[kept.second];
    EXPECT_EQ(entry, Directory(after, kept.first)[kept.second]);
    const Bytes& was = kept.first ? image.publicArea : image.privateArea;
    const Bytes& is = kept.first ? after.publicArea : after.privateArea;
    EXPECT_TRUE(std::equal(was.begin() + entry.first, was.begin() + entry.first + entry.second,
                           is.begin() + entry.first));
  }
  Reopen(true);
  EXPECT_EQ("public, renamed", TextOf(slot_.FindObject(1), CKA_LABEL));
  EXPECT_EQ(nullptr, slot_.FindObject(0x8002));
  EXPECT_EQ(std::vector<CK_OBJECT_HANDLE>({1, made[0], made[1]}), slot_.Handles());
}

// A change of this process that the token did not take leaves the object
// as its record says at the next sync, also where the record says nothing
// of the attribute changed.
TEST_F(StoreEntriesTest, AChangeTheTokenDidNotTakeIsForgottenAtTheNextSync) {
  TokenImage image = FormattedImage(100, 100);
  Bytes unlabelled = RecordHandle(1);
  AppendULong(&unlabelled, CKA_CLASS, CKO_DATA);
  AppendEntry(&unlabelled, CKA_VALUE, {'v'});
  PlaceRecord(&image, true, 0, 0, unlabelled);
  PlaceRecord(&image, true, 1, static_cast<uint16_t>(unlabelled.size()),
              Filler(100 - unlabelled.size(), 0x7000));
  Install(image);
  Open();
  CP11ObjBase* object = slot_.FindObject(1);
  ASSERT_NE(nullptr, object);
  ASSERT_EQ("", TextOf(object, CKA_LABEL));
  EXPECT_EQ(CKR_DEVICE_MEMORY, Relabel(1, "a label the area has no room for"));
  ASSERT_EQ(CKR_OK, store_->LoadObjects());
  EXPECT_EQ("", TextOf(slot_.FindObject(1), CKA_LABEL));
  EXPECT_EQ("v", TextOf(slot_.FindObject(1), CKA_VALUE));
  EXPECT_EQ(image.header, Image().header);
  EXPECT_EQ(image.publicArea, Image().publicArea);
}

struct SizeCase {
  const char* name;
  size_t field;
  uint32_t size;
};

// The store's files hold 15000 and 10000 bytes.
TEST_F(StoreEntriesTest, AnAreaSizeTheFilesCannotHoldIsNotRecognisedByAnyLoader) {
  const SizeCase cases[] = {
      {"public 0", kStoreHeaderPublicSize, 0},
      {"private 0", kStoreHeaderPrivateSize, 0},
      {"public beyond its file", kStoreHeaderPublicSize, 15001},
      {"private beyond its file", kStoreHeaderPrivateSize, 10001},
      {"private huge", kStoreHeaderPrivateSize, 0xFFFFFFFF},
  };
  for (const SizeCase& c : cases) {
    SCOPED_TRACE(c.name);
    TokenImage image = FormattedImage();
    PlaceRecord(&image, true, 0, 0, DataRecord(1, "one", "1"));
    StoreUInt32(image.header.data() + c.field, c.size);
    Install(image);
    if (store_) store_->ReleaseCaches();
    slot_.Clear();
    for (int loader = 0; loader < 2; ++loader) {
      store_.reset(new CBuddyStore(&device_, &slot_, loader == 0));
      slot_.store = store_.get();
      const size_t reads = device_.reads.size();
      EXPECT_EQ(CKR_TOKEN_NOT_RECOGNIZED, store_->Mount());
      EXPECT_EQ(CKR_TOKEN_NOT_RECOGNIZED, store_->LoadObjects());
      EXPECT_FALSE(store_->IsFormatted());
      // Every loader reads the header again: none takes a damaged one as read.
      EXPECT_LT(reads, device_.reads.size());
      EXPECT_EQ(0u, slot_.Count());
    }
    EXPECT_TRUE(device_.pieces.empty());
  }
  // The same files, their header whole, load.
  Install(FormattedImage());
  store_->ReleaseCaches();
  Open();
}

}  // namespace
