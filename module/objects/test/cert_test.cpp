/*
 * Tests certificate objects and the DER helpers beneath them, with RSA and EC certificates made
 * through OpenSSL. The object tests follow a certificate from its template to a container name
 * derived from the RSA modulus, then to the keys and the container that share its slot, and
 * through a stored record and back. Tests that need a slot use a fake environment, and one runs
 * without it to see loading fail. The last tests check the DER parser and encoder byte by byte,
 * partly against each other.
 */
#include "cert_object.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "container_object.h"
#include "digest_test_seams.h"
#include "object_fakes.h"
#include "openssl_fixtures.h"
#include "x509.h"

namespace {

constexpr CK_SLOT_ID kSlot = 2;

// Made once: RSA key generation is the slow part of these tests.
const Bytes& RsaCertificate(Bytes* modulus = nullptr) {
  // The order matters: n must exist before the initialiser of der fills it. Both are set on the
  // first call only, so later calls return the same certificate and modulus.
  static Bytes n;
  static const Bytes der = MakeRsaCertificate(2048, &n);
  if (modulus != nullptr) *modulus = n;
  return der;
}

// Default names are stored with their terminating zero, so an expected name needs it too: 40 hex
// digits of a SHA-1 hash become 41 bytes.
Bytes NameOf(const std::string& text) {
  Bytes name(text.begin(), text.end());
  name.push_back(0);
  return name;
}

std::unique_ptr<CP11Obj_Cert> NewCert(CK_SLOT_ID slot = kSlot) {
  std::unique_ptr<CP11Obj_Cert> cert(new CP11Obj_Cert(slot));
  EXPECT_EQ(cert->ApplyDefaultTemplate(), CKR_OK);
  return cert;
}

// A stand-in for an RSA key object: the attributes a certificate looks at.
std::unique_ptr<CP11ObjBase> NewKey(CK_OBJECT_CLASS keyClass, CK_KEY_TYPE keyType, const Bytes& modulus,
                                    const Bytes& name, bool use) {
  std::unique_ptr<CP11ObjBase> key(new CP11ObjBase(kSlot));
  TemplateBuilder entries;
  // The usage flag depends on the class: a public key gets CKA_ENCRYPT and the others get
  // CKA_DECRYPT. It is what later separates an exchange key from a signature key.
  entries.ULong(CKA_CLASS, keyClass)
      .ULong(CKA_KEY_TYPE, keyType)
      .Bytes(CKA_MODULUS, modulus)
      .Bytes(CKA_CONTAINER_NAME, name)
      .Bool(keyClass == CKO_PUBLIC_KEY ? CKA_ENCRYPT : CKA_DECRYPT, use);
  EXPECT_EQ(key->AddAttributes(entries.data(), entries.size()), CKR_OK);
  return key;
}

TEST(CertificateParsing, ModulusAgreesWithOpenSsl) {
  Bytes modulus;
  const Bytes& der = RsaCertificate(&modulus);
  Bytes parsed;
  ASSERT_TRUE(ReadCertificateRsaModulus(der.data(), der.size(), &parsed));
  EXPECT_EQ(parsed, modulus);
  // 2048 bits are 256 bytes. DER puts a zero byte before an integer whose top bit is set, and that
  // byte must not be part of the modulus, or the hash made from it would differ.
  EXPECT_EQ(parsed.size(), 256u);

  const Bytes ec = MakeEcCertificate();
  // parsed still holds the RSA modulus from above, which lets the next check see whether a failed
  // call writes to it.
  EXPECT_FALSE(ReadCertificateRsaModulus(ec.data(), ec.size(), &parsed));
  EXPECT_EQ(parsed, modulus) << "untouched on failure";
  EXPECT_FALSE(ReadCertificateRsaModulus(der.data(), 0, &parsed));
  EXPECT_FALSE(ReadCertificateRsaModulus(nullptr, 10, &parsed));
}

TEST(CertificateObject, NameDerivedFromTheModulusOfARealCertificate) {
  Bytes modulus;
  const Bytes& der = RsaCertificate(&modulus);
  auto cert = NewCert();
  EXPECT_EQ(cert->GetName(), "Certificate Object");
  TemplateBuilder entries;
  entries.ULong(CKA_CLASS, CKO_CERTIFICATE).Bool(CKA_TOKEN, true).Text(CKA_LABEL, "me").Bytes(CKA_VALUE, der);
  ASSERT_EQ(cert->CreateFromTemplate(entries.data(), entries.size()), CKR_OK);
  const Bytes expected = NameOf(OpenSslSha1Hex(modulus));
  EXPECT_EQ(ValueOf(*cert, CKA_CONTAINER_NAME), expected);
  EXPECT_EQ(expected.size(), kDefaultContainerNameSize);

  // A key of the same modulus gets the same default name, so they meet in
  // one container.
  Bytes keyName;
  ASSERT_EQ(DefaultContainerName(modulus.data(), modulus.size(), &keyName), CKR_OK);
  EXPECT_EQ(keyName, expected);

  // A hash the library did not finish names nothing.
  Bytes unnamed;
  // The refusal is a switch outside this test's objects, so it surrounds a single call and is off
  // again before the result is checked.
  SetHashRefusalForTests(true);
  const CK_RV refused = DefaultContainerName(modulus.data(), modulus.size(), &unnamed);
  SetHashRefusalForTests(false);
  EXPECT_EQ(refused, CKR_FUNCTION_FAILED);
  EXPECT_TRUE(unnamed.empty());
}

TEST(CertificateObject, OneByteNameIsReplacedLongerNamesKept) {
  const Bytes& der = RsaCertificate();
  auto cert = NewCert();
  TemplateBuilder oneByte;
  // On creation a name of one byte counts as no name, and the default takes its place. Two bytes
  // are enough to be kept, even without a terminating zero.
  oneByte.Bytes(CKA_VALUE, der).Bytes(CKA_CONTAINER_NAME, {'x'});
  ASSERT_EQ(cert->CreateFromTemplate(oneByte.data(), oneByte.size()), CKR_OK);
  EXPECT_EQ(ValueOf(*cert, CKA_CONTAINER_NAME).size(), kDefaultContainerNameSize);

  auto named = NewCert();
  TemplateBuilder twoBytes;
  twoBytes.Bytes(CKA_VALUE, der).Bytes(CKA_CONTAINER_NAME, {'x', 'y'});
  ASSERT_EQ(named->CreateFromTemplate(twoBytes.data(), twoBytes.size()), CKR_OK);
  EXPECT_EQ(ValueOf(*named, CKA_CONTAINER_NAME), Bytes({'x', 'y'}));
}

TEST(CertificateObject, NonRsaCertificateNeedsAName) {
  // An EC certificate has no RSA modulus, so no default name can be derived and the template has
  // to bring one.
  const Bytes ec = MakeEcCertificate();
  auto cert = NewCert();
  TemplateBuilder unnamed;
  unnamed.Bytes(CKA_VALUE, ec);
  EXPECT_EQ(cert->CreateFromTemplate(unnamed.data(), unnamed.size()), CKR_TEMPLATE_INCONSISTENT);

  auto named = NewCert();
  TemplateBuilder withName;
  withName.Bytes(CKA_VALUE, ec).Text(CKA_CONTAINER_NAME, "my keys");
  EXPECT_EQ(named->CreateFromTemplate(withName.data(), withName.size()), CKR_OK);
}

struct CreateFailure {
  const char* name;
  Bytes value;  // CKA_VALUE, empty for none
  CK_RV expected;
};
// Names the case in test listings instead of dumping its bytes.
void PrintTo(const CreateFailure& c, std::ostream* os) { *os << c.name; }

class CertificateCreateFailure : public ::testing::TestWithParam<CreateFailure> {};

TEST_P(CertificateCreateFailure, IsRefused) {
  const CreateFailure& c = GetParam();
  auto cert = NewCert();
  TemplateBuilder entries;
  entries.Text(CKA_LABEL, "l");
  // An empty value stands for a template without CKA_VALUE, not for an attribute of length 0.
  if (!c.value.empty()) entries.Bytes(CKA_VALUE, c.value);
  EXPECT_EQ(cert->CreateFromTemplate(entries.data(), entries.size()), c.expected);
  // A refused creation leaves the name empty, so no half-derived name stays behind.
  EXPECT_EQ(ValueOf(*cert, CKA_CONTAINER_NAME), Bytes());
}

Bytes Truncated() {
  const Bytes& der = RsaCertificate();
  return Bytes(der.begin(), der.begin() + static_cast<std::ptrdiff_t>(der.size() / 2));
}

// The codes tell a missing value from an unusable one. The garbage is well-formed DER, a sequence
// holding the integer 5, so it is refused for not being a certificate rather than for its
// encoding.
INSTANTIATE_TEST_SUITE_P(
    Cases, CertificateCreateFailure,
    ::testing::Values(CreateFailure{"NoValueNoName", {}, CKR_TEMPLATE_INCOMPLETE},
                      CreateFailure{"Garbage", {0x30, 0x03, 0x02, 0x01, 0x05}, CKR_TEMPLATE_INCONSISTENT},
                      CreateFailure{"Truncated", Truncated(), CKR_TEMPLATE_INCONSISTENT}),
    [](const ::testing::TestParamInfo<CreateFailure>& info) { return std::string(info.param.name); });

TEST(CertificateObject, TemplateErrorsComeFirst) {
  auto cert = NewCert();
  TemplateBuilder entries;
  entries.Text(CKA_MODULUS, "n");
  // The template also lacks both value and name, which alone would give CKR_TEMPLATE_INCOMPLETE.
  // The other code shows that the unsuitable attribute is noticed first.
  EXPECT_EQ(cert->CreateFromTemplate(entries.data(), entries.size()), CKR_TEMPLATE_INCONSISTENT);
  // Without the default template the same entries are answered as incomplete.
  CP11Obj_Cert bare(kSlot);
  EXPECT_EQ(bare.CreateFromTemplate(entries.data(), entries.size()), CKR_TEMPLATE_INCOMPLETE);
}

TEST(CertificateObject, DeriveContainerNameModes) {
  Bytes modulus;
  const Bytes& der = RsaCertificate(&modulus);
  const Bytes fromModulus = NameOf(OpenSslSha1Hex(modulus));
  // Mode 0 fills an empty name from the modulus. Mode 1 uses the ID: the characters 01 are taken
  // as text, while the bytes 00 A1 become the hex text 00A1, and an empty ID falls back to the
  // modulus. Mode 2 fails and leaves the name empty.
  struct Row {
    int mode;
    Bytes id;
    Bytes name;  // starting name
    CK_RV rv;
    Bytes expected;
  } rows[] = {
      {0, {}, {}, CKR_OK, fromModulus},
      {0, {}, {'q'}, CKR_OK, {'q'}},  // any name is kept here, one byte too
      {1, {'0', '1'}, {}, CKR_OK, {'0', '1', 0}},
      {1, {0x00, 0xA1}, {}, CKR_OK, {'0', '0', 'A', '1', 0}},
      {1, {}, {}, CKR_OK, fromModulus},
      {2, {}, {}, CKR_FUNCTION_FAILED, {}},
  };
  for (const Row& row : rows) {
    auto cert = NewCert();
    TemplateBuilder entries;
    entries.Bytes(CKA_VALUE, der).Bytes(CKA_ID, row.id).Bytes(CKA_CONTAINER_NAME, row.name);
    // UpdateAttributes only sets the values. CreateFromTemplate would derive a name itself, and
    // the rows could not start from an empty or one-byte name.
    ASSERT_EQ(cert->UpdateAttributes(entries.data(), entries.size()), CKR_OK);
    EXPECT_EQ(cert->DeriveContainerName(row.mode), row.rv) << "mode " << row.mode;
    EXPECT_EQ(ValueOf(*cert, CKA_CONTAINER_NAME), row.expected) << "mode " << row.mode;
  }
  auto unparsable = NewCert();
  TemplateBuilder garbage;
  garbage.Bytes(CKA_VALUE, {1, 2, 3});
  ASSERT_EQ(unparsable->UpdateAttributes(garbage.data(), garbage.size()), CKR_OK);
  EXPECT_EQ(unparsable->DeriveContainerName(0), CKR_TEMPLATE_INCONSISTENT);
  CP11Obj_Cert bare(kSlot);
  EXPECT_EQ(bare.DeriveContainerName(0), CKR_TEMPLATE_INCOMPLETE);
}

// The certificate is created without a name, so it carries the default one. Keys added through
// AddKey get the same modulus and name and therefore belong to it, unless a test changes one of
// these.
class CertificateInSlot : public ::testing::Test {
 protected:
  void SetUp() override {
    der_ = RsaCertificate(&modulus_);
    name_ = NameOf(OpenSslSha1Hex(modulus_));
    cert_ = NewCert();
    TemplateBuilder entries;
    entries.Bytes(CKA_VALUE, der_);
    ASSERT_EQ(cert_->CreateFromTemplate(entries.data(), entries.size()), CKR_OK);
  }
  void AddKey(CK_OBJECT_HANDLE handle, CK_OBJECT_CLASS keyClass, bool use,
              CK_KEY_TYPE type = CKK_RSA) {
    environment_.Slot(kSlot).Add(handle, NewKey(keyClass, type, modulus_, name_, use));
  }

  FakeEnvironment environment_;
  Bytes der_;
  Bytes modulus_;
  Bytes name_;
  std::unique_ptr<CP11Obj_Cert> cert_;
};

TEST_F(CertificateInSlot, ExchangeKeyGivesPositionThree) {
  // The result is dropped; the call is there so that the answer 0 comes from a slot that holds no
  // keys.
  environment_.Slot(kSlot);
  EXPECT_EQ(cert_->GetContainerIndex(), 0) << "no keys";
  AddKey(0x10, CKO_PUBLIC_KEY, true);
  EXPECT_EQ(cert_->GetContainerIndex(), 3);
}

TEST_F(CertificateInSlot, SignatureKeyGivesPositionSix) {
  AddKey(0x11, CKO_PRIVATE_KEY, false);
  EXPECT_EQ(cert_->GetContainerIndex(), 6);
}

TEST_F(CertificateInSlot, LowerHandleDecides) {
  // The higher handle is added first, so an answer that followed the order of adding would be 6.
  AddKey(0x30, CKO_PUBLIC_KEY, false);  // would say 6
  AddKey(0x08, CKO_PRIVATE_KEY, true);  // says 3
  EXPECT_EQ(cert_->GetContainerIndex(), 3);
}

TEST_F(CertificateInSlot, KeysOfOtherModulusNameOrTypeDoNotDecide) {
  FakeSlot& slot = environment_.Slot(kSlot);
  Bytes otherModulus = modulus_;
  // One flipped bit keeps the length, so only a comparison of the bytes can tell the two moduli
  // apart.
  otherModulus.back() ^= 1;
  slot.Add(0x01, NewKey(CKO_PUBLIC_KEY, CKK_RSA, otherModulus, name_, true));
  slot.Add(0x02, NewKey(CKO_PUBLIC_KEY, CKK_RSA, modulus_, NameOf("OTHER"), true));
  EXPECT_EQ(cert_->GetContainerIndex(), 0);
  EXPECT_FALSE(cert_->HasKeyPair()) << "no object of this modulus and name";
  AddKey(0x03, CKO_PUBLIC_KEY, true, CKK_EC);
  EXPECT_FALSE(cert_->HasKeyPair()) << "only one object of this modulus and name";
  AddKey(0x04, CKO_DATA, true);
  EXPECT_EQ(cert_->GetContainerIndex(), 0) << "neither an RSA key";
  // The objects at handles 3 and 4 have lower handles and a usage flag that would give 3. The
  // answer 6 shows that both are passed over, one for its key type and one for its class.
  AddKey(0x05, CKO_PRIVATE_KEY, false);
  EXPECT_EQ(cert_->GetContainerIndex(), 6);
  EXPECT_TRUE(cert_->HasKeyPair());

  // This certificate has the same value and name but lies in a slot that was never set up, so the
  // keys of slot 2 must not count for it.
  auto elsewhere = NewCert(7);
  TemplateBuilder entries;
  entries.Bytes(CKA_VALUE, der_);
  ASSERT_EQ(elsewhere->CreateFromTemplate(entries.data(), entries.size()), CKR_OK);
  EXPECT_EQ(elsewhere->GetContainerIndex(), 0) << "no slot 7";
  EXPECT_FALSE(elsewhere->HasKeyPair());
}

// A loaded certificate takes its container's name; it is not trusted,
// whatever its record says: every certificate was once stored as trusted,
// and none can show that the Security Officer made it so.
TEST_F(CertificateInSlot, LoadedCertificateTakesItsContainersNameButNoTrust) {
  const CK_BBOOL yes = CK_TRUE;
  // SetAttribute accepts the trust and the name although IsModifiable denies both for
  // certificates. That is how the test gets a record that claims trust.
  ASSERT_EQ(cert_->SetAttribute(CKA_TOKEN, &yes, 1), CKR_OK);
  ASSERT_EQ(cert_->SetAttribute(CKA_TRUSTED, &yes, 1), CKR_OK);
  ASSERT_EQ(cert_->SetAttribute(CKA_CONTAINER_NAME, "OLD", 3), CKR_OK);
  ASSERT_EQ(cert_->SetHandle(0x21), CKR_OK);
  const unsigned char* stored = nullptr;
  CK_ULONG length = 0;
  ASSERT_TRUE(cert_->Serialize(&stored, &length, 0));
  // One copy of the record feeds the loads below, so they differ only in what the slot holds.
  const Bytes record(stored, stored + length);

  // No container holds it: the stored name stays, the trust does not.
  FakeSlot& slot = environment_.Slot(kSlot);
  auto loaded = NewCert();
  ASSERT_EQ(loaded->Deserialize(true, record.data(), record.size()), CKR_OK);
  EXPECT_EQ(ValueOf(*loaded, CKA_CONTAINER_NAME), Bytes({'O', 'L', 'D'}));
  EXPECT_EQ(ValueOf(*loaded, CKA_TRUSTED), Bytes({0}));
  EXPECT_EQ(ValueOf(*loaded, CKA_VALUE), der_);

  std::unique_ptr<CP11Obj_Container> container(new CP11Obj_Container(kSlot));
  ASSERT_EQ(container->ApplyDefaultTemplate(), CKR_OK);
  const Bytes table(kContainerTableSize, 0);
  ASSERT_EQ(container->SetAttribute(CKA_VALUE, table.data(), table.size()), CKR_OK);
  // The length 4 includes the terminating zero, which the loaded certificate must take over with
  // the name.
  ASSERT_EQ(container->SetAttribute(CKA_CONTAINER_NAME, "NEW", 4), CKR_OK);
  // The container refers to the certificate by handle 0x21, the one in the record. The names
  // differ, OLD against NEW, so the link cannot have been found by name.
  ASSERT_EQ(container->SetHandleAt(3, 0x21), CKR_OK);
  slot.Add(0x40, std::move(container));

  auto linked = NewCert();
  ASSERT_EQ(linked->Deserialize(true, record.data(), record.size()), CKR_OK);
  EXPECT_EQ(ValueOf(*linked, CKA_CONTAINER_NAME), Bytes({'N', 'E', 'W', 0}));
  EXPECT_EQ(ValueOf(*linked, CKA_TRUSTED), Bytes({0}));

  // A record without the attribute reads the same.
  CK_ATTRIBUTE located = {};
  ASSERT_TRUE(LocateRecordAttribute(record.data(), record.size(), CKA_TRUSTED, &located));
  // Cuts one entry out of the record: the first two bytes are kept, then the entries before the
  // trust and those after it. An entry has 8 bytes ahead of its value, so its start lies 8 before
  // pValue, and a one-byte value takes 9 bytes with it.
  Bytes withoutTrust(record.begin(), record.begin() + 2);
  const unsigned char* entries = record.data() + 2;
  const unsigned char* trustEntry = static_cast<const unsigned char*>(located.pValue) - 8;
  withoutTrust.insert(withoutTrust.end(), entries, trustEntry);
  withoutTrust.insert(withoutTrust.end(), trustEntry + 8 + located.ulValueLen,
                      record.data() + record.size());
  ASSERT_FALSE(LocateRecordAttribute(withoutTrust.data(), withoutTrust.size(), CKA_TRUSTED,
                                     &located));
  auto plain = NewCert();
  ASSERT_EQ(plain->Deserialize(true, withoutTrust.data(), withoutTrust.size()), CKR_OK);
  EXPECT_EQ(ValueOf(*plain, CKA_TRUSTED), Bytes({0}));
  EXPECT_EQ(ValueOf(*plain, CKA_VALUE), der_);
}

TEST(CertificateObject, LoadingWithoutASlotAnswersDeviceRemoved) {
  // No fake environment exists in this test. Loading looks for the certificate's container in the
  // slot, so it cannot succeed without one, even with a sound record.
  auto cert = NewCert();
  const CK_BBOOL yes = CK_TRUE;
  ASSERT_EQ(cert->SetAttribute(CKA_TOKEN, &yes, 1), CKR_OK);
  ASSERT_EQ(cert->SetHandle(3), CKR_OK);
  const unsigned char* stored = nullptr;
  CK_ULONG length = 0;
  ASSERT_TRUE(cert->Serialize(&stored, &length, 0));
  const Bytes record(stored, stored + length);
  auto loaded = NewCert();
  EXPECT_EQ(loaded->Deserialize(true, record.data(), record.size()), CKR_DEVICE_REMOVED);
}

TEST(CertificateObject, StoreRecordLeavesOutNameAndTrust) {
  auto cert = NewCert();
  TemplateBuilder entries;
  entries.Bool(CKA_TOKEN, true)
      .Text(CKA_LABEL, "c")
      .Text(CKA_CONTAINER_NAME, "NAME")
      .ULong(CKA_CERTIFICATE_CATEGORY, 2);  // held internally, so added as a public one
  ASSERT_EQ(cert->UpdateAttributes(entries.data(), entries.size()), CKR_OK);
  const unsigned char* record = nullptr;
  CK_ULONG length = 0;
  CK_ATTRIBUTE found = {};

  // The plain record is the baseline: it holds the name and the trust, so their absence further
  // down is the work of SerializeForStore.
  ASSERT_TRUE(cert->Serialize(&record, &length, 0));
  EXPECT_TRUE(LocateRecordAttribute(record, length, CKA_CONTAINER_NAME, &found));
  EXPECT_TRUE(LocateRecordAttribute(record, length, CKA_TRUSTED, &found));
  ASSERT_TRUE(LocateRecordAttribute(record, length, CKA_CERTIFICATE_CATEGORY, &found));
  EXPECT_EQ(found.ulValueLen, 4u);

  ASSERT_TRUE(cert->SerializeForStore(&record, &length));
  EXPECT_FALSE(LocateRecordAttribute(record, length, CKA_CONTAINER_NAME, &found));
  EXPECT_FALSE(LocateRecordAttribute(record, length, CKA_TRUSTED, &found));
  ASSERT_TRUE(LocateRecordAttribute(record, length, CKA_CERTIFICATE_CATEGORY, &found));
  // The category grows from 4 to 8 bytes in the store's record while the certificate type stays at
  // 4. A reader has to go by the length in the entry, not by the attribute being a number.
  EXPECT_EQ(found.ulValueLen, 8u);
  ASSERT_TRUE(LocateRecordAttribute(record, length, CKA_CERTIFICATE_TYPE, &found));
  EXPECT_EQ(found.ulValueLen, 4u);
}

TEST(CertificateObject, Modifiability) {
  CP11Obj_Cert cert(kSlot);
  for (CK_ATTRIBUTE_TYPE type : {CKA_TOKEN, CKA_PRIVATE, CKA_TRUSTED, CKA_CONTAINER_NAME}) {
    EXPECT_FALSE(cert.IsModifiable(type)) << std::hex << type;
  }
  EXPECT_TRUE(cert.IsModifiable(CKA_LABEL));
  EXPECT_EQ(ValueOf(*NewCert(), CKA_TRUSTED), Bytes({0})) << "only the Security Officer trusts";
  // The base class allows CKA_TRUSTED to change, so that ban comes from the certificate class,
  // whereas the one on CKA_PRIVATE holds for the base too.
  CP11ObjBase base(kSlot);
  EXPECT_TRUE(base.IsModifiable(CKA_TRUSTED));
  EXPECT_FALSE(base.IsModifiable(CKA_PRIVATE));
}

TEST(DerParseHeader, Cases) {
  // The starting value 9 is none of the expected results, so a field the parser failed to write
  // would show.
  unsigned char cls = 9, constructed = 9, tag = 9;
  const unsigned char* value = nullptr;
  size_t length = 0;
  const unsigned char sequence[] = {0x30, 0x03, 0x02, 0x01, 0x05};
  // The return value is the length of the contents, here 5 bytes less a header of 2. Class and
  // constructed flag keep their places in the first byte: 0x30 splits into 0x00, 0x20 and 0x10.
  EXPECT_EQ(DerParseHeader(sequence, 5, &cls, &constructed, &tag, &value, &length), 3);
  EXPECT_EQ(cls, 0x00);
  EXPECT_EQ(constructed, 0x20);
  EXPECT_EQ(tag, 0x10);
  EXPECT_EQ(value, sequence + 2);
  EXPECT_EQ(length, 3u);
  EXPECT_EQ(DerParseHeader(sequence, 5, nullptr, nullptr, nullptr, nullptr, nullptr), 3);

  // A length byte of 0x80 means indefinite length, which DER does not allow.
  const unsigned char indefinite[] = {0x30, 0x80};
  EXPECT_EQ(DerParseHeader(indefinite, 2, &cls, &constructed, &tag, &value, &length), -1);
  // Four length octets give 0x80000001, which would turn negative in the int that is returned.
  const unsigned char negative[] = {0x30, 0x84, 0x80, 0x00, 0x00, 0x01, 0x00};
  EXPECT_EQ(DerParseHeader(negative, sizeof(negative), nullptr, nullptr, nullptr, nullptr, nullptr), -1);
  // The first octet of a long tag number must not be 0x80, a leading zero digit.
  const unsigned char badTag[] = {0x1F, 0x80, 0x01};
  EXPECT_EQ(DerParseHeader(badTag, 3, nullptr, nullptr, nullptr, nullptr, nullptr), -1);
  // The tag number is read in groups of seven bits: 0x81 and 0x05 give 1 * 128 + 5 = 133.
  const unsigned char highTag[] = {0x9F, 0x81, 0x05, 0x01, 0xAA};  // context class, tag 133
  EXPECT_EQ(DerParseHeader(highTag, 5, &cls, &constructed, &tag, &value, &length), 1);
  EXPECT_EQ(cls, 0x80);
  EXPECT_EQ(tag, 133);
  EXPECT_EQ(*value, 0xAA);
  const unsigned char longForm[] = {0x04, 0x81, 0x02, 0x11, 0x22};
  EXPECT_EQ(DerParseHeader(longForm, 5, nullptr, nullptr, nullptr, nullptr, nullptr), 2);
  EXPECT_EQ(DerParseHeader(longForm, 4, nullptr, nullptr, nullptr, nullptr, nullptr), -1);
  // Five length octets are refused even though the number they spell is only 1.
  const unsigned char fiveOctets[] = {0x04, 0x85, 0, 0, 0, 0, 1};
  EXPECT_EQ(DerParseHeader(fiveOctets, 7, nullptr, nullptr, nullptr, nullptr, nullptr), -1);
  // The value pointer handed out never leads past the data, short form too.
  const unsigned char shortPastEnd[] = {0x04, 0x05, 0x01};
  EXPECT_EQ(DerParseHeader(shortPastEnd, 3, nullptr, nullptr, nullptr, &value, &length), -1);
  // The set top bit of 0x81 promises another tag octet, and the data ends there.
  const unsigned char cutLength[] = {0x1F, 0x81};
  EXPECT_EQ(DerParseHeader(cutLength, 2, nullptr, nullptr, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(DerParseHeader(sequence, 1, nullptr, nullptr, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(DerParseHeader(nullptr, 5, nullptr, nullptr, nullptr, nullptr, nullptr), -1);

  const Bytes& der = RsaCertificate();
  // The certificate's length needs two octets, so its header has 4 bytes: the tag, 0x82 and the
  // length.
  EXPECT_EQ(DerParseHeader(der.data(), der.size(), &cls, &constructed, &tag, &value, &length),
            static_cast<int>(der.size() - 4));
  EXPECT_EQ(tag, 0x10);
}

TEST(DerEncodeTlv, Cases) {
  const unsigned char five = 0x05;
  unsigned char out[300];
  size_t size = sizeof(out);
  ASSERT_EQ(DerEncodeTlv(&five, 1, 0x00, 0x00, 2, out, &size), 3);
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(Bytes(out, out + 3), Bytes({0x02, 0x01, 0x05}));

  const Bytes big(200, 0x77);
  // Without an output buffer the call only computes the size. 200 exceeds 127 and needs the long
  // form 0x81 0xC8, so the total is 1 + 2 + 200 = 203.
  EXPECT_EQ(DerEncodeTlv(big.data(), big.size(), 0x00, 0x00, 4, nullptr, nullptr), 203);
  // With no buffer the incoming size is not taken as a limit, so 0 is no error and is replaced by
  // the size needed.
  size = 0;
  EXPECT_EQ(DerEncodeTlv(big.data(), big.size(), 0x00, 0x00, 4, nullptr, &size), 203);
  EXPECT_EQ(size, 203u);
  size = sizeof(out);
  ASSERT_EQ(DerEncodeTlv(big.data(), big.size(), 0x00, 0x00, 4, out, &size), 203);
  EXPECT_EQ(Bytes(out, out + 3), Bytes({0x04, 0x81, 0xC8}));
  EXPECT_EQ(Bytes(out + 3, out + 203), big);

  // With a buffer, size is its capacity on entry: 2 bytes cannot take the 3 of this encoding, and
  // a buffer without a size is refused as well.
  size = 2;
  EXPECT_EQ(DerEncodeTlv(&five, 1, 0x00, 0x00, 2, out, &size), -1);
  EXPECT_EQ(DerEncodeTlv(&five, 1, 0x00, 0x00, 2, out, nullptr), -1);
  EXPECT_EQ(DerEncodeTlv(nullptr, 3, 0x00, 0x00, 2, nullptr, nullptr), -1);

  // High tag numbers in one and in two octets, read back by the parser.
  for (unsigned char tagNumber : {0x1F, 0x40, 0x85, 0xFF}) {
    // 0x1F is the smallest number that no longer fits the first byte. 0x1F and 0x40 take one
    // further octet, while 0x85 becomes 0x81 0x05 and 0xFF becomes 0x81 0x7F. size must be reset
    // each round, as the call replaces it with the bytes written.
    size = sizeof(out);
    const int n = DerEncodeTlv(&five, 1, 0x80, 0x20, tagNumber, out, &size);
    ASSERT_GT(n, 0);
    unsigned char cls = 0, constructed = 0, tag = 0;
    EXPECT_EQ(DerParseHeader(out, size, &cls, &constructed, &tag, nullptr, nullptr), 1);
    EXPECT_EQ(cls, 0x80);
    EXPECT_EQ(constructed, 0x20);
    EXPECT_EQ(tag, tagNumber);
  }
}

}  // namespace
