// A commit cut short at each of its writes, as when the token is pulled
// out: the token then holds every object as it was or as it became.
#include <gtest/gtest.h>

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
      default:
        break;
    }
  }

  CK_RV Run(Change change) {
    switch (change) {
      case Change::kStorePublic:
        return CreateData("third", "3");
      case Change::kGrowPublic: {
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
        return slot_.Create(NewRsaKey(false, modulus_, 0, "public key"));
      case Change::kDestroyCertificateBesideKey:
      case Change::kDestroyLastMember:
        return slot_.Destroy(ByLabel("cert"));
      case Change::kStorePrivate:
        return CreateData("private", "p", true);
      case Change::kStorePrivateKey:
        return slot_.Create(NewRsaKey(true, modulus_, 1, "private key"));
      case Change::kDestroyPrivateKey:
        return slot_.Destroy(ByLabel("private key"));
    }
    return CKR_GENERAL_ERROR;
  }

  static Bytes certificate_;
  static Bytes modulus_;
};

Bytes StoreInterruptTest::certificate_;
Bytes StoreInterruptTest::modulus_;

TEST_P(StoreInterruptTest, AtEveryWriteTheTokenHoldsEachObjectAsItWasOrAsItBecame) {
  const Change change = GetParam().change;
  Install(FormattedImage());
  Open(true);
  Prepare(change);
  if (HasFatalFailure()) return;
  const TokenImage before = Image();
  const int first = device_.writes;
  ASSERT_EQ(CKR_OK, Run(change));
  const TokenImage after = Image();
  const int writes = device_.writes - first;
  ASSERT_GT(writes, 1);

  for (int cut = 1; cut <= writes; ++cut) {
    SCOPED_TRACE("cut at write " + std::to_string(cut) + " of " + std::to_string(writes));
    Install(before);
    Reopen(true);
    device_.unplugAtWrite = device_.writes + cut;
    EXPECT_NE(CKR_OK, Run(change));
    const TokenImage cutShort = Image();
    ExpectOldOrNew(cutShort, before, after);
    Reopen(true);
    EXPECT_EQ(CKR_OK, store_->LoadObjects());
    size_t records = 0;
    for (bool publicArea : {true, false}) records += RecordsByHandle(cutShort, publicArea).size();
    EXPECT_EQ(records, slot_.Count());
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
};

INSTANTIATE_TEST_SUITE_P(Changes, StoreInterruptTest, ::testing::ValuesIn(kInterruptCases),
                         [](const ::testing::TestParamInfo<InterruptCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
