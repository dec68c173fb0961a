/*
 * Checks the enciphered channel between host and device: commands are padded and enciphered on the
 * way out, answers deciphered and unpadded on the way back. The channel state sits in the device
 * object, which copies commands until SetChannelKey is called. Expected values come from running
 * the chain cipher here in the opposite direction. Two further tests compare the two chain cipher
 * implementations and check which device versions use the wrapped PIN mode.
 */
#include "command_channel.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "des_mac.h"
#include "test_device.h"

namespace {

using Bytes = std::vector<unsigned char>;
const unsigned char kKey[8] = {0x01, 0x4C, 0x9A, 0x07, 0xE2, 0x3B, 0x55, 0xD1};

// A refusal gives an empty result, so a comparison with the expected bytes fails even where ok is
// not looked at.
Bytes Wrap(CTestDevice& device, const Bytes& command, bool* ok) {
  Bytes out(kWrappedCommandRoom);
  size_t length = out.size();
  *ok = WrapCommand(device, command.data(), command.size(), out.data(), &length);
  out.resize(*ok ? length : 0);
  return out;
}

TEST(CommandChannelTest, CommandsArePaddedToSixtyFourAndEnciphered) {
  CTestDevice device(nullptr, "00000001");
  bool ok;
  Bytes command(64, 0x21);
  EXPECT_EQ(Wrap(device, command, &ok), command) << "a plain channel copies";
  device.SetChannelKey(kKey);
  for (size_t length : {1u, 5u, 63u, 64u, 100u}) {
    Bytes c(length, 0x21);
    Bytes wrapped = Wrap(device, c, &ok);
    ASSERT_TRUE(ok);
    // At least one byte of padding is added, so a length that is already a multiple of 64 grows by
    // a whole block: 63 gives 64, but 64 gives 128.
    size_t padded = (length / 64 + 1) * 64;
    ASSERT_EQ(padded, wrapped.size()) << length;
    DesChainDecrypt(wrapped.data(), wrapped.data(), kKey, wrapped.size());
    Bytes expected = c;
    expected.push_back(0x80);
    expected.resize(padded, 0);
    EXPECT_EQ(wrapped, expected) << length;
  }
  const Bytes setup = {0x00, 0x47, 0x47, 0x4B, 0x80};
  // This command goes out unchanged although a key is set, while the loop's command of the same
  // five bytes in length grew to 64.
  EXPECT_EQ(Wrap(device, setup, &ok), setup);
  // A command that would not fit its room after padding is refused.
  Bytes tooLong(kWrappedCommandRoom, 0x01);
  Wrap(device, tooLong, &ok);
  EXPECT_FALSE(ok);
}

TEST(CommandChannelTest, AnswersAreDecipheredAndUnpadded) {
  CTestDevice device(nullptr, "00000001");
  device.SetChannelKey(kKey);
  struct Case {
    Bytes plain;
    bool ok;
    size_t length;
  };
  // Unpadding drops zeros from the end and then needs an 80. The first row keeps four bytes,
  // status word included; the third ends in 01 and the fourth holds no 80, so both are refused.
  const Case cases[] = {
      {{0x11, 0x22, 0x90, 0x00, 0x80, 0x00, 0x00, 0x00}, true, 4},
      {{0x11, 0x22, 0x33, 0x44, 0x55, 0x90, 0x00, 0x80}, true, 7},
      {{0x11, 0x22, 0x33, 0x44, 0x55, 0x90, 0x00, 0x01}, false, 0},
      {{0, 0, 0, 0, 0, 0, 0, 0}, false, 0},
  };
  for (const auto& c : cases) {
    Bytes cipher(c.plain.size());
    ChainEncrypt(c.plain.data(), cipher.data(), kKey, cipher.size());
    unsigned char out[16];
    size_t length = sizeof out;
    EXPECT_EQ(c.ok, UnwrapResponse(device, cipher.data(), cipher.size(), out, &length));
    if (c.ok) {
      EXPECT_EQ(c.length, length);
      EXPECT_EQ(Bytes(out, out + length), Bytes(c.plain.begin(), c.plain.begin() + c.length));
    }
  }
  // Thirteen bytes are no cipher text: copied as they are.
  Bytes thirteen(13, 0x55);
  unsigned char out[16];
  size_t length = sizeof out;
  EXPECT_TRUE(UnwrapResponse(device, thirteen.data(), 13, out, &length));
  EXPECT_EQ(Bytes(out, out + length), thirteen);
  // Plain bytes that exceed the room are refused, not written past it.
  length = 2;
  Bytes plain = {0x11, 0x22, 0x90, 0x00, 0x80, 0x00, 0x00, 0x00}, cipher(8);
  ChainEncrypt(plain.data(), cipher.data(), kKey, 8);
  EXPECT_FALSE(UnwrapResponse(device, cipher.data(), 8, out, &length));
}

TEST(CommandChannelTest, LibraryAndOwnChainCipherAgree) {
  std::mt19937 random(7);
  for (int i = 0; i < 20; ++i) {
    Bytes data(64);
    unsigned char key[8];
    for (auto& b : data) b = static_cast<unsigned char>(random());
    for (auto& b : key) b = static_cast<unsigned char>(random());
    Bytes a(64), b(64);
    ChainEncrypt(data.data(), a.data(), key, 64);
    DesChainEncrypt(data.data(), b.data(), key, 64);
    ASSERT_EQ(a, b);
    ChainDecrypt(a.data(), a.data(), key, 64);
    ASSERT_EQ(a, data);
  }
}

TEST(CommandChannelTest, VersionDecidesThePinWrapping) {
  struct Case {
    uint16_t version;
    bool ok;
    bool wrapped;
  };
  // The rule is not a simple threshold: 0x0200 alone goes unwrapped here, while both the lower
  // 0x0100 and the higher 0x0201 are wrapped. Version 0 fails the check.
  for (const Case& c : {Case{0x0200, true, false}, Case{0x0201, true, true},
                        Case{0x0100, true, true}, Case{0, false, false}}) {
    CTestDevice device(nullptr, "00000001");
    device.SetVersion(c.version);
    EXPECT_EQ(c.ok, CheckVersion(device)) << c.version;
    EXPECT_EQ(c.wrapped, device.IsRsaWrappedPinMode()) << c.version;
  }
}

}  // namespace
