/*
 * Checks which language files are accepted, what state a rejected one leaves, and when look-ups
 * fall back to the caller's default. Each test writes files named after a language id into a
 * scratch directory and points a MultiLanguage of its own at it; the last test goes through the
 * global functions and so through the shared instance. The order of calls matters in many tests,
 * because the first look-up may run Initialize, and a later one does not repeat it.
 */
#include "multilang.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "ipc_sandbox.h"
#include "wxmultilang.h"

namespace {

using nemra::MultiLanguage;

// Key -1 is what id 4294967295 turns into, and the value of key 7 equals the absence marker, so
// that key must read as missing.
const char kValidFile[] =
    "[settings]\nCodePage=936\nLanguage=Test\nFontFace=Mono\nFontHeight=11\n"
    "[strings]\n1=Fine\n-1=Minus\n7=DEFAULT_7C0E3B9A51F64D28A9E07B3C6D1F5A42\n";

class MultiLanguageTest : public ::testing::Test {
 protected:
  // The name must match what _FilePath builds for the prefix set in Point: id 2052 gives
  // vocsp_2052.lng. Writing the same id again replaces the file, and binary mode with a
  // std::string keeps an embedded NUL.
  void WriteLanguage(uint64_t id, const std::string& contents) {
    std::ofstream(sandbox_.Directory() + "/vocsp_" + std::to_string(id) + ".lng",
                  std::ios::binary)
        << contents;
  }
  // A language module pointed at the scratch directory, as the dialogs set it.
  void Point(MultiLanguage& language) {
    language.SetPath(sandbox_.Directory());
    language.SetPrefix("vocsp");
  }

  IpcSandbox sandbox_;  // scratch directory
};

// A file needs CodePage, Language and a "strings" section; a duplicate key spoils it as well.
// CodePage only has to be present: "abc" counts as 0, and " -12x" as -12, which the unsigned code
// page holds as 2 to the power 64 minus 12. Font settings may be missing.
TEST_F(MultiLanguageTest, UsesOnlyFilesWithTheRequiredSettingsAndSections) {
  const struct {
    const char* file;
    bool used;
    uint64_t codePage;  // after the load
    const char* text1;  // look-up of id 1 with the default "Default"
  } cases[] = {
      {kValidFile, true, 936, "Fine"},
      {"[settings]\nCodePage=936\n[strings]\n1=Fine\n", false, 1033, "Default"},
      {"[settings]\nCodePage=936\nLanguage=Test\n", false, 1033, "Default"},
      {"[settings]\nLanguage=Test\n[strings]\n1=Fine\n", false, 1033, "Default"},
      {"[strings]\n1=Fine\n", false, 1033, "Default"},
      {"[settings]\nCodePage=0\nLanguage=Test\n[strings]\n1=Fine\n", true, 0, "Fine"},
      {"[settings]\nCodePage=abc\nLanguage=Test\n[strings]\n1=Fine\n", true, 0, "Fine"},
      {"[settings]\nCodePage= -12x\nLanguage=Test\n[strings]\n", true, uint64_t(-12), "Default"},
      {"[settings]\nCodePage=1\nLanguage=Test\n[strings]\n1=Fine\n1=Again\n", false, 1033,
       "Default"},
      {"", false, 1033, "Default"},
  };
  for (const auto& c : cases) {
    WriteLanguage(2052, c.file);
    // A new object for each case, so nothing a previous file set can decide the result.
    MultiLanguage language;
    Point(language);
    EXPECT_EQ(c.used, language.SetCodePage(2052)) << c.file;
    // SetCodePage does not mark the object as initialised, so this follows the load result alone.
    EXPECT_EQ(c.used, language.IsInitialized()) << c.file;
    EXPECT_EQ(!c.used, language.IsUseBuiltin()) << c.file;
    EXPECT_EQ(c.codePage, language.GetCodePage()) << c.file;
    EXPECT_EQ(c.text1, language.GetString(uint64_t{1}, "Default")) << c.file;
  }
}

TEST_F(MultiLanguageTest, ReadsSettingsAndTreatsTheMarkerAsAbsent) {
  WriteLanguage(2052, kValidFile);
  MultiLanguage language;
  Point(language);
  ASSERT_TRUE(language.SetCodePage(2052));
  // The file's own CodePage replaces the 2052 that was asked for.
  EXPECT_EQ(936u, language.GetCodePage());
  EXPECT_EQ("Test", language.GetLanguageName());
  EXPECT_EQ("Mono", language.GetFontFaceName());
  EXPECT_EQ(11, language.GetFontHeight());
  EXPECT_EQ("Minus", language._Translate("-1", "Default"));
  EXPECT_EQ("Minus", language.GetString(uint64_t{4294967295}, "Default"));
  // Id 7 is stored with the marker as its value and id 8 is not stored at all; both give the
  // default, and so does the number look-up.
  EXPECT_EQ("Default", language.GetString(uint64_t{7}, "Default"));
  EXPECT_EQ("Default", language.GetString(uint64_t{8}, "Default"));
  EXPECT_EQ(42, language.GetNumber(uint64_t{7}, 42));
}

// The file lacks "strings", which is noticed after the font lines have been taken over. The
// failure puts back the language name but not the fonts.
TEST_F(MultiLanguageTest, FontValuesOfARejectedFileStayBehind) {
  WriteLanguage(2052, "[settings]\nCodePage=1\nLanguage=X\nFontFace=Left\nFontHeight=3\n");
  MultiLanguage language;
  Point(language);
  EXPECT_FALSE(language.SetCodePage(2052));
  EXPECT_EQ("English", language.GetLanguageName());
  EXPECT_EQ("Left", language.GetFontFaceName());
  EXPECT_EQ(3, language.GetFontHeight());
}

TEST_F(MultiLanguageTest, FallsBackToEnglishOnceAfterAFailedLoad) {
  WriteLanguage(1033, "[settings]\nCodePage=1033\nLanguage=English\n[strings]\n1=From English\n");
  MultiLanguage language;
  Point(language);
  // No file exists for 2052. The failed load leaves 1033 as the code page and the object
  // uninitialised, which is what lets the next look-up try the English file.
  EXPECT_FALSE(language.SetCodePage(2052));
  // The first look-up runs the one-time initialisation with code page 1033.
  EXPECT_EQ("From English", language._Translate("1", "Default"));
  EXPECT_EQ(1033u, language.GetCodePage());
  // Now the initialisation has been used up, so this failure leads to the default although the
  // English file is still there.
  EXPECT_FALSE(language.SetCodePage(2052));
  EXPECT_EQ("Default", language._Translate("1", "Default"));
}

TEST_F(MultiLanguageTest, WithoutAnyFileEveryLookUpAnswersItsDefault) {
  MultiLanguage language;
  Point(language);
  EXPECT_FALSE(language.SetCodePage(2052));
  // This look-up tries the file of 1033, which is missing too; the next one goes straight to its
  // default.
  EXPECT_EQ("Default", language._Translate("1", "Default"));
  EXPECT_EQ("Other", language._Translate("2", "Other"));
}

TEST_F(MultiLanguageTest, BuildsThePathAndNeedsADirectory) {
  MultiLanguage language;
  language.SetPath("/res");
  EXPECT_EQ("/res/vocsp_2052.lng", language._FilePath("vocsp", 2052));
  // A trailing backslash already separates the directory from the name, so no slash is added.
  language.SetPath("C:\\res\\");
  EXPECT_EQ("C:\\res\\vocsp_1033.lng", language._FilePath("vocsp", 1033));

  WriteLanguage(2052, kValidFile);
  // Has a prefix but no directory, so the load stops before a path is built, although a matching
  // file was written.
  MultiLanguage undirected;
  undirected.SetPrefix("vocsp");
  EXPECT_FALSE(undirected.SetCodePage(2052));
  // Nothing to derive a directory from: the initialisation fails too.
  EXPECT_FALSE(undirected.Initialize());
  EXPECT_EQ("Default", undirected._Translate("1", "Default"));
}

TEST_F(MultiLanguageTest, InitialisationNeedsACodePage) {
  WriteLanguage(2052, kValidFile);
  MultiLanguage language;
  Point(language);
  // Directory and prefix are set, but no id was ever chosen, so there is no file to pick. The
  // attempt still counts as the initialisation.
  EXPECT_FALSE(language.Initialize());
  EXPECT_TRUE(language.IsInitialized());
  EXPECT_EQ("Default", language._Translate("1", "Default"));
}

TEST_F(MultiLanguageTest, LoadsFromMemoryAndByPath) {
  MultiLanguage language;
  // Neither directory nor prefix is needed for text in memory or for a full path.
  EXPECT_TRUE(language.LoadData(kValidFile));
  EXPECT_EQ("Fine", language._Translate("1", "Default"));
  // Refused text still switches back to the built-in texts. As the first LoadData marked the
  // object initialised, the look-up below does not start Initialize.
  EXPECT_FALSE(language.LoadData(""));
  EXPECT_EQ("Default", language._Translate("1", "Default"));

  WriteLanguage(5, kValidFile);
  EXPECT_TRUE(language.Load(sandbox_.Directory() + "/vocsp_5.lng"));
  EXPECT_EQ("Fine", language.GetString("1", "Default"));
}

TEST_F(MultiLanguageTest, GlobalLayerReloadsForEveryLookUp) {
  // The NUL is added as a single char because a literal containing it would end there when
  // converted to std::string.
  WriteLanguage(2052, std::string("[settings]\nCodePage=2052\nLanguage=Zh\n[strings]\n1=ab") +
                          '\0' + "cd\n2=Two\n");
  WriteLanguage(1033, "[settings]\nCodePage=1033\nLanguage=En\n[strings]\n1=One\n");
  wx_ml_setPath(sandbox_.Directory().c_str());
  wx_ml_setPrefix("vocsp");
  ASSERT_TRUE(wx_ml_setCodePage(2052));
  EXPECT_EQ("ab", __(1, "Default"));  // the answer ends at its first NUL
  EXPECT_EQ("Two", ___("2", "Default"));
  // These getters see the id set through the wx_ml functions, so both layers work on the same
  // instance.
  EXPECT_EQ(2052u, nemra::ml_getCodePage());
  EXPECT_EQ("Zh", nemra::ml_getLanguageName());
  ASSERT_TRUE(wx_ml_setCodePage(1033));
  EXPECT_EQ("One", __(1, "Default"));
  // Id 2 exists just in the file of 2052; the default shows that its texts are gone after the
  // switch.
  EXPECT_EQ("Default", __(2, "Default"));
}

}  // namespace
