/*
 * Checks type 2 padding from both sides: blocks padded here are inspected byte by byte, then
 * opened by the module's own unpadding and by OpenSSL, and lengths or pointers that cannot work
 * are refused.
 */
#include "pkcs1.h"

#include <gtest/gtest.h>

#include "openssl_fixtures.h"

namespace {

// Kept after the first call, so encryption and decryption use the same key.
const RsaKeyFixture& Key() {
  static const RsaKeyFixture key = MakeRsaKey(1024);
  return key;
}

// The padding is made here from random bytes of the module's own library
// context: the block is well formed, and OpenSSL takes it apart again.
TEST(Pkcs1Type2, PaddedBlocksAreWellFormedAndOpenSslReadsThem) {
  const size_t k = Key().n.size();
  for (size_t length : {size_t{0}, size_t{1}, size_t{40}, k - kPkcs1PaddingOverhead}) {
    SCOPED_TRACE(length);
    Bytes data(length);
    for (size_t i = 0; i < length; ++i) data[i] = static_cast<unsigned char>(i);
    Bytes block(k, 0xEE);
    ASSERT_TRUE(Pkcs1Type2Pad(data.data(), data.size(), block.data(), block.size()));
    EXPECT_EQ(block[0], 0x00);
    EXPECT_EQ(block[1], 0x02);
    // Index of the zero that ends the padding: for k = 128 and 40 data bytes it is 87, leaving 85
    // padding bytes at 2 to 86.
    const size_t end = k - length - 1;
    // A zero in here would end the padding early and turn the rest into data.
    for (size_t i = 2; i < end; ++i) ASSERT_NE(block[i], 0x00) << i;
    EXPECT_EQ(block[end], 0x00);
    EXPECT_EQ(Bytes(block.begin() + static_cast<std::ptrdiff_t>(end) + 1, block.end()), data);

    Bytes back;
    ASSERT_TRUE(Pkcs1Type2Unpad(block.data(), block.size(), &back));
    EXPECT_EQ(back, data);
    const Bytes cryptogram = OpenSslRawPublic(Key(), block);
    EXPECT_EQ(OpenSslDecryptPkcs1(Key(), cryptogram), data);
  }
}

TEST(Pkcs1Type2, RandomPaddingAndRefusals) {
  const Bytes data(5, 1);
  Bytes first(64), second(64);
  ASSERT_TRUE(Pkcs1Type2Pad(data.data(), data.size(), first.data(), first.size()));
  ASSERT_TRUE(Pkcs1Type2Pad(data.data(), data.size(), second.data(), second.size()));
  EXPECT_NE(first, second);

  Bytes block(16);
  const Bytes six(6, 1);
  // Sixteen bytes less 3 fixed ones and 8 of padding leave room for five.
  EXPECT_FALSE(Pkcs1Type2Pad(six.data(), six.size(), block.data(), block.size()));
  EXPECT_TRUE(Pkcs1Type2Pad(data.data(), data.size(), block.data(), block.size()));
  EXPECT_FALSE(Pkcs1Type2Pad(nullptr, 1, block.data(), block.size()));
  EXPECT_FALSE(Pkcs1Type2Pad(data.data(), data.size(), block.data(), kPkcs1PaddingOverhead - 1));
}

}  // namespace
