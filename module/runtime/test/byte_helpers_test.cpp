/*
 * Pins the edges of the byte helpers and of the locale and charset tables: exact widths, sizes one
 * too small, byte order and values that match no row. Where a write could run too far, the buffer
 * is longer than the declared size and filled with a marker character, so an overrun shows as a
 * changed marker.
 */
#include "byte_helpers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(PadCopy, FillsWithBlanksAndRefusesLongerText) {
  // One byte more than the width; its 'x' must survive, which also shows that no terminator is
  // written.
  char field[33];
  memset(field, 'x', sizeof field);
  const std::string exact(32, 'A');
  EXPECT_TRUE(PadCopy(field, exact.c_str(), 32));
  EXPECT_EQ(std::string(field, 32), exact);
  EXPECT_EQ(field[32], 'x') << "wrote past the width";
  // 33 characters do not fit into 32: the call fails and leaves the earlier A's untouched.
  EXPECT_FALSE(PadCopy(field, std::string(33, 'B').c_str(), 32));
  EXPECT_EQ(std::string(field, 32), exact);
  EXPECT_TRUE(PadCopy(field, "USB Key", 32));
  EXPECT_EQ(std::string(field, 32), "USB Key" + std::string(25, ' '));
}

TEST(BytesToHex, UpperCaseWithTerminatorAndSizeCheck) {
  const char bytes[2] = {0x0A, static_cast<char>(0xFF)};
  char text[5];
  // size counts the hex digits without the terminator: two bytes need 4 here, while text itself
  // needs 5.
  size_t size = 4;
  ASSERT_TRUE(BytesToHex(bytes, 2, text, &size));
  EXPECT_STREQ(text, "0AFF");
  EXPECT_EQ(size, 4u);
  size = 3;
  EXPECT_FALSE(BytesToHex(bytes, 2, text, &size));
  EXPECT_FALSE(BytesToHex(nullptr, 2, text, &size));
  size = 4;
  EXPECT_FALSE(BytesToHex(bytes, 2, nullptr, &size));
}

TEST(ReverseAndLoad, ByteOrder) {
  // With an odd length the middle byte, 3, stays where it is.
  unsigned char odd[5] = {1, 2, 3, 4, 5};
  ReverseBytes(odd, 5);
  const unsigned char reversed[5] = {5, 4, 3, 2, 1};
  EXPECT_EQ(memcmp(odd, reversed, 5), 0);
  const unsigned char raw[7] = {0xAA, 0x01, 0x02, 0x03, 0x04, 0xFF, 0xFF};
  EXPECT_EQ(LoadUInt32(raw + 1), 0x04030201u);  // unaligned
  EXPECT_EQ(LoadUInt16(raw + 1), 0x0201u);
  // The bytes 03 04 FF FF, lowest first, make 0xFFFF0403, which is negative as an int32_t.
  EXPECT_EQ(LoadInt32(raw + 3), static_cast<int32_t>(0xFFFF0403u));
  unsigned char out[4];
  StoreUInt32(out, 0x04030201u);
  EXPECT_EQ(memcmp(out, raw + 1, 4), 0);
}

TEST(LocaleTable, LookUps) {
  // 0x020 is bit 5 and gives row 5; 0x3 has two bits set and matches no single row.
  EXPECT_EQ(LocaleIndexFromFlag(0x020), 5);
  EXPECT_EQ(LocaleIndexFromFlag(0x3), -1);
  EXPECT_EQ(LocaleIndexFromName("pl_PL"), 12);
  EXPECT_EQ(LocaleIndexFromSecondName("xx_XX"), -1);
  EXPECT_EQ(LocaleIndexFromLcid(1287), 10);
  EXPECT_EQ(LocaleIndexToLcid(12), 1045u);
  // Indexes 13, -1 and 99 all end at the values of en_US: 1033, 0x020 and its name.
  EXPECT_EQ(LocaleIndexToLcid(13), 1033u);
  EXPECT_EQ(LocaleFlagOfIndex(-1), 0x020u);
  EXPECT_STREQ(LocaleNameOfIndex(99), "en_US");
  uint32_t id = 0;
  unsigned char flag[2] = {9, 9};
  ASSERT_TRUE(LocaleNameToLcid("ko_KR", &id, flag));
  EXPECT_EQ(id, 1042u);
  // The flag is stored high byte first: 0x0200 for ko_KR becomes 02 00.
  EXPECT_EQ(flag[0], 0x02);
  EXPECT_EQ(flag[1], 0x00);
  EXPECT_FALSE(LocaleNameToLcid("xx", &id, flag));
}

TEST(LocaleTable, FlagNamesStayInsideTheirBuffers) {
  struct Case {
    uint32_t flags;
    bool result;
    const char* names;
  } cases[] = {
      {0x020, true, "en_US||th_TH||pl_PL"},
      {0x001 | 0x200, true, "zh_CN||ko_KR"},
      {0x10000, false, ""},
      {0x800, false, ""},  // selects no row
  };
  for (const Case& c : cases) {
    char buffer[kLocaleNamesSize + 8];
    memset(buffer, 'z', sizeof buffer);
    EXPECT_EQ(LocaleFlagsToNames(c.flags, buffer), c.result) << c.flags;
    EXPECT_STREQ(buffer, c.names);
    for (size_t i = kLocaleNamesSize; i < sizeof buffer; ++i) ASSERT_EQ(buffer[i], 'z');
  }
  // Every row selected: more names than the 65 bytes hold.
  char all[kLocaleNamesSize + 8];
  memset(all, 'z', sizeof all);
  EXPECT_TRUE(LocaleFlagsToNames(0xFFFF, all));
  // A length below the declared size means that the terminator lies inside it too.
  EXPECT_LT(strlen(all), kLocaleNamesSize);
  EXPECT_EQ(std::string(all).substr(0, 12), "zh_CN||zh_TW");
  for (size_t i = kLocaleNamesSize; i < sizeof all; ++i) ASSERT_EQ(all[i], 'z');
}

TEST(LocaleTable, CharsetNames) {
  char buffer[kCharsetNamesSize];
  EXPECT_TRUE(CharsetFlagsToNames(0x7, buffer));
  EXPECT_STREQ(buffer, "GBK||GB18030||UTF-8");
  EXPECT_TRUE(CharsetFlagsToNames(0x4, buffer));
  EXPECT_STREQ(buffer, "UTF-8");
  // A failing call must also clear the buffer, which still holds "UTF-8" from the call before.
  EXPECT_FALSE(CharsetFlagsToNames(0x8, buffer));
  EXPECT_STREQ(buffer, "");
}

}  // namespace
