/*
 * Checks the DES primitives and what is built on them: block and buffer encryption, padding, the
 * two MACs, the chain cipher and small byte helpers. Fixed known answers pin the block cipher and
 * the MACs, and random input is compared with the library's DES through the Lib functions. The MAC
 * tests rebuild the result step by step: pad the data with 80 and zeros, chain it under the first
 * key half, finish the last block, and keep its first four bytes. The generators have fixed seeds,
 * so a failing round can be repeated.
 */
#include "des_mac.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "des.h"
#include "test_bytes.h"

namespace {


// The generator is passed by reference so that successive calls go on in its sequence; a copy
// would hand out the same bytes for key, IV and data.
Bytes RandomBytes(std::mt19937& random, size_t n) {
  Bytes out(n);
  for (auto& b : out) b = static_cast<unsigned char>(random());
  return out;
}

struct BlockVector {
  const char* key;
  const char* plain;
  const char* cipher;
};

// Published single-DES known answers (FIPS 46-3 worked example, the
// "Now is t" vector, and two of the NBS variable-plaintext and
// variable-key tables).
const BlockVector kDesVectors[] = {
    {"133457799BBCDFF1", "0123456789ABCDEF", "85E813540F0AB405"},
    {"0123456789ABCDEF", "4E6F772069732074", "3FA40E8A984D4815"},
    {"0101010101010101", "95F8A5E5DD31D900", "8000000000000000"},
    {"8001010101010101", "0000000000000000", "95A8D72813DAA94D"},
};

TEST(DesBlockTest, KnownAnswersBothWays) {
  for (const auto& v : kDesVectors) {
    Bytes key = Hex(v.key), plain = Hex(v.plain), cipher = Hex(v.cipher);
    unsigned char out[8];
    // The block functions take input, key and output in this order, while the ECB buffer functions
    // take the output first and the key last.
    DesEncryptBlock(plain.data(), key.data(), out);
    EXPECT_EQ(Bytes(out, out + 8), cipher) << v.key;
    DesDecryptBlock(cipher.data(), key.data(), out);
    EXPECT_EQ(Bytes(out, out + 8), plain) << v.key;
  }
}

// The buffer functions and both MACs on random keys, data and lengths,
// against the library's own CBC mode: ECB is CBC of each block alone from
// a zero chain, the CBC-MAC is the CBC chain over the padded data, and the
// retail MAC takes that chain under K1 through K2 decryption and K1
// encryption once more.
TEST(DesBufferTest, AgreeWithTheLibrarysCbcOnRandomInput) {
  std::mt19937 random(4711);
  const Bytes zero(8, 0);
  for (int i = 0; i < 200; ++i) {
    // The first eight bytes are K1 and the last eight K2. The single DES functions get the same
    // pointer and use K1 only.
    const Bytes key = RandomBytes(random, 16), iv = RandomBytes(random, 8);
    // Whole blocks only, 8 to 120 bytes, so ECB adds no padding and the returned sizes equal the
    // input's.
    const size_t blocks = 1 + random() % 15;
    const Bytes data = RandomBytes(random, blocks * 8);

    Bytes single(data.size()), triple(data.size()), theirs(8), chain;
    ASSERT_EQ(data.size(), DesEcbEncrypt(single.data(), data.data(), data.size(), key.data()));
    ASSERT_EQ(data.size(), Des3EcbEncrypt(triple.data(), data.data(), data.size(), key.data()));
    for (size_t at = 0; at < data.size(); at += 8) {
      // The library call changes the chain, so it is set back to zero for each block; otherwise
      // the second block would be XORed with the first one's cipher text.
      chain = zero;
      ASSERT_TRUE(LibDesCbcEncrypt(key.data(), chain.data(), data.data() + at, theirs.data(), 8));
      ASSERT_EQ(Bytes(single.begin() + at, single.begin() + at + 8), theirs) << i;
      // At this point theirs holds the block under K1, which is the first of the three triple DES
      // steps. Decryption with K2 and encryption with K1 complete it, so the single DES comparison
      // has to come before theirs is overwritten.
      unsigned char step[8];
      LibDesEcbBlock(key.data() + 8, theirs.data(), step, false);
      LibDesEcbBlock(key.data(), step, theirs.data(), true);
      ASSERT_EQ(Bytes(triple.begin() + at, triple.begin() + at + 8), theirs) << i;
    }
    Bytes back(data.size());
    ASSERT_EQ(data.size(), DesEcbDecrypt(back.data(), single.data(), single.size(), key.data()));
    EXPECT_EQ(data, back);
    ASSERT_EQ(data.size(), Des3EcbDecrypt(back.data(), triple.data(), triple.size(), key.data()));
    EXPECT_EQ(data, back);

    // MACs over any length up to the data's, padded 80 00...
    const size_t length = random() % (data.size() + 1);
    Bytes padded(data.begin(), data.begin() + length);
    padded.push_back(0x80);
    while (padded.size() % 8 != 0) padded.push_back(0);
    Bytes cipher(padded.size());
    chain = iv;
    ASSERT_TRUE(
        LibDesCbcEncrypt(key.data(), chain.data(), padded.data(), cipher.data(), padded.size()));
    const Bytes last(cipher.end() - 8, cipher.end());
    unsigned char mac[4];
    ASSERT_TRUE(DesCbcMac(key.data(), iv.data(), data.data(), mac, length));
    EXPECT_EQ(Bytes(mac, mac + 4), Bytes(last.begin(), last.begin() + 4)) << i;
    // The last CBC block is already enciphered under K1, so the retail MAC needs only the two
    // remaining steps on it; the earlier blocks see single DES alone.
    unsigned char step[8], retail[8];
    LibDesEcbBlock(key.data() + 8, last.data(), step, false);
    LibDesEcbBlock(key.data(), step, retail, true);
    ASSERT_TRUE(RetailMac(key.data(), iv.data(), data.data(), mac, length));
    EXPECT_EQ(Bytes(mac, mac + 4), Bytes(retail, retail + 4)) << i;
  }
}

TEST(DesBlockTest, TwoKeyTripleDesKnownAnswer) {
  Bytes key = Hex("0123456789ABCDEFFEDCBA9876543210"), plain = Hex("0123456789ABCDE7");
  unsigned char out[8];
  EXPECT_EQ(8u, Des3EcbEncrypt(out, plain.data(), 8, key.data()));
  EXPECT_EQ(Bytes(out, out + 8), Hex("7F1D0A77826B8AFF"));
  // Deciphers in place, so the output buffer must be allowed to be the input.
  EXPECT_EQ(8u, Des3EcbDecrypt(out, out, 8, key.data()));
  EXPECT_EQ(Bytes(out, out + 8), plain);
}

TEST(DesPaddingTest, Iso9797MethodTwo) {
  unsigned char buffer[32];
  memset(buffer, 0xAA, sizeof buffer);
  // The position counts the bytes in use from the start of the buffer and is moved to the padded
  // end. An aligned 8 still gets a full block, 80 and seven zeros, up to 16; a 15 gets the 80
  // alone.
  size_t position = 8;
  PadIso9797M2(buffer, &position);
  EXPECT_EQ(16u, position);
  EXPECT_EQ(Bytes(buffer + 8, buffer + 16), Hex("8000000000000000"));
  position = 15;
  PadIso9797M2(buffer, &position);
  EXPECT_EQ(16u, position);
  EXPECT_EQ(0x80, buffer[15]);
}

TEST(DesEcbTest, PadsOnlyPartialBlocksAndRefusesOversizedInput) {
  Bytes key16(16, 0x5A), key8(8, 0x3C);
  unsigned char out[kDes3EcbRoom + 8];
  Bytes data(17, 0x11);
  EXPECT_EQ(16u, Des3EcbEncrypt(out, data.data(), 16, key16.data()));
  // ECB pads differently from the MACs: 16 bytes stay 16, and only a partial block is filled up,
  // 17 to 24. The length returned therefore does not tell whether padding was added.
  EXPECT_EQ(24u, Des3EcbEncrypt(out, data.data(), 17, key16.data()));
  // The padded last block is 11 80 00 .. 00.
  unsigned char last[8];
  Des3EcbDecrypt(last, out + 16, 8, key16.data());
  EXPECT_EQ(Bytes(last, last + 8), Hex("1180000000000000"));

  Bytes big(kDesEcbRoom + 1, 1);
  // The fill makes a stray write visible, since the earlier calls left cipher text in the buffer.
  memset(out, 0xEE, sizeof out);
  EXPECT_EQ(0u, DesEcbEncrypt(out, big.data(), big.size(), key8.data()));
  EXPECT_EQ(0xEE, out[0]) << "nothing may be written for refused input";
  // Input of exactly the room is accepted and returned at the same length, so the limit itself is
  // a whole number of blocks.
  EXPECT_EQ(kDesEcbRoom, DesEcbEncrypt(out, big.data(), kDesEcbRoom, key8.data()));
  Bytes big3(kDes3EcbRoom + 1, 1);
  EXPECT_EQ(0u, Des3EcbEncrypt(out, big3.data(), big3.size(), key16.data()));
}

TEST(DesEcbTest, OutputMayBeTheInputBuffer) {
  Bytes key(8, 0x42);
  Bytes data = Hex("00112233445566778899AABBCCDDEEFF");
  unsigned char separate[16];
  // The separate result has to be made first, because the next call overwrites the plain text.
  DesEcbEncrypt(separate, data.data(), 16, key.data());
  DesEcbEncrypt(data.data(), data.data(), 16, key.data());
  EXPECT_EQ(Bytes(separate, separate + 16), data);
  DesEcbDecrypt(data.data(), data.data(), 16, key.data());
  EXPECT_EQ(data, Hex("00112233445566778899AABBCCDDEEFF"));
}

// The text has 24 characters, three whole blocks; the callers pass 24, so the terminating zero
// stays out.
const unsigned char kNowIsTheTime[] = "Now is the time for all ";

TEST(DesMacTest, KnownAnswers) {
  Bytes key = Hex("0123456789ABCDEF"), iv = Hex("1122334455667788");
  unsigned char mac[4];
  ASSERT_TRUE(DesCbcMac(key.data(), iv.data(), kNowIsTheTime, mac, 24));
  EXPECT_EQ(Bytes(mac, mac + 4), Hex("BA852127"));
  // The first half equals the single DES key above, so both MACs run the same chain and differ
  // only in how the last block is finished.
  Bytes key16 = Hex("0123456789ABCDEFFEDCBA9876543210");
  ASSERT_TRUE(RetailMac(key16.data(), iv.data(), kNowIsTheTime, mac, 24));
  EXPECT_EQ(Bytes(mac, mac + 4), Hex("648C3614"));
}

// The published CBC example of FIPS 81 ("Now is the time for all " under
// 0123456789ABCDEF with IV 1234567890ABCDEF) fixes the chain after the
// data; both MACs then only add the padding block 80 00.. and its
// encryption, single DES for the CBC-MAC, K1-K2-K1 for the retail MAC.
TEST(DesMacTest, PublishedCbcExampleAnchorsBothMacs) {
  Bytes key = Hex("0123456789ABCDEF"), iv = Hex("1234567890ABCDEF");
  Bytes chain = iv;
  unsigned char cipher[24];
  ASSERT_TRUE(LibDesCbcEncrypt(key.data(), chain.data(), kNowIsTheTime, cipher, 24));
  ASSERT_EQ(Bytes(cipher, cipher + 24),
            Hex("E5C7CDDE872BF27C43E934008C389C0F683788499A7C05F6"));

  unsigned char lastBlock[8];  // the last cipher block XOR the padding block
  memcpy(lastBlock, cipher + 16, 8);
  // The padding block is 80 and seven zeros, so the XOR changes only the first byte, here from 68
  // to E8.
  lastBlock[0] ^= 0x80;
  unsigned char expected[8], mac[4];
  DesEncryptBlock(lastBlock, key.data(), expected);
  ASSERT_TRUE(DesCbcMac(key.data(), iv.data(), kNowIsTheTime, mac, 24));
  EXPECT_EQ(Bytes(mac, mac + 4), Bytes(expected, expected + 4));

  Bytes key16 = Hex("0123456789ABCDEFFEDCBA9876543210");
  ASSERT_EQ(8u, Des3EcbEncrypt(expected, lastBlock, 8, key16.data()));
  ASSERT_TRUE(RetailMac(key16.data(), iv.data(), kNowIsTheTime, mac, 24));
  EXPECT_EQ(Bytes(mac, mac + 4), Bytes(expected, expected + 4));
}

// The MACs equal CBC encryption of the padded data done by the library.
TEST(DesMacTest, AgreeWithLibraryCbcOnRandomInput) {
  std::mt19937 random(99);
  // The lengths lie around the block borders: 7 is padded to 8, 8 to 16, 63 to 64 and 64 to 72.
  // Length 0 leaves a block of padding alone.
  for (size_t length : {0u, 1u, 7u, 8u, 9u, 63u, 64u, 200u, 255u}) {
    Bytes key = RandomBytes(random, 16), iv = RandomBytes(random, 8);
    Bytes data = RandomBytes(random, length);
    Bytes padded = data;
    padded.push_back(0x80);
    while (padded.size() % 8 != 0) padded.push_back(0);
    Bytes cipher(padded.size());
    // Works on a copy, as the call changes the chain and the IV is needed again for the MACs.
    Bytes chain = iv;
    ASSERT_TRUE(LibDesCbcEncrypt(key.data(), chain.data(), padded.data(), cipher.data(),
                                 padded.size()));
    unsigned char mac[4];
    ASSERT_TRUE(DesCbcMac(key.data(), iv.data(), data.data(), mac, length));
    EXPECT_EQ(0, memcmp(mac, &cipher[cipher.size() - 8], 4)) << length;

    // Retail: single DES up to the last block, which gets K1-K2-K1.
    Bytes before = iv;
    // For lengths 0, 1 and 7 the padded data are a single block, so there is nothing to chain and
    // the IV itself goes into the last block. Otherwise the call leaves the last cipher block in
    // before.
    if (padded.size() > 8) {
      ASSERT_TRUE(LibDesCbcEncrypt(key.data(), before.data(), padded.data(), cipher.data(),
                                   padded.size() - 8));
    }
    unsigned char last[8], expected[8];
    for (int i = 0; i < 8; ++i) last[i] = before[i] ^ padded[padded.size() - 8 + i];
    LibDes3EcbBlock(key.data(), last, expected, true);
    ASSERT_TRUE(RetailMac(key.data(), iv.data(), data.data(), mac, length));
    EXPECT_EQ(0, memcmp(mac, expected, 4)) << length;
  }
}

TEST(DesMacTest, EdgeCases) {
  Bytes key = Hex("0123456789ABCDEF"), iv(8, 0), data = Hex("0011223344556677");
  // Eight data bytes make two blocks: the data and a whole padding block.
  unsigned char mac[4], expected[8];
  Bytes chain(8);
  // With an IV of zeros the first XOR changes nothing, so the data block is enciphered as it is.
  for (int i = 0; i < 8; ++i) chain[i] = data[i];
  DesEncryptBlock(chain.data(), key.data(), expected);
  expected[0] ^= 0x80;
  DesEncryptBlock(expected, key.data(), expected);
  ASSERT_TRUE(DesCbcMac(key.data(), iv.data(), data.data(), mac, 8));
  EXPECT_EQ(0, memcmp(mac, expected, 4));

  // K1 = K2 turns the retail MAC into the plain CBC-MAC.
  Bytes doubled = key;
  // With equal halves the K2 decryption undoes the K1 encryption before it, and one encryption
  // under K1 remains.
  doubled.insert(doubled.end(), key.begin(), key.end());
  unsigned char retail[4];
  ASSERT_TRUE(RetailMac(doubled.data(), iv.data(), kNowIsTheTime, retail, 24));
  ASSERT_TRUE(DesCbcMac(key.data(), iv.data(), kNowIsTheTime, mac, 24));
  EXPECT_EQ(0, memcmp(mac, retail, 4));

  Bytes tooLong(kDesMacMaxData + 1, 0);
  EXPECT_FALSE(DesCbcMac(key.data(), iv.data(), tooLong.data(), mac, tooLong.size()));
  EXPECT_FALSE(RetailMac(doubled.data(), iv.data(), tooLong.data(), mac, tooLong.size()));
}

TEST(DesChainTest, EveryBlockKeyComesFromThePreviousCipherBlock) {
  Bytes key = Hex("0102030405060708");
  Bytes plain = Hex("00112233445566778899AABBCCDDEEFF0F1E2D3C4B5A6978");
  Bytes cipher(plain.size());
  DesChainEncrypt(plain.data(), cipher.data(), key.data(), plain.size());
  unsigned char blockKey[8], expected[8];
  memcpy(blockKey, key.data(), 8);
  for (size_t at = 0; at < plain.size(); at += 8) {
    DesEncryptBlock(plain.data() + at, blockKey, expected);
    ASSERT_EQ(0, memcmp(expected, cipher.data() + at, 8)) << at;
    // The next block key is the cipher block XOR the original key, not XOR the block key just
    // used.
    for (int i = 0; i < 8; ++i) blockKey[i] = expected[i] ^ key[i];
  }
  Bytes back = cipher;
  // In place, each cipher block must be kept until the next block key is derived from it, or
  // overwriting it would spoil the following block.
  DesChainDecrypt(back.data(), back.data(), key.data(), back.size());
  EXPECT_EQ(back, plain);
}

TEST(DesHelpersTest, ByteFunctions) {
  unsigned char out[16];
  // The length counts characters, so 6 gives three bytes, and both letter cases are read. The
  // value returned here is the first byte, while text that is not hex gives 0.
  EXPECT_EQ(0xAB, HexTextToBytes("abCD01", out, 6));
  EXPECT_EQ(Bytes(out, out + 3), Hex("ABCD01"));
  EXPECT_EQ(0, HexTextToBytes("zz", out, 2));
  char text[8];
  unsigned char bytes[] = {0x0F, 0xA0, 0x5C};
  EXPECT_EQ(1, BytesToHexText(bytes, text, 3));
  EXPECT_STREQ("0FA05C", text);
  EXPECT_EQ(0x0FA05Cu, ReadUIntBE(bytes, 3));
  // Only the low three bytes fit, so the leading 01 is dropped.
  WriteUIntBE(0x01020304, out, 3);
  EXPECT_EQ(Bytes(out, out + 3), Hex("020304"));
  unsigned char blocks[] = {1, 2, 3, 4, 5, 6};
  ReverseBlockOrder(blocks, 6, 2);
  EXPECT_EQ(Bytes(blocks, blocks + 6), Bytes({5, 6, 3, 4, 1, 2}));
  // The digits come out lowest first, and reading them back with the same flag restores 123.
  UIntToDigits(123, out, 3, 10, false);
  EXPECT_EQ(Bytes(out, out + 3), Bytes({3, 2, 1}));
  EXPECT_EQ(123u, DigitsToUInt(out, 3, 10, false));
  unsigned char key16[16] = {0xFF, 0, 0, 0, 0, 0, 0, 0, 0x0F, 0, 0, 0, 0, 0, 0, 1};
  // The halves are XORed byte by byte: FF with 0F gives F0, and the last pair, 00 and 01, gives
  // 01.
  FoldKeyHalves(key16, out);
  EXPECT_EQ(Bytes(out, out + 8), Hex("F000000000000001"));

  unsigned char pad[16] = {};
  // The pad value is the number of bytes added: 5 bytes in blocks of 8 need three bytes of 3.
  EXPECT_EQ(1, PadBlockValue(pad + 5, 8, 5, 16));
  EXPECT_EQ(Bytes(pad + 5, pad + 8), Bytes({3, 3, 3}));
  EXPECT_EQ(0, PadBlockValue(pad, 8, 12, 15));  // 12 + 4 bytes need 16
  size_t length = 0;
  unsigned char padded[8] = {1, 2, 3, 4, 5, 3, 3, 3};
  EXPECT_EQ(1, UnpadBlockValue(padded, 8, 8, &length));
  EXPECT_EQ(5u, length);
  // A last byte of 9 claims more padding than a block of 8 can hold, so it is refused.
  padded[7] = 9;
  EXPECT_EQ(0, UnpadBlockValue(padded, 8, 8, &length));
}

}  // namespace
