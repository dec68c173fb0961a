// PINs, key pairs, signatures, deciphering and the token's button against a
// simulated token in its own process, with OpenSSL judging the results.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "aes.h"
#include "digest.h"
#include "openssl_rsa.h"
#include "sim_token_fixture.h"
#include "test_bytes.h"

namespace {

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// A SignData document of exactly that many bytes: its memo fills it up.
const std::string kDocumentHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><SignData><Fields>"
    "<F name=\"Payee: \">Jo Bloggs</F><F name=\"Amount: \">100.00</F><F name=\"Memo: \">";
const std::string kDocumentTail = "</F></Fields></SignData>";

// The length must be at least that of head and tail together, 157 bytes, because the subtraction
// is unsigned and would wrap. Document(700), for example, gets a memo of 543 characters.
std::string Memo(size_t documentLength) {
  return std::string(documentLength - kDocumentHead.size() - kDocumentTail.size(), 'm');
}

Bytes Document(size_t length) { return Text(kDocumentHead + Memo(length) + kDocumentTail); }

// Both numbers are big-endian and cut to the length the device reported, the form in which they go
// to the OpenSSL helpers.
struct PublicKey {
  Bytes modulus, exponent;
};

class TokenKeysTest : public SimTokenDeviceTest {
 protected:
  // An initialised token (user PIN 12345678), opened, its application selected.
  void StartInitialised(std::vector<std::string> args = {}) {
    args.insert(args.end(), {"--fresh", "initialised"});
    StartToken(args);
    Open(*device_);
  }

  // A failed ASSERT leaves only this function, not the test that called it. The order matters, as
  // an application can be selected only on an opened device.
  static void Open(CTestDevice& device) {
    ASSERT_EQ(CKR_OK, device.Open());
    ASSERT_EQ(CKR_OK, device.SelectApplication(kVendorApplicationName, 16));
  }

  static CK_RV Verify(CTestDevice& device, const std::string& pin, uint16_t* sw = nullptr) {
    uint16_t ignored = 0;
    Bytes bytes = Text(pin);
    return device.VerifyPin(true, 1, bytes.data(), bytes.size(), sw != nullptr ? sw : &ignored);
  }

  static PublicKey ReadKey(CTestDevice& device, uint8_t keyIndex) {
    PublicKey key;
    // The lengths go in as the room available and come back as the bytes used, so the vectors
    // start large and are cut down afterwards. A 1024-bit key leaves 128 of the 256 modulus bytes.
    key.modulus.assign(256, 0);
    key.exponent.assign(8, 0);
    CK_ULONG m = key.modulus.size(), e = key.exponent.size();
    EXPECT_EQ(CKR_OK, device.ReadRsaPublicKey(keyIndex, key.modulus.data(), &m,
                                              key.exponent.data(), &e, 0));
    key.modulus.resize(m);
    key.exponent.resize(e);
    return key;
  }

  // With hashOnHost the data are the whole message; without it they must already be the hash that
  // the mechanism names.
  static CK_RV Sign(CTestDevice& device, CK_MECHANISM_TYPE type, uint8_t keyIndex,
                    const Bytes& data, bool hashOnHost, Bytes* signature) {
    CK_MECHANISM mechanism = {type, nullptr, 0};
    signature->assign(256, 0);
    CK_ULONG length = signature->size();
    CK_RV rv = device.Sign(&mechanism, keyIndex, 128, data.data(), data.size(),
                           signature->data(), &length, hashOnHost);
    // Emptied on failure, so that a signature from an earlier call or the zero filling cannot be
    // taken for a result.
    signature->resize(rv == CKR_OK ? length : 0);
    return rv;
  }

  // Verified and with a 1024-bit key pair in key place 0.
  PublicKey GenerateKey(CTestDevice& device, uint8_t keyIndex = 0) {
    // The PIN comes first because the token refuses to generate keys without it.
    EXPECT_EQ(CKR_OK, Verify(device, "12345678"));
    EXPECT_EQ(CKR_OK, device.GenerateKeyPair(keyIndex, keyIndex, 1024, nullptr, 0, nullptr,
                                             nullptr));
    return ReadKey(device, keyIndex);
  }

  PinInfoRecord PinInfo() {
    PinInfoRecord info;
    EXPECT_EQ(CKR_OK, device_->GetPinInfo(&info));
    return info;
  }
};

TEST_F(TokenKeysTest, WrongPinsLowerTheCountTheRightOneResetsItAndNoneLeftLocks) {
  StartInitialised();
  uint16_t sw = 0;
  EXPECT_EQ(CKR_PIN_INCORRECT, Verify(*device_, "00000000", &sw));
  // The last digit of the status word is the number of tries left: one wrong PIN out of six gives
  // 0x63C5.
  EXPECT_EQ(0x63C5, sw);
  PinInfoRecord info = PinInfo();
  EXPECT_EQ(6, info.userMaxTries);
  EXPECT_EQ(5, info.userTriesLeft);
  EXPECT_EQ(6, info.soTriesLeft);
  EXPECT_EQ(static_cast<CK_FLAGS>(CKF_USER_PIN_COUNT_LOW), info.flags);
  CK_ULONG tries = 0;
  ASSERT_EQ(CKR_OK, device_->GetPinRetries(CKU_USER, &tries));
  EXPECT_EQ(5u, tries);

  // A right PIN restores the full count and clears the low-count flag, so the loop below starts
  // again from six tries.
  EXPECT_EQ(CKR_OK, Verify(*device_, "12345678", &sw));
  EXPECT_EQ(6, PinInfo().userTriesLeft);
  EXPECT_EQ(0u, device_->GetTokenFlags());

  // Five more wrong PINs walk the status from 0x63C5 down to 0x63C1, leaving one try.
  for (int left = 5; left >= 1; --left) {
    EXPECT_EQ(CKR_PIN_INCORRECT, Verify(*device_, "99999999", &sw));
    EXPECT_EQ(0x63C0 + left, sw);
  }
  EXPECT_EQ(static_cast<CK_FLAGS>(CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY),
            device_->GetTokenFlags());
  // The attempt that uses up the last try is still reported as a wrong PIN, with 0x63C0. Only the
  // next attempt reports the lock, but the flags show it at once, and the locked flag replaces the
  // two warnings.
  EXPECT_EQ(CKR_PIN_INCORRECT, Verify(*device_, "99999999", &sw));
  EXPECT_EQ(0x63C0, sw);
  EXPECT_EQ(static_cast<CK_FLAGS>(CKF_USER_PIN_LOCKED), device_->GetTokenFlags());
  // Locked: the right PIN no longer helps.
  EXPECT_EQ(CKR_PIN_LOCKED, Verify(*device_, "12345678", &sw));
  EXPECT_EQ(0x6983, sw);
  info = PinInfo();
  EXPECT_EQ(0, info.userTriesLeft);
  EXPECT_EQ(static_cast<CK_FLAGS>(CKF_USER_PIN_LOCKED), info.flags);
  // Asks the token itself, past the device code, and shows that the other PIN's counter was not
  // touched.
  EXPECT_EQ("ok user=0 so=6", token_.Control("pin tries"));
}

TEST_F(TokenKeysTest, PinsTravelWrappedWhateverTheApplicationVersion) {
  // Version 2.0 takes the PINs of its initialisation under a MAC; VERIFY
  // and CHANGE are wrapped under the transport key on every version.
  StartInitialised({"--app-version", "2.0"});
  // Checks the premise: if this version did use the wrapped mode for initialisation, the test
  // would prove nothing about the versions that do not.
  ASSERT_FALSE(device_->IsRsaWrappedPinMode());
  EXPECT_EQ(CKR_PIN_INCORRECT, Verify(*device_, "1234"));
  const Bytes oldPin = Text("12345678"), newPin = Text("abcdefgh");
  uint16_t sw = 0;
  ASSERT_EQ(CKR_OK, device_->ChangePin(CKU_USER, oldPin.data(), oldPin.size(), newPin.data(),
                                       newPin.size(), &sw));
  EXPECT_EQ(CKR_OK, Verify(*device_, "abcdefgh"));
}

TEST_F(TokenKeysTest, AGeneratedKeySignsHashesThatOpenSslVerifies) {
  StartInitialised();
  // Key generation needs the user PIN.
  EXPECT_EQ(CKR_DEVICE_ERROR, device_->GenerateKeyPair(1, 1, 1024, nullptr, 0, nullptr, nullptr));
  PublicKey key = GenerateKey(*device_, 1);
  ASSERT_EQ(128u, key.modulus.size());
  EXPECT_EQ(Bytes({0x01, 0x00, 0x01}), key.exponent);
  // The top bit is set, so the modulus has its full 1024 bits and carries no leading zero byte.
  EXPECT_NE(0, key.modulus[0] & 0x80);

  const Bytes message = Pattern(3000, 0x5A);
  Bytes signature;
  ASSERT_EQ(CKR_OK, Sign(*device_, CKM_SHA1_RSA_PKCS, 1, message, true, &signature));
  ASSERT_EQ(128u, signature.size());
  EXPECT_TRUE(OpenSslVerifyPkcs1(key.modulus, key.exponent, "SHA1", message, signature));
  // The counter-check: this message differs from the signed one in the lowest bit of each byte, so
  // a verifier that accepted anything would be caught.
  EXPECT_FALSE(OpenSslVerifyPkcs1(key.modulus, key.exponent, "SHA1", Pattern(3000, 0x5B),
                                  signature));

  Bytes hash(32);
  HashOnce(HashAlgorithm::kSha256, message.data(), message.size(), hash.data());
  // The device gets only the 32-byte hash, yet OpenSSL verifies against the full message, which
  // shows that the hash was wrapped for SHA-256 and not hashed again.
  ASSERT_EQ(CKR_OK, Sign(*device_, CKM_SHA256_RSA_PKCS, 1, hash, false, &signature));
  EXPECT_TRUE(OpenSslVerifyPkcs1(key.modulus, key.exponent, "SHA256", message, signature));

  // An empty key place has no key to sign with or to read.
  EXPECT_EQ(CKR_DEVICE_ERROR, Sign(*device_, CKM_SHA256_RSA_PKCS, 2, hash, false, &signature));
  CK_ULONG m = 0, e = 0;
  EXPECT_EQ(CKR_DEVICE_ERROR, device_->ReadRsaPublicKey(2, nullptr, &m, nullptr, &e, 0));
  EXPECT_EQ(8, device_->CountKeySlots());
}

TEST_F(TokenKeysTest, DataEncipheredWithThePublicKeyAreDecipheredOnTheToken) {
  StartInitialised();
  PublicKey key = GenerateKey(*device_);
  const Bytes secret = Text("the session key 0123456789abcdef");
  const char* modes[] = {"decipher direct", "decipher fetch", "decipher chain"};
  for (const char* mode : modes) {
    ASSERT_EQ("ok", token_.Control(mode));
    // Enciphered afresh for each mode. PKCS #1 padding is random, so the cryptograms differ and an
    // answer left over from the mode before would not have the same padding.
    Bytes cryptogram = OpenSslEncryptPkcs1(key.modulus, key.exponent, secret);
    ASSERT_EQ(128u, cryptogram.size());
    Bytes block(300, 0);
    CK_ULONG length = block.size();
    ASSERT_EQ(CKR_OK, device_->Decrypt(0, cryptogram.data(), cryptogram.size(), block.data(),
                                       &length))
        << mode;
    // The padding is not removed by Decrypt: the caller gets the whole 128-byte block and has to
    // find the secret in it. The 32-byte secret here starts at offset 96, its zero separator is at
    // 95, and the padding fills 2 to 94.
    ASSERT_EQ(128u, length) << mode;
    // The raw block: 00 02, nonzero padding, 00, the secret.
    EXPECT_EQ(0x00, block[0]) << mode;
    EXPECT_EQ(0x02, block[1]) << mode;
    EXPECT_EQ(0x00, block[128 - secret.size() - 1]) << mode;
    EXPECT_EQ(secret, Bytes(block.begin() + 128 - static_cast<long>(secret.size()),
                            block.begin() + 128))
        << mode;
  }
}

TEST_F(TokenKeysTest, KeysAndPinsSurviveARestartOfTheToken) {
  StartInitialised();
  PublicKey key = GenerateKey(*device_, 3);
  const Bytes oldPin = Text("12345678"), newPin = Text("new-pin-2024");
  uint16_t sw = 0;
  ASSERT_EQ(CKR_OK, device_->ChangePin(CKU_USER, oldPin.data(), oldPin.size(), newPin.data(),
                                       newPin.size(), &sw));
  EXPECT_EQ(CKR_PIN_INCORRECT, Verify(*device_, "12345678"));
  // Read before the token stops, so that the second process can be started at the same location.
  const uint32_t location = token_.LocationId();
  device_.reset();
  ASSERT_TRUE(token_.Stop());

  SimTokenProcess again;
  // The same sandbox is what carries the keys, the PIN and the counter from the first process to
  // the second.
  ASSERT_TRUE(again.Start(SIMTOKEN_PATH, sandbox_, location));
  CTestDevice device(&owner_, again.LocationText());
  Open(device);
  // The counter the wrong PIN lowered is still lowered.
  PinInfoRecord info;
  ASSERT_EQ(CKR_OK, device.GetPinInfo(&info));
  EXPECT_EQ(5, info.userTriesLeft);
  // The old PIN stays refused after the restart. This costs one more try, which the right PIN
  // below gives back.
  EXPECT_EQ(CKR_PIN_INCORRECT, Verify(device, "12345678"));
  ASSERT_EQ(CKR_OK, Verify(device, "new-pin-2024"));
  PublicKey back = ReadKey(device, 3);
  EXPECT_EQ(key.modulus, back.modulus);
  const Bytes message = Text("after the restart");
  Bytes signature;
  ASSERT_EQ(CKR_OK, Sign(device, CKM_SHA256_RSA_PKCS, 3, message, true, &signature));
  EXPECT_TRUE(OpenSslVerifyPkcs1(key.modulus, key.exponent, "SHA256", message, signature));
}

TEST_F(TokenKeysTest, ASignDataDocumentIsSignedOnlyAfterAPress) {
  StartInitialised();
  PublicKey key = GenerateKey(*device_);
  owner_.pollButton = true;
  // The slot keeps the device lock for the whole call; the poll must get
  // through without it.
  ASSERT_EQ(CKR_OK, device_->Lock());
  TokenLockGuard unlock(device_.get());

  const Bytes document = Document(2500);
  // Sign does not return until the button is settled, so the press has to come from the callback
  // that runs during the wait.
  owner_.onWaiting = [this] { EXPECT_EQ("ok", token_.Control("button press")); };
  Bytes signature;
  ASSERT_EQ(CKR_OK, Sign(*device_, CKM_SHA256_RSA_PKCS, 0, document, true, &signature));
  EXPECT_TRUE(OpenSslVerifyPkcs1(key.modulus, key.exponent, "SHA256", document, signature));
  ASSERT_EQ(1u, owner_.confirmations.size());
  EXPECT_EQ("common sign", owner_.confirmations[0].text);
  EXPECT_GE(owner_.polls, 2);
  // What the token showed.
  EXPECT_EQ("ok Payee: Jo Bloggs\\nAmount: 100.00\\nMemo: " + Memo(2500) + "\\n",
            token_.Control("display"));

  struct Case {
    const char* control;
    CK_RV rv;
  };
  const Case cases[] = {{"button cancel", CKR_CANCEL},
                        {"button timeout", CKR_VO_CONFIRM_TIMEOUT}};
  for (const Case& c : cases) {
    // The callback holds c by reference, which works because it runs inside the Sign call of the
    // same pass. The two endings must stay distinct for the caller: a refusal is CKR_CANCEL,
    // silence is a time-out.
    owner_.onWaiting = [this, &c] { EXPECT_EQ("ok", token_.Control(c.control)); };
    EXPECT_EQ(c.rv, Sign(*device_, CKM_SHA256_RSA_PKCS, 0, document, true, &signature))
        << c.control;
  }
  EXPECT_EQ("ok timed-out", token_.Control("button state"));
  // Nothing was signed for the fetch to hand out after the time-out.
  ApduCommand fetch(0x80, 0x38, 0, 0, 0, nullptr, 0);
  unsigned char answer[300];
  CK_ULONG length = sizeof answer;
  // Sent straight through Transmit, because Sign would start a new signature instead of asking for
  // the one that timed out.
  EXPECT_EQ(0x6F87, device_->Transmit(fetch, answer, &length, nullptr, 0, kSmPlain, 10000));
}

TEST_F(TokenKeysTest, ATokenPulledOutDuringTheWaitFailsTheCommand) {
  StartInitialised();
  // From here VERIFY also waits for the button, so even the right PIN is accepted only after a
  // press.
  ASSERT_EQ("ok", token_.Control("pin confirm on"));
  owner_.pollButton = true;
  owner_.onWaiting = [this] { EXPECT_EQ("ok", token_.Control("button press")); };
  uint16_t sw = 0;
  ASSERT_EQ(CKR_OK, Verify(*device_, "12345678", &sw));
  EXPECT_EQ(0x9000, sw);
  ASSERT_EQ(1u, owner_.confirmations.size());
  EXPECT_EQ("change user pin", owner_.confirmations[0].text);

  // No answer to the poll is no accepted PIN.
  owner_.onWaiting = [this] { EXPECT_EQ("ok", token_.Control("unplug")); };
  // The PIN is the right one, so success here would mean that a lost token had been taken for
  // consent.
  EXPECT_EQ(CKR_DEVICE_ERROR, Verify(*device_, "12345678", &sw));
}

TEST_F(TokenKeysTest, ConfirmedDecipheringAndThePressAtOnceMode) {
  StartInitialised({"--press-at-once"});
  // Made while polling and confirmation are still off, so that the count of confirmations below
  // covers the deciphering alone.
  PublicKey key = GenerateKey(*device_);
  owner_.pollButton = true;
  ASSERT_EQ("ok", token_.Control("decipher confirm on"));
  const Bytes secret = Text("confirmed");
  for (const char* mode : {"decipher fetch", "decipher chain"}) {
    ASSERT_EQ("ok", token_.Control(mode));
    Bytes cryptogram = OpenSslEncryptPkcs1(key.modulus, key.exponent, secret);
    Bytes block(300, 0);
    CK_ULONG length = block.size();
    ASSERT_EQ(CKR_OK, device_->Decrypt(0, cryptogram.data(), cryptogram.size(), block.data(),
                                       &length))
        << mode;
    ASSERT_EQ(128u, length);
    // The nine bytes of the secret end the block, so they start at offset 119.
    EXPECT_EQ(secret, Bytes(block.begin() + 128 - static_cast<long>(secret.size()),
                            block.begin() + 128));
  }
  // One confirmation for each of the two modes: asking twice for one command would show here.
  EXPECT_EQ(2u, owner_.confirmations.size());
  EXPECT_EQ("sign", owner_.confirmations[0].text);

  // The press-at-once mode confirms documents too, without anyone pressing.
  const Bytes document = Document(700);
  Bytes signature;
  ASSERT_EQ(CKR_OK, Sign(*device_, CKM_SHA1_RSA_PKCS, 0, document, true, &signature));
  EXPECT_TRUE(OpenSslVerifyPkcs1(key.modulus, key.exponent, "SHA1", document, signature));
}

TEST_F(TokenKeysTest, ButtonStatusIsWhatTheTokenSends) {
  StartInitialised();
  // Filled with nines so that the zeros expected next can only have been written by the call.
  unsigned char status[3] = {9, 9, 9};
  ASSERT_EQ(CKR_OK, device_->PollConfirmStatus(status));
  EXPECT_EQ(Bytes({0, 0, 0}), Bytes(status, status + 3));
  // A status word without data leaves the buffer as it was.
  ASSERT_EQ("ok", token_.Control("fault answer 36 9000"));
  memset(status, 9, sizeof status);
  // CKR_OK does not promise that the buffer was filled, so a caller must give it a starting value
  // that it can recognise.
  ASSERT_EQ(CKR_OK, device_->PollConfirmStatus(status));
  EXPECT_EQ(Bytes({9, 9, 9}), Bytes(status, status + 3));
  ASSERT_EQ("ok", token_.Control("unplug"));
  EXPECT_EQ(CKR_DEVICE_ERROR, device_->PollConfirmStatus(status));
}

TEST_F(TokenKeysTest, TheStandInCipherRunsTheVendorCipherPath) {
  StartInitialised({"--stand-in-cipher"});
  ASSERT_EQ(CKR_OK, device_->InitMechanisms());
  CK_MECHANISM_INFO info;
  ASSERT_EQ(CKR_OK, device_->GetMechanismInfo(CKM_SSF33_CBC, &info));
  ASSERT_EQ(CKR_OK, device_->GetMechanismInfo(CKM_SCB2_ECB, &info));

  // The stand-in is AES: the host computes the same with its own AES.
  const Bytes key16 = Pattern(16, 0x11), iv0 = Pattern(16, 0x22), plain = Pattern(64, 0x33);
  CAesKeySchedule aes128;
  ASSERT_TRUE(aes128.SetKey(key16.data(), 16));
  Bytes expected(64), hostIv = iv0;
  // Encrypting moves the IV on to the last cipher block, so the host works on a copy and iv0 stays
  // fresh for the later runs. The device must leave its own IV at the same value.
  ASSERT_TRUE(aes128.EncryptCbc(plain.data(), expected.data(), 64, hostIv.data()));

  Bytes iv = iv0, out(64, 0);
  ASSERT_EQ(CKR_OK, device_->Ssf33CbcEncrypt(10, key16.data(), 16, iv.data(), plain.data(),
                                             out.data(), 64));
  EXPECT_EQ(expected, out);
  EXPECT_EQ(hostIv, iv);
  // Block by block, in place, the IV carries the chain.
  Bytes inPlace = plain;
  iv = iv0;
  for (size_t at = 0; at < 64; at += 16)
    ASSERT_EQ(CKR_OK, device_->Ssf33CbcEncrypt(10, key16.data(), 16, iv.data(),
                                               inPlace.data() + at, inPlace.data() + at, 16));
  // Four calls of 16 bytes must equal one call of 64, which holds only if each call hands its last
  // cipher block on through iv.
  EXPECT_EQ(expected, inPlace);
  iv = iv0;
  ASSERT_EQ(CKR_OK, device_->Ssf33CbcDecrypt(10, key16.data(), 16, iv.data(), inPlace.data(),
                                             inPlace.data(), 64));
  EXPECT_EQ(plain, inPlace);

  // Across pieces: 5024 bytes go in two commands chained on the host.
  const Bytes key32 = Pattern(32, 0x44), big = Pattern(5024, 0x55);
  CAesKeySchedule aes256;
  ASSERT_TRUE(aes256.SetKey(key32.data(), 32));
  // Scb2CbcCrypt takes no IV, and its result matches a chain that starts from zeros.
  Bytes zeroIv(16, 0), bigExpected(5024);
  ASSERT_TRUE(aes256.EncryptCbc(big.data(), bigExpected.data(), 5024, zeroIv.data()));
  Bytes bigOut = big;
  // The last argument picks the direction, 1 to encipher and 0 to decipher. Input and output are
  // the same buffer, so a piece must be read before its result is written over it.
  ASSERT_EQ(CKR_OK, device_->Scb2CbcCrypt(11, key32.data(), 32, bigOut.data(), bigOut.data(),
                                          5024, 1));
  // A chain restarted at the second command would make the bytes differ from there on.
  EXPECT_EQ(bigExpected, bigOut);
  ASSERT_EQ(CKR_OK, device_->Scb2CbcCrypt(11, key32.data(), 32, bigOut.data(), bigOut.data(),
                                          5024, 0));
  EXPECT_EQ(big, bigOut);
  ASSERT_EQ(CKR_OK, device_->Scb2EcbCrypt(11, key32.data(), 32, big.data(), bigOut.data(), 5024,
                                          1, 0));
  // In ECB each block stands alone, so one block near the end is enough to show that the later
  // data went to the right offset. Only the first 16 bytes of expected are reused; the rest still
  // holds the earlier result.
  aes256.EncryptBlock(big.data() + 4992, expected.data());
  EXPECT_EQ(Bytes(expected.begin(), expected.begin() + 16),
            Bytes(bigOut.begin() + 4992, bigOut.begin() + 5008));
}

TEST_F(TokenKeysTest, WithoutTheTestModeTheVendorCiphersAreAbsent) {
  StartInitialised();
  // Succeeds even without the ciphers; their absence shows only when they are looked up or used.
  ASSERT_EQ(CKR_OK, device_->InitMechanisms());
  CK_MECHANISM_INFO info;
  EXPECT_EQ(CKR_MECHANISM_INVALID, device_->GetMechanismInfo(CKM_SSF33_ECB, &info));
  const Bytes key16 = Pattern(16, 1), data = Pattern(32, 2);
  Bytes out(32, 0);
  EXPECT_EQ(CKR_MECHANISM_INVALID,
            device_->Ssf33EcbCrypt(10, key16.data(), 16, data.data(), out.data(), 32, 1, 0));
}

}  // namespace
