// A commit cut short at each of its writes, as when the token is pulled
// out: the token then holds every object as it was or as it became.
#include <gtest/gtest.h>

#include <algorithm>

#include "openssl_fixtures.h"
#include "store_fixture.h"
#include "store_interrupt_check.h"

namespace {

enum class Change {
  kStorePublic,
  kGrowPublic,
  kDestroyPublic,
  kStoreCertificate,
  kStoreKeyBesideCertificate,
  kDestroyCertificateBesideKey,
  kDestroyLastMember,
  kStorePrivate,
  kStorePrivateKey,
  kDestroyPrivateKey,
  kStoreKeyBehindAFullDirectoryPiece,
  kDestroyCertificateBeforeItsContainer,
  // On a public area without free bytes.
  kGrowIntoTheOnlyGap,
  kStorePrivateKeyBesideCertificateOnAFullStore,
  kDestroyCertificateBesideKeyOnAFullStore,
};

struct InterruptCase {
  const char* name;
  Change change;
};

void PrintTo(const InterruptCase& c, std::ostream* os) { *os << c.name; }

class StoreInterruptTest : public MemoryStoreTest,
                           public ::testing::WithParamInterface<InterruptCase> {
 protected:
  static void SetUpTestSuite() { certificate_ = MakeRsaCertificate(1024, &modulus_); }

  CK_OBJECT_HANDLE ByLabel(const std::string& label) {
    const CK_OBJECT_HANDLE handle = slot_.FindByLabel(label);
    EXPECT_NE(0u, handle) << "no object " << label;
    return handle;
  }

  void Prepare(Change change) {
    ASSERT_EQ(CKR_OK, CreateData("first", "1"));
    ASSERT_EQ(CKR_OK, CreateData("second", std::string(300, '2')));
    switch (change) {
      case Change::kStoreKeyBesideCertificate:
      case Change::kStorePrivateKey:
        ASSERT_EQ(CKR_OK, slot_.Create(NewCertificate(certificate_, "cert")));
        break;
      case Change::kDestroyCertificateBesideKey:
        ASSERT_EQ(CKR_OK, slot_.Create(NewCertificate(certificate_, "cert")));
        ASSERT_EQ(CKR_OK, slot_.Create(NewRsaKey(false, modulus_, 0, "public key")));
        break;
      case Change::kDestroyLastMember:
        ASSERT_EQ(CKR_OK, slot_.Create(NewCertificate(certificate_, "cert")));
        break;
      case Change::kDestroyPrivateKey:
        ASSERT_EQ(CKR_OK, slot_.Create(NewCertificate(certificate_, "cert")));
        ASSERT_EQ(CKR_OK, slot_.Create(NewRsaKey(true, modulus_, 1, "private key")));
        ASSERT_EQ(CKR_OK, CreateData("private data", "p", true));
        break;
      // The directory goes to the token in pieces of 58 entries: the new
      // key's entry lands in the second piece, its container's in the first.
      case Change::kStoreKeyBehindAFullDirectoryPiece:
        ASSERT_EQ(CKR_OK, slot_.Create(NewCertificate(certificate_, "cert")));
        FillDirectoryTo(58);
        break;
      // The certificate's entry lies in the first piece, its container's in
      // the second.
      case Change::kDestroyCertificateBeforeItsContainer:
        FillDirectoryTo(57);
        ASSERT_EQ(CKR_OK, slot_.Create(NewCertificate(certificate_, "cert")));
        ASSERT_EQ(CKR_OK, slot_.Create(NewRsaKey(false, modulus_, 0, "public key")));
        break;
      // A filler's room is the one gap the grown record fits in; its own
      // place has none to spare.
      case Change::kGrowIntoTheOnlyGap: {
        FillPublicArea();
        const CK_OBJECT_HANDLE gap = slot_.FindByLabel("filler");
        ASSERT_EQ(CKR_OK, slot_.Destroy(gap));
        ASSERT_GT(store_->GetFreeBytes(true), 300u);
        break;
      }
      // No room for a copy of the key container: it is rewritten in its
      // own place.
      case Change::kStorePrivateKeyBesideCertificateOnAFullStore:
        ASSERT_EQ(CKR_OK, slot_.Create(NewCertificate(certificate_, "cert")));
        FillPublicArea();
        break;
      case Change::kDestroyCertificateBesideKeyOnAFullStore:
        ASSERT_EQ(CKR_OK, slot_.Create(NewCertificate(certificate_, "cert")));
        ASSERT_EQ(CKR_OK, slot_.Create(NewRsaKey(false, modulus_, 0, "public key")));
        FillPublicArea();
        break;
      default:
        break;
    }
  }

  void FillPublicArea() { ASSERT_EQ(CKR_OK, ::FillPublicArea(slot_, *store_)); }

  // Small public objects until the public directory has that many entries.
  void FillDirectoryTo(size_t entries) {
    while (RecordsByHandle(Image(), true).size() < entries)
      ASSERT_EQ(CKR_OK, CreateData("filler", "f"));
  }

  CK_RV Run(Change change) {
    switch (change) {
      case Change::kStorePublic:
        return CreateData("third", "3");
      case Change::kGrowPublic:
      case Change::kGrowIntoTheOnlyGap: {
        CP11ObjBase* object = slot_.FindObject(ByLabel("first"));
        const std::string value(200, 'G');
        EXPECT_EQ(CKR_OK, object->SetAttribute(CKA_VALUE, value.data(), value.size()));
        CK_RV rv = store_->UpdateObject(object);
        return rv != CKR_OK ? rv : store_->Commit();
      }
      case Change::kDestroyPublic:
        return slot_.Destroy(ByLabel("first"));
      case Change::kStoreCertificate:
        return slot_.Create(NewCertificate(certificate_, "cert"));
      case Change::kStoreKeyBesideCertificate:
      case Change::kStoreKeyBehindAFullDirectoryPiece:
        return slot_.Create(NewRsaKey(false, modulus_, 0, "public key"));
      case Change::kDestroyCertificateBesideKey:
      case Change::kDestroyLastMember:
      case Change::kDestroyCertificateBeforeItsContainer:
      case Change::kDestroyCertificateBesideKeyOnAFullStore:
        return slot_.Destroy(ByLabel("cert"));
      case Change::kStorePrivate:
        return CreateData("private", "p", true);
      case Change::kStorePrivateKey:
      case Change::kStorePrivateKeyBesideCertificateOnAFullStore:
        return slot_.Create(NewRsaKey(true, modulus_, 1, "private key"));
      case Change::kDestroyPrivateKey:
        return slot_.Destroy(ByLabel("private key"));
    }
    return CKR_GENERAL_ERROR;
  }

  // The change made once on a fresh token: before_ and after_ hold the
  // token as it was and became; answers the writes it took.
  int MakeChangeOnce(Change change) {
    Install(FormattedImage());
    Open(true);
    Prepare(change);
    if (HasFatalFailure()) return 0;
    before_ = Image();
    const int first = device_.writes;
    EXPECT_EQ(CKR_OK, Run(change));
    after_ = Image();
    return device_.writes - first;
  }

  TokenImage before_;
  TokenImage after_;
  static Bytes certificate_;
  static Bytes modulus_;
};

Bytes StoreInterruptTest::certificate_;
Bytes StoreInterruptTest::modulus_;

TEST_P(StoreInterruptTest, AtEveryWriteTheTokenHoldsEachObjectAsItWasOrAsItBecame) {
  const Change change = GetParam().change;
  const int writes = MakeChangeOnce(change);
  if (HasFailure()) return;
  // Freeing one record is one directory entry written; every other change
  // takes more writes, each of which is cut in turn.
  if (change == Change::kDestroyPublic) {
    ASSERT_EQ(1, writes);
  } else {
    ASSERT_GT(writes, 1);
  }

  for (int cut = 1; cut <= writes; ++cut) {
    SCOPED_TRACE("cut at write " + std::to_string(cut) + " of " + std::to_string(writes));
    Install(before_);
    Reopen(true);
    device_.unplugAtWrite = device_.writes + cut;
    EXPECT_NE(CKR_OK, Run(change));
    const TokenImage cutShort = Image();
    ExpectOldOrNew(cutShort, before_, after_);
    Reopen(true);
    EXPECT_EQ(CKR_OK, store_->LoadObjects());
    size_t records = 0;
    for (bool publicArea : {true, false}) records += RecordsByHandle(cutShort, publicArea).size();
    EXPECT_EQ(records, slot_.Count());
  }
}

// The slot's token objects are the records the token's directories name,
// with the labels and values the records hold.
void ExpectSlotShowsToken(FakeStoreSlot& slot, const TokenImage& image) {
  std::map<uint16_t, Bytes> records = RecordsByHandle(image, true);
  for (const auto& item : RecordsByHandle(image, false)) records.insert(item);
  std::vector<CK_OBJECT_HANDLE> handles;
  for (const auto& item : records) handles.push_back(item.first);
  EXPECT_EQ(handles, slot.Handles());
  for (const auto& item : records) {
    CP11ObjBase* object = slot.FindObject(item.first);
    if (object == nullptr) continue;
    for (CK_ATTRIBUTE_TYPE type : {CKA_LABEL, CKA_VALUE}) {
      Bytes stored;
      if (!RecordValue(item.second, type, &stored)) continue;
      EXPECT_EQ(stored, ValueOf(*object, type)) << "handle " << item.first << " type " << type;
    }
  }
}

// The token refuses one write and stays: this store, and another view of
// the same shared caches as another process has it, then show what the
// token holds.
TEST_P(StoreInterruptTest, AfterARefusedWriteEveryViewOfTheCachesShowsWhatTheTokenHolds) {
  const Change change = GetParam().change;
  const int writes = MakeChangeOnce(change);
  if (HasFailure()) return;

  for (int cut = 1; cut <= writes; ++cut) {
    SCOPED_TRACE("write " + std::to_string(cut) + " of " + std::to_string(writes) + " refused");
    Install(before_);
    Reopen(true);
    FakeStoreSlot otherSlot(kSlotId);
    otherSlot.userLoggedIn = true;
    CBuddyStore other(&device_, &otherSlot, false);
    otherSlot.store = &other;
    otherSlot.token = &device_;
    ASSERT_EQ(CKR_OK, other.Mount());
    ASSERT_EQ(CKR_OK, other.Reload(false));
    ASSERT_EQ(CKR_OK, other.LoadObjects());
    device_.failWriteAt = device_.writes + cut;
    EXPECT_NE(CKR_OK, Run(change));
    device_.failWriteAt = 0;
    const TokenImage token = Image();
    ExpectOldOrNew(token, before_, after_);
    ASSERT_EQ(CKR_OK, store_->LoadObjects());
    ExpectSlotShowsToken(slot_, token);
    ASSERT_EQ(CKR_OK, other.LoadObjects());
    ExpectSlotShowsToken(otherSlot, token);
    otherSlot.Clear();
  }
}

const InterruptCase kInterruptCases[] = {
    {"StorePublic", Change::kStorePublic},
    {"GrowPublic", Change::kGrowPublic},
    {"DestroyPublic", Change::kDestroyPublic},
    {"StoreCertificate", Change::kStoreCertificate},
    {"StoreKeyBesideCertificate", Change::kStoreKeyBesideCertificate},
    {"DestroyCertificateBesideKey", Change::kDestroyCertificateBesideKey},
    {"DestroyLastMember", Change::kDestroyLastMember},
    {"StorePrivate", Change::kStorePrivate},
    {"StorePrivateKey", Change::kStorePrivateKey},
    {"DestroyPrivateKey", Change::kDestroyPrivateKey},
    {"StoreKeyBehindAFullDirectoryPiece", Change::kStoreKeyBehindAFullDirectoryPiece},
    {"DestroyCertificateBeforeItsContainer", Change::kDestroyCertificateBeforeItsContainer},
    {"GrowIntoTheOnlyGap", Change::kGrowIntoTheOnlyGap},
    {"StorePrivateKeyBesideCertificateOnAFullStore",
     Change::kStorePrivateKeyBesideCertificateOnAFullStore},
    {"DestroyCertificateBesideKeyOnAFullStore", Change::kDestroyCertificateBesideKeyOnAFullStore},
};

INSTANTIATE_TEST_SUITE_P(Changes, StoreInterruptTest, ::testing::ValuesIn(kInterruptCases),
                         [](const ::testing::TestParamInfo<InterruptCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
