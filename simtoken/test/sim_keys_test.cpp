// The simulated token's PINs, key places and button, driven command by
// command in this process.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ipc_sandbox.h"
#include "rsa.h"
#include "sim_application.h"
#include "sim_commands.h"
#include "sim_button.h"
#include "sim_cipher.h"
#include "sim_keys.h"
#include "sim_pin.h"
#include "sim_token.h"
#include "sim_transport_key.h"
#include "token_state.h"

namespace {

using Bytes = std::vector<unsigned char>;

// The bytes carry no terminating zero, so a PIN of eight characters is exactly eight bytes, both
// on the wire and when compared with an entry of the state file.
Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Each test gets a directory, a state file and a token of its own, with the PINs, button and keys
// all attached to that one token. Run sends a command as the host would, Control speaks for the
// person at the token, and state_ shows what was kept.
class SimKeysTest : public ::testing::Test {
 protected:
  // The order matters: the state is loaded before the token is given its address, and the PINs and
  // keys take references to the objects made before them. No application exists yet; a test that
  // needs one calls Create.
  SimKeysTest() {
    state_.Load(sandbox_.Directory() + "/token.state");
    token_.reset(new CSimToken(CSimToken::Options(), &state_));
    application_.reset(new CSimApplication(*token_, CSimApplication::Options()));
    button_.reset(new CSimButton(*token_, CSimButton::Options()));
    pins_.reset(new CSimPins(*token_, *application_, *button_));
    keys_.reset(new CSimKeys(*token_, *application_, *pins_, *button_));
  }

  uint16_t Run(const Bytes& command, Bytes* data = nullptr) {
    return RunCommand(*token_, command, data);
  }

  // The block is built anew for each command rather than kept, because a wrapped block is tied to
  // the token's current challenge and serves only once.
  Bytes Wrapped(const Bytes& data) { return WrapForToken(*token_, data); }

  // Reference 0x11 is the user PIN. A wrong PIN answers 63Cn, where n is the number of tries left,
  // so 63C5 means five.
  uint16_t Verify(const std::string& pin) {
    return Run(Command({0x84, 0x20, 0x0B, 0x11}, Wrapped(Text(pin))));
  }

  // Takes the raw data rather than two PINs, so that a test can also send lengths that do not add
  // up.
  uint16_t Change(const Bytes& data) {
    return Run(Command({0x84, 0x24, 0x0B, 0x11}, Wrapped(data)));
  }

  // Each PIN follows its own length in one byte. For "wrong" and "abcdefgh" that is 05, five
  // characters, 08, eight characters: 15 bytes in all.
  static Bytes ChangeData(const std::string& oldPin, const std::string& newPin) {
    Bytes data = {static_cast<unsigned char>(oldPin.size())};
    data.insert(data.end(), oldPin.begin(), oldPin.end());
    data.push_back(static_cast<unsigned char>(newPin.size()));
    data.insert(data.end(), newPin.begin(), newPin.end());
    return data;
  }

  // An answer that is not one byte long becomes 0xEE, which matches none of the counters the tests
  // expect, so the caller's comparison fails too. The check inside is an EXPECT because an ASSERT
  // cannot be used in a function that returns a value.
  unsigned char Counter(unsigned char reference) {
    Bytes answer;
    EXPECT_EQ(0x9000, Run(Command({0x80, 0xFC, 0x04, 0x00}, {reference, 0x0B}, 1), &answer));
    return answer.size() == 1 ? answer[0] : 0xEE;
  }

  // A 1024-bit key in key place 02, the user PIN verified.
  void GenerateKey() {
    // A failed ASSERT leaves only this helper; the calling test goes on and fails at its next
    // step.
    ASSERT_EQ(0x9000, Verify("12345678"));
    // The key place is chosen first, since the generate command carries only a size. In 84 02 02
    // 23 the tag 84 and length 2 come first, then place 02.
    ASSERT_EQ(0x9000, Run(Command({0x00, 0x22, 0x01, 0xB8}, {0x84, 0x02, 0x02, 0x23})));
    // The size is given in bits, high byte first: 04 00 is 1024.
    ASSERT_EQ(0x9000, Run(Command({0x00, 0x46, 0x00, 0x00}, {0x04, 0x00})));
  }

  // Sets the algorithm (tag 80) and the key in place 02 (tag 84) for the signatures that follow.
  // With 0x12 the tests send a finished 20-byte hash, with 0xF2 a whole document that waits for
  // the button.
  uint16_t SelectSigning(uint8_t algorithm) {
    return Run(Command({0x00, 0x22, 0x41, 0xB6}, {0x80, 0x01, algorithm, 0x84, 0x02, 0x02, 0x23}));
  }

  // The words are offered to the button, then the PINs, then the keys, and the first to take them
  // answers. "unknown" means that none did.
  std::string Control(const std::vector<std::string>& words) {
    std::string reply;
    if (button_->Control(words, &reply) || pins_->Control(words, &reply) ||
        keys_->Control(words, &reply))
      return reply;
    return "unknown";
  }

  // Members are destroyed in reverse order, so the objects that refer to the token go before it,
  // the token before its state, and the sandbox directory last.
  IpcSandbox sandbox_;
  CTokenState state_;
  std::unique_ptr<CSimToken> token_;
  std::unique_ptr<CSimApplication> application_;
  std::unique_ptr<CSimButton> button_;
  std::unique_ptr<CSimPins> pins_;
  std::unique_ptr<CSimKeys> keys_;
};

TEST_F(SimKeysTest, PinsCountTheirTriesInTheStateFile) {
  // Without the application there is no PIN.
  EXPECT_EQ(0x6A88, Verify("12345678"));
  EXPECT_EQ(0x6A88, Run(Command({0x80, 0xFC, 0x04, 0x00}, {0x11, 0x0B}, 1)));
  ASSERT_TRUE(application_->Create(Text("12345678"), Text("88888888")));
  // The low digit is the tries left and the high digit stays at 6: one wrong PIN turns 0x66 into
  // 0x65, and the 5 is the same as in 63C5.
  EXPECT_EQ(0x66, Counter(0x11));
  EXPECT_EQ(0x63C5, Verify("1234567"));
  EXPECT_EQ(Bytes({5}), state_.Get("user-pin-tries"));
  EXPECT_EQ(0x65, Counter(0x11));
  // The PIN under reference 0x12 has a counter of its own, which the wrong user PIN did not touch.
  EXPECT_EQ(0x66, Counter(0x12));
  // The user PIN's text is a wrong PIN here, as reference 0x12 was created with "88888888".
  EXPECT_EQ(0x63C5, Run(Command({0x84, 0x20, 0x0B, 0x12}, Wrapped(Text("12345678")))));
  EXPECT_EQ(0x65, Counter(0x12));
  EXPECT_EQ(0x9000, Verify("12345678"));
  EXPECT_TRUE(pins_->UserVerified());
  // The right PIN gives all tries back.
  EXPECT_EQ(0x66, Counter(0x11));
  // A failed verification drops the security state; so does a power-up.
  EXPECT_EQ(0x63C5, Verify("x"));
  EXPECT_FALSE(pins_->UserVerified());
  // Verified again first, so that the power-up has a security state to drop.
  EXPECT_EQ(0x9000, Verify("12345678"));
  token_->PowerUp();
  EXPECT_FALSE(pins_->UserVerified());

  // A block that is no PIN block, and forms of the command that do not exist.
  EXPECT_EQ(0x6A80, Run(Command({0x84, 0x20, 0x0B, 0x11}, Bytes(128, 0x17))));
  // Reference 0x13 names neither PIN, and is refused even though the block itself is well formed.
  EXPECT_EQ(0x6A86, Run(Command({0x84, 0x20, 0x0B, 0x13}, Wrapped(Text("12345678")))));
  EXPECT_EQ(0x6700, Run(Command({0x80, 0xFC, 0x04, 0x00}, {0x11}, 1)));
}

TEST_F(SimKeysTest, ChangeTakesOnlyWellFormedDataAndClearsAnExpiredPin) {
  ASSERT_TRUE(application_->Create(Text("12345678"), Text("88888888")));
  Bytes lengthPastData = ChangeData("12345678", "abcdefgh");
  // The old PIN now claims 30 bytes where the whole data are 1 + 8 + 1 + 8 = 18.
  lengthPastData[0] = 30;
  Bytes trailing = ChangeData("12345678", "abcdefgh");
  trailing.push_back('!');
  EXPECT_EQ(0x6A80, Change(lengthPastData));
  EXPECT_EQ(0x6A80, Change(trailing));
  // A new PIN of 3 characters is too short and one of 21 too long, though the old PIN given is
  // right.
  EXPECT_EQ(0x6A80, Change(ChangeData("12345678", "abc")));
  EXPECT_EQ(0x6A80, Change(ChangeData("12345678", std::string(21, 'a'))));
  // Refusals for the form of the data cost no try.
  EXPECT_EQ(0x66, Counter(0x11));
  // Well-formed data with a wrong old PIN do cost a try, and the stored PIN stays.
  EXPECT_EQ(0x63C5, Change(ChangeData("wrong", "abcdefgh")));
  EXPECT_EQ(Text("12345678"), state_.Get("user-pin"));

  EXPECT_EQ("ok", Control({"pin", "expire"}));
  // The right PIN is recognised but answers 6400 and verifies nothing until it has been changed.
  EXPECT_EQ(0x6400, Verify("12345678"));
  EXPECT_FALSE(pins_->UserVerified());
  EXPECT_EQ(0x9000, Change(ChangeData("12345678", "abcdefgh")));
  EXPECT_EQ(Text("abcdefgh"), state_.Get("user-pin"));
  EXPECT_FALSE(state_.Has("user-pin-expired"));
  EXPECT_EQ(0x9000, Verify("abcdefgh"));
}

TEST_F(SimKeysTest, KeysAndCountersGoWithTheApplication) {
  ASSERT_TRUE(application_->Create(Text("12345678"), Text("88888888")));
  // Keys need the user PIN.
  ASSERT_EQ(0x9000, Run(Command({0x00, 0x22, 0x01, 0xB8}, {0x84, 0x02, 0x02, 0x23})));
  // Choosing the key place is allowed without a PIN; it is the generation that is refused.
  EXPECT_EQ(0x6982, Run(Command({0x00, 0x46, 0x00, 0x00}, {0x04, 0x00})));
  GenerateKey();
  Bytes answer;
  ASSERT_EQ(0x9000, Run({0x80, 0xE6, 0x2B, 0x02}, &answer));
  // The exponent's length in two bytes (3), the exponent 01 00 01, the modulus's length in four
  // bytes (0x80, which is 128), then the modulus: 137 bytes, of which the first nine are compared
  // below.
  ASSERT_EQ(2u + 3 + 4 + 128, answer.size());
  EXPECT_EQ(Bytes({0x00, 0x03, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x80}),
            Bytes(answer.begin(), answer.begin() + 9));
  // Least significant byte first: the top bit of the modulus is last.
  EXPECT_NE(0, answer.back() & 0x80);
  EXPECT_EQ(0x6A88, Run({0x80, 0xE6, 0x2B, 0x03}));
  EXPECT_EQ(0x6A88, Run({0x80, 0xE6, 0x1B, 0x02}));
  EXPECT_EQ(0x9000, Run({0x80, 0xE6, 0x2A, 0x08}));
  EXPECT_EQ(0x6A88, Run({0x80, 0xE6, 0x2A, 0x09}));
  // The transport key is still where it was.
  ASSERT_EQ(0x9000, Run({0x80, 0xE6, 0x2F, 0x01}, &answer));
  EXPECT_EQ(TransportKeyAnswer(), answer);
  // Sizes the token does not make, and key places it does not have.
  ASSERT_EQ(0x9000, Run(Command({0x00, 0x22, 0x01, 0xB8}, {0x84, 0x02, 0x03, 0x23})));
  // 02 00 asks for 512 bits and 04 40 for 1088. Place 0A, by contrast, is refused when it is
  // chosen, before any size is given.
  EXPECT_EQ(0x6A80, Run(Command({0x00, 0x46, 0x00, 0x00}, {0x02, 0x00})));
  EXPECT_EQ(0x6A80, Run(Command({0x00, 0x46, 0x00, 0x00}, {0x04, 0x40})));
  EXPECT_EQ(0x6A80, Run(Command({0x00, 0x22, 0x01, 0xB8}, {0x84, 0x02, 0x0A, 0x23})));

  // Uses up a try, so that the full counter below can only come from the new application.
  EXPECT_EQ(0x63C5, Verify("00000000"));
  ASSERT_TRUE(application_->Create(Text("12345678"), {}));
  EXPECT_EQ(0x6A88, Run({0x80, 0xE6, 0x2B, 0x02}));
  EXPECT_EQ(0x66, Counter(0x11));
  EXPECT_FALSE(pins_->UserVerified());
}

TEST_F(SimKeysTest, SigningNeedsItsEnvironmentHashAndPin) {
  ASSERT_TRUE(application_->Create(Text("12345678"), Text("88888888")));
  GenerateKey();
  const Bytes sha1(20, 0x11);
  EXPECT_EQ(0x6985, Run(Command({0x00, 0x2A, 0x90, 0x81}, sha1)));  // no environment yet
  EXPECT_EQ(0x6A80, SelectSigning(0x52));  // no SM2 keys here
  ASSERT_EQ(0x9000, SelectSigning(0x12));
  EXPECT_EQ(0x6985, Run({0x00, 0x2A, 0x9E, 0x00, 0x80}));  // no hash yet
  EXPECT_EQ(0x6700, Run(Command({0x00, 0x2A, 0x90, 0x81}, Bytes(32, 0x11))));
  ASSERT_EQ(0x9000, Run(Command({0x00, 0x2A, 0x90, 0x81}, sha1)));
  // Asking for 64 bytes of a 128-byte signature is refused without using up the hash: the next
  // command signs it without sending it again.
  EXPECT_EQ(0x6700, Run({0x00, 0x2A, 0x9E, 0x00, 0x40}));  // room for half a signature
  Bytes signature;
  ASSERT_EQ(0x9000, Run({0x00, 0x2A, 0x9E, 0x00, 0x80}, &signature));
  EXPECT_EQ(128u, signature.size());
  // The hash served one signature.
  EXPECT_EQ(0x6985, Run({0x00, 0x2A, 0x9E, 0x00, 0x80}));
  token_->PowerUp();
  // The key outlives the power-up and the hash is accepted without a PIN; only the signature
  // itself answers 6982.
  ASSERT_EQ(0x9000, SelectSigning(0x12));
  ASSERT_EQ(0x9000, Run(Command({0x00, 0x2A, 0x90, 0x81}, sha1)));
  EXPECT_EQ(0x6982, Run({0x00, 0x2A, 0x9E, 0x00, 0x80}));
}

TEST_F(SimKeysTest, ADocumentWaitsForTheButton) {
  ASSERT_TRUE(application_->Create(Text("12345678"), Text("88888888")));
  GenerateKey();
  ASSERT_EQ(0x9000, SelectSigning(0xF2));
  // Pieces of something that is no SignData document.
  EXPECT_EQ(0x9000, Run(Command({0x10, 0x2A, 0x90, 0x80}, Text("<Other>"))));
  EXPECT_EQ(0x6A80, Run(Command({0x00, 0x2A, 0x90, 0x80}, Text("</Other>"))));
  // More than the token holds.
  for (int i = 0; i < 64; ++i)
    ASSERT_EQ(0x9000, Run(Command({0x10, 0x2A, 0x90, 0x80}, Bytes(1024, ' ')))) << i;
  // 64 pieces of 1024 bytes make 65536, which the token takes; one byte more is refused. What it
  // held is dropped, as the document sent next is accepted on its own.
  EXPECT_EQ(0x6A84, Run(Command({0x10, 0x2A, 0x90, 0x80}, Bytes(1, ' '))));

  const Bytes document = Text("<SignData><Fields><F name=\"To \">Jo</F></Fields></SignData>");
  ASSERT_EQ(0x9000, Run(Command({0x00, 0x2A, 0x90, 0x80}, document)));
  // The display shows the field's name followed by its content, and the control reply writes the
  // line end as a backslash and an n.
  EXPECT_EQ("ok To Jo\\n", Control({"display"}));
  Bytes status;
  ASSERT_EQ(0x9000, Run({0x80, 0x36, 0x00, 0x00, 0x03}, &status));
  EXPECT_EQ(Bytes({0, 0, 0}), status);
  // A complete document does not start the wait; the signature command below does, and answers
  // 9001 in place of a signature.
  EXPECT_EQ("err not waiting", Control({"button", "press"}));
  ASSERT_EQ(0x9001, Run({0x00, 0x2A, 0x9E, 0x00, 0x80}));
  // Fetching too early is refused but does not end the wait.
  EXPECT_EQ(0x6985, Run({0x80, 0x38, 0x00, 0x00}));
  ASSERT_EQ(0x9000, Run({0x80, 0x36, 0x00, 0x00, 0x03}, &status));
  // The status bytes are the same as before the wait began, so only the control words tell idle
  // from waiting here.
  EXPECT_EQ(Bytes({0, 0, 0}), status);
  EXPECT_EQ("ok waiting", Control({"button", "state"}));
  EXPECT_EQ("ok", Control({"button", "press"}));
  ASSERT_EQ(0x9000, Run({0x80, 0x36, 0x00, 0x00, 0x03}, &status));
  // The first byte tells how the wait ended, 01 for a press, 08 for a cancel and 04 for a
  // time-out; after a press 90 00 follows.
  EXPECT_EQ(Bytes({0x01, 0x90, 0x00}), status);
  Bytes signature;
  ASSERT_EQ(0x9000, Run({0x80, 0x38, 0x00, 0x00}, &signature));
  EXPECT_EQ(128u, signature.size());
  EXPECT_EQ(0x6985, Run({0x80, 0x38, 0x00, 0x00}));

  // Cancelled and timed out: nothing to fetch; a time-out answers 6F87.
  ASSERT_EQ(0x9000, Run(Command({0x00, 0x2A, 0x90, 0x80}, document)));
  ASSERT_EQ(0x9001, Run({0x00, 0x2A, 0x9E, 0x00, 0x80}));
  EXPECT_EQ("ok", Control({"button", "cancel"}));
  ASSERT_EQ(0x9000, Run({0x80, 0x36, 0x00, 0x00, 0x03}, &status));
  EXPECT_EQ(0x08, status[0]);
  EXPECT_EQ(0x6985, Run({0x80, 0x38, 0x00, 0x00}));
  ASSERT_EQ(0x9000, Run(Command({0x00, 0x2A, 0x90, 0x80}, document)));
  ASSERT_EQ(0x9001, Run({0x00, 0x2A, 0x9E, 0x00, 0x80}));
  EXPECT_EQ("ok", Control({"button", "timeout"}));
  ASSERT_EQ(0x9000, Run({0x80, 0x36, 0x00, 0x00, 0x03}, &status));
  EXPECT_EQ(0x04, status[0]);
  EXPECT_EQ(0x6F87, Run({0x80, 0x38, 0x00, 0x00}));
  // A power-up ends any wait.
  ASSERT_EQ(0x9000, Verify("12345678"));
  ASSERT_EQ(0x9000, SelectSigning(0xF2));
  ASSERT_EQ(0x9000, Run(Command({0x00, 0x2A, 0x90, 0x80}, document)));
  ASSERT_EQ(0x9001, Run({0x00, 0x2A, 0x9E, 0x00, 0x80}));
  token_->PowerUp();
  EXPECT_EQ("ok idle", Control({"button", "state"}));
}

TEST_F(SimKeysTest, DecipheredDataComeOutTheWayTheTokenIsSetTo) {
  ASSERT_TRUE(application_->Create(Text("12345678"), Text("88888888")));
  GenerateKey();
  const Bytes select = Command({0x00, 0x22, 0x81, 0xB8}, {0x80, 0x01, 0x80, 0x84, 0x02, 0x02, 0x23});
  ASSERT_EQ(0x9000, Run(select));
  Bytes cryptogram(128, 0x00);
  // The key is new in every run, so the cryptogram must suit any modulus. Read from either end its
  // top byte is at most 0x02, which keeps it below a modulus whose top bit is set.
  cryptogram[127] = 0x02;
  const Bytes decipher = Command({0x00, 0x2A, 0x80, 0x86}, cryptogram);
  // No fixed result can be known for a new key, so this direct answer is what the other two ways
  // are compared with.
  Bytes direct;
  ASSERT_EQ(0x9000, Run(decipher, &direct));
  ASSERT_EQ(128u, direct.size());
  EXPECT_EQ(0x6700, Run(Command({0x00, 0x2A, 0x80, 0x86}, Bytes(64, 1))));

  EXPECT_EQ("ok", Control({"decipher", "fetch"}));
  // In this setting 6982 is answered even though the PIN is verified, and the data wait for the 5E
  // command, which hands them out once.
  EXPECT_EQ(0x6982, Run(decipher));
  Bytes fetched;
  ASSERT_EQ(0x9000, Run({0x80, 0x5E, 0x00, 0x00}, &fetched));
  EXPECT_EQ(direct, fetched);
  EXPECT_EQ(0x6985, Run({0x80, 0x5E, 0x00, 0x00}));

  EXPECT_EQ("ok", Control({"decipher", "chain"}));
  Bytes first, rest;
  // 61 40 says that 0x40, or 64, bytes are still to be fetched; the other 64 came with this
  // answer.
  ASSERT_EQ(0x6140, Run(decipher, &first));
  ASSERT_EQ(0x9000, Run({0x00, 0xC0, 0x00, 0x00, 0x40}, &rest));
  first.insert(first.end(), rest.begin(), rest.end());
  EXPECT_EQ(direct, first);
  EXPECT_EQ(0x6985, Run({0x00, 0xC0, 0x00, 0x00, 0x40}));

  // Without the PIN nothing is deciphered and nothing waits to be fetched.
  token_->PowerUp();
  ASSERT_EQ(0x9000, Run(select));
  EXPECT_EQ(0x6982, Run(decipher));
  EXPECT_EQ(0x6985, Run({0x80, 0x5E, 0x00, 0x00}));
}

TEST_F(SimKeysTest, TheStandInCipherTakesOnlyKeysInTheCommand) {
  // The fixture has no cipher, so it is attached here. No application is created, as these
  // commands need none.
  CSimStandInCipher cipher(*token_);
  Bytes answer;
  ASSERT_EQ(0x9000, Run({0x00, 0x40, 0x00, 0x00, 0x01}, &answer));
  EXPECT_EQ(Bytes({0x00}), answer);
  // A 16-byte key and 32 bytes of data travel together; only the 32 bytes of result come back.
  Bytes data(16 + 32, 0x01);
  EXPECT_EQ(0x9000, Run(Command({0x00, 0x40, 0xFD, 0x02}, data), &answer));
  EXPECT_EQ(32u, answer.size());
  EXPECT_EQ(0x6A86, Run(Command({0x00, 0x40, 0xFD, 0x03}, data)));
  EXPECT_EQ(0x6A86, Run(Command({0x00, 0x42, 0xFD, 0x02}, data)));  // 32-byte key, 16 bytes
  // P1 09 in place of FD does not put the key in the command, and no such key is found.
  EXPECT_EQ(0x6A88, Run(Command({0x00, 0x40, 0x09, 0x02}, Bytes(32, 1), 32)));
}

}  // namespace
