// The vendor block ciphers against a scripted token: the piece-wise cipher
// command, its CBC chain across pieces, the IV handled on the host, and
// buffers that serve as input and output at once.
#include <gtest/gtest.h>

#include "scripted_device.h"

namespace {

using Headers = std::vector<std::string>;

// The result keeps the length of a, and the loop stops at the shorter input. With a 16-byte b this
// changes the first block and leaves the rest as it was, which is how the tests below apply an IV
// or one chaining block to a longer buffer.
Bytes Xor(Bytes a, const Bytes& b) {
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) a[i] ^= b[i];
  return a;
}

// Nothing checks the range, so at + length must not exceed the size of bytes.
Bytes Slice(const Bytes& bytes, size_t at, size_t length) {
  return Bytes(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at + length));
}

Bytes Concat(const Bytes& a, const Bytes& b) {
  Bytes all = a;
  all.insert(all.end(), b.begin(), b.end());
  return all;
}

class CipherTest : public ::testing::Test {
 protected:
  // CKM_SSF33_CBC_PAD is registered along with the four mechanisms that work, so when a test sees
  // it refused, the refusal comes from the cipher code and not from a missing table row.
  CipherTest() {
    for (CK_MECHANISM_TYPE type : {CKM_SSF33_ECB, CKM_SSF33_CBC, CKM_SCB2_ECB, CKM_SCB2_CBC,
                                   CKM_SSF33_CBC_PAD})
      device_.AddMechanism(type, CKF_HW | CKF_ENCRYPT | CKF_DECRYPT);
  }

  // The framework builds a new fixture for each test, so scripted answers and recorded commands do
  // not carry over from one test to the next.
  CScriptedDevice device_;
  const Bytes key16_ = Pattern(16, 0x70);
  const Bytes key32_ = Pattern(32, 0x90);
};

// The key travels in front of the data in the same command, so Lc is their sum: 16 + 32 = 48 here
// and 32 + 64 = 96 below. P2 counts the 16-byte blocks of data without the key, 02 for 32 bytes
// and 04 for 64. The output receives the token's answer unchanged.
TEST_F(CipherTest, OneCommandCarriesKeyAndData) {
  const Bytes in = Pattern(32, 1), answer = Pattern(32, 2);
  Bytes out(32, 0);
  device_.Answer(0x9000, answer);
  ASSERT_EQ(CKR_OK, device_.Ssf33EcbCrypt(10, key16_.data(), 16, in.data(), out.data(), 32, 1, 0));
  EXPECT_EQ(Headers({"0040FD02 Lc48 Le0"}), device_.Headers());
  EXPECT_EQ(Concat(key16_, in), device_.sent[0].command.data);
  EXPECT_EQ(4128u, device_.sent[0].room);
  EXPECT_EQ(answer, out);

  // The record is emptied so that index 0 and the header list refer to the next command alone.
  device_.sent.clear();
  const Bytes in64 = Pattern(64, 3), answer64 = Pattern(64, 4);
  Bytes out64(64, 0);
  device_.Answer(0x9000, answer64);
  ASSERT_EQ(CKR_OK,
            device_.Scb2CbcCrypt(11, key32_.data(), 32, in64.data(), out64.data(), 64, 0));
  EXPECT_EQ(Headers({"C042FE04 Lc96 Le0"}), device_.Headers());
  EXPECT_EQ(Concat(key32_, in64), device_.sent[0].command.data);
  EXPECT_EQ(answer64, out64);
}

// SymmetricCrypt takes key and data in one buffer, and its length argument covers both, while the
// output holds data alone. A piece carries at most 4064 data bytes, which is 254 blocks or P2 =
// FE, and with the 16-byte key gives Lc 4080.
TEST_F(CipherTest, LongDataGoInPiecesThatChainTheirBlocks) {
  // 4064 data bytes fill one command exactly.
  Bytes buffer = Concat(key16_, Pattern(4064, 5));
  Bytes out(4064, 0);
  device_.Answer(0x9000, Pattern(4064, 6));
  ASSERT_EQ(CKR_OK,
            device_.SymmetricCrypt(0xFF, CKM_SSF33_ECB, buffer.data(), out.data(), 4080, 1));
  EXPECT_EQ(Headers({"0040FDFE Lc4080 Le0"}), device_.Headers());

  // 5024 bytes: 4064 and 960; encrypting, the first block of the second
  // piece is chained to the last cipher block of the first answer.
  const Bytes data = Pattern(5024, 7), first = Pattern(4064, 8), second = Pattern(960, 9);
  // The remaining 960 bytes are 60 blocks, hence P2 = 3C, and Lc is 16 + 960 = 976 because the key
  // is sent again with the second piece.
  device_.sent.clear();
  buffer = Concat(key16_, data);
  out.assign(5024, 0);
  device_.Answer(0x9000, first);
  device_.Answer(0x9000, second);
  ASSERT_EQ(CKR_OK,
            device_.SymmetricCrypt(0xFF, CKM_SSF33_CBC, buffer.data(), out.data(), 5040, 1));
  EXPECT_EQ(Headers({"C040FDFE Lc4080 Le0", "C040FD3C Lc976 Le0"}), device_.Headers());
  // The key fills bytes 0 to 15 of the command, so the second piece's first data block starts at
  // 16. It is combined with bytes 4048 to 4063 of the first answer, the last block of 4064.
  // Without this step the result would differ from one unbroken CBC run.
  Bytes expectedSecond = Concat(key16_, Slice(data, 4064, 960));
  for (int i = 0; i < 16; ++i) expectedSecond[16 + i] ^= first[4048 + i];
  EXPECT_EQ(expectedSecond, device_.sent[1].command.data);
  EXPECT_EQ(Concat(first, second), out);

  // Deciphering, the second answer is chained to the last block of the
  // first piece's input, even when the output overwrites that input.
  for (bool inPlace : {false, true}) {
    device_.sent.clear();
    buffer = Concat(key16_, data);
    out.assign(5024, 0);
    device_.Answer(0x9000, first);
    device_.Answer(0x9000, second);
    // In place, the output starts behind the key and lies exactly over the input data. The first
    // answer then overwrites input bytes 4048 to 4063, which the second piece still needs, so the
    // device code has to keep that block before it stores the answer.
    unsigned char* target = inPlace ? buffer.data() + 16 : out.data();
    ASSERT_EQ(CKR_OK,
              device_.SymmetricCrypt(0xFF, CKM_SSF33_CBC, buffer.data(), target, 5040, 0));
    EXPECT_EQ(Headers({"C040FEFE Lc4080 Le0", "C040FE3C Lc976 Le0"}), device_.Headers());
    // When deciphering, the second piece goes out unmodified; the chaining is applied to its
    // answer instead.
    EXPECT_EQ(Concat(key16_, Slice(data, 4064, 960)), device_.sent[1].command.data);
    // Bytes 4048 to 4063 of the input are the last cipher block of the first piece. They change
    // the first 16 bytes of the second answer and nothing after them.
    Bytes expected = Concat(first, Xor(second, Slice(data, 4048, 16)));
    EXPECT_EQ(expected, Bytes(target, target + 5024)) << inPlace;
  }
}

// The caller's IV is both input and output: after a successful call it holds the last cipher
// block, so a following call can continue the same chain. When encrypting, that block comes from
// the token's answer; when decrypting, it comes from the input.
TEST_F(CipherTest, CbcWithTheCallersIvWorksInPlace) {
  const Bytes plain = Pattern(32, 0x21), iv0 = Pattern(16, 0x31), answer = Pattern(32, 0x41);
  for (bool inPlace : {false, true}) {
    device_.sent.clear();
    // New copies are made for both rounds, because the call changes iv and, in place, the input as
    // well.
    Bytes in = plain, separate(32, 0), iv = iv0;
    unsigned char* out = inPlace ? in.data() : separate.data();
    device_.Answer(0x9000, answer);
    ASSERT_EQ(CKR_OK,
              device_.Ssf33CbcEncrypt(10, key16_.data(), 16, iv.data(), in.data(), out, 32));
    // The IV rides in the first block; the token chains the rest.
    EXPECT_EQ(Concat(key16_, Concat(Xor(Slice(plain, 0, 16), iv0), Slice(plain, 16, 16))),
              device_.sent[0].command.data);
    EXPECT_EQ(answer, Bytes(out, out + 32)) << inPlace;
    EXPECT_EQ(Slice(answer, 16, 16), iv);
    // With a separate output the caller's input must stay intact, so the IV may not be left
    // combined into that buffer.
    if (!inPlace) {
      EXPECT_EQ(plain, in);
    }
  }
  const Bytes cipher = Pattern(32, 0x51), decrypted = Pattern(32, 0x61);
  for (bool inPlace : {false, true}) {
    device_.sent.clear();
    Bytes in = cipher, separate(32, 0), iv = iv0;
    unsigned char* out = inPlace ? in.data() : separate.data();
    device_.Answer(0x9000, decrypted);
    ASSERT_EQ(CKR_OK,
              device_.Scb2CbcDecrypt(11, key32_.data(), 32, iv.data(), in.data(), out, 32));
    // The IV is not part of the command: Lc 64 is the 32-byte key plus 32 bytes of cipher text.
    EXPECT_EQ(Headers({"C042FE02 Lc64 Le0"}), device_.Headers());
    // The token deciphers without knowing the IV, so the host combines it with the first block of
    // the answer. The second block is already complete and is passed on as it came.
    EXPECT_EQ(Concat(Xor(Slice(decrypted, 0, 16), iv0), Slice(decrypted, 16, 16)),
              Bytes(out, out + 32))
        << inPlace;
    // The next IV is the last cipher block, not what replaced it.
    EXPECT_EQ(Slice(cipher, 16, 16), iv) << inPlace;
  }
}

// The IV moves on only with a successful answer. If it changed on a failure, the caller's chain
// would no longer match the data processed so far. The input also has to survive, although
// encryption combines its first block with the IV before sending.
TEST_F(CipherTest, AFailedPieceLeavesTheIvAndTheInput) {
  const Bytes plain = Pattern(32, 0x22), iv0 = Pattern(16, 0x32);
  Bytes in = plain, out(32, 0), iv = iv0;
  device_.Answer(0x9090);
  EXPECT_EQ(CKR_KEY_FUNCTION_NOT_PERMITTED,
            device_.Ssf33CbcEncrypt(10, key16_.data(), 16, iv.data(), in.data(), out.data(), 32));
  EXPECT_EQ(iv0, iv);
  EXPECT_EQ(plain, in);
  device_.Answer(0x6A80);
  EXPECT_EQ(CKR_GENERAL_ERROR,
            device_.Ssf33CbcDecrypt(10, key16_.data(), 16, iv.data(), in.data(), out.data(), 32));
  EXPECT_EQ(iv0, iv);
  // Empty data: nothing to send, nothing to chain.
  device_.sent.clear();
  // A length of zero is a success even with valid key, IV and buffers at hand, and the IV stays as
  // it was.
  EXPECT_EQ(CKR_OK,
            device_.Ssf33CbcEncrypt(10, key16_.data(), 16, iv.data(), in.data(), out.data(), 0));
  EXPECT_EQ(iv0, iv);
  EXPECT_TRUE(device_.sent.empty());
}

TEST_F(CipherTest, ArgumentsAreCheckedBeforeAnyCommand) {
  const Bytes in = Pattern(64, 1);
  Bytes out(64, 0), iv(16, 0);
  const Bytes key17 = Pattern(17, 2);
  // The got field is filled by calling the device while the table is being built. The loop merely
  // compares, so the later check for an empty record covers these calls too.
  struct Case {
    const char* name;
    CK_RV rv;
    CK_RV got;
  };
  const Case cases[] = {
      {"20 bytes", CKR_DATA_LEN_RANGE,
       device_.Ssf33EcbCrypt(10, key16_.data(), 16, in.data(), out.data(), 20, 1, 0)},
      {"15-byte key", CKR_ARGUMENTS_BAD,
       device_.Ssf33EcbCrypt(10, key16_.data(), 15, in.data(), out.data(), 32, 1, 0)},
      // A longer key would push its last bytes into the data and the
      // answer past the caller's output.
      {"17-byte key", CKR_ARGUMENTS_BAD,
       device_.Ssf33EcbCrypt(10, key17.data(), 17, in.data(), out.data(), 32, 1, 0)},
      {"16-byte SCB2 key", CKR_ARGUMENTS_BAD,
       device_.Scb2EcbCrypt(11, key16_.data(), 16, in.data(), out.data(), 32, 1, 0)},
      {"no input", CKR_ARGUMENTS_BAD,
       device_.Ssf33CbcCrypt(10, key16_.data(), 16, nullptr, out.data(), 32, 1)},
      {"no output", CKR_ARGUMENTS_BAD,
       device_.Scb2CbcCrypt(11, key32_.data(), 32, in.data(), nullptr, 32, 1)},
      {"no IV", CKR_ARGUMENTS_BAD,
       device_.Scb2CbcEncrypt(11, key32_.data(), 32, nullptr, in.data(), out.data(), 32)},
      {"key of the other cipher", CKR_ARGUMENTS_BAD,
       device_.Scb2CryptWithKey(11, CKM_SSF33_ECB, key32_.data(), 32, in.data(), out.data(), 32,
                                1, 0)},
      {"not a cipher mechanism", CKR_MECHANISM_INVALID,
       device_.Ssf33CryptWithKey(10, CKM_SSF33_CBC_PAD, key16_.data(), 16, in.data(), out.data(),
                                 32, 1, 0)},
  };
  for (const Case& c : cases) EXPECT_EQ(c.rv, c.got) << c.name;

  Bytes buffer = Concat(key16_, in);
  // The length includes the 16-byte key. 12 bytes do not even hold the key, and 40 leave 24 bytes
  // of data, which is not a whole number of blocks. This entry point reports both as bad
  // arguments, where Ssf33EcbCrypt reports 20 data bytes as CKR_DATA_LEN_RANGE.
  EXPECT_EQ(CKR_ARGUMENTS_BAD,
            device_.SymmetricCrypt(0xFF, CKM_SSF33_ECB, buffer.data(), out.data(), 12, 1));
  EXPECT_EQ(CKR_ARGUMENTS_BAD,
            device_.SymmetricCrypt(0xFF, CKM_SSF33_ECB, buffer.data(), out.data(), 40, 1));
  // 48 is a valid length, 16 + 32, and the mechanism is registered, so the refusal is due to the
  // mechanism itself.
  EXPECT_EQ(CKR_MECHANISM_INVALID,
            device_.SymmetricCrypt(0xFF, CKM_SSF33_CBC_PAD, buffer.data(), out.data(), 48, 1));
  EXPECT_TRUE(device_.sent.empty());

  // A token without the cipher has no row for it.
  CScriptedDevice plainToken;
  EXPECT_EQ(CKR_MECHANISM_INVALID,
            plainToken.SymmetricCrypt(0xFF, CKM_SSF33_ECB, buffer.data(), out.data(), 48, 1));
  EXPECT_TRUE(plainToken.sent.empty());
}

TEST_F(CipherTest, TokenAnswersBecomeResults) {
  struct Case {
    const char* name;
    size_t length;
    // One status per expected command, in order. The list must not be empty, since the loop below
    // takes its last element.
    std::vector<uint16_t> statuses;
    Bytes lastAnswer;
    CK_RV rv;
  };
  // The result for 0x6A80 depends on the piece: a shorter last piece gives CKR_GENERAL_ERROR, a
  // full one of 4064 bytes CKR_KEY_FUNCTION_NOT_PERMITTED. The statuses 0x9090 and 0x6F87 have
  // results of their own. A length of 4096 splits into 4064 + 32 and so reaches a second command.
  const Case cases[] = {
      {"refused", 32, {0x9090}, {}, CKR_KEY_FUNCTION_NOT_PERMITTED},
      {"gave up waiting", 32, {0x6F87}, {}, CKR_VO_CONFIRM_TIMEOUT},
      {"rest refused otherwise", 32, {0x6A80}, {}, CKR_GENERAL_ERROR},
      {"full piece refused otherwise", 4064, {0x6A80}, {}, CKR_KEY_FUNCTION_NOT_PERMITTED},
      {"answer too short", 32, {0x9000}, Pattern(16, 1), CKR_GENERAL_ERROR},
      {"second piece refused", 4096, {0x9000, 0x9090}, {}, CKR_KEY_FUNCTION_NOT_PERMITTED},
  };
  for (const Case& c : cases) {
    CScriptedDevice device;
    // The row has neither the encrypt nor the decrypt flag, yet the commands below go out: its
    // presence is enough for SymmetricCrypt.
    device.AddMechanism(CKM_SSF33_ECB, CKF_HW);
    // The statuses before the last one come with a full 4064-byte answer, so those pieces succeed
    // and the last status decides the result.
    for (size_t i = 0; i + 1 < c.statuses.size(); ++i) device.Answer(c.statuses[i], Bytes(4064, 1));
    device.Answer(c.statuses.back(), c.lastAnswer);
    Bytes buffer = Concat(key16_, Pattern(c.length, 3)), out(c.length, 0);
    EXPECT_EQ(c.rv, device.SymmetricCrypt(0xFF, CKM_SSF33_ECB, buffer.data(), out.data(),
                                          buffer.size(), 1))
        << c.name;
    // Equal counts show that a failed piece is not repeated and that no later piece follows it.
    EXPECT_EQ(c.statuses.size(), device.sent.size()) << c.name;
  }
}

// Here the key is named by an index instead of being sent, so Lc 32 is data alone. Unlike the
// commands above, a short answer gives CKR_DEVICE_ERROR.
TEST(TokenKeyCipherTest, EncryptionByIndexAndKeyImport) {
  CScriptedDevice device;
  const Bytes data = Pattern(32, 5), answer = Pattern(32, 6);
  Bytes out(32, 0);
  device.Answer(0x9000, answer);
  ASSERT_EQ(CKR_OK, device.Ssf33EncryptByIndex(2, data.data(), out.data(), 32));
  EXPECT_EQ(Headers({"00400902 Lc32 Le32"}), device.Headers());
  EXPECT_EQ(256u, device.sent[0].room);
  EXPECT_EQ(answer, out);
  device.Answer(0x9090);
  EXPECT_EQ(CKR_KEY_FUNCTION_NOT_PERMITTED, device.Ssf33EncryptByIndex(2, data.data(), nullptr, 32));
  device.Answer(0x9000, Pattern(16, 1));
  EXPECT_EQ(CKR_DEVICE_ERROR, device.Ssf33EncryptByIndex(2, data.data(), out.data(), 32));
  device.sent.clear();
  const Bytes big = Pattern(256, 1);
  // 256 bytes are whole blocks and still refused, so the limit for one call lies below that. Empty
  // data are an error here, while the CBC calls with an IV accept them.
  EXPECT_EQ(CKR_ARGUMENTS_BAD, device.Ssf33EncryptByIndex(2, big.data(), nullptr, 256));
  EXPECT_EQ(CKR_ARGUMENTS_BAD, device.Ssf33EncryptByIndex(2, data.data(), nullptr, 17));
  EXPECT_EQ(CKR_ARGUMENTS_BAD, device.Ssf33EncryptByIndex(2, data.data(), nullptr, 0));
  EXPECT_EQ(CKR_ARGUMENTS_BAD, device.Ssf33EncryptByIndex(64, data.data(), nullptr, 16));

  const Bytes key16 = Pattern(16, 7), key32 = Pattern(32, 8);
  // The second argument fixes the key length: 10 takes 16 bytes and 11 takes 32. Other values are
  // refused in two ways, 12 as an unknown mechanism, 0 and 17 as bad arguments.
  EXPECT_EQ(CKR_KEY_SIZE_RANGE, device.ImportSymmetricKey(0, 10, key32.data(), 32));
  EXPECT_EQ(CKR_KEY_SIZE_RANGE, device.ImportSymmetricKey(0, 11, key16.data(), 16));
  EXPECT_EQ(CKR_MECHANISM_INVALID, device.ImportSymmetricKey(0, 12, key16.data(), 16));
  EXPECT_EQ(CKR_ARGUMENTS_BAD, device.ImportSymmetricKey(0, 0, key16.data(), 16));
  EXPECT_EQ(CKR_ARGUMENTS_BAD, device.ImportSymmetricKey(0, 17, key16.data(), 16));
  EXPECT_TRUE(device.sent.empty());
  device.Answer(0x9000);
  ASSERT_EQ(CKR_OK, device.ImportSymmetricKey(0, 11, key32.data(), 32));
  // P2 is the second argument, 11 = 0B, and Lc 34 is two leading zero bytes plus the 32-byte key.
  EXPECT_EQ(Headers({"803C320B Lc34 Le0"}), device.Headers());
  EXPECT_EQ(Concat({0x00, 0x00}, key32), device.sent[0].command.data);
  device.Answer(0x6F87);
  EXPECT_EQ(CKR_VO_CONFIRM_TIMEOUT, device.ImportSymmetricKey(0, 10, key16.data(), 16));
  device.Answer(0x6A80);
  EXPECT_EQ(CKR_DEVICE_ERROR, device.ImportSymmetricKey(0, 10, key16.data(), 16));
}

}  // namespace
