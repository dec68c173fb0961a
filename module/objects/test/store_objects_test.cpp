// Storing, rewriting and destroying token objects with their key
// containers, and what stays when an operation fails.
#include <gtest/gtest.h>

#include "byte_helpers.h"
#include "container_object.h"
#include "openssl_fixtures.h"
#include "store_fixture.h"

namespace {

// Builds the value a container is expected to have: four-byte handles at positions counted from 1,
// with zero for an unused position. Position 1 starts at byte 0 and position 3 at byte 8, so {3,
// 5} puts handle 5 into bytes 8 to 11.
Bytes Table(std::initializer_list<std::pair<int, uint32_t>> positions) {
  Bytes table(kContainerTableSize, 0);
  for (const auto& position : positions)
    StoreUInt32(&table[4 * (position.first - 1)], position.second);
  return table;
}

class StoreObjectsTest : public MemoryStoreTest {
 protected:
  CP11Obj_Container* ContainerOf(CK_OBJECT_HANDLE handle) {
    return FindContainerOfObject(slot_, handle);
  }
  // Reads the records from the device's files, not from the slot's objects, so it shows what
  // really reached the token.
  std::vector<uint16_t> HandlesOnToken(bool publicArea) {
    std::vector<uint16_t> handles;
    for (const auto& item : RecordsByHandle(Image(), publicArea)) handles.push_back(item.first);
    return handles;
  }
  // Fills the public area but for the given number of bytes with one data
  // object (its record is 45 bytes plus the value).
  void FillPublicArea(size_t leave) {
    // With 200 bytes free and 10 to leave, the value gets 145 bytes and the record 190. The check
    // is strict so that the value has at least one byte and the unsigned subtraction cannot wrap.
    // The free bytes must lie in one run, since a record is not split.
    const uint64_t free = store_->GetFreeBytes(true);
    ASSERT_GT(free, leave + 45);
    ASSERT_EQ(CKR_OK, CreateData("filler", std::string(free - leave - 45, 'f')));
    ASSERT_EQ(leave, store_->GetFreeBytes(true));
  }
  // A formatted token with one certificate stored; its key container.
  CP11Obj_Container* OpenWithCertificate(Bytes* modulus, CK_OBJECT_HANDLE* cert) {
    // ASSERT macros work only in functions that return nothing, so a failure here is merely noted
    // and the tests check the returned pointer before they use it.
    Install(FormattedImage());
    Open();
    const Bytes der = MakeRsaCertificate(1024, modulus);
    EXPECT_EQ(CKR_OK, slot_.Create(NewCertificate(der, "cert"), cert));
    return ContainerOf(*cert);
  }
};

TEST_F(StoreObjectsTest, AKeyAndItsCertificateShareAContainerThatGoesWithTheLastOfThem) {
  Bytes modulus;
  CK_OBJECT_HANDLE cert = 0, key = 0;
  CP11Obj_Container* container = OpenWithCertificate(&modulus, &cert);
  ASSERT_NE(nullptr, container);
  const CK_OBJECT_HANDLE containerHandle = container->GetHandle();
  // The certificate takes position 3 of the table; the public key stored below takes position 1.
  // The positions are independent, so either member can come or go without moving the other.
  EXPECT_EQ(Table({{3, static_cast<uint32_t>(cert)}}), ValueOf(*container, CKA_VALUE));
  EXPECT_EQ(ValueOf(*slot_.FindObject(cert), CKA_CONTAINER_NAME),
            ValueOf(*container, CKA_CONTAINER_NAME));
  // The default name is the SHA-1 of the modulus as 40 hex digits plus a terminating zero, which
  // counts as part of the name.
  EXPECT_EQ(41u, ValueOf(*container, CKA_CONTAINER_NAME).size());
  // The certificate's own record lies before its container's.
  EXPECT_LT(slot_.FindObject(cert)->GetPath()->GetOffset(), container->GetPath()->GetOffset());

  // The key has the certificate's modulus and so gets the same default name. That is what makes it
  // join the existing container instead of getting one of its own.
  ASSERT_EQ(CKR_OK, slot_.Create(NewRsaKey(false, modulus, 0), &key));
  EXPECT_EQ(container, ContainerOf(key));
  EXPECT_EQ(Table({{1, static_cast<uint32_t>(key)}, {3, static_cast<uint32_t>(cert)}}),
            ValueOf(*container, CKA_VALUE));

  Reopen();
  // Reopening builds the objects anew, so the container must be looked up again; the handle is
  // what stays the same.
  container = ContainerOf(cert);
  ASSERT_NE(nullptr, container);
  EXPECT_EQ(containerHandle, container->GetHandle());
  EXPECT_EQ(container, ContainerOf(key));
  EXPECT_EQ(Bytes({CK_FALSE}), ValueOf(*slot_.FindObject(cert), CKA_TRUSTED));
  EXPECT_EQ(modulus, ValueOf(*slot_.FindObject(key), CKA_MODULUS));

  ASSERT_EQ(CKR_OK, slot_.Destroy(cert));
  // The key still uses the container, so only the certificate's position is cleared. Destroying
  // the key next empties the table, and the container's record goes with it.
  EXPECT_EQ(Table({{1, static_cast<uint32_t>(key)}}), ValueOf(*container, CKA_VALUE));
  ASSERT_EQ(CKR_OK, slot_.Destroy(key));
  EXPECT_EQ(nullptr, slot_.FindObject(containerHandle));
  EXPECT_TRUE(HandlesOnToken(true).empty());
  Reopen();
  EXPECT_EQ(0u, slot_.Count());
}

TEST_F(StoreObjectsTest, AContainerIsFoundByItsNameInAnyLetterCase) {
  Install(FormattedImage());
  Open();
  std::unique_ptr<CP11ObjBase> key = NewRsaKey(false, Bytes(64, 0x5A), 1);
  const std::string name = "my container";
  // The size includes the terminating zero, so the stored name is 13 bytes long for 12 letters and
  // blanks.
  ASSERT_EQ(CKR_OK, key->SetAttribute(CKA_CONTAINER_NAME, name.c_str(), name.size() + 1));
  CK_OBJECT_HANDLE first = 0;
  ASSERT_EQ(CKR_OK, slot_.Create(std::move(key), &first));
  CP11Obj_Container* container = ContainerOf(first);
  ASSERT_NE(nullptr, container);
  // Letter case is ignored but length is not: the 13-byte form with its zero matches, the 12-byte
  // form on the next line does not.
  EXPECT_EQ(container, FindContainerByName(slot_, std::string("MY CONTAINER", 13)));
  EXPECT_EQ(nullptr, FindContainerByName(slot_, "MY CONTAINER"));
  EXPECT_EQ(nullptr, FindContainerByName(slot_, ""));

  // Destroying a container destroys its members too, so the key goes as well. A name that is not
  // found counts as success, as the last line of the test shows.
  ASSERT_EQ(CKR_OK, store_->DestroyContainer(std::string("My Container", 13)));
  EXPECT_EQ(0u, slot_.Count());
  EXPECT_TRUE(HandlesOnToken(true).empty());
  EXPECT_EQ(kSlotEventObjectDestroyed, slot_.events.back().first);
  EXPECT_EQ(CKR_OK, store_->DestroyContainer("gone"));
}

// Too few free bytes, or free bytes but no room apart from the old record:
// either way the old record stays where the token has it.
TEST_F(StoreObjectsTest, AnUpdateThatNoLongerFitsKeepsTheOldRecord) {
  // After the filler 10 bytes are free. Growing by 40 exceeds them outright. Growing by 5 would
  // fit if the old record's bytes could be reused, but 10 bytes cannot hold a second copy of the
  // whole record.
  for (size_t growth : {40, 5}) {
    SCOPED_TRACE(growth);
    Install(FormattedImage(300, 100));
    Reopen();
    CK_OBJECT_HANDLE handle = 0;
    ASSERT_EQ(CKR_OK, CreateData("grows", "small", false, &handle));
    FillPublicArea(10);
    const TokenImage before = Image();

    CP11ObjBase* object = slot_.FindObject(handle);
    const std::string bigger = "small" + std::string(growth, 'B');
    ASSERT_EQ(CKR_OK, object->SetAttribute(CKA_VALUE, bigger.data(), bigger.size()));
    EXPECT_EQ(CKR_DEVICE_MEMORY, store_->UpdateObject(object));
    // The refused update must leave nothing pending, or this commit would write a changed
    // directory.
    ASSERT_EQ(CKR_OK, store_->Commit());
    EXPECT_EQ(before.header, Image().header);
    // SetAttribute changed only the object in memory; the sync gives it back the value the token
    // holds.
    ASSERT_EQ(CKR_OK, store_->LoadObjects());
    EXPECT_EQ("small", TextOf(slot_.FindObject(handle), CKA_VALUE));
    Reopen();
    EXPECT_EQ("small", TextOf(slot_.FindObject(handle), CKA_VALUE));
  }
}

TEST_F(StoreObjectsTest, AnUpdateMovesTheRecordAndKeepsItsDirectoryEntry) {
  TokenImage image = FormattedImage(4000, 100);
  // Fills all 60 entries of the public directory. An update that needed a second entry for the new
  // copy, even for a moment, would have none to take. Handle 7 sits in entry 6, at offset 240.
  for (unsigned i = 0; i < 60; ++i)
    PlaceRecord(&image, true, i, static_cast<uint16_t>(40 * i),
                DataRecord(static_cast<uint16_t>(i + 1), "n", "v"));
  Install(image);
  Open();
  ASSERT_EQ(60u, slot_.Count());
  CP11ObjBase* object = slot_.FindObject(7);
  ASSERT_EQ(CKR_OK, object->SetAttribute(CKA_LABEL, "a longer label", 14));
  ASSERT_EQ(CKR_OK, store_->UpdateObject(object));
  ASSERT_EQ(CKR_OK, store_->Commit());
  const std::vector<Entry> directory = Directory(Image(), true);
  EXPECT_EQ(object->GetPath()->GetOffset(), directory[6].first);
  // Behind every record the token has.
  EXPECT_GE(directory[6].first, 59u * 40u + 32u);
  Reopen();
  EXPECT_EQ("a longer label", TextOf(slot_.FindObject(7), CKA_LABEL));
  EXPECT_EQ(60u, slot_.Count());
}

// A rewrite whose commit fails is undone: the object gets its stored
// values and its old location back at the next sync.
TEST_F(StoreObjectsTest, ARewriteWhoseCommitFailsIsUndone) {
  Install(FormattedImage());
  Open();
  CK_OBJECT_HANDLE handle = 0;
  ASSERT_EQ(CKR_OK, CreateData("label", "old", false, &handle));
  CP11ObjBase* object = slot_.FindObject(handle);
  const uint64_t offset = object->GetPath()->GetOffset();
  const TokenImage before = Image();
  ASSERT_EQ(CKR_OK, object->SetAttribute(CKA_VALUE, "new value", 9));
  ASSERT_EQ(CKR_OK, store_->UpdateObject(object));
  // The new copy goes to another place, so the old record's bytes stay intact until the header
  // that names the new place is written.
  EXPECT_NE(offset, object->GetPath()->GetOffset());
  device_.failWriteAt = device_.writes + 1;
  EXPECT_EQ(CKR_DEVICE_ERROR, store_->Commit());
  // The failed commit itself puts the location back, while the value in memory returns only with
  // the LoadObjects below.
  EXPECT_EQ(offset, object->GetPath()->GetOffset());
  ASSERT_EQ(CKR_OK, store_->LoadObjects());
  EXPECT_EQ("old", TextOf(slot_.FindObject(handle), CKA_VALUE));
  EXPECT_EQ(before.header, Image().header);
  // A second commit must find nothing left of the undone rewrite, or the token would get it after
  // all.
  ASSERT_EQ(CKR_OK, store_->Commit());
  Reopen();
  EXPECT_EQ("old", TextOf(slot_.FindObject(handle), CKA_VALUE));
}

// With no free space the token does not name, a record that still fits its
// place is rewritten there.
TEST_F(StoreObjectsTest, AnUpdateWithoutFreeSpaceElsewhereIsWrittenInPlace) {
  Install(FormattedImage(300, 100));
  Open();
  CK_OBJECT_HANDLE handle = 0;
  ASSERT_EQ(CKR_OK, CreateData("same", "12345", false, &handle));
  // With no byte left there is no room for a second copy, and the new value has the same five
  // bytes in length, so the record's own place is the only one that fits.
  FillPublicArea(0);
  CP11ObjBase* object = slot_.FindObject(handle);
  const uint64_t offset = object->GetPath()->GetOffset();
  ASSERT_EQ(CKR_OK, object->SetAttribute(CKA_VALUE, "54321", 5));
  ASSERT_EQ(CKR_OK, store_->UpdateObject(object));
  ASSERT_EQ(CKR_OK, store_->Commit());
  EXPECT_EQ(offset, object->GetPath()->GetOffset());
  Reopen();
  EXPECT_EQ("54321", TextOf(slot_.FindObject(handle), CKA_VALUE));
}

// A location that points at another object's record never frees it.
TEST_F(StoreObjectsTest, AStaleLocationIsRefusedAndTheOtherRecordStays) {
  Install(FormattedImage());
  Open();
  CK_OBJECT_HANDLE first = 0, second = 0;
  ASSERT_EQ(CKR_OK, CreateData("first", "1", false, &first));
  ASSERT_EQ(CKR_OK, CreateData("second", "2", false, &second));
  CP11ObjBase* object = slot_.FindObject(first);
  // Freeing by offset alone would now remove the second object's record when the first is updated
  // or destroyed.
  object->GetPath()->SetOffset(slot_.FindObject(second)->GetPath()->GetOffset());
  EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, store_->UpdateObject(object));
  EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, store_->DestroyObject(object));
  // If either refused call had changed the directory, this commit would write the change and one
  // of the two records would be missing after the reopening.
  ASSERT_EQ(CKR_OK, store_->Commit());
  Reopen();
  EXPECT_EQ("second", TextOf(slot_.FindObject(second), CKA_LABEL));
  EXPECT_EQ("first", TextOf(slot_.FindObject(first), CKA_LABEL));
}

// The container is written after the certificate: when it does not fit,
// the certificate's record goes again and nothing reaches the token.
TEST_F(StoreObjectsTest, ACertificateWhoseContainerDoesNotFitLeavesNothing) {
  Install(FormattedImage(2000, 100));
  Open();
  Bytes modulus;
  const Bytes der = MakeRsaCertificate(1024, &modulus);
  // The probe is never stored; it only measures the certificate's record. It gets its container
  // name first because that attribute is part of the record and adds to its length.
  std::unique_ptr<CP11ObjBase> probe = NewCertificate(der, "cert");
  ASSERT_EQ(CKR_OK, store_->EnsureContainerName(probe.get()));
  ASSERT_EQ(CKR_OK, probe->SetHandle(1));
  const unsigned char* record = nullptr;
  CK_ULONG length = 0;
  ASSERT_TRUE(probe->Serialize(&record, &length, 0));
  // Leaves room for the certificate and 20 bytes more. The container's name alone takes 41 bytes,
  // so its record cannot fit.
  FillPublicArea(length + 20);
  const TokenImage before = Image();
  const size_t objects = slot_.Count();
  const int writes = device_.writes;
  const size_t events = slot_.events.size();

  EXPECT_EQ(CKR_DEVICE_MEMORY, slot_.Create(NewCertificate(der, "cert")));
  EXPECT_EQ(objects, slot_.Count());
  // The lack of room shows before the first device write and before the event that announces one,
  // so neither count may move.
  EXPECT_EQ(writes, device_.writes);
  EXPECT_EQ(events, slot_.events.size());
  ASSERT_EQ(CKR_OK, store_->Commit());
  EXPECT_EQ(before.header, Image().header);
  ASSERT_EQ(CKR_OK, store_->LoadObjects());
  EXPECT_EQ(objects, slot_.Count());
}

TEST_F(StoreObjectsTest, AFailedCommitLeavesObjectsAndContainersAsTheyWere) {
  Bytes modulus;
  CK_OBJECT_HANDLE cert = 0;
  CP11Obj_Container* container = OpenWithCertificate(&modulus, &cert);
  ASSERT_NE(nullptr, container);
  const Bytes table = ValueOf(*container, CKA_VALUE);
  const uint64_t containerOffset = container->GetPath()->GetOffset();
  const TokenImage before = Image();

  slot_.events.clear();
  // The first write succeeds and the second fails, so the failure comes when the device has
  // already taken part of the change.
  device_.failWriteAt = device_.writes + 2;
  EXPECT_EQ(CKR_DEVICE_ERROR, slot_.Create(NewRsaKey(false, modulus, 0)));
  // The container already named the new key when the commit failed. Its table and location are put
  // back at once, without waiting for the next sync.
  EXPECT_EQ(table, ValueOf(*container, CKA_VALUE));
  EXPECT_EQ(containerOffset, container->GetPath()->GetOffset());
  EXPECT_EQ(
      (std::vector<std::pair<CK_ULONG, CK_ULONG>>{{kSlotEventStoreWriteBegun, CKO_PUBLIC_KEY},
                                                  {kSlotEventStoreWriteFailed, CKO_PUBLIC_KEY}}),
      slot_.events);

  // Here the first write already fails. The certificate must stay in the slot and in its
  // container, since the token still has its record.
  device_.failWriteAt = device_.writes + 1;
  EXPECT_EQ(CKR_DEVICE_ERROR, slot_.Destroy(cert));
  ASSERT_NE(nullptr, slot_.FindObject(cert));
  EXPECT_EQ(container, ContainerOf(cert));
  EXPECT_EQ(table, ValueOf(*container, CKA_VALUE));

  ASSERT_EQ(CKR_OK, store_->LoadObjects());
  // Only the certificate and its container are left: the key whose store failed has not stayed
  // behind as an object.
  EXPECT_EQ(std::vector<CK_OBJECT_HANDLE>({cert, container->GetHandle()}), slot_.Handles());
  EXPECT_EQ(before.header, Image().header);
  Reopen();
  EXPECT_EQ(std::vector<CK_OBJECT_HANDLE>({cert, ContainerOf(cert)->GetHandle()}), slot_.Handles());
  EXPECT_EQ(CKR_OK, slot_.Destroy(cert));
}

// The container cannot be rewritten (its location is stale): the member's
// record is not freed and the container still names it.
TEST_F(StoreObjectsTest, ADestroyWhoseContainerCannotBeRewrittenChangesNothing) {
  Bytes modulus;
  CK_OBJECT_HANDLE cert = 0, key = 0;
  CP11Obj_Container* container = OpenWithCertificate(&modulus, &cert);
  ASSERT_NE(nullptr, container);
  // With the key as a second member, destroying the certificate means rewriting the container
  // instead of removing it, and that is the step that has to fail.
  ASSERT_EQ(CKR_OK, slot_.Create(NewRsaKey(false, modulus, 0), &key));
  const Bytes table = ValueOf(*container, CKA_VALUE);
  const TokenImage before = Image();
  const int writes = device_.writes;
  // No record starts one byte further on, so the store refuses to rewrite the container.
  container->GetPath()->SetOffset(container->GetPath()->GetOffset() + 1);

  // The error comes from the container, as the certificate's own location is still good. The
  // member's record must therefore not be given up before the container's rewrite is accepted.
  EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, slot_.Destroy(cert));
  EXPECT_NE(nullptr, slot_.FindObject(cert));
  EXPECT_EQ(table, ValueOf(*container, CKA_VALUE));
  EXPECT_EQ(writes, device_.writes);
  ASSERT_EQ(CKR_OK, store_->Commit());
  EXPECT_EQ(before.header, Image().header);
  Reopen();
  ASSERT_NE(nullptr, slot_.FindObject(cert));
  EXPECT_EQ(table, ValueOf(*ContainerOf(cert), CKA_VALUE));
  EXPECT_EQ(ContainerOf(cert), ContainerOf(key));
}

TEST_F(StoreObjectsTest, APlainStoreWritesTheRecordWithoutAContainer) {
  Install(FormattedImage());
  Open();
  Bytes modulus;
  std::unique_ptr<CP11ObjBase> cert = NewCertificate(MakeRsaCertificate(1024, &modulus), "plain");
  // The slot gets the plain pointer first and the unique_ptr lets go only after that has
  // succeeded, so the object has an owner if the assertion ends the test early.
  ASSERT_TRUE(slot_.AddObject(cert.get()));
  CP11ObjBase* raw = cert.release();
  ASSERT_EQ(CKR_OK, store_->StorePlainObject(raw));
  EXPECT_EQ(std::vector<uint16_t>({static_cast<uint16_t>(raw->GetHandle())}), HandlesOnToken(true));
  EXPECT_EQ(nullptr, ContainerOf(raw->GetHandle()));
  // Unlike Create, a plain store reports no beginning or end of a write, only the stored object's
  // handle.
  EXPECT_EQ(
      (std::vector<std::pair<CK_ULONG, CK_ULONG>>{{kSlotEventObjectStored, raw->GetHandle()}}),
      slot_.events);
}

// The first object is public and could be stored by itself; the second is private and cannot. The
// pair is stored whole or not at all, so the first record must be taken back.
TEST_F(StoreObjectsTest, AKeyPairWhoseSecondHalfFailsLeavesNoRecordOfTheFirst) {
  Install(FormattedImage());
  Open();
  std::unique_ptr<CP11ObjBase> first = NewDataObject("first", "1");
  std::unique_ptr<CP11ObjBase> second = NewDataObject("second", "2", true);
  ASSERT_TRUE(slot_.AddObject(first.get()));
  CP11ObjBase* firstRaw = first.release();
  ASSERT_TRUE(slot_.AddObject(second.get()));
  CP11ObjBase* secondRaw = second.release();
  // Nobody logged in: the private area was never read.
  EXPECT_EQ(CKR_DEVICE_ERROR, store_->StoreKeyPair(firstRaw, secondRaw));
  EXPECT_TRUE(HandlesOnToken(true).empty());
  EXPECT_TRUE(HandlesOnToken(false).empty());
}

TEST_F(StoreObjectsTest, KeysAndCertificatesGetTheirDefaultContainerName) {
  Install(FormattedImage());
  Open();
  Bytes modulus;
  const Bytes der = MakeRsaCertificate(1024, &modulus);
  std::unique_ptr<CP11ObjBase> key = NewRsaKey(false, modulus, 2);
  ASSERT_EQ(CKR_OK, store_->EnsureContainerName(key.get()));
  const Bytes name = ValueOf(*key, CKA_CONTAINER_NAME);
  ASSERT_EQ(41u, name.size());
  // The last byte is the terminating zero, which the hex text does not have.
  EXPECT_EQ(OpenSslSha1Hex(modulus), std::string(name.begin(), name.end() - 1));
  // A name that is already set is kept, even though it does not match the modulus.
  ASSERT_EQ(CKR_OK, key->SetAttribute(CKA_CONTAINER_NAME, "kept", 5));
  ASSERT_EQ(CKR_OK, store_->EnsureContainerName(key.get()));
  EXPECT_EQ(Bytes({'k', 'e', 'p', 't', 0}), ValueOf(*key, CKA_CONTAINER_NAME));
  std::unique_ptr<CP11ObjBase> data = NewDataObject("d", "v");
  // A data object belongs to no container: the call succeeds and adds no name.
  EXPECT_EQ(CKR_OK, store_->EnsureContainerName(data.get()));
  EXPECT_EQ(nullptr, data->GetAttribute(CKA_CONTAINER_NAME));
}

TEST_F(StoreObjectsTest, KeyReadsAndWritesGoToTheDeviceUnlessItRefusesTheStoreKind) {
  Install(FormattedImage());
  Open();
  device_.publicKeys[3] = {Bytes(128, 0x77), Bytes({3})};
  unsigned char modulus[256], exponent[8];
  // The lengths go both ways: the buffer sizes 256 and 8 go in, and the real lengths come out,
  // here 128 for the modulus.
  CK_ULONG modulusLength = sizeof modulus, exponentLength = sizeof exponent;
  ASSERT_EQ(CKR_OK,
            store_->ReadRsaPublicKey(3, modulus, &modulusLength, exponent, &exponentLength, false));
  EXPECT_EQ(128u, modulusLength);
  EXPECT_EQ(3, exponent[0]);
  // From here on the device refuses the store's kind, and its code comes back unchanged from
  // reading and writing alike, although key 3 is still there.
  device_.storeKindResult = CKR_TOKEN_NOT_RECOGNIZED;
  EXPECT_EQ(CKR_TOKEN_NOT_RECOGNIZED,
            store_->ReadRsaPublicKey(3, modulus, &modulusLength, exponent, &exponentLength, false));
  EXPECT_EQ(CKR_TOKEN_NOT_RECOGNIZED, store_->WriteRsaPublicKey(3, modulus, 1, exponent, 1));
  // A store built without a device answers each call that needs one with CKR_TOKEN_NOT_PRESENT,
  // but it can still name its kind.
  CBuddyStore detached;
  EXPECT_EQ(CKR_TOKEN_NOT_PRESENT, detached.ReadRsaPublicKey(3, modulus, &modulusLength, exponent,
                                                             &exponentLength, false));
  EXPECT_EQ(CKR_TOKEN_NOT_PRESENT, detached.Mount());
  EXPECT_EQ(CKR_TOKEN_NOT_PRESENT, detached.LoadObjects());
  EXPECT_EQ(kBuddyStoreKind, detached.GetStoreKind());
}

}  // namespace
