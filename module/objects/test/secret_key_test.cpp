/*
 * Checks the secret key objects directly, without a session: the software ciphers against
 * published vectors, and the two ciphers a token carries out against a fake device that records
 * its calls. NewKey builds an object from its default template plus a value; for the software
 * ciphers SetupKey then turns that value into cipher state, and the cipher calls run on the object
 * or its key schedule. CheckBlockVector does the last step for keys whose calls answer true or
 * false, while the token ciphers answer a CK_RV and are compared with CKR_OK. The set-up tests
 * also fix which refusal comes first when several could apply.
 */
#include "secret_key_objects.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fake_token.h"
#include "object_fakes.h"

namespace {

constexpr CK_SLOT_ID kSlot = 3;

// Turns pairs of hex digits into bytes and skips spaces between pairs: at a space the index steps
// back one, so the loop's step of two moves it on by just one. For "4e 6f" the index goes 0, 2, 3
// and the result is 4E 6F. A space must not stand inside a pair, and a single digit left at the
// end is dropped.
Bytes Hex(const std::string& text) {
  Bytes out;
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    if (text[i] == ' ') {
      --i;
      continue;
    }
    out.push_back(static_cast<unsigned char>(std::stoul(text.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// A key object with its defaults and the given value.
template <class T>
std::unique_ptr<T> NewKey(const Bytes& value, bool isPrivate = false) {
  std::unique_ptr<T> key(new T(kSlot));
  EXPECT_EQ(key->ApplyDefaultTemplate(), CKR_OK);
  TemplateBuilder entries;
  // The default template makes a key private, so CKA_PRIVATE has to be written along with the
  // value. Left at its default, the ECB calls of the token ciphers would answer
  // CKR_USER_NOT_LOGGED_IN while nobody is logged in.
  entries.Bytes(CKA_VALUE, value).Bool(CKA_PRIVATE, isPrivate);
  EXPECT_EQ(key->UpdateAttributes(entries.data(), entries.size()), CKR_OK);
  return key;
}

// The result holds the caller's pointer and not a copy of the parameter, so the buffer must live
// as long as the mechanism is used.
CK_MECHANISM Mechanism(CK_MECHANISM_TYPE type, void* parameter = nullptr, CK_ULONG length = 0) {
  return CK_MECHANISM{type, parameter, length};
}

// --- known answers ---------------------------------------------------------

struct BlockVector {
  const char* source;
  const char* key;
  const char* iv;  // empty for ECB
  const char* plain;
  const char* cipher;
};

// FIPS 81 appendix B (DES), SP 800-67 (three-key triple DES).
const BlockVector kDesVectors[] = {
    {"FIPS 81 ECB", "0123456789abcdef", "",
     "4e6f772069732074 68652074696d6520 666f7220616c6c20",
     "3fa40e8a984d4815 6a271787ab8883f9 893d51ec4b563b53"},
    {"FIPS 81 CBC", "0123456789abcdef", "1234567890abcdef",
     "4e6f772069732074 68652074696d6520 666f7220616c6c20",
     "e5c7cdde872bf27c 43e934008c389c0f 683788499a7c05f6"},
};
const BlockVector kDes3Vector = {
    "SP 800-67 ECB", "0123456789ABCDEF 23456789ABCDEF01 456789ABCDEF0123", "",
    "5468652071756663 6B2062726F776E20 666F78206A756D70",
    "A826FD8CE53B855F CCE21C8112256FE6 68D5C05DD9B6B900"};

// FIPS-197 appendix C and SP 800-38A F.1.1 / F.2.1.
const BlockVector kAesVectors[] = {
    {"FIPS-197 C.1", "000102030405060708090a0b0c0d0e0f", "", "00112233445566778899aabbccddeeff",
     "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {"FIPS-197 C.2", "000102030405060708090a0b0c0d0e0f1011121314151617", "",
     "00112233445566778899aabbccddeeff", "dda97ca4864cdfe06eaf70a0ec0d7191"},
    {"FIPS-197 C.3", "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "",
     "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
    {"SP 800-38A F.1.1", "2b7e151628aed2a6abf7158809cf4f3c", "",
     "6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51"
     "30c81c46a35ce411e5fbc1191a0a52ef f69f2445df4f9b17ad2b417be66c3710",
     "3ad77bb40d7a3660a89ecaf32466ef97 f5d3d58503b9699de785895a96fdbaaf"
     "43b1cd7f598ece23881b00e3ed030688 7b0c785e27e8ad3f8223207104725dd4"},
    {"SP 800-38A F.2.1", "2b7e151628aed2a6abf7158809cf4f3c", "000102030405060708090a0b0c0d0e0f",
     "6bc1bee22e409f96e93d7e117393172a ae2d8a571e03ac9c9eb76fac45af8e51"
     "30c81c46a35ce411e5fbc1191a0a52ef f69f2445df4f9b17ad2b417be66c3710",
     "7649abac8119b246cee98e9b12e9197d 5086cb9b507219ee95db113a917678b2"
     "73bed6b8e3c1743b7116e69e22229516 3ff1caa1681fac09120eca307586e1a7"},
};

// Runs a vector through a key object's ECB or CBC operations both ways. CBC
// goes in two calls to show that the IV carries the chain between them.
template <class Key, size_t kBlock>
void CheckBlockVector(Key& key, const BlockVector& v) {
  SCOPED_TRACE(v.source);
  const Bytes plain = Hex(v.plain), cipher = Hex(v.cipher), iv = Hex(v.iv);
  Bytes out(plain.size());
  if (iv.empty()) {
    ASSERT_TRUE(key.EncryptEcb(plain.data(), out.data(), plain.size()));
    EXPECT_EQ(out, cipher);
    ASSERT_TRUE(key.DecryptEcb(cipher.data(), out.data(), cipher.size()));
    EXPECT_EQ(out, plain);
    return;
  }
  // kBlock is the cipher's block size in bytes. The 24-byte DES text is cut into 8 and 16 bytes
  // and the 64-byte AES text into 16 and 48, so the second call starts in the middle of the chain.
  const uint32_t first = kBlock;
  const uint32_t rest = static_cast<uint32_t>(plain.size()) - first;
  Bytes chain = iv;
  ASSERT_TRUE(key.EncryptCbc(plain.data(), out.data(), first, chain.data()));
  EXPECT_EQ(chain, Bytes(cipher.begin(), cipher.begin() + kBlock)) << "IV moves to the last block";
  ASSERT_TRUE(key.EncryptCbc(plain.data() + first, out.data() + first, rest, chain.data()));
  EXPECT_EQ(out, cipher);
  // Encryption left the last cipher block in chain, so decryption has to start from the vector's
  // IV again.
  chain = iv;
  ASSERT_TRUE(key.DecryptCbc(cipher.data(), out.data(), first, chain.data()));
  ASSERT_TRUE(key.DecryptCbc(cipher.data() + first, out.data() + first, rest, chain.data()));
  EXPECT_EQ(out, plain);
}

TEST(SecretKeyKnownAnswers, DesFromFips81) {
  for (const BlockVector& v : kDesVectors) {
    auto key = NewKey<CDESKeyObj>(Hex(v.key));
    // DES set-up does not examine the mechanism, so CKM_DES_ECB prepares the key for the CBC
    // vector too. The mode is chosen by the method called afterwards.
    CK_MECHANISM mechanism = Mechanism(CKM_DES_ECB);
    ASSERT_EQ(key->SetupKey(&mechanism), CKR_OK);
    CheckBlockVector<CDESKeyObj, 8>(*key, v);
  }
}

// SetKey fills the cipher state directly, so neither a CKA_VALUE nor SetupKey is needed. It takes
// a bare pointer without a length, and the caller must see to it that eight key bytes stand there.
TEST(SecretKeyKnownAnswers, DesSetKeyServesAsPlainBlockCipher) {
  CDESKeyObj des(kSlot);
  const Bytes key = Hex(kDesVectors[0].key);
  des.SetKey(key.data());
  CheckBlockVector<CDESKeyObj, 8>(des, kDesVectors[0]);
}

TEST(SecretKeyKnownAnswers, TripleDesThreeKeys) {
  auto key = NewKey<C3DESKeyObj>(Hex(kDes3Vector.key));
  CK_MECHANISM mechanism = Mechanism(CKM_DES3_ECB);
  ASSERT_EQ(key->SetupKey(&mechanism), CKR_OK);
  CheckBlockVector<C3DESKeyObj, 8>(*key, kDes3Vector);

  // The same 24 bytes now go in through SetKey and must give the same ciphertext as the attribute
  // and SetupKey above.
  C3DESKeyObj raw(kSlot);
  const Bytes bytes = Hex(kDes3Vector.key);
  raw.SetKey(bytes.data());
  CheckBlockVector<C3DESKeyObj, 8>(raw, kDes3Vector);
}

TEST(SecretKeyKnownAnswers, AesFromFips197AndSp80038a) {
  // AES set-up refuses CBC without a 16-byte parameter, so the mechanism needs an IV of that
  // length. Its content does not reach the result, because CheckBlockVector hands the vector's own
  // IV to the CBC calls.
  static unsigned char iv[16] = {};
  for (const BlockVector& v : kAesVectors) {
    auto key = NewKey<CAESKeyObj>(Hex(v.key));
    CK_MECHANISM mechanism = *v.iv != '\0' ? Mechanism(CKM_AES_CBC, iv, 16) : Mechanism(CKM_AES_ECB);
    ASSERT_EQ(key->SetupKey(&mechanism), CKR_OK) << v.source;
    CheckBlockVector<CAESKeyObj, 16>(*key, v);
  }
}

// RFC 2268 section 5: key, effective key bits, plaintext, ciphertext.
TEST(SecretKeyKnownAnswers, Rc2FromRfc2268WithEffectiveBits) {
  const struct {
    const char* key;
    CK_ULONG bits;
    const char* plain;
    const char* cipher;
  } vectors[] = {
      {"0000000000000000", 63, "0000000000000000", "ebb773f993278eff"},
      {"ffffffffffffffff", 64, "ffffffffffffffff", "278b27e42e2f0d49"},
      {"3000000000000000", 64, "1000000000000001", "30649edf9be7d2c2"},
      {"88", 64, "0000000000000000", "61a8a244adacccf0"},
      {"88bca90e90875a", 64, "0000000000000000", "6ccf4308974c267f"},
      {"88bca90e90875a7f0f79c384627bafb2", 64, "0000000000000000", "1a807d272bbe5db1"},
      {"88bca90e90875a7f0f79c384627bafb2", 128, "0000000000000000", "2269552ab0f85ca6"},
      {"88bca90e90875a7f0f79c384627bafb216f80a6f85920584c42fceb0be255daf1e", 129,
       "0000000000000000", "5b78d3a43dfff1f1"},
  };
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.key);
    auto key = NewKey<CRC2KeyObj>(Hex(v.key));
    // The mechanism takes a pointer to non-const data and v is const, hence the copy. The
    // effective bits count apart from the key's length: the same 16-byte key gives 1a807d27...
    // with 64 bits and 2269552a... with 128, so a set-up that ignored the parameter would fail at
    // least one of these two rows.
    CK_ULONG bits = v.bits;
    CK_MECHANISM mechanism = Mechanism(CKM_RC2_ECB, &bits, sizeof(bits));
    ASSERT_EQ(key->SetupKey(&mechanism), CKR_OK);
    const Bytes plain = Hex(v.plain), cipher = Hex(v.cipher);
    unsigned char out[8];
    // Single blocks are run on the key schedule that SetupKey filled, which keeps chaining and
    // padding out of the comparison.
    key->GetKeySchedule().EncryptBlock(plain.data(), out);
    EXPECT_EQ(Bytes(out, out + 8), cipher);
    key->GetKeySchedule().DecryptBlock(cipher.data(), out);
    EXPECT_EQ(Bytes(out, out + 8), plain);
  }
}

TEST(SecretKeyKnownAnswers, Rc2CbcChainsTheKnownBlocks) {
  // CBC with a zero IV over two zero blocks: the first cipher block is the
  // RFC's ECB answer, the second the encryption of that block.
  auto key = NewKey<CRC2KeyObj>(Hex("88bca90e90875a7f0f79c384627bafb2"));
  // RC2's CBC parameter is a CK_ULONG with the effective bits, followed by the eight IV bytes. The
  // number is written with memcpy because a byte array need not be aligned for a CK_ULONG.
  unsigned char parameter[sizeof(CK_ULONG) + 8] = {};
  const CK_ULONG bits = 128;
  memcpy(parameter, &bits, sizeof(bits));
  CK_MECHANISM mechanism = Mechanism(CKM_RC2_CBC, parameter, sizeof(parameter));
  ASSERT_EQ(key->SetupKey(&mechanism), CKR_OK);
  const Bytes zeros(16, 0);
  Bytes out(16);
  unsigned char iv[8] = {};
  ASSERT_TRUE(key->GetKeySchedule().EncryptCbc(zeros.data(), out.data(), 16, iv));
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 8), Hex("2269552ab0f85ca6"));
  unsigned char second[8];
  // The second plaintext block is all zeros, so the XOR of CBC passes the first cipher block on
  // unchanged. Encrypting that block alone must therefore give the second one, and the IV must end
  // up holding the same eight bytes.
  key->GetKeySchedule().EncryptBlock(out.data(), second);
  EXPECT_EQ(Bytes(out.begin() + 8, out.end()), Bytes(second, second + 8));
  EXPECT_EQ(Bytes(iv, iv + 8), Bytes(second, second + 8));
  // Twelve bytes are one block and a half, which CBC on the key schedule refuses.
  EXPECT_FALSE(key->GetKeySchedule().EncryptCbc(zeros.data(), out.data(), 12, iv));
}

// RFC 6229: the key stream at offsets 0 and 16 for three key lengths.
TEST(SecretKeyKnownAnswers, Rc4FromRfc6229AsOneContinuousStream) {
  const struct {
    const char* key;
    const char* stream;
  } vectors[] = {
      {"0102030405", "b2396305f03dc027ccc3524a0a1118a8 6982944f18fc82d589c403a47a0d0919"},
      {"01020304050607", "293f02d47f37c9b633f2af5285feb46b e620f1390d19bd84e2e0fd752031afc1"},
      {"0102030405060708090a0b0c0d0e0f10",
       "9ac7cc9a609d1ef7b2932899cde41b97 5248c4959014126a6e8a84f11d1a9e1c"},
  };
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.key);
    auto key = NewKey<CRC4KeyObj>(Hex(v.key));
    CK_MECHANISM mechanism = Mechanism(CKM_RC4);
    ASSERT_EQ(key->SetupKey(&mechanism), CKR_OK);
    // RC4 XORs its key stream onto the input, so zeros bring out the stream itself.
    const Bytes zeros(32, 0);
    Bytes out(32);
    // Two parts of uneven size give the one stream.
    ASSERT_EQ(key->Crypt(zeros.data(), out.data(), 5), CKR_OK);
    ASSERT_EQ(key->Crypt(zeros.data() + 5, out.data() + 5, 27), CKR_OK);
    const Bytes stream = Hex(v.stream);
    EXPECT_EQ(out, stream);
    // SetupKey restarts the stream.
    ASSERT_EQ(key->SetupKey(&mechanism), CKR_OK);
    ASSERT_EQ(key->Crypt(zeros.data(), out.data(), 16), CKR_OK);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 16), Bytes(stream.begin(), stream.begin() + 16));
  }
}

// The stream expected at the end is the RFC's answer for the 16-byte key. It comes out only if
// SetupKey reads CKA_VALUE anew; state kept from the first start would carry on or repeat the
// stream of the five-byte key.
TEST(SecretKeyObjects, Rc4ValueChangedBetweenStartsChangesTheStream) {
  auto key = NewKey<CRC4KeyObj>(Hex("0102030405"));
  CK_MECHANISM mechanism = Mechanism(CKM_RC4);
  ASSERT_EQ(key->SetupKey(&mechanism), CKR_OK);
  const Bytes zeros(16, 0);
  Bytes first(16), second(16);
  ASSERT_EQ(key->Crypt(zeros.data(), first.data(), 16), CKR_OK);
  const Bytes other = Hex("0102030405060708090a0b0c0d0e0f10");
  ASSERT_EQ(key->SetAttribute(CKA_VALUE, other.data(), other.size()), CKR_OK);
  ASSERT_EQ(key->SetupKey(&mechanism), CKR_OK);
  ASSERT_EQ(key->Crypt(zeros.data(), second.data(), 16), CKR_OK);
  EXPECT_EQ(second, Hex("9ac7cc9a609d1ef7b2932899cde41b97"));
}

// --- templates, names, block sizes ---------------------------------------

TEST(SecretKeyObjects, DefaultTemplatesNamesAndKeyTypes) {
  const struct {
    std::unique_ptr<CSecretKeyObj> key;
    const char* name;
    CK_KEY_TYPE type;
  } rows[] = {
      {std::unique_ptr<CSecretKeyObj>(new CDESKeyObj(kSlot)), "DES Object", CKK_DES},
      {std::unique_ptr<CSecretKeyObj>(new C3DESKeyObj(kSlot)), "3DES Object", CKK_DES3},
      {std::unique_ptr<CSecretKeyObj>(new CAESKeyObj(kSlot)), "AES Object", CKK_AES},
      {std::unique_ptr<CSecretKeyObj>(new CRC2KeyObj(kSlot)), "RC2 Object", CKK_RC2},
      {std::unique_ptr<CSecretKeyObj>(new CRC4KeyObj(kSlot)), "RC4 Object", CKK_RC4},
      {std::unique_ptr<CSecretKeyObj>(new CGenericSKObj(kSlot)), "General Secret Object",
       CKK_GENERIC_SECRET},
      {std::unique_ptr<CSecretKeyObj>(new CSCB2KeyObj(kSlot)), "SCB2 Obj", CKK_SCB2},
      {std::unique_ptr<CSecretKeyObj>(new CSSF33KeyObj(kSlot)), "SSF33 Obj", CKK_SSF33},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    CSecretKeyObj& key = *row.key;
    EXPECT_EQ(key.GetName(), row.name);
    ASSERT_EQ(key.ApplyDefaultTemplate(), CKR_OK);
    EXPECT_TRUE(key.HasULongValue(CKA_CLASS, CKO_SECRET_KEY));
    EXPECT_TRUE(key.HasULongValue(CKA_KEY_TYPE, row.type));
    const bool generic = row.type == CKK_GENERIC_SECRET;
    // A braced bool makes a vector of one byte, 0 or 1, which is the form of a CK_BBOOL attribute.
    EXPECT_EQ(ValueOf(key, CKA_DERIVE), Bytes{generic});
    EXPECT_EQ(ValueOf(key, CKA_ENCRYPT), Bytes{!generic});
    EXPECT_EQ(ValueOf(key, CKA_DECRYPT), Bytes{!generic});
    EXPECT_EQ(ValueOf(key, CKA_PRIVATE), Bytes{1});
    EXPECT_EQ(ValueOf(key, CKA_EXTRACTABLE), Bytes{1});
    EXPECT_EQ(ValueOf(key, CKA_VALUE), Bytes{});
    EXPECT_EQ(ValueOf(key, CKA_WRAP_WITH_TRUSTED), Bytes{0}) << "internal attribute";
    EXPECT_TRUE(key.IsPrivate());
    // A record written for the token keeps the value.
    ASSERT_EQ(key.SetAttribute(CKA_TOKEN, "\x01", 1), CKR_OK);
    ASSERT_EQ(key.SetAttribute(CKA_VALUE, "\x11\x22", 2), CKR_OK);
    const unsigned char* record = nullptr;
    CK_ULONG length = 0;
    ASSERT_TRUE(key.Serialize(&record, &length, 0));
    CK_ATTRIBUTE found;
    ASSERT_TRUE(LocateRecordAttribute(record, length, CKA_VALUE, &found));
    EXPECT_EQ(found.ulValueLen, 2u);
    // The object itself answers this attribute above, but the record leaves it out.
    EXPECT_FALSE(LocateRecordAttribute(record, length, CKA_WRAP_WITH_TRUSTED, &found));
  }
}

TEST(SecretKeyObjects, BlockSizes) {
  CDESKeyObj des(kSlot);
  const struct {
    CK_MECHANISM_TYPE mechanism;
    CK_RV rv;
    CK_ULONG size;
  } desRows[] = {
      {CKM_DES_ECB, CKR_OK, 8},       {CKM_DES_CBC, CKR_OK, 8},  {CKM_DES_CBC_PAD, CKR_OK, 8},
      {CKM_DES_OFB64, CKR_OK, 1},     {CKM_DES_OFB8, CKR_OK, 1}, {CKM_DES_CFB64, CKR_OK, 1},
      {CKM_DES_CFB8, CKR_OK, 1},      {CKM_DES3_ECB, CKR_MECHANISM_INVALID, 99},
  };
  for (const auto& row : desRows) {
    CK_MECHANISM mechanism = Mechanism(row.mechanism);
    // The 99 written beforehand shows that a refused mechanism leaves the caller's size alone. ECB
    // and CBC answer the 8-byte block, while the feedback modes answer 1.
    CK_ULONG size = 99;
    EXPECT_EQ(des.GetBlockSize(&mechanism, &size), row.rv) << row.mechanism;
    EXPECT_EQ(size, row.size) << row.mechanism;
  }
  CK_ULONG size = 0;
  EXPECT_EQ(des.GetBlockSize(nullptr, &size), CKR_ARGUMENTS_BAD);

  // Unlike DES, these keys give their size without judging the mechanism, so even
  // CKM_VENDOR_DEFINED is answered with CKR_OK.
  CK_MECHANISM any = Mechanism(CKM_VENDOR_DEFINED);
  const struct {
    std::unique_ptr<CKeyObject> key;
    CK_ULONG size;
  } others[] = {
      {std::unique_ptr<CKeyObject>(new C3DESKeyObj(kSlot)), 8},
      {std::unique_ptr<CKeyObject>(new CAESKeyObj(kSlot)), 16},
      {std::unique_ptr<CKeyObject>(new CRC2KeyObj(kSlot)), 8},
      {std::unique_ptr<CKeyObject>(new CRC4KeyObj(kSlot)), 1},
      {std::unique_ptr<CKeyObject>(new CSCB2KeyObj(kSlot)), 16},
      {std::unique_ptr<CKeyObject>(new CSSF33KeyObj(kSlot)), 16},
  };
  for (const auto& row : others) {
    CK_ULONG got = 0;
    EXPECT_EQ(row.key->GetBlockSize(&any, &got), CKR_OK);
    EXPECT_EQ(got, row.size) << row.key->GetName();
  }
  CGenericSKObj generic(kSlot);
  // A generic secret has no block size to give: the call fails and the 77 stays.
  size = 77;
  EXPECT_EQ(generic.GetBlockSize(&any, &size), CKR_GENERAL_ERROR);
  EXPECT_EQ(size, 77u);
}

// --- set-up checks ---------------------------------------------------------

TEST(SecretKeySetup, RefusalsInOrder) {
  // RC2 reads the effective bits from the front of its parameter, so param8 and param16 begin with
  // 64. param12 needs no content, since its rows test an ignored parameter and a wrong length. The
  // lengths go with an eight-byte CK_ULONG: RC2 CBC needs 8 + 8 = 16 bytes, so 12 is refused.
  unsigned char param8[8] = {}, param12[12] = {}, param16[16] = {};
  const CK_ULONG bits = 64;
  memcpy(param8, &bits, sizeof(bits));
  memcpy(param16, &bits, sizeof(bits));
  const Bytes des(8, 1), des3(24, 1), aes(16, 1);
  // The mechanism is held by value and cannot express its own absence, so nullMechanism makes the
  // loop pass a null pointer instead.
  struct Row {
    const char* what;
    std::unique_ptr<CKeyObject> key;
    CK_MECHANISM mechanism;
    bool nullMechanism;
    CK_RV rv;
  };
  // Similar mistakes get different answers from different keys. A wrong IV length is
  // CKR_MECHANISM_INVALID for AES but CKR_MECHANISM_PARAM_INVALID for RC2, and DES accepts another
  // cipher's mechanism where AES and RC2 do not. The generic secret turns the rule round: it wants
  // a null mechanism and refuses a real one with CKR_ARGUMENTS_BAD.
  Row rows[] = {
      {"des null", NewKey<CDESKeyObj>(des), Mechanism(CKM_DES_ECB), true, CKR_ARGUMENTS_BAD},
      {"des unexamined mechanism", NewKey<CDESKeyObj>(des), Mechanism(CKM_AES_ECB), false, CKR_OK},
      {"des 7 bytes", NewKey<CDESKeyObj>(Bytes(7, 1)), Mechanism(CKM_DES_ECB), false,
       CKR_KEY_SIZE_RANGE},
      {"des empty", NewKey<CDESKeyObj>(Bytes()), Mechanism(CKM_DES_ECB), false,
       CKR_KEY_SIZE_RANGE},
      {"des3 16 bytes", NewKey<C3DESKeyObj>(Bytes(16, 1)), Mechanism(CKM_DES3_ECB), false,
       CKR_KEY_SIZE_RANGE},
      {"des3 24", NewKey<C3DESKeyObj>(des3), Mechanism(CKM_DES3_CBC), false, CKR_OK},
      {"aes ecb ignores parameter", NewKey<CAESKeyObj>(aes), Mechanism(CKM_AES_ECB, param12, 12),
       false, CKR_OK},
      {"aes cbc 8-byte parameter", NewKey<CAESKeyObj>(aes), Mechanism(CKM_AES_CBC, param8, 8),
       false, CKR_MECHANISM_INVALID},
      {"aes cbc_pad no parameter", NewKey<CAESKeyObj>(aes), Mechanism(CKM_AES_CBC_PAD), false,
       CKR_MECHANISM_INVALID},
      {"aes other mechanism", NewKey<CAESKeyObj>(aes), Mechanism(CKM_DES_ECB), false,
       CKR_MECHANISM_INVALID},
      {"aes 15 bytes", NewKey<CAESKeyObj>(Bytes(15, 1)), Mechanism(CKM_AES_ECB), false,
       CKR_KEY_SIZE_RANGE},
      {"aes 32 bytes", NewKey<CAESKeyObj>(Bytes(32, 1)), Mechanism(CKM_AES_CBC, param16, 16),
       false, CKR_OK},
      {"rc2 null parameter", NewKey<CRC2KeyObj>(des), Mechanism(CKM_RC2_ECB), false,
       CKR_MECHANISM_PARAM_INVALID},
      {"rc2 ecb 8 bytes", NewKey<CRC2KeyObj>(des), Mechanism(CKM_RC2_ECB, param8, 8), false, CKR_OK},
      {"rc2 cbc 12 bytes", NewKey<CRC2KeyObj>(des), Mechanism(CKM_RC2_CBC, param12, 12), false,
       CKR_MECHANISM_PARAM_INVALID},
      {"rc2 cbc_pad 16", NewKey<CRC2KeyObj>(des), Mechanism(CKM_RC2_CBC_PAD, param16, 16), false,
       CKR_OK},
      {"rc2 other mechanism", NewKey<CRC2KeyObj>(des), Mechanism(CKM_DES_ECB, param8, 8), false,
       CKR_MECHANISM_INVALID},
      {"rc2 empty value", NewKey<CRC2KeyObj>(Bytes()), Mechanism(CKM_RC2_ECB, param8, 8), false,
       CKR_KEY_SIZE_RANGE},
      {"rc4 empty value", NewKey<CRC4KeyObj>(Bytes()), Mechanism(CKM_RC4), false,
       CKR_KEY_SIZE_RANGE},
      {"generic with mechanism", NewKey<CGenericSKObj>(des), Mechanism(CKM_AES_ECB), false,
       CKR_ARGUMENTS_BAD},
      {"generic without mechanism", NewKey<CGenericSKObj>(des), Mechanism(0), true, CKR_OK},
  };
  for (Row& row : rows) {
    EXPECT_EQ(row.key->SetupKey(row.nullMechanism ? nullptr : &row.mechanism), row.rv) << row.what;
  }
}

// These objects never got a template, so CKA_VALUE is absent, which is answered differently from
// the empty values in the table above (CKR_KEY_SIZE_RANGE). The RC2 line also shows the order of
// checks: its mechanism belongs to another cipher and has no parameter, yet the missing value is
// what gets reported.
TEST(SecretKeySetup, KeyWithoutValueAttribute) {
  CK_MECHANISM des = Mechanism(CKM_DES_ECB), aes = Mechanism(CKM_AES_ECB);
  CK_MECHANISM rc4 = Mechanism(CKM_RC4);
  EXPECT_EQ(CDESKeyObj(kSlot).SetupKey(&des), CKR_TEMPLATE_INCOMPLETE);
  EXPECT_EQ(C3DESKeyObj(kSlot).SetupKey(&des), CKR_TEMPLATE_INCOMPLETE);
  EXPECT_EQ(CAESKeyObj(kSlot).SetupKey(&aes), CKR_TEMPLATE_INCOMPLETE);
  EXPECT_EQ(CRC2KeyObj(kSlot).SetupKey(&aes), CKR_TEMPLATE_INCOMPLETE);
  EXPECT_EQ(CRC4KeyObj(kSlot).SetupKey(&rc4), CKR_TEMPLATE_INCOMPLETE);
  EXPECT_EQ(CGenericSKObj(kSlot).SetupKey(nullptr), CKR_TEMPLATE_INCOMPLETE);
}

// SetKey is narrower than SetupKey, which also takes values of 24 and 32 bytes. Here k holds just
// 16 bytes, so the longer lengths have to be refused before the key is read.
TEST(SecretKeySetup, AesSetKeyTakesSixteenBytesOnly) {
  CAESKeyObj key(kSlot);
  const Bytes k = Hex(kAesVectors[0].key);
  EXPECT_EQ(key.SetKey(k.data(), 24), CKR_ATTRIBUTE_VALUE_INVALID);
  EXPECT_EQ(key.SetKey(k.data(), 16), CKR_OK);
  EXPECT_EQ(key.SetKey(k.data(), 32), CKR_ATTRIBUTE_VALUE_INVALID);
  CheckBlockVector<CAESKeyObj, 16>(key, kAesVectors[0]);  // the 16-byte key stayed
}

TEST(SecretKeyObjects, PartialBlocksAreRefusedNotOverread) {
  auto des = NewKey<CDESKeyObj>(Bytes(8, 1));
  auto aes = NewKey<CAESKeyObj>(Bytes(16, 1));
  // DES takes the AES mechanism at set-up, so one mechanism serves both keys.
  CK_MECHANISM m = Mechanism(CKM_AES_ECB);
  ASSERT_EQ(des->SetupKey(&m), CKR_OK);
  ASSERT_EQ(aes->SetupKey(&m), CKR_OK);
  // Twelve is a multiple of neither 8 nor 16. The 0xEE filling would give away a first whole DES
  // block written before the refusal.
  Bytes in(12, 5), out(12, 0xEE);
  unsigned char iv[16] = {};
  EXPECT_FALSE(des->EncryptEcb(in.data(), out.data(), 12));
  EXPECT_FALSE(des->DecryptCbc(in.data(), out.data(), 12, iv));
  EXPECT_FALSE(aes->EncryptEcb(in.data(), out.data(), 12));
  EXPECT_FALSE(aes->EncryptCbc(in.data(), out.data(), 12, iv));
  EXPECT_EQ(out, Bytes(12, 0xEE)) << "nothing written";
}

// --- the token's own ciphers -----------------------------------------------

class TokenCipherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Slot(kSlot).token = &token_;
    token_.AddMechanism(CKM_SCB2_ECB, CKF_HW | CKF_ENCRYPT);
    token_.AddMechanism(CKM_SSF33_ECB, CKF_HW | CKF_ENCRYPT);
  }
  FakeEnvironment env_;
  FakeToken token_;
};

TEST_F(TokenCipherTest, Scb2SixteenByteValueIsPaddedWithZeros) {
  const Bytes value = Hex("00112233445566778899aabbccddeeff");
  auto key = NewKey<CSCB2KeyObj>(value);
  CK_MECHANISM ecb = Mechanism(CKM_SCB2_ECB);
  ASSERT_EQ(key->SetupKey(&ecb), CKR_OK);
  Bytes in(32, 0x5A), out(32);
  ASSERT_EQ(key->EncryptEcb(in.data(), out.data(), 32), CKR_OK);
  ASSERT_EQ(token_.cipherCalls.size(), 1u);
  const FakeToken::CipherCall& call = token_.cipherCalls[0];
  EXPECT_EQ(call.operation, "Scb2Ecb");
  EXPECT_EQ(call.algorithm, 11);
  // The device is handed a 32-byte key, so sixteen zeros follow the sixteen bytes of the value.
  Bytes expectedKey = value;
  expectedKey.resize(32, 0);
  EXPECT_EQ(call.key, expectedKey);
  EXPECT_EQ(call.input, in);
  EXPECT_EQ(call.direction, 1);
  EXPECT_EQ(call.extra, 1);
  // The fake device's first output bytes are input XOR key: 0x5A ^ 0x00 = 0x5A and 0x5A ^ 0x11 =
  // 0x4B. This shows that the device's answer arrives in the caller's buffer.
  EXPECT_EQ(out[0], 0x5A ^ 0x00);
  EXPECT_EQ(out[1], 0x5A ^ 0x11);

  // SCB2 works with 16 or 32 bytes. It answers 24 with CKR_MECHANISM_PARAM_INVALID, whereas SSF33
  // answers a wrong size with CKR_KEY_SIZE_RANGE.
  auto wrong = NewKey<CSCB2KeyObj>(Bytes(24, 1));
  EXPECT_EQ(wrong->SetupKey(&ecb), CKR_MECHANISM_PARAM_INVALID);
}

TEST_F(TokenCipherTest, Ssf33ForwardsKeyAndChainsTheIv) {
  const Bytes value = Hex("0f0e0d0c0b0a09080706050403020100");
  auto key = NewKey<CSSF33KeyObj>(value);
  unsigned char iv[16] = {};
  CK_MECHANISM cbc = Mechanism(CKM_SSF33_CBC, iv, 16);
  ASSERT_EQ(key->SetupKey(&cbc), CKR_OK);
  Bytes in(32, 0x33), out(32);
  ASSERT_EQ(key->EncryptCbc(in.data(), out.data(), 32, iv), CKR_OK);
  // ECB works although set-up named CBC, because the method called decides the mode. The device
  // sees direction 0 for this decryption, against 1 for the ECB encryption in the SCB2 test.
  ASSERT_EQ(key->DecryptEcb(out.data(), in.data(), 32), CKR_OK);
  ASSERT_EQ(token_.cipherCalls.size(), 2u);
  EXPECT_EQ(token_.cipherCalls[0].operation, "Ssf33CbcEncrypt");
  EXPECT_EQ(token_.cipherCalls[0].algorithm, 10);
  EXPECT_EQ(token_.cipherCalls[0].key, value);
  EXPECT_EQ(Bytes(iv, iv + 16), Bytes(out.begin() + 16, out.end())) << "IV updated in place";
  EXPECT_EQ(token_.cipherCalls[1].operation, "Ssf33Ecb");
  EXPECT_EQ(token_.cipherCalls[1].direction, 0);

  token_.cipherResult = CKR_DEVICE_ERROR;
  EXPECT_EQ(key->EncryptEcb(in.data(), out.data(), 16), CKR_DEVICE_ERROR) << "device answer passed on";
}

// The device offers the ciphers here, so a null mechanism gets as far as CKR_ARGUMENTS_BAD;
// without them the next test expects CKR_MECHANISM_INVALID for the same call. CBC refuses the
// 8-byte parameter and CBC_PAD takes one of 16. SSF33 takes a 16-byte value, so both 8 and 32
// bytes are turned down.
TEST_F(TokenCipherTest, SetupChecksInOrder) {
  unsigned char iv[16] = {};
  CK_MECHANISM cbc8 = Mechanism(CKM_SCB2_CBC, iv, 8), cbcPad = Mechanism(CKM_SCB2_CBC_PAD, iv, 16);
  CK_MECHANISM other = Mechanism(CKM_AES_ECB);
  auto scb2 = NewKey<CSCB2KeyObj>(Bytes(32, 1));
  EXPECT_EQ(scb2->SetupKey(nullptr), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(scb2->SetupKey(&cbc8), CKR_MECHANISM_INVALID);
  EXPECT_EQ(scb2->SetupKey(&other), CKR_MECHANISM_INVALID);
  EXPECT_EQ(scb2->SetupKey(&cbcPad), CKR_OK);
  CK_MECHANISM ecb = Mechanism(CKM_SCB2_ECB);
  EXPECT_EQ(CSCB2KeyObj(kSlot).SetupKey(&ecb), CKR_TEMPLATE_INCOMPLETE);

  CK_MECHANISM ssfEcb = Mechanism(CKM_SSF33_ECB);
  EXPECT_EQ(NewKey<CSSF33KeyObj>(Bytes(8, 1))->SetupKey(&ssfEcb), CKR_KEY_SIZE_RANGE);
  EXPECT_EQ(NewKey<CSSF33KeyObj>(Bytes(32, 1))->SetupKey(&ssfEcb), CKR_KEY_SIZE_RANGE);
  EXPECT_EQ(NewKey<CSSF33KeyObj>(Bytes(16, 1))->SetupKey(&ssfEcb), CKR_OK);
}

TEST_F(TokenCipherTest, WithoutHardwareMechanismNothingElseIsLookedAt) {
  FakeToken plain;  // reports neither cipher
  env_.Slot(kSlot).token = &plain;
  auto ssf = NewKey<CSSF33KeyObj>(Bytes(16, 1));
  auto scb = NewKey<CSCB2KeyObj>(Bytes(32, 1));
  CK_MECHANISM ecb = Mechanism(CKM_SSF33_ECB);
  // The null mechanism reveals the order: the answer is not CKR_ARGUMENTS_BAD, so the device is
  // asked for the cipher before the argument is examined.
  EXPECT_EQ(ssf->SetupKey(nullptr), CKR_MECHANISM_INVALID);
  EXPECT_EQ(ssf->SetupKey(&ecb), CKR_MECHANISM_INVALID);
  EXPECT_EQ(scb->SetupKey(nullptr), CKR_MECHANISM_INVALID);
}

// SSF33 asks for a login in all four calls, SCB2 in its two ECB calls. The SCB2 CBC calls reach
// the device without one, which accounts for the count of 2. No SetupKey comes first, since the
// token ciphers work from the stored value.
TEST_F(TokenCipherTest, LoginRuleForPrivateKeys) {
  auto ssf = NewKey<CSSF33KeyObj>(Bytes(16, 1), true);
  auto scb = NewKey<CSCB2KeyObj>(Bytes(32, 1), true);
  Bytes in(16, 0), out(16);
  unsigned char iv[16] = {};
  EXPECT_EQ(ssf->EncryptEcb(in.data(), out.data(), 16), CKR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(ssf->DecryptEcb(in.data(), out.data(), 16), CKR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(ssf->EncryptCbc(in.data(), out.data(), 16, iv), CKR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(ssf->DecryptCbc(in.data(), out.data(), 16, iv), CKR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(scb->EncryptEcb(in.data(), out.data(), 16), CKR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(scb->DecryptEcb(in.data(), out.data(), 16), CKR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(scb->EncryptCbc(in.data(), out.data(), 16, iv), CKR_OK);
  EXPECT_EQ(scb->DecryptCbc(in.data(), out.data(), 16, iv), CKR_OK);
  EXPECT_EQ(token_.cipherCalls.size(), 2u) << "only the permitted calls reached the device";

  // The same key objects work as soon as the flag is set, so the login is checked when a cipher
  // call is made and not when the key is created.
  env_.Slot(kSlot).userLoggedIn = true;
  EXPECT_EQ(ssf->EncryptEcb(in.data(), out.data(), 16), CKR_OK);
  EXPECT_EQ(scb->EncryptEcb(in.data(), out.data(), 16), CKR_OK);
}

// Both lengths are turned down before the device is asked. Zero counts as an error here, not as a
// success with nothing to do.
TEST_F(TokenCipherTest, Scb2EncryptEcbNeedsWholeBlocks) {
  auto scb = NewKey<CSCB2KeyObj>(Bytes(32, 1));
  Bytes in(32, 0), out(32);
  EXPECT_EQ(scb->EncryptEcb(in.data(), out.data(), 0), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(scb->EncryptEcb(in.data(), out.data(), 15), CKR_ARGUMENTS_BAD);
  EXPECT_TRUE(token_.cipherCalls.empty());
}

// Without its slot or device a token cipher key does nothing and says so.
TEST(TokenCipherWithoutDevice, EveryCallAnswersAnError) {
  // The first round has no slot at all, the second a slot whose token was not set, and both must
  // answer alike. The keys are not private, so a missing login cannot be the cause. A device that
  // is present but lacks the cipher gives CKR_MECHANISM_INVALID at set-up instead, which keeps the
  // two situations apart.
  for (bool withSlot : {false, true}) {
    FakeEnvironment env;
    if (withSlot) env.Slot(kSlot);  // a slot without a device
    auto ssf = NewKey<CSSF33KeyObj>(Bytes(16, 1));
    auto scb = NewKey<CSCB2KeyObj>(Bytes(32, 1));
    CK_MECHANISM ssfEcb = Mechanism(CKM_SSF33_ECB), scbEcb = Mechanism(CKM_SCB2_ECB);
    Bytes in(16, 0), out(16, 0xEE);
    unsigned char iv[16] = {};
    EXPECT_EQ(ssf->SetupKey(&ssfEcb), CKR_TOKEN_NOT_PRESENT);
    EXPECT_EQ(scb->SetupKey(&scbEcb), CKR_TOKEN_NOT_PRESENT);
    EXPECT_EQ(ssf->EncryptEcb(in.data(), out.data(), 16), CKR_TOKEN_NOT_PRESENT);
    EXPECT_EQ(ssf->DecryptEcb(in.data(), out.data(), 16), CKR_TOKEN_NOT_PRESENT);
    EXPECT_EQ(ssf->EncryptCbc(in.data(), out.data(), 16, iv), CKR_TOKEN_NOT_PRESENT);
    EXPECT_EQ(ssf->DecryptCbc(in.data(), out.data(), 16, iv), CKR_TOKEN_NOT_PRESENT);
    EXPECT_EQ(scb->EncryptEcb(in.data(), out.data(), 16), CKR_TOKEN_NOT_PRESENT);
    EXPECT_EQ(scb->DecryptEcb(in.data(), out.data(), 16), CKR_TOKEN_NOT_PRESENT);
    EXPECT_EQ(scb->EncryptCbc(in.data(), out.data(), 16, iv), CKR_TOKEN_NOT_PRESENT);
    EXPECT_EQ(scb->DecryptCbc(in.data(), out.data(), 16, iv), CKR_TOKEN_NOT_PRESENT);
    EXPECT_EQ(out, Bytes(16, 0xEE));
  }
}

}  // namespace
