/*
 * Pins down two text helpers with tables of inputs and expected results. FormatCounts fills number
 * placeholders and leaves other format sequences as they are; IsValidUtf8 and SplitCharacters are
 * run over the same strings, broken ones included.
 */
#include "panel_text.h"

#include <gtest/gtest.h>

namespace {

TEST(PanelTextTest, SubstitutesOnlyNumberPlaceholdersInOrder) {
  const struct {
    const char* text;
    std::vector<int64_t> numbers;
    const char* result;
  } cases[] = {
      {"of %d - %d characters", {8, 20}, "of 8 - 20 characters"},
      {"%d left", {3}, "3 left"},
      {"%s and %n stay, %d goes", {5}, "%s and %n stay, 5 goes"},
      {"%d %d %d", {1}, "1 %d %d"},  // more placeholders than numbers
      {"no placeholder", {1, 2}, "no placeholder"},
      {"100%% sure, %d", {7}, "100% sure, 7"},
      {"%%d is literal", {7}, "%d is literal"},
      {"ends with %", {}, "ends with %"},
      {"%-1d %5d %ld", {1}, "%-1d %5d %ld"},
  };
  // "%%" collapses to one '%' and is not rescanned: "%%d is literal" gives "%d is literal" and the
  // 7 goes unused. Surplus numbers are dropped, surplus placeholders stay.
  for (const auto& c : cases) EXPECT_EQ(c.result, FormatCounts(c.text, c.numbers)) << c.text;
}

TEST(PanelTextTest, ChecksAndSplitsUtf8) {
  const struct {
    std::string text;
    bool valid;
    size_t characters;
  } cases[] = {
      {"", true, 0},
      {"abc", true, 3},
      {"\xE4\xB8\xAD\xE6\x96\x87", true, 2},
      {"p\xC3\xA4ss", true, 4},
      {"\xF0\x9F\x94\x92", true, 1},
      {"\xC3", false, 1},              // cut short
      {"\xC0\xAF", false, 2},          // over-long form
      {"\xED\xA0\x80", false, 3},      // surrogate
      {"\xFF\xFE", false, 2},
      {std::string("a\0b", 3), true, 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.valid, IsValidUtf8(c.text)) << c.text;
    // Bytes that form no valid character count one by one, so the surrogate ED A0 80 splits into 3
    // pieces. Joining the pieces must give back the input, even when it is invalid.
    const std::vector<std::string> characters = SplitCharacters(c.text);
    EXPECT_EQ(c.characters, characters.size()) << c.text;
    std::string joined;
    for (const std::string& each : characters) joined += each;
    EXPECT_EQ(c.text, joined);
  }
}

}  // namespace
