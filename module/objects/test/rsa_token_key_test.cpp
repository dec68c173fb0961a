// RSA keys kept on the token: signing and deciphering through the device,
// writing keys to the token, and their records read back from it.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "byte_helpers.h"
#include "container_object.h"
#include "digest_info.h"
#include "fake_token.h"
#include "object_fakes.h"
#include "openssl_fixtures.h"
#include "rsa_key_objects.h"
#include "rsa_test_objects.h"
#include "token_image.h"

namespace {

// Slot and key index that the fixture's key lives under. The fakes record the index they are
// called with, so a call made for another key shows up as a value other than 2.
constexpr CK_SLOT_ID kSlot = 5;
constexpr uint8_t kIndex = 2;

// The key is made on the first call and shared by every later one, so the tests agree on one
// modulus and pay for key generation once. It has 1024 bits: the modulus takes 128 bytes and each
// prime 64, the widths that recur below.
const RsaKeyFixture& Key() {
  static const RsaKeyFixture key = MakeRsaKey(1024);
  return key;
}

// The record the object writes to the token; empty when it writes none.
Bytes StoredRecord(CP11ObjBase& object) {
  // The bytes are copied out, so the result stays usable whatever later happens to the buffer
  // Serialize pointed at.
  const unsigned char* record = nullptr;
  CK_ULONG length = 0;
  if (!object.Serialize(&record, &length, 0)) return {};
  return Bytes(record, record + length);
}

// A token key as the store loads it: modulus and exponent, no private part.
template <class T>
T* AddTokenKey(FakeSlot& slot, CK_OBJECT_HANDLE handle, uint8_t index, const Bytes& modulus) {
  // Defaults go in before the entries, so the entries win. The unique_ptr is moved into the slot,
  // and callers get a plain pointer they must not delete. The checks are EXPECT, not ASSERT,
  // because ASSERT needs a function returning void.
  std::unique_ptr<T> key(new T(kSlot, index));
  EXPECT_EQ(key->ApplyDefaultTemplate(), CKR_OK);
  TemplateBuilder entries;
  entries.Bool(CKA_TOKEN, true)
      .Bytes(CKA_MODULUS, modulus)
      .Bytes(CKA_PUBLIC_EXPONENT, Key().e)
      .Bytes(CKA_KEY_INDEX, {index});
  EXPECT_EQ(key->UpdateAttributes(entries.data(), entries.size()), CKR_OK);
  return slot.Add(handle, std::move(key));
}

// Joins one fake slot, one fake token and one fake store, with key_ already in the slot as a token
// key. The slot reaches the token and the store through plain pointers to the members here. A test
// can therefore take a device away by setting the slot's pointer to null and still inspect the
// calls that the fake recorded.
class TokenRsaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    slot().token = &token_;
    slot().store = &store_;
    // Only PKCS#1 signing is announced. CKM_RSA_X_509 is absent, so a test that needs raw
    // deciphering has to add it first, and DecryptPkcs1 takes its other path until then.
    token_.AddMechanism(CKM_RSA_PKCS, CKF_HW | CKF_SIGN);
    // The canned signature is as long as the modulus, 128 bytes, and its fixed 0x5A filling makes
    // it recognisable when it comes back through Sign.
    token_.signature = Bytes(Key().n.size(), 0x5A);
    key_ = AddTokenKey<CP11Obj_RSAPrvKey>(slot(), 0x8001, kIndex, Key().n);
  }
  FakeSlot& slot() { return env_.Slot(kSlot); }
  // Returns the result code alone. The signature is dropped, so a test that wants to see it calls
  // key_->Sign itself. The 512-byte buffer leaves ample room for the 128 bytes of a signature.
  CK_RV Sign(CK_MECHANISM_TYPE type, const Bytes& data, bool hashOnHost = true) {
    CK_MECHANISM mechanism = {type, nullptr, 0};
    Bytes out(512);
    CK_ULONG length = out.size();
    return key_->Sign(&mechanism, data.data(), data.size(), out.data(), &length, hashOnHost);
  }
  FakeEnvironment env_;
  FakeToken token_;
  FakeStore store_;
  CP11Obj_RSAPrvKey* key_ = nullptr;
};

// Plain CKM_RSA_PKCS input is sorted by its content. A SHA-1 DigestInfo is 15 bytes of prefix and
// 20 of digest, and only the last 20 are sent, under the SHA-1 mechanism. For SHA-384 the prefix
// is 19 bytes and 48 are sent. A bare 20-byte value counts as a SHA-1 digest, while 36 bytes go
// out whole under CKM_RSA_PKCS.
TEST_F(TokenRsaTest, RsaPkcsInputReachesTheDeviceAsItsHashMechanism) {
  const Bytes message = Text("payment");
  const Bytes sha1Info = [&] {
    Bytes info;
    BuildDigestInfo(CKM_SHA1_RSA_PKCS, message.data(), message.size(), true, &info);
    return info;
  }();
  Bytes sha384Info;
  BuildDigestInfo(CKM_SHA384_RSA_PKCS, message.data(), message.size(), true, &sha384Info);
  const struct {
    Bytes input;
    CK_MECHANISM_TYPE mechanism;
    Bytes sent;
  } rows[] = {
      {sha1Info, CKM_SHA1_RSA_PKCS, Bytes(sha1Info.begin() + 15, sha1Info.end())},
      {Bytes(20, 0x14), CKM_SHA1_RSA_PKCS, Bytes(20, 0x14)},
      {Bytes(36, 0x24), CKM_RSA_PKCS, Bytes(36, 0x24)},
      {sha384Info, CKM_SHA384_RSA_PKCS, Bytes(sha384Info.begin() + 19, sha384Info.end())},
  };
  for (const auto& row : rows) {
    // Cleared for each row, so that entry 0 is the call this row made.
    token_.signCalls.clear();
    // The flag is passed as true on purpose of the check below: for already hashed input the key
    // must hand the token false, or the digest would be hashed a second time.
    ASSERT_EQ(CKR_OK, Sign(CKM_RSA_PKCS, row.input, true)) << row.input.size();
    ASSERT_EQ(token_.signCalls.size(), 1u);
    const FakeToken::SignCall& call = token_.signCalls[0];
    EXPECT_EQ(call.mechanism, row.mechanism);
    EXPECT_EQ(call.data, row.sent);
    EXPECT_FALSE(call.hashOnHost) << "the token signs the digest as given";
    EXPECT_EQ(call.keyIndex, kIndex);
    EXPECT_EQ(call.signatureLength, Key().n.size());
  }
  token_.signCalls.clear();
  // Thirty-two bytes have the length of a SHA-256 digest, yet without a DigestInfo prefix they are
  // refused. The bare 20-byte form has no counterpart here.
  EXPECT_EQ(CKR_GENERAL_ERROR, Sign(CKM_RSA_PKCS, Bytes(32, 1)));
  EXPECT_TRUE(token_.signCalls.empty()) << "an unrecognised input is not sent";
}

// With a mechanism that names its hash, data and flag go to the token as the caller gave them: the
// whole message with true, a ready 32-byte digest with false. Nothing is stripped or reclassified
// as it is for CKM_RSA_PKCS.
TEST_F(TokenRsaTest, HashMechanismsPassTheFlagAndTheDeviceAnswer) {
  const Bytes message = Text("long message hashed on the host");
  ASSERT_EQ(CKR_OK, Sign(CKM_SHA256_RSA_PKCS, message, true));
  ASSERT_EQ(CKR_OK, Sign(CKM_SHA256_RSA_PKCS, Bytes(32, 3), false));
  ASSERT_EQ(token_.signCalls.size(), 2u);
  EXPECT_EQ(token_.signCalls[0].mechanism, CKM_SHA256_RSA_PKCS);
  EXPECT_EQ(token_.signCalls[0].data, message);
  EXPECT_TRUE(token_.signCalls[0].hashOnHost);
  EXPECT_FALSE(token_.signCalls[1].hashOnHost);

  // Called without the fixture's helper, since the signature bytes matter here. The length goes in
  // as the room, 512, and comes back as the bytes written, 128.
  CK_MECHANISM mechanism = {CKM_SHA1_RSA_PKCS, nullptr, 0};
  Bytes out(512);
  CK_ULONG length = out.size();
  ASSERT_EQ(CKR_OK,
            key_->Sign(&mechanism, message.data(), message.size(), out.data(), &length, true));
  EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(length)),
            token_.signature);
}

TEST_F(TokenRsaTest, DecipheringGoesToTheDevice) {
  // The fake token performs the real private operation with the same key, so its answers can be
  // checked against OpenSSL's public operation and encryption.
  token_.rawPrivate = [](const Bytes& in, Bytes* out) {
    *out = OpenSslRawPrivate(Key(), in);
    return !out->empty();
  };
  const size_t k = Key().n.size();
  const Bytes data = Text("recover me");
  Bytes out(k);
  CK_ULONG length = out.size();
  // SignRecover goes through the token's decrypt call and works before the raw mechanism is added.
  ASSERT_EQ(CKR_OK, key_->SignRecover(data.data(), data.size(), out.data(), &length));
  ASSERT_EQ(token_.decryptCalls.size(), 1u);
  // The data is right-aligned in a block of modulus size: "recover me" has 10 bytes, so 118 zero
  // bytes come first. This is zero filling and not PKCS#1 padding.
  Bytes block(k - data.size(), 0);
  block.insert(block.end(), data.begin(), data.end());
  EXPECT_EQ(token_.decryptCalls[0].input, block);
  EXPECT_EQ(token_.decryptCalls[0].keyIndex, kIndex);
  EXPECT_EQ(OpenSslRawPublic(Key(), out), block);

  // Raw deciphering needs the raw mechanism on the token.
  const Bytes cryptogram = OpenSslEncryptPkcs1(Key(), data);
  // The length is both room and result, so it is set back to the full buffer before each call;
  // otherwise the previous result would count as the room.
  length = out.size();
  EXPECT_EQ(CKR_GENERAL_ERROR,
            key_->DecryptBlock(cryptogram.data(), cryptogram.size(), out.data(), &length));
  EXPECT_EQ(token_.decryptCalls.size(), 1u) << "refused before the device";
  token_.AddMechanism(CKM_RSA_X_509, CKF_HW | CKF_DECRYPT);
  length = out.size();
  ASSERT_EQ(CKR_OK, key_->DecryptBlock(cryptogram.data(), cryptogram.size(), out.data(), &length));
  // A raw block comes back at full modulus size with its padding still in it, unlike the
  // DecryptPkcs1 result below.
  EXPECT_EQ(length, k);
  // PKCS#1 deciphering unpads the token's raw answer.
  length = out.size();
  ASSERT_EQ(CKR_OK, key_->DecryptPkcs1(cryptogram.data(), cryptogram.size(), out.data(), &length));
  EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(length)), data);
  // A raw answer that is no PKCS#1 block is the cryptogram's fault.
  const Bytes notPadded = OpenSslRawPublic(Key(), Bytes(k, 0x11));
  // The cryptogram was made by applying the public operation to 128 bytes of 0x11, so the token's
  // private operation yields those bytes again. They do not start with 00 02, as a PKCS#1
  // encryption block must. The value is a valid input because a 1024-bit modulus starts with a
  // byte of at least 0x80.
  length = out.size();
  EXPECT_EQ(CKR_ENCRYPTED_DATA_INVALID,
            key_->DecryptPkcs1(notPadded.data(), notPadded.size(), out.data(), &length));
  length = out.size();
  CK_ULONG ready = 0;
  // Readiness can be asked without a mechanism or data; the length reported is the modulus size,
  // 128.
  EXPECT_TRUE(key_->CheckSignReady(nullptr, nullptr, 0, &ready));
  EXPECT_EQ(ready, k);
}

// A deciphered block of another length than the key's was copied on, or
// unpadded as if it were one.
TEST_F(TokenRsaTest, ARawAnswerOfAnotherLengthThanTheKeysIsADeviceError) {
  const size_t k = Key().n.size();
  // With the raw mechanism present, DecryptPkcs1 unpads on the host as well, so all three
  // operations below depend on the length of the token's answer.
  token_.AddMechanism(CKM_RSA_X_509, CKF_HW | CKF_DECRYPT);
  const Bytes data = Text("secret");
  const Bytes cryptogram = OpenSslEncryptPkcs1(Key(), data);
  // For the 128-byte key these are 0, 127, 129 and 256 bytes: nothing, one short, one over and
  // double.
  for (size_t answered : {size_t(0), k - 1, k + 1, 2 * k}) {
    // A true PKCS#1 block, cut or lengthened.
    token_.rawPrivate = [&](const Bytes& in, Bytes* out) {
      *out = OpenSslRawPrivate(Key(), in);
      out->resize(answered, 0x5A);
      return true;
    };
    // The buffer has 264 bytes although the key is told of 128. The 136 bytes behind stay 0xEE
    // unless something writes past the stated room, and even the longest answer, 256 bytes, would
    // land inside the buffer where the check sees it.
    Bytes out(2 * k + 8, 0xEE);
    const auto untouched = [&] { return Bytes(out.begin() + k, out.end()) == Bytes(k + 8, 0xEE); };
    CK_ULONG length = k;
    EXPECT_EQ(CKR_DEVICE_ERROR, key_->DecryptBlock(cryptogram.data(), k, out.data(), &length))
        << answered;
    EXPECT_TRUE(untouched()) << answered;
    length = k;
    EXPECT_EQ(CKR_DEVICE_ERROR, key_->DecryptPkcs1(cryptogram.data(), k, out.data(), &length))
        << answered;
    length = k;
    EXPECT_EQ(CKR_DEVICE_ERROR, key_->SignRecover(data.data(), data.size(), out.data(), &length))
        << answered;
    // The buffer is not refilled between the calls, so this check also covers the DecryptPkcs1
    // call before it.
    EXPECT_TRUE(untouched()) << answered;
  }
}

// What the token answers reaches the caller as it is: the user's cancel or
// the token's time-out of the wait for its button is no failure of the key.
TEST_F(TokenRsaTest, TheDevicesAnswerIsPassedOnUnchanged) {
  const size_t k = Key().n.size();
  const Bytes block(k, 0x01);
  Bytes out(k);
  CK_ULONG length = 0;
  // The order of the rows matters. The "raw block" row adds CKM_RSA_X_509 to the token, and
  // nothing takes it away again. The row in which the token unpads must therefore come before it,
  // and the row in which the host unpads after it.
  const struct {
    const char* name;
    std::function<CK_RV()> run;
  } operations[] = {
      {"hash and sign", [&] { return Sign(CKM_SHA256_RSA_PKCS, Text("pay 42")); }},
      {"DigestInfo", [&] { return Sign(CKM_RSA_PKCS, Bytes(20, 0x14)); }},
      {"sign-recover",
       [&] { return key_->SignRecover(block.data(), 20, out.data(), &length); }},
      // The token unpads itself while it has no raw mechanism.
      {"PKCS#1 on the token",
       [&] { return key_->DecryptPkcs1(block.data(), k, out.data(), &length); }},
      {"raw block",
       [&] {
         token_.AddMechanism(CKM_RSA_X_509, CKF_HW | CKF_DECRYPT);
         return key_->DecryptBlock(block.data(), k, out.data(), &length);
       }},
      {"raw and unpadded on the host",
       [&] { return key_->DecryptPkcs1(block.data(), k, out.data(), &length); }},
  };
  for (const auto& operation : operations) {
    // Six operations with six answers make 36 runs, each expecting the very code that was set.
    for (CK_RV answer : {CKR_CANCEL, CKR_VO_CONFIRM_TIMEOUT, CKR_PIN_INCORRECT,
                         CKR_DEVICE_REMOVED, CKR_DEVICE_ERROR, CKR_FUNCTION_FAILED}) {
      token_.signResult = answer;
      token_.decryptResult = answer;
      // Both call lists are counted together because some rows sign and others decipher. The sum
      // must grow by exactly one: a second attempt after, say, CKR_CANCEL would make the user face
      // the same request again.
      const size_t calls = token_.signCalls.size() + token_.decryptCalls.size();
      // The lambdas hold this variable by reference, so resetting it here gives each run the full
      // room.
      length = out.size();
      EXPECT_EQ(answer, operation.run()) << operation.name << " " << std::hex << answer;
      EXPECT_EQ(calls + 1, token_.signCalls.size() + token_.decryptCalls.size())
          << operation.name;
    }
  }
}

// Only the slot's pointer is cleared; token_ itself lives on, which lets the empty call lists
// prove that nothing reached it. The refusal is the same CKR_GENERAL_ERROR for all four
// operations, and the key no longer reports itself ready to sign.
TEST_F(TokenRsaTest, NoDeviceNothingHappens) {
  slot().token = nullptr;
  EXPECT_EQ(CKR_GENERAL_ERROR, Sign(CKM_SHA1_RSA_PKCS, Text("m")));
  Bytes out(256);
  CK_ULONG length = out.size();
  EXPECT_EQ(CKR_GENERAL_ERROR, key_->SignRecover(out.data(), 10, out.data(), &length));
  EXPECT_EQ(CKR_GENERAL_ERROR, key_->DecryptBlock(out.data(), 128, out.data(), &length));
  EXPECT_EQ(CKR_GENERAL_ERROR, key_->DecryptPkcs1(out.data(), 128, out.data(), &length));
  EXPECT_TRUE(token_.signCalls.empty());
  EXPECT_TRUE(token_.decryptCalls.empty());
  EXPECT_FALSE(key_->CheckSignReady(nullptr, nullptr, 0, &length));
}

// --- writing keys to the token ----------------------------------------------

TEST_F(TokenRsaTest, PrivateKeyImportSendsFullWidthNumbersAndDropsThePrivatePart) {
  slot().freeKeyIndex = 6;
  std::unique_ptr<CP11Obj_RSAPrvKey> key(new CP11Obj_RSAPrvKey(kSlot, VO_KEY_INDEX_NONE));
  ASSERT_EQ(key->ApplyDefaultTemplate(), CKR_OK);
  // A key of its own, since the slot already holds key_ with the modulus of Key() at index 2.
  const RsaKeyFixture fresh = MakeRsaKey(1024);
  TemplateBuilder entries;
  AddRsaNumbers(entries.Bool(CKA_TOKEN, true), fresh);
  // This code comes back although the key was written: the checks below find one recorded write
  // and index 6 in the object. It does not mean that nothing happened.
  EXPECT_EQ(key->UpdateAttributesAndStore(entries.data(), entries.size()),
            CKR_FUNCTION_NOT_SUPPORTED);
  ASSERT_EQ(token_.privateKeyWrites.size(), 1u);
  const FakeToken::PrivateKeyWrite& write = token_.privateKeyWrites[0];
  EXPECT_EQ(write.keyIndex, 6);
  EXPECT_EQ(write.modulusBits, 1024u);
  EXPECT_EQ(write.exponent, fresh.e);
  EXPECT_EQ(write.modulus, fresh.n);
  // Left-pads a big-endian number with zeros, which keeps its value: 63 bytes in a width of 64 get
  // one zero in front. The number must not be longer than the width, because the subtraction is
  // unsigned.
  auto padded = [](const Bytes& number, size_t width) {
    Bytes out(width - number.size(), 0);
    out.insert(out.end(), number.begin(), number.end());
    return out;
  };
  EXPECT_EQ(write.p, padded(fresh.p, 64));
  EXPECT_EQ(write.q, padded(fresh.q, 64));
  EXPECT_EQ(write.dp, padded(fresh.dp, 64));
  EXPECT_EQ(write.dq, padded(fresh.dq, 64));
  EXPECT_EQ(write.qp, padded(fresh.qp, 64));
  // The private exponent sent makes a working key with the other numbers.
  std::unique_ptr<CP11Obj_RSAPrvKey> check(new CP11Obj_RSAPrvKey(kSlot, VO_KEY_INDEX_NONE));
  ASSERT_EQ(check->ApplyDefaultTemplate(), CKR_OK);
  // The exponent is tested by use and not compared with fresh.d, since different private exponents
  // can belong to the same modulus and public exponent.
  RsaKeyFixture withSentExponent = fresh;
  withSentExponent.d = write.d;
  TemplateBuilder sent;
  AddRsaNumbers(sent, withSentExponent);
  ASSERT_EQ(check->UpdateAttributes(sent.data(), sent.size()), CKR_OK);
  CK_MECHANISM sha256 = {CKM_SHA256_RSA_PKCS, nullptr, 0};
  const Bytes message = Text("imported");
  Bytes signature(128);
  CK_ULONG signatureLength = signature.size();
  // The check object has no CKA_TOKEN entry and no key index, and holds the private numbers
  // itself. A signature that OpenSSL accepts cannot be the fake token's, which is 128 bytes of
  // 0x5A.
  ASSERT_EQ(CKR_OK, check->Sign(&sha256, message.data(), message.size(), signature.data(),
                                &signatureLength, true));
  EXPECT_TRUE(OpenSslVerifyDigest(fresh, "SHA256", message, signature));
  EXPECT_EQ(key->GetKeyIndex(), 6);
  EXPECT_EQ(ValueOf(*key, CKA_KEY_INDEX), Bytes{6});
  for (CK_ATTRIBUTE_TYPE type : {CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_PRIME_2, CKA_EXPONENT_1,
                                 CKA_EXPONENT_2, CKA_COEFFICIENT})
    EXPECT_EQ(ValueOf(*key, type), Bytes{}) << type;
  // The numbers must be gone from the key context too, not just from the attributes, or the object
  // could go on computing with them.
  EXPECT_TRUE(key->GetRsaContext().privateExponent.empty());
}

// Covers the ways an import ends before a write: an incomplete template, a key that is not for the
// token, no free index and no token.
TEST_F(TokenRsaTest, PrivateKeyImportRefusals) {
  std::unique_ptr<CP11Obj_RSAPrvKey> key(new CP11Obj_RSAPrvKey(kSlot, VO_KEY_INDEX_NONE));
  ASSERT_EQ(key->ApplyDefaultTemplate(), CKR_OK);
  TemplateBuilder noModulus;
  noModulus.Bool(CKA_TOKEN, true).Bytes(CKA_PUBLIC_EXPONENT, Key().e);
  EXPECT_EQ(key->UpdateAttributesAndStore(noModulus.data(), noModulus.size()),
            CKR_TEMPLATE_INCONSISTENT);
  EXPECT_TRUE(token_.privateKeyWrites.empty());

  // A session key is not written at all.
  std::unique_ptr<CP11Obj_RSAPrvKey> session(new CP11Obj_RSAPrvKey(kSlot, VO_KEY_INDEX_NONE));
  ASSERT_EQ(session->ApplyDefaultTemplate(), CKR_OK);
  TemplateBuilder plain;
  plain.Bytes(CKA_MODULUS, Key().n).Bytes(CKA_PUBLIC_EXPONENT, Key().e);
  EXPECT_EQ(session->UpdateAttributesAndStore(plain.data(), plain.size()), CKR_OK);
  EXPECT_TRUE(token_.privateKeyWrites.empty());

  // The slot's refusal to give an index is what the caller receives, unchanged.
  slot().freeKeyIndexResult = CKR_DEVICE_MEMORY;
  TemplateBuilder full;
  full.Bool(CKA_TOKEN, true).Bytes(CKA_MODULUS, Bytes(128, 0x99)).Bytes(CKA_PUBLIC_EXPONENT, Key().e);
  std::unique_ptr<CP11Obj_RSAPrvKey> another(new CP11Obj_RSAPrvKey(kSlot, VO_KEY_INDEX_NONE));
  ASSERT_EQ(another->ApplyDefaultTemplate(), CKR_OK);
  EXPECT_EQ(another->UpdateAttributesAndStore(full.data(), full.size()), CKR_DEVICE_MEMORY);
  // The index failure set above is still in force, so CKR_TOKEN_NOT_PRESENT shows that the missing
  // token is noticed before an index is asked for.
  slot().token = nullptr;
  EXPECT_EQ(another->WriteToToken(), CKR_TOKEN_NOT_PRESENT);
}

// Uses TEST without the fixture, so no fake slot is set up. The object's own attributes must
// already be padded when the write fails for want of a slot, and they are still readable because
// the private part is dropped only after a write.
TEST(TokenRsaWithoutSlot, ShortSecondExponentIsLeftPadded) {
  const RsaKeyFixture& key = Key();
  CP11Obj_RSAPrvKey object(kSlot, VO_KEY_INDEX_NONE);
  ASSERT_EQ(object.ApplyDefaultTemplate(), CKR_OK);
  // One byte short of the 64 that half of a 128-byte modulus takes. Generated keys seldom have
  // such a number, so it is forced here. It does not fit the key mathematically, but only its
  // width matters to this test.
  const Bytes shortDq(63, 0x37);
  RsaKeyFixture numbers = key;
  numbers.dq = shortDq;
  TemplateBuilder entries;
  AddRsaNumbers(entries.Bool(CKA_TOKEN, true), numbers);
  // No slot: the write stops after the numbers were prepared.
  EXPECT_EQ(object.UpdateAttributesAndStore(entries.data(), entries.size()), CKR_GENERAL_ERROR);
  Bytes expected(1, 0);
  expected.insert(expected.end(), shortDq.begin(), shortDq.end());
  EXPECT_EQ(ValueOf(object, CKA_EXPONENT_2), expected);
}

// The public key has no index of its own. Its modulus equals that of key_, which sits in the slot
// at index 2, so both halves of the pair end up under one index. The write is recorded by the
// store, not the token.
TEST_F(TokenRsaTest, PublicKeyWriteReusesTheIndexOfItsPartner) {
  std::unique_ptr<CP11Obj_RSAPubKey> pub(new CP11Obj_RSAPubKey(kSlot, VO_KEY_INDEX_NONE));
  ASSERT_EQ(pub->ApplyDefaultTemplate(), CKR_OK);
  TemplateBuilder entries;
  entries.Bool(CKA_TOKEN, true).Bytes(CKA_MODULUS, Key().n).Bytes(CKA_PUBLIC_EXPONENT, Key().e);
  EXPECT_EQ(pub->UpdateAttributesAndStore(entries.data(), entries.size()),
            CKR_FUNCTION_NOT_SUPPORTED);
  ASSERT_EQ(store_.writes.size(), 1u);
  EXPECT_EQ(store_.writes[0], kIndex) << "the private key with that modulus has index 2";
  EXPECT_EQ(ValueOf(*pub, CKA_KEY_INDEX), Bytes{kIndex});

  slot().store = nullptr;
  EXPECT_EQ(pub->WriteToToken(), CKR_TOKEN_NOT_PRESENT);
  // The store is still missing at this point, yet the answer changes to the template error: the
  // numbers are checked before the store is looked for.
  ASSERT_EQ(pub->SetAttribute(CKA_PUBLIC_EXPONENT, nullptr, 0), CKR_OK);
  EXPECT_EQ(pub->WriteToToken(), CKR_TEMPLATE_INCONSISTENT);
}

// --- records written to the token and read back -----------------------------

// Every attribute type either object has, with its value.
std::map<CK_ATTRIBUTE_TYPE, Bytes> AllAttributes(const CP11ObjBase& object) {
  // A type that is not listed here is not compared, so an attribute added to either key object has
  // to be added here for the read-back tests to notice its loss.
  static const CK_ATTRIBUTE_TYPE kTypes[] = {
      CKA_CLASS,          CKA_TOKEN,       CKA_PRIVATE,        CKA_MODIFIABLE,
      CKA_LABEL,          CKA_KEY_TYPE,    CKA_ID,             CKA_START_DATE,
      CKA_END_DATE,       CKA_DERIVE,      CKA_LOCAL,          CKA_SUBJECT,
      CKA_SENSITIVE,      CKA_DECRYPT,     CKA_SIGN,           CKA_SIGN_RECOVER,
      CKA_UNWRAP,         CKA_EXTRACTABLE, CKA_ALWAYS_SENSITIVE, CKA_NEVER_EXTRACTABLE,
      CKA_ENCRYPT,        CKA_VERIFY,      CKA_VERIFY_RECOVER, CKA_WRAP,
      CKA_MODULUS,        CKA_MODULUS_BITS, CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT,
      CKA_PRIME_1,        CKA_PRIME_2,     CKA_EXPONENT_1,     CKA_EXPONENT_2,
      CKA_COEFFICIENT,    CKA_TRUSTED,     CKA_CONTAINER_NAME, CKA_KEY_INDEX};
  std::map<CK_ATTRIBUTE_TYPE, Bytes> values;
  for (CK_ATTRIBUTE_TYPE type : kTypes) {
    Bytes value = ValueOf(object, type);
    // Numbers come back from a record as 4 bytes.
    if (IsULongAttributeType(type) && value.size() == 8) value.resize(4);
    // Where CK_ULONG has 8 bytes, the cut keeps the first four, which are the low ones on a
    // little-endian machine: 1024 stays 00 04 00 00. Without it, equal numbers of different width
    // would compare as different.
    values[type] = value;
  }
  return values;
}

TEST_F(TokenRsaTest, PublicKeyRecordReadsBackEqual) {
  // Loading asks the store for modulus and exponent by key index, so the store must know the key
  // before Deserialize runs.
  store_.rsaKeys[kIndex] = {Key().n, Key().e};
  std::unique_ptr<CP11Obj_RSAPubKey> original(new CP11Obj_RSAPubKey(kSlot, kIndex));
  ASSERT_EQ(original->ApplyDefaultTemplate(), CKR_OK);
  unsigned char bits[4];
  // 8 * 128 = 1024, written as four bytes to match the width a number has after loading.
  StoreUInt32(bits, static_cast<uint32_t>(8 * Key().n.size()));
  TemplateBuilder entries;
  entries.Bool(CKA_TOKEN, true)
      .Text(CKA_LABEL, "signing key")
      .Bytes(CKA_ID, {0x01, 0x02})
      .Bool(CKA_ENCRYPT, false)
      .Bytes(CKA_MODULUS, Key().n)
      .Bytes(CKA_MODULUS_BITS, Bytes(bits, bits + 4))
      .Bytes(CKA_PUBLIC_EXPONENT, Key().e)
      .Bytes(CKA_KEY_INDEX, {kIndex});
  ASSERT_EQ(original->UpdateAttributes(entries.data(), entries.size()), CKR_OK);
  ASSERT_EQ(original->DeriveContainerName(0), CKR_OK);
  // The handle travels in the record: the loaded object must report 0x42 without being told. It
  // therefore has to be set before Serialize.
  ASSERT_EQ(original->SetHandle(0x0042), CKR_OK);

  const unsigned char* record = nullptr;
  CK_ULONG length = 0;
  ASSERT_TRUE(original->Serialize(&record, &length, 0));
  // Copied before the second Serialize below reuses both variables; the loading further down needs
  // this shorter record.
  const Bytes stored(record, record + length);
  CK_ATTRIBUTE entry;
  // These five are left out of the record, yet the loaded object must equal the original in them
  // too. The exponent, for one, comes from the store.
  for (CK_ATTRIBUTE_TYPE absent : {CKA_PUBLIC_EXPONENT, CKA_MODULUS_BITS, CKA_TRUSTED,
                                   CKA_TOKEN, CKA_PRIVATE})
    EXPECT_FALSE(LocateRecordAttribute(stored.data(), stored.size(), absent, &entry)) << absent;
  EXPECT_TRUE(LocateRecordAttribute(stored.data(), stored.size(), CKA_MODULUS, &entry));
  ASSERT_TRUE(original->Serialize(&record, &length, 1));
  EXPECT_TRUE(LocateRecordAttribute(record, length, CKA_PUBLIC_EXPONENT, &entry))
      << "stored when asked for";

  CP11Obj_RSAPubKey loaded(kSlot, VO_KEY_INDEX_NONE);
  ASSERT_EQ(loaded.ApplyDefaultTemplate(), CKR_OK);
  ASSERT_EQ(loaded.Deserialize(true, stored.data(), stored.size()), CKR_OK);
  EXPECT_EQ(loaded.GetHandle(), 0x0042u);
  EXPECT_EQ(loaded.GetKeyIndex(), kIndex);
  EXPECT_EQ(AllAttributes(loaded), AllAttributes(*original));
  // A single read of the store, made for the public half of the pair.
  EXPECT_EQ(store_.readAsPrivate, std::vector<bool>{false});
}

TEST_F(TokenRsaTest, PrivateKeyRecordReadsBackEqualWithItsContainerName) {
  store_.rsaKeys[kIndex] = {Key().n, Key().e};
  std::unique_ptr<CP11Obj_Container> container(new CP11Obj_Container(kSlot));
  ASSERT_EQ(container->ApplyDefaultTemplate(), CKR_OK);
  Bytes table(kContainerTableSize, 0);
  // Entries are 4 bytes wide, so offset 4 is the second. Its value must equal the handle given to
  // the key below, as that is what ties the key to this container.
  StoreUInt32(table.data() + 4, 0x8003);  // position 2: the exchange private key
  const Bytes name = Text("my container");
  ASSERT_EQ(container->SetAttribute(CKA_VALUE, table.data(), table.size()), CKR_OK);
  ASSERT_EQ(container->SetAttribute(CKA_CONTAINER_NAME, name.data(), name.size()), CKR_OK);
  // The container has to be in the slot before the key is loaded. The pointer is moved from here
  // and must not be used afterwards.
  slot().Add(0x10, std::move(container));

  std::unique_ptr<CP11Obj_RSAPrvKey> original(new CP11Obj_RSAPrvKey(kSlot, kIndex));
  ASSERT_EQ(original->ApplyDefaultTemplate(), CKR_OK);
  TemplateBuilder entries;
  entries.Bool(CKA_TOKEN, true)
      .Text(CKA_LABEL, "exchange key")
      .Bytes(CKA_MODULUS, Key().n)
      .Bytes(CKA_PUBLIC_EXPONENT, Key().e)
      .Bytes(CKA_CONTAINER_NAME, name)
      .Bytes(CKA_KEY_INDEX, {kIndex});
  ASSERT_EQ(original->UpdateAttributes(entries.data(), entries.size()), CKR_OK);
  ASSERT_EQ(original->SetHandle(0x8003), CKR_OK);
  const unsigned char* record = nullptr;
  CK_ULONG length = 0;
  ASSERT_TRUE(original->Serialize(&record, &length, 0));
  const Bytes stored(record, record + length);

  CP11Obj_RSAPrvKey loaded(kSlot, VO_KEY_INDEX_NONE);
  ASSERT_EQ(loaded.ApplyDefaultTemplate(), CKR_OK);
  ASSERT_EQ(loaded.Deserialize(false, stored.data(), stored.size()), CKR_OK);
  EXPECT_EQ(AllAttributes(loaded), AllAttributes(*original));
  EXPECT_TRUE(loaded.IsPrivate());
  // Deserialize is called with false for a private key, and the store is then asked for the
  // private half.
  EXPECT_EQ(store_.readAsPrivate, std::vector<bool>{true});
}

TEST_F(TokenRsaTest, LoadingKeysWithoutContainerAndSm2Keys) {
  store_.rsaKeys[kIndex] = {Key().n, Key().e};
  CP11Obj_RSAPubKey source(kSlot, kIndex);
  ASSERT_EQ(source.ApplyDefaultTemplate(), CKR_OK);
  TemplateBuilder entries;
  // The modulus is eight bytes that differ from the store's, which makes it visible whose value
  // the loaded key ends up with.
  entries.Bool(CKA_TOKEN, true).Bytes(CKA_MODULUS, Bytes(8, 1)).Bytes(CKA_KEY_INDEX, {kIndex});
  ASSERT_EQ(source.UpdateAttributes(entries.data(), entries.size()), CKR_OK);
  // The writer's key was trusted; the record keeps no trust.
  const CK_BBOOL trusted = CK_TRUE;
  ASSERT_EQ(source.SetAttribute(CKA_TRUSTED, &trusted, sizeof trusted), CKR_OK);
  ASSERT_EQ(source.SetHandle(7), CKR_OK);
  const Bytes stored = StoredRecord(source);
  ASSERT_FALSE(stored.empty());

  CP11Obj_RSAPubKey loaded(kSlot, VO_KEY_INDEX_NONE);
  ASSERT_EQ(loaded.ApplyDefaultTemplate(), CKR_OK);
  ASSERT_EQ(loaded.Deserialize(true, stored.data(), stored.size()), CKR_OK);
  EXPECT_EQ(ValueOf(loaded, CKA_MODULUS), Key().n) << "the token's modulus replaces the record's";
  EXPECT_EQ(ValueOf(loaded, CKA_PUBLIC_EXPONENT), Key().e);
  EXPECT_EQ(ValueOf(loaded, CKA_MODULUS_BITS), Bytes({0x00, 0x04, 0x00, 0x00}));
  EXPECT_EQ(ValueOf(loaded, CKA_TRUSTED), Bytes{0}) << "the token keeps no trust";
  EXPECT_EQ(ValueOf(loaded, CKA_CONTAINER_NAME), Bytes{}) << "no container: untouched";

  // An SM2 key gets the point as its modulus and no exponent.
  Bytes point(65, 0x33);
  // An uncompressed point: the byte 0x04 and two coordinates of 32 bytes, 65 in all.
  point[0] = 0x04;
  // The RSA numbers for the same index stay in the store, so the key type in the record alone
  // decides which of the two is read.
  store_.sm2Points[kIndex] = point;
  // The key type as four little-endian bytes, 0x800000A2. The length is given explicitly because
  // the literal contains zero bytes.
  ASSERT_EQ(source.SetAttribute(CKA_KEY_TYPE, "\xA2\x00\x00\x80", 4), CKR_OK);
  const Bytes sm2Record = StoredRecord(source);
  ASSERT_FALSE(sm2Record.empty());
  CP11Obj_RSAPubKey sm2(kSlot, VO_KEY_INDEX_NONE);
  ASSERT_EQ(sm2.ApplyDefaultTemplate(), CKR_OK);
  ASSERT_EQ(sm2.Deserialize(true, sm2Record.data(), sm2Record.size()), CKR_OK);
  EXPECT_EQ(ValueOf(sm2, CKA_MODULUS), point);
  EXPECT_EQ(ValueOf(sm2, CKA_PUBLIC_EXPONENT), Bytes{});
  EXPECT_EQ(sm2.GetModulusLength(), 65u);
}

// A private key's record that says it is a public key, with the public
// key's modulus size and trust in it: read as it stood, the object held
// them, but its own record left them out, and did not read back.
TEST_F(TokenRsaTest, APrivateKeyRecordThatSaysPublicKeyIsRefused) {
  store_.rsaKeys[kIndex] = {Key().n, Key().e};
  CP11Obj_RSAPrvKey source(kSlot, kIndex);
  ASSERT_EQ(source.ApplyDefaultTemplate(), CKR_OK);
  TemplateBuilder entries;
  entries.Bool(CKA_TOKEN, true).Bytes(CKA_KEY_INDEX, {kIndex}).Text(CKA_LABEL, "signing key");
  ASSERT_EQ(source.UpdateAttributes(entries.data(), entries.size()), CKR_OK);
  // The unaltered record is loaded first and accepted, so the refusal further down can only come
  // from the three entries appended to it.
  const Bytes stored = StoredRecord(source);
  ASSERT_FALSE(stored.empty());
  CP11Obj_RSAPrvKey loaded(kSlot, VO_KEY_INDEX_NONE);
  ASSERT_EQ(loaded.ApplyDefaultTemplate(), CKR_OK);
  ASSERT_EQ(loaded.Deserialize(false, stored.data(), stored.size()), CKR_OK);

  Bytes forged = stored;
  AppendULong(&forged, CKA_CLASS, CKO_PUBLIC_KEY);
  AppendULong(&forged, CKA_MODULUS_BITS, 1024);
  AppendEntry(&forged, CKA_TRUSTED, {1});
  CP11Obj_RSAPrvKey refused(kSlot, VO_KEY_INDEX_NONE);
  ASSERT_EQ(refused.ApplyDefaultTemplate(), CKR_OK);
  EXPECT_EQ(refused.Deserialize(false, forged.data(), forged.size()), CKR_DEVICE_ERROR);
}

TEST_F(TokenRsaTest, LoadingRefusals) {
  store_.rsaKeys[kIndex] = {Key().n, Key().e};
  CP11Obj_RSAPubKey source(kSlot, kIndex);
  ASSERT_EQ(source.ApplyDefaultTemplate(), CKR_OK);
  TemplateBuilder entries;
  entries.Bool(CKA_TOKEN, true).Bytes(CKA_MODULUS, Key().n).Bytes(CKA_KEY_INDEX, {kIndex});
  ASSERT_EQ(source.UpdateAttributes(entries.data(), entries.size()), CKR_OK);
  const unsigned char* record = nullptr;
  CK_ULONG length = 0;
  ASSERT_TRUE(source.Serialize(&record, &length, 0));
  const Bytes stored(record, record + length);
  // Builds a new object for each attempt, so nothing left by a failed load can influence the next.
  // The record is the same each time; only the state of the store changes between calls.
  auto load = [&stored]() {
    CP11Obj_RSAPubKey loaded(kSlot, VO_KEY_INDEX_NONE);
    EXPECT_EQ(loaded.ApplyDefaultTemplate(), CKR_OK);
    return loaded.Deserialize(true, stored.data(), stored.size());
  };
  // A length beyond the room given is a damaged answer, not a key.
  store_.overlongAnswer = 300;
  EXPECT_EQ(load(), CKR_DEVICE_ERROR);
  // Switched off again before the next case, which would otherwise still get the overlong answer.
  store_.overlongAnswer = 0;
  store_.rsaKeys.clear();
  EXPECT_EQ(load(), CKR_KEY_HANDLE_INVALID) << "the store's answer as it stands";
  slot().store = nullptr;
  // A missing store reads as CKR_DEVICE_REMOVED when loading, whereas WriteToToken reports
  // CKR_TOKEN_NOT_PRESENT for it.
  EXPECT_EQ(load(), CKR_DEVICE_REMOVED);

  // A record without a key index, into an object without one.
  slot().store = &store_;
  ASSERT_EQ(source.SetAttribute(CKA_KEY_INDEX, nullptr, 0), CKR_OK);
  ASSERT_TRUE(source.Serialize(&record, &length, 0));
  CP11Obj_RSAPubKey noIndex(kSlot, VO_KEY_INDEX_NONE);
  // Filled by hand instead of by ApplyDefaultTemplate, with just class, token and private flags,
  // so that neither the object nor the record can supply an index. Without one there is nothing to
  // ask the store for.
  TemplateBuilder bare;
  bare.ULong(CKA_CLASS, CKO_PUBLIC_KEY).Bool(CKA_TOKEN, true).Bool(CKA_PRIVATE, false);
  ASSERT_EQ(noIndex.AddAttributes(bare.data(), bare.size()), CKR_OK);
  EXPECT_EQ(noIndex.Deserialize(true, record, length), CKR_TEMPLATE_INCOMPLETE);
}

}  // namespace
