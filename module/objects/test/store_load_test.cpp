// Loading the token into the shared caches and the slot's objects: loads
// that fail and are retried, damaged directories and records, and what a
// second store sharing the caches sees.
#include <gtest/gtest.h>

#include "secret_key_objects.h"
#include "cache_owner.h"
#include "ipc_names.h"
#include "store_fixture.h"

namespace {

class StoreLoadTest : public MemoryStoreTest {
 protected:
  TokenImage ThreeObjects() {
    TokenImage image = FormattedImage();
    PlaceRecord(&image, true, 0, 0, DataRecord(1, "one", "1"));
    PlaceRecord(&image, true, 1, 200, DataRecord(2, "two", "2"));
    PlaceRecord(&image, false, 0, 0, DataRecord(0x8001, "private", "p"));
    return image;
  }
  std::vector<std::string> Labels() { return slot_.Labels(); }
};

// A load that fails must not leave the caches looking like a token without
// objects: the next store would write that empty directory to the token.
TEST_F(StoreLoadTest, AFailedLoadOfAnAreaLeavesTheTokenAloneAndIsRetried) {
  const uint16_t files[] = {0xA001, 0xA002};
  for (uint16_t file : files) {
    SCOPED_TRACE(file);
    if (store_) store_->ReleaseCaches();
    slot_.Clear();
    Install(ThreeObjects());
    store_.reset(new CBuddyStore(&device_, &slot_, true));
    slot_.store = store_.get();
    device_.failReads[file] = 1;
    EXPECT_EQ(CKR_DEVICE_ERROR, store_->Mount());
    ASSERT_EQ(CKR_OK, store_->LoadObjects());
    EXPECT_EQ(std::vector<std::string>({"one", "two"}), Labels());
    ASSERT_EQ(CKR_OK, CreateData("three", "3"));
    const auto records = RecordsByHandle(Image(), true);
    EXPECT_EQ(3u, records.size());
    EXPECT_EQ("one", RecordText(records.at(1), CKA_LABEL));
    EXPECT_EQ("two", RecordText(records.at(2), CKA_LABEL));
  }
}

TEST_F(StoreLoadTest, AFailedLoadOfThePrivateAreaIsRetriedByTheNextSync) {
  Install(ThreeObjects());
  Open();
  slot_.userLoggedIn = true;
  device_.failReads[0xA003] = 1;
  EXPECT_EQ(CKR_DEVICE_ERROR, store_->Reload(false));
  // Nothing was read, so no private record may be taken as gone: no
  // private object can be stored until the area is in.
  uint32_t offset = 0;
  const Bytes record = DataRecord(0x8002, "x", "x");
  EXPECT_EQ(CKR_DEVICE_ERROR, store_->AllocateRecord(false, record.data(), record.size(), &offset));
  ASSERT_EQ(CKR_OK, store_->LoadObjects());
  EXPECT_EQ("private", TextOf(slot_.FindObject(0x8001), CKA_LABEL));
  ASSERT_EQ(CKR_OK, CreateData("second private", "q", true));
  EXPECT_EQ(2u, RecordsByHandle(Image(), false).size());
}

// Whatever a directory entry or a record says, only what lies inside its
// area is read, and only sound records become objects.
TEST_F(StoreLoadTest, ADamagedDirectoryOrRecordLoadsTheSoundObjectsOnly) {
  unsigned entry = 0;
  const TokenImage image = DamagedImage(&entry);
  Install(image);
  Open();

  EXPECT_EQ(kSoundLabels, Labels());
  EXPECT_EQ(CKR_OK, store_->LoadObjects());
  CK_TOKEN_INFO info;
  ASSERT_EQ(CKR_OK, store_->GetTokenInfo(&info));
  EXPECT_LT(info.ulFreePublicMemory, 15000u);

  // The store goes on working and leaves every record it could not read.
  ASSERT_EQ(CKR_OK, CreateData("new", "n"));
  const TokenImage after = Image();
  EXPECT_EQ(Directory(image, true).size(), Directory(after, true).size());
  for (unsigned i = 0; i < entry; ++i)
    EXPECT_EQ(Directory(image, true)[i], Directory(after, true)[i]) << i;
  Reopen();
  std::vector<std::string> labels = kSoundLabels;
  labels.push_back("new");
  EXPECT_EQ(labels, Labels());
}

TEST_F(StoreLoadTest, AHeaderFileTooShortForItsDirectoriesIsNotRecognised) {
  TokenImage image = FormattedImage();
  image.header.resize(300);
  Install(image);
  store_.reset(new CBuddyStore(&device_, &slot_, true));
  slot_.store = store_.get();
  EXPECT_EQ(CKR_TOKEN_NOT_RECOGNIZED, store_->Mount());
  EXPECT_EQ(CKR_TOKEN_NOT_RECOGNIZED, store_->LoadObjects());
  EXPECT_EQ(0u, slot_.Count());
}

// Two stores of one slot, as in two processes: they share the caches and
// the token, each with its own maps and objects.
class SharedCacheTest : public StoreLoadTest {
 protected:
  SharedCacheTest() : other_(kSlotId) { other_.token = &device_; }
  void OpenOther() {
    otherStore_.reset(new CBuddyStore(&device_, &other_, false));
    other_.store = otherStore_.get();
    ASSERT_EQ(CKR_OK, otherStore_->Mount());
    ASSERT_EQ(CKR_OK, otherStore_->LoadObjects());
  }
  std::vector<std::string> OtherLabels() { return other_.Labels(); }
  FakeStoreSlot other_;
  std::unique_ptr<CBuddyStore> otherStore_;
};

TEST_F(SharedCacheTest, TheSecondReadsNothingAndSeesEveryChangeAtItsNextSync) {
  Install(ThreeObjects());
  Open();
  const size_t readsBefore = device_.reads.size();
  OpenOther();
  EXPECT_EQ(readsBefore, device_.reads.size());
  EXPECT_EQ(std::vector<std::string>({"one", "two"}), OtherLabels());

  CK_OBJECT_HANDLE added = 0;
  ASSERT_EQ(CKR_OK, CreateData("three", "3", false, &added));
  ASSERT_EQ(CKR_OK, otherStore_->LoadObjects());
  EXPECT_EQ(std::vector<std::string>({"one", "two", "three"}), OtherLabels());
  ASSERT_EQ(CKR_OK, other_.Destroy(1));
  ASSERT_EQ(CKR_OK, store_->LoadObjects());
  EXPECT_EQ(std::vector<CK_OBJECT_HANDLE>({2, added}), slot_.Handles());
  EXPECT_EQ(readsBefore, device_.reads.size());
}

// A process that ends without letting the slot's caches go (killed) leaves
// them to whichever token comes into the slot next: another token, or the
// same one plugged in again, is read from itself, its private area too,
// and the caches are its own from then on.
TEST_F(SharedCacheTest, CachesAnotherTokenLeftInTheSlotAreReadFromTheTokenThatCameIn) {
  struct Case {
    const char* name;
    bool sameSizes;    // the newcomer's areas as large as the old token's
    bool otherSerial;  // another token, not the same one plugged in again
  };
  const Case cases[] = {{"another token", true, true},
                        {"another token of other sizes", false, true},
                        {"the same token plugged in again, changed elsewhere", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (store_) store_->ReleaseCaches();
    slot_.Clear();
    Install(ThreeObjects());
    Open(true);
    ASSERT_EQ("private", TextOf(slot_.FindObject(0x8001), CKA_LABEL));

    TokenImage image = c.sameSizes ? FormattedImage() : FormattedImage(0x2000, 0x1000);
    if (!c.otherSerial) image = ThreeObjects();
    PlaceRecord(&image, true, 0, 0, DataRecord(1, "newcomer", "n"));
    PlaceRecord(&image, false, 0, 0, DataRecord(0x8001, "its private", "q"));
    MemoryTokenDevice newcomer;
    newcomer.files[0xA001] = image.header;
    newcomer.files[0xA002] = image.publicArea;
    newcomer.files[0xA003] = image.privateArea;
    newcomer.SetPlugging("sim:00000000000000b2");
    other_.token = &newcomer;
    other_.userLoggedIn = true;
    otherStore_.reset(new CBuddyStore(&newcomer, &other_, false));
    other_.store = otherStore_.get();
    ASSERT_EQ(CKR_OK, otherStore_->Mount());
    ASSERT_EQ(CKR_OK, otherStore_->Reload(false));
    ASSERT_EQ(CKR_OK, otherStore_->LoadObjects());
    const std::vector<std::string> expected =
        c.otherSerial ? std::vector<std::string>({"newcomer", "its private"})
                      : std::vector<std::string>({"newcomer", "two", "its private"});
    EXPECT_EQ(expected, OtherLabels());
    EXPECT_EQ("its private", TextOf(other_.FindObject(0x8001), CKA_LABEL));

    // Read once: a further store of the newcomer trusts the caches.
    const size_t reads = newcomer.reads.size();
    FakeStoreSlot third(kSlotId);
    third.token = &newcomer;
    CBuddyStore thirdStore(&newcomer, &third, false);
    third.store = &thirdStore;
    third.userLoggedIn = true;
    ASSERT_EQ(CKR_OK, thirdStore.Mount());
    ASSERT_EQ(CKR_OK, thirdStore.Reload(false));
    ASSERT_EQ(CKR_OK, thirdStore.LoadObjects());
    EXPECT_EQ(expected, third.Labels());
    EXPECT_EQ(reads, newcomer.reads.size());
    third.store = nullptr;
    otherStore_->ReleaseCaches();
    otherStore_.reset();
    other_.store = nullptr;
    other_.Clear();
    other_.token = &device_;
    store_.reset();
    slot_.store = nullptr;
  }
}

// Caches an earlier build filled carry no owner: they are read from the
// token, not taken for its own; and so are caches whose token cannot say
// which plugging it is, once by each store.
TEST_F(SharedCacheTest, CachesWithoutAProvenOwnerAreReadFromTheToken) {
  for (const char* plugging : {"sim:00000000000000a1", ""}) {
    SCOPED_TRACE(plugging);
    if (store_) store_->ReleaseCaches();
    slot_.Clear();
    device_.SetPlugging(plugging);
    Install(ThreeObjects());
    Open();
    // As an earlier build leaves them: filled, no owner named.
    CCacheOwner owner;
    ASSERT_EQ(0, owner.OpenOrCreate(StoreCacheOwnerName(kSlotId)));
    owner.Forget();
    // The token changed behind the caches (another token at the slot that
    // the earlier build never told apart).
    TokenImage image = FormattedImage();
    PlaceRecord(&image, true, 0, 0, DataRecord(7, "on the token", "t"));
    Install(image);
    OpenOther();
    EXPECT_EQ(std::vector<std::string>({"on the token"}), OtherLabels());
    // The first store sees the caches as the token has them at its next sync.
    ASSERT_EQ(CKR_OK, store_->LoadObjects());
    EXPECT_EQ(std::vector<std::string>({"on the token"}), Labels());
    otherStore_.reset();
    other_.store = nullptr;
    other_.Clear();
  }
}

// The other store commits the shared directories: a commit that failed
// here must leave nothing in them that the token does not hold.
TEST_F(SharedCacheTest, AFailedCommitLeavesNothingForTheOtherToCommit) {
  Install(ThreeObjects());
  Open();
  OpenOther();
  device_.failWriteAt = device_.writes + 1;
  EXPECT_EQ(CKR_DEVICE_ERROR, CreateData("lost", "never written"));
  EXPECT_EQ(std::vector<std::string>({"one", "two"}), Labels());
  ASSERT_EQ(CKR_OK, store_->LoadObjects());
  EXPECT_EQ(std::vector<std::string>({"one", "two"}), Labels());

  ASSERT_EQ(CKR_OK, otherStore_->LoadObjects());
  ASSERT_EQ(CKR_OK, other_.Create(NewDataObject("kept", "k")));
  int duplicates = 0, stray = 0;
  const auto records = RecordsByHandle(Image(), true, &duplicates, &stray);
  EXPECT_EQ(0, duplicates);
  EXPECT_EQ(0, stray);
  std::vector<std::string> labels;
  for (const auto& item : records) labels.push_back(RecordText(item.second, CKA_LABEL));
  EXPECT_EQ(std::vector<std::string>({"one", "two", "kept"}), labels);
  ASSERT_EQ(CKR_OK, store_->LoadObjects());
  EXPECT_EQ(std::vector<std::string>({"one", "two", "kept"}), Labels());
}

// What one store undoes is only its own change since its last commit, never
// what the other committed meanwhile.
TEST_F(SharedCacheTest, UndoingAFailedChangeKeepsWhatTheOtherCommittedMeanwhile) {
  Install(FormattedImage(400, 100));
  Open();
  OpenOther();
  CK_OBJECT_HANDLE handle = 0;
  ASSERT_EQ(CKR_OK, CreateData("mine", "m", false, &handle));
  CP11ObjBase* object = slot_.FindObject(handle);
  // A refused rewrite: nothing changes, nothing to commit.
  object->GetPath()->SetOffset(object->GetPath()->GetOffset() + 1);
  EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, store_->UpdateObject(object));

  ASSERT_EQ(CKR_OK, otherStore_->LoadObjects());
  ASSERT_EQ(CKR_OK, other_.Create(NewDataObject("theirs", "t")));
  ASSERT_EQ(CKR_OK, store_->LoadObjects());
  EXPECT_EQ(CKR_DEVICE_MEMORY, CreateData("too big", std::string(400, 'x')));
  ASSERT_EQ(CKR_OK, CreateData("small", "s"));
  std::vector<std::string> labels;
  for (const auto& item : RecordsByHandle(Image(), true))
    labels.push_back(RecordText(item.second, CKA_LABEL));
  EXPECT_EQ(std::vector<std::string>({"mine", "theirs", "small"}), labels);
}

// A store that went away between placing a record and committing it, as
// when its process died: the other reads the header file from the token
// again before it uses or changes the caches, and tries again while that
// read fails.
TEST_F(SharedCacheTest, WhatAStoreLeftUncommittedIsDroppedByTheNext) {
  Install(ThreeObjects());
  Open(true);
  OpenOther();
  other_.userLoggedIn = true;
  ASSERT_EQ(CKR_OK, otherStore_->LoadObjects());
  for (bool isPrivate : {false, true}) {
    std::unique_ptr<CP11ObjBase> object = NewDataObject("lost", "L", isPrivate);
    ASSERT_TRUE(slot_.AddObject(object.get()));
    CP11ObjBase* raw = object.release();
    ASSERT_EQ(CKR_OK, store_->WriteNewRecord(raw));
  }
  store_.reset();
  slot_.store = nullptr;
  slot_.Clear();

  const TokenImage before = Image();
  device_.failReads[0xA001] = 2;
  EXPECT_EQ(CKR_DEVICE_ERROR, otherStore_->LoadObjects());
  EXPECT_EQ(CKR_DEVICE_ERROR, other_.Create(NewDataObject("refused", "r")));
  EXPECT_EQ(before.header, Image().header);
  ASSERT_EQ(CKR_OK, otherStore_->LoadObjects());
  EXPECT_EQ(std::vector<std::string>({"one", "two", "private"}), OtherLabels());
  ASSERT_EQ(CKR_OK, other_.Create(NewDataObject("kept", "k")));
  EXPECT_EQ(std::vector<std::string>({"one", "two", "kept", "private"}), OtherLabels());
  int duplicates = 0, stray = 0;
  std::vector<std::string> labels;
  for (bool publicArea : {true, false}) {
    for (const auto& item : RecordsByHandle(Image(), publicArea, &duplicates, &stray))
      labels.push_back(RecordText(item.second, CKA_LABEL));
  }
  EXPECT_EQ(0, duplicates);
  EXPECT_EQ(0, stray);
  EXPECT_EQ(std::vector<std::string>({"one", "two", "kept", "private"}), labels);
}

TEST_F(SharedCacheTest, AHandleWhoseRecordChangedClassBecomesAnObjectOfThatClass) {
  TokenImage image = FormattedImage();
  PlaceRecord(&image, true, 0, 0, DataRecord(1, "data", "d"));
  Install(image);
  Open();
  OpenOther();
  ASSERT_EQ(CKR_OK, other_.Destroy(1));
  std::unique_ptr<CP11ObjBase> key(new CDESKeyObj(kSlotId));
  TemplateBuilder entries;
  entries.Bool(CKA_TOKEN, true).Bool(CKA_PRIVATE, false).Bytes(CKA_VALUE, Bytes(8, 0x31));
  ASSERT_EQ(CKR_OK, key->ApplyDefaultTemplate());
  ASSERT_EQ(CKR_OK, key->UpdateAttributes(entries.data(), entries.size()));
  CK_OBJECT_HANDLE handle = 0;
  ASSERT_EQ(CKR_OK, other_.Create(std::move(key), &handle));
  ASSERT_EQ(1u, handle);

  ASSERT_EQ(CKR_OK, store_->LoadObjects());
  EXPECT_NE(nullptr, dynamic_cast<CDESKeyObj*>(slot_.FindObject(1)));
  EXPECT_TRUE(slot_.FindObject(1)->HasULongValue(CKA_CLASS, CKO_SECRET_KEY));
}

}  // namespace
