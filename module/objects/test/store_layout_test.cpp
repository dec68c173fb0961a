// The store against token files laid out by the documented format: what it
// reads from a token written elsewhere, what it writes, the token
// information and the header fields.
#include <gtest/gtest.h>

#include <cstring>

#include "byte_helpers.h"
#include "store_fixture.h"

namespace {

// The token's text fields have a fixed width and no terminator, so the caller gives the length and
// the padding blanks take part in the comparison.
std::string Field(const unsigned char* bytes, size_t length) {
  return std::string(reinterpret_cast<const char*>(bytes), length);
}

// A text that is too long is cut by substr and a short one is filled by resize: Padded("old", 32)
// is "old" and 29 blanks, while a 40-character text keeps its first 32 characters.
std::string Padded(const std::string& text, size_t width) {
  std::string field = text.substr(0, width);
  field.resize(width, ' ');
  return field;
}

class StoreLayoutTest : public MemoryStoreTest {};

TEST_F(StoreLayoutTest, ReadsATokenWrittenElsewhereAndOnlyTheRangesInUse) {
  // Handles 1, 3 and 4 sit in directory entries 7, 0 and 2, so a load that relied on entry order,
  // or stopped at the first unused entry, would fail here. The third record starts exactly where
  // the second ends, and a gap lies between the end of the first and offset 100.
  TokenImage image = FormattedImage(15000, 10000, "Written elsewhere");
  const Bytes first = DataRecord(1, "first", "AA");
  const Bytes second = DataRecord(3, "second", "B");
  const Bytes third = DataRecord(4, "third", "CCC");
  PlaceRecord(&image, true, 0, 100, second);
  PlaceRecord(&image, true, 7, 0, first);
  PlaceRecord(&image, true, 2, static_cast<uint16_t>(100 + second.size()), third);
  PlaceRecord(&image, false, 4, 40, DataRecord(0x8001, "hidden", "S"));
  // The entry counts in the header change nothing: 60 and 30 are read.
  image.header[94] = 3;
  image.header[95] = 2;
  Install(image);
  device_.pinInfo.flags = CKF_USER_PIN_COUNT_LOW;
  Open();

  // Handles come from the records, not from the entry numbers. The private record 0x8001 is
  // missing because nobody is logged in yet.
  EXPECT_EQ(std::vector<CK_OBJECT_HANDLE>({1, 3, 4}), slot_.Handles());
  EXPECT_EQ("first", TextOf(slot_.FindObject(1), CKA_LABEL));
  EXPECT_EQ("CCC", TextOf(slot_.FindObject(4), CKA_VALUE));
  ASSERT_NE(nullptr, slot_.FindObject(3)->GetPath());
  EXPECT_EQ(100u, slot_.FindObject(3)->GetPath()->GetOffset());
  EXPECT_TRUE(slot_.FindObject(3)->IsTokenObject());
  EXPECT_FALSE(slot_.FindObject(3)->IsPrivate());

  // Neighbouring records are read in one go; the gap is not read.
  std::vector<std::pair<CK_ULONG, CK_ULONG>> publicReads;
  // The device logs reads of its other files as well, so only those of the public area's file are
  // compared.
  for (const auto& read : device_.reads)
    if (read.file == 0xA002) publicReads.emplace_back(read.offset, read.length);
  EXPECT_EQ((std::vector<std::pair<CK_ULONG, CK_ULONG>>{{0, first.size()},
                                                        {100, second.size() + third.size()}}),
            publicReads);

  CK_TOKEN_INFO info;
  ASSERT_EQ(CKR_OK, store_->GetTokenInfo(&info));
  EXPECT_EQ(Padded("Written elsewhere", 32), Field(info.label, 32));
  EXPECT_EQ(Padded("Varnolt Technologies Co., Ltd.", 32), Field(info.manufacturerID, 32));
  EXPECT_EQ(Padded("Nemra2001", 16), Field(info.model, 16));
  EXPECT_EQ("0123456789ABCDEF", Field(info.serialNumber, 16));
  // The low-count flag is the one set on the device above; the store has to merge it with the
  // flags it takes from elsewhere.
  EXPECT_EQ(CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_TO_BE_CHANGED | CKF_TOKEN_INITIALIZED |
                CKF_USER_PIN_INITIALIZED | CKF_LOGIN_REQUIRED,
            info.flags);
  EXPECT_EQ(20u, info.ulMaxPinLen);
  EXPECT_EQ(8u, info.ulMinPinLen);
  EXPECT_EQ(15000u, info.ulTotalPublicMemory);
  EXPECT_EQ(10000u, info.ulTotalPrivateMemory);
  // Free memory is the area's size less the lengths of its records, so the gap before offset 100
  // counts as free.
  EXPECT_EQ(15000u - first.size() - second.size() - third.size(), info.ulFreePublicMemory);
  EXPECT_EQ(10000u - DataRecord(0x8001, "hidden", "S").size(), info.ulFreePrivateMemory);
  EXPECT_EQ(1, info.hardwareVersion.major);
  EXPECT_EQ(0, info.firmwareVersion.minor);
  EXPECT_EQ(0u, info.ulMaxSessionCount);
  EXPECT_EQ(8, store_->GetKeyCapacity());

  // Private objects appear once the user is logged in.
  EXPECT_EQ(nullptr, slot_.FindObject(0x8001));
  // Setting the login flag alone loads nothing. Reload(false) brings in the private area now that
  // the user is logged in, and LoadObjects then turns its records into objects, so the order of
  // the two calls matters.
  slot_.userLoggedIn = true;
  ASSERT_EQ(CKR_OK, store_->Reload(false));
  ASSERT_EQ(CKR_OK, store_->LoadObjects());
  ASSERT_NE(nullptr, slot_.FindObject(0x8001));
  EXPECT_TRUE(slot_.FindObject(0x8001)->IsPrivate());
  EXPECT_EQ("hidden", TextOf(slot_.FindObject(0x8001), CKA_LABEL));
}

TEST_F(StoreLayoutTest, WritesTheRecordAndOneDirectoryEntryAndNothingElse) {
  TokenImage image = FormattedImage();
  const Bytes existing = DataRecord(1, "existing", "E");
  PlaceRecord(&image, true, 0, 0, existing);
  Install(image);
  Open();
  CK_OBJECT_HANDLE handle = 0;
  ASSERT_EQ(CKR_OK, CreateData("added", "value", false, &handle));
  // Handle 1 belongs to the record already on the token, so the new object gets the next one.
  EXPECT_EQ(2u, handle);

  const TokenImage after = Image();
  // The label, flags, entry counts and timeout all lie within these first 114 bytes. Storing an
  // object must leave them as they were, including the counts; only the directory may differ.
  EXPECT_EQ(Bytes(image.header.begin(), image.header.begin() + 114),
            Bytes(after.header.begin(), after.header.begin() + 114));
  const std::vector<Entry> directory = Directory(after, true);
  EXPECT_EQ(Entry(0, existing.size()), directory[0]);
  // First fit right behind the existing record, first free entry.
  ASSERT_EQ(existing.size(), directory[1].first);
  for (size_t i = 2; i < directory.size(); ++i) EXPECT_EQ(Entry(0, 0), directory[i]) << i;
  const auto records = RecordsByHandle(after, true);
  ASSERT_EQ(1u, records.count(2));
  EXPECT_EQ(directory[1].second, records.at(2).size());
  EXPECT_EQ("added", RecordText(records.at(2), CKA_LABEL));
  EXPECT_EQ("value", RecordText(records.at(2), CKA_VALUE));
  Bytes objectClass;
  ASSERT_TRUE(RecordValue(records.at(2), CKA_CLASS, &objectClass));
  // The class takes four bytes in the record, whatever the width of CK_ULONG on the host; CKO_DATA
  // is 0, hence four zero bytes.
  EXPECT_EQ(Bytes({0, 0, 0, 0}), objectClass);
  EXPECT_EQ(Bytes(image.privateArea), after.privateArea);
  // The two write events carry the object's class, while the stored event carries its handle, here
  // 2, and comes only after the write is done.
  EXPECT_EQ((std::vector<std::pair<CK_ULONG, CK_ULONG>>{{kSlotEventStoreWriteBegun, CKO_DATA},
                                                        {kSlotEventStoreWriteDone, CKO_DATA},
                                                        {kSlotEventObjectStored, 2}}),
            slot_.events);

  Reopen();
  EXPECT_EQ("added", TextOf(slot_.FindObject(2), CKA_LABEL));
}

TEST_F(StoreLayoutTest, AnAreaOfSizeZeroIsAnUnformattedToken) {
  const std::pair<uint32_t, uint32_t> sizes[] = {{15000, 0}, {0, 10000}};
  for (const auto& size : sizes) {
    SCOPED_TRACE(std::to_string(size.first) + "/" + std::to_string(size.second));
    // The caches belong to the slot and outlive a store object, so without this the second round
    // could see the areas of the first. In the first round there is no store yet.
    if (store_) store_->ReleaseCaches();
    Install(FormattedImage(size.first, size.second));
    store_.reset(new CBuddyStore(&device_, &slot_, true));
    slot_.store = store_.get();
    // Without a public area there is nothing to mount.
    const CK_RV mounted = store_->Mount();
    // Mount's result is pinned only for the missing public area. For 15000/0 it is left open, but
    // the token must still count as unformatted in the checks below.
    if (size.first == 0) {
      EXPECT_EQ(CKR_TOKEN_NOT_RECOGNIZED, mounted);
    }
    EXPECT_FALSE(store_->IsFormatted());
    CK_TOKEN_INFO info;
    EXPECT_EQ(CKR_TOKEN_NOT_RECOGNIZED, store_->GetTokenInfo(&info));
    EXPECT_EQ(CKR_TOKEN_NOT_RECOGNIZED, store_->LoadObjects());
  }
}

// The device's own error code does not come through: GetTokenInfo turns it into
// CKR_TOKEN_NOT_RECOGNIZED. The failure is not remembered either, so loading and storing go on,
// and the information is back as soon as the device answers.
TEST_F(StoreLayoutTest, ADeviceThatCannotTellItsPinStateLeavesTheStoreWorking) {
  Install(FormattedImage());
  Open();
  device_.pinInfoResult = CKR_DEVICE_ERROR;
  CK_TOKEN_INFO info;
  EXPECT_EQ(CKR_TOKEN_NOT_RECOGNIZED, store_->GetTokenInfo(&info));
  EXPECT_TRUE(store_->IsFormatted());
  EXPECT_EQ(CKR_OK, store_->LoadObjects());
  EXPECT_EQ(CKR_OK, CreateData("still", "works"));
  device_.pinInfoResult = CKR_OK;
  EXPECT_EQ(CKR_OK, store_->GetTokenInfo(&info));
}

struct LabelCase {
  const char* text;
  const char* stored;
};

TEST_F(StoreLayoutTest, LabelsAreBlankPaddedOrCutToThirtyTwoBytes) {
  Install(FormattedImage());
  Open();
  // The field has no room for a terminator: "short" gets 27 blanks, the 32-byte text fills the
  // field exactly, and the 40-byte one loses its last 8 bytes.
  const LabelCase cases[] = {
      {"short", "short                           "},
      {"exactly thirty-two bytes long!!!", "exactly thirty-two bytes long!!!"},
      {"a label far longer than thirty-two bytes", "a label far longer than thirty-t"},
      {"", "                                "},
  };
  for (const LabelCase& c : cases) {
    ASSERT_EQ(CKR_OK, store_->SetLabel(c.text)) << c.text;
    EXPECT_EQ(c.stored, Field(device_.files[0xA001].data() + 10, 32)) << c.text;
    CK_TOKEN_INFO info;
    ASSERT_EQ(CKR_OK, store_->GetTokenInfo(&info));
    EXPECT_EQ(c.stored, Field(info.label, 32));
  }
  // Null is refused, unlike the empty text above, which is a valid label of 32 blanks.
  EXPECT_EQ(CKR_ARGUMENTS_BAD, store_->SetLabel(nullptr));
}

TEST_F(StoreLayoutTest, TimeOutAndFlagsKeepTheirLowThirtyTwoBits) {
  Install(FormattedImage());
  Open();
  // Bit 32 is lost in the four-byte field, so 0x100001234 is stored and read back as 0x1234
  // without an error.
  ASSERT_EQ(CKR_OK, store_->SetLoginTimeout(0x100001234ull));
  EXPECT_EQ(0x1234u, LoadUInt32(device_.files[0xA001].data() + 98));
  CK_ULONG timeout = 0;
  ASSERT_EQ(CKR_OK, store_->GetLoginTimeout(&timeout));
  EXPECT_EQ(0x1234u, timeout);
  EXPECT_EQ(CKR_ARGUMENTS_BAD, store_->GetLoginTimeout(nullptr));
  ASSERT_EQ(CKR_OK, store_->SetTokenFlags(0x7700000000ull | CKF_SO_PIN_TO_BE_CHANGED));
  EXPECT_EQ(CKF_SO_PIN_TO_BE_CHANGED, LoadUInt32(device_.files[0xA001].data() + 74));
  CK_TOKEN_INFO info;
  ASSERT_EQ(CKR_OK, store_->GetTokenInfo(&info));
  // The user PIN flag that a freshly formatted token reports is gone, because SetTokenFlags
  // replaces the stored flags instead of adding to them. The other three flags are reported
  // although they were not passed in.
  EXPECT_EQ(CKF_SO_PIN_TO_BE_CHANGED | CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED |
                CKF_LOGIN_REQUIRED,
            info.flags);
}

TEST_F(StoreLayoutTest, AHeaderChangeTheTokenRefusedIsWrittenByTheNextCommit) {
  Install(FormattedImage(15000, 10000, "old"));
  Open();
  // Makes the very next device write fail, whatever was written before.
  device_.failWriteAt = device_.writes + 1;
  EXPECT_EQ(CKR_DEVICE_ERROR, store_->SetLabel("new"));
  EXPECT_EQ(Padded("old", 32), Field(device_.files[0xA001].data() + 10, 32));
  // Nothing is changed between the two calls, so the label can only come from the cache, where the
  // refused change stayed pending. Changes to object records behave differently: a failed commit
  // takes those back.
  ASSERT_EQ(CKR_OK, store_->Commit());
  EXPECT_EQ(Padded("new", 32), Field(device_.files[0xA001].data() + 10, 32));
}

}  // namespace
