// Certificates made by OpenSSL decode to the texts, key sizes and serials
// the application shows; values that are no certificate are refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cert_maker.h"
#include "vo_cert_info.h"

namespace {

// The size goes along with the pointer, so zero bytes inside the DER do not cut the copy short.
QByteArray Der(const Bytes& bytes) {
  return QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
}

// A refused certificate is reported with EXPECT_TRUE, since ASSERT_TRUE cannot be used in a
// function that returns a value. The caller still gets the undecoded info, so its own comparisons
// may fail as well.
VOCertInfo Decoded(const CertSpec& spec) {
  VOCertInfo info;
  EXPECT_TRUE(info.init(Der(MakeCertificate(spec)), "sig", 3));
  return info;
}

// module is the text expected from getCertModule(): a size in bytes, written in decimal.
struct KeyCase {
  CertKey key;
  const char* module;
};

TEST(CertInfoTest, KeySizesFollowTheKeyKind) {
  // RSA sizes are the modulus in bytes: 1024 / 8 = 128 and 2048 / 8 = 256. An uncompressed point
  // on a 256-bit curve is one form byte and two coordinates of 32 bytes, 1 + 32 + 32 = 65.
  const std::vector<KeyCase> cases = {
      {CertKey::kRsa1024, "128"},
      {CertKey::kRsa2048, "256"},
      // OpenSSL decodes elliptic-curve keys, SM2 ones included; they are
      // sized by their uncompressed point all the same.
      {CertKey::kP256, "65"},
      {CertKey::kSm2, "65"},
      // A key OpenSSL cannot decode is sized by its bit string.
      {CertKey::kUnknownCurve, "65"},
      {CertKey::kEd25519, "0"},
  };
  for (const KeyCase& c : cases) {
    CertSpec spec;
    spec.key = c.key;
    EXPECT_EQ(QString(c.module), Decoded(spec).getCertModule()) << static_cast<int>(c.key);
  }
}

TEST(CertInfoTest, NamesAreTheLastCommonOrOrganizationNameInAnyStringType) {
  struct NameCase {
    std::vector<std::pair<std::string, std::string>> subject;
    const char* expected;
  };
  // The position decides between CN and O, not the kind: in the second row O stands after CN and
  // wins. C and OU never count, so the third row gives an empty name.
  const std::vector<NameCase> cases = {
      {{{"C", "CN"}, {"O", "Branch"}, {"OU", "Unit"}, {"CN", "Alice"}}, "Alice"},
      {{{"CN", "Alice"}, {"O", "Branch"}}, "Branch"},
      {{{"C", "CN"}, {"OU", "Unit"}}, ""},
      // Chinese names as UTF8String and as BMPString.
      {{{"O", "Bank"}, {"CN", "\xE5\xBC\xA0\xE4\xB8\x89"}}, "\xE5\xBC\xA0\xE4\xB8\x89"},
      {{{"O", "Bank"}, {"CN", "bmp:\xE6\x9D\x8E\xE5\x9B\x9B Li"}}, "\xE6\x9D\x8E\xE5\x9B\x9B Li"},
  };
  for (const NameCase& c : cases) {
    CertSpec spec;
    spec.subject = c.subject;
    const VOCertInfo info = Decoded(spec);
    EXPECT_EQ(QString::fromUtf8(c.expected), info.getSubjectName()) << c.expected;
    // Self-signed: the issuer is the subject.
    EXPECT_EQ(QString::fromUtf8(c.expected), info.getIssureName()) << c.expected;
  }
  // An SM2 certificate is signed by the separate "Test Issuer", so here the two names differ and a
  // mix-up of subject and issuer would show, which the self-signed rows cannot reveal.
  CertSpec signedByOther;
  signedByOther.key = CertKey::kSm2;
  signedByOther.subject = {{"CN", "Holder"}};
  const VOCertInfo sm2 = Decoded(signedByOther);
  EXPECT_EQ(QStringLiteral("Holder"), sm2.getSubjectName());
  EXPECT_EQ(QStringLiteral("Test Issuer"), sm2.getIssureName());
}

TEST(CertInfoTest, ValidityDatesReadBothTimeForms) {
  struct TimeCase {
    std::string notBefore, notAfter;
    const char *before, *after;
  };
  // Two-digit years turn at 50: 49 reads as 2049 and 50 as 1950. Month and day lose their leading
  // zero, so "200305080910Z", the 5th of March 2020 at 08:09:10, becomes "2020-3-5".
  const std::vector<TimeCase> cases = {
      {"491231235959Z", "500101000000Z", "2049-12-31", "1950-1-1"},
      {"200305080910Z", "300101000000Z", "2020-3-5", "2030-1-1"},
      // Years from 2050 come as GeneralizedTime.
      {"200101000000Z", "20501231235959Z", "2020-1-1", "2050-12-31"},
      {"19991231000000Z", "20991001120000Z", "1999-12-31", "2099-10-1"},
  };
  for (const TimeCase& c : cases) {
    CertSpec spec;
    spec.notBefore = c.notBefore;
    spec.notAfter = c.notAfter;
    const VOCertInfo info = Decoded(spec);
    EXPECT_EQ(QString(c.before), info.getNotBefore()) << c.notBefore;
    EXPECT_EQ(QString(c.after), info.getNotAfter()) << c.notAfter;
  }
  // Values that do not read as dates leave the text empty.
  EXPECT_EQ(QString(""), VOCertInfo::dateText("4913010000Z", false));
  // Eight digits end after the hour, so the minutes are missing. The next two values have month 13
  // and a letter in the month.
  EXPECT_EQ(QString(""), VOCertInfo::dateText("49120100Z", false));
  EXPECT_EQ(QString(""), VOCertInfo::dateText("20501301000000Z", true));
  EXPECT_EQ(QString(""), VOCertInfo::dateText("2050x201000000Z", true));
  // A GeneralizedTime read as a UTCTime would have month 50.
  EXPECT_EQ(QStringLiteral("2050-1-1"), VOCertInfo::dateText("20500101000000Z", true));
}

TEST(CertInfoTest, SerialNumbersAreUpperCaseHexWithoutLeadingZeroBytes) {
  struct SerialCase {
    Bytes serial;
    const char* expected;
  };
  // In the second row the leading zero byte goes, though DER itself needs one before 9C to keep
  // the number positive. The zero byte inside the third row stays, and so does the zero digit in
  // "0A". The last row has 20 bytes.
  const std::vector<SerialCase> cases = {
      {{0x0A}, "0A"},
      {{0x00, 0x9C, 0x01}, "9C01"},
      {{0x7F, 0xFF, 0x00, 0x01, 0xAB}, "7FFF0001AB"},
      {{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15,
        0x16, 0x17, 0x18, 0x19, 0x20},
       "0102030405060708091011121314151617181920"},
  };
  for (const SerialCase& c : cases) {
    CertSpec spec;
    spec.serial = c.serial;
    EXPECT_EQ(QString(c.expected), Decoded(spec).getSerialNumber()) << c.expected;
  }
}

TEST(CertInfoTest, AValueThatIsNoCertificateIsRefused) {
  const Bytes good = MakeCertificate(CertSpec());
  // In order: nothing, plain text, the first half of a good certificate, and a SEQUENCE header
  // that announces 0xFFFF bytes of content with none following.
  const std::vector<QByteArray> bad = {
      QByteArray(),
      QByteArray("not a certificate at all"),
      Der(Bytes(good.begin(), good.begin() + static_cast<long>(good.size() / 2))),
      QByteArray("\x30\x82\xFF\xFF", 4),
  };
  for (const QByteArray& value : bad) {
    // A new object for each value, so the checks below see what a refusal leaves and nothing from
    // an earlier row.
    VOCertInfo info;
    EXPECT_FALSE(info.init(value, "exh", 7)) << value.toHex().toStdString();
    EXPECT_FALSE(info.isDecoded());
    EXPECT_EQ(QString("0"), info.getCertModule());
    EXPECT_TRUE(info.getSubjectName().isEmpty());
  }
  VOCertInfo info;
  ASSERT_TRUE(info.init(Der(good), "exh", 7));
  EXPECT_EQ(QStringLiteral("exh"), info.getCertType());
  EXPECT_EQ(7, info.getCertNum());
  // The DER is kept byte for byte beside the decoded texts.
  EXPECT_EQ(Der(good), info.getCertData());
}

}  // namespace
