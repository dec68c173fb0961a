/*
 * Exercises a byte queue that Append fills at the back and Consume drains at the front, plus a
 * holder for a mechanism and a comparison under a bit mask. Peek and GetBlocks only look at the
 * live bytes, so the tests check the size again after reading or after a refused call. Test data
 * counts upwards, which lets a byte's value tell where it came from once the queue has moved or
 * grown.
 */
#include "data_slicer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

std::vector<unsigned char> Bytes(size_t n, unsigned char first = 0) {
  std::vector<unsigned char> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>(first + i);
  return v;
}

TEST(DataSlicer, BlocksLeaveTheReserveBehind) {
  struct Case {
    // Only whole blocks from what exceeds the reserve are offered: 20 bytes with block 8 and
    // reserve 8 leave 12, which hold one block, so 8 is expected. A block size of zero, or a
    // reserve larger than the content, yields nothing.
    size_t appended, block, reserve, expected;
  } cases[] = {
      {5, 8, 0, 0},   {20, 8, 8, 8},  {20, 8, 0, 16}, {16, 8, 8, 8},
      {16, 8, 0, 16}, {15, 8, 8, 0},  {8, 8, 0, 8},   {20, 0, 0, 0},
      {3, 1, 5, 0},   {24, 16, 8, 16},
  };
  for (const Case& c : cases) {
    DataSlicer slicer;
    auto data = Bytes(c.appended);
    ASSERT_EQ(slicer.Append(data.data(), data.size()), CKR_OK);
    // Starts at a value that no case expects, so the check below also proves that GetBlocks stores
    // zero when it has no block to give.
    size_t length = 99;
    const unsigned char* p = slicer.GetBlocks(c.block, &length, c.reserve);
    EXPECT_EQ(length, c.expected) << c.appended << "/" << c.block << "/" << c.reserve;
    EXPECT_EQ(p != nullptr, c.expected != 0);
    if (p != nullptr) {
      EXPECT_EQ(p[0], 0);
    }
    EXPECT_EQ(slicer.Size(), c.appended) << "GetBlocks removed bytes";
  }
}

TEST(DataSlicer, ReusesRoomBeforeAllocatingExactly) {
  DataSlicer slicer;
  auto first = Bytes(20);
  ASSERT_EQ(slicer.Append(first.data(), 20), CKR_OK);
  EXPECT_EQ(slicer.Capacity(), 20u);
  ASSERT_EQ(slicer.Consume(16), CKR_OK);
  auto second = Bytes(4, 100);
  // The 4 live bytes end where the 20-byte buffer ends, so the new ones fit only after the old
  // ones move to the front.
  ASSERT_EQ(slicer.Append(second.data(), 4), CKR_OK);
  EXPECT_EQ(slicer.Capacity(), 20u) << "moved to the front instead of allocating";
  const unsigned char* p = slicer.Peek(8, 0);
  ASSERT_NE(p, nullptr);
  const unsigned char expected[8] = {16, 17, 18, 19, 100, 101, 102, 103};
  EXPECT_EQ(memcmp(p, expected, 8), 0);
  auto third = Bytes(13, 200);
  // 8 live bytes and 13 new ones need 21, one more than the buffer holds.
  ASSERT_EQ(slicer.Append(third.data(), 13), CKR_OK);
  EXPECT_EQ(slicer.Capacity(), 21u);
  EXPECT_EQ(slicer.Size(), 21u);
  p = slicer.Peek(21, 0);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p[8], 200);
  EXPECT_EQ(p[20], 212);
}

TEST(DataSlicer, ReadsPastTheLiveBytesAreRefused) {
  DataSlicer slicer;
  auto data = Bytes(10);
  ASSERT_EQ(slicer.Append(data.data(), 10), CKR_OK);
  EXPECT_EQ(slicer.Peek(11, 0), nullptr);
  EXPECT_EQ(slicer.Peek(8, 3), nullptr);
  // Adding the two arguments would wrap round to 1 and look like a valid range.
  EXPECT_EQ(slicer.Peek(SIZE_MAX, 2), nullptr);
  EXPECT_NE(slicer.Peek(10, 0), nullptr);
  EXPECT_EQ(slicer.GetBlocks(4, nullptr, 0), nullptr);
  size_t length = 0;
  EXPECT_EQ(slicer.GetBlocks(4, &length, SIZE_MAX), nullptr);
  EXPECT_EQ(slicer.Consume(11), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(slicer.Size(), 10u);
  EXPECT_EQ(slicer.Append(nullptr, 3), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(slicer.Append(nullptr, 0), CKR_OK);
  EXPECT_EQ(slicer.Size(), 10u);
}

TEST(DataSlicer, SwapExchangesContents) {
  DataSlicer a, b;
  auto data = Bytes(6, 1);
  a.Append(data.data(), 6);
  a.Swap(b);
  EXPECT_EQ(a.Size(), 0u);
  ASSERT_EQ(b.Size(), 6u);
  EXPECT_EQ(b.Peek(6, 0)[5], 6);
  b.Clear();
  EXPECT_EQ(b.Size(), 0u);
  EXPECT_EQ(b.Capacity(), 0u);
}

TEST(MechanismHolder, OwnsAnIndependentCopyOfTheParameter) {
  unsigned char iv[16];
  for (int i = 0; i < 16; ++i) iv[i] = static_cast<unsigned char>(i);
  CK_MECHANISM mechanism = {CKM_AES_CBC, iv, sizeof iv};
  MechanismHolder holder;
  ASSERT_EQ(holder.Assign(&mechanism), CKR_OK);
  // A holder that had kept the caller's pointer would now show 0xEE at index 15.
  memset(iv, 0xEE, sizeof iv);
  EXPECT_EQ(holder->mechanism, CKM_AES_CBC);
  ASSERT_EQ(holder->ulParameterLen, 16u);
  EXPECT_EQ(static_cast<unsigned char*>(holder->pParameter)[15], 15);
  EXPECT_NE(holder->pParameter, static_cast<void*>(iv));

  EXPECT_EQ(holder.Assign(nullptr), CKR_OK);
  EXPECT_EQ(holder->mechanism, 0u);
  EXPECT_EQ(holder->pParameter, nullptr);
  EXPECT_EQ(holder->ulParameterLen, 0u);

  CK_MECHANISM broken = {CKM_AES_CBC, nullptr, 16};
  EXPECT_EQ(holder.Assign(&broken), CKR_MECHANISM_PARAM_INVALID);
  EXPECT_EQ(holder->pParameter, nullptr);
}

TEST(MaskedCompare, IgnoresMaskedBits) {
  const unsigned char a[3] = {0x12, 0x34, 0xF0};
  const unsigned char b[3] = {0x13, 0x34, 0x0F};
  const unsigned char mask[3] = {0xFE, 0xFF, 0x00};
  const unsigned char full[3] = {0xFF, 0xFF, 0xFF};
  EXPECT_EQ(MaskedCompare(a, b, 3, mask), 0);
  // The first differing byte decides: 0x12 against 0x13 gives a negative result, although the last
  // pair, 0xF0 against 0x0F, points the other way.
  EXPECT_LT(MaskedCompare(a, b, 3, full), 0);
  EXPECT_GT(MaskedCompare(b, a, 3, full), 0);
}

}  // namespace
