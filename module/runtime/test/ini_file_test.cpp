/*
 * Checks an INI document held in memory: reading it from a file, changing it by name or index, and
 * writing it back. Most expectations compare the complete saved text, which shows sections,
 * entries and comments in their order and so catches side effects that a single lookup would miss.
 * Names match without regard to case, and the first matching section receives the entries. Load
 * adds to what the document already holds, so tests that load twice depend on the order of their
 * calls.
 */
#include "ini_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include "captured_stream.h"
#include "ipc_sandbox.h"

namespace {

// Files live in the sandbox directory, and both helpers that touch them use binary mode so that
// the CRLF line ends are compared byte for byte.
class IniFileTest : public ::testing::Test {
 protected:
  std::string PathOf(const std::string& name) { return sandbox_.Directory() + "/" + name; }

  std::string Write(const std::string& name, const std::string& content) {
    std::string path = PathOf(name);
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // The document as Save writes it: every section, entry and comment in order.
  std::string Saved(CIniFile& ini) {
    // The document keeps this path afterwards, so a test that wants to load another file must call
    // SetPath again first.
    ini.SetPath(PathOf("saved.ini"));
    EXPECT_TRUE(ini.Save());
    return Read(PathOf("saved.ini"));
  }

  IpcSandbox sandbox_;  // scratch directory
};

TEST_F(IniFileTest, LoadsLinesAsTheyStand) {
  const struct {
    const char* file;
    bool loaded;
    // Holds what was read before a failure too: the byte 0xC3 stops the last case, yet the section
    // and entry ahead of it remain, while b=3 after it is not read.
    const char* saved;
    // A refused character is reported as a signed number, so 0xC3 appears as 195 - 256 = -61.
    const char* printed;
  } cases[] = {
      {"x=1\n", true, "[]\r\nx=1\r\n\r\n", ""},  // section with the empty name
      {"key=value=x\n", true, "[]\r\nkey=value=x\r\n\r\n", ""},
      {" key = v \n", true, "[]\r\n key = v \r\n\r\n", ""},
      {"[S]\nabc;def\n", true, "[S]\r\n;def\r\n\r\n", ""},
      {"#x\n[S]\na=1\n", true, ";x\r\n\r\n[S]\r\na=1\r\n\r\n", ""},
      {"x=1\n;c\n", true, "[]\r\n;c\r\nx=1\r\n\r\n", ""},
      {"[Net]rest\na=1\n[Net\n]x[\nb=2\n", true, "[Net]\r\na=1\r\nb=2\r\n\r\n", ""},
      {"[A]\n[a]\nk=v\n", true, "[A]\r\nk=v\r\n\r\n[a]\r\n\r\n", ""},
      {"[S]\r\na=1\r\n\r\n\nonlyname\r\n", true, "[S]\r\na=1\r\nonlyname\r\n\r\n", ""},
      {"[S]\na=1\na=2\n", true, "[S]\r\na=2\r\n\r\n", ""},
      {";c1\n#c2\n", false, ";c1\r\n;c2\r\n\r\n", ""},
      {"", false, "", ""},
      {"\tx=1\n", false, "", "Failing on char 9\n"},
      {"[S]\na=1\n\xC3\xA9=2\nb=3\n", false, "[S]\r\na=1\r\n\r\n", "Failing on char -61\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    CIniFile ini(Write("in.ini", c.file));
    // Load reports a bad character on standard output, so the capture has to begin before the
    // call.
    CapturedStream out(STDOUT_FILENO);
    bool loaded = ini.Load();
    std::string printed = out.Take();
    EXPECT_EQ(loaded, c.loaded);
    EXPECT_EQ(printed, c.printed);
    EXPECT_EQ(Saved(ini), c.saved);
  }
}

TEST_F(IniFileTest, LookUpsIgnoreCaseAndKeepTheFirstSpelling) {
  // The second header differs only in case and still adds a section of its own, but the port goes
  // to the first match, leaving section 1 empty.
  CIniFile ini(Write("in.ini", "[Net]\nHost=example\n[net]\nport=8080\n"));
  ASSERT_TRUE(ini.Load());
  EXPECT_EQ(ini.FindSection("NET"), 0);
  EXPECT_EQ(ini.SectionName(1), "net");
  EXPECT_EQ(ini.GetEntry("NET", "HOST"), "example");
  EXPECT_EQ(ini.GetEntry("nEt", "Port"), "8080");  // landed in the first section
  EXPECT_EQ(ini.EntryCount(1u), 0u);
  EXPECT_TRUE(ini.SetEntry("NET", "HOST", "other"));
  EXPECT_EQ(ini.EntryName("net", 0), "Host");
  EXPECT_EQ(ini.GetEntryAt(0, 0), "other");
  EXPECT_EQ(ini.FindEntry(0, "PORT"), 1);
  EXPECT_EQ(ini.NormaliseCase("MiXeD\xC3\x89"), "mixed\xC3\x89");  // bytes above 0x7F kept
}

TEST_F(IniFileTest, SavedDocumentLoadsBackTheSame) {
  CIniFile ini(PathOf("first.ini"));
  ini.AddFileComment(" made by the test");
  ini.AddFileComment("second");
  ASSERT_TRUE(ini.SetEntry("General", "Name", "Vostrelle USB Key"));
  // An entry with an empty value is saved as its bare name without an equals sign, and a bare name
  // loads back as an entry.
  ASSERT_TRUE(ini.SetEntry("General", "Flag", ""));
  ASSERT_TRUE(ini.SetInt("Limits", "MaxPin", 16));
  ASSERT_TRUE(ini.SetDouble("Limits", "Wait", 3.4));
  // Comments can be attached by name in any case or by index; both end up directly below the
  // section header, ahead of the entries, whenever they were added.
  ASSERT_TRUE(ini.AddSectionComment("limits", "PIN lengths"));
  ASSERT_TRUE(ini.AddSectionComment(0u, "first section"));
  ASSERT_TRUE(ini.SetEntry("Paths", " spaced ", " a b "));
  ASSERT_TRUE(ini.Save());
  const std::string first = Read(PathOf("first.ini"));
  EXPECT_EQ(first,
            "; made by the test\r\n;second\r\n\r\n"
            "[General]\r\n;first section\r\nName=Vostrelle USB Key\r\nFlag\r\n\r\n"
            "[Limits]\r\n;PIN lengths\r\nMaxPin=16\r\nWait=3.400000\r\n\r\n"
            "[Paths]\r\n spaced = a b \r\n\r\n");

  CIniFile back(PathOf("first.ini"));
  ASSERT_TRUE(back.Load());
  // Saving the reloaded document must reproduce the first text exactly, so blanks around names,
  // values and comments have to survive both directions.
  EXPECT_EQ(Saved(back), first);
  EXPECT_EQ(back.FileComment(0), " made by the test");
  EXPECT_EQ(back.SectionComment("LIMITS", 0), "PIN lengths");
  EXPECT_EQ(back.GetInt("limits", "maxpin", 0), 16);
  EXPECT_DOUBLE_EQ(back.GetDouble("Limits", "Wait", 0), 3.4);
  EXPECT_EQ(back.GetEntry("paths", " SPACED "), " a b ");
  EXPECT_EQ(back.EntryCount("general"), 2u);
}

TEST_F(IniFileTest, LoadAddsToTheDocument) {
  CIniFile ini(Write("in.ini", "[S]\na=1\n"));
  ASSERT_TRUE(ini.Load());
  // With a section already present, a comment ahead of any header is not taken as a file comment.
  // It is meant for the section with the empty name, which does not exist here.
  ini.SetPath(Write("comment.ini", ";dropped: no section named \"\"\n"));
  EXPECT_TRUE(ini.Load());  // the section read before still counts
  ini.SetPath(PathOf("in.ini"));
  ASSERT_TRUE(ini.Load());
  // Loading the same file again appends a second [S], while a=1 is set once more in the first one,
  // so the new section stays empty.
  EXPECT_EQ(Saved(ini), "[S]\r\na=1\r\n\r\n[S]\r\n\r\n");

  // Needed because Saved left the path at saved.ini, which exists and would load.
  ini.SetPath(PathOf("missing.ini"));
  EXPECT_FALSE(ini.Load());
  EXPECT_EQ(Saved(ini), "[S]\r\na=1\r\n\r\n[S]\r\n\r\n");
}

TEST_F(IniFileTest, SaveReportsWhatItCannotWrite) {
  CIniFile ini(PathOf("no-such-dir/x.ini"));
  ini.SetEntry("S", "a", "1");
  EXPECT_FALSE(ini.Save());
  // This Linux device opens normally and fails only when data reaches it, so Save must also notice
  // errors that appear after opening.
  ini.SetPath("/dev/full");  // every write fails: no space left
  EXPECT_FALSE(ini.Save());
}

TEST_F(IniFileTest, NumbersAndDefaults) {
  CIniFile ini;
  ini.SetEntry("S", "mixed", "12ab");
  ini.SetEntry("S", "letters", "ab");
  ini.SetEntry("S", "real", "2.5");
  // The default replaces a missing entry, not an unreadable one: "ab" gives 0 rather than 5, and
  // "12ab" gives the 12 it starts with.
  const struct {
    const char* entry;
    int defaultInt;
    int asInt;
    double defaultDouble;
    double asDouble;
  } cases[] = {
      {"mixed", 5, 12, 1.0, 12.0},
      {"letters", 5, 0, 1.0, 0.0},
      {"real", 5, 2, 1.0, 2.5},
      {"missing", 7, 7, 0.0000004, 0.0},  // the default goes through "%f"
      {"missing", -3, -3, 1.25, 1.25},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ini.GetInt("S", c.entry, c.defaultInt), c.asInt) << c.entry;
    EXPECT_DOUBLE_EQ(ini.GetDouble("S", c.entry, c.defaultDouble), c.asDouble) << c.entry;
  }
  EXPECT_EQ(ini.GetEntry("S", "missing", "dflt"), "dflt");
  EXPECT_EQ(ini.GetEntry("nope", "mixed", "dflt"), "dflt");

  ini.SetEntry("S", "scan", "12 ab 3.5");
  int number = 0;
  char word[8] = {};
  double real = 0;
  // The width in %7s leaves the eighth byte of word for the terminator.
  EXPECT_EQ(ini.ScanEntry("S", "scan", "%d %7s %lf", &number, word, &real), 3);
  EXPECT_EQ(number, 12);
  EXPECT_STREQ(word, "ab");
  EXPECT_DOUBLE_EQ(real, 3.5);
  EXPECT_EQ(ini.ScanEntry("S", "missing", "%d", &number), 0);
  ini.SetEntry("S", "empty", "");
  // Plain sscanf returns EOF for empty input; here the count is 0, the same as for a missing
  // entry.
  EXPECT_EQ(ini.ScanEntry("S", "empty", "%d", &number), 0);
}

TEST_F(IniFileTest, SettersAndDeletersRefuseWhatIsMissing) {
  CIniFile ini;
  ini.SetEntry("S", "a", "1");
  ini.AddSectionComment("S", "c0");
  ini.AddFileComment("f0");
  // Every refused call below must leave this text unchanged, including those that could have
  // created a section or entry.
  const std::string before = Saved(ini);

  // The final false forbids creating anything: here the section is missing, in the next call only
  // the entry.
  EXPECT_FALSE(ini.SetEntry("T", "a", "2", false));
  EXPECT_FALSE(ini.SetEntry("S", "b", "2", false));
  EXPECT_FALSE(ini.SetInt("S", "b", 2, false));
  EXPECT_FALSE(ini.SetDouble("T", "b", 2.0, false));
  EXPECT_FALSE(ini.SetEntryAt(0, 1, "x"));  // index equal to the entry count
  EXPECT_FALSE(ini.SetEntryAt(1, 0, "x"));
  EXPECT_FALSE(ini.DeleteEntry("S", "b"));
  EXPECT_FALSE(ini.DeleteEntry("T", "a"));
  EXPECT_FALSE(ini.DeleteSection("T"));
  EXPECT_FALSE(ini.DeleteFileComment(1));
  EXPECT_FALSE(ini.DeleteSectionComment("S", 1));
  EXPECT_FALSE(ini.DeleteSectionComment(static_cast<uint32_t>(-1), 0));
  EXPECT_FALSE(ini.AddSectionComment("T", "x"));
  EXPECT_FALSE(ini.ClearSectionComments(7u));
  EXPECT_EQ(Saved(ini), before);

  const int negative = -1;  // a negative index is out of range
  EXPECT_EQ(ini.SectionName(static_cast<uint32_t>(negative)), "");
  EXPECT_EQ(ini.EntryName(0, static_cast<uint32_t>(negative)), "");
  EXPECT_EQ(ini.GetEntryAt(0, 5, "d"), "d");
  EXPECT_EQ(ini.FindEntry(3, "a"), -1);
  EXPECT_EQ(ini.FindSection("T"), -1);
  EXPECT_EQ(ini.FileComment(4), "");
  EXPECT_EQ(ini.SectionComment(0, 4), "");
  EXPECT_EQ(ini.SectionCommentCount("T"), 0u);
  EXPECT_EQ(ini.EntryCount("T"), 0u);

  EXPECT_TRUE(ini.SetEntryAt(0, 0, "9"));
  EXPECT_TRUE(ini.DeleteSectionComment(0, 0));
  EXPECT_TRUE(ini.DeleteFileComment(0));
  EXPECT_TRUE(ini.DeleteEntry("s", "A"));
  // Removing the last entry and comment leaves the empty section in place until DeleteSection is
  // called.
  EXPECT_EQ(Saved(ini), "[S]\r\n\r\n");
  ini.AddSectionComment(0u, "again");
  EXPECT_TRUE(ini.ClearSectionComments("S"));
  EXPECT_EQ(ini.SectionCommentCount(0u), 0u);
  EXPECT_TRUE(ini.DeleteSection("s"));
  EXPECT_EQ(Saved(ini), "");
  ini.SetEntry("X", "k", "v");
  ini.AddFileComment("f");
  ini.Clear();
  EXPECT_EQ(Saved(ini), "");
}

TEST_F(IniFileTest, FormattedValuesStayWithinTheirBuffer) {
  CIniFile ini;
  // The limit counts characters without the terminator, so a value of exactly this length must be
  // accepted.
  const std::string fits(CIniFile::kMaxFormattedLength, 'a');
  const std::string tooLong(CIniFile::kMaxFormattedLength + 1, 'b');
  EXPECT_TRUE(ini.SetFormatted("S", "n", "%d-%s", 42, "x"));
  EXPECT_EQ(ini.GetEntry("S", "n"), "42-x");
  EXPECT_TRUE(ini.SetFormatted("S", "long", "%s", fits.c_str()));
  EXPECT_EQ(ini.GetEntry("S", "long"), fits);
  // Refused rather than cut: the earlier value stays.
  EXPECT_FALSE(ini.SetFormatted("S", "long", "%s", tooLong.c_str()));
  EXPECT_EQ(ini.GetEntry("S", "long"), fits);
  // The first argument alone would fit; the added "!" makes the result one character too long, and
  // the refusal must not leave an empty entry behind.
  EXPECT_FALSE(ini.SetFormatted("S", "other", "%s%s", fits.c_str(), "!"));
  EXPECT_EQ(ini.FindEntry(0, "other"), -1);
}

}  // namespace
