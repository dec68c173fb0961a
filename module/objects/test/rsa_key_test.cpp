/*
 * Tests the RSA key objects mostly against OpenSSL: what one side signs or encrypts, the other
 * verifies, recovers or decrypts. The key numbers come from the OpenSSL fixtures, PrivateKey and
 * PublicKey load them into objects as attributes, and SignWith runs one signature and returns its
 * bytes. A key finds its device through slot kSlot of a FakeEnvironment, so a test that wants a
 * signature to succeed must first put a FakeToken there. Further tests cover the loading and
 * checking of key numbers, container names and positions, key generation and the recognition of
 * DigestInfo.
 */
#include "rsa_key_objects.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "container_object.h"
#include "digest_info.h"
#include "digest_test_seams.h"
#include "fake_token.h"
#include "object_fakes.h"
#include "openssl_fixtures.h"
#include "rsa_test_objects.h"

namespace {

constexpr CK_SLOT_ID kSlot = 4;

// The loop needs a full pair of digits, so an odd last digit is dropped: "abc" gives the single
// byte AB.
Bytes Hex(const std::string& text) {
  Bytes out;
  for (size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<unsigned char>(std::stoul(text.substr(i, 2), nullptr, 16)));
  return out;
}

// Builds the object as a template from a caller would: the defaults first, then the key's numbers
// over them. In the other order the defaults could overwrite what the test set. The checks are
// EXPECTs because ASSERT cannot be used in a function that returns a value, so after a failure the
// test goes on with the incomplete object.
std::unique_ptr<CP11Obj_RSAPrvKey> PrivateKey(const RsaKeyFixture& key, bool token = false,
                                              uint8_t index = VO_KEY_INDEX_NONE) {
  std::unique_ptr<CP11Obj_RSAPrvKey> object(new CP11Obj_RSAPrvKey(kSlot, index));
  EXPECT_EQ(object->ApplyDefaultTemplate(), CKR_OK);
  TemplateBuilder entries;
  AddRsaNumbers(entries.Bool(CKA_TOKEN, token), key);
  EXPECT_EQ(object->UpdateAttributes(entries.data(), entries.size()), CKR_OK);
  return object;
}

std::unique_ptr<CP11Obj_RSAPubKey> PublicKey(const RsaKeyFixture& key) {
  std::unique_ptr<CP11Obj_RSAPubKey> object(new CP11Obj_RSAPubKey(kSlot, VO_KEY_INDEX_NONE));
  EXPECT_EQ(object->ApplyDefaultTemplate(), CKR_OK);
  TemplateBuilder entries;
  AddRsaNumbers(entries, key, false);
  EXPECT_EQ(object->UpdateAttributes(entries.data(), entries.size()), CKR_OK);
  return object;
}

// Signs in one call and returns the signature, or an empty vector on failure; the return code goes
// to *rv when the caller passes one. For the hash-and-sign mechanisms, hashOnHost true means that
// data is the message and the key hashes it, while false means that data is the finished digest,
// or for MD2 the whole DigestInfo. The buffer of 1024 bytes is far larger than the moduli signed
// with here, so a refusal is not about room.
Bytes SignWith(CP11Obj_RSAPrvKey& key, CK_MECHANISM_TYPE type, const Bytes& data,
               bool hashOnHost = true, CK_RV* rv = nullptr) {
  CK_MECHANISM mechanism = {type, nullptr, 0};
  Bytes out(1024);
  CK_ULONG length = out.size();
  const CK_RV signedRv =
      key.Sign(&mechanism, data.data(), data.size(), out.data(), &length, hashOnHost);
  if (rv != nullptr) *rv = signedRv;
  // After a refusal length may hold the size that would have been needed, so it counts as the size
  // of a result only on CKR_OK.
  out.resize(signedRv == CKR_OK ? length : 0);
  return out;
}

// Gives the DER prefix that names the hash, followed by the digest of the message: 15 + 20 = 35
// bytes for SHA-1, 19 + 32 = 51 for SHA-256.
Bytes DigestInfoOf(CK_MECHANISM_TYPE type, const Bytes& message) {
  Bytes info;
  EXPECT_EQ(CKR_OK, BuildDigestInfo(type, message.data(), message.size(), true, &info));
  return info;
}

// Software keys work through a slot with a device that does no RSA itself.
class SoftwareRsaTest : public ::testing::Test {
 protected:
  void SetUp() override { env_.Slot(kSlot).token = &token_; }
  // Made on first use and then shared by the tests of this fixture, since generating an RSA key is
  // slow. It is const, so a test that needs changed numbers works on a copy. Its modulus has 128
  // bytes, the k of the tests below.
  static const RsaKeyFixture& Key() {
    static const RsaKeyFixture key = MakeRsaKey(1024);
    return key;
  }
  FakeEnvironment env_;
  FakeToken token_;
};

// --- software signing verified by OpenSSL ----------------------------------

TEST_F(SoftwareRsaTest, HashAndSignMechanismsVerifyWithOpenSsl) {
  const struct {
    CK_MECHANISM_TYPE mechanism;
    const char* digest;
  } rows[] = {
      {CKM_MD5_RSA_PKCS, "MD5"},       {CKM_SHA1_RSA_PKCS, "SHA1"},
      {CKM_SHA224_RSA_PKCS, "SHA224"}, {CKM_SHA256_RSA_PKCS, "SHA256"},
      {CKM_SHA384_RSA_PKCS, "SHA384"}, {CKM_SHA512_RSA_PKCS, "SHA512"},
  };
  auto key = PrivateKey(Key());
  const Bytes message = Text("transfer 100.00 to account 4711");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.digest);
    // The message, hashed by the key.
    const Bytes signature = SignWith(*key, row.mechanism, message, true);
    ASSERT_EQ(signature.size(), Key().n.size());
    EXPECT_TRUE(OpenSslVerifyDigest(Key(), row.digest, message, signature));
    // The same signature must fail for another message, which shows that the check above depends
    // on the message and not just on well-formed padding.
    EXPECT_FALSE(OpenSslVerifyDigest(Key(), row.digest, Text("other"), signature));
    // The digest alone, as a multi-part signing hands it over.
    const Bytes info = DigestInfoOf(row.mechanism, message);
    // Cuts the prefix off to leave the bare digest: for SHA-256, 51 bytes less 19 leave 32. The
    // signature made from it can be compared byte for byte with the first one because PKCS#1 v1.5
    // signing uses no random bytes.
    const Bytes digest(info.begin() + static_cast<std::ptrdiff_t>(
                                          FindDigestInfoForm(row.mechanism)->prefixLength),
                       info.end());
    EXPECT_EQ(SignWith(*key, row.mechanism, digest, false), signature);
    CK_RV rv = CKR_OK;
    // One byte short, for example 31 bytes for SHA-256. The prefix states the digest's length, so
    // wrapping a shorter digest in it would make a malformed DigestInfo.
    SignWith(*key, row.mechanism, Bytes(digest.size() - 1, 1), false, &rv);
    EXPECT_EQ(rv, CKR_GENERAL_ERROR) << "a digest of the wrong length";
  }
}

// Here the signature is opened with the public key and its content compared with fixed bytes, 18
// of prefix and 16 of digest. MD2 also differs from the other hash mechanisms in its second form:
// with hashOnHost false it takes all 34 bytes, not the digest alone.
TEST_F(SoftwareRsaTest, Md2SignatureCarriesTheStandardDigestInfo) {
  auto key = PrivateKey(Key());
  const Bytes signature = SignWith(*key, CKM_MD2_RSA_PKCS, Text("abc"));
  // RFC 8017 9.2 note 1 prefix and the RFC 1319 MD2 of "abc".
  EXPECT_EQ(OpenSslRecoverPkcs1(Key(), signature),
            Hex("3020300c06082a864886f70d020205000410da853b0d3f88d99b30283a69e6ded6bb"));
  // The multi-part form hands over the whole DigestInfo.
  EXPECT_EQ(SignWith(*key, CKM_MD2_RSA_PKCS,
                     Hex("3020300c06082a864886f70d020205000410da853b0d3f88d99b30283a69e6ded6bb"),
                     false),
            signature);
}

// The padding needs 00 01, at least eight FF bytes and a closing 00, eleven bytes in all. With k =
// 128 the longest data is therefore 117 bytes, which is the second case; the 118 bytes tried at
// the end must be refused. The single byte is the other extreme, where the padding fills nearly
// the whole block.
TEST_F(SoftwareRsaTest, RsaPkcsPadsTheCallersData) {
  auto key = PrivateKey(Key());
  const size_t k = Key().n.size();
  for (const Bytes& data : {DigestInfoOf(CKM_SHA256_RSA_PKCS, Text("x")), Bytes(k - 11, 0x42),
                            Bytes{0x01}}) {
    const Bytes signature = SignWith(*key, CKM_RSA_PKCS, data);
    EXPECT_EQ(OpenSslRecoverPkcs1(Key(), signature), data) << data.size();
  }
  CK_RV rv = CKR_OK;
  SignWith(*key, CKM_RSA_PKCS, Bytes(k - 10, 0x42), true, &rv);
  EXPECT_EQ(rv, CKR_GENERAL_ERROR) << "no room for eight padding bytes";
}

TEST_F(SoftwareRsaTest, RsaX509TakesExactlyOneModulusLengthBlock) {
  auto key = PrivateKey(Key());
  const size_t k = Key().n.size();
  // A raw operation treats the block as one number, which must be below the modulus. The zero in
  // byte 0 ensures that, because the modulus fills all k bytes and so has a first byte that is not
  // zero. The leading zeros must come back in the recovered block as well.
  Bytes block(k, 0x00);
  block[5] = 0x7F;
  block[k - 1] = 0x01;
  const Bytes signature = SignWith(*key, CKM_RSA_X_509, block);
  EXPECT_EQ(OpenSslRawPublic(Key(), signature), block);
  CK_RV rv = CKR_OK;
  SignWith(*key, CKM_RSA_X_509, Bytes(20, 1), true, &rv);
  EXPECT_EQ(rv, CKR_GENERAL_ERROR) << "a short input is not read as a whole block";
  // These k + 1 zero bytes have the value zero, well below the modulus, so it is the length that
  // gets them refused.
  SignWith(*key, CKM_RSA_X_509, Bytes(k + 1, 0), true, &rv);
  EXPECT_EQ(rv, CKR_GENERAL_ERROR);
}

TEST_F(SoftwareRsaTest, SignRefusesShortOutputAndUnknownMechanisms) {
  auto key = PrivateKey(Key());
  const size_t k = Key().n.size();
  CK_MECHANISM mechanism = {CKM_SHA256_RSA_PKCS, nullptr, 0};
  const Bytes message = Text("m");
  // One byte less than a signature needs. The fill of 0xEE shows whether a refused call wrote part
  // of a signature anyway.
  Bytes out(k - 1, 0xEE);
  CK_ULONG length = out.size();
  EXPECT_EQ(key->Sign(&mechanism, message.data(), message.size(), out.data(), &length, true),
            CKR_GENERAL_ERROR);
  // The return code does not say what was wrong, but length now tells the caller how large the
  // buffer must be: 128, where 127 were offered.
  EXPECT_EQ(length, k);
  EXPECT_EQ(out, Bytes(k - 1, 0xEE));
  EXPECT_EQ(key->Sign(&mechanism, message.data(), message.size(), out.data(), nullptr, true),
            CKR_GENERAL_ERROR);
  CK_RV rv = CKR_OK;
  // Both mechanisms are signature mechanisms of other algorithms. An RSA key must refuse them and
  // not fall back to some RSA padding.
  SignWith(*key, CKM_SM2_SM3_SIGN_1, message, true, &rv);
  EXPECT_EQ(rv, CKR_GENERAL_ERROR);
  SignWith(*key, CKM_DSA, message, true, &rv);
  EXPECT_EQ(rv, CKR_GENERAL_ERROR);
}

TEST_F(SoftwareRsaTest, NoDeviceNoSignature) {
  // The host does the arithmetic for these keys, yet the slot must still have a device. Taking it
  // away from the slot is enough to make an otherwise good signature fail.
  env_.Slot(kSlot).token = nullptr;
  auto key = PrivateKey(Key());
  CK_RV rv = CKR_OK;
  SignWith(*key, CKM_SHA1_RSA_PKCS, Text("m"), true, &rv);
  EXPECT_EQ(rv, CKR_GENERAL_ERROR);
}

// A modulus of 1028 bits fills 128 bytes and four bits more, so it takes 129 bytes. Dividing the
// bits by eight without rounding up would give 128 and cut signatures and blocks short; the test
// follows the 129 through the length, the block size, the signature and the verification.
TEST(SoftwareRsaOddModulus, ModulusLengthIsTheRealByteLength) {
  FakeEnvironment env;
  FakeToken token;
  env.Slot(kSlot).token = &token;
  const RsaKeyFixture key = MakeRsaKey(1028);  // 129 bytes
  ASSERT_EQ(key.n.size(), 129u);
  auto object = PrivateKey(key);
  EXPECT_EQ(object->GetModulusLength(), 129u);
  CK_ULONG block = 0;
  CK_MECHANISM mechanism = {CKM_RSA_PKCS, nullptr, 0};
  EXPECT_EQ(object->GetBlockSize(&mechanism, &block), CKR_OK);
  EXPECT_EQ(block, 129u);
  const Bytes message = Text("odd modulus");
  const Bytes signature = SignWith(*object, CKM_SHA256_RSA_PKCS, message);
  ASSERT_EQ(signature.size(), 129u);
  EXPECT_TRUE(OpenSslVerifyDigest(key, "SHA256", message, signature));
  auto pub = PublicKey(key);
  EXPECT_EQ(pub->GetModulusLength(), 129u);
  // The 51 given as the length below is the 19-byte prefix plus the 32-byte SHA-256 digest. The
  // temporary vector lives until the whole expression ends, so its data pointer is valid during
  // the call.
  EXPECT_EQ(pub->VerifyPkcs1(signature.data(), DigestInfoOf(CKM_SHA256_RSA_PKCS, message).data(),
                             51),
            CKR_OK);
}

// A modulus with a leading zero byte in its attribute counts by its value.
TEST_F(SoftwareRsaTest, LeadingZeroInModulusAttributeIsNotCounted) {
  RsaKeyFixture padded = Key();
  // The attribute now has 129 bytes but the same value, and the expected length stays 128.
  // Counting the zero would make the key demand blocks and buffers one byte too long.
  padded.n.insert(padded.n.begin(), 0x00);
  auto key = PrivateKey(padded);
  EXPECT_EQ(key->GetModulusLength(), Key().n.size());
}

TEST(SoftwareRsaLargeKey, SignRecoverIsSizedToTheKey) {
  FakeEnvironment env;
  FakeToken token;
  env.Slot(kSlot).token = &token;
  const RsaKeyFixture key = MakeRsaKey(2304);  // 288 bytes: beyond a fixed 270-byte block
  auto object = PrivateKey(key);
  const size_t k = key.n.size();
  ASSERT_EQ(k, 288u);
  const Bytes data = Text("short data, right-aligned");
  Bytes out(k);
  CK_ULONG length = out.size();
  ASSERT_EQ(object->SignRecover(data.data(), data.size(), out.data(), &length), CKR_OK);
  EXPECT_EQ(length, k);
  // SignRecover adds no FF padding: it sets the data at the right end of a block of zeros, here 25
  // bytes of data after 263 zeros. This is why it accepts short data, which Sign with
  // CKM_RSA_X_509 refuses.
  Bytes expected(k - data.size(), 0);
  expected.insert(expected.end(), data.begin(), data.end());
  EXPECT_EQ(OpenSslRawPublic(key, out), expected);

  const Bytes tooLong(k + 1, 1);
  // length goes in as the room available and comes out as a size, so it is set again before a call
  // that should not depend on the one before.
  length = out.size();
  EXPECT_EQ(object->SignRecover(tooLong.data(), tooLong.size(), out.data(), &length),
            CKR_GENERAL_ERROR);
}

// --- software decryption and public-key operations -------------------------

TEST_F(SoftwareRsaTest, DecryptionOfOpenSslCryptograms) {
  auto key = PrivateKey(Key());
  const size_t k = Key().n.size();
  const Bytes secret = Text("session key bytes");
  const Bytes cryptogram = OpenSslEncryptPkcs1(Key(), secret);
  Bytes out(k);
  CK_ULONG length = out.size();
  ASSERT_EQ(key->DecryptPkcs1(cryptogram.data(), cryptogram.size(), out.data(), &length), CKR_OK);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(length)), secret);

  // The leading zero keeps the block below the modulus. The second byte is 0x11 and not 02, so the
  // same block is valid input for the raw decryption and, further down, an example of padding that
  // DecryptPkcs1 must reject.
  Bytes block(k, 0x11);
  block[0] = 0;
  const Bytes raw = OpenSslRawPublic(Key(), block);
  length = out.size();
  ASSERT_EQ(key->DecryptBlock(raw.data(), raw.size(), out.data(), &length), CKR_OK);
  EXPECT_EQ(length, k);
  EXPECT_EQ(out, block);
  length = out.size();
  // A cryptogram of k - 1 bytes could be read as a smaller number, but a block must have exactly
  // the modulus length.
  EXPECT_EQ(key->DecryptBlock(raw.data(), raw.size() - 1, out.data(), &length),
            CKR_GENERAL_ERROR);
  // A block that is no type-2 padding does not decrypt.
  length = out.size();
  EXPECT_EQ(key->DecryptPkcs1(raw.data(), raw.size(), out.data(), &length),
            CKR_ENCRYPTED_DATA_INVALID);
}

TEST_F(SoftwareRsaTest, EncryptionDecryptsWithOpenSsl) {
  auto pub = PublicKey(Key());
  const size_t k = Key().n.size();
  const Bytes secret = Text("wrapped key");
  Bytes out(k);
  CK_ULONG length = out.size();
  ASSERT_TRUE(pub->EncryptPkcs1(secret.data(), secret.size(), out.data(), &length));
  EXPECT_EQ(length, k);
  // Type-2 padding contains random bytes, so the cryptogram differs from call to call and cannot
  // be compared with a fixed value. Decrypting it is what proves it right.
  EXPECT_EQ(OpenSslDecryptPkcs1(Key(), out), secret);
  // With k = 128 these are 118 bytes, one more than the 117 that the eleven bytes of padding leave
  // room for.
  const Bytes tooLong(k - 10, 1);
  length = out.size();
  EXPECT_FALSE(pub->EncryptPkcs1(tooLong.data(), tooLong.size(), out.data(), &length));

  Bytes block(k, 0x22);
  block[0] = 0;
  length = out.size();
  ASSERT_TRUE(pub->EncryptBlock(block.data(), block.size(), out.data(), &length));
  EXPECT_EQ(OpenSslRawPrivate(Key(), out), block);
  // With one byte too little room the call fails, but it still sets length to the k bytes it
  // needs.
  length = k - 1;
  EXPECT_FALSE(pub->EncryptBlock(block.data(), block.size(), out.data(), &length));
  EXPECT_EQ(length, k);
}

TEST_F(SoftwareRsaTest, VerifyPkcs1) {
  auto key = PrivateKey(Key());
  auto pub = PublicKey(Key());
  const size_t k = Key().n.size();
  const Bytes info = DigestInfoOf(CKM_SHA1_RSA_PKCS, Text("data"));
  // CKM_RSA_PKCS pads the DigestInfo as it is given, without hashing, so the verification has to
  // find these same 35 bytes.
  Bytes signature = SignWith(*key, CKM_RSA_PKCS, info);
  EXPECT_EQ(pub->VerifyPkcs1(signature.data(), info.data(), info.size()), CKR_OK);
  Bytes other = info;
  // Changes one bit of the digest and keeps the length, so that the comparison of the content has
  // to notice it and not a check of the length.
  other.back() ^= 1;
  EXPECT_EQ(pub->VerifyPkcs1(signature.data(), other.data(), other.size()), CKR_SIGNATURE_INVALID);
  // More data than eight bytes of padding leave room for is in no
  // signature; a signature not below the modulus is none.
  for (size_t length : {k - 2, k - 10}) {
    // For k = 128 the lengths are 126 and 118. 118 is the first one over the limit of 117; at 126
    // not even the three fixed bytes fit, and an unsigned padding count of k - 3 - length would
    // wrap around to a huge number.
    const Bytes tooLong(length, 1);
    EXPECT_EQ(pub->VerifyPkcs1(signature.data(), tooLong.data(), tooLong.size()),
              CKR_DATA_LEN_RANGE);
  }
  const Bytes overModulus(k, 0xFF);
  EXPECT_EQ(pub->VerifyPkcs1(overModulus.data(), info.data(), info.size()),
            CKR_SIGNATURE_INVALID);
  // The modulus itself is the smallest value that is not below the modulus, so this is the exact
  // boundary. A comparison that let equality through would accept it as a number to compute with.
  EXPECT_EQ(pub->VerifyPkcs1(Key().n.data(), info.data(), info.size()), CKR_SIGNATURE_INVALID);
}

TEST_F(SoftwareRsaTest, VerifyHashFunctionsAcceptValidSignatures) {
  auto key = PrivateKey(Key());
  auto pub = PublicKey(Key());
  const Bytes message = Text("checked message");
  const struct {
    CK_MECHANISM_TYPE mechanism;
    // The three functions share one signature, so a pointer to member lets the loop run the same
    // checks on each.
    CK_RV (CP11Obj_RSAPubKey::*verify)(const unsigned char*, CK_ULONG, const unsigned char*,
                                       CK_ULONG);
  } rows[] = {{CKM_MD2_RSA_PKCS, &CP11Obj_RSAPubKey::VerifyMd2},
              {CKM_MD5_RSA_PKCS, &CP11Obj_RSAPubKey::VerifyMd5},
              {CKM_SHA1_RSA_PKCS, &CP11Obj_RSAPubKey::VerifySha1}};
  for (const auto& row : rows) {
    const Bytes signature = SignWith(*key, row.mechanism, message);
    // The number after the signature pointer is passed as 0 and a valid signature is still
    // accepted, so the result does not rest on it.
    EXPECT_EQ(((*pub).*row.verify)(signature.data(), 0, message.data(), message.size()), CKR_OK)
        << row.mechanism;
    const Bytes other = Text("checked messagE");
    EXPECT_EQ(((*pub).*row.verify)(signature.data(), 0, other.data(), other.size()),
              CKR_SIGNATURE_INVALID);
    // A hash the library did not make is its failure, not the caller's.
    // (MD2 is Nettle's, which has no step that can fail.)
    if (row.mechanism == CKM_MD2_RSA_PKCS) continue;
    // The signature and message are the pair that verified above, so a failure now comes from the
    // hash. The refusal lasts until it is switched off, which is done straight after the call;
    // left on, it would spoil the hashes of the next row.
    SetHashRefusalForTests(true);
    const CK_RV refused = ((*pub).*row.verify)(signature.data(), 0, message.data(), message.size());
    SetHashRefusalForTests(false);
    EXPECT_EQ(refused, CKR_FUNCTION_FAILED) << row.mechanism;
  }
}

TEST_F(SoftwareRsaTest, VerifyX509IgnoresLeadingZeros) {
  auto pub = PublicKey(Key());
  const size_t k = Key().n.size();
  // The signed block is 125 zero bytes followed by 01 02 03. Given as three bytes, as five with
  // two zeros in front or as all 128, the data has the same value and must verify.
  Bytes block(k, 0);
  block[k - 3] = 0x01;
  block[k - 2] = 0x02;
  block[k - 1] = 0x03;
  const Bytes signature = OpenSslRawPrivate(Key(), block);
  EXPECT_EQ(pub->VerifyX509(signature.data(), block.data() + k - 3, 3), CKR_OK);
  EXPECT_EQ(pub->VerifyX509(signature.data(), block.data(), k), CKR_OK);
  const Bytes withZeros = {0, 0, 1, 2, 3};
  EXPECT_EQ(pub->VerifyX509(signature.data(), withZeros.data(), withZeros.size()), CKR_OK);
  const Bytes shorter = {2, 3};
  // Without leading zeros the recovered block has three bytes and this data two, so the answer
  // names the length. Data of the right length with another content, as in the next check, gives
  // CKR_SIGNATURE_INVALID instead.
  EXPECT_EQ(pub->VerifyX509(signature.data(), shorter.data(), shorter.size()), CKR_DATA_LEN_RANGE);
  const Bytes different = {1, 2, 4};
  EXPECT_EQ(pub->VerifyX509(signature.data(), different.data(), different.size()),
            CKR_SIGNATURE_INVALID);
}

// A type-1 block: 00 01, FF bytes, 00, the data.
Bytes SignatureBlock(CK_ULONG k, const Bytes& data, size_t padding) {
  // Starting from FF bytes leaves just the fixed bytes and the data to be set. The block comes out
  // k bytes long, as the raw private operation needs, when padding + data.size() is k - 3. Both
  // uses keep to that: k - 5 with two bytes of data, and 7 with k - 10 bytes.
  Bytes block(k, 0xFF);
  block[0] = 0x00;
  block[1] = 0x01;
  block[2 + padding] = 0x00;
  std::copy(data.begin(), data.end(), block.begin() + 3 + padding);
  block.resize(3 + padding + data.size());
  return block;
}

TEST_F(SoftwareRsaTest, RecoverSizesFollowTheOutputRules) {
  auto pub = PublicKey(Key());
  const CK_ULONG k = Key().n.size();
  const Bytes signed_ = {0xAB, 0xCD};
  const Bytes signature = OpenSslRawPrivate(Key(), SignatureBlock(k, signed_, k - 5));
  CK_ULONG length = 0;
  // A null buffer asks for the size. The answer is the upper bound k, not the two bytes that the
  // signature really carries.
  EXPECT_EQ(pub->RecoverBlock(signature.data(), nullptr, &length), CKR_OK);
  EXPECT_EQ(length, k);
  Bytes out(k);
  length = k - 1;
  // The buffer must have room for k bytes although only two would be written, so even 127 bytes
  // are refused.
  EXPECT_EQ(pub->RecoverBlock(signature.data(), out.data(), &length), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, k);
  length = k;
  EXPECT_EQ(pub->RecoverBlock(signature.data(), out.data(), &length), CKR_OK);
  // On success length has dropped from k to the number of recovered bytes, here 2.
  EXPECT_EQ(Bytes(out.begin(), out.begin() + length), signed_);

  // What is no signature block is no signature: never verified.
  Bytes block(k, 0);
  block[k - 2] = 0xAB;
  block[k - 1] = 0xCD;
  const Bytes raw = OpenSslRawPrivate(Key(), block);
  // Seven FF bytes are one too few.
  const Bytes shortPadding = OpenSslRawPrivate(Key(), SignatureBlock(k, Bytes(k - 10, 0x11), 7));
  for (const Bytes* forged : {&raw, &shortPadding}) {
    length = k;
    EXPECT_EQ(pub->RecoverBlock(forged->data(), out.data(), &length), CKR_SIGNATURE_INVALID);
  }
  // The raw form hands out any block, without its leading zeros.
  length = 1;
  // RecoverStripped asks for room for the stripped content, not for k bytes: two bytes are needed
  // and one is offered. The refused call leaves length at 2, which is why the next call succeeds
  // without setting it again.
  EXPECT_EQ(pub->RecoverStripped(raw.data(), out.data(), &length), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 2u);
  EXPECT_EQ(pub->RecoverStripped(raw.data(), out.data(), &length), CKR_OK);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 2), Bytes({0xAB, 0xCD}));
  const Bytes overModulus(k, 0xFF);
  // length still holds 2 here, too little for RecoverBlock, yet the answer is about the signature:
  // a value that is not below the modulus is refused before the buffer's size counts.
  EXPECT_EQ(pub->RecoverBlock(overModulus.data(), out.data(), &length), CKR_SIGNATURE_INVALID);
}

// --- key preparation, sizes, positions --------------------------------------

TEST_F(SoftwareRsaTest, SetupKey) {
  auto key = PrivateKey(Key());
  auto pub = PublicKey(Key());
  CK_MECHANISM pkcs = {CKM_RSA_PKCS, nullptr, 0}, x509 = {CKM_RSA_X_509, nullptr, 0};
  CK_MECHANISM other = {CKM_SHA1_RSA_PKCS, nullptr, 0};
  EXPECT_EQ(key->SetupKey(nullptr), CKR_ARGUMENTS_BAD);
  // Sign takes this mechanism, but SetupKey refuses it; CKM_RSA_PKCS and CKM_RSA_X_509 are the
  // ones it is shown to accept.
  EXPECT_EQ(key->SetupKey(&other), CKR_MECHANISM_INVALID);
  EXPECT_EQ(key->SetupKey(&x509), CKR_OK);
  // Having the CRT coefficient in the context shows that SetupKey copied the private numbers out
  // of the attributes and did not just approve the mechanism.
  EXPECT_EQ(key->GetRsaContext().coefficient, Key().qp);
  EXPECT_EQ(pub->SetupKey(nullptr), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(pub->SetupKey(&other), CKR_MECHANISM_INVALID);
  EXPECT_EQ(pub->SetupKey(&pkcs), CKR_OK);

  // A missing component when the host computes.
  CP11Obj_RSAPrvKey bare(kSlot, VO_KEY_INDEX_NONE);
  // This object has no attributes at all, not even those of the default template, so there is no
  // number to load.
  EXPECT_EQ(bare.SetupKey(&pkcs), CKR_GENERAL_ERROR);
  CP11Obj_RSAPubKey barePub(kSlot, VO_KEY_INDEX_NONE);
  EXPECT_EQ(barePub.SetupKey(&pkcs), CKR_GENERAL_ERROR);

  // The token computes: nothing is loaded.
  token_.AddMechanism(CKM_RSA_PKCS, CKF_HW | CKF_SIGN);
  auto onToken = PrivateKey(Key());
  EXPECT_EQ(onToken->SetupKey(&pkcs), CKR_OK);
  // The object has all its numbers, but with the mechanism on the token none are read and the
  // context stays empty. For the same reason the bare key, refused above, is accepted in the next
  // line.
  EXPECT_TRUE(onToken->GetRsaContext().privateExponent.empty());
  EXPECT_EQ(bare.SetupKey(&pkcs), CKR_OK);
}

// The host computes for a session key even where the token has RSA.
TEST_F(SoftwareRsaTest, SessionKeyComputesOnTheHostBesideAnRsaToken) {
  token_.AddMechanism(CKM_RSA_PKCS, CKF_HW | CKF_SIGN);
  token_.AddMechanism(CKM_RSA_X_509, CKF_HW | CKF_DECRYPT);
  auto key = PrivateKey(Key());
  CK_MECHANISM pkcs = {CKM_RSA_PKCS, nullptr, 0};
  // SetupKey succeeds without loading any numbers because the token offers the mechanism, as the
  // test before shows. The decryption below must therefore fetch them from the attributes itself.
  ASSERT_EQ(key->SetupKey(&pkcs), CKR_OK);
  const Bytes secret = Text("k");
  const Bytes cryptogram = OpenSslEncryptPkcs1(Key(), secret);
  Bytes out(Key().n.size());
  CK_ULONG length = out.size();
  ASSERT_EQ(key->DecryptPkcs1(cryptogram.data(), cryptogram.size(), out.data(), &length), CKR_OK);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(length)), secret);
  // A correct result alone would not tell who computed it. The token's empty call lists, here and
  // after the signature, show that it was the host.
  EXPECT_TRUE(token_.decryptCalls.empty());
  const Bytes signature = SignWith(*key, CKM_SHA256_RSA_PKCS, Text("m"));
  EXPECT_TRUE(OpenSslVerifyDigest(Key(), "SHA256", Text("m"), signature));
  EXPECT_TRUE(token_.signCalls.empty());
}

// A key keeps what it prepared for the library across operations, but
// never past the numbers it was prepared from: a start that loads other
// numbers computes with those.
TEST_F(SoftwareRsaTest, NumbersLoadedAnewReplaceThePreparedKey) {
  // Of the same size as the first key, so a signature made with stale numbers would have the right
  // length and could be told apart only by verifying it.
  static const RsaKeyFixture other = MakeRsaKey(1024);
  auto key = PrivateKey(Key());
  auto pub = PublicKey(Key());
  CK_MECHANISM pkcs = {CKM_RSA_PKCS, nullptr, 0};
  ASSERT_EQ(pub->SetupKey(&pkcs), CKR_OK);
  const Bytes message = Text("the same key twice, then another");
  const Bytes info = DigestInfoOf(CKM_SHA256_RSA_PKCS, message);
  // The first round prepares the key and the second starts again with unchanged numbers, so both
  // fresh and repeated preparation are checked before the numbers change.
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(key->SetupKey(&pkcs), CKR_OK);
    const Bytes signature = SignWith(*key, CKM_SHA256_RSA_PKCS, message);
    EXPECT_TRUE(OpenSslVerifyDigest(Key(), "SHA256", message, signature));
    EXPECT_EQ(pub->VerifyPkcs1(signature.data(), info.data(), info.size()), CKR_OK);
  }

  const struct {
    CK_ATTRIBUTE_TYPE type;
    const Bytes& value;
  } numbers[] = {{CKA_MODULUS, other.n},         {CKA_PUBLIC_EXPONENT, other.e},
                 {CKA_PRIVATE_EXPONENT, other.d}, {CKA_PRIME_1, other.p},
                 {CKA_PRIME_2, other.q},          {CKA_EXPONENT_1, other.dp},
                 {CKA_EXPONENT_2, other.dq},      {CKA_COEFFICIENT, other.qp}};
  // The numbers are replaced one by one, so during the loop the object holds a mixture of two
  // keys. No operation may run until all eight are set.
  for (const auto& number : numbers) {
    ASSERT_EQ(key->SetAttribute(number.type, number.value.data(), number.value.size()), CKR_OK);
    if (number.type == CKA_MODULUS || number.type == CKA_PUBLIC_EXPONENT) {
      ASSERT_EQ(pub->SetAttribute(number.type, number.value.data(), number.value.size()), CKR_OK);
    }
  }
  // This is the start that loads the new numbers. The signature after it must verify with the
  // other key, which it would not if the library's form of the first key were still in use.
  ASSERT_EQ(key->SetupKey(&pkcs), CKR_OK);
  ASSERT_EQ(pub->SetupKey(&pkcs), CKR_OK);
  const Bytes signature = SignWith(*key, CKM_SHA256_RSA_PKCS, message);
  EXPECT_TRUE(OpenSslVerifyDigest(other, "SHA256", message, signature));
  EXPECT_EQ(pub->VerifyPkcs1(signature.data(), info.data(), info.size()), CKR_OK);
}

// A key object that holds numbers which would give wrong results (put into
// its attributes without the check C_CreateObject makes) never computes:
// every private operation answers CKR_GENERAL_ERROR and writes nothing,
// also after SetupKey loaded the numbers.
TEST_F(SoftwareRsaTest, AKeyWhoseNumbersGiveWrongResultsNeverComputes) {
  CK_MECHANISM pkcs = {CKM_RSA_PKCS, nullptr, 0};
  for (const BadRsaKey& bad : MakeBadRsaKeys(1024)) {
    SCOPED_TRACE(bad.name);
    auto key = PrivateKey(bad.numbers);
    // SetupKey loads these numbers without judging them and answers CKR_OK, so the refusal has to
    // come from each operation.
    ASSERT_EQ(key->SetupKey(&pkcs), CKR_OK);
    const CK_ULONG k = static_cast<CK_ULONG>(bad.numbers.n.size());
    // The block stands for the number 5: it has the full length and is below the modulus, so
    // neither its length nor its range can explain a refusal.
    Bytes block(k, 0);
    block[k - 1] = 5;
    for (CK_MECHANISM_TYPE mechanism : {CKM_SHA256_RSA_PKCS, CKM_RSA_PKCS, CKM_RSA_X_509}) {
      CK_RV rv = CKR_OK;
      // CKM_RSA_X_509 needs a block of the modulus length, while the other two take short data.
      // Each mechanism thus gets input that a sound key would sign.
      const Bytes data = mechanism == CKM_RSA_X_509 ? block : Text("pay 100");
      EXPECT_EQ(SignWith(*key, mechanism, data, true, &rv), Bytes()) << mechanism;
      EXPECT_EQ(rv, CKR_GENERAL_ERROR) << mechanism;
    }
    // The fill makes any written result visible. The three operations below share the buffer, and
    // it is compared once after the last of them.
    const Bytes untouched(k, 0x77);
    Bytes out = untouched;
    CK_ULONG length = k;
    EXPECT_EQ(key->SignRecover(block.data() + k - 8, 8, out.data(), &length), CKR_GENERAL_ERROR);
    length = k;
    EXPECT_EQ(key->DecryptBlock(block.data(), k, out.data(), &length), CKR_GENERAL_ERROR);
    length = k;
    EXPECT_EQ(key->DecryptPkcs1(block.data(), k, out.data(), &length), CKR_GENERAL_ERROR);
    EXPECT_EQ(out, untouched);
    // CheckNumbers names the attributes as the cause, where the operations themselves give just
    // the general error.
    EXPECT_EQ(key->CheckNumbers(), CKR_ATTRIBUTE_VALUE_INVALID);
  }
}

// A key given private numbers reads the modulus it computes with, so one
// without a modulus is incomplete (the library would derive one the key
// does not show). Numbers longer than a key of the largest size holds are
// refused before OpenSSL's check sees them.
TEST_F(SoftwareRsaTest, CheckNumbersWantsAModulusAndBoundsTheNumbersFirst) {
  auto sound = PrivateKey(Key());
  EXPECT_EQ(sound->CheckNumbers(), CKR_OK);

  auto withoutModulus = PrivateKey(Key());
  // Leaves the modulus attribute without a value while the private numbers stay in place.
  ASSERT_EQ(withoutModulus->SetAttribute(CKA_MODULUS, nullptr, 0), CKR_OK);
  // Read after the sound key has been checked, so the comparison at the end can show that none of
  // the keys below got as far as OpenSSL's check.
  const size_t checks = RsaKeyChecksRun();
  EXPECT_EQ(withoutModulus->CheckNumbers(), CKR_TEMPLATE_INCOMPLETE);

  // 64 KiB are 524288 bits, far beyond any usable RSA number. Checking such a number would cost a
  // great deal of time, which is why the length has to be judged first.
  const Bytes huge(64 * 1024, 0xFF);
  for (CK_ATTRIBUTE_TYPE type : {CKA_MODULUS, CKA_PRIME_1, CKA_PRIVATE_EXPONENT, CKA_COEFFICIENT}) {
    auto key = PrivateKey(Key());
    ASSERT_EQ(key->SetAttribute(type, huge.data(), huge.size()), CKR_OK);
    EXPECT_EQ(key->CheckNumbers(), CKR_ATTRIBUTE_VALUE_INVALID) << std::hex << type;
  }
  EXPECT_EQ(RsaKeyChecksRun(), checks);
}

// An application's private-key template is judged by its numbers' lengths
// before anything is made: what no key holds is refused, everything else
// is left to the key's own checks.
TEST_F(SoftwareRsaTest, AKeyTemplatesOverlongNumbersAreRefusedBeforeAnythingIsMade) {
  const Bytes huge(64 * 1024, 0xFF);
  // Builds a template and has it judged. The number whose type is replaced gets value and the
  // others stay sound; a type that is no number, such as CKA_LABEL, replaces nothing. A null
  // keyType leaves CKA_KEY_TYPE out, and withPrivate false leaves just the modulus and the public
  // exponent.
  auto judged = [&](CK_OBJECT_CLASS keyClass, bool withPrivate, CK_ATTRIBUTE_TYPE replaced,
                    const Bytes& value, const Bytes* keyType) {
    TemplateBuilder entries;
    entries.ULong(CKA_CLASS, keyClass);
    if (keyType != nullptr) entries.Bytes(CKA_KEY_TYPE, *keyType);
    const RsaKeyFixture& k = Key();
    const std::pair<CK_ATTRIBUTE_TYPE, Bytes> numbers[] = {
        {CKA_MODULUS, k.n},     {CKA_PUBLIC_EXPONENT, k.e}, {CKA_PRIVATE_EXPONENT, k.d},
        {CKA_PRIME_1, k.p},     {CKA_PRIME_2, k.q},         {CKA_EXPONENT_1, k.dp},
        {CKA_EXPONENT_2, k.dq}, {CKA_COEFFICIENT, k.qp}};
    for (const auto& number : numbers) {
      const bool isPrivate = number.first != CKA_MODULUS && number.first != CKA_PUBLIC_EXPONENT;
      if (isPrivate && !withPrivate) continue;
      entries.Bytes(number.first, number.first == replaced ? value : number.second);
    }
    return CP11Obj_RSAPrvKey::RefuseOverlongNumbers(entries.data(), entries.size());
  };
  const size_t checks = RsaKeyChecksRun();
  // CKK_RSA is 0, so zero bytes of the size of a CK_ULONG state the RSA type. The second value
  // stands for a key type that is not RSA.
  const Bytes rsa(sizeof(CK_ULONG), 0), sm2 = {0xA2, 0, 0, 0x80, 0, 0, 0, 0};
  EXPECT_EQ(judged(CKO_PRIVATE_KEY, true, CKA_LABEL, {}, nullptr), CKR_OK);
  for (CK_ATTRIBUTE_TYPE type : {CKA_MODULUS, CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT,
                                 CKA_PRIME_1, CKA_PRIME_2, CKA_EXPONENT_1, CKA_EXPONENT_2,
                                 CKA_COEFFICIENT}) {
    // Without a key type the private-key template is judged like an RSA one, so the same overlong
    // number must be refused both here and with the type given.
    EXPECT_EQ(judged(CKO_PRIVATE_KEY, true, type, huge, nullptr), CKR_ATTRIBUTE_VALUE_INVALID)
        << std::hex << type;
    EXPECT_EQ(judged(CKO_PRIVATE_KEY, true, type, huge, &rsa), CKR_ATTRIBUTE_VALUE_INVALID)
        << std::hex << type;
  }
  // Not a private RSA key's numbers, none that compute, or no modulus:
  // the object's own checks answer.
  EXPECT_EQ(judged(CKO_PUBLIC_KEY, true, CKA_PRIME_1, huge, nullptr), CKR_OK);
  EXPECT_EQ(judged(CKO_PRIVATE_KEY, true, CKA_PRIME_1, huge, &sm2), CKR_OK);
  EXPECT_EQ(judged(CKO_PRIVATE_KEY, false, CKA_MODULUS, huge, nullptr), CKR_OK);
  EXPECT_EQ(judged(CKO_PRIVATE_KEY, true, CKA_MODULUS, {}, nullptr), CKR_OK);
  // An empty template has nothing to judge, and its null pointer must not be read.
  EXPECT_EQ(CP11Obj_RSAPrvKey::RefuseOverlongNumbers(nullptr, 0), CKR_OK);
  EXPECT_EQ(RsaKeyChecksRun(), checks);
}

TEST(RsaKeyObjects, TemplatesAndContainerPositions) {
  CP11Obj_RSAPrvKey prv(kSlot, VO_KEY_INDEX_NONE);
  CP11Obj_RSAPubKey pub(kSlot, VO_KEY_INDEX_NONE);
  EXPECT_EQ(prv.GetName(), "RSA Private Key Object");
  EXPECT_EQ(pub.GetName(), "RSA Public Key Object");
  EXPECT_EQ(prv.GetContainerIndex(), 0) << "no attributes yet";
  ASSERT_EQ(prv.ApplyDefaultTemplate(), CKR_OK);
  ASSERT_EQ(pub.ApplyDefaultTemplate(), CKR_OK);
  EXPECT_TRUE(prv.HasULongValue(CKA_CLASS, CKO_PRIVATE_KEY));
  EXPECT_TRUE(pub.HasULongValue(CKA_CLASS, CKO_PUBLIC_KEY));
  EXPECT_TRUE(prv.HasULongValue(CKA_KEY_TYPE, CKK_RSA));
  EXPECT_EQ(ValueOf(prv, CKA_KEY_INDEX), Bytes{0xFF});
  EXPECT_EQ(ValueOf(pub, CKA_KEY_INDEX), Bytes{0xFF});
  EXPECT_EQ(ValueOf(prv, CKA_SENSITIVE), Bytes{1});
  EXPECT_EQ(ValueOf(prv, CKA_EXTRACTABLE), Bytes{0});
  EXPECT_EQ(ValueOf(pub, CKA_TRUSTED), Bytes{0}) << "nobody but the Security Officer trusts a key";
  // A base object that was given no attributes shows what ValueOf returns for a missing one. Being
  // equal to that means that the key's template does not have the attribute.
  EXPECT_EQ(ValueOf(prv, CKA_MODULUS_BITS), ValueOf(CP11ObjBase(0), CKA_MODULUS_BITS))
      << "the private template has no bit length";
  EXPECT_EQ(ValueOf(pub, CKA_PRIVATE_EXPONENT), ValueOf(CP11ObjBase(0), CKA_PRIVATE_EXPONENT));
  EXPECT_EQ(ValueOf(prv, CKA_ALWAYS_AUTHENTICATE), Bytes{0}) << "internal attribute";

  // The position follows from the kind of key and its use. With the default template the private
  // key is at 2 and the public key at 1. Setting CKA_DECRYPT or CKA_ENCRYPT to 0 moves them to 5
  // and 4. An attribute without a value gives no use to go by, and the position is 0.
  EXPECT_EQ(prv.GetContainerIndex(), 2);
  EXPECT_EQ(pub.GetContainerIndex(), 1);
  ASSERT_EQ(prv.SetAttribute(CKA_DECRYPT, "\x00", 1), CKR_OK);
  ASSERT_EQ(pub.SetAttribute(CKA_ENCRYPT, "\x00", 1), CKR_OK);
  EXPECT_EQ(prv.GetContainerIndex(), 5);
  EXPECT_EQ(pub.GetContainerIndex(), 4);
  ASSERT_EQ(pub.SetAttribute(CKA_ENCRYPT, nullptr, 0), CKR_OK);
  EXPECT_EQ(pub.GetContainerIndex(), 0);
}

TEST(RsaKeyObjects, KeyIndexIsWrittenIntoTheAttributeOnlyOnce) {
  CP11Obj_RSAPrvKey key(kSlot, VO_KEY_INDEX_NONE);
  ASSERT_EQ(key.ApplyDefaultTemplate(), CKR_OK);
  key.SetKeyIndex(3);
  EXPECT_EQ(ValueOf(key, CKA_KEY_INDEX), Bytes{3});
  // The attribute held 0xFF, meaning no index, until the first call made it 3. Now it is taken, so
  // 7 reaches the object's own index alone and the two differ from here on.
  key.SetKeyIndex(7);
  EXPECT_EQ(key.GetKeyIndex(), 7);
  EXPECT_EQ(ValueOf(key, CKA_KEY_INDEX), Bytes{3});
}

TEST(RsaKeyObjects, ModulusLengthNeedsBothPublicNumbers) {
  CP11Obj_RSAPubKey key(kSlot, VO_KEY_INDEX_NONE);
  TemplateBuilder entries;
  // There is no default template here, so the public exponent is really absent and the object has
  // a modulus of 128 bytes that it cannot use.
  entries.Bytes(CKA_MODULUS, Bytes(128, 0xC1));
  ASSERT_EQ(key.AddAttributes(entries.data(), entries.size()), CKR_OK);
  EXPECT_EQ(key.GetModulusLength(), 0u);
  std::vector<unsigned char> n;
  // The export succeeds although there is nothing to export, so a caller has to look at the result
  // for emptiness and not at the return value.
  ASSERT_TRUE(key.ExportModulus(&n));
  EXPECT_TRUE(n.empty()) << "nothing loaded while the exponent is missing";
}

TEST(RsaKeyObjects, DeriveContainerName) {
  const Bytes modulus = Hex("c0ffee0123456789");
  // Mode 0 works from the name the object has, mode 1 from CKA_ID. A made name ends in a zero
  // byte. One byte has no room for text beside that zero, so it counts as no name. The id 30 31 is
  // used as text, but 00 A1 contains a zero that would end the name early, so it is written as the
  // four digits 00A1.
  const struct {
    const char* what;
    Bytes name;
    bool withId;
    Bytes id;
    int mode;
    CK_RV rv;
    Bytes expected;  // empty: the derived default name
  } rows[] = {
      {"one-byte name replaced", {0}, false, {}, 0, CKR_OK, {}},
      {"two-byte name kept", {'A', 0}, false, {}, 0, CKR_OK, {'A', 0}},
      {"id as text", {}, true, {0x30, 0x31}, 1, CKR_OK, {0x30, 0x31, 0x00}},
      {"id with zero as hex", {}, true, {0x00, 0xA1}, 1, CKR_OK, {'0', '0', 'A', '1', 0}},
      {"empty id falls back", {}, true, {}, 1, CKR_OK, {}},
      {"mode 1 without id", {}, false, {}, 1, CKR_TEMPLATE_INCOMPLETE, {}},
      {"unknown mode", {}, true, {1}, 2, CKR_FUNCTION_FAILED, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    CP11Obj_RSAPubKey key(kSlot, VO_KEY_INDEX_NONE);
    TemplateBuilder entries;
    entries.Bytes(CKA_MODULUS, modulus).Bytes(CKA_CONTAINER_NAME, row.name);
    if (row.withId) entries.Bytes(CKA_ID, row.id);
    ASSERT_EQ(key.AddAttributes(entries.data(), entries.size()), CKR_OK);
    EXPECT_EQ(key.DeriveContainerName(row.mode), row.rv);
    if (row.rv != CKR_OK) continue;
    Bytes expected = row.expected;
    // The default name is the SHA-1 of the modulus bytes as 40 upper-case digits plus the closing
    // zero, 41 bytes in all. It therefore depends on the key and not on the slot or the id.
    if (expected.empty()) {
      const std::string hex = OpenSslSha1Hex(modulus);
      expected.assign(hex.begin(), hex.end());
      expected.push_back(0);
    }
    EXPECT_EQ(ValueOf(key, CKA_CONTAINER_NAME), expected);
  }
  CP11Obj_RSAPubKey nameless(kSlot, VO_KEY_INDEX_NONE);
  TemplateBuilder entries;
  entries.Bytes(CKA_MODULUS, modulus);
  ASSERT_EQ(nameless.AddAttributes(entries.data(), entries.size()), CKR_OK);
  // This object lacks the name attribute altogether, and mode 0 refuses it. A name that is present
  // but too short is replaced instead, as the first row shows.
  EXPECT_EQ(nameless.DeriveContainerName(0), CKR_TEMPLATE_INCOMPLETE);
}

TEST(RsaKeyGeneration, ExponentIsAlways65537AndTheKeyWorks) {
  FakeEnvironment env;
  FakeToken token;
  env.Slot(kSlot).token = &token;
  CP11Obj_RSAPrvKey generator(kSlot, VO_KEY_INDEX_NONE);
  const unsigned char three = 3;
  // Asks for the exponent 3. The key must still come out with 65537, the bytes 01 00 01 checked
  // below, so the argument does not decide the exponent.
  ASSERT_TRUE(generator.GenerateKeyPair(1024, &three, 1));
  RsaKeyFixture exported;
  ASSERT_TRUE(generator.ExportModulus(&exported.n));
  ASSERT_TRUE(generator.ExportPublicExponent(&exported.e));
  ASSERT_TRUE(generator.ExportPrivateExponent(&exported.d));
  ASSERT_TRUE(generator.ExportPrime1(&exported.p));
  ASSERT_TRUE(generator.ExportPrime2(&exported.q));
  ASSERT_TRUE(generator.ExportExponent1(&exported.dp));
  ASSERT_TRUE(generator.ExportExponent2(&exported.dq));
  ASSERT_TRUE(generator.ExportCoefficient(&exported.qp));
  EXPECT_EQ(exported.n.size(), 128u);
  EXPECT_EQ(exported.e, Bytes({0x01, 0x00, 0x01}));
  // The exported numbers make a working pair of key objects.
  auto key = PrivateKey(exported);
  // Loading the exported numbers into new objects shows that all eight belong together: the
  // private key signs with them and the public key verifies with the modulus and exponent alone.
  auto pub = PublicKey(exported);
  const Bytes info = DigestInfoOf(CKM_SHA256_RSA_PKCS, Text("generated"));
  const Bytes signature = SignWith(*key, CKM_SHA256_RSA_PKCS, Text("generated"));
  EXPECT_EQ(pub->VerifyPkcs1(signature.data(), info.data(), info.size()), CKR_OK);

  // 64 bits are too few for a key. The generator still holds the 1024-bit key from above, and the
  // failure must clear it, or a caller could export the old numbers as if they were new.
  EXPECT_FALSE(generator.GenerateKeyPair(64, nullptr, 0));
  Bytes n;
  ASSERT_TRUE(generator.ExportModulus(&n));
  EXPECT_TRUE(n.empty()) << "a failed generation leaves an empty context";
  ASSERT_TRUE(generator.ExportPrivateExponent(&n));
  EXPECT_TRUE(n.empty());
}

// --- DigestInfo recognition for token signatures ----------------------------

TEST(RsaDigestInfo, RecognitionTable) {
  const Bytes message = Text("m");
  // The prefix is the number of bytes before the digest, so a SHA-1 DigestInfo of 35 bytes gives
  // 15. Without a DigestInfo the length decides: 36, 20 and 16 bytes are recognised with prefix 0,
  // but 32 are not. The 34 bytes of 7 are as long as an MD2 or MD5 DigestInfo but do not begin
  // like one. SHA-224 is refused here although the key's own signing supports it.
  const struct {
    Bytes input;
    CK_RV rv;
    CK_MECHANISM_TYPE mechanism;
    CK_ULONG prefix;
  } rows[] = {
      {DigestInfoOf(CKM_MD2_RSA_PKCS, message), CKR_OK, CKM_MD2_RSA_PKCS, 18},
      {DigestInfoOf(CKM_MD5_RSA_PKCS, message), CKR_OK, CKM_MD5_RSA_PKCS, 18},
      {DigestInfoOf(CKM_SHA1_RSA_PKCS, message), CKR_OK, CKM_SHA1_RSA_PKCS, 15},
      {DigestInfoOf(CKM_SHA256_RSA_PKCS, message), CKR_OK, CKM_SHA256_RSA_PKCS, 19},
      {DigestInfoOf(CKM_SHA384_RSA_PKCS, message), CKR_OK, CKM_SHA384_RSA_PKCS, 19},
      {DigestInfoOf(CKM_SHA512_RSA_PKCS, message), CKR_OK, CKM_SHA512_RSA_PKCS, 19},
      {Bytes(36, 7), CKR_OK, CKM_RSA_PKCS, 0},
      {Bytes(20, 7), CKR_OK, CKM_SHA1_RSA_PKCS, 0},
      {Bytes(16, 7), CKR_OK, CKM_MD5_RSA_PKCS, 0},
      {Bytes(34, 7), CKR_DATA_INVALID, 0, 0},
      {DigestInfoOf(CKM_SHA224_RSA_PKCS, message), CKR_DATA_INVALID, 0, 0},
      {Bytes(32, 7), CKR_DATA_INVALID, 0, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.input.size());
    CK_MECHANISM_TYPE mechanism = 0;
    // No row expects 99, so a row that expects 0 shows that the function really wrote the prefix.
    CK_ULONG prefix = 99;
    EXPECT_EQ(CP11Obj_RSAPrvKey::ParseDigestInfo(row.input.data(), row.input.size(), &mechanism,
                                                 &prefix),
              row.rv);
    // For a refused input the table gives no meaningful outputs, so just the return code is
    // compared.
    if (row.rv != CKR_OK) continue;
    EXPECT_EQ(mechanism, row.mechanism);
    EXPECT_EQ(prefix, row.prefix);
  }
  // The length of 0 is what gets this call refused. The null outputs are allowed, as the next
  // check shows by recognising 20 bytes without storing anything.
  EXPECT_EQ(CP11Obj_RSAPrvKey::ParseDigestInfo(message.data(), 0, nullptr, nullptr),
            CKR_ARGUMENTS_BAD);
  EXPECT_EQ(CP11Obj_RSAPrvKey::ParseDigestInfo(Bytes(20).data(), 20, nullptr, nullptr), CKR_OK);
}

}  // namespace
