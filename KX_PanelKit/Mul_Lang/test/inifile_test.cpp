/*
 * Checks how INI text is split into lines, unescaped, stored and written back, and what a failed
 * load leaves behind. Most tests pass a literal to Load, which selects the overload that reads
 * text; those that need a real file build a std::string path in a scratch directory, which selects
 * the other one. Tables of cases print the failing input with each mismatch. Sections belong to
 * their IniFile, so the pointers fetched here are used while that object lives and before it is
 * loaded again.
 */
#include "inifile.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "ipc_sandbox.h"

namespace {

using nemra::IniFile;
using nemra::IniSection;

// The value stored for one key line in section [s].
std::string StoredValue(const std::string& valueLine) {
  IniFile file;
  // The c_str() call below matters: passing the std::string itself would make Load take the text
  // for a path.
  const std::string text = "[s]\nk=" + valueLine + "\n";
  EXPECT_TRUE(file.Load(text.c_str()));
  IniSection* section = file.GetSection("s");
  // The marker text makes a missing section show up as a mismatch instead of a null access.
  return section == nullptr ? "<no section>" : section->GetString("k");
}

// Each backslash of the file text is doubled in these literals, so the first case holds the four
// characters a, backslash, n, b. A run of backslashes shrinks to a single one, whether it has
// three or four, while a lone one before another letter, as in C:\dir, stays. Later "=" signs and
// outer blanks belong to the value.
TEST(NemraIniFileTest, ResolvesValueEscapes) {
  const struct {
    const char* written;
    const char* stored;
  } cases[] = {
      {"a\\nb", "a\nb"},
      {"a\\rb", "a\rb"},
      {"a\\tb", "a\tb"},
      {"a\\\\nb", "a\\nb"},  // a doubled backslash keeps the letter literal
      {"a\\\\rb", "a\\rb"},
      {"a\\\\tb", "a\\tb"},
      {"\\\\\\\\", "\\"},  // four backslashes become one
      {"x\\\\\\y", "x\\y"},
      {"C:\\dir", "C:\\dir"},
      {"a\x01z", "a\\rz"},  // the placeholder byte comes out as backslash and r
      {"line1\\nline2\\n", "line1\nline2\n"},
      {"a=b=c", "a=b=c"},
      {" padded ", " padded "},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.stored, StoredValue(c.written)) << c.written;
}

// Keys lose their outer blanks, but values and section names keep theirs, and a carriage return
// stays in a value. A name runs to the last "]", so "[a]b]" gives "a]b", and text behind it is
// ignored. A comment sign after leading blanks wins over a "=" later in the line.
TEST(NemraIniFileTest, ParsesEveryKindOfLine) {
  const struct {
    const char* line;
    IniFile::LineKind kind;
    const char* keyOrName;
    const char* value;
  } cases[] = {
      {"[Sec]", IniFile::kSectionLine, "Sec", ""},
      {"  [ Sec ]  trailing", IniFile::kSectionLine, " Sec ", ""},
      {"[a]b]", IniFile::kSectionLine, "a]b", ""},
      {"[open", IniFile::kSectionLine, "", ""},  // no "]": an empty name, which fails
      {"[s]\r", IniFile::kSectionLine, "s", ""},
      {"; note", IniFile::kCommentLine, "", ""},
      {"  # note=1", IniFile::kCommentLine, "", ""},
      {"plain text", IniFile::kOtherLine, "", ""},
      {" \t\r", IniFile::kOtherLine, "", ""},
      {" key = v ", IniFile::kKeyValueLine, "key", " v "},
      {"k=v\r", IniFile::kKeyValueLine, "k", "v\r"},
      {"k=", IniFile::kKeyValueLine, "k", ""},
      {"\tk\t=a=b", IniFile::kKeyValueLine, "k", "a=b"},
  };
  IniFile file;
  for (const auto& c : cases) {
    // Fresh for each case, so the empty results expected for comments and other lines cannot be
    // left over from the case before.
    std::string keyOrName;
    std::string value;
    EXPECT_EQ(c.kind, file._ParseLine(c.line, keyOrName, value)) << c.line;
    EXPECT_EQ(c.keyOrName, keyOrName) << c.line;
    EXPECT_EQ(c.value, value) << c.line;
  }
}

// A pair before any section, an empty or unclosed section name and a duplicate key each stop the
// load. In the fifth case the second [a] reopens the first one, its k is a duplicate, and [c] is
// not reached. Reopening a section with a new key is fine.
TEST(NemraIniFileTest, RejectsMalformedTextAndKeepsWhatCameBefore) {
  const struct {
    const char* text;
    bool loaded;
    std::vector<const char*> sections;  // present afterwards
  } cases[] = {
      {"k=v\n", false, {}},
      {"[]\nk=v\n", false, {}},
      {"[a]\n[open\n[b]\n", false, {"a"}},
      {"[a]\nk=1\nk=2\n", false, {"a"}},
      {"[a]\nk=1\n[b]\nx=1\n[a]\nk=2\n[c]\n", false, {"a", "b"}},
      {"[a]\nk=1\n[b]\nk=2\n", true, {"a", "b"}},
      {"[a]\nk=1\n[a]\nj=2\n", true, {"a"}},
      {"; only a comment\n   \n", true, {}},
  };
  for (const auto& c : cases) {
    IniFile file;
    ASSERT_TRUE(file.Load("[old]\nx=1\n"));
    EXPECT_EQ(c.loaded, file.Load(c.text)) << c.text;
    // The old document is gone even when the load fails, because text that is not empty replaces
    // it.
    EXPECT_EQ(nullptr, file.GetSection("old")) << c.text;
    for (const char* name : {"a", "b", "c"}) {
      bool expected = false;
      // Compares the characters; == would compare the addresses of two literals.
      for (const char* present : c.sections) expected = expected || strcmp(present, name) == 0;
      EXPECT_EQ(expected, file.GetSection(name) != nullptr) << c.text << " section " << name;
    }
  }
}

TEST(NemraIniFileTest, KeepsRepeatedSectionAndFirstValueOnDuplicate) {
  IniFile file;
  EXPECT_FALSE(file.Load("[a]\nk=1\n[a]\nk=2\n"));
  ASSERT_NE(nullptr, file.GetSection("a"));
  EXPECT_EQ("1", file.GetSection("a")->GetString("k"));
}

TEST(NemraIniFileTest, EmptyTextIsRefusedAndKeepsTheDocument) {
  IniFile file;
  ASSERT_TRUE(file.Load("[keep]\nk=v\n"));
  EXPECT_FALSE(file.Load(""));
  ASSERT_NE(nullptr, file.GetSection("keep"));
  EXPECT_EQ("v", file.GetSection("keep")->GetString("k"));
}

// Handling "b=2" a second time would be a duplicate key and fail the load. The section's own count
// is 10 characters, without the NUL.
TEST(NemraIniFileTest, ReadsTheLastLineWithoutLineFeedOnce) {
  IniFile file;
  ASSERT_TRUE(file.Load("[s]\na=1\nb=2"));
  IniSection* section = file.GetSection("s");
  ASSERT_NE(nullptr, section);
  EXPECT_EQ("2", section->GetString("b"));
  EXPECT_EQ(static_cast<int64_t>(strlen("a=1\r\nb=2\r\n")), section->Output(nullptr));
}

TEST(NemraIniFileTest, LoadsFilesWithCarriageReturnLineEnds) {
  IpcSandbox sandbox;
  const std::string path = sandbox.Directory() + "/crlf.ini";
  // The temporary stream closes at the end of this statement, so the file is complete before it is
  // loaded. Lines end at the line feed alone, which leaves the carriage return in the value; the
  // line holding just that character is skipped.
  std::ofstream(path, std::ios::binary) << "[s]\r\nk=v\r\n\r\n[t]  \r\n";
  IniFile file;
  ASSERT_TRUE(file.Load(path));
  ASSERT_NE(nullptr, file.GetSection("s"));
  EXPECT_EQ("v\r", file.GetSection("s")->GetString("k"));
  EXPECT_NE(nullptr, file.GetSection("t"));
}

TEST(NemraIniFileTest, MissingFileKeepsTheDocumentAndEmptyFileLoads) {
  IpcSandbox sandbox;
  IniFile file;
  ASSERT_TRUE(file.Load("[keep]\nk=v\n"));
  EXPECT_FALSE(file.Load(sandbox.Directory() + "/absent.ini"));
  EXPECT_NE(nullptr, file.GetSection("keep"));

  const std::string empty = sandbox.Directory() + "/empty.ini";
  std::ofstream(empty, std::ios::binary).flush();
  // Unlike empty text, an empty file counts as loaded and replaces the document with one that has
  // no sections.
  EXPECT_TRUE(file.Load(empty));
  EXPECT_EQ(nullptr, file.GetSection("keep"));
  EXPECT_EQ(0, file.Output(nullptr));
}

TEST(NemraIniFileTest, AnswersTheAbsenceMarkerForMissingKeys) {
  IniSection section("s");
  EXPECT_EQ(std::string(nemra::kAbsentValue), section.GetString("nothing"));
  EXPECT_EQ(40u, strlen(nemra::kAbsentValue));
  // An empty value is a stored one: it reads back as empty, not as the marker, and blocks a second
  // add. SetString does replace it.
  EXPECT_TRUE(section.AddKeyValue("k", ""));
  EXPECT_EQ("", section.GetString("k"));
  EXPECT_FALSE(section.AddKeyValue("k", "other"));
  EXPECT_EQ("", section.GetString("k"));
  EXPECT_TRUE(section.SetString("k", "new"));
  EXPECT_EQ("new", section.GetString("k"));
  EXPECT_EQ(std::string(nemra::kAbsentValue), section.GetString("K"));  // case counts
}

// 4294967295 has all low 32 bits set, which is -1 when signed; 0x100000007 loses its upper half
// and becomes 7, so both ids of that value share one key.
TEST(NemraIniFileTest, WritesIdsAsSignedThirtyTwoBitKeys) {
  IniSection section("s");
  EXPECT_TRUE(section.AddKeyValue(uint64_t{4294967295}, "minus one"));
  EXPECT_EQ("minus one", section.GetString("-1"));
  EXPECT_TRUE(section.AddKeyValue(uint64_t{0x100000007}, "seven"));
  EXPECT_EQ("seven", section.GetString(uint64_t{7}));
}

TEST(NemraIniFileTest, OutputsSectionsAndPairsInOrder) {
  IniFile file;
  // Sections and keys are given out of order, so the sorted output cannot come from keeping the
  // input order.
  ASSERT_TRUE(file.Load("[b]\ny=22\nx=1\n[a]\nk=v\n"));
  const int64_t length = file.Output(nullptr);
  const std::string expected = "[a]\r\nk=v\r\n[b]\r\nx=1\r\ny=22\r\n";
  // The lines take 5 + 5 + 5 + 5 + 6 = 26 characters, and the file's count adds the NUL: 27, which
  // is also the buffer size needed.
  EXPECT_EQ(static_cast<int64_t>(expected.size()) + 1, length);
  // Filled with X so that a NUL at the end must have been written by Output.
  std::vector<char> buffer(static_cast<size_t>(length), 'X');
  EXPECT_EQ(length, file.Output(buffer.data()));
  EXPECT_EQ(expected, std::string(buffer.data()));

  EXPECT_EQ(nullptr, file.CreateSection(""));
  // Asking for an existing name must give the same object, not a fresh one that would lose its
  // pairs.
  EXPECT_EQ(file.GetSection("a"), file.CreateSection("a"));
  file.ClearUp();
  EXPECT_EQ(0, file.Output(nullptr));
}

TEST(NemraIniFileTest, RemovesBlanksAndReplacesText) {
  const struct {
    const char* text;
    int mode;
    const char* result;
  } trims[] = {
      {" \ta \r", 1, "a \r"}, {" \ta \r", 2, " \ta"}, {" \ta \r", 3, "a"},
      {" \t\r ", 3, " \t\r "},  {"a b", 3, "a b"},    {"", 3, ""},
  };
  for (const auto& c : trims) {
    std::string text = c.text;
    nemra::RemoveSpaceChar(text, c.mode);
    EXPECT_EQ(c.result, text) << c.text << " mode " << c.mode;
  }
  // Each search restarts at the front, so "aaaa" shrinks to "aaa", "aa" and then "a"; a single
  // pass over the text would stop at "aa".
  std::string runs = "aaaa";
  nemra::ReplaceString(runs, "aa", "a");
  EXPECT_EQ("a", runs);
  std::string empty;
  nemra::ReplaceString(empty, "x", "y");
  EXPECT_EQ("", empty);
}

TEST(NemraIniFileTest, ConvertsBetweenWideAndMultibyteText) {
  // The bytes C3 A9 and E4 B8 AD are one UTF-8 character each. In the next case C3 lacks its
  // second byte, and the error discards the readable "bad " as well.
  EXPECT_EQ(L"h\u00e9llo \u4e2d", nemra::ToStringW("h\xC3\xA9llo \xE4\xB8\xAD", 1));
  EXPECT_EQ(L"", nemra::ToStringW("bad \xC3", 1));
  EXPECT_EQ("abc", nemra::ToStringA(L"abc", 1));
  // The "C" locale of this process has no way to write the character.
  EXPECT_EQ("", nemra::ToStringA(L"\u4e2d", 1));
}

}  // namespace
