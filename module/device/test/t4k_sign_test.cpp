// Signing and deciphering against a scripted token: the command sequences,
// SignData documents streamed in pieces, the press-to-confirm wait and how
// every answer maps to a result.
#include <gtest/gtest.h>

#include <string>

#include "digest.h"
#include "digest_test_seams.h"
#include "fake_token_owner.h"
#include "scripted_device.h"

namespace {

using Headers = std::vector<std::string>;

// Computes the digest a test expects in the hash command. The buffer is sized by the algorithm, so
// SHA-1 gives 20 bytes.
Bytes Hash(HashAlgorithm algorithm, const Bytes& data) {
  CHashFunction hash(algorithm);
  Bytes out(hash.Size());
  HashOnce(algorithm, data.data(), data.size(), out.data());
  return out;
}

// A SignData document of exactly that many bytes.
Bytes Document(size_t length) {
  // Head and tail take 33 + 24 = 57 bytes and the filler makes up the rest. A length below 57
  // would wrap the unsigned subtraction; the smallest used here is 300.
  const std::string head = "<SignData><Fields><F name=\"Memo\">";
  const std::string tail = "</F></Fields></SignData>";
  std::string text = head + std::string(length - head.size() - tail.size(), 'm') + tail;
  return Bytes(text.begin(), text.end());
}

// Holds one device and its owner for a whole test, so loops over several cases clear the sent list
// themselves before they check it.
class SignTest : public ::testing::Test {
 protected:
  CK_RV Sign(CK_MECHANISM_TYPE type, const Bytes& data, bool hashOnHost, uint8_t keyIndex = 0,
             CK_ULONG signatureLength = 128) {
    // The mechanisms signed here take no parameter, hence the null pointer and zero length.
    CK_MECHANISM mechanism = {type, nullptr, 0};
    // The length is both input and output: it goes in as the room, 256, and comes back as the
    // signature length, so it has to be reset before each call.
    outLength_ = out_.size();
    return device_.Sign(&mechanism, keyIndex, signatureLength, data.data(), data.size(),
                        out_.data(), &outLength_, hashOnHost);
  }

  // MSE SET, the hash and the signature command all answered as told.
  void AnswerSigning(const Bytes& signature) {
    device_.Answer(0x9000);
    device_.Answer(0x9000);
    device_.Answer(0x9000, signature);
  }

  // Must stay declared before the device. Members are built in this order and destroyed in
  // reverse, so the owner outlives the device that holds its address.
  FakeTokenOwner owner_;
  CScriptedDevice device_{&owner_};
  // Written with parentheses because Bytes{256, 0} would mean a list of two elements.
  Bytes out_ = Bytes(256, 0);
  CK_ULONG outLength_ = 0;
};

// The plain signing sequence is three commands: MSE SET chooses algorithm and key, the second
// hands over the hash, the third asks for the signature.
TEST_F(SignTest, Sha1OfTheMessageIsHashedOnTheHost) {
  const Bytes message = Pattern(1000, 3), signature = Pattern(128, 9);
  AnswerSigning(signature);
  ASSERT_EQ(CKR_OK, Sign(CKM_SHA1_RSA_PKCS, message, true));
  EXPECT_EQ(Headers({"002241B6 Lc7 Le0", "002A9081 Lc20 Le0", "002A9E00 Lc0 Le128"}),
            device_.Headers());
  // Tag 80 carries the algorithm and tag 84 the key reference. The first byte of the reference is
  // the key index plus 2, so index 0 goes out as 02.
  EXPECT_EQ(Bytes({0x80, 0x01, 0x12, 0x84, 0x02, 0x02, 0x23}), device_.sent[0].command.data);
  // The 1000 message bytes do not leave the host; the token sees 20 bytes of digest.
  EXPECT_EQ(Hash(HashAlgorithm::kSha1, message), device_.sent[1].command.data);
  EXPECT_EQ(300u, device_.sent[2].room);
  for (const auto& sent : device_.sent) {
    EXPECT_EQ(kSmPlain, sent.mode);
    EXPECT_EQ(100000u, sent.timeoutMs);
  }
  ASSERT_EQ(128u, outLength_);
  EXPECT_EQ(signature, Bytes(out_.begin(), out_.begin() + 128));
  // The dialog language is set even though this signature needed no confirmation.
  EXPECT_EQ(2052u, device_.DialogLanguageNow());
}

// With the host hash off, the data is taken as a finished hash and must go out unchanged; with it
// on, the digest goes out instead. The algorithm byte follows the mechanism in both cases.
TEST_F(SignTest, EveryMechanismSendsItsAlgorithmAndHash) {
  struct Case {
    CK_MECHANISM_TYPE type;
    bool hashOnHost;
    size_t dataLength;
    unsigned char algorithm;
    // Tells which bytes to expect in the second command; the hash field after it is read only when
    // this is true.
    bool hashed;
    HashAlgorithm hash;
  };
  const Case cases[] = {
      {CKM_SHA256_RSA_PKCS, false, 32, 0xF2, false, HashAlgorithm::kSha256},
      {CKM_MD5_RSA_PKCS, true, 77, 0x32, true, HashAlgorithm::kMd5},
      {CKM_SHA256_RSA_PKCS, true, 77, 0xF2, true, HashAlgorithm::kSha256},
      {CKM_SHA384_RSA_PKCS, true, 77, 0xC2, true, HashAlgorithm::kSha384},
      {CKM_SHA512_RSA_PKCS, false, 64, 0xE2, false, HashAlgorithm::kSha512},
      // 36 bytes of MD5 and SHA-1 go as they are, whatever the flag says.
      {CKM_RSA_PKCS, true, 36, 0x72, false, HashAlgorithm::kMd5},
  };
  for (const Case& c : cases) {
    device_.sent.clear();
    const Bytes data = Pattern(c.dataLength, 0x41);
    AnswerSigning(Pattern(128, 1));
    // Key index 5, so the reference byte below is 07.
    ASSERT_EQ(CKR_OK, Sign(c.type, data, c.hashOnHost, 5)) << std::hex << c.type;
    ASSERT_EQ(3u, device_.sent.size());
    EXPECT_EQ(Bytes({0x80, 0x01, c.algorithm, 0x84, 0x02, 0x07, 0x23}),
              device_.sent[0].command.data)
        << std::hex << c.type;
    EXPECT_EQ(c.hashed ? Hash(c.hash, data) : data, device_.sent[1].command.data)
        << std::hex << c.type;
  }
}

TEST_F(SignTest, Sm2SignsSixtyFourBytesWithItsOwnKeyUse) {
  const Bytes hash = Pattern(32, 0x20);
  AnswerSigning(Pattern(64, 2));
  // The caller names 256 as the signature length, yet the command asks for 64: for SM2 the length
  // comes from the mechanism, not from the argument.
  ASSERT_EQ(CKR_OK, Sign(CKM_SM2_SM3_SIGN_1, hash, false, 1, 256));
  EXPECT_EQ(Headers({"002241B6 Lc7 Le0", "002A9081 Lc32 Le0", "002A9E00 Lc0 Le64"}),
            device_.Headers());
  // Index 1 gives reference 03, and the byte after it is 13 where the RSA keys have 23.
  EXPECT_EQ(Bytes({0x80, 0x01, 0x52, 0x84, 0x02, 0x03, 0x13}), device_.sent[0].command.data);
  EXPECT_EQ(hash, device_.sent[1].command.data);
  EXPECT_TRUE(owner_.sm3Inputs.empty());

  // With the hash made on the host the slot's SM3 covers Z and message.
  device_.sent.clear();
  // 32 bytes of Z followed by 50 of message. The device passes them to the owner as one input,
  // without cutting or hashing either part itself.
  const Bytes zAndMessage = Pattern(32 + 50, 0x60);
  AnswerSigning(Pattern(64, 2));
  ASSERT_EQ(CKR_OK, Sign(CKM_SM2_SM3_SIGN_3, zAndMessage, true));
  ASSERT_EQ(1u, owner_.sm3Inputs.size());
  EXPECT_EQ(zAndMessage, owner_.sm3Inputs[0]);
  Bytes standIn(32);
  // The digest the fake owner returns runs from A0 to BF. Finding it in the hash command proves
  // that the owner's result was sent.
  for (int i = 0; i < 32; ++i) standIn[i] = static_cast<unsigned char>(0xA0 + i);
  EXPECT_EQ(standIn, device_.sent[1].command.data);

  // A slot that cannot hash with SM3: nothing is signed.
  struct NoSm3Owner : FakeTokenOwner {
    bool DigestSm3(const unsigned char*, CK_ULONG, unsigned char*) override { return false; }
  } noSm3;
  // Needs a device of its own, because the fixture's device is tied to the fixture's owner.
  CScriptedDevice lonely(&noSm3);
  CK_MECHANISM mechanism = {CKM_SM2_SM3_SIGN_2, nullptr, 0};
  CK_ULONG length = out_.size();
  EXPECT_EQ(CKR_FUNCTION_FAILED, lonely.Sign(&mechanism, 0, 64, zAndMessage.data(),
                                             zAndMessage.size(), out_.data(), &length, true));
  // Not even MSE SET went out, so the hash is made before the first command.
  EXPECT_TRUE(lonely.sent.empty());
}

// Each refusal must come before MSE SET, so the list of sent commands stays empty through the
// whole test.
TEST_F(SignTest, RefusedArgumentsSendNothing) {
  const Bytes hash = Pattern(20, 1);
  struct Case {
    const char* name;
    CK_MECHANISM_TYPE type;
    Bytes data;
    bool hashOnHost;
    uint8_t keyIndex;
    CK_ULONG signatureLength;
    CK_RV rv;
  };
  // The hash is 20 bytes, right for SHA-1 and too short for SHA-256. Host hashing is off in the
  // length rows, because with it on any non-empty length can be hashed.
  const Case cases[] = {
      {"SHA-224 is not signed on the token", CKM_SHA224_RSA_PKCS, hash, true, 0, 128,
       CKR_MECHANISM_INVALID},
      {"MD2 is not signed on the token", CKM_MD2_RSA_PKCS, hash, true, 0, 128,
       CKR_MECHANISM_INVALID},
      {"key index at the capacity", CKM_SHA1_RSA_PKCS, hash, false, 8, 128, CKR_ARGUMENTS_BAD},
      {"key index beyond the key ids", CKM_SHA1_RSA_PKCS, hash, false, 200, 128,
       CKR_ARGUMENTS_BAD},
      {"no signature length", CKM_SHA1_RSA_PKCS, hash, false, 0, 0, CKR_ARGUMENTS_BAD},
      {"no data", CKM_SHA1_RSA_PKCS, {}, true, 0, 128, CKR_ARGUMENTS_BAD},
      // Data given as the hash must be a whole hash: the command would
      // otherwise carry bytes from beyond the caller's data.
      {"hash too short", CKM_SHA256_RSA_PKCS, hash, false, 0, 128, CKR_DATA_LEN_RANGE},
      {"hash too long", CKM_SHA1_RSA_PKCS, Pattern(32, 1), false, 0, 128, CKR_DATA_LEN_RANGE},
      {"36 bytes expected", CKM_RSA_PKCS, Pattern(35, 1), false, 0, 128, CKR_DATA_LEN_RANGE},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.rv, Sign(c.type, c.data, c.hashOnHost, c.keyIndex, c.signatureLength)) << c.name;
    EXPECT_TRUE(device_.sent.empty()) << c.name;
  }
  // The limit follows the owner's capacity: with room for four keys the valid indexes are 0 to 3,
  // so 4 is refused although it was below the earlier limit.
  owner_.keyCapacity = 4;
  EXPECT_EQ(CKR_ARGUMENTS_BAD, Sign(CKM_SHA1_RSA_PKCS, hash, false, 4));
  CK_MECHANISM mechanism = {CKM_SHA1_RSA_PKCS, nullptr, 0};
  EXPECT_EQ(CKR_ARGUMENTS_BAD,
            device_.Sign(&mechanism, 0, 128, hash.data(), hash.size(), out_.data(), nullptr, false));
  EXPECT_EQ(CKR_ARGUMENTS_BAD, device_.Sign(nullptr, 0, 128, hash.data(), hash.size(),
                                            out_.data(), &outLength_, false));
  EXPECT_TRUE(device_.sent.empty());
}

// A SignData document is recognised by its content and sent in pieces of at most 1024 bytes. Class
// 10 marks a piece with more to follow and class 00 the last one; P2 is 80 here where a finished
// hash has 81.
TEST_F(SignTest, SignDataDocumentsAreStreamedInChainedPieces) {
  struct Case {
    size_t length;
    Headers pieces;
  };
  // 2500 splits into 1024 + 1024 + 452. Exact multiples are the edge: 1024 is a single last piece
  // and 2048 is two, with no empty piece after them.
  const Case cases[] = {
      {2500, {"102A9080 Lc1024 Le0", "102A9080 Lc1024 Le0", "002A9080 Lc452 Le0"}},
      {1024, {"002A9080 Lc1024 Le0"}},
      {2048, {"102A9080 Lc1024 Le0", "002A9080 Lc1024 Le0"}},
      {300, {"002A9080 Lc300 Le0"}},
  };
  for (const Case& c : cases) {
    device_.sent.clear();
    const Bytes document = Document(c.length);
    device_.Answer(0x9000);
    // One answer for each piece, between that of MSE SET and that of the signature command.
    for (size_t i = 0; i < c.pieces.size(); ++i) device_.Answer(0x9000);
    device_.Answer(0x9000, Pattern(128, 4));
    // The flag asks for a host hash; a document goes whole all the same.
    ASSERT_EQ(CKR_OK, Sign(CKM_SHA256_RSA_PKCS, document, true)) << c.length;
    Headers expected = {"002241B6 Lc7 Le0"};
    expected.insert(expected.end(), c.pieces.begin(), c.pieces.end());
    expected.push_back("002A9E00 Lc0 Le128");
    EXPECT_EQ(expected, device_.Headers()) << c.length;
    Bytes streamed;
    // Skips MSE SET at the front and the signature command at the end. The bound is written as i +
    // 1 < size because size - 1 would wrap on an empty list.
    for (size_t i = 1; i + 1 < device_.sent.size(); ++i)
      streamed.insert(streamed.end(), device_.sent[i].command.data.begin(),
                      device_.sent[i].command.data.end());
    EXPECT_EQ(document, streamed) << c.length;
  }
}

// The document begins only at byte 32, so looking for SignData at the very start would miss it and
// fall back to hashing on the host.
TEST_F(SignTest, AnSm2DocumentIsRecognisedAfterTheZValueAndStreamedWithIt) {
  Bytes data = Pattern(32, 0x70);
  Bytes document = Document(1100);
  data.insert(data.end(), document.begin(), document.end());
  // MSE SET and two pieces: 32 + 1100 = 1132 bytes, sent as 1024 + 108.
  for (int i = 0; i < 3; ++i) device_.Answer(0x9000);
  device_.Answer(0x9000, Pattern(64, 4));
  ASSERT_EQ(CKR_OK, Sign(CKM_SM2_SM3_SIGN_2, data, true));
  EXPECT_EQ(Headers({"002241B6 Lc7 Le0", "102A9080 Lc1024 Le0", "002A9080 Lc108 Le0",
                     "002A9E00 Lc0 Le64"}),
            device_.Headers());
  // Z is part of the stream, so the first piece holds its 32 bytes and 992 of the document.
  EXPECT_EQ(Bytes(data.begin(), data.begin() + 1024), device_.sent[1].command.data);
  EXPECT_TRUE(owner_.sm3Inputs.empty());
}

// The same 6F87 means different things by step: a confirm timeout from MSE SET and from the
// signature command, but a plain device error from the hash step.
TEST_F(SignTest, FailuresAlongTheWay) {
  const Bytes hash = Pattern(20, 1);
  const Bytes document = Document(2500);
  struct Case {
    const char* name;
    Bytes data;
    std::vector<uint16_t> answers;  // the last one is the failure
    CK_RV rv;
  };
  // The document makes three pieces. Its second one is refused by the third answer, so the last
  // piece and the signature command must stay unsent.
  const Case cases[] = {
      {"MSE SET gave up waiting", hash, {0x6F87}, CKR_VO_CONFIRM_TIMEOUT},
      {"MSE SET refused", hash, {0x6A88}, CKR_DEVICE_ERROR},
      {"hash gave up waiting", hash, {0x9000, 0x6F87}, CKR_DEVICE_ERROR},
      {"hash refused", hash, {0x9000, 0x6700}, CKR_DEVICE_ERROR},
      {"second piece refused", document, {0x9000, 0x9000, 0x6A80}, CKR_DEVICE_ERROR},
      {"signature gave up waiting", hash, {0x9000, 0x9000, 0x6F87}, CKR_VO_CONFIRM_TIMEOUT},
      {"signature refused", hash, {0x9000, 0x9000, 0x6982}, CKR_DEVICE_ERROR},
      {"transport failed", hash, {0x9000, 0x9000, 0xFFFF}, CKR_DEVICE_ERROR},
  };
  for (const Case& c : cases) {
    device_.sent.clear();
    for (uint16_t sw : c.answers) device_.Answer(sw);
    // Host hashing is off, and the document is still streamed, where other data would have to be
    // exactly 20 bytes long.
    EXPECT_EQ(c.rv, Sign(CKM_SHA1_RSA_PKCS, c.data, false)) << c.name;
    // Nothing is sent after the failing command.
    EXPECT_EQ(c.answers.size(), device_.sent.size()) << c.name;
    EXPECT_TRUE(device_.replies.empty()) << c.name;
  }
  // A signature longer than the answer room.
  device_.sent.clear();
  // The signature command offers room for 300 bytes, so 301 is the first length that does not fit.
  AnswerSigning(Pattern(301, 1));
  EXPECT_EQ(CKR_DEVICE_ERROR, Sign(CKM_SHA1_RSA_PKCS, hash, false));
}

TEST_F(SignTest, AHashTheLibraryRefusesSendsNothing) {
  // A full set of good answers is queued, so carrying on without a hash would end in CKR_OK and be
  // caught.
  AnswerSigning(Pattern(128, 9));
  SetHashRefusalForTests(true);
  const CK_RV rv = Sign(CKM_SHA256_RSA_PKCS, Pattern(1000, 3), true);
  // Switched back right after the call and before the checks, because the setting is not part of
  // the fixture and would carry over into later tests.
  SetHashRefusalForTests(false);
  EXPECT_EQ(CKR_FUNCTION_FAILED, rv);
  EXPECT_TRUE(device_.sent.empty());
}

// A 9000 status is not enough: the answer must have the length of the key's signature, 128 here
// for RSA and 64 for SM2. The rule also covers a signature fetched after the button and a call
// that asks for the length only.
TEST_F(SignTest, AnAnswerOfAnotherLengthThanTheKeysIsNoSignature) {
  struct Case {
    const char* name;
    CK_MECHANISM_TYPE type;
    size_t answered;
    bool confirmed;  // the answer comes with the fetch after the button
    bool lengthOnly;  // the caller asks for the length only
  };
  const Case cases[] = {
      {"RSA, nothing", CKM_SHA1_RSA_PKCS, 0, false, false},
      {"RSA, nothing, length asked", CKM_SHA1_RSA_PKCS, 0, false, true},
      {"RSA, a byte short", CKM_SHA1_RSA_PKCS, 127, false, false},
      {"RSA, a byte over", CKM_SHA1_RSA_PKCS, 129, false, false},
      {"RSA, nothing fetched", CKM_SHA1_RSA_PKCS, 0, true, false},
      {"RSA, a byte short fetched", CKM_SHA1_RSA_PKCS, 127, true, false},
      {"SM2, nothing", CKM_SM2_SM3_SIGN_1, 0, false, false},
      {"SM2, a modulus's length", CKM_SM2_SM3_SIGN_1, 128, false, false},
  };
  const Bytes hash = Pattern(20, 1), sm2Hash = Pattern(32, 2);
  for (const Case& c : cases) {
    device_.Answer(0x9000);
    device_.Answer(0x9000);
    // 9001 answers the signature command; the wait then succeeds and the next answer belongs to
    // the fetch.
    if (c.confirmed) device_.Answer(0x9001);
    device_.Answer(0x9000, Pattern(c.answered, 3));
    CK_MECHANISM mechanism = {c.type, nullptr, 0};
    // The data must suit the mechanism, or the call would be refused for its hash length before
    // any answer is read.
    const Bytes& data = c.type == CKM_SHA1_RSA_PKCS ? hash : sm2Hash;
    CK_ULONG length = out_.size();
    EXPECT_EQ(CKR_DEVICE_ERROR,
              device_.Sign(&mechanism, 0, 128, data.data(), data.size(),
                           c.lengthOnly ? nullptr : out_.data(), &length, false))
        << c.name;
    // An empty queue shows that the error came from the short or long answer itself and not from
    // an earlier step.
    EXPECT_TRUE(device_.replies.empty()) << c.name;
  }
}

// A null output returns the length, but only after the token has really signed, which is why the
// second call needs a complete set of answers again.
TEST_F(SignTest, OutputFollowsTheLengthRules) {
  const Bytes hash = Pattern(20, 1), signature = Pattern(128, 5);
  CK_MECHANISM mechanism = {CKM_SHA1_RSA_PKCS, nullptr, 0};
  AnswerSigning(signature);
  CK_ULONG length = 0;
  ASSERT_EQ(CKR_OK, device_.Sign(&mechanism, 0, 128, hash.data(), hash.size(), nullptr, &length,
                                 false));
  EXPECT_EQ(128u, length);
  AnswerSigning(signature);
  length = 100;
  // Filled with EE to show that a buffer too small receives no part of the signature, while the
  // length still reports the 128 bytes needed.
  Bytes small(100, 0xEE);
  EXPECT_EQ(CKR_BUFFER_TOO_SMALL, device_.Sign(&mechanism, 0, 128, hash.data(), hash.size(),
                                               small.data(), &length, false));
  EXPECT_EQ(128u, length);
  EXPECT_EQ(Bytes(100, 0xEE), small);
}

// When 9001 answers the signature command, the signature is not in that answer. It takes a
// separate fetch command, which is sent only after a confirmed wait.
TEST_F(SignTest, TheButtonDecidesWhetherTheSignatureIsFetched) {
  struct Case {
    const char* name;
    CK_RV confirmResult;
    uint16_t fetchSw;
    Bytes fetched;
    // The length passed in. When the call fails without a usable signature it must come back
    // unchanged, so those rows expect 256 again; the short output expects 128, the size needed.
    CK_ULONG room;
    CK_RV rv;
    CK_ULONG length;
  };
  const Bytes signature = Pattern(128, 6);
  const Case cases[] = {
      {"confirmed", CKR_OK, 0x9000, signature, 256, CKR_OK, 128},
      {"confirmed into a short output", CKR_OK, 0x9000, signature, 100, CKR_BUFFER_TOO_SMALL,
       128},
      {"confirmed, fetch refused", CKR_OK, 0x6985, {}, 256, CKR_DEVICE_ERROR, 256},
      {"cancelled", CKR_CANCEL, 0, {}, 256, CKR_CANCEL, 256},
      {"token stopped waiting", CKR_VO_CONFIRM_TIMEOUT, 0, {}, 256, CKR_VO_CONFIRM_TIMEOUT, 256},
      {"polling failed", CKR_DEVICE_ERROR, 0, {}, 256, CKR_DEVICE_ERROR, 256},
  };
  // 600 bytes fit in one piece, which keeps the expected list at three commands before the fetch.
  const Bytes document = Document(600);
  for (const Case& c : cases) {
    device_.sent.clear();
    owner_.confirmations.clear();
    owner_.confirmResult = c.confirmResult;
    device_.Answer(0x9000);
    device_.Answer(0x9000);
    device_.Answer(0x9001);
    // Queued only when a fetch is due, so an unused answer cannot linger for the next row.
    if (c.confirmResult == CKR_OK) device_.Answer(c.fetchSw, c.fetched);
    CK_MECHANISM mechanism = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    CK_ULONG length = c.room;
    // Really 256 bytes long, even where the row claims 100, so the refusal rests on the length
    // alone.
    Bytes out(256, 0);
    EXPECT_EQ(c.rv, device_.Sign(&mechanism, 0, 128, document.data(), document.size(),
                                 out.data(), &length, true))
        << c.name;
    EXPECT_EQ(c.length, length) << c.name;
    ASSERT_EQ(1u, owner_.confirmations.size()) << c.name;
    EXPECT_EQ("common sign", owner_.confirmations[0].text);
    EXPECT_EQ(2052u, owner_.confirmations[0].languageId);
    Headers expected = {"002241B6 Lc7 Le0", "002A9080 Lc600 Le0", "002A9E00 Lc0 Le128"};
    if (c.confirmResult == CKR_OK) expected.push_back("80380000 Lc0 Le0");
    EXPECT_EQ(expected, device_.Headers()) << c.name;
    if (c.rv == CKR_OK) {
      EXPECT_EQ(signature, Bytes(out.begin(), out.begin() + 128));
    }
  }
}

// The deciphering counterpart of the signing fixture, with the owner again declared ahead of the
// device that points to it.
class DecryptTest : public ::testing::Test {
 protected:
  CK_RV Decrypt(uint8_t keyIndex = 0) {
    // Offers the full 512 bytes on each call, since a previous call leaves the length of its own
    // result here.
    outLength_ = out_.size();
    return device_.Decrypt(keyIndex, cryptogram_.data(), cryptogram_.size(), out_.data(),
                           &outLength_);
  }
  // Cuts the buffer to the length last reported, so comparing with the expected text checks length
  // and content together.
  Bytes Out() const { return Bytes(out_.begin(), out_.begin() + static_cast<long>(outLength_)); }

  FakeTokenOwner owner_;
  CScriptedDevice device_{&owner_};
  Bytes cryptogram_ = Pattern(128, 0x33);
  Bytes out_ = Bytes(512, 0);
  CK_ULONG outLength_ = 0;
};

// Two commands do the work: MSE SET with the template for deciphering, then the cryptogram itself,
// with the plain text in its answer.
TEST_F(DecryptTest, DeciphersWithTheKeyOfTheIndex) {
  const Bytes plain = Pattern(128, 0x44);
  device_.Answer(0x9000);
  device_.Answer(0x9000, plain);
  ASSERT_EQ(CKR_OK, Decrypt(7));
  EXPECT_EQ(Headers({"002281B8 Lc7 Le0", "002A8086 Lc128 Le0"}), device_.Headers());
  // The key reference is built as for signing, index plus 2, so index 7 gives 09.
  EXPECT_EQ(Bytes({0x80, 0x01, 0x80, 0x84, 0x02, 0x09, 0x23}), device_.sent[0].command.data);
  EXPECT_EQ(cryptogram_, device_.sent[1].command.data);
  EXPECT_EQ(300u, device_.sent[1].room);
  EXPECT_EQ(plain, Out());

  // The deciphering key is not bound by the store's capacity, only by the
  // key ids there are.
  device_.sent.clear();
  EXPECT_EQ(CKR_ARGUMENTS_BAD, Decrypt(8));
  // A null cryptogram and a null length pointer are refused up front; a null output is not, as
  // that asks for the length.
  EXPECT_EQ(CKR_ARGUMENTS_BAD, device_.Decrypt(0, nullptr, 128, out_.data(), &outLength_));
  EXPECT_EQ(CKR_ARGUMENTS_BAD,
            device_.Decrypt(0, cryptogram_.data(), cryptogram_.size(), out_.data(), nullptr));
  EXPECT_TRUE(device_.sent.empty());
}

// Three ways an answer can arrive: by a separate fetch, in chained parts, or in a chain that
// outgrows the room and has to be stopped.
TEST_F(DecryptTest, FetchesAfter6982AndCollectsChainedAnswers) {
  cryptogram_ = Pattern(256, 0x34);
  const Bytes plain = Pattern(256, 0x45);
  device_.Answer(0x9000);
  // On the decipher command 6982 means the result is waiting to be fetched. The signature command
  // treats the same status as a failure.
  device_.Answer(0x6982);
  device_.Answer(0x9000, plain);
  ASSERT_EQ(CKR_OK, Decrypt());
  EXPECT_EQ(Headers({"002281B8 Lc7 Le0", "002A8086 Lc256 Le0", "805E0000 Lc0 Le0"}),
            device_.Headers());
  EXPECT_EQ(600u, device_.sent[2].room);
  EXPECT_EQ(plain, Out());

  cryptogram_ = Pattern(128, 0x33);
  device_.sent.clear();
  device_.Answer(0x9000);
  // 61xx announces how many bytes remain: 1C is 28, so the follow-up asks for Le28 and 100 + 28
  // gives the full 128.
  device_.Answer(0x611C, Bytes(plain.begin(), plain.begin() + 100));
  device_.Answer(0x9000, Bytes(plain.begin() + 100, plain.begin() + 128));
  ASSERT_EQ(CKR_OK, Decrypt());
  EXPECT_EQ(Headers({"002281B8 Lc7 Le0", "002A8086 Lc128 Le0", "00C00000 Lc0 Le28"}),
            device_.Headers());
  EXPECT_EQ(Bytes(plain.begin(), plain.begin() + 128), Out());

  // A fetch that keeps announcing more than the room holds ends.
  device_.sent.clear();
  device_.Answer(0x9000);
  device_.Answer(0x6982);
  // 590 + 10 bytes fill the fetch room of 600 exactly while 255 more are announced. The call has
  // to stop there instead of asking again.
  device_.Answer(0x61FF, Bytes(590, 1));
  device_.Answer(0x61FF, Bytes(10, 2));
  EXPECT_EQ(CKR_DEVICE_ERROR, Decrypt());
  EXPECT_EQ(4u, device_.sent.size());
}

// A 6F87 counts as a confirm timeout only from MSE SET; from the decipher command it is a device
// error. A 6982 from the fetch itself ends the call and does not start another fetch.
TEST_F(DecryptTest, FailuresAndOutputRules) {
  struct Case {
    const char* name;
    std::vector<uint16_t> answers;
    CK_RV rv;
  };
  const Case cases[] = {
      {"MSE SET gave up waiting", {0x6F87}, CKR_VO_CONFIRM_TIMEOUT},
      {"MSE SET refused", {0x6A88}, CKR_DEVICE_ERROR},
      {"decipher gave up waiting", {0x9000, 0x6F87}, CKR_DEVICE_ERROR},
      {"decipher refused", {0x9000, 0x6A80}, CKR_DEVICE_ERROR},
      {"fetch refused", {0x9000, 0x6982, 0x6982}, CKR_DEVICE_ERROR},
  };
  for (const Case& c : cases) {
    device_.sent.clear();
    for (uint16_t sw : c.answers) device_.Answer(sw);
    EXPECT_EQ(c.rv, Decrypt()) << c.name;
    EXPECT_EQ(c.answers.size(), device_.sent.size()) << c.name;
  }
  const Bytes plain = Pattern(128, 0x46);
  device_.Answer(0x9000);
  device_.Answer(0x9000, plain);
  CK_ULONG length = 0;
  // Asking for the length still runs both commands, so the reported 128 is the length of a real
  // answer.
  ASSERT_EQ(CKR_OK,
            device_.Decrypt(0, cryptogram_.data(), cryptogram_.size(), nullptr, &length));
  EXPECT_EQ(128u, length);
  device_.Answer(0x9000);
  device_.Answer(0x9000, plain);
  // The buffer behind it has 512 bytes; only the stated length of 64 makes it too small.
  length = 64;
  EXPECT_EQ(CKR_BUFFER_TOO_SMALL,
            device_.Decrypt(0, cryptogram_.data(), cryptogram_.size(), out_.data(), &length));
  EXPECT_EQ(128u, length);
}

// A deciphered block longer than the modulus was handed on as it came.
TEST_F(DecryptTest, AnAnswerOfAnotherLengthThanTheCryptogramIsNoResult) {
  // The right length is that of the cryptogram, 128 bytes here. Any other is refused, even when
  // the answer fits the room or only the length was asked for.
  struct Case {
    const char* name;
    std::vector<uint16_t> before;  // status words of the commands before the answer
    size_t answered;
    bool lengthOnly;
  };
  // 300 bytes just fit the decipher answer and 256 fit the fetch room of 600, so neither row can
  // fail for lack of room: only the comparison with the cryptogram length stops them.
  const Case cases[] = {
      {"nothing", {0x9000}, 0, false},
      {"nothing, length asked", {0x9000}, 0, true},
      {"a byte short", {0x9000}, 127, false},
      {"a byte over", {0x9000}, 129, false},
      {"as much as the room holds", {0x9000}, 300, false},
      {"fetched, twice the length", {0x9000, 0x6982}, 256, false},
      {"fetched, a byte over, length asked", {0x9000, 0x6982}, 129, true},
  };
  for (const Case& c : cases) {
    device_.sent.clear();
    for (uint16_t sw : c.before) device_.Answer(sw);
    device_.Answer(0x9000, Pattern(c.answered, 0x48));
    // Zeroed for each row, so the check below catches any byte of the refused answer that was
    // copied out.
    out_.assign(out_.size(), 0);
    CK_ULONG length = 128;
    EXPECT_EQ(CKR_DEVICE_ERROR, device_.Decrypt(0, cryptogram_.data(), cryptogram_.size(),
                                                c.lengthOnly ? nullptr : out_.data(), &length))
        << c.name;
    EXPECT_EQ(128u, length) << c.name;
    EXPECT_EQ(Bytes(out_.size(), 0), out_) << c.name;
    EXPECT_TRUE(device_.replies.empty()) << c.name;
  }
}

// After a confirmed wait the status word from the owner takes the place of the one from the
// decipher command, so 6982 leads on to the fetch. With any other result of the wait the status
// word is ignored.
TEST_F(DecryptTest, OnlyAConfirmedWaitGoesOn) {
  struct Case {
    const char* name;
    CK_RV confirmResult;
    uint16_t confirmedSw;
    CK_RV rv;
    // Two commands up to the wait, and a third, the fetch, only after a confirmation.
    size_t commands;
  };
  const Case cases[] = {
      {"confirmed, result to fetch", CKR_OK, 0x6982, CKR_OK, 3},
      {"cancelled", CKR_CANCEL, 0x9000, CKR_CANCEL, 2},
      {"token stopped waiting", CKR_VO_CONFIRM_TIMEOUT, 0x9000, CKR_VO_CONFIRM_TIMEOUT, 2},
      {"refused on the token", CKR_PIN_INCORRECT, 0x9000, CKR_PIN_INCORRECT, 2},
      // A stale 9000 after a failed poll must not deliver "plain text".
      {"polling failed", CKR_DEVICE_ERROR, 0x9000, CKR_DEVICE_ERROR, 2},
  };
  const Bytes plain = Pattern(128, 0x47);
  for (const Case& c : cases) {
    device_.sent.clear();
    owner_.confirmations.clear();
    owner_.confirmResult = c.confirmResult;
    owner_.confirmStatusWord = c.confirmedSw;
    device_.Answer(0x9000);
    device_.Answer(0x9001);
    // The plain text is queued only for the row that fetches, so the other rows would have nothing
    // to deliver.
    if (c.commands == 3) device_.Answer(0x9000, plain);
    EXPECT_EQ(c.rv, Decrypt()) << c.name;
    EXPECT_EQ(c.commands, device_.sent.size()) << c.name;
    ASSERT_EQ(1u, owner_.confirmations.size());
    EXPECT_EQ("sign", owner_.confirmations[0].text);
    if (c.rv == CKR_OK) {
      EXPECT_EQ(plain, Out());
    }
  }
}

TEST(PollConfirmStatusTest, ATokenThatCannotBeReachedIsADeviceError) {
  CScriptedDevice device;  // never opened: no USB interface
  // Marked with sevens, so the check after the call shows that a failed poll leaves the caller's
  // status bytes alone.
  unsigned char status[3] = {7, 7, 7};
  EXPECT_EQ(CKR_DEVICE_ERROR, device.PollConfirmStatus(status));
  EXPECT_EQ(Bytes({7, 7, 7}), Bytes(status, status + 3));
}

}  // namespace
