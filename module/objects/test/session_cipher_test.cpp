/*
 * Drives a session's encryption and decryption as a caller would, from Init through one
 * single-part call or through Update and Final, mostly comparing the results with OpenSSL. Single
 * and Multi wrap the pairs of size query and real call, and a table of mechanisms feeds the
 * parameterised tests and lends rows to others by index. Between calls the session keeps the key,
 * the IV and the bytes of an unfinished block. Many tests therefore check when that state must
 * survive, as after size queries, short buffers and refused starts, and when it must be gone, as
 * after success, failure or the loss of the key.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "session_fixture.h"

namespace {

enum class KeyKind { kAes, kDes, kDes3, kRc2, kRc4 };

// One mechanism and its counterpart in OpenSSL. The padding flag is passed to OpenSSL and also
// decides whether a test may use data that is not whole blocks; ivLength counts the IV alone,
// without the effective bits that RC2 puts in front.
struct CipherCase {
  const char* name;
  CK_MECHANISM_TYPE mechanism;
  KeyKind key;
  const char* openssl;  // OpenSSL's name of the same cipher
  bool padding;
  size_t ivLength;      // 0: no IV
};

// Tests below pick rows by position: 1 is AES CBC, 2 is AES CBC with padding, 4 is DES CBC and 8
// is triple-DES CBC with padding. A row inserted before these would shift them without any compile
// error, so new rows belong at the end. The first column becomes part of the test name, so it must
// be unique and made of letters and digits.
const CipherCase kCipherCases[] = {
    {"AesEcb", CKM_AES_ECB, KeyKind::kAes, "AES-128-ECB", false, 0},
    {"AesCbc", CKM_AES_CBC, KeyKind::kAes, "AES-128-CBC", false, 16},
    {"AesCbcPad", CKM_AES_CBC_PAD, KeyKind::kAes, "AES-128-CBC", true, 16},
    {"DesEcb", CKM_DES_ECB, KeyKind::kDes, "DES-ECB", false, 0},
    {"DesCbc", CKM_DES_CBC, KeyKind::kDes, "DES-CBC", false, 8},
    {"DesCbcPad", CKM_DES_CBC_PAD, KeyKind::kDes, "DES-CBC", true, 8},
    {"Des3Ecb", CKM_DES3_ECB, KeyKind::kDes3, "DES-EDE3-ECB", false, 0},
    {"Des3Cbc", CKM_DES3_CBC, KeyKind::kDes3, "DES-EDE3-CBC", false, 8},
    {"Des3CbcPad", CKM_DES3_CBC_PAD, KeyKind::kDes3, "DES-EDE3-CBC", true, 8},
    {"Rc2Ecb", CKM_RC2_ECB, KeyKind::kRc2, "RC2-ECB", false, 0},
    {"Rc2Cbc", CKM_RC2_CBC, KeyKind::kRc2, "RC2-CBC", false, 8},
    {"Rc2CbcPad", CKM_RC2_CBC_PAD, KeyKind::kRc2, "RC2-CBC", true, 8},
    {"Rc4", CKM_RC4, KeyKind::kRc4, "RC4", false, 0},
};

// Byte i is start + 7 * i modulo 256, so Sequence(4, 1) is 01 08 0F 16. As 7 and 256 share no
// factor, a value comes back only after 256 bytes, and blocks that are swapped, dropped or
// ciphered twice show up in a comparison.
Bytes Sequence(size_t length, unsigned char start = 0) {
  Bytes out(length);
  for (size_t i = 0; i < length; ++i) out[i] = static_cast<unsigned char>(start + 7 * i);
  return out;
}

const Bytes kDesKey = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};

// The triple-DES value is three different 8-byte keys, 24 bytes in all. With two equal neighbours
// the cipher would shrink to single DES and could hide a mix-up of the keys. AES, RC2 and RC4
// share the 16-byte value of the default case.
Bytes KeyValue(KeyKind kind) {
  switch (kind) {
    case KeyKind::kDes: return kDesKey;
    case KeyKind::kDes3: {
      Bytes key = kDesKey;
      const Bytes second = {0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x01};
      const Bytes third = {0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0x01, 0x23};
      key.insert(key.end(), second.begin(), second.end());
      key.insert(key.end(), third.begin(), third.end());
      return key;
    }
    default: return Sequence(16, 0x30);
  }
}

// The mechanism with its parameter: the IV, and for RC2 the effective bits
// (all 128 of the 16-byte key) in front of it.
struct MechanismWithParameter {
  // This points into the heap buffer of parameter, so the two must stay together. Moving the
  // struct keeps that buffer, but the mechanism of a copy would still point into the original.
  CK_MECHANISM mechanism;
  Bytes parameter;
};

MechanismWithParameter MakeMechanism(const CipherCase& row, const Bytes& iv) {
  MechanismWithParameter out;
  if (row.key == KeyKind::kRc2) {
    const CK_ULONG bits = 128;
    out.parameter.resize(sizeof(CK_ULONG));
    memcpy(out.parameter.data(), &bits, sizeof(bits));
  }
  out.parameter.insert(out.parameter.end(), iv.begin(), iv.end());
  // The pointer is taken after the last insert, because a growing vector may move its buffer. A
  // mechanism without a parameter gets a null pointer and length zero.
  out.mechanism = Mechanism(row.mechanism, out.parameter.empty() ? nullptr : out.parameter.data(),
                            out.parameter.size());
  return out;
}

class SessionCipherTest : public SessionTest {
 protected:
  // Keys are not private unless asked for, so tests that leave the flag out need no login.
  CKeyObject* AddKey(CK_OBJECT_HANDLE handle, KeyKind kind, bool isPrivate = false) {
    const Bytes value = KeyValue(kind);
    switch (kind) {
      case KeyKind::kAes: return AddSecretKey<CAESKeyObj>(handle, value, isPrivate);
      case KeyKind::kDes: return AddSecretKey<CDESKeyObj>(handle, value, isPrivate);
      case KeyKind::kDes3: return AddSecretKey<C3DESKeyObj>(handle, value, isPrivate);
      case KeyKind::kRc2: return AddSecretKey<CRC2KeyObj>(handle, value, isPrivate);
      case KeyKind::kRc4: return AddSecretKey<CRC4KeyObj>(handle, value, isPrivate);
    }
    return nullptr;
  }

  // Single-part: asks for the length first, then ciphers into exactly that room.
  Bytes Single(bool encrypt, const Bytes& data, CK_RV* rv) {
    CK_ULONG length = 0;
    *rv = encrypt ? session_.Encrypt(kSessionSlot, data.data(), data.size(), nullptr, &length)
                  : session_.Decrypt(kSessionSlot, data.data(), data.size(), nullptr, &length);
    if (*rv != CKR_OK) return {};
    // The extra byte keeps data() from being null when the length is zero: a null output would
    // count as another size query and the operation would not finish. The session still learns the
    // exact room from length.
    Bytes out(length + 1);
    *rv = encrypt ? session_.Encrypt(kSessionSlot, data.data(), data.size(), out.data(), &length)
                  : session_.Decrypt(kSessionSlot, data.data(), data.size(), out.data(), &length);
    // A size query may answer an upper bound, as decryption with padding does, so the result is
    // cut to the length the real call reports.
    out.resize(*rv == CKR_OK ? length : 0);
    return out;
  }

  // Multi-part in pieces of the sizes given (the rest in one last piece),
  // each update asked for its length first.
  Bytes Multi(bool encrypt, const Bytes& data, const std::vector<size_t>& pieces, CK_RV* rv) {
    Bytes result;
    size_t offset = 0;
    std::vector<size_t> sizes = pieces;
    // The full data size serves as the last piece and is clipped to what remains. With pieces of
    // 5, 11 and 16 bytes, 37 bytes end with a piece of 5, and 32 bytes end with an update of no
    // bytes at all.
    sizes.push_back(data.size());
    for (size_t size : sizes) {
      const size_t n = std::min(size, data.size() - offset);
      const unsigned char* in = data.data() + offset;
      // The query gets the same bytes as the real call after it, so a query that consumed its
      // input would put the piece into the operation twice.
      CK_ULONG length = 0;
      *rv = encrypt ? session_.EncryptUpdate(in, n, nullptr, &length)
                    : session_.DecryptUpdate(in, n, nullptr, &length);
      if (*rv != CKR_OK) return {};
      Bytes out(length + 1);  // never a null pointer, even for no output
      *rv = encrypt ? session_.EncryptUpdate(in, n, out.data(), &length)
                    : session_.DecryptUpdate(in, n, out.data(), &length);
      if (*rv != CKR_OK) return {};
      result.insert(result.end(), out.begin(), out.begin() + length);
      offset += n;
    }
    // Final gives out what the updates held back, such as a padded last block. Its query may
    // answer more than is written in the end, so the length of the second call decides how much is
    // appended.
    CK_ULONG length = 0;
    *rv = encrypt ? session_.EncryptFinal(nullptr, &length)
                  : session_.DecryptFinal(nullptr, &length);
    if (*rv != CKR_OK) return {};
    Bytes out(length + 1);
    *rv = encrypt ? session_.EncryptFinal(out.data(), &length)
                  : session_.DecryptFinal(out.data(), &length);
    if (*rv != CKR_OK) return {};
    result.insert(result.end(), out.begin(), out.begin() + length);
    return result;
  }
};

class SessionCipherTable : public SessionCipherTest,
                           public ::testing::WithParamInterface<CipherCase> {};

// Single and multi-part, both directions, against OpenSSL; the multi-part
// pieces are uneven so that the carry-over and the IV move between calls.
TEST_P(SessionCipherTable, SingleAndMultiPartAgreeWithOpenSsl) {
  const CipherCase& row = GetParam();
  AddKey(0x60000001, row.key);
  const Bytes iv = Sequence(row.ivLength, 0xA0);
  // Padding and the stream cipher take any length, and 37 leaves part of a block for both block
  // sizes. Without padding the data has to be whole blocks, and 32 is a multiple of 8 and of 16.
  const Bytes plain = Sequence(row.padding || row.key == KeyKind::kRc4 ? 37 : 32, 1);
  const Bytes expected = OpenSslCipher(row.openssl, KeyValue(row.key), iv, plain, true, row.padding);
  ASSERT_FALSE(expected.empty());

  // The empty list selects the single-part call. The list that begins with zero tries an update
  // without input before any data has come.
  for (const std::vector<size_t>& pieces :
       {std::vector<size_t>{}, std::vector<size_t>{5, 11, 16}, std::vector<size_t>{0, 3, 1, 20}}) {
    MechanismWithParameter mechanism = MakeMechanism(row, iv);
    CK_RV rv = CKR_OK;
    ASSERT_EQ(session_.EncryptInit(&mechanism.mechanism, 0x60000001), CKR_OK);
    const Bytes cipher = pieces.empty() ? Single(true, plain, &rv) : Multi(true, plain, pieces, &rv);
    ASSERT_EQ(rv, CKR_OK);
    EXPECT_EQ(cipher, expected) << "encrypt in " << pieces.size() << " pieces";
    // A successful last call ends the operation, so its bit must be gone without any further call.
    EXPECT_EQ(session_.GetOperations() & kOperationEncrypt, 0u);

    // The mechanism already used for encrypting serves again. With CBC the first block comes out
    // right only if the session chained in a copy of its own and left the caller's IV as it was.
    ASSERT_EQ(session_.DecryptInit(&mechanism.mechanism, 0x60000001), CKR_OK);
    const Bytes back = pieces.empty() ? Single(false, expected, &rv)
                                      : Multi(false, expected, pieces, &rv);
    ASSERT_EQ(rv, CKR_OK);
    EXPECT_EQ(back, plain) << "decrypt in " << pieces.size() << " pieces";
    EXPECT_EQ(session_.GetOperations() & kOperationDecrypt, 0u);
  }
}

// A caller's parameter that claims far more bytes than it has: a mechanism
// without a parameter ignores it, one with a parameter refuses it before
// reading or copying any of it.
TEST_P(SessionCipherTable, AParameterLongerThanItsTypeIsNeverReadOrCopied) {
  const CipherCase& row = GetParam();
  AddKey(0x60000001, row.key);
  const Bytes iv = Sequence(row.ivLength, 0xA0);
  const Bytes plain = Sequence(32, 1);
  MechanismWithParameter mechanism = MakeMechanism(row, iv);
  unsigned char small[16] = {};
  CK_MECHANISM lying = Mechanism(row.mechanism, small, CK_ULONG{1} << 20);
  // The well-formed mechanism decides which half of the test applies. AES, DES and triple DES in
  // ECB and RC4 have no parameter, while RC2 ECB carries its effective bits and so belongs to the
  // refusing half.
  const bool takesParameter = mechanism.mechanism.ulParameterLen != 0;
  if (takesParameter) {
    EXPECT_EQ(session_.EncryptInit(&lying, 0x60000001), CKR_MECHANISM_PARAM_INVALID);
    EXPECT_EQ(session_.DecryptInit(&lying, 0x60000001), CKR_MECHANISM_PARAM_INVALID);
    EXPECT_EQ(session_.GetOperations(), 0u);
    return;
  }
  CK_RV rv = CKR_OK;
  // The reference comes from the well-formed mechanism with the same key and data, so ignoring the
  // parameter means giving the same bytes.
  ASSERT_EQ(session_.EncryptInit(&mechanism.mechanism, 0x60000001), CKR_OK);
  const Bytes expected = Single(true, plain, &rv);
  ASSERT_EQ(rv, CKR_OK);
  ASSERT_EQ(session_.EncryptInit(&lying, 0x60000001), CKR_OK);
  EXPECT_EQ(expected, Single(true, plain, &rv));
  EXPECT_EQ(rv, CKR_OK);
  ASSERT_EQ(session_.DecryptInit(&lying, 0x60000001), CKR_OK);
  EXPECT_EQ(plain, Single(false, expected, &rv));
  EXPECT_EQ(rv, CKR_OK);
}

// The same for the mechanisms outside the table: the DES feedback modes
// take an IV; RSA takes nothing.
TEST_F(SessionCipherTest, OtherMechanismsCheckAParameterLongerThanItsType) {
  AddKey(0x60000001, KeyKind::kDes);
  AddPublicKey(0x60000002, SharedRsaKey());
  unsigned char small[16] = {};
  // The refusal at the start concerns a length that is too long. A DES operation with a missing or
  // a short parameter does start, as later tests show, and fails when it is given data.
  for (CK_MECHANISM_TYPE type : {CKM_DES_OFB64, CKM_DES_OFB8, CKM_DES_CFB64, CKM_DES_CFB8}) {
    CK_MECHANISM lying = Mechanism(type, small, 16385);
    EXPECT_EQ(session_.EncryptInit(&lying, 0x60000001), CKR_MECHANISM_PARAM_INVALID) << type;
  }
  CK_MECHANISM rsa = Mechanism(CKM_RSA_PKCS, small, 16385);
  ASSERT_EQ(session_.EncryptInit(&rsa, 0x60000002), CKR_OK);
  const Bytes plain = Sequence(20, 4);
  CK_RV rv = CKR_OK;
  // The 20 bytes become one cryptogram of the modulus length, 128 bytes, so the parameter had no
  // influence on RSA.
  EXPECT_EQ(128u, Single(true, plain, &rv).size());
  EXPECT_EQ(rv, CKR_OK);
}

INSTANTIATE_TEST_SUITE_P(Mechanisms, SessionCipherTable, ::testing::ValuesIn(kCipherCases),
                         [](const ::testing::TestParamInfo<CipherCase>& info) {
                           // The row's name replaces the running number that GoogleTest would
                           // otherwise put at the end of the test name.
                           return std::string(info.param.name);
                         });

TEST_F(SessionCipherTest, PaddingAddsAWholeBlockToWholeBlocksAndToNothing) {
  AddKey(0x60000001, KeyKind::kAes);
  const Bytes iv = Sequence(16, 9);
  MechanismWithParameter mechanism = MakeMechanism(kCipherCases[2], iv);
  for (size_t length : {size_t{0}, size_t{16}}) {
    ASSERT_EQ(session_.EncryptInit(&mechanism.mechanism, 0x60000001), CKR_OK);
    CK_RV rv = CKR_OK;
    const Bytes cipher = Single(true, Sequence(length), &rv);
    ASSERT_EQ(rv, CKR_OK);
    // Whole blocks get a full block of padding too: 0 bytes become 16 and 16 become 32. Without it
    // decryption could not tell a last data byte from a padding count.
    EXPECT_EQ(cipher.size(), length + 16);
    // OpenSSL decrypts with its own padding handling off, which leaves the padding visible:
    // sixteen bytes that each hold 16.
    const Bytes raw = OpenSslCipher("AES-128-CBC", KeyValue(KeyKind::kAes), iv, cipher, false, false);
    EXPECT_EQ(Bytes(raw.end() - 16, raw.end()), Bytes(16, 16));
  }
}

// Every byte of the padding must hold its value, not only the last.
TEST_F(SessionCipherTest, BadPaddingIsRefusedInSingleAndFinalCalls) {
  AddKey(0x60000001, KeyKind::kAes);
  const Bytes iv = Sequence(16, 9);
  MechanismWithParameter mechanism = MakeMechanism(kCipherCases[2], iv);
  struct BadTail {
    const char* what;
    Bytes tail;
  };
  const BadTail cases[] = {
      {"inner byte differs", {0x07, 0x03, 0x03}},
      {"first byte differs", {0x02, 0x03, 0x03}},
      {"zero", {0x00}},
      {"larger than the block", {0x11}},
  };
  for (const BadTail& bad : cases) {
    // The tail replaces the end of two whole blocks, and OpenSSL encrypts them without adding
    // padding, so the session meets exactly these bytes. In 02 03 03 the last byte announces three
    // bytes of padding and the first of them is wrong; 0x11 announces 17, more than a 16-byte
    // block can hold.
    Bytes block = Sequence(32, 4);
    std::copy(bad.tail.begin(), bad.tail.end(), block.end() - bad.tail.size());
    const Bytes cipher = OpenSslCipher("AES-128-CBC", KeyValue(KeyKind::kAes), iv, block, true, false);
    for (bool multi : {false, true}) {
      ASSERT_EQ(session_.DecryptInit(&mechanism.mechanism, 0x60000001), CKR_OK);
      CK_RV rv = CKR_OK;
      if (multi) {
        // The updates hold the last block back, so in the multi-part run the padding is judged at
        // Final.
        Multi(false, cipher, {7}, &rv);
      } else {
        Single(false, cipher, &rv);
      }
      EXPECT_EQ(rv, CKR_ENCRYPTED_DATA_LEN_RANGE) << bad.what << (multi ? " (final)" : "");
      // A failed call ends the decryption.
      CK_ULONG length = 64;
      Bytes out(64);
      EXPECT_EQ(session_.DecryptFinal(out.data(), &length), CKR_OPERATION_NOT_INITIALIZED);
    }
  }
}

TEST_F(SessionCipherTest, SizeQueriesAndShortBuffersLeaveTheOperationRunning) {
  AddKey(0x60000001, KeyKind::kAes);
  const Bytes iv = Sequence(16, 3);
  MechanismWithParameter mechanism = MakeMechanism(kCipherCases[2], iv);
  // Forty bytes are two AES blocks and 8 bytes more, so padding brings the ciphertext to 48.
  const Bytes plain = Sequence(40);
  const Bytes expected = OpenSslCipher("AES-128-CBC", KeyValue(KeyKind::kAes), iv, plain, true, true);

  ASSERT_EQ(session_.EncryptInit(&mechanism.mechanism, 0x60000001), CKR_OK);
  Bytes out(64);
  CK_ULONG length = 0;
  EXPECT_EQ(session_.Encrypt(kSessionSlot, plain.data(), plain.size(), nullptr, &length), CKR_OK);
  EXPECT_EQ(length, 48u);
  // One byte too few: the call reports the 48 it needs and the operation stays open, so the same
  // data can be passed again.
  length = 47;
  EXPECT_EQ(session_.Encrypt(kSessionSlot, plain.data(), plain.size(), out.data(), &length),
            CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 48u);
  length = out.size();
  ASSERT_EQ(session_.Encrypt(kSessionSlot, plain.data(), plain.size(), out.data(), &length), CKR_OK);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + length), expected);

  // Update and final: a short buffer consumes nothing.
  ASSERT_EQ(session_.EncryptInit(&mechanism.mechanism, 0x60000001), CKR_OK);
  length = 15;
  // From 40 bytes an update gives out 32 and holds back 8. The same 40 bytes are passed again
  // after the short buffer; had the first try kept some of them, the output would no longer match.
  EXPECT_EQ(session_.EncryptUpdate(plain.data(), 40, out.data(), &length), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 32u);
  length = 32;
  ASSERT_EQ(session_.EncryptUpdate(plain.data(), 40, out.data(), &length), CKR_OK);
  // Final joins the 8 bytes held back with 8 bytes of padding to one block of 16, and a room of 15
  // must leave those bytes in place.
  length = 15;
  EXPECT_EQ(session_.EncryptFinal(out.data() + 32, &length), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 16u);
  ASSERT_EQ(session_.EncryptFinal(out.data() + 32, &length), CKR_OK);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 48), expected);

  // Decryption: the null output answers the input length as a bound, the
  // final's the block size; a short final buffer keeps the carry-over.
  ASSERT_EQ(session_.DecryptInit(&mechanism.mechanism, 0x60000001), CKR_OK);
  length = 0;
  EXPECT_EQ(session_.Decrypt(kSessionSlot, expected.data(), 48, nullptr, &length), CKR_OK);
  EXPECT_EQ(length, 48u);
  // With an output buffer the session works out the exact length: 48 bytes less 8 of padding are
  // 40, so 39 is too small. length then holds 40 and is passed on to the next call as it is.
  length = 39;
  EXPECT_EQ(session_.Decrypt(kSessionSlot, expected.data(), 48, out.data(), &length),
            CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 40u);
  ASSERT_EQ(session_.Decrypt(kSessionSlot, expected.data(), 48, out.data(), &length), CKR_OK);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 40), plain);

  ASSERT_EQ(session_.DecryptInit(&mechanism.mechanism, 0x60000001), CKR_OK);
  length = 64;
  // The last whole block may contain the padding, so the update gives out 32 of the 48 bytes and
  // leaves 16 for Final.
  ASSERT_EQ(session_.DecryptUpdate(expected.data(), 48, out.data(), &length), CKR_OK);
  EXPECT_EQ(length, 32u);
  CK_ULONG finalLength = 0;
  EXPECT_EQ(session_.DecryptFinal(nullptr, &finalLength), CKR_OK);
  EXPECT_EQ(finalLength, 16u);
  // The bound was 16, but 8 of those bytes are padding. The short buffer is answered with the
  // exact 8, and a room of 8 is then enough.
  finalLength = 7;
  EXPECT_EQ(session_.DecryptFinal(out.data() + 32, &finalLength), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(finalLength, 8u);
  ASSERT_EQ(session_.DecryptFinal(out.data() + 32, &finalLength), CKR_OK);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 40), plain);
}

TEST_F(SessionCipherTest, AFailedCallEndsTheOperation) {
  AddKey(0x60000001, KeyKind::kAes);
  const Bytes iv = Sequence(16, 3);
  MechanismWithParameter cbc = MakeMechanism(kCipherCases[1], iv);
  ASSERT_EQ(session_.EncryptInit(&cbc.mechanism, 0x60000001), CKR_OK);
  // Fifteen bytes are not a whole block and this mechanism does not pad. The failing call also
  // sets length to zero, and afterwards even a size query finds no operation.
  Bytes data = Sequence(15), out(32);
  CK_ULONG length = out.size();
  EXPECT_EQ(session_.Encrypt(kSessionSlot, data.data(), 15, out.data(), &length),
            CKR_DATA_LEN_RANGE);
  EXPECT_EQ(length, 0u);
  length = out.size();
  EXPECT_EQ(session_.EncryptFinal(nullptr, &length), CKR_OPERATION_NOT_INITIALIZED);

  // Bytes left at a plain final.
  ASSERT_EQ(session_.EncryptInit(&cbc.mechanism, 0x60000001), CKR_OK);
  length = out.size();
  ASSERT_EQ(session_.EncryptUpdate(data.data(), 15, out.data(), &length), CKR_OK);
  EXPECT_EQ(length, 0u);
  // length is still zero from the update, yet the answer concerns the leftover bytes and not the
  // missing room. Without padding, 15 bytes can never be completed at Final.
  EXPECT_EQ(session_.EncryptFinal(out.data(), &length), CKR_DATA_LEN_RANGE);
  EXPECT_EQ(session_.EncryptUpdate(data.data(), 1, out.data(), &length),
            CKR_OPERATION_NOT_INITIALIZED);

  ASSERT_EQ(session_.DecryptInit(&cbc.mechanism, 0x60000001), CKR_OK);
  length = out.size();
  ASSERT_EQ(session_.DecryptUpdate(data.data(), 15, out.data(), &length), CKR_OK);
  // The same 15 leftover bytes are reported as a fault of the encrypted data when decrypting.
  EXPECT_EQ(session_.DecryptFinal(out.data(), &length), CKR_ENCRYPTED_DATA_LEN_RANGE);
  EXPECT_EQ(session_.GetOperations(), 0u);
}

TEST_F(SessionCipherTest, InitRefusalsAndKeyClassChecks) {
  AddKey(0x60000001, KeyKind::kAes);
  AddKey(0x60000002, KeyKind::kDes3);
  // An object that is no key, needed to tell three refusals apart: a key that does not suit the
  // mechanism gives CKR_MECHANISM_INVALID, an object of another kind CKR_KEY_HANDLE_INVALID, and a
  // handle with nothing behind it CKR_OBJECT_HANDLE_INVALID.
  std::unique_ptr<CP11ObjBase> data(new CP11ObjBase(kSessionSlot));
  slot_.Add(0x60000003, std::move(data));
  CK_MECHANISM desEcb = Mechanism(CKM_DES_ECB);

  EXPECT_EQ(session_.EncryptInit(&desEcb, 0x60000001), CKR_MECHANISM_INVALID);
  EXPECT_EQ(session_.EncryptInit(&desEcb, 0x60000003), CKR_KEY_HANDLE_INVALID);
  EXPECT_EQ(session_.EncryptInit(&desEcb, 0x60000009), CKR_OBJECT_HANDLE_INVALID);
  EXPECT_EQ(session_.EncryptInit(nullptr, 0x60000002), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(session_.GetOperations(), 0u);

  // The triple-DES key takes the mechanism; the dispatcher does not.
  ASSERT_EQ(session_.EncryptInit(&desEcb, 0x60000002), CKR_OK);
  Bytes in = Sequence(8), out(8);
  CK_ULONG length = out.size();
  EXPECT_EQ(session_.Encrypt(kSessionSlot, in.data(), 8, out.data(), &length),
            CKR_KEY_HANDLE_INVALID);

  // A DES feedback mechanism starts but has nothing to cipher with.
  AddKey(0x60000004, KeyKind::kDes);
  CK_MECHANISM ofb = Mechanism(CKM_DES_OFB64);
  ASSERT_EQ(session_.EncryptInit(&ofb, 0x60000004), CKR_OK);
  length = out.size();
  EXPECT_EQ(session_.Encrypt(kSessionSlot, in.data(), 8, out.data(), &length),
            CKR_MECHANISM_INVALID);

  length = out.size();
  // The operations so far were encryptions, so there is no decryption to continue.
  EXPECT_EQ(session_.Decrypt(kSessionSlot, in.data(), 8, out.data(), &length),
            CKR_OPERATION_NOT_INITIALIZED);
  // Key and mechanism suit each other here, so the absent token is the one reason for the refusal.
  slot_.tokenPresent = false;
  EXPECT_EQ(session_.DecryptInit(&desEcb, 0x60000004), CKR_DEVICE_ERROR);
}

TEST_F(SessionCipherTest, PrivateKeysNeedALoginOrAContextLogin) {
  AddKey(0x60000001, KeyKind::kAes, true);
  CK_MECHANISM ecb = Mechanism(CKM_AES_ECB);
  Bytes in = Sequence(16), out(16);
  CK_ULONG length = out.size();
  // Init does not ask for the login of a private key; the cipher call does. Its refusal ends the
  // operation, which is why each attempt below starts with a new Init.
  ASSERT_EQ(session_.EncryptInit(&ecb, 0x60000001), CKR_OK);
  EXPECT_EQ(session_.Encrypt(kSessionSlot, in.data(), 16, out.data(), &length),
            CKR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(session_.GetOperations(), 0u);

  ASSERT_EQ(session_.EncryptInit(&ecb, 0x60000001), CKR_OK);
  ASSERT_TRUE(session_.HasSingleKeyOperation());
  EXPECT_EQ(session_.GetOperationKey(), slot_.FindObject(0x60000001));
  // A context login serves one operation: it lets the next Encrypt pass although the user is not
  // logged in, and it is used up when that call has finished.
  session_.SetContextLoggedIn();
  ASSERT_EQ(session_.Encrypt(kSessionSlot, in.data(), 16, out.data(), &length), CKR_OK);
  EXPECT_FALSE(session_.IsContextLoggedIn());
  EXPECT_EQ(out, OpenSslCipher("AES-128-ECB", KeyValue(KeyKind::kAes), {}, in, true, false));

  slot_.userLoggedIn = true;
  ASSERT_EQ(session_.EncryptInit(&ecb, 0x60000001), CKR_OK);
  EXPECT_EQ(session_.Encrypt(kSessionSlot, in.data(), 16, out.data(), &length), CKR_OK);
}

// Encryption and decryption side by side keep their own key, IV and
// carry-over.
TEST_F(SessionCipherTest, EncryptionBesideDecryptionKeepsItsOwnState) {
  AddKey(0x60000001, KeyKind::kAes);
  AddKey(0x60000002, KeyKind::kDes3);
  const Bytes aesIv = Sequence(16, 1), desIv = Sequence(8, 2);
  // Blocks of 16 and of 8 bytes are fed in steps of 9, so the two directions carry over different
  // amounts in the same round. A buffer, key or IV shared between them would spoil one of the
  // results.
  MechanismWithParameter aes = MakeMechanism(kCipherCases[2], aesIv);
  MechanismWithParameter des = MakeMechanism(kCipherCases[8], desIv);
  const Bytes plain = Sequence(45, 5);
  const Bytes desCipher = OpenSslCipher("DES-EDE3-CBC", KeyValue(KeyKind::kDes3), desIv, plain, true, true);

  ASSERT_EQ(session_.SetPresetData(nullptr, 0), CKR_OK);
  ASSERT_EQ(session_.DecryptInit(&des.mechanism, 0x60000002), CKR_OK);
  ASSERT_EQ(session_.EncryptInit(&aes.mechanism, 0x60000001), CKR_OK);
  Bytes cipher, back, out(64);
  for (size_t offset = 0; offset < desCipher.size(); offset += 9) {
    CK_ULONG length = out.size();
    // The ciphertext has 48 bytes and the plaintext 45, so the loop runs six times, and the last
    // round encrypts 0 bytes and decrypts 3. The inner min keeps the unsigned subtraction from
    // wrapping if offset ever passes the end of the plaintext.
    const size_t m = std::min<size_t>(9, plain.size() - std::min(offset, plain.size()));
    ASSERT_EQ(session_.EncryptUpdate(plain.data() + offset, m, out.data(), &length), CKR_OK);
    cipher.insert(cipher.end(), out.begin(), out.begin() + length);
    length = out.size();
    const size_t n = std::min<size_t>(9, desCipher.size() - offset);
    ASSERT_EQ(session_.DecryptUpdate(desCipher.data() + offset, n, out.data(), &length), CKR_OK);
    back.insert(back.end(), out.begin(), out.begin() + length);
  }
  CK_ULONG length = out.size();
  ASSERT_EQ(session_.EncryptFinal(out.data(), &length), CKR_OK);
  cipher.insert(cipher.end(), out.begin(), out.begin() + length);
  length = out.size();
  ASSERT_EQ(session_.DecryptFinal(out.data(), &length), CKR_OK);
  back.insert(back.end(), out.begin(), out.begin() + length);
  EXPECT_EQ(cipher, OpenSslCipher("AES-128-CBC", KeyValue(KeyKind::kAes), aesIv, plain, true, true));
  EXPECT_EQ(back, plain);
}

// A start whose mechanism cannot be copied (a parameter length without the
// parameter) starts nothing and leaves the running operation as it was.
TEST_F(SessionCipherTest, ARefusedStartLeavesTheRunningOperation) {
  AddKey(0x60000001, KeyKind::kDes);
  const Bytes iv = Sequence(8, 0x21);
  MechanismWithParameter cbc = MakeMechanism(kCipherCases[4], iv);
  CK_MECHANISM broken = Mechanism(CKM_DES_CBC, nullptr, 8);
  const Bytes plain = Sequence(24, 2);
  const Bytes cipher = OpenSslCipher("DES-CBC", kDesKey, iv, plain, true, false);
  // A running digest lets a decryption start beside a running one.
  CK_MECHANISM sha1 = Mechanism(CKM_SHA_1);
  ASSERT_EQ(session_.DigestInit(&sha1), CKR_OK);
  for (bool encrypt : {true, false}) {
    const Bytes& input = encrypt ? plain : cipher;
    ASSERT_EQ(encrypt ? session_.EncryptInit(&cbc.mechanism, 0x60000001)
                      : session_.DecryptInit(&cbc.mechanism, 0x60000001),
              CKR_OK);
    Bytes result, out(32);
    CK_ULONG length = out.size();
    // Twelve bytes are one DES block and a half. The operation now carries 4 bytes and an IV that
    // has moved on, and this is the state the refused start must not touch.
    ASSERT_EQ(encrypt ? session_.EncryptUpdate(input.data(), 12, out.data(), &length)
                      : session_.DecryptUpdate(input.data(), 12, out.data(), &length),
              CKR_OK);
    result.insert(result.end(), out.begin(), out.begin() + length);
    EXPECT_EQ(encrypt ? session_.EncryptInit(&broken, 0x60000001)
                      : session_.DecryptInit(&broken, 0x60000001),
              CKR_MECHANISM_PARAM_INVALID);
    length = out.size();
    ASSERT_EQ(encrypt ? session_.EncryptUpdate(input.data() + 12, 12, out.data(), &length)
                      : session_.DecryptUpdate(input.data() + 12, 12, out.data(), &length),
              CKR_OK);
    result.insert(result.end(), out.begin(), out.begin() + length);
    length = out.size();
    // The 4 carried bytes and the 12 new ones made two blocks, so all 24 bytes are out already.
    // Plain CBC has nothing to add at Final, and its output is therefore not appended.
    ASSERT_EQ(encrypt ? session_.EncryptFinal(out.data(), &length)
                      : session_.DecryptFinal(out.data(), &length),
              CKR_OK);
    EXPECT_EQ(result, encrypt ? cipher : plain);
  }
}

// The DES keys take any parameter at the start; an IV shorter than a block
// is refused when there is data, never read past (the session's copy of the
// parameter is a heap block of its exact size).
TEST_F(SessionCipherTest, ShortIvIsRefusedNotOverread) {
  AddKey(0x60000001, KeyKind::kDes);
  AddKey(0x60000002, KeyKind::kDes3);
  unsigned char shortIv[4] = {1, 2, 3, 4};
  const struct {
    CK_MECHANISM_TYPE mechanism;
    CK_OBJECT_HANDLE key;
  } rows[] = {{CKM_DES_CBC, 0x60000001}, {CKM_DES_CBC_PAD, 0x60000001},
              {CKM_DES3_CBC, 0x60000002}, {CKM_DES3_CBC_PAD, 0x60000002}};
  const Bytes in = Sequence(16);
  for (const auto& row : rows) {
    // Length zero goes with a null pointer, which is a consistent empty parameter. A length
    // without a pointer would be refused at the start, as in the test above, and would not reach
    // the cipher call.
    for (CK_ULONG ivLength : {CK_ULONG{0}, CK_ULONG{4}}) {
      CK_MECHANISM mechanism = Mechanism(row.mechanism, ivLength > 0 ? shortIv : nullptr, ivLength);
      Bytes out(32);
      CK_ULONG length = out.size();
      ASSERT_EQ(session_.EncryptInit(&mechanism, row.key), CKR_OK) << row.mechanism;
      EXPECT_EQ(session_.Encrypt(kSessionSlot, in.data(), 16, out.data(), &length),
                CKR_MECHANISM_PARAM_INVALID)
          << row.mechanism;
      length = out.size();
      ASSERT_EQ(session_.DecryptInit(&mechanism, row.key), CKR_OK) << row.mechanism;
      // Encryption was tried with the single-part call and decryption is tried with an update, so
      // the IV check is seen on both paths.
      EXPECT_EQ(session_.DecryptUpdate(in.data(), 16, out.data(), &length),
                CKR_MECHANISM_PARAM_INVALID)
          << row.mechanism;
      EXPECT_EQ(session_.GetOperations(), 0u);
    }
  }
}

TEST_F(SessionCipherTest, AKeyDestroyedDuringTheOperationIsNotUsed) {
  AddKey(0x60000001, KeyKind::kAes);
  CK_MECHANISM ecb = Mechanism(CKM_AES_ECB);
  ASSERT_EQ(session_.EncryptInit(&ecb, 0x60000001), CKR_OK);
  Bytes in = Sequence(32), out(32);
  CK_ULONG length = out.size();
  ASSERT_EQ(session_.EncryptUpdate(in.data(), 16, out.data(), &length), CKR_OK);
  // The key goes away between two updates. The session has to notice this at the next call and not
  // work on with the key it found at Init; it ends the operation, after which there is no
  // operation key to answer.
  slot_.Remove(0x60000001);
  length = out.size();
  EXPECT_EQ(session_.EncryptUpdate(in.data(), 16, out.data(), &length), CKR_KEY_HANDLE_INVALID);
  EXPECT_EQ(session_.GetOperations(), 0u);
  EXPECT_EQ(session_.GetOperationKey(), nullptr);
}

// Where the result is as long as the input, a short buffer is answered
// before the stream cipher moves on.
TEST_F(SessionCipherTest, ShortBufferDoesNotAdvanceTheRc4Stream) {
  AddKey(0x60000001, KeyKind::kRc4);
  const Bytes plain = Sequence(20);
  const Bytes cipher = OpenSslCipher("RC4", KeyValue(KeyKind::kRc4), {}, plain, true, false);
  CK_MECHANISM rc4 = Mechanism(CKM_RC4);
  ASSERT_EQ(session_.DecryptInit(&rc4, 0x60000001), CKR_OK);
  Bytes out(20);
  CK_ULONG length = 10;
  ASSERT_EQ(session_.Decrypt(kSessionSlot, cipher.data(), 20, out.data(), &length),
            CKR_BUFFER_TOO_SMALL);
  // length is not set again, because the short call left the needed 20 in it. Had that call run
  // the cipher, the stream would stand further on and the output would differ from the plaintext.
  ASSERT_EQ(session_.Decrypt(kSessionSlot, cipher.data(), 20, out.data(), &length), CKR_OK);
  EXPECT_EQ(out, plain);
}

// Holds both halves of one RSA key: handle 0x60000001 is the public half for encrypting,
// 0x60000002 the private half for decrypting. The user is logged in, so that tests of the private
// key do not end at the login check.
class SessionRsaCipherTest : public SessionCipherTest {
 protected:
  void SetUp() override {
    AddPublicKey(0x60000001, key_);
    AddPrivateKey(0x60000002, key_);
    slot_.userLoggedIn = true;
  }
  const RsaKeyFixture& key_ = SharedRsaKey();
};

TEST_F(SessionRsaCipherTest, Pkcs1EncryptionCutsTheDataAndOpenSslReadsIt) {
  CK_MECHANISM pkcs = Mechanism(CKM_RSA_PKCS);
  for (size_t length : {size_t{0}, size_t{117}, size_t{118}, size_t{300}}) {
    const Bytes plain = Sequence(length, 3);
    ASSERT_EQ(session_.EncryptInit(&pkcs, 0x60000001), CKR_OK);
    CK_RV rv = CKR_OK;
    const Bytes cipher = Single(true, plain, &rv);
    ASSERT_EQ(rv, CKR_OK);
    // PKCS#1 padding takes at least 11 bytes of a 128-byte block, which leaves 117 for data.
    // Rounding up gives 1 block for 117 bytes, 2 for 118 and 3 for 300, and no data at all still
    // makes one block.
    const size_t blocks = length == 0 ? 1 : (length + 116) / 117;
    ASSERT_EQ(cipher.size(), blocks * 128) << length;
    Bytes joined;
    for (size_t i = 0; i < blocks; ++i) {
      // OpenSSL opens the blocks one by one, which works only if each has been padded on its own.
      const Bytes part = OpenSslDecryptPkcs1(key_, Bytes(cipher.begin() + 128 * i,
                                                         cipher.begin() + 128 * (i + 1)));
      joined.insert(joined.end(), part.begin(), part.end());
    }
    EXPECT_EQ(joined, plain) << length;

    ASSERT_EQ(session_.DecryptInit(&pkcs, 0x60000002), CKR_OK);
    EXPECT_EQ(Single(false, cipher, &rv), plain) << length;
    EXPECT_EQ(rv, CKR_OK);
  }
}

// Multi-part CKM_RSA_PKCS pads every block, as the single-part call does.
TEST_F(SessionRsaCipherTest, Pkcs1EncryptUpdatePadsEveryBlock) {
  CK_MECHANISM pkcs = Mechanism(CKM_RSA_PKCS);
  // The pieces need not match the blocks: 50 + 100 = 150 bytes fill one block of 117 and leave 33
  // for a second. The empty list enciphers no data and must still yield one padded block.
  for (const std::vector<size_t>& pieces :
       {std::vector<size_t>{50, 100}, std::vector<size_t>{117}, std::vector<size_t>{}}) {
    size_t total = 0;
    for (size_t piece : pieces) total += piece;
    const Bytes plain = Sequence(total, 11);
    ASSERT_EQ(session_.EncryptInit(&pkcs, 0x60000001), CKR_OK);
    CK_RV rv = CKR_OK;
    const Bytes cipher = Multi(true, plain, pieces, &rv);
    ASSERT_EQ(rv, CKR_OK);
    const size_t blocks = total == 0 ? 1 : (total + 116) / 117;
    ASSERT_EQ(cipher.size(), blocks * 128);
    Bytes joined;
    for (size_t i = 0; i < blocks; ++i) {
      const Bytes part = OpenSslDecryptPkcs1(key_, Bytes(cipher.begin() + 128 * i,
                                                         cipher.begin() + 128 * (i + 1)));
      joined.insert(joined.end(), part.begin(), part.end());
    }
    EXPECT_EQ(joined, plain) << total;
  }
}

TEST_F(SessionRsaCipherTest, Pkcs1DecryptionOfOpenSslCryptogramsAndBadBlocks) {
  CK_MECHANISM pkcs = Mechanism(CKM_RSA_PKCS);
  const Bytes plain = Sequence(60, 8);
  ASSERT_EQ(session_.DecryptInit(&pkcs, 0x60000002), CKR_OK);
  CK_RV rv = CKR_OK;
  EXPECT_EQ(Single(false, OpenSslEncryptPkcs1(key_, plain), &rv), plain);
  EXPECT_EQ(rv, CKR_OK);

  // A signature block (type 1) and a block without the end of its padding.
  Bytes type1(128, 0xFF);
  type1[0] = 0;
  type1[1] = 1;
  type1[100] = 0;
  Bytes unended(128, 0x5A);
  unended[0] = 0;
  unended[1] = 2;
  for (const Bytes& block : {type1, unended}) {
    ASSERT_EQ(session_.DecryptInit(&pkcs, 0x60000002), CKR_OK);
    // The raw public operation adds no padding of its own, so the private key brings back exactly
    // the block built above. Both blocks begin with a zero byte and so lie below the modulus; what
    // gets refused is their padding.
    Single(false, OpenSslRawPublic(key_, block), &rv);
    EXPECT_EQ(rv, CKR_ENCRYPTED_DATA_INVALID);
    EXPECT_EQ(session_.GetOperations(), 0u);
  }
  ASSERT_EQ(session_.DecryptInit(&pkcs, 0x60000002), CKR_OK);
  Bytes out(128);
  CK_ULONG length = out.size();
  // The operation starts, but an update is refused: RSA decryption is offered in the single-part
  // form alone.
  EXPECT_EQ(session_.DecryptUpdate(plain.data(), 60, out.data(), &length), CKR_MECHANISM_INVALID);
}

TEST_F(SessionRsaCipherTest, RawRsaTakesWholeBlocksOnly) {
  CK_MECHANISM raw = Mechanism(CKM_RSA_X_509);
  Bytes block = Sequence(128, 1);
  // A leading zero byte keeps the number below the modulus, as raw RSA needs. Decryption gives it
  // back with the rest, because without padding there is nothing to strip.
  block[0] = 0;
  ASSERT_EQ(session_.EncryptInit(&raw, 0x60000001), CKR_OK);
  CK_RV rv = CKR_OK;
  const Bytes cipher = Single(true, block, &rv);
  ASSERT_EQ(rv, CKR_OK);
  EXPECT_EQ(cipher, OpenSslRawPublic(key_, block));

  ASSERT_EQ(session_.EncryptInit(&raw, 0x60000001), CKR_OK);
  // Raw RSA has no padding that could fill 100 bytes up to 128, so the length itself is refused.
  Single(true, Sequence(100), &rv);
  EXPECT_EQ(rv, CKR_DATA_LEN_RANGE);

  ASSERT_EQ(session_.DecryptInit(&raw, 0x60000002), CKR_OK);
  EXPECT_EQ(Single(false, cipher, &rv), block);
}

// Cryptograms the key cannot take: of another length than whole blocks of
// the modulus length, or not below the modulus.
TEST_F(SessionRsaCipherTest, CryptogramsOutsideTheKeysRange) {
  Bytes above = key_.n;
  above.back() = static_cast<unsigned char>(above.back() + 1);  // n is odd: no carry
  // Two kinds of refusal are kept apart: a length that is no multiple of 128 gives
  // CKR_ENCRYPTED_DATA_LEN_RANGE, a number not below the modulus CKR_ENCRYPTED_DATA_INVALID. The
  // modulus itself is the smallest number out of range.
  const struct {
    const char* name;
    CK_MECHANISM_TYPE mechanism;
    Bytes cryptogram;
    CK_RV expected;
  } cases[] = {
      {"PKCS#1, one byte short", CKM_RSA_PKCS, Sequence(127, 1), CKR_ENCRYPTED_DATA_LEN_RANGE},
      {"PKCS#1, one byte over", CKM_RSA_PKCS, Sequence(129, 1), CKR_ENCRYPTED_DATA_LEN_RANGE},
      {"raw, one byte short", CKM_RSA_X_509, Sequence(127, 1), CKR_ENCRYPTED_DATA_LEN_RANGE},
      {"PKCS#1, the modulus", CKM_RSA_PKCS, key_.n, CKR_ENCRYPTED_DATA_INVALID},
      {"PKCS#1, above the modulus", CKM_RSA_PKCS, above, CKR_ENCRYPTED_DATA_INVALID},
      {"raw, the modulus", CKM_RSA_X_509, key_.n, CKR_ENCRYPTED_DATA_INVALID},
      {"raw, all FF", CKM_RSA_X_509, Bytes(128, 0xFF), CKR_ENCRYPTED_DATA_INVALID},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CK_MECHANISM mechanism = Mechanism(c.mechanism);
    ASSERT_EQ(session_.DecryptInit(&mechanism, 0x60000002), CKR_OK);
    // The buffer has ample room, so no case can fail for want of space, and its filling must come
    // through the refusal unchanged.
    Bytes out(256, 0x33);
    CK_ULONG length = out.size();
    EXPECT_EQ(session_.Decrypt(kSessionSlot, c.cryptogram.data(), c.cryptogram.size(), out.data(),
                               &length),
              c.expected);
    EXPECT_EQ(out, Bytes(256, 0x33));
    EXPECT_EQ(session_.GetOperations(), 0u);
  }
}

// The token ciphers: the token's failure is answered and ends the operation.
TEST_F(SessionCipherTest, TokenCipherMultiPartAndFailure) {
  // The ECB mechanism is the one registered, and the padded CBC mechanism below still starts.
  token_.AddMechanism(CKM_SSF33_ECB, CKF_HW | CKF_ENCRYPT);
  AddSecretKey<CSSF33KeyObj>(0x60000001, Sequence(16, 0x40));
  Bytes iv = Sequence(16, 0x11);
  CK_MECHANISM pad = Mechanism(CKM_SSF33_CBC_PAD, iv.data(), iv.size());
  const Bytes plain = Sequence(40);
  ASSERT_EQ(session_.EncryptInit(&pad, 0x60000001), CKR_OK);
  CK_RV rv = CKR_OK;
  // There is no OpenSSL result for this cipher, so the single-part output is the reference for the
  // multi-part run, and decryption must give the data back. Padding brings the 40 bytes to 48.
  const Bytes single = Single(true, plain, &rv);
  ASSERT_EQ(rv, CKR_OK);
  ASSERT_EQ(single.size(), 48u);
  ASSERT_EQ(session_.EncryptInit(&pad, 0x60000001), CKR_OK);
  EXPECT_EQ(Multi(true, plain, {5, 20}, &rv), single);
  EXPECT_EQ(rv, CKR_OK);
  ASSERT_EQ(session_.DecryptInit(&pad, 0x60000001), CKR_OK);
  // The cut after 17 bytes falls inside the second block, so decryption has to carry a byte over
  // to the next update.
  EXPECT_EQ(Multi(false, single, {17}, &rv), plain);

  // Init still succeeds with the failing device, and the error appears at the cipher call. It is
  // passed on unchanged and length stays 48, whereas the length error in
  // AFailedCallEndsTheOperation sets it to zero.
  token_.cipherResult = CKR_DEVICE_ERROR;
  ASSERT_EQ(session_.EncryptInit(&pad, 0x60000001), CKR_OK);
  Bytes out(48);
  CK_ULONG length = 48;
  EXPECT_EQ(session_.Encrypt(kSessionSlot, plain.data(), 40, out.data(), &length),
            CKR_DEVICE_ERROR);
  EXPECT_EQ(length, 48u);
  EXPECT_EQ(session_.GetOperations(), 0u);
}

}  // namespace
