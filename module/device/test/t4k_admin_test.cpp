// Administration commands against a scripted token: what goes out, how each
// answer maps to a result, and what lengths from the token are checked.
#include <gtest/gtest.h>

#include <cstring>

#include "byte_helpers.h"
#include "device_config.h"
#include "fake_token_owner.h"
#include "rsa.h"
#include "scripted_device.h"
#include "sim_transport_key.h"
#include "transport_key.h"

namespace {

using Headers = std::vector<std::string>;

// A slot layer's initialisation record with the two PIN texts.
struct InitRecord {
  // Both texts are copied into the object's own strings first, because the record holds pointers
  // to their characters. It is usable only while this object lives, and the bytes of a copied
  // InitRecord would still point into the first one's strings.
  InitRecord(const char* userPin_, const char* soPin_) : userPin(userPin_), soPin(soPin_) {
    // Zeroing leaves the store kind at 0, the state in which InitToken puts in a value of its own;
    // a test that wants another kind stores it after construction.
    memset(bytes, 0, sizeof bytes);
    const char* user = userPin.c_str();
    const char* so = soPin.c_str();
    // The address of the local pointer is passed, so the pointer itself goes into the record and
    // not the PIN's characters.
    memcpy(bytes + kInitRecordUserPin, &user, sizeof user);
    memcpy(bytes + kInitRecordSoPin, &so, sizeof so);
  }
  // The field is eight bytes wide and is read as two 32-bit halves, low half first. Comparing the
  // result with 0x20001 therefore also checks that the upper four bytes are zero.
  uint64_t StoreKind() const {
    return LoadUInt32(bytes + kInitRecordStoreKind) |
           static_cast<uint64_t>(LoadUInt32(bytes + kInitRecordStoreKind + 4)) << 32;
  }
  std::string userPin, soPin;
  unsigned char bytes[kInitRecordSize];
};

Bytes ApplicationName() {
  return Bytes(kVendorApplicationName, kVendorApplicationName + kVendorApplicationNameSize);
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// The terminating zero is left out, so Text("123456") has six bytes and matches a length byte of
// 6.
Bytes Text(const char* text) { return Bytes(text, text + strlen(text)); }

// Has to run before the command under test, since the version decides how the PINs travel. It
// leaves nothing in device.sent, so sent[0] is the test's own first command. A failing ASSERT here
// returns from this helper only, and the calling test goes on.
void MakeMacMode(CScriptedDevice& device) {
  device.SetVersion(0x0200);
  ASSERT_TRUE(CheckVersion(device));
  ASSERT_FALSE(device.IsRsaWrappedPinMode());
}

// One step above version 2.0 is enough to switch to the RSA-wrapped form, so 0x0200 and 0x0201 pin
// both sides of the boundary.
void MakeWrappedMode(CScriptedDevice& device) {
  device.SetVersion(0x0201);
  ASSERT_TRUE(CheckVersion(device));
  ASSERT_TRUE(device.IsRsaWrappedPinMode());
}

// Runs the whole of InitToken. The queued answers are consumed in the order they are given, so the
// list below has to follow the order of the commands; an answer added or left out shifts the rest.
TEST(InitTokenTest, InitialisesTheApplicationAndWritesTheSerialIntoTheHeader) {
  CScriptedDevice device;
  MakeMacMode(device);
  InitRecord record("123456", "abcdef");
  // 4 + 12 + 16 bytes make the 32 that the device-data command asks for with Le32. The serial is
  // the last 16 of them, from offset 16 on.
  Bytes deviceData = Concat({Bytes{0x07, 0x81, 0x00, 0x00}, Bytes(12, 0), Text("0011223344556677")});
  device.Answer(0x9000);                          // application initialisation
  device.Answer(0x9000);                          // SELECT 3F00
  device.Answer(0x9000);                          // SELECT by name
  device.Answer(0x9000, TransportKeyAnswer());    // transport key
  device.Answer(0x9000, {0x62, 0x04, 0x80, 0x02, 0x01, 0xDA});  // SELECT A001
  device.Answer(0x9000, deviceData);
  device.Answer(0x9000);                          // UPDATE BINARY
  ASSERT_EQ(CKR_OK, device.InitToken(record.bytes, nullptr));
  // The record started with store kind 0, so this value was written back into the caller's memory
  // by InitToken.
  EXPECT_EQ(0x20001u, record.StoreKind());
  // Each text gives the four header bytes, then the length of the data sent and the length
  // expected back. The serial read by the sixth command goes out again in the seventh, with 003A
  // as its parameter bytes.
  EXPECT_EQ(Headers({"843E0000 Lc32 Le0", "00A40000 Lc2 Le0", "00A40400 Lc16 Le0",
                     "80E62F01 Lc0 Le0", "00A40000 Lc2 Le0", "80FC0200 Lc0 Le32",
                     "80D6003A Lc16 Le0"}),
            device.Headers());
  // Version 2.0: both PINs under the application MAC, no wrapping.
  const auto& init = device.sent[0];
  // The name takes 16 bytes and each PIN a tag, a length byte and its text: 16 + (2 + 6) + (2 + 6)
  // = 32, the Lc32 of the first header.
  EXPECT_EQ(Concat({ApplicationName(), Bytes{0x11, 6}, Text("123456"), Bytes{0x12, 6},
                    Text("abcdef")}),
            init.command.data);
  EXPECT_EQ(kSmMac, init.mode);
  // Comparing whole vectors checks the key's length of 16 as well as its bytes.
  EXPECT_EQ(Bytes(kApplicationMacKey, kApplicationMacKey + 16), init.key);
  EXPECT_EQ(Bytes({0x3F, 0x00}), device.sent[1].command.data);
  EXPECT_EQ(ApplicationName(), device.sent[2].command.data);
  EXPECT_EQ(Bytes({0xA0, 0x01}), device.sent[4].command.data);
  EXPECT_EQ(Text("0011223344556677"), device.sent[6].command.data);
}

// A nonzero store kind belongs to the caller and has to survive, even when the initialisation
// fails. The second half covers records that InitApplication refuses before it talks to the token.
TEST(InitTokenTest, KeepsAStoreKindThatIsSet) {
  CScriptedDevice device;
  MakeMacMode(device);
  InitRecord record("12345678", "87654321");
  StoreUInt32(record.bytes + kInitRecordStoreKind, 0x30001);
  device.Answer(0x6A80);  // the application initialisation fails
  EXPECT_EQ(CKR_DEVICE_ERROR, device.InitToken(record.bytes, nullptr));
  EXPECT_EQ(0x30001u, record.StoreKind());
  // After the refused initialisation no SELECT and no serial write may follow.
  EXPECT_EQ(1u, device.sent.size());
  EXPECT_EQ(CKR_ARGUMENTS_BAD, device.InitToken(nullptr, nullptr));

  // A record without a PIN text, or a PIN its length byte cannot give.
  CScriptedDevice noPin;
  MakeMacMode(noPin);
  InitRecord missing("12345678", "87654321");
  // Clears the eight bytes of the SO PIN pointer, which makes it null; the string inside the
  // InitRecord is untouched.
  memset(missing.bytes + kInitRecordSoPin, 0, 8);
  EXPECT_EQ(CKR_ARGUMENTS_BAD, noPin.InitApplication(missing.bytes, 0));
  // A length byte ends at 255, so 256 characters is the first length it cannot hold. The temporary
  // string may die after this statement because the constructor has copied it.
  InitRecord tooLong("12345678", std::string(256, '7').c_str());
  EXPECT_EQ(CKR_ARGUMENTS_BAD, noPin.InitApplication(tooLong.bytes, 0));
  // No answer was queued for this device: both refusals have to come from looking at the record
  // alone.
  EXPECT_TRUE(noPin.sent.empty());
}

// Fails the sixth command, the device-data read, in different ways. The serial comes from that
// answer, so without a whole one there is nothing valid to write to the header.
TEST(InitTokenTest, DeviceDataFailuresAreResultsAndWriteNothing) {
  struct Case {
    const char* name;
    uint16_t sw;
    Bytes answer;
    CK_RV rv;
  };
  const Case cases[] = {
      {"file not found", 0x6A82, {}, CKR_DEVICE_ERROR},
      {"token gave up waiting", 0x6F87, {}, CKR_VO_CONFIRM_TIMEOUT},
      {"transport failed", 0xFFFF, {}, CKR_DEVICE_ERROR},
      {"answer of 20 bytes", 0x9000, Bytes(20, 0x33), CKR_DEVICE_ERROR},
  };
  for (const Case& c : cases) {
    CScriptedDevice device;
    MakeMacMode(device);
    InitRecord record("12345678", "87654321");
    // These three serve the application initialisation and the two SELECTs. The transport key and
    // the SELECT of A001 follow, so that the case's own answer meets the device-data read.
    for (int i = 0; i < 3; ++i) device.Answer(0x9000);
    device.Answer(0x9000, TransportKeyAnswer());
    device.Answer(0x9000);
    device.Answer(c.sw, c.answer);
    EXPECT_EQ(c.rv, device.InitToken(record.bytes, nullptr)) << c.name;
    // Six commands with FC as the last one mean that UPDATE BINARY, the seventh of a full run, was
    // not sent. The 20-byte row shows that status 9000 is not enough when 32 bytes were asked for.
    ASSERT_EQ(6u, device.sent.size()) << c.name;
    EXPECT_EQ(0xFCu, device.sent.back().command.INS) << c.name;
  }
}

// Follows the wrapped form from both ends: the commands that go out, then the block as the holder
// of the private key sees it.
TEST(InitApplicationTest, WrapsTheUserPinUnderTheTransportKey) {
  CScriptedDevice device;
  MakeWrappedMode(device);
  InitRecord record("123456", "abcdef");
  const Bytes challenge = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87};
  device.Answer(0x9000, TransportKeyAnswer());
  device.Answer(0x9000, challenge);
  device.Answer(0x9000);
  ASSERT_EQ(CKR_OK, device.InitApplication(record.bytes, 0));
  // The key and the challenge have to be there before the block can be built, so the
  // initialisation comes last. Its 128 bytes are one RSA block for a 1024-bit key.
  EXPECT_EQ(Headers({"80E62F01 Lc0 Le0", "00840000 Lc0 Le8", "843E0000 Lc128 Le0"}),
            device.Headers());
  const auto& init = device.sent[2];
  // The RSA block protects the PIN in this mode, so the command carries no MAC and needs no
  // session key.
  EXPECT_EQ(kSmPlain, init.mode);
  EXPECT_TRUE(init.key.empty());

  // The token's view: 00 01 FF.. 00 and the masked name and user PIN only.
  Bytes block(128);
  // The private operation gives back the raw block with its padding, so the padding can be
  // compared too.
  ASSERT_EQ(kRsaOk, RsaPrivateOperation(TransportPrivateKey(), init.command.data.data(), 128,
                                        block.data()));
  Bytes data = Concat({ApplicationName(), Bytes{0x11, 6}, Text("123456")});
  // 16 bytes of name, a tag, a length byte and 6 of PIN. The SO PIN's part would have added 8
  // more, so 24 shows that it is left out.
  ASSERT_EQ(24u, data.size());
  // With 24 data bytes the padding is 128 - 3 - 24 = 101 bytes of FF, which brings 2 + 101 + 1 +
  // 24 to the full 128.
  Bytes expected = Concat({Bytes{0x00, 0x01}, Bytes(128 - 3 - 24, 0xFF), Bytes{0x00}});
  // The eight challenge bytes repeat along the data, and the padding is not masked. Byte 16, the
  // tag 0x11, meets challenge byte 0 again: 0x11 ^ 0x10 = 0x01.
  for (size_t i = 0; i < data.size(); ++i) expected.push_back(data[i] ^ challenge[i % 8]);
  EXPECT_EQ(expected, block);

  // The key answer is kept: a second initialisation fetches a challenge only.
  device.sent.clear();
  device.Answer(0x9000, challenge);
  device.Answer(0x9000);
  ASSERT_EQ(CKR_OK, device.InitApplication(record.bytes, 0));
  EXPECT_EQ(Headers({"00840000 Lc0 Le8", "843E0000 Lc128 Le0"}), device.Headers());
}

// The block has a fixed size, so the key, the challenge and the PIN data each have to fit it. A
// refusal must also stop the sequence at the point where the misfit shows.
TEST(InitApplicationTest, TransportKeysTheBlockCannotTakeAreRefused) {
  struct Case {
    const char* name;
    Bytes answer;
  };
  Bytes good = TransportKeyAnswer();
  Bytes truncated(good.begin(), good.end() - 1);
  // A 2048-bit modulus: the block has the size of a 1024-bit one.
  Bytes wide = {0x00, 0x03, 0x01, 0x00, 0x01, 0x00, 0x00, 0x01, 0x00};
  // The numbers come least significant byte first, so byte 255 is the top one. 0xC1 has its high
  // bit set, which makes the modulus a full 2048 bits long.
  for (int i = 0; i < 256; ++i) wide.push_back(static_cast<unsigned char>(i == 255 ? 0xC1 : i * 13 + 1));
  RsaPublicKeyBytes wideKey;
  // The wide key parses without trouble, which shows that its refusal below is about the size and
  // not about a malformed answer.
  ASSERT_TRUE(ParseTransportKey(wide, &wideKey));
  ASSERT_EQ(256u, wideKey.modulus.size());
  const Case cases[] = {{"truncated answer", truncated}, {"2048-bit modulus", wide}};
  for (const Case& c : cases) {
    CScriptedDevice device;
    MakeWrappedMode(device);
    InitRecord record("12345678", "87654321");
    device.Answer(0x9000, c.answer);
    EXPECT_EQ(CKR_ARGUMENTS_BAD, device.InitApplication(record.bytes, 0)) << c.name;
    EXPECT_EQ(1u, device.sent.size()) << c.name;  // nothing after the key
  }

  CScriptedDevice device;
  MakeWrappedMode(device);
  InitRecord record("12345678", "87654321");
  device.Answer(0x9000, TransportKeyAnswer());
  // The challenge masks the data in groups of eight, so a 4-byte one is a device error, and the
  // initialisation command is not sent.
  device.Answer(0x9000, Bytes(4, 0x55));  // a challenge of 4 bytes
  EXPECT_EQ(CKR_DEVICE_ERROR, device.InitApplication(record.bytes, 0));
  EXPECT_EQ(2u, device.sent.size());

  // PIN data longer than the block takes.
  CScriptedDevice longPin;
  MakeWrappedMode(longPin);
  // 16 + 2 + 108 = 126 data bytes, and the three fixed bytes of the block make 129, one more than
  // 128 even with no FF padding at all.
  InitRecord longRecord(std::string(108, '1').c_str(), "87654321");
  longPin.Answer(0x9000, TransportKeyAnswer());
  EXPECT_EQ(CKR_ARGUMENTS_BAD, longPin.InitApplication(longRecord.bytes, 0));
  // The length is checked once the key is known and before a challenge is fetched.
  EXPECT_EQ(1u, longPin.sent.size());
}

// Status 9001 means that the token waits for its button, so the owner is asked and its answer
// decides. Other statuses are mapped directly, without asking.
TEST(InitApplicationTest, ConfirmationOnTheToken) {
  struct Case {
    const char* name;
    uint16_t sw;             // the token's answer to the initialisation
    CK_RV confirmResult;     // what the press-to-confirm wait answers
    uint16_t confirmedSw;    // the status word it hands back
    CK_RV rv;
    size_t confirmations;
    bool selectsAgain;
  };
  // In the two rows with no confirmation the fake owner would answer CKR_OK with 9000, so a
  // needless question would turn their result into CKR_OK. Only a cancel by the user selects the
  // application again; a token that stopped waiting by itself gets no further command.
  const Case cases[] = {
      {"confirmed", 0x9001, CKR_OK, 0x9000, CKR_OK, 1, false},
      {"confirmed, then refused", 0x9001, CKR_OK, 0x6A80, CKR_DEVICE_ERROR, 1, false},
      {"cancelled", 0x9001, CKR_CANCEL, 0x9000, CKR_CANCEL, 1, true},
      {"token stopped waiting", 0x9001, CKR_VO_CONFIRM_TIMEOUT, 0x9000, CKR_VO_CONFIRM_TIMEOUT, 1,
       false},
      {"not initialised", 0x6F89, CKR_OK, 0x9000, CKR_CANCEL, 0, false},
      {"gave up waiting", 0x6F87, CKR_OK, 0x9000, CKR_VO_CONFIRM_TIMEOUT, 0, false},
  };
  for (const Case& c : cases) {
    FakeTokenOwner owner;
    owner.confirmResult = c.confirmResult;
    owner.confirmStatusWord = c.confirmedSw;
    CScriptedDevice device(&owner);
    MakeMacMode(device);
    InitRecord record("12345678", "87654321");
    device.Answer(c.sw);
    EXPECT_EQ(c.rv, device.InitApplication(record.bytes, 0)) << c.name;
    // ASSERT and not EXPECT, because the lines below index the first confirmation.
    ASSERT_EQ(c.confirmations, owner.confirmations.size()) << c.name;
    if (c.confirmations == 1) {
      EXPECT_EQ("set user pin", owner.confirmations[0].text) << c.name;
      // No display command has run on this device, so this is the language it starts with.
      EXPECT_EQ(2052u, owner.confirmations[0].languageId) << c.name;
      EXPECT_EQ(device.DialogContext(), owner.confirmations[0].context) << c.name;
      // Without this line the comparison above would also pass if both contexts were null.
      ASSERT_NE(nullptr, device.DialogContext());
    }
    // Two PINs of eight characters: 16 + (2 + 8) + (2 + 8) = 36.
    Headers expected = {"843E0000 Lc36 Le0"};
    if (c.selectsAgain) expected.push_back("00A40400 Lc16 Le0");
    EXPECT_EQ(expected, device.Headers()) << c.name;
  }
}

// The context is made with the device and released with it. A slot that keeps the pointer may use
// it only while the device exists.
TEST(DeviceObjectTest, KeepsOneDialogContextForItsLife) {
  FakeTokenOwner owner;
  {
    // The inner scope ends the device's life before the owner's, so the release can be counted
    // afterwards.
    CScriptedDevice device(&owner);
    EXPECT_EQ(1, owner.contextsMade);
    ASSERT_NE(nullptr, device.DialogContext());
    EXPECT_EQ(&device, device.DialogContext()->device);
    EXPECT_EQ(0, owner.contextsFreed);
  }
  EXPECT_EQ(1, owner.contextsFreed);

  // Without a slot there is nobody to ask for the button.
  CScriptedDevice alone;
  EXPECT_EQ(nullptr, alone.DialogContext());
  MakeMacMode(alone);
  InitRecord record("12345678", "87654321");
  // The token asks for its button, but a device made without an owner cannot pass that on. The
  // call has to end with an error and not wait.
  alone.Answer(0x9001);
  EXPECT_EQ(CKR_FUNCTION_FAILED, alone.InitApplication(record.bytes, 0));
}

// A length that differs from the one asked for counts as a failure even with status 9000, so a
// caller does not take a partly filled identity for a real one.
TEST(DeviceIdentityTest, AnswersMustHaveTheirFullLength) {
  struct Case {
    const char* name;
    uint16_t sw;
    Bytes answer;
    CK_RV rv;
  };
  const Case idCases[] = {
      {"id", 0x9000, {0x07, 0x81, 0x00, 0x00}, CKR_OK},
      {"two bytes", 0x9000, {0x07, 0x81}, CKR_DEVICE_ERROR},
      {"not serialisable", 0xFFFE, {}, CKR_ARGUMENTS_BAD},
      {"transport failed", 0xFFFF, {}, CKR_DEVICE_ERROR},
      {"gave up waiting", 0x6F87, {}, CKR_VO_CONFIRM_TIMEOUT},
      {"other", 0x6A82, {}, CKR_DEVICE_ERROR},
      {"too long", 0x9000, {1, 2, 3, 4, 5}, CKR_DEVICE_ERROR},
  };
  for (const Case& c : idCases) {
    CScriptedDevice device;
    device.Answer(c.sw, c.answer);
    // The id has four bytes; the fifth is a guard that must keep its 0x5A, also when the token
    // sends five bytes.
    unsigned char id[5] = {0, 0, 0, 0, 0x5A};
    EXPECT_EQ(c.rv, device.GetDeviceId(id)) << c.name;
    // On failure the four bytes become FF. The buffer starts with zeros, so this shows that
    // GetDeviceId writes them itself and does not just leave the caller's content.
    Bytes expected = c.rv == CKR_OK ? c.answer : Bytes(4, 0xFF);
    expected.push_back(0x5A);
    EXPECT_EQ(expected, Bytes(id, id + 5)) << c.name;
    EXPECT_EQ(Headers({"80FC0200 Lc0 Le4"}), device.Headers()) << c.name;
  }

  const Case serialCases[] = {
      {"serial", 0x9000, {1, 2, 3, 4, 5, 6, 7, 8}, CKR_OK},
      {"seven bytes", 0x9000, {1, 2, 3, 4, 5, 6, 7}, CKR_DEVICE_ERROR},
      {"gave up waiting", 0x6F87, {}, CKR_VO_CONFIRM_TIMEOUT},
  };
  for (const Case& c : serialCases) {
    CScriptedDevice device;
    device.Answer(c.sw, c.answer);
    unsigned char serial[8] = {};
    EXPECT_EQ(c.rv, device.GetHardwareSerial(serial)) << c.name;
    // The buffer's content after a failed serial read is left open here, unlike that of the id.
    if (c.rv == CKR_OK) {
      EXPECT_EQ(c.answer, Bytes(serial, serial + 8));
    }
    EXPECT_EQ(Headers({"80EA0000 Lc0 Le8"}), device.Headers()) << c.name;
  }
}

TEST(GenerateRandomTest, GroupsOfEightAndTheRest) {
  CScriptedDevice device;
  device.Answer(0x9000, Bytes(8, 0x11));
  device.Answer(0x9000, Bytes(8, 0x22));
  device.Answer(0x9000, Bytes(4, 0x33));
  // One byte more than the 20 requested: the last zero has to survive, which catches a write past
  // the end.
  Bytes out(21, 0);
  ASSERT_EQ(CKR_OK, device.GenerateRandom(out.data(), 20));
  // 20 = 8 + 8 + 4, so the last challenge asks for the rest only and not for a full group.
  EXPECT_EQ(Headers({"00840000 Lc0 Le8", "00840000 Lc0 Le8", "00840000 Lc0 Le4"}),
            device.Headers());
  EXPECT_EQ(Concat({Bytes(8, 0x11), Bytes(8, 0x22), Bytes(4, 0x33), Bytes{0}}), out);

  CScriptedDevice sixteen;
  sixteen.Answer(0x9000, Bytes(8, 1));
  sixteen.Answer(0x9000, Bytes(8, 2));
  ASSERT_EQ(CKR_OK, sixteen.GenerateRandom(out.data(), 16));
  // An exact multiple of eight must not be followed by a third command for zero bytes.
  EXPECT_EQ(2u, sixteen.sent.size());

  CScriptedDevice none;
  EXPECT_EQ(CKR_OK, none.GenerateRandom(out.data(), 0));
  EXPECT_TRUE(none.sent.empty());

  // A short answer would leave bytes of the buffer that are not random.
  CScriptedDevice shortAnswer;
  shortAnswer.Answer(0x9000, Bytes(6, 1));
  EXPECT_EQ(CKR_DEVICE_ERROR, shortAnswer.GenerateRandom(out.data(), 16));
  // The first short answer ends the call, although eight more bytes were still wanted.
  EXPECT_EQ(1u, shortAnswer.sent.size());

  CScriptedDevice timedOut;
  timedOut.Answer(0x6F87);
  EXPECT_EQ(CKR_VO_CONFIRM_TIMEOUT, timedOut.GenerateRandom(out.data(), 16));
}

TEST(DeviceInfoBlockTest, VersionFromByteSevenOfAWholeAnswer) {
  Bytes block(17, 0xB0);
  // The high half of the byte is the major version and the low half the minor one: 0x21 gives 2
  // and 1.
  block[7] = 0x21;
  CScriptedDevice device;
  device.Answer(0x9000, block);
  unsigned char version[2] = {9, 9};
  Bytes out(17, 0);
  ASSERT_EQ(CKR_OK, device.ReadDeviceInfoBlock(version, out.data(), 17));
  EXPECT_EQ(2, version[0]);
  EXPECT_EQ(1, version[1]);
  EXPECT_EQ(block, out);
  EXPECT_EQ(Headers({"80FC0300 Lc0 Le17"}), device.Headers());
  // The room offered to the transport is larger than the 17 bytes asked for, and it does not
  // depend on the caller's buffer.
  EXPECT_EQ(100u, device.sent[0].room);

  // A block that does not fit is not copied.
  CScriptedDevice small;
  small.Answer(0x9000, block);
  Bytes untouched(16, 0x44);
  // The call still succeeds with 16 bytes of room, because the version is taken from the whole
  // answer. A caller cannot tell from CKR_OK alone that the block was copied.
  ASSERT_EQ(CKR_OK, small.ReadDeviceInfoBlock(version, untouched.data(), 16));
  EXPECT_EQ(Bytes(16, 0x44), untouched);

  struct Case {
    const char* name;
    uint16_t sw;
    Bytes answer;
  };
  // Seven bytes end at index 6, just short of the version. Giving up waiting is a plain device
  // error here, where other commands report a confirmation timeout.
  const Case failures[] = {
      {"answer without byte 7", 0x9000, Bytes(7, 0x21)},
      {"other status", 0x6A82, {}},
      {"gave up waiting", 0x6F87, {}},
  };
  for (const Case& c : failures) {
    CScriptedDevice failing;
    failing.Answer(c.sw, c.answer);
    // The 9s show that a failed read leaves the caller's version as it was.
    unsigned char kept[2] = {9, 9};
    EXPECT_EQ(CKR_DEVICE_ERROR, failing.ReadDeviceInfoBlock(kept, nullptr, 0)) << c.name;
    EXPECT_EQ(9, kept[0]) << c.name;
    EXPECT_EQ(9, kept[1]) << c.name;
  }
}

// One row of the parser table: the caller's raw bytes and key arguments, then the result and the
// command that should reach the token.
struct RawCase {
  const char* name;
  Bytes command;
  uint8_t mode;
  bool withKey;
  CK_ULONG keyLength;
  CK_RV rv;
  std::string header;  // empty: nothing sent
  size_t dataLength;
};

// The test framework picks this up for its failure messages, which then show the row's name and
// not a dump of its bytes.
void PrintTo(const RawCase& c, std::ostream* os) { *os << c.name; }

class TransmitRawParse : public ::testing::TestWithParam<RawCase> {};

TEST_P(TransmitRawParse, ReadsTheCallersCommand) {
  const RawCase& c = GetParam();
  CScriptedDevice device;
  device.Answer(0x9000, Bytes(8, 0x77));
  // Larger than the longest key length in the table, so the 264-byte row has real memory behind
  // it.
  unsigned char key[300];
  memset(key, 0x42, sizeof key);
  unsigned char answer[16];
  // Goes in as the room of 16 and comes back as the 8 bytes received.
  CK_ULONG answerLength = sizeof answer;
  EXPECT_EQ(c.rv, device.TransmitRaw(c.command.data(), c.command.size(), answer, &answerLength,
                                     c.mode, c.withKey ? key : nullptr, c.keyLength));
  // A refused command must not reach the token. Returning here also keeps the lines below from
  // indexing an empty list.
  if (c.header.empty()) {
    EXPECT_TRUE(device.sent.empty());
    return;
  }
  ASSERT_EQ(1u, device.sent.size());
  EXPECT_EQ(c.header, device.sent[0].Header());
  EXPECT_EQ(c.dataLength, device.sent[0].command.data.size());
  EXPECT_EQ(c.mode, device.sent[0].mode);
  EXPECT_EQ(8u, answerLength);
}

// Appends dataLength counting bytes, which wrap after 255, and then the tail, where a row puts its
// Le bytes or surplus ones.
Bytes Raw(const std::string& head, size_t dataLength, const Bytes& tail = {}) {
  Bytes command = Hex(head);
  for (size_t i = 0; i < dataLength; ++i) command.push_back(static_cast<unsigned char>(i));
  command.insert(command.end(), tail.begin(), tail.end());
  return command;
}

// After four header bytes comes a length in one, two or three bytes: 01 2C and 00 01 2C both mean
// 300. What follows the data is Le, at most three bytes, so 00 01 00 asks for 256. A lone fifth
// byte of 8 is a length without data and is refused. 80D6000101 with 300 bytes fits no form: a
// length of 1 would leave 299 bytes over. Mode 1 needs a key whose length fits one byte; 264 cut
// to a byte would pass for 8.
INSTANTIATE_TEST_SUITE_P(
    Table, TransmitRawParse,
    ::testing::Values(
        RawCase{"ChallengeWithLcZeroAndLe", Hex("008400000008"), 0, false, 0, CKR_OK,
                "00840000 Lc0 Le8", 0},
        RawCase{"FiveBytesWithLength", Hex("0084000008"), 0, false, 0, CKR_ARGUMENTS_BAD, "", 0},
        RawCase{"FiveBytesWithout", Hex("0084000000"), 0, false, 0, CKR_OK, "00840000 Lc0 Le0", 0},
        RawCase{"HeaderOnly", Hex("80CA0000"), 0, false, 0, CKR_OK, "80CA0000 Lc0 Le0", 0},
        RawCase{"TooShort", Hex("008400"), 0, false, 0, CKR_ARGUMENTS_BAD, "", 0},
        RawCase{"ThreeByteLength", Raw("80D6000000012C", 300), 0, false, 0, CKR_OK,
                "80D60000 Lc300 Le0", 300},
        RawCase{"TwoByteLength", Raw("80D60000012C", 300), 0, false, 0, CKR_OK,
                "80D60000 Lc300 Le0", 300},
        RawCase{"ShortLengthWithLe", Raw("80D6000005", 5, {0x10}), 0, false, 0, CKR_OK,
                "80D60000 Lc5 Le16", 5},
        RawCase{"ThreeByteLe", Raw("80D6000005", 5, {0x00, 0x01, 0x00}), 0, false, 0, CKR_OK,
                "80D60000 Lc5 Le256", 5},
        RawCase{"FourBytesAfterTheData", Raw("80D6000005", 5, {1, 2, 3, 4}), 0, false, 0,
                CKR_ARGUMENTS_BAD, "", 0},
        RawCase{"DataShorterThanLc", Raw("80D6000005", 3), 0, false, 0, CKR_ARGUMENTS_BAD, "", 0},
        RawCase{"LongFieldNotInThreeByteForm", Raw("80D6000101", 300), 0, false, 0,
                CKR_ARGUMENTS_BAD, "", 0},
        RawCase{"MacModeWithKey", Raw("84EE000002", 2), 1, true, 8, CKR_OK, "84EE0000 Lc2 Le0", 2},
        RawCase{"MacModeWithoutKey", Raw("84EE000002", 2), 1, false, 8, CKR_ARGUMENTS_BAD, "", 0},
        RawCase{"MacModeKeyLengthZero", Raw("84EE000002", 2), 1, true, 0, CKR_ARGUMENTS_BAD, "", 0},
        RawCase{"KeyLongerThanItsLengthByte", Raw("84EE000002", 2), 1, true, 264,
                CKR_ARGUMENTS_BAD, "", 0},
        RawCase{"UnknownMode", Raw("84EE000002", 2), 3, true, 8, CKR_ARGUMENTS_BAD, "", 0}),
    [](const ::testing::TestParamInfo<RawCase>& info) { return info.param.name; });

TEST(TransmitRawTest, StatusWordsBecomeResults) {
  struct Case {
    uint16_t sw;
    CK_RV rv;
  };
  // Raw commands have no confirmation step, so 9001 is an error here and the owner is not asked.
  // FFFE stands apart from FFFF and FFFD: it is blamed on the caller's arguments.
  const Case cases[] = {{0x9000, CKR_OK},
                        {0x6F87, CKR_VO_CONFIRM_TIMEOUT},
                        {0x6A82, CKR_DEVICE_ERROR},
                        {0x9001, CKR_DEVICE_ERROR},
                        {0xFFFF, CKR_DEVICE_ERROR},
                        {0xFFFE, CKR_ARGUMENTS_BAD},
                        {0xFFFD, CKR_DEVICE_ERROR}};
  for (const Case& c : cases) {
    CScriptedDevice device;
    // Two data bytes come with the failing statuses too, so the result has to follow the status
    // and not the presence of data.
    device.Answer(c.sw, {0x01, 0x02});
    Bytes command = Hex("80CA0000");
    unsigned char answer[8];
    CK_ULONG answerLength = sizeof answer;
    EXPECT_EQ(c.rv, device.TransmitRaw(command.data(), command.size(), answer, &answerLength,
                                       0, nullptr, 0))
        << std::hex << c.sw;
  }
}

TEST(EraseTokenTest, ErasesUnderTheEraseMacWhateverTheSelectAnswers) {
  struct Case {
    const char* name;
    uint16_t selectSw;
    uint16_t eraseSw;
    CK_RV rv;
    size_t sent;
  };
  // A SELECT that fails with an ordinary status is ignored and the erase goes ahead. Only giving
  // up waiting ends the sequence there, with its own result; the same status from the erase
  // becomes a general error.
  const Case cases[] = {
      {"erased", 0x9000, 0x9000, CKR_OK, 2},
      {"master file not found", 0x6A82, 0x9000, CKR_OK, 2},
      {"MAC refused", 0x9000, 0x6988, CKR_GENERAL_ERROR, 2},
      {"erase gave up waiting", 0x9000, 0x6F87, CKR_GENERAL_ERROR, 2},
      {"select gave up waiting", 0x6F87, 0x9000, CKR_VO_CONFIRM_TIMEOUT, 1},
  };
  for (const Case& c : cases) {
    CScriptedDevice device;
    device.Answer(c.selectSw);
    // Queued for the last row as well, where a count of 1 shows that it was left unused.
    device.Answer(c.eraseSw);
    const unsigned char digest[16] = {};
    EXPECT_EQ(c.rv, device.EraseToken(digest, 16)) << c.name;
    ASSERT_EQ(c.sent, device.sent.size()) << c.name;
    EXPECT_EQ("00A40000 Lc2 Le0", device.sent[0].Header());
    EXPECT_EQ(Bytes({0x3F, 0x00}), device.sent[0].command.data);
    if (c.sent == 2) {
      EXPECT_EQ("84EE0000 Lc2 Le2", device.sent[1].Header());
      EXPECT_EQ(Bytes({0x3F, 0x00}), device.sent[1].command.data);
      EXPECT_EQ(kSmMac, device.sent[1].mode);
      // Eight bytes of key here, against the sixteen of the application MAC.
      EXPECT_EQ(Bytes(kEraseMacKey, kEraseMacKey + 8), device.sent[1].key);
    }
  }
}

TEST(SelectApplicationTest, AnAbsentApplicationIsNotRecognised) {
  struct Case {
    uint16_t sw;
    CK_RV rv;
  };
  // A transport failure also reads as an unrecognised token here, while most commands in these
  // tests call it a device error. Giving up waiting keeps its own result.
  for (const Case& c : {Case{0x9000, CKR_OK}, Case{0x6A82, CKR_TOKEN_NOT_RECOGNIZED},
                        Case{0xFFFF, CKR_TOKEN_NOT_RECOGNIZED}, Case{0x6F87, CKR_VO_CONFIRM_TIMEOUT}}) {
    CScriptedDevice device;
    device.Answer(c.sw);
    EXPECT_EQ(c.rv, device.SelectApplication(kVendorApplicationName, 16)) << std::hex << c.sw;
    EXPECT_EQ(Headers({"00A40400 Lc16 Le0"}), device.Headers());
  }
  CScriptedDevice device;
  EXPECT_EQ(CKR_ARGUMENTS_BAD, device.SelectApplication(nullptr, 16));
  EXPECT_TRUE(device.sent.empty());
}

// The low byte of a 61xx status is the Le of the next GET RESPONSE. The chain must end on no
// progress, on a full buffer and after a bounded number of steps, since the token decides how long
// it goes on announcing more.
TEST(GetResponseChainTest, CollectsTheRestOfAnAnswerAndEnds) {
  // 100 bytes came with 61 10; GET RESPONSE with Le 0x10 brings 16 more.
  CScriptedDevice device;
  device.Answer(0x9000, Bytes(16, 0xBB));
  Bytes answer(256, 0xAA);
  // Goes in as the bytes already held and comes out as the new total, so the rest is appended at
  // offset 100.
  CK_ULONG received = 100;
  EXPECT_EQ(0x9000, device.GetResponseChain(0x6110, answer.data(), answer.size(), &received));
  EXPECT_EQ(116u, received);
  EXPECT_EQ(Headers({"00C00000 Lc0 Le16"}), device.Headers());
  EXPECT_EQ(Bytes(16, 0xBB), Bytes(answer.begin() + 100, answer.begin() + 116));
  // What remains of the buffer: 256 - 100 = 156.
  EXPECT_EQ(156u, device.sent[0].room);

  // Not a 61xx status: nothing is sent.
  CScriptedDevice none;
  received = 3;
  EXPECT_EQ(0x6A82, none.GetResponseChain(0x6A82, answer.data(), answer.size(), &received));
  EXPECT_TRUE(none.sent.empty());

  // A token that announces more forever without sending any.
  CScriptedDevice empty;
  for (int i = 0; i < 200; ++i) empty.Answer(0x6108);
  received = 0;
  EXPECT_EQ(kSwTransportFailed, empty.GetResponseChain(0x6108, answer.data(), answer.size(), &received));
  // An answer without data makes no progress, so the first one ends the chain.
  EXPECT_EQ(1u, empty.sent.size());

  // A token that keeps sending until the room is used up.
  CScriptedDevice endless;
  for (int i = 0; i < 200; ++i) endless.Answer(0x6110, Bytes(16, 0xCC));
  received = 0;
  EXPECT_EQ(kSwAnswerTooLong, endless.GetResponseChain(0x6110, answer.data(), answer.size(), &received));
  EXPECT_EQ(256u, received);
  // 16 answers of 16 bytes fill the 256 exactly. The token then still announces more, which is
  // reported as too long while the bytes received are kept.
  EXPECT_EQ(16u, endless.sent.size());

  // A token that sends a byte at a time for ever is stopped after a bound.
  CScriptedDevice trickle;
  for (int i = 0; i < 200; ++i) trickle.Answer(0x6101, Bytes(1, 0xDD));
  // With one byte per answer neither the check for progress nor the 4000 bytes of room can stop
  // this chain within 200 answers; only a limit on the number of steps can.
  Bytes large(4000);
  received = 0;
  EXPECT_EQ(kSwTransportFailed, trickle.GetResponseChain(0x6101, large.data(), large.size(), &received));
  // Leaves the exact limit open and asks only that the chain ended before the script ran out.
  EXPECT_LT(trickle.sent.size(), 200u);
}

// The device keeps its own copy of the display settings, so that copy may change only after the
// token has accepted the command.
TEST(DisplayCommandsTest, SettingsChangeOnlyWhenTheTokenTookThem) {
  CScriptedDevice device;
  device.Answer(0x9000);
  ASSERT_EQ(CKR_OK, device.SetDisplayCharset("GB18030"));
  EXPECT_EQ(2u, device.GetDisplayCharset());
  EXPECT_EQ(Headers({"80FC1900 Lc1 Le0"}), device.Headers());
  EXPECT_EQ(Bytes({0x02}), device.sent[0].command.data);

  // A refusal with 6A80 is blamed on the argument and 6F00 on the device. Either way the charset
  // stays at 2 from the first call.
  device.Answer(0x6A80);
  EXPECT_EQ(CKR_ARGUMENTS_BAD, device.SetDisplayCharset("UTF-8"));
  device.Answer(0x6F00);
  EXPECT_EQ(CKR_DEVICE_ERROR, device.SetDisplayCharset("GBK"));
  EXPECT_EQ(2u, device.GetDisplayCharset());
  // The count is taken before the unknown name, which has to be refused without a command.
  size_t sent = device.sent.size();
  EXPECT_EQ(CKR_ARGUMENTS_BAD, device.SetDisplayCharset("BIG5"));
  EXPECT_EQ(sent, device.sent.size());

  // Languages the display cannot show become American English.
  CScriptedDevice language;
  language.Answer(0x9000);
  ASSERT_EQ(CKR_OK, language.SetDisplayLanguage("th_TH"));
  EXPECT_EQ(1033u, language.DialogLanguageNow());
  EXPECT_EQ(Bytes({0x00, 0x20}), language.sent[0].command.data);
  EXPECT_EQ("80FC1800 Lc2 Le0", language.sent[0].Header());
  language.Answer(0x9000);
  ASSERT_EQ(CKR_OK, language.SetDisplayLanguage("ja_JP"));
  EXPECT_EQ(1041u, language.DialogLanguageNow());
  EXPECT_EQ(CKR_ARGUMENTS_BAD, language.SetDisplayLanguage("xx_XX"));
  // Two commands for three calls: an unknown locale is refused outright, while a known one the
  // display cannot show is replaced and sent.
  EXPECT_EQ(2u, language.sent.size());

  CScriptedDevice info;
  // Reading the display information sets language and charset together, with no Set call before
  // it. The last of the eight bytes is the 4 that comes back as the charset.
  info.Answer(0x9000, {0x00, 0x01, 0x40, 0x00, 0x00, 0x00, 0x00, 0x04});
  ASSERT_EQ(CKR_OK, info.ReadDisplayInfo());
  EXPECT_EQ(1041u, info.DialogLanguageNow());
  EXPECT_EQ(4u, info.GetDisplayCharset());
  EXPECT_EQ(Headers({"80FC2000 Lc0 Le8"}), info.Headers());
  // Three bytes are too few, and the settings from the good answer before have to stay.
  info.Answer(0x9000, {0x00, 0x01, 0x20});
  EXPECT_EQ(CKR_DEVICE_ERROR, info.ReadDisplayInfo());
  EXPECT_EQ(4u, info.GetDisplayCharset());
}

TEST(VendorCommandsTest, DataAndParametersAreChecked) {
  CScriptedDevice device;
  const unsigned char b[2] = {0xB0, 0xB1};
  const unsigned char data[78] = {0xD1, 0xD2, 0xD3};
  device.Answer(0x9000);
  ASSERT_EQ(CKR_OK, device.WriteVendorData(b, data, 3));
  EXPECT_EQ(Headers({"80524D6B Lc6 Le0"}), device.Headers());
  // The two caller bytes, a length byte and the data: 2 + 1 + 3 = 6, the Lc of the header.
  EXPECT_EQ(Bytes({0xB0, 0xB1, 0x03, 0xD1, 0xD2, 0xD3}), device.sent[0].command.data);
  device.Answer(0x6F87);
  EXPECT_EQ(CKR_VO_CONFIRM_TIMEOUT, device.WriteVendorData(b, data, 3));
  // The array really has 78 bytes, so this refusal is about the length the command accepts and not
  // about the memory behind the pointer.
  EXPECT_EQ(CKR_ARGUMENTS_BAD, device.WriteVendorData(b, data, 78));
  EXPECT_EQ(CKR_ARGUMENTS_BAD, device.WriteVendorData(b, nullptr, 3));
  EXPECT_EQ(2u, device.sent.size());

  CScriptedDevice vendor56;
  EXPECT_EQ(CKR_ARGUMENTS_BAD, vendor56.SendVendor56(0));
  vendor56.Answer(0x9000);
  EXPECT_EQ(CKR_OK, vendor56.SendVendor56(5));
  vendor56.Answer(0x6F87);
  // This command reports giving up waiting as a plain device error, unlike WriteVendorData above.
  EXPECT_EQ(CKR_DEVICE_ERROR, vendor56.SendVendor56(5));
  EXPECT_EQ(Headers({"80560500 Lc0 Le0", "80560500 Lc0 Le0"}), vendor56.Headers());

  char model[14];
  // Filling with '#' shows how far GetModel writes: 13 characters and no terminating zero, so the
  // 14th byte is still '#'. Callers must not treat the result as a C string.
  memset(model, '#', sizeof model);
  ASSERT_EQ(CKR_OK, device.GetModel(model));
  EXPECT_EQ("Tolvenaro4200#", std::string(model, 14));

  EXPECT_EQ(CKR_FUNCTION_NOT_SUPPORTED, device.Reserved7());
  EXPECT_EQ(CKR_OK, device.Reserved20(0, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(CKR_OK, device.Reserved42());
  EXPECT_EQ(CKR_OK, device.Reserved47());
  EXPECT_EQ(CKR_OK, device.Reserved49());
  EXPECT_EQ(CKR_DEVICE_ERROR, device.Reserved70(0));
  EXPECT_EQ(2u, device.sent.size());  // none of them sends anything
}

// InitMechanisms asks for each vendor cipher and then reads the information block. A cipher's four
// rows go into the table as soon as its probe succeeds, so rows can be there although the call as
// a whole failed.
TEST(MechanismTableTest, VendorCipherRowsFollowTheProbes) {
  struct Probe {
    uint16_t sw;
    Bytes answer;
  };
  struct Case {
    const char* name;
    Probe ssf33, scb2;
    uint16_t infoSw;
    CK_RV rv;
    size_t sent;
    bool hasSsf33, hasScb2;
  };
  const Probe has = {0x9000, {0x00}};
  // A cipher counts as present only with status 9000 and exactly one answer byte of 00. Other
  // answers mean that it is absent and the run goes on, even for 6F87; a transport failure ends
  // it. In the last two rows the ciphers found before the failure stay listed.
  const Case cases[] = {
      {"both ciphers", has, has, 0x9000, CKR_OK, 3, true, true},
      {"answer byte 01", {0x9000, {0x01}}, has, 0x9000, CKR_OK, 3, false, true},
      {"vendor status", {0x9090, {}}, has, 0x9000, CKR_OK, 3, false, true},
      {"two answer bytes", has, {0x9000, {0x00, 0x00}}, 0x9000, CKR_OK, 3, true, false},
      {"probe gave up waiting", {0x6F87, {}}, has, 0x9000, CKR_OK, 3, false, true},
      {"first probe failed", {0xFFFF, {}}, has, 0x9000, CKR_DEVICE_ERROR, 1, false, false},
      {"second probe failed", has, {0xFFFF, {}}, 0x9000, CKR_DEVICE_ERROR, 2, true, false},
      {"information failed", has, has, 0x6A82, CKR_DEVICE_ERROR, 3, true, true},
  };
  for (const Case& c : cases) {
    CScriptedDevice device;
    device.Answer(c.ssf33.sw, c.ssf33.answer);
    device.Answer(c.scb2.sw, c.scb2.answer);
    device.Answer(c.infoSw, Bytes(17, 0x21));
    EXPECT_EQ(c.rv, device.InitMechanisms()) << c.name;
    Headers expected = {"00400000 Lc0 Le1", "00420000 Lc0 Le1", "80FC0300 Lc0 Le17"};
    // Cuts the full sequence to the commands that a failing case gets to send.
    expected.resize(c.sent);
    EXPECT_EQ(expected, device.Headers()) << c.name;
    CK_ULONG count = 0;
    ASSERT_EQ(CKR_OK, device.GetMechanismList(nullptr, &count));
    // 27 rows do not depend on the probes, and each cipher adds four: one generator and three
    // modes.
    EXPECT_EQ(27u + (c.hasSsf33 ? 4 : 0) + (c.hasScb2 ? 4 : 0), count) << c.name;
    CK_MECHANISM_INFO info;
    EXPECT_EQ(c.hasSsf33, device.GetMechanismInfo(CKM_SSF33_ECB, &info) == CKR_OK) << c.name;
    EXPECT_EQ(c.hasScb2, device.GetMechanismInfo(CKM_SCB2_CBC_PAD, &info) == CKR_OK) << c.name;
  }

  CScriptedDevice device;
  device.Answer(0x9000, {0x00});
  device.Answer(0x9000, {0x00});
  device.Answer(0x9000, Bytes(17, 0x21));
  ASSERT_EQ(CKR_OK, device.InitMechanisms());
  // One byte is asked for, but the room is 256, so an answer of two bytes can arrive and be
  // recognised as wrong.
  EXPECT_EQ(256u, device.sent[0].room);
  struct Row {
    CK_MECHANISM_TYPE type;
    CK_ULONG min, max;
    // 0x8001 is hardware plus generate. 0x60301 is hardware (1), encrypt (0x100), decrypt (0x200),
    // wrap (0x20000) and unwrap (0x40000).
    CK_FLAGS flags;
  };
  // The generators make secret keys, sized in bytes as their ciphers.
  const Row rows[] = {{CKM_SSF33_KEY_GEN, 16, 16, 0x8001}, {CKM_SSF33_CBC, 16, 16, 0x60301},
                      {CKM_SSF33_ECB, 16, 16, 0x60301},    {CKM_SSF33_CBC_PAD, 16, 16, 0x60301},
                      {CKM_SCB2_KEY_GEN, 32, 32, 0x8001},  {CKM_SCB2_CBC, 32, 32, 0x60301},
                      {CKM_SCB2_ECB, 32, 32, 0x60301},     {CKM_SCB2_CBC_PAD, 32, 32, 0x60301}};
  for (const Row& row : rows) {
    CK_MECHANISM_INFO info = {};
    ASSERT_EQ(CKR_OK, device.GetMechanismInfo(row.type, &info)) << std::hex << row.type;
    EXPECT_EQ(row.min, info.ulMinKeySize);
    EXPECT_EQ(row.max, info.ulMaxKeySize);
    EXPECT_EQ(row.flags, info.flags);
    EXPECT_TRUE(device.IsMechanismInHardware(row.type));
  }
  // Probed again, the table does not grow.
  device.Answer(0x9000, {0x00});
  device.Answer(0x9000, {0x00});
  device.Answer(0x9000, Bytes(17, 0x21));
  ASSERT_EQ(CKR_OK, device.InitMechanisms());
  CK_ULONG count = 0;
  ASSERT_EQ(CKR_OK, device.GetMechanismList(nullptr, &count));
  // 27 + 4 + 4, the same as after one run: a second run must not append the vendor rows again.
  EXPECT_EQ(35u, count);
}

}  // namespace

namespace {

// A key's answer in the transport-key layout: numbers least significant
// byte first.
Bytes KeyAnswer(const RsaPrivateKeyBytes& key) {
  // The exponent length takes two bytes and the modulus length four, both most significant byte
  // first, unlike the numbers. Only the last byte of each is filled in, so the key's modulus must
  // stay below 256 bytes; the 1024-bit key used here has 128.
  Bytes answer = {0x00, static_cast<unsigned char>(key.publicExponent.size())};
  // The key structure holds its numbers most significant byte first, so reverse iterators turn
  // them round.
  answer.insert(answer.end(), key.publicExponent.rbegin(), key.publicExponent.rend());
  answer.insert(answer.end(), {0x00, 0x00, 0x00, static_cast<unsigned char>(key.modulus.size())});
  answer.insert(answer.end(), key.modulus.rbegin(), key.modulus.rend());
  return answer;
}

// The wrapped block the token deciphers: the data masked with the challenge.
Bytes Unwrapped(const RsaPrivateKeyBytes& key, const unsigned char* cryptogram) {
  Bytes block(128);
  // A failure comes back as an empty block, which the caller's check for 128 bytes catches.
  if (RsaPrivateOperation(key, cryptogram, 128, block.data()) != kRsaOk) return {};
  return block;
}

// Preparing an RSA key is work that should be done once and reused until another transport key
// arrives. A cached key that outlived the change would wrap the PIN for the wrong token key, so
// the cryptograms are deciphered as well as counted.
TEST(WrapPinTest, TheTransportKeyIsMadeReadyOncePerKey) {
  CScriptedDevice device;
  MakeWrappedMode(device);
  const Bytes challenge = {1, 2, 3, 4, 5, 6, 7, 8};
  const Bytes pin = Text("12345678");
  RsaPrivateKeyBytes other;
  // Made before the counter is first read, so that generating the key cannot disturb the
  // difference.
  ASSERT_TRUE(RsaGenerateKey(1024, &other));
  // Three logins under the token's key, then two under another one (a new
  // application); the blocks are read once the counting is done.
  std::vector<Bytes> cryptograms;
  // Each wrap takes a fresh challenge, while the key comes from the last FetchTransportKeyAnswer.
  // A failing ASSERT leaves only this lambda; the check for five cryptograms below notices a
  // missing one.
  auto wrap = [&] {
    unsigned char cryptogram[128];
    CK_ULONG length = 0;
    device.Answer(0x9000, challenge);
    ASSERT_EQ(CKR_OK, device.WrapPin(pin.data(), pin.size(), cryptogram, &length));
    cryptograms.emplace_back(cryptogram, cryptogram + length);
  };
  device.Answer(0x9000, TransportKeyAnswer());
  ASSERT_EQ(CKR_OK, device.FetchTransportKeyAnswer());
  // The counter is not tied to this device and may already have moved, so only differences from
  // this value are compared.
  const size_t before = RsaKeysPrepared();
  for (int login = 0; login < 3; ++login) wrap();
  EXPECT_EQ(before + 1, RsaKeysPrepared()) << "one preparation for three wraps";
  device.Answer(0x9000, KeyAnswer(other));
  ASSERT_EQ(CKR_OK, device.FetchTransportKeyAnswer());
  for (int login = 0; login < 2; ++login) wrap();
  // One more preparation for the second key, shared by its two wraps.
  EXPECT_EQ(before + 2, RsaKeysPrepared());

  ASSERT_EQ(5u, cryptograms.size());
  for (size_t i = 0; i < cryptograms.size(); ++i) {
    // The first three blocks belong to the token's key and the last two to the other one.
    const Bytes block = Unwrapped(i < 3 ? TransportPrivateKey() : other, cryptograms[i].data());
    ASSERT_EQ(128u, block.size()) << i;
    EXPECT_EQ(0x01, block[1]) << i;
    // The eight PIN bytes end the 128-byte block, so they start at 128 - 8 = 120. The first is '1'
    // masked with 1: 0x31 ^ 0x01 = 0x30.
    for (size_t at = 0; at < pin.size(); ++at)
      EXPECT_EQ(pin[at] ^ challenge[at], block[120 + at]) << i;
  }
}

}  // namespace
