// The application's texts: the user's locale picks the Chinese or the
// English translation, with Qt's own texts in the same language; a language
// without one reads English, and a key the table lacks shows itself. The
// module's results are named for people.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <QCoreApplication>
#include <QLocale>

#include "Utilities/PKCS11/vo_p11_tables.h"
#include "vo_translations.h"

namespace {

struct LanguageCase {
  const char* locale;
  const char* title;
  const char* loadFailure;
  // Qt's own text of the alerts' details button.
  const char* showDetails;
};

TEST(TranslationsTest, TheUsersLocalePicksChineseOrEnglishAndAMissingKeyShowsItself) {
  const std::vector<LanguageCase> cases = {
      {"zh_CN", "USB Key \xE7\xAE\xA1\xE7\x90\x86\xE5\xB7\xA5\xE5\x85\xB7",
       "\xE6\x97\xA0\xE6\xB3\x95\xE5\x8A\xA0\xE8\xBD\xBD PKCS#11 \xE6\xA8\xA1\xE5\x9D\x97 %1\xEF"
       "\xBC\x9A%2",
       "\xE6\x98\xBE\xE7\xA4\xBA\xE8\xAF\xA6\xE6\x83\x85..."},
      {"en_US", "USB Key Manager", "Cannot load the PKCS#11 module %1: %2", "Show Details..."},
      {"en_GB", "USB Key Manager", "Cannot load the PKCS#11 module %1: %2", "Show Details..."},
      // A language without a translation of its own reads English, Qt's
      // texts too (Qt has French ones).
      {"fr_FR", "USB Key Manager", "Cannot load the PKCS#11 module %1: %2", "Show Details..."},
  };
  int argc = 1;
  char name[] = "translations_test";
  char* argv[] = {name, nullptr};
  for (const LanguageCase& c : cases) {
    QCoreApplication app(argc, argv);
    ASSERT_TRUE(InstallKeyDeskTranslator(&app, QLocale(c.locale))) << c.locale;
    EXPECT_EQ(QString::fromUtf8(c.title), QCoreApplication::translate("KeyDesk", "App Title"))
        << c.locale;
    EXPECT_EQ(QString::fromUtf8(c.loadFailure),
              QCoreApplication::translate("KeyDesk", "Cannot load the PKCS#11 module %1: %2"))
        << c.locale;
    EXPECT_EQ(QString::fromUtf8(c.showDetails),
              QCoreApplication::translate("QMessageBox", "Show Details..."))
        << c.locale;
    // A key the table lacks shows the key itself.
    EXPECT_EQ(QStringLiteral("No Such Key"), QCoreApplication::translate("KeyDesk", "No Such Key"));
  }
}

TEST(ResultNameTest, ResultsShowTheirNameAndNumber) {
  EXPECT_EQ(QStringLiteral("CKR_OK (0x00000000)"), VOResultName(CKR_OK));
  EXPECT_EQ(QStringLiteral("CKR_PIN_INCORRECT (0x000000A0)"), VOResultName(CKR_PIN_INCORRECT));
  EXPECT_EQ(QStringLiteral("CKR_DEVICE_ERROR (0x00000030)"), VOResultName(CKR_DEVICE_ERROR));
  // A vendor result has no name.
  EXPECT_EQ(QStringLiteral("0x80466F87"), VOResultName(0x80466F87));
}

}  // namespace
