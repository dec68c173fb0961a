// The key-pair commands against a scripted token: generation, public keys
// read back with every length from the token checked, the key-place count
// and the import of a 2048-bit key pair.
#include <gtest/gtest.h>

#include <algorithm>

#include "fake_token_owner.h"
#include "scripted_device.h"
#include "sim_transport_key.h"

namespace {

using Headers = std::vector<std::string>;

Bytes Reversed(Bytes bytes) {
  std::reverse(bytes.begin(), bytes.end());
  return bytes;
}

// Generation takes two commands: one selects the key place, the next starts the work with the size
// in bits, high byte first, 1024 = 04 00 and 2048 = 08 00. The third selection byte is the key
// index plus 2, so index 0 gives 02 and index 7 gives 09. The second command has the longer
// timeout.
TEST(GenerateKeyPairTest, SelectsTheKeyPlaceAndAsksForTheSize) {
  CScriptedDevice device;
  device.Answer(0x9000);
  device.Answer(0x9000, Pattern(140, 1));
  // Null output pointers are allowed; the token's answer is then not handed out.
  ASSERT_EQ(CKR_OK, device.GenerateKeyPair(0, 0, 1024, nullptr, 0, nullptr, nullptr));
  EXPECT_EQ(Headers({"002201B8 Lc4 Le0", "00460000 Lc2 Le0"}), device.Headers());
  EXPECT_EQ(Bytes({0x84, 0x02, 0x02, 0x23}), device.sent[0].command.data);
  EXPECT_EQ(Bytes({0x04, 0x00}), device.sent[1].command.data);
  EXPECT_EQ(100000u, device.sent[0].timeoutMs);
  EXPECT_EQ(120000u, device.sent[1].timeoutMs);
  EXPECT_EQ(300u, device.sent[1].room);

  // The token's answer is handed back as it stands.
  const Bytes answer = Pattern(140, 2);
  device.Answer(0x9000);
  device.Answer(0x9000, answer);
  Bytes out(200, 0);
  CK_ULONG length = out.size();
  ASSERT_EQ(CKR_OK, device.GenerateKeyPair(7, 7, 2048, nullptr, 0, out.data(), &length));
  // The record was not cleared, so the second call's commands are found at 2 and 3.
  EXPECT_EQ(Bytes({0x84, 0x02, 0x09, 0x23}), device.sent[2].command.data);
  EXPECT_EQ(Bytes({0x08, 0x00}), device.sent[3].command.data);
  EXPECT_EQ(answer, Bytes(out.begin(), out.begin() + 140));
  EXPECT_EQ(140u, length);
  device.Answer(0x9000);
  device.Answer(0x9000, answer);
  // The needed length of 140 is known only from the token's answer, so the generation command has
  // already been carried out when CKR_BUFFER_TOO_SMALL is returned.
  length = 100;
  EXPECT_EQ(CKR_BUFFER_TOO_SMALL,
            device.GenerateKeyPair(1, 1, 1024, nullptr, 0, out.data(), &length));
  EXPECT_EQ(140u, length);
}

// Key indexes end at 7, and 512 bits are not offered. 0x10000 would not fit the two-byte size
// field and would appear there as 00 00, so it must be refused before anything is sent.
TEST(GenerateKeyPairTest, RefusalsAndFailures) {
  CScriptedDevice device;
  EXPECT_EQ(CKR_ARGUMENTS_BAD, device.GenerateKeyPair(0, 0, 512, nullptr, 0, nullptr, nullptr));
  EXPECT_EQ(CKR_ARGUMENTS_BAD, device.GenerateKeyPair(8, 8, 1024, nullptr, 0, nullptr, nullptr));
  EXPECT_EQ(CKR_ARGUMENTS_BAD,
            device.GenerateKeyPair(0, 0, 0x10000, nullptr, 0, nullptr, nullptr));
  EXPECT_TRUE(device.sent.empty());
  struct Case {
    std::vector<uint16_t> answers;
    CK_RV rv;
  };
  // The same status 0x6F87 gives CKR_VO_CONFIRM_TIMEOUT for the selection but CKR_DEVICE_ERROR for
  // the generation.
  const Case cases[] = {{{0x6F87}, CKR_VO_CONFIRM_TIMEOUT},
                        {{0x6A88}, CKR_DEVICE_ERROR},
                        {{0x9000, 0x6F87}, CKR_DEVICE_ERROR},
                        {{0x9000, 0x6982}, CKR_DEVICE_ERROR}};
  for (const Case& c : cases) {
    device.sent.clear();
    for (uint16_t sw : c.answers) device.Answer(sw);
    EXPECT_EQ(c.rv, device.GenerateKeyPair(0, 0, 1024, nullptr, 0, nullptr, nullptr));
    // After a failed selection the generation command must not follow, as it would work on
    // whatever place was selected before.
    EXPECT_EQ(c.answers.size(), device.sent.size());
  }
}

class ReadPublicKeyTest : public ::testing::Test {
 protected:
  // The rooms are what the device is told, not the real buffer sizes. A test may pass smaller
  // values to provoke a shortage but not more than 256 and 8, the sizes of the two buffers.
  CK_RV Read(uint8_t keyIndex, CK_ULONG modulusRoom = 256, CK_ULONG exponentRoom = 8) {
    modulusLength_ = modulusRoom;
    exponentLength_ = exponentRoom;
    return device_.ReadRsaPublicKey(keyIndex, modulus_.data(), &modulusLength_,
                                    exponent_.data(), &exponentLength_, 0);
  }

  // The owner is declared before the device that receives its address, so it is built first and
  // destroyed last.
  FakeTokenOwner owner_;
  CScriptedDevice device_{&owner_};
  Bytes modulus_ = Bytes(256, 0xEE), exponent_ = Bytes(8, 0xEE);
  CK_ULONG modulusLength_ = 0, exponentLength_ = 0;
};

// Key index 3 appears as P2 = 05, the same offset of 2 as in generation. The exponent 01 00 01
// reads the same in both directions, so it is the modulus that shows the byte order.
TEST_F(ReadPublicKeyTest, NumbersComeBackMostSignificantByteFirst) {
  Bytes n = Pattern(128, 0xC1);
  device_.Answer(0x9000, PublicKeyAnswer({0x01, 0x00, 0x01}, n));
  ASSERT_EQ(CKR_OK, Read(3));
  EXPECT_EQ(Headers({"80E62B05 Lc0 Le0"}), device_.Headers());
  EXPECT_EQ(300u, device_.sent[0].room);
  ASSERT_EQ(3u, exponentLength_);
  EXPECT_EQ(Bytes({0x01, 0x00, 0x01}), Bytes(exponent_.begin(), exponent_.begin() + 3));
  ASSERT_EQ(128u, modulusLength_);
  EXPECT_EQ(n, Bytes(modulus_.begin(), modulus_.begin() + 128));

  // Short rooms get both lengths and nothing copied.
  Bytes before = modulus_;
  device_.Answer(0x9000, PublicKeyAnswer({0x01, 0x00, 0x01}, Pattern(128, 0x11)));
  EXPECT_EQ(CKR_BUFFER_TOO_SMALL, Read(3, 64, 8));
  EXPECT_EQ(128u, modulusLength_);
  EXPECT_EQ(3u, exponentLength_);
  EXPECT_EQ(before, modulus_);
  device_.Answer(0x9000, PublicKeyAnswer({0x01, 0x00, 0x01}, Pattern(128, 0x11)));
  // The modulus would fit here and is still not copied: both rooms are checked before the first
  // byte is written, so the caller does not get half a key.
  EXPECT_EQ(CKR_BUFFER_TOO_SMALL, Read(3, 256, 2));
  EXPECT_EQ(before, modulus_);

  // Null outputs ask for the lengths only.
  device_.Answer(0x9000, PublicKeyAnswer({0x03}, Pattern(64, 0x12)));
  CK_ULONG m = 0, e = 0;
  ASSERT_EQ(CKR_OK, device_.ReadRsaPublicKey(0, nullptr, &m, nullptr, &e, 0));
  EXPECT_EQ(64u, m);
  EXPECT_EQ(1u, e);
}

// The changed bytes are length fields: byte 1 counts the exponent's bytes, byte 8 is part of the
// modulus length. The bounds have to come from the number of bytes received, since the token's own
// figures may claim more.
TEST_F(ReadPublicKeyTest, LengthsFromTheTokenAreChecked) {
  Bytes good = PublicKeyAnswer({0x01, 0x00, 0x01}, Pattern(128, 0x21));
  Bytes modulusTooLong = good;
  modulusTooLong[8] = 0x81;  // announces 129 modulus bytes
  Bytes exponentTooLong = good;
  exponentTooLong[1] = 0xF0;
  Bytes noExponent = good;
  noExponent[1] = 0x00;
  struct Case {
    const char* name;
    Bytes answer;
  };
  const Case cases[] = {
      {"modulus past the answer", modulusTooLong},
      {"exponent past the answer", exponentTooLong},
      {"answer cut short", Bytes(good.begin(), good.end() - 1)},
      {"exponent of no bytes", noExponent},
      {"one byte", {0x00}},
      {"nothing", {}},
  };
  for (const Case& c : cases) {
    device_.Answer(0x9000, c.answer);
    EXPECT_EQ(CKR_DEVICE_ERROR, Read(0)) << c.name;
  }
  device_.Answer(0x6F87);
  EXPECT_EQ(CKR_VO_CONFIRM_TIMEOUT, Read(0));
  device_.Answer(0x6A88);
  EXPECT_EQ(CKR_DEVICE_ERROR, Read(0));
  // A 300-byte answer room: a longer answer is a device error, not an overrun.
  device_.Answer(0x9000, Bytes(301, 0x01));
  EXPECT_EQ(CKR_DEVICE_ERROR, Read(0));
}

TEST_F(ReadPublicKeyTest, KeyIndexesOutsideTheCapacityAreRefused) {
  EXPECT_EQ(CKR_ARGUMENTS_BAD, Read(8));
  EXPECT_EQ(CKR_ARGUMENTS_BAD, Read(9));
  // With a capacity of 3 the valid indexes are 0 to 2.
  owner_.keyCapacity = 3;
  EXPECT_EQ(CKR_ARGUMENTS_BAD, Read(3));
  // A store that claims more places than there are key ids.
  owner_.keyCapacity = 12;
  EXPECT_EQ(CKR_ARGUMENTS_BAD, Read(8));
  // Index 0 is valid here, so the refusal is caused by the null length pointer.
  EXPECT_EQ(CKR_ARGUMENTS_BAD, device_.ReadRsaPublicKey(0, modulus_.data(), nullptr,
                                                        exponent_.data(), &exponentLength_, 0));
  EXPECT_TRUE(device_.sent.empty());
  // Without an owner the capacity is 0, which leaves even index 0 outside the range.
  CScriptedDevice noSlot;
  CK_ULONG m = 256, e = 8;
  EXPECT_EQ(CKR_ARGUMENTS_BAD, noSlot.ReadRsaPublicKey(0, modulus_.data(), &m, exponent_.data(),
                                                       &e, 0));
  EXPECT_EQ(0, noSlot.GetKeyCapacity(0));
}

// The answer is the tag 51, then 82 announcing a two-byte length, 00 41 = 65, and the point
// itself: 04 for the uncompressed form and 64 bytes of coordinates, 4 + 65 = 69 in total. The
// header is stripped and the point is handed out with its 04.
TEST(ReadSm2PublicKeyTest, TheAnswerMustBeTheTaggedPoint) {
  Bytes point = {0x04};
  Bytes xy = Pattern(64, 0x31);
  point.insert(point.end(), xy.begin(), xy.end());
  Bytes answer = {0x51, 0x82, 0x00, 0x41};
  answer.insert(answer.end(), point.begin(), point.end());
  ASSERT_EQ(69u, answer.size());

  CScriptedDevice device;
  device.Answer(0x9000, answer);
  Bytes out(65, 0);
  // The last output starts at 99 so that the 0 checked below must have been written by the call.
  CK_ULONG length = out.size(), second = 99;
  ASSERT_EQ(CKR_OK, device.ReadSm2PublicKey(2, out.data(), &length, 0, &second));
  EXPECT_EQ(Headers({"80E61B04 Lc0 Le0"}), device.Headers());
  EXPECT_EQ(point, out);
  EXPECT_EQ(65u, length);
  EXPECT_EQ(0u, second);

  // Too little room: nothing written, the length as it was.
  device.Answer(0x9000, answer);
  Bytes small(64, 0xEE);
  length = 64;
  // CKR_OK is returned here although no point was copied, unlike the RSA read, which reports
  // CKR_BUFFER_TOO_SMALL.
  ASSERT_EQ(CKR_OK, device.ReadSm2PublicKey(2, small.data(), &length, 0, &second));
  EXPECT_EQ(64u, length);
  EXPECT_EQ(Bytes(64, 0xEE), small);

  Bytes wrongTag = answer;
  wrongTag[0] = 0x50;
  Bytes compressed = answer;
  compressed[4] = 0x02;
  // The four answers fail on the tag, the point format, a point of a single byte and one missing
  // byte at the end.
  for (const Bytes& bad : {wrongTag, compressed, Bytes(answer.begin(), answer.begin() + 5),
                           Bytes(answer.begin(), answer.end() - 1)}) {
    device.Answer(0x9000, bad);
    // The length is reset before each call, so the error cannot be due to the room.
    length = 65;
    EXPECT_EQ(CKR_DEVICE_ERROR, device.ReadSm2PublicKey(2, out.data(), &length, 0, &second));
  }
  device.Answer(0x6F87);
  // In this command 0x6F87 is an ordinary device error, while ReadRsaPublicKey turns it into
  // CKR_VO_CONFIRM_TIMEOUT.
  EXPECT_EQ(CKR_DEVICE_ERROR, device.ReadSm2PublicKey(2, out.data(), &length, 0, &second));
  device.sent.clear();
  EXPECT_EQ(CKR_ARGUMENTS_BAD, device.ReadSm2PublicKey(8, out.data(), &length, 0, &second));
  EXPECT_TRUE(device.sent.empty());
}

// The probes start at P2 = 09 and go down until one is answered with 0x9000; that P2 becomes the
// count, 6 here. The result is kept in the device object, so the second call returns it without a
// fifth command.
TEST(KeySlotCountTest, ProbesDownwardOnceAndKeepsTheCount) {
  CScriptedDevice device;
  device.Answer(0x6A88);  // p = 09
  device.Answer(0x6A88);  // p = 08
  device.Answer(0x6A88);  // p = 07
  device.Answer(0x9000);  // p = 06
  EXPECT_EQ(6, device.CountKeySlots());
  EXPECT_EQ(Headers({"80E62A09 Lc0 Le0", "80E62A08 Lc0 Le0", "80E62A07 Lc0 Le0",
                     "80E62A06 Lc0 Le0"}),
            device.Headers());
  EXPECT_EQ(6, device.CountKeySlots());
  EXPECT_EQ(4u, device.sent.size());

  CScriptedDevice waiting;
  waiting.Answer(0x6F87);
  // When the token gives up waiting, the return value is 0x87, the low byte of the status, and not
  // a number of places. Callers must not use it as a count.
  EXPECT_EQ(0x87, waiting.CountKeySlots());
  CScriptedDevice none;
  EXPECT_EQ(0, none.CountKeySlots());
  // No answers are scripted, so the probes fail one after another from 09 down to 01, nine
  // commands, and the count is 0.
  EXPECT_EQ(9u, none.sent.size());
}

TEST(WriteKeyTest, WritingKeysIsNotSupported) {
  CScriptedDevice device;
  const Bytes n = Pattern(128, 1);
  EXPECT_EQ(CKR_FUNCTION_NOT_SUPPORTED, device.WriteRsaPublicKey(0, n.data(), 128, n.data(), 3));
  EXPECT_EQ(CKR_FUNCTION_NOT_SUPPORTED,
            device.WriteRsaPrivateKey(0, n.data(), 3, 1024, n.data(), n.data(), n.data(),
                                      n.data(), n.data(), n.data(), n.data()));
  EXPECT_TRUE(device.sent.empty());
}

// The modulus does not go in one piece. The first command selects key id 03, index 1 plus 2, and
// carries 89 40 with the 64 least significant bytes, Lc 6 + 64 = 70. The second brings the other
// 192. The key is then selected again before the exponent is sent.
TEST(ImportKeyPairTest, Sends2048BitNumbersLeastSignificantByteFirst) {
  CScriptedDevice device;
  const Bytes n = Pattern(256, 0x51);
  for (int i = 0; i < 4; ++i) device.Answer(0x9000);
  ASSERT_EQ(CKR_OK, device.ImportRsaKeyPair(1, n.data(), n.size(),
                                            Bytes({0x01, 0x00, 0x01}).data(), 3));
  EXPECT_EQ(Headers({"002201B8 Lc70 Le0", "00460B00 Lc192 Le0", "002201B8 Lc4 Le0",
                     "00460D00 Lc3 Le0"}),
            device.Headers());
  Bytes first = {0x83, 0x02, 0x03, 0x2B, 0x89, 0x40};
  Bytes reversed = Reversed(n);
  first.insert(first.end(), reversed.begin(), reversed.begin() + 64);
  EXPECT_EQ(first, device.sent[0].command.data);
  EXPECT_EQ(Bytes(reversed.begin() + 64, reversed.end()), device.sent[1].command.data);
  EXPECT_EQ(Bytes({0x83, 0x02, 0x03, 0x2B}), device.sent[2].command.data);
  EXPECT_EQ(Bytes({0x01, 0x00, 0x01}), device.sent[3].command.data);

  device.sent.clear();
  // Each component has 128 bytes, half the length of the 2048-bit modulus.
  const Bytes components[5] = {Pattern(128, 1), Pattern(128, 2), Pattern(128, 3),
                               Pattern(128, 4), Pattern(128, 5)};
  for (int i = 0; i < 10; ++i) device.Answer(0x9000);
  ASSERT_EQ(CKR_OK, device.ImportRsaPrivateKey(1, 2048, nullptr, nullptr, components[0].data(),
                                               components[1].data(), components[2].data(),
                                               components[3].data(), components[4].data()));
  ASSERT_EQ(10u, device.sent.size());
  // The components are numbered from 1, and each takes two commands: for n = 1 the selection is at
  // 0 and the data at 1, for n = 5 they are at 8 and 9. P1 names the component, so the order of
  // the arguments decides which number is stored as which part.
  for (int n = 1; n <= 5; ++n) {
    EXPECT_EQ(Bytes({0x84, 0x02, 0x03, 0x23}), device.sent[2 * n - 2].command.data);
    EXPECT_EQ(static_cast<uint64_t>(n), device.sent[2 * n - 1].command.P1);
    EXPECT_EQ(Reversed(components[n - 1]), device.sent[2 * n - 1].command.data);
  }

  // Other sizes and failures.
  device.sent.clear();
  // A modulus of 128 bytes, an exponent of 5 bytes and key index 8 are refused one by one, with
  // the other arguments valid.
  EXPECT_EQ(CKR_ARGUMENTS_BAD, device.ImportRsaKeyPair(1, n.data(), 128, n.data(), 3));
  EXPECT_EQ(CKR_ARGUMENTS_BAD, device.ImportRsaKeyPair(1, n.data(), 256, n.data(), 5));
  EXPECT_EQ(CKR_ARGUMENTS_BAD, device.ImportRsaKeyPair(8, n.data(), 256, n.data(), 3));
  EXPECT_EQ(CKR_ARGUMENTS_BAD,
            device.ImportRsaPrivateKey(1, 1024, nullptr, nullptr, n.data(), n.data(), n.data(),
                                       n.data(), n.data()));
  EXPECT_TRUE(device.sent.empty());
  // The selection succeeds and the first component is refused. Two commands instead of ten show
  // that the import stops there.
  device.Answer(0x9000);
  device.Answer(0x6A80);
  EXPECT_EQ(CKR_DEVICE_ERROR, device.ImportRsaPrivateKey(1, 2048, nullptr, nullptr, n.data(),
                                                         n.data(), n.data(), n.data(), n.data()));
  EXPECT_EQ(2u, device.sent.size());
}

}  // namespace
