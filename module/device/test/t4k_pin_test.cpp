// The PIN commands against a scripted token: what goes out, how every
// answer maps to a result and to the PIN-state flags, and the
// press-to-confirm wait the token may ask for.
#include <gtest/gtest.h>

#include <cstring>

#include "fake_token_owner.h"
#include "rsa.h"
#include "scripted_device.h"
#include "sim_transport_key.h"

namespace {

using Headers = std::vector<std::string>;

// Doubles as the answer to the 8-byte challenge command and as the mask that Unwrap XORs off the
// recovered data.
const Bytes kChallenge = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87};
// The three user flags as one group. An accepted user PIN clears them together, and flags outside
// the group must come through unchanged.
constexpr CK_FLAGS kUserFlags = CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED;

// Takes the length from strlen, so the closing zero stays out and size() is the PIN length.
Bytes Text(const char* text) { return Bytes(text, text + strlen(text)); }

// What the token reads out of a PIN cryptogram: the data behind the
// 00 01 FF.. 00 padding, unmasked with the challenge. Empty when the block
// is not padded that way.
Bytes Unwrap(const Bytes& cryptogram, const Bytes& challenge) {
  // The length is tested first and || stops there, so the private operation cannot read past a
  // cryptogram shorter than 128 bytes.
  Bytes block(128);
  if (cryptogram.size() != 128 ||
      RsaPrivateOperation(TransportPrivateKey(), cryptogram.data(), 128, block.data()) != kRsaOk)
    return {};
  // The leading 00 keeps the block, read as a number, below a modulus whose top byte is not zero.
  // 01 is the PKCS #1 block type with fixed FF filler.
  if (block[0] != 0x00 || block[1] != 0x01) return {};
  size_t at = 2;
  while (at < block.size() && block[at] == 0xFF) ++at;
  // The filler starts at index 2, so stopping below 10 means fewer than the eight FF bytes PKCS #1
  // asks for. The size test must come before block[at], since a block of nothing but FF leaves the
  // index at 128.
  if (at < 10 || at >= block.size() || block[at] != 0x00) return {};
  // The data begins one past the 00 separator. With an 8-byte PIN the separator is at 119 and the
  // data fills 120 to 127.
  Bytes data(block.begin() + static_cast<long>(at + 1), block.end());
  // The mask is counted from the start of the data, not of the block, and starts over after the
  // last challenge byte: with 8 bytes, data[8] meets challenge[0] again.
  for (size_t i = 0; i < data.size(); ++i) data[i] ^= challenge[i % challenge.size()];
  return data;
}

// A device that already holds the transport key answer.
class PinDevice : public CScriptedDevice {
 public:
  // Runs one VerifyPin that fetches the key and then fails at the PIN command. Ending in 6D00
  // rather than 9000 matters: an accepted PIN would leave "x" in the cache, while later tests
  // expect sixteen zero bytes there.
  explicit PinDevice(CTokenOwner* owner = nullptr) : CScriptedDevice(owner) {
    Answer(0x9000, TransportKeyAnswer());
    Answer(0x9000, kChallenge);
    Answer(0x6D00);
    uint16_t sw = 0;
    // Fetches the key; the command answered 6D00 is of no interest.
    VerifyPin(true, 1, reinterpret_cast<const unsigned char*>("x"), 1, &sw);
    // Forgets the commands of the set-up, so in a test sent[0] is the challenge and sent[1] the
    // PIN command.
    sent.clear();
    replies.clear();
  }
};

// Two verifications on one device. The first must send three commands and the second only two,
// because the transport key stays with the device while the challenge is asked for anew.
TEST(VerifyPinTest, FetchesTheKeyOnceAndWrapsEveryPinUnderAFreshChallenge) {
  CScriptedDevice device;
  // The SO flag goes in beside the user flags to show that success clears by group and does not
  // zero the whole word.
  device.SetTokenFlags(kUserFlags | CKF_SO_PIN_LOCKED);
  // Answers are used up in the order they are queued, so they must follow the command order: key,
  // challenge, VERIFY.
  device.Answer(0x9000, TransportKeyAnswer());
  device.Answer(0x9000, kChallenge);
  device.Answer(0x9000);
  uint16_t sw = 0;
  const Bytes pin = Text("12345678");
  ASSERT_EQ(CKR_OK, device.VerifyPin(true, 1, pin.data(), pin.size(), &sw));
  EXPECT_EQ(0x9000, sw);
  // Each header reads as class, instruction, P1 and P2 in hex, then the data length and the
  // expected length in decimal. Lc128 is the one RSA block.
  EXPECT_EQ(Headers({"80E62F01 Lc0 Le0", "00840000 Lc0 Le8", "84200B11 Lc128 Le0"}),
            device.Headers());
  // PIN commands travel in plain mode without a session key, since the PIN itself is already
  // wrapped, and each may take up to 100 seconds.
  for (const auto& sent : device.sent) {
    EXPECT_EQ(kSmPlain, sent.mode);
    EXPECT_TRUE(sent.key.empty());
    EXPECT_EQ(100000u, sent.timeoutMs);
  }
  EXPECT_EQ(300u, device.sent[0].room);
  EXPECT_EQ(8u, device.sent[1].room);
  // An 8-byte PIN: FF up to byte 118, 00 at 119, the masked PIN after it.
  Bytes block(128);
  // Opens the block without Unwrap, which accepts any filler of eight bytes or more; here the
  // exact amount counts.
  ASSERT_EQ(kRsaOk, RsaPrivateOperation(TransportPrivateKey(), device.sent[2].command.data.data(),
                                        128, block.data()));
  // 128 bytes less 00, 01, the separator and 8 PIN bytes leave 117 of filler: 2 + 117 + 1 + 8 =
  // 128.
  EXPECT_EQ(Bytes(117, 0xFF), Bytes(block.begin() + 2, block.begin() + 119));
  EXPECT_EQ(0x00, block[119]);
  EXPECT_EQ(pin, Unwrap(device.sent[2].command.data, kChallenge));
  // Only the user flags change; the PIN is kept.
  EXPECT_EQ(static_cast<CK_FLAGS>(CKF_SO_PIN_LOCKED), device.GetTokenFlags());
  EXPECT_EQ(pin, Bytes(device.CachedPinNow(), device.CachedPinNow() + 8));

  // The key answer is kept; the next cryptogram differs with its challenge.
  device.sent.clear();
  const Bytes other = {1, 2, 3, 4, 5, 6, 7, 8};
  // Only two answers are queued. A second key request would take the challenge as its answer and
  // upset everything after it.
  device.Answer(0x9000, other);
  device.Answer(0x9000);
  ASSERT_EQ(CKR_OK, device.VerifyPin(true, 1, pin.data(), pin.size(), &sw));
  EXPECT_EQ(Headers({"00840000 Lc0 Le8", "84200B11 Lc128 Le0"}), device.Headers());
  // The PIN command is now sent[1], not sent[2], as no key request comes before it.
  EXPECT_EQ(pin, Unwrap(device.sent[1].command.data, other));
}

// Where the refusal happens differs by method: VerifyPin and ChangePin fetch the key before they
// turn the form down, InitPin refuses without sending at all.
TEST(VerifyPinTest, UnsupportedFormsSendNoPinCommand) {
  const Bytes pin = Text("12345678");
  uint16_t sw = 0;
  CScriptedDevice verify;
  verify.Answer(0x9000, TransportKeyAnswer());
  EXPECT_EQ(CKR_FUNCTION_NOT_SUPPORTED, verify.VerifyPin(true, 0, pin.data(), pin.size(), &sw));
  EXPECT_EQ(Headers({"80E62F01 Lc0 Le0"}), verify.Headers());

  // The same PIN is passed as old and new with valid lengths, so the SO user type is the only
  // thing left to refuse.
  CScriptedDevice change;
  change.Answer(0x9000, TransportKeyAnswer());
  EXPECT_EQ(CKR_FUNCTION_NOT_SUPPORTED,
            change.ChangePin(CKU_SO, pin.data(), pin.size(), pin.data(), pin.size(), &sw));
  EXPECT_EQ(Headers({"80E62F01 Lc0 Le0"}), change.Headers());

  CScriptedDevice init;
  std::vector<unsigned char> context;
  EXPECT_EQ(CKR_FUNCTION_NOT_SUPPORTED, init.InitPin(&context, pin.data(), pin.size()));
  EXPECT_TRUE(init.sent.empty());

  // The transport key cannot be fetched: nothing else is sent.
  CScriptedDevice noKey;
  // A failed fetch leaves no key behind, so the second call below asks again. 6F87 becomes the
  // confirm timeout, another refusal such as 6A88 a device error.
  noKey.Answer(0x6F87);
  EXPECT_EQ(CKR_VO_CONFIRM_TIMEOUT, noKey.VerifyPin(true, 1, pin.data(), pin.size(), &sw));
  noKey.Answer(0x6A88);
  EXPECT_EQ(CKR_DEVICE_ERROR, noKey.VerifyPin(true, 1, pin.data(), pin.size(), &sw));
  // One key request per call, and no challenge after either.
  EXPECT_EQ(2u, noKey.sent.size());
}

// Runs each row through VerifyPin and ChangePin. The flags must end the same for both; only 6400
// gives different results, expired for a verification and incorrect for a change.
TEST(VerifyPinTest, StatusWordsBecomeResultsAndPinFlags) {
  struct Case {
    uint16_t sw;
    CK_RV verifyRv;
    CK_RV changeRv;
    // Chosen to differ from the outcome where a flag has to move, so that stale flags show: 63C1
    // starts from locked and must end as low and final try.
    CK_FLAGS before;
    CK_FLAGS after;  // the user flags afterwards
  };
  // final is special to C++ only in certain positions, so it can name a variable here.
  const CK_FLAGS low = CKF_USER_PIN_COUNT_LOW, final = CKF_USER_PIN_FINAL_TRY,
                 locked = CKF_USER_PIN_LOCKED;
  // In 63Cx the last digit is the number of tries left: 0 sets locked, 1 sets low and final try,
  // more sets low, even with ten left (63CA). 63C2 drops locked but leaves final try as it stood.
  // 63C0 still reports a wrong PIN; only 6983 reports a locked one.
  const Case cases[] = {
      {0x9000, CKR_OK, CKR_OK, low | final | locked, 0},
      {0x6400, CKR_PIN_EXPIRED, CKR_PIN_INCORRECT, low, low},
      {0x6983, CKR_PIN_LOCKED, CKR_PIN_LOCKED, low | final, locked},
      {0x63C0, CKR_PIN_INCORRECT, CKR_PIN_INCORRECT, low | final, locked},
      {0x63C1, CKR_PIN_INCORRECT, CKR_PIN_INCORRECT, locked, low | final},
      {0x63C2, CKR_PIN_INCORRECT, CKR_PIN_INCORRECT, locked, low},
      {0x63C2, CKR_PIN_INCORRECT, CKR_PIN_INCORRECT, final, low | final},
      {0x63CA, CKR_PIN_INCORRECT, CKR_PIN_INCORRECT, 0, low},
      {0x6F87, CKR_VO_CONFIRM_TIMEOUT, CKR_VO_CONFIRM_TIMEOUT, low, low},
      // Neither a refused command nor a token that is gone is a wrong PIN.
      {0x6A80, CKR_DEVICE_ERROR, CKR_DEVICE_ERROR, low, low},
      {0x6982, CKR_DEVICE_ERROR, CKR_DEVICE_ERROR, 0, 0},
      {0xFFFF, CKR_DEVICE_ERROR, CKR_DEVICE_ERROR, final, final},
      {0xFFFE, CKR_DEVICE_ERROR, CKR_DEVICE_ERROR, 0, 0},
  };
  const Bytes pin = Text("12345678");
  for (const Case& c : cases) {
    for (bool change : {false, true}) {
      // A new device for each run, because flags and cache carry over between calls.
      PinDevice device;
      // The SO flag is a bystander: the comparison below covers the whole flag word, so touching
      // it fails the row.
      device.SetTokenFlags(c.before | CKF_SO_PIN_FINAL_TRY);
      device.Answer(0x9000, kChallenge);
      device.Answer(c.sw);
      uint16_t sw = 0;
      CK_RV rv = change ? device.ChangePin(CKU_USER, pin.data(), pin.size(), pin.data(),
                                           pin.size(), &sw)
                        : device.VerifyPin(true, 1, pin.data(), pin.size(), &sw);
      EXPECT_EQ(change ? c.changeRv : c.verifyRv, rv) << std::hex << c.sw << " " << change;
      EXPECT_EQ(c.after | CKF_SO_PIN_FINAL_TRY, device.GetTokenFlags())
          << std::hex << c.sw << " " << change;
      // The caller gets the raw status word on failure too, not just the mapped result.
      EXPECT_EQ(c.sw, sw) << std::hex << c.sw;
    }
  }
}

// 9001 in answer to the PIN command starts the wait, which the owner carries out. Its result
// decides first, and only after CKR_OK is the status word it hands back mapped like a direct
// answer.
TEST(VerifyPinTest, OnlyAConfirmedWaitGoesOnWithTheStatusWordOfTheButton) {
  struct Case {
    const char* name;
    CK_RV confirmResult;
    uint16_t confirmedSw;  // what the wait hands back
    CK_RV rv;
  };
  // The rows that fail in the wait carry 9000 on purpose: code that looked at the status word
  // before the result would report success there.
  const Case cases[] = {
      {"confirmed", CKR_OK, 0x9000, CKR_OK},
      {"confirmed, then a wrong PIN", CKR_OK, 0x63C2, CKR_PIN_INCORRECT},
      {"cancelled", CKR_CANCEL, 0x9000, CKR_CANCEL},
      {"token stopped waiting", CKR_VO_CONFIRM_TIMEOUT, 0x9000, CKR_VO_CONFIRM_TIMEOUT},
      {"refused on the token", CKR_PIN_INCORRECT, 0x9000, CKR_PIN_INCORRECT},
      // The poll failed (token removed): the status word from before the
      // wait must not pass for an accepted PIN.
      {"polling failed", CKR_DEVICE_ERROR, 0x9000, CKR_DEVICE_ERROR},
  };
  const Bytes pin = Text("12345678");
  for (const Case& c : cases) {
    for (bool change : {false, true}) {
      FakeTokenOwner owner;
      owner.confirmResult = c.confirmResult;
      owner.confirmStatusWord = c.confirmedSw;
      PinDevice device(&owner);
      device.SetTokenFlags(CKF_USER_PIN_COUNT_LOW);
      device.Answer(0x9000, kChallenge);
      device.Answer(0x9001);
      uint16_t sw = 0;
      CK_RV rv = change ? device.ChangePin(CKU_USER, pin.data(), pin.size(), pin.data(),
                                           pin.size(), &sw)
                        : device.VerifyPin(true, 1, pin.data(), pin.size(), &sw);
      EXPECT_EQ(c.rv, rv) << c.name << " " << change;
      // ASSERT rather than EXPECT, since the next lines index the first confirmation.
      ASSERT_EQ(1u, owner.confirmations.size()) << c.name;
      EXPECT_EQ("change user pin", owner.confirmations[0].text);
      EXPECT_EQ(2052u, owner.confirmations[0].languageId);
      EXPECT_EQ(device.DialogContext(), owner.confirmations[0].context);
      // Challenge and PIN command only. The wait goes through the owner and adds nothing to the
      // device's own command list.
      EXPECT_EQ(2u, device.sent.size()) << c.name;
      // A PIN nobody accepted changes neither the flags nor the cache.
      if (c.rv != CKR_OK && c.confirmResult != CKR_OK) {
        // The row confirmed with 63C2 is left out by the condition above, because there the token
        // did judge the PIN and the flags may move.
        EXPECT_EQ(static_cast<CK_FLAGS>(CKF_USER_PIN_COUNT_LOW), device.GetTokenFlags())
            << c.name;
        EXPECT_EQ(Bytes(16, 0), Bytes(device.CachedPinNow(), device.CachedPinNow() + 16))
            << c.name;
      }
    }
  }
}

// The plain data is length, old PIN, length, new PIN: 1 + 8 + 1 + 10 = 20 bytes. The length bytes
// are masked together with the PINs.
TEST(ChangePinTest, WrapsBothPinsWithTheirLengthsAndKeepsTheCache) {
  PinDevice device;
  device.Answer(0x9000, kChallenge);
  device.Answer(0x9000);
  const Bytes oldPin = Text("12345678"), newPin = Text("abcdefghij");
  uint16_t sw = 0;
  ASSERT_EQ(CKR_OK, device.ChangePin(CKU_USER, oldPin.data(), oldPin.size(), newPin.data(),
                                     newPin.size(), &sw));
  EXPECT_EQ(Headers({"00840000 Lc0 Le8", "84240B11 Lc128 Le0"}), device.Headers());
  Bytes expected = {0x08};
  expected.insert(expected.end(), oldPin.begin(), oldPin.end());
  expected.push_back(0x0A);
  expected.insert(expected.end(), newPin.begin(), newPin.end());
  EXPECT_EQ(expected, Unwrap(device.sent[1].command.data, kChallenge));
  // Unlike an accepted verification, a successful change does not put a PIN in the cache, which is
  // still zero from the set-up.
  EXPECT_EQ(Bytes(16, 0), Bytes(device.CachedPinNow(), device.CachedPinNow() + 16));

  // Two PINs the block cannot carry, and missing PINs: nothing is sent.
  device.sent.clear();
  // With their length bytes two such PINs need 142 bytes, more than the 125 left beside 00, 01 and
  // the separator. One alone, 71 bytes, would fit, so it is the sum that has to be checked.
  const Bytes longPin(70, '7');
  EXPECT_EQ(CKR_ARGUMENTS_BAD, device.ChangePin(CKU_USER, longPin.data(), longPin.size(),
                                                longPin.data(), longPin.size(), &sw));
  EXPECT_EQ(CKR_ARGUMENTS_BAD,
            device.ChangePin(CKU_USER, nullptr, 8, newPin.data(), newPin.size(), &sw));
  EXPECT_EQ(CKR_ARGUMENTS_BAD, device.VerifyPin(true, 1, nullptr, 8, &sw));
  // Arguments are checked before the challenge is requested; no answers were queued for these
  // calls either.
  EXPECT_TRUE(device.sent.empty());
}

TEST(VerifyPinTest, TheCacheKeepsOnlyPinsItCanHoldWhole) {
  PinDevice device;
  // Exactly 16 bytes, the largest PIN the cache takes. It fills the cache completely, leaving no
  // room for a terminator.
  const Bytes shortPin = Text("1234567890123456");
  device.Answer(0x9000, kChallenge);
  device.Answer(0x9000);
  uint16_t sw = 0;
  ASSERT_EQ(CKR_OK, device.VerifyPin(true, 1, shortPin.data(), shortPin.size(), &sw));
  EXPECT_EQ(shortPin, Bytes(device.CachedPinNow(), device.CachedPinNow() + 16));
  // GetCachedPin is given no length, so the caller's buffer has to offer the full 16 bytes.
  unsigned char copy[16];
  ASSERT_EQ(CKR_OK, device.GetCachedPin(copy));
  EXPECT_EQ(shortPin, Bytes(copy, copy + 16));

  // A 20-byte PIN neither overruns the 16-byte cache nor is kept cut short.
  const Bytes longPin = Text("12345678901234567890");
  device.Answer(0x9000, kChallenge);
  device.Answer(0x9000);
  ASSERT_EQ(CKR_OK, device.VerifyPin(true, 1, longPin.data(), longPin.size(), &sw));
  // The token still gets the PIN whole; the cache limit does not shorten what is sent. The last
  // four bytes are masked with the first four challenge bytes.
  EXPECT_EQ(longPin, Unwrap(device.sent.back().command.data, kChallenge));
  // The 16-byte PIN accepted before must be gone too, or the cache would offer a PIN other than
  // the one last verified.
  EXPECT_EQ(Bytes(16, 0), Bytes(device.CachedPinNow(), device.CachedPinNow() + 16));
}

TEST(VerifyPinTest, AWrapTheKeyCannotComputeIsADeviceError) {
  // A 128-byte modulus smaller than every padded block: the library refuses
  // the operation, and its own error code must not leave as a result.
  Bytes modulus(128, 0x00);
  // Modulus and padded block both begin 00 01, so the third byte decides: 00 in the modulus
  // against FF filler in the block makes the block the larger number.
  modulus[1] = 0x01;
  modulus[127] = 0x01;
  CScriptedDevice device;
  device.Answer(0x9000, PublicKeyAnswer({0x01, 0x00, 0x01}, modulus));
  device.Answer(0x9000, kChallenge);
  const Bytes pin = Text("12345678");
  uint16_t sw = 0;
  EXPECT_EQ(CKR_DEVICE_ERROR, device.VerifyPin(true, 1, pin.data(), pin.size(), &sw));
  // The key and the challenge, no VERIFY.
  EXPECT_EQ(Headers({"80E62F01 Lc0 Le0", "00840000 Lc0 Le8"}), device.Headers());
}

// ReadPinCounter hands the byte on undivided. Selector 0 asks with reference 0x11 and selector 1
// with 0x12, and the answer must be exactly one byte.
TEST(PinCounterTest, ReadsOneCounterByteOfEitherPin) {
  CScriptedDevice device;
  unsigned char counter = 0;
  device.Answer(0x9000, {0x53});
  ASSERT_EQ(CKR_OK, device.ReadPinCounter(0, &counter));
  EXPECT_EQ(0x53, counter);
  device.Answer(0x9000, {0x66});
  ASSERT_EQ(CKR_OK, device.ReadPinCounter(1, &counter));
  EXPECT_EQ(0x66, counter);
  EXPECT_EQ(Headers({"80FC0400 Lc2 Le1", "80FC0400 Lc2 Le1"}), device.Headers());
  EXPECT_EQ(Bytes({0x11, 0x0B}), device.sent[0].command.data);
  EXPECT_EQ(Bytes({0x12, 0x0B}), device.sent[1].command.data);
  EXPECT_EQ(1u, device.sent[0].room);

  struct Case {
    uint16_t sw;
    Bytes answer;
    CK_RV rv;
  };
  const Case cases[] = {{0x9000, {0x53, 0x00}, CKR_DEVICE_ERROR},
                        {0x9000, {}, CKR_DEVICE_ERROR},
                        {0x6F87, {}, CKR_VO_CONFIRM_TIMEOUT},
                        {0x6A88, {}, CKR_DEVICE_ERROR}};
  for (const Case& c : cases) {
    // A value that no answer contains, so a write on a failing path would show.
    counter = 0x77;
    device.Answer(c.sw, c.answer);
    EXPECT_EQ(c.rv, device.ReadPinCounter(0, &counter)) << std::hex << c.sw;
    EXPECT_EQ(0x77, counter);
  }
  device.sent.clear();
  EXPECT_EQ(CKR_ARGUMENTS_BAD, device.ReadPinCounter(2, &counter));
  EXPECT_EQ(CKR_ARGUMENTS_BAD, device.ReadPinCounter(0, nullptr));
  EXPECT_TRUE(device.sent.empty());
}

// GetPinInfo reads the user counter, then the SO counter, and rebuilds the flags of both. The high
// digit is the maximum, the low digit the tries left: 0x53 means 3 of 5 and sets count low, 0x66
// means 6 of 6 and sets nothing.
TEST(PinInfoTest, BothCountersDecideTheirFlags) {
  struct Case {
    const char* name;
    uint16_t soSw;
    uint8_t user, so;
    CK_FLAGS before, after;
    uint8_t soMax, soLeft;
  };
  // One try left sets final try alone here, without count low, unlike a 63C1 answer to a PIN
  // command. An unreadable SO counter gives zeros and no SO flag, yet the call succeeds.
  const Case cases[] = {
      {"user count low, SO untouched", 0x9000, 0x53, 0x66, CKF_SO_PIN_LOCKED,
       CKF_USER_PIN_COUNT_LOW, 6, 6},
      {"user locked, SO final try", 0x9000, 0x50, 0x61, CKF_USER_PIN_COUNT_LOW,
       CKF_USER_PIN_LOCKED | CKF_SO_PIN_FINAL_TRY, 6, 1},
      {"user final try, SO locked", 0x9000, 0x51, 0x60, 0,
       CKF_USER_PIN_FINAL_TRY | CKF_SO_PIN_LOCKED, 6, 0},
      {"SO counter unreadable", 0x6A88, 0x55, 0x00, CKF_USER_PIN_LOCKED, 0, 0, 0},
  };
  for (const Case& c : cases) {
    CScriptedDevice device;
    // The initialized flag belongs to neither PIN and must survive the rebuild.
    device.SetTokenFlags(c.before | CKF_TOKEN_INITIALIZED);
    device.Answer(0x9000, {c.user});
    device.Answer(c.soSw, c.soSw == 0x9000 ? Bytes{c.so} : Bytes{});
    PinInfoRecord info;
    ASSERT_EQ(CKR_OK, device.GetPinInfo(&info)) << c.name;
    EXPECT_EQ(c.user >> 4, info.userMaxTries) << c.name;
    EXPECT_EQ(c.user & 0x0F, info.userTriesLeft) << c.name;
    EXPECT_EQ(c.soMax, info.soMaxTries) << c.name;
    EXPECT_EQ(c.soLeft, info.soTriesLeft) << c.name;
    EXPECT_EQ(c.after | CKF_TOKEN_INITIALIZED, info.flags) << c.name;
    EXPECT_EQ(info.flags, device.GetTokenFlags()) << c.name;
    EXPECT_EQ(Bytes({0x12, 0x0B}), device.sent[1].command.data) << c.name;
  }

  // Without the user counter nothing is written.
  CScriptedDevice device;
  device.Answer(0xFFFF);
  PinInfoRecord info;
  // Marks the record, so a partial write after the failed read would be seen. The SO counter is
  // not asked for either.
  info.userMaxTries = 9;
  EXPECT_EQ(CKR_DEVICE_ERROR, device.GetPinInfo(&info));
  EXPECT_EQ(9, info.userMaxTries);
  EXPECT_EQ(1u, device.sent.size());
}

// Unlike ReadPinCounter, this path first selects a file, allows three bytes of answer and uses
// only the first: 63 01 02 gives 3 tries, 5A gives 10.
TEST(PinRetriesTest, SelectsTheCounterFileAndReadsTheLowNibble) {
  struct Case {
    CK_ULONG userType;
    uint16_t sw;
    Bytes answer;
    CK_RV rv;
    CK_ULONG tries;
    unsigned char reference;
  };
  const Case cases[] = {
      {CKU_USER, 0x9000, {0x5A}, CKR_OK, 10, 0x11},
      {CKU_SO, 0x9000, {0x63, 0x01, 0x02}, CKR_OK, 3, 0x12},
      {CKU_USER, 0x9000, {}, CKR_GENERAL_ERROR, 99, 0x11},
      {CKU_USER, 0x6A82, {}, CKR_GENERAL_ERROR, 99, 0x11},
  };
  for (const Case& c : cases) {
    CScriptedDevice device;
    device.Answer(0x9000, {0x62, 0x04, 0x80, 0x02, 0x00, 0x10});
    device.Answer(c.sw, c.answer);
    // Failing rows expect 99 back, which a low digit (0 to 15) cannot produce, so an unwanted
    // write is noticed.
    CK_ULONG tries = 99;
    EXPECT_EQ(c.rv, device.GetPinRetries(c.userType, &tries)) << std::hex << c.sw;
    EXPECT_EQ(c.tries, tries);
    ASSERT_EQ(Headers({"00A40000 Lc2 Le0", "80FC0400 Lc2 Le0"}), device.Headers());
    EXPECT_EQ(Bytes({0x20, 0x01}), device.sent[0].command.data);
    EXPECT_EQ(Bytes({c.reference, 0x0B}), device.sent[1].command.data);
    EXPECT_EQ(3u, device.sent[1].room);
  }
  CScriptedDevice device;
  device.Answer(0x6A82);
  CK_ULONG tries = 0;
  // A failed selection is a device error, while a failed or empty counter read is a general error.
  // The counter command is not sent after it.
  EXPECT_EQ(CKR_DEVICE_ERROR, device.GetPinRetries(CKU_USER, &tries));
  EXPECT_EQ(1u, device.sent.size());
}

// VerifyPin reuses a key it holds; LoadTransportKey sends the request on each call, even right
// after a success.
TEST(TransportKeyTest, LoadTransportKeyAsksTheTokenAgain) {
  CScriptedDevice device;
  device.Answer(0x9000, TransportKeyAnswer());
  ASSERT_EQ(CKR_OK, device.LoadTransportKey());
  RsaPrivateKeyBytes own = TransportPrivateKey();
  EXPECT_EQ(own.modulus, device.TransportKeyNow().modulus);
  EXPECT_EQ(own.publicExponent, device.TransportKeyNow().exponent);
  device.Answer(0x9000, TransportKeyAnswer());
  ASSERT_EQ(CKR_OK, device.LoadTransportKey());
  EXPECT_EQ(Headers({"80E62F01 Lc0 Le0", "80E62F01 Lc0 Le0"}), device.Headers());

  // A key the library refuses empties the key.
  device.Answer(0x9000, {0x00, 0x01, 0x03, 0x00, 0x00, 0x00, 0x02, 0x04, 0x00});
  // A 9000 answer with a bad key is reported as bad arguments, not as a device error, and the good
  // key loaded before must not stay in use.
  EXPECT_EQ(CKR_ARGUMENTS_BAD, device.LoadTransportKey());
  EXPECT_TRUE(device.TransportKeyNow().modulus.empty());
  device.Answer(0x6F87);
  EXPECT_EQ(CKR_VO_CONFIRM_TIMEOUT, device.LoadTransportKey());
  device.Answer(0x6A88);
  EXPECT_EQ(CKR_DEVICE_ERROR, device.LoadTransportKey());
}

}  // namespace
