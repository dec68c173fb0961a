/*
 * Checks the bytes SerializeApdu writes for a command record and the records it refuses. A test
 * builds an ApduCommand, passes it through Serialize, and compares the result with literal hex or,
 * in the protected modes, with a MAC or cipher text worked out here through the DES functions.
 * Plain mode is covered in its short and extended length forms up to the end of the buffer. The
 * protected modes are covered for their layout, for a length byte that also counts the MAC, and
 * for the largest data they take. One test looks at the record alone, where Lc and the data can be
 * set apart from each other.
 */
#include "apdu.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "des_mac.h"
#include "test_bytes.h"

namespace {


// Returns just the bytes that were written. A refused command gives an empty result, so comparing
// with expected bytes also fails on a refusal, and the cause is left in rv.
Bytes Serialize(const ApduCommand& command, const unsigned char* key, size_t keyLength,
                const unsigned char* challenge, uint8_t mode, CK_RV* rv,
                size_t room = kApduBufferSize) {
  Bytes out(room, 0xEE);
  // Goes in as the room of the buffer and comes back as the number of bytes used.
  size_t length = room;
  *rv = SerializeApdu(command, out.data(), &length, key, keyLength, challenge, mode);
  out.resize(*rv == CKR_OK ? length : 0);
  return out;
}

struct PlainCase {
  const char* name;
  ApduCommand command;
  const char* expected;
};

TEST(ApduSerialiseTest, PlainFormsHoldTheirBytes) {
  const unsigned char fid[] = {0xA0, 0x01};
  Bytes data300(300);
  for (size_t i = 0; i < data300.size(); ++i) data300[i] = static_cast<unsigned char>(i);
  // Up to 255, Lc and Le take one byte each; the 300 of the extended case becomes 00 01 2C. With
  // neither data nor Le, a single 00 still follows the four header bytes. Header values wider than
  // a byte lose their upper part: 0x1FF goes out as FF and 0x401 as 01.
  const PlainCase cases[] = {
      {"no data no Le", ApduCommand(0x80, 0xEA, 0x00, 0x02, 0, nullptr, 0), "80EA000200"},
      {"select file", ApduCommand(0x00, 0xA4, 0x00, 0x00, 2, fid, 0), "00A4000002A001"},
      {"Le only", ApduCommand(0x00, 0x84, 0x00, 0x00, 0, nullptr, 8), "0084000008"},
      {"data and Le", ApduCommand(0x00, 0xA4, 0x00, 0x00, 2, fid, 0x20), "00A4000002A00120"},
      {"extended Le", ApduCommand(0x80, 0xB0, 0x00, 0x00, 0, nullptr, 300), "80B0000000012C"},
      {"only low header bytes", ApduCommand(0x1FF, 0x2A4, 0x300, 0x401, 0, nullptr, 0),
       "FFA4000100"},
  };
  for (const auto& c : cases) {
    CK_RV rv;
    EXPECT_EQ(Serialize(c.command, nullptr, 0, nullptr, kSmPlain, &rv), Hex(c.expected)) << c.name;
    EXPECT_EQ(CKR_OK, rv) << c.name;
  }
  ApduCommand extended(0x80, 0xD6, 0x00, 0x00, 300, data300.data(), 0);
  CK_RV rv;
  Bytes out = Serialize(extended, nullptr, 0, nullptr, kSmPlain, &rv);
  ASSERT_EQ(CKR_OK, rv);
  // Four header bytes, the three-byte Lc 00 01 2C and 300 data bytes make 307, with nothing at the
  // end because Le is 0.
  ASSERT_EQ(4u + 3 + 300, out.size());
  EXPECT_EQ(Bytes(out.begin() + 4, out.begin() + 7), Hex("00012C"));
  EXPECT_EQ(Bytes(out.begin() + 7, out.end()), data300);
  // With an extended Lc, Le takes three bytes as well: 0x1000 goes out as 00 10 00.
  extended.Le = 0x1000;
  out = Serialize(extended, nullptr, 0, nullptr, kSmPlain, &rv);
  ASSERT_EQ(4u + 3 + 300 + 3, out.size());
  EXPECT_EQ(Bytes(out.end() - 3, out.end()), Hex("001000"));
}

TEST(ApduSerialiseTest, PlainCommandThatDoesNotFitIsRefused) {
  Bytes big(4100, 0x33);
  // 4 header bytes, 3 length bytes and 4100 data bytes exceed 4102.
  ApduCommand tooBig(0x80, 0xD6, 0, 0, big.size(), big.data(), 0);
  CK_RV rv;
  Bytes out = Serialize(tooBig, nullptr, 0, nullptr, kSmPlain, &rv);
  EXPECT_EQ(CKR_ARGUMENTS_BAD, rv);
  // The largest that fits: 4102 - 7 data bytes.
  ApduCommand largest(0x80, 0xD6, 0, 0, 4095, big.data(), 0);
  EXPECT_EQ(4102u, Serialize(largest, nullptr, 0, nullptr, kSmPlain, &rv).size());
  EXPECT_EQ(CKR_OK, rv);
  // The buffer is already full to its last byte, so asking for even one answer byte must turn the
  // same command into a refusal.
  largest.Le = 1;
  Serialize(largest, nullptr, 0, nullptr, kSmPlain, &rv);
  EXPECT_EQ(CKR_ARGUMENTS_BAD, rv);
}

TEST(ApduSerialiseTest, RecordWithFewerDataBytesThanLcIsRefused) {
  ApduCommand command(0x00, 0xA4, 0, 0, 0, nullptr, 0);
  // The Hex result is gone after this statement, while the bytes are still serialised below, so
  // SetData has to copy them. It leaves Lc at 0, which is why the test sets Lc by hand.
  command.SetData(Hex("A001").data(), 2);
  command.Lc = 3;
  CK_RV rv;
  Serialize(command, nullptr, 0, nullptr, kSmPlain, &rv);
  EXPECT_EQ(CKR_ARGUMENTS_BAD, rv);
  // Data beyond Lc stay behind.
  command.Lc = 1;
  EXPECT_EQ(Serialize(command, nullptr, 0, nullptr, kSmPlain, &rv), Hex("00A4000001A0"));
}

TEST(ApduCommandTest, DataOnlyWithLengthAndPointer) {
  const unsigned char bytes[] = {1, 2, 3};
  ApduCommand noLength(0x00, 0xA4, 0, 0, 0, bytes, 0);
  EXPECT_TRUE(noLength.data.empty());
  ApduCommand noPointer(0x00, 0xA4, 0, 0, 3, nullptr, 0);
  EXPECT_TRUE(noPointer.data.empty());
  // Lc says how many bytes the constructor takes from the pointer: two of the three here. SetData
  // then replaces the data with three bytes but leaves Lc at 2, so a caller that changes the
  // length must set Lc too.
  ApduCommand both(0x00, 0xA4, 0, 0, 2, bytes, 0);
  EXPECT_EQ(both.data, Bytes({1, 2}));
  both.SetData(bytes, 3);
  EXPECT_EQ(both.Lc, 2u);
  EXPECT_EQ(both.data.size(), 3u);
}

// The MAC tests use this as the start value of the chain; the encrypted challenge mode enciphers
// it and sends it as the data.
const unsigned char kChallenge[8] = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87};

TEST(ApduSerialiseTest, MacModeWithSingleDesKey) {
  Bytes key = Hex("9E4127D80B63F51A"), data(16);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(0xC0 + i);
  // Le is 2 here, but the 25 bytes expected below are header, Lc, data and MAC, so Le does not go
  // out in this mode.
  ApduCommand command(0x84, 0xEE, 0, 0, 16, data.data(), 2);
  CK_RV rv;
  Bytes out = Serialize(command, key.data(), 8, kChallenge, kSmMac, &rv);
  ASSERT_EQ(CKR_OK, rv);
  ASSERT_EQ(25u, out.size());
  // Lc is raised to count the MAC, 16 + 4 = 20, or 0x14. The MAC covers the first 21 bytes, so it
  // is computed over the raised Lc, not over the 16 of the record.
  EXPECT_EQ(0x14, out[4]);
  EXPECT_EQ(Bytes(out.begin() + 5, out.begin() + 21), data);
  unsigned char mac[4];
  ASSERT_TRUE(DesCbcMac(key.data(), kChallenge, out.data(), mac, 21));
  EXPECT_EQ(Bytes(out.begin() + 21, out.end()), Bytes(mac, mac + 4));
}

// A 16-byte key selects the retail MAC where an 8-byte key selects the CBC-MAC. Five data bytes
// give Lc 9, a MAC over 10 bytes and 14 bytes in all.
TEST(ApduSerialiseTest, MacModeWithTripleDesKeyUsesRetailMac) {
  Bytes key = Hex("5A0CE3917F26B408D16E39A702CB58F4"), data = Hex("0102030405");
  ApduCommand command(0x84, 0x3E, 0, 0, 5, data.data(), 0);
  CK_RV rv;
  Bytes out = Serialize(command, key.data(), 16, kChallenge, kSmMac, &rv);
  ASSERT_EQ(CKR_OK, rv);
  ASSERT_EQ(14u, out.size());
  EXPECT_EQ(9, out[4]);
  unsigned char mac[4];
  ASSERT_TRUE(RetailMac(key.data(), kChallenge, out.data(), mac, 10));
  EXPECT_EQ(Bytes(out.begin() + 10, out.end()), Bytes(mac, mac + 4));
}

TEST(ApduSerialiseTest, EncryptedModeCiphersLcAndData) {
  Bytes key = Hex("0123456789ABCDEFFEDCBA9876543210"), data(10, 0x77);
  ApduCommand command(0x84, 0xD6, 0, 0, 10, data.data(), 0);
  CK_RV rv;
  Bytes out = Serialize(command, key.data(), 16, kChallenge, kSmEncryptedMac, &rv);
  ASSERT_EQ(CKR_OK, rv);
  ASSERT_EQ(25u, out.size());
  // The record's own Lc moves inside the cipher text: 1 + 10 bytes are padded to 16, and the outer
  // Lc counts these and the MAC, 16 + 4 = 20. The MAC is taken over the cipher text, not over the
  // plain data.
  EXPECT_EQ(0x14, out[4]);
  unsigned char plain[16];
  Des3EcbDecrypt(plain, out.data() + 5, 16, key.data());
  EXPECT_EQ(Bytes(plain, plain + 16), Hex("0A777777777777777777778000000000"));
  unsigned char mac[4];
  ASSERT_TRUE(RetailMac(key.data(), kChallenge, out.data(), mac, 21));
  EXPECT_EQ(Bytes(out.begin() + 21, out.end()), Bytes(mac, mac + 4));

  // Lc + 1 a multiple of 8: no padding block, and the MAC follows at once.
  Bytes seven(7, 0x55);
  ApduCommand whole(0x84, 0xD6, 0, 0, 7, seven.data(), 0);
  Bytes key8 = Hex("0123456789ABCDEF");
  out = Serialize(whole, key8.data(), 8, kChallenge, kSmEncryptedMac, &rv);
  ASSERT_EQ(CKR_OK, rv);
  ASSERT_EQ(17u, out.size());
  // One enciphered block of 8 and the MAC of 4.
  EXPECT_EQ(12, out[4]);
  DesEcbDecrypt(plain, out.data() + 5, 8, key8.data());
  EXPECT_EQ(Bytes(plain, plain + 8), Hex("0755555555555555"));
  ASSERT_TRUE(DesCbcMac(key8.data(), kChallenge, out.data(), mac, 13));
  EXPECT_EQ(Bytes(out.begin() + 13, out.end()), Bytes(mac, mac + 4));
}

// This mode sends the enciphered challenge as eight data bytes and adds no MAC, hence 5 + 8 = 13
// bytes.
TEST(ApduSerialiseTest, EncryptedChallengeMode) {
  Bytes key = Hex("0123456789ABCDEF");
  ApduCommand command(0x84, 0x82, 0, 0, 0, nullptr, 0);
  CK_RV rv;
  Bytes out = Serialize(command, key.data(), 8, kChallenge, kSmEncryptedChallenge, &rv);
  ASSERT_EQ(CKR_OK, rv);
  ASSERT_EQ(13u, out.size());
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 5), Hex("8482000008"));
  unsigned char cipher[8];
  DesEncryptBlock(kChallenge, key.data(), cipher);
  EXPECT_EQ(Bytes(out.begin() + 5, out.end()), Bytes(cipher, cipher + 8));
}

TEST(ApduSerialiseTest, ProtectedCommandsOutsideTheirLimitsAreRefused) {
  Bytes key8(8, 1), key12(12, 1), key16(16, 1), data(251, 2);
  struct Case {
    const char* name;
    ApduCommand command;
    const unsigned char* key;
    size_t keyLength;
    uint8_t mode;
  };
  // The length cases lie one byte past the limits tested below. In mode 2 the length byte and the
  // padding count: 128 data bytes make 129, padded to 136, and 248 make 249, padded to 256.
  const Case cases[] = {
      {"key of 12 bytes", ApduCommand(0x84, 1, 0, 0, 4, data.data(), 0), key12.data(), 12, kSmMac},
      {"no key", ApduCommand(0x84, 1, 0, 0, 4, data.data(), 0), nullptr, 8, kSmMac},
      {"unknown mode", ApduCommand(0x84, 1, 0, 0, 4, data.data(), 0), key8.data(), 8, 4},
      {"mode 1, 251 data bytes", ApduCommand(0x84, 1, 0, 0, 251, data.data(), 0), key8.data(), 8,
       kSmMac},
      {"mode 2, 128 bytes, DES", ApduCommand(0x84, 1, 0, 0, 128, data.data(), 0), key8.data(), 8,
       kSmEncryptedMac},
      {"mode 2, 248 bytes, 3DES", ApduCommand(0x84, 1, 0, 0, 248, data.data(), 0), key16.data(),
       16, kSmEncryptedMac},
      {"mode 1, Le without data", ApduCommand(0x84, 1, 0, 0, 0, nullptr, 8), key8.data(), 8,
       kSmMac},
      {"mode 3 with data", ApduCommand(0x84, 1, 0, 0, 4, data.data(), 0), key8.data(), 8,
       kSmEncryptedChallenge},
  };
  for (const auto& c : cases) {
    CK_RV rv;
    Serialize(c.command, c.key, c.keyLength, kChallenge, c.mode, &rv);
    EXPECT_EQ(CKR_ARGUMENTS_BAD, rv) << c.name;
  }
  // The largest that fit.
  const Case fits[] = {
      {"mode 1, 250", ApduCommand(0x84, 1, 0, 0, 250, data.data(), 0), key8.data(), 8, kSmMac},
      {"mode 2 DES, 127", ApduCommand(0x84, 1, 0, 0, 127, data.data(), 0), key8.data(), 8,
       kSmEncryptedMac},
      {"mode 2 3DES, 247", ApduCommand(0x84, 1, 0, 0, 247, data.data(), 0), key16.data(), 16,
       kSmEncryptedMac},
  };
  for (const auto& c : fits) {
    CK_RV rv;
    Bytes out = Serialize(c.command, c.key, c.keyLength, kChallenge, c.mode, &rv);
    EXPECT_EQ(CKR_OK, rv) << c.name;
    // The one-byte Lc must account for all that follows it. With 247 data bytes under 3DES, 248
    // are enciphered, Lc is 252 and the command is 257 bytes long.
    EXPECT_EQ(out.size(), out[4] + 5u) << c.name;
  }
}

}  // namespace
