// Key generation of a slot on a simulated token: secret keys of every type
// with their lengths, the vendor ciphers' keys, key pairs on the token and
// on the host, and the choice of the key place a pair goes to.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "openssl_fixtures.h"
#include "openssl_rsa.h"
#include "rsa_key_objects.h"
#include "session_manager.h"
#include "slot_fixture.h"
#include "t4k_device.h"

namespace {

// The value pointer of a CK_ATTRIBUTE is not const, so the flags that the templates point to
// cannot be const either. Tests only read them; a test that changed one would change every
// template after it.
CK_BBOOL kTrue = CK_TRUE;
CK_BBOOL kFalse = CK_FALSE;

// Holds a slot whose lock is taken in Connect and kept until TearDown, so the tests call the slot
// and the session directly without locking again. StartToken has to come before Connect, which
// asks the token process for its location. The keys the helpers make belong to session_.
class SlotKeygenTest : public SlotTest {
 protected:
  // The slot connected to its token and locked for the test, the user
  // logged in as C_Login leaves it.
  void Connect(bool logIn = true) {
    CSlot& slot = NewSlot();
    ASSERT_EQ(CKR_OK, slot.Connect(token_.LocationText().c_str(), kDeviceKindT4k));
    ASSERT_EQ(CKR_OK, slot.Lock());
    // Set only once the lock is held: when an assertion above ends Connect early, TearDown must
    // not unlock what was never locked.
    locked_ = true;
    if (!logIn) return;
    const unsigned char pin[] = "12345678";
    // The length leaves out the zero that ends the literal: the array has 9 bytes, the PIN 8.
    ASSERT_EQ(CKR_OK, slot.LoginWithPin(CKU_USER, pin, 8));
  }
  void TearDown() override {
    // The unlock comes first because the base TearDown destroys the slot. The flag also covers a
    // test that stopped before it had a slot, when slot_ is still null.
    if (locked_) slot_->Unlock();
    SlotTest::TearDown();
  }

  // Counts by visiting each object of the slot. Tests take the count before and after a call that
  // must fail, to see that it left no object behind.
  size_t CountObjects() {
    size_t count = 0;
    slot_->ForEachObject([&count](CP11ObjBase&) {
      ++count;
      return true;
    });
    return count;
  }
  // Returns a copy of the value, which stays usable after the object is gone. An unknown handle, a
  // missing attribute and a value of no bytes all give the same empty result.
  Bytes Attribute(CK_OBJECT_HANDLE handle, CK_ATTRIBUTE_TYPE type) {
    const CP11ObjBase* object = slot_->FindObject(handle);
    const CP11ObjAttr* attribute = object != nullptr ? object->GetAttribute(type) : nullptr;
    if (attribute == nullptr) return Bytes();
    return Bytes(attribute->GetValue(), attribute->GetValue() + attribute->GetLength());
  }
  // A session key of that mechanism; its handle, or 0 with *rv the error.
  CK_OBJECT_HANDLE SessionKey(CK_MECHANISM_TYPE type, CK_RV* rv, CK_ULONG valueLength = 0,
                              bool privateKey = true) {
    CK_MECHANISM mechanism = {type, nullptr, 0};
    // The length entry stands last so that it can be dropped by passing a count of 2 instead of 3.
    // A valueLength of 0 therefore means that no CKA_VALUE_LEN is sent, not that a length of zero
    // is asked for.
    CK_ATTRIBUTE entries[] = {
        {CKA_TOKEN, &kFalse, 1},
        {CKA_PRIVATE, privateKey ? &kTrue : &kFalse, 1},
        {CKA_VALUE_LEN, &valueLength, sizeof valueLength},
    };
    // Starts at 0 so that a refused generation, which leaves the handle alone, returns 0 to the
    // caller.
    CK_OBJECT_HANDLE handle = 0;
    *rv = slot_->GenerateKey(&mechanism, entries, valueLength != 0 ? 3 : 2, &handle, &session_);
    return handle;
  }

  // The session's signature of the message; empty when it fails.
  Bytes Signature(CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE key, const Bytes& message) {
    CK_MECHANISM mechanism = {type, nullptr, 0};
    // Room for a signature of a 2048-bit key; the 1024-bit pairs of these tests fill 128 bytes of
    // it.
    unsigned char signature[256];
    CK_ULONG length = sizeof signature;
    // Sign runs only when SignInit took the key, and length goes in as the size of the buffer and
    // comes back as the size of the signature.
    if (session_.SignInit(kSlotId, &mechanism, key) != CKR_OK ||
        session_.Sign(kSlotId, message.data(), message.size(), signature, &length, true) != CKR_OK)
      return Bytes();
    return Bytes(signature, signature + length);
  }

  // Made directly, not opened through a session manager. It is read-only until a test calls
  // SetReadWrite(true), and its handle 0x77 is what the session objects made through it carry.
  CP11Session session_{kSlotId, 0x77};
  bool locked_ = false;
};

// Runs one table of generators through SessionKey. A row that succeeds is checked for value
// length, key type and owning session, a row that fails for leaving the number of objects as it
// was.
TEST_F(SlotKeygenTest, SecretKeysTakeTheirLengthFromTheTemplateOrTheirMechanism) {
  StartToken();
  Connect();
  session_.SetReadWrite(true);
  struct Case {
    CK_MECHANISM_TYPE mechanism;
    CK_ULONG valueLength;  // 0: none asked
    CK_RV rv;
    size_t length;
    CK_KEY_TYPE keyType;
  };
  // In the rows that fail, the last two columns are fillers that are not looked at.
  // CKM_RC4_KEY_GEN shows both ways to a length: 8 bytes when none is asked, 100 when the template
  // says 100.
  const Case cases[] = {
      {CKM_AES_KEY_GEN, 0, CKR_OK, 16, CKK_AES},
      {CKM_AES_KEY_GEN, 32, CKR_OK, 32, CKK_AES},
      {CKM_DES_KEY_GEN, 0, CKR_OK, 8, CKK_DES},
      {CKM_DES3_KEY_GEN, 0, CKR_OK, 24, CKK_DES3},
      {CKM_RC2_KEY_GEN, 0, CKR_OK, 8, CKK_RC2},
      {CKM_RC4_KEY_GEN, 0, CKR_OK, 8, CKK_RC4},
      {CKM_RC4_KEY_GEN, 100, CKR_OK, 100, CKK_RC4},
      {CKM_GENERIC_SECRET_KEY_GEN, 0, CKR_OK, 8, CKK_GENERIC_SECRET},
      {CKM_DES2_KEY_GEN, 0, CKR_ATTRIBUTE_TYPE_INVALID, 0, 0},
      {CKM_RSA_PKCS_KEY_PAIR_GEN, 0, CKR_MECHANISM_INVALID, 0, 0},
      {CKM_AES_ECB, 0, CKR_MECHANISM_INVALID, 0, 0},
      // The plain token has neither vendor cipher.
      {CKM_SCB2_KEY_GEN, 0, CKR_MECHANISM_INVALID, 0, 0},
      {CKM_SSF33_KEY_GEN, 0, CKR_MECHANISM_INVALID, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mechanism);
    // Counted anew for each row, since the keys of the rows that succeeded stay in the slot.
    const size_t before = CountObjects();
    CK_RV rv = CKR_OK;
    const CK_OBJECT_HANDLE handle = SessionKey(c.mechanism, &rv, c.valueLength);
    ASSERT_EQ(c.rv, rv);
    if (rv != CKR_OK) {
      EXPECT_EQ(before, CountObjects());
      continue;
    }
    EXPECT_GE(handle, kFirstSessionObjectHandle);
    EXPECT_EQ(c.length, Attribute(handle, CKA_VALUE).size());
    EXPECT_TRUE(slot_->FindObject(handle)->HasULongValue(CKA_KEY_TYPE, c.keyType));
    // A session object names the session that made it, here 0x77.
    EXPECT_EQ(session_.GetHandle(), slot_->FindObject(handle)->GetSessionHandle());
  }
  // Two keys never share a value.
  CK_RV rv = CKR_OK;
  // Two failed generations would give two empty values, which are equal, so the check would catch
  // that too.
  EXPECT_NE(Attribute(SessionKey(CKM_AES_KEY_GEN, &rv), CKA_VALUE),
            Attribute(SessionKey(CKM_AES_KEY_GEN, &rv), CKA_VALUE));

  CK_OBJECT_HANDLE handle = 0;
  EXPECT_EQ(CKR_ARGUMENTS_BAD, slot_->GenerateKey(nullptr, nullptr, 0, &handle, &session_));
  CK_MECHANISM aes = {CKM_AES_KEY_GEN, nullptr, 0};
  // The empty template is not what is refused here; the missing place for the new handle is.
  EXPECT_EQ(CKR_ARGUMENTS_BAD, slot_->GenerateKey(&aes, nullptr, 0, nullptr, &session_));
}

// Every secret key generator the token lists makes keys of exactly the
// sizes its mechanism information reports: bits for RC2, RC4 and generic
// secrets, bytes for the others.
TEST_F(SlotKeygenTest, EveryGeneratorMakesTheSizesItsInformationReportsAndNoOther) {
  StartToken(true, {"--stand-in-cipher"});
  Connect();
  CTokenBase* device = slot_->GetToken();
  ASSERT_EQ(CKR_OK, device->InitMechanisms());
  CK_ULONG count = 0;
  // The first call, without a buffer, only asks for the number of mechanisms; the second fills the
  // vector sized from it.
  ASSERT_EQ(CKR_OK, device->GetMechanismList(nullptr, &count));
  std::vector<CK_MECHANISM_TYPE> types(count);
  ASSERT_EQ(CKR_OK, device->GetMechanismList(types.data(), &count));
  int generators = 0;
  for (CK_MECHANISM_TYPE type : types) {
    CK_MECHANISM_INFO info;
    ASSERT_EQ(CKR_OK, device->GetMechanismInfo(type, &info));
    // Key pair generators carry CKF_GENERATE_KEY_PAIR instead, so they are passed over here along
    // with the ciphers and digests.
    if ((info.flags & CKF_GENERATE) == 0) continue;
    SCOPED_TRACE(type);
    ++generators;
    // CKA_VALUE_LEN is in bytes throughout, so limits given in bits are divided by 8: a reported
    // 128 becomes a length of 16. For the other generators the unit is 1 and the limit is used as
    // it stands.
    const bool bits = type == CKM_RC2_KEY_GEN || type == CKM_RC4_KEY_GEN ||
                      type == CKM_GENERIC_SECRET_KEY_GEN;
    const CK_ULONG unit = bits ? 8 : 1;
    // A limit that is no whole number of bytes would be rounded down by the division below, and
    // the wrong length would be tested.
    ASSERT_EQ(0u, info.ulMinKeySize % unit);
    ASSERT_EQ(0u, info.ulMaxKeySize % unit);
    const CK_ULONG smallest = info.ulMinKeySize / unit, largest = info.ulMaxKeySize / unit;
    // A length of 0 would make SessionKey leave the length out, and the default would be tested
    // instead of the limit.
    ASSERT_GT(smallest, 0u);
    CK_RV rv = CKR_OK;
    // Only the two ends are tried, as a length between them need not be allowed: AES refuses 20
    // although it lies between 16 and 32.
    for (CK_ULONG length : {smallest, largest}) {
      const CK_OBJECT_HANDLE key = SessionKey(type, &rv, length, false);
      ASSERT_EQ(CKR_OK, rv) << length;
      EXPECT_EQ(length, Attribute(key, CKA_VALUE).size());
    }
    // With a smallest size of 1 the length below it would be 0, which SessionKey takes as no
    // length asked.
    if (smallest > 1) {
      EXPECT_EQ(0u, SessionKey(type, &rv, smallest - 1, false));
      EXPECT_EQ(CKR_KEY_SIZE_RANGE, rv);
    }
    EXPECT_EQ(0u, SessionKey(type, &rv, largest + 1, false));
    EXPECT_EQ(CKR_KEY_SIZE_RANGE, rv);
  }
  // Six are the generators of the plain token that succeed in the test above; the option given to
  // the token adds those of the two vendor ciphers.
  EXPECT_EQ(8, generators);
  // AES keys are of 16, 24 or 32 bytes.
  CK_RV rv = CKR_OK;
  // Both lengths lie within the reported limits, so the refusal of 20 shows a check beyond the
  // smallest and largest size.
  EXPECT_NE(0u, SessionKey(CKM_AES_KEY_GEN, &rv, 24, false));
  EXPECT_EQ(0u, SessionKey(CKM_AES_KEY_GEN, &rv, 20, false));
  EXPECT_EQ(CKR_KEY_SIZE_RANGE, rv);
}

// Goes from no login to a login and from a read-only to a read-write session, so that each refusal
// has one cause and the same call succeeds once that cause is gone.
TEST_F(SlotKeygenTest, APrivateSecretKeyNeedsTheUserAndATokenKeyAWritableSession) {
  StartToken();
  Connect(false);
  const size_t before = CountObjects();
  CK_RV rv = CKR_OK;
  EXPECT_EQ(0u, SessionKey(CKM_AES_KEY_GEN, &rv));
  EXPECT_EQ(CKR_USER_NOT_LOGGED_IN, rv);
  EXPECT_EQ(before, CountObjects());
  // The same request with CKA_PRIVATE false needs no login.
  EXPECT_NE(0u, SessionKey(CKM_AES_KEY_GEN, &rv, 0, false));
  EXPECT_EQ(CKR_OK, rv);

  const unsigned char pin[] = "12345678";
  ASSERT_EQ(CKR_OK, slot_->LoginWithPin(CKU_USER, pin, 8));
  CK_MECHANISM aes = {CKM_AES_KEY_GEN, nullptr, 0};
  // CKA_PRIVATE is left out on purpose: the handle range checked below shows that the key becomes
  // private by default.
  CK_ATTRIBUTE onToken[] = {{CKA_TOKEN, &kTrue, 1}};
  CK_OBJECT_HANDLE handle = 0;
  // The user is logged in by now, so the read-only session alone is the reason, and the handle
  // stays 0.
  EXPECT_EQ(CKR_SESSION_READ_ONLY, slot_->GenerateKey(&aes, onToken, 1, &handle, &session_));
  EXPECT_EQ(0u, handle);
  session_.SetReadWrite(true);
  ASSERT_EQ(CKR_OK, slot_->GenerateKey(&aes, onToken, 1, &handle, &session_));
  // A private token object, in the store's records.
  EXPECT_GT(handle, 0x8000u);
  // Private token objects have handles from 0x8001 to 0xFFFF; the public ones, as the key pair
  // test shows, stay at or below 0x8000.
  EXPECT_LE(handle, 0xFFFFu);
  const CP11ObjBase* key = slot_->FindObject(handle);
  ASSERT_NE(nullptr, key);
  EXPECT_NE(nullptr, key->GetPath());
}

// Whatever length is asked, only the first 16 bytes of an SCB2 key are random: 32 gives 16 zeros
// at the end, 24 gives 8 and 16 gives none. An SSF33 key has 16 bytes by default.
TEST_F(SlotKeygenTest, VendorCipherKeysHaveTheLengthAskedAndAnScb2KeyEndsInZeros) {
  StartToken(true, {"--stand-in-cipher"});
  Connect();
  CK_RV rv = CKR_OK;
  const Bytes full = Attribute(SessionKey(CKM_SCB2_KEY_GEN, &rv), CKA_VALUE);
  ASSERT_EQ(CKR_OK, rv);
  ASSERT_EQ(32u, full.size());
  EXPECT_EQ(Bytes(16, 0), Bytes(full.begin() + 16, full.end()));
  EXPECT_NE(Bytes(16, 0), Bytes(full.begin(), full.begin() + 16));
  // Shorter values: only the zero bytes the value has.
  const Bytes partial = Attribute(SessionKey(CKM_SCB2_KEY_GEN, &rv, 24), CKA_VALUE);
  ASSERT_EQ(24u, partial.size());
  EXPECT_EQ(Bytes(8, 0), Bytes(partial.begin() + 16, partial.end()));
  const CK_OBJECT_HANDLE shortKey = SessionKey(CKM_SCB2_KEY_GEN, &rv, 16);
  const Bytes random = Attribute(shortKey, CKA_VALUE);
  ASSERT_EQ(16u, random.size());
  EXPECT_NE(Bytes(16, 0), random);
  EXPECT_EQ(16u, Attribute(SessionKey(CKM_SSF33_KEY_GEN, &rv), CKA_VALUE).size());

  // The 16-byte key is the random half of a whole one: the token's cipher
  // (here its stand-in, AES-256) takes it followed by 16 zeros.
  CK_MECHANISM ecb = {CKM_SCB2_ECB, nullptr, 0};
  ASSERT_EQ(CKR_OK, session_.EncryptInit(&ecb, shortKey));
  const Bytes data(32, 0x42);
  unsigned char out[32];
  CK_ULONG outLength = sizeof out;
  ASSERT_EQ(CKR_OK, session_.Encrypt(kSlotId, data.data(), data.size(), out, &outLength));
  // Rebuilds the key the cipher should have used, the 16 random bytes followed by 16 zeros, so
  // that OpenSSL can encrypt the same two blocks for comparison.
  Bytes whole = random;
  whole.resize(32, 0);
  EXPECT_EQ(OpenSslCipher("AES-256-ECB", whole, {}, data, true, false), Bytes(out, out + outLength));
}

TEST_F(SlotKeygenTest, APairAskedOnTheTokenLivesInOneKeyPlaceAndSignsForOpenSsl) {
  StartToken();
  Connect();
  session_.SetReadWrite(true);
  CK_MECHANISM mechanism = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  CK_ULONG bits = 1024;
  CK_ATTRIBUTE publicTemplate[] = {{CKA_TOKEN, &kTrue, 1}, {CKA_MODULUS_BITS, &bits, sizeof bits}};
  // The private half asks for a session object; it goes to the token too.
  CK_ATTRIBUTE privateTemplate[] = {{CKA_TOKEN, &kFalse, 1}};
  CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
  ASSERT_EQ(CKR_OK, slot_->GenerateKeyPair(&mechanism, publicTemplate, 2, privateTemplate, 1,
                                           &publicKey, &privateKey, &session_));
  // The casts give null both for a handle that finds nothing and for an object of another class,
  // so the two assertions below cover both.
  auto* pub = dynamic_cast<CP11Obj_RSAPubKey*>(slot_->FindObject(publicKey));
  auto* prv = dynamic_cast<CP11Obj_RSAPrvKey*>(slot_->FindObject(privateKey));
  ASSERT_NE(nullptr, pub);
  ASSERT_NE(nullptr, prv);
  EXPECT_TRUE(pub->IsTokenObject());
  EXPECT_TRUE(prv->IsTokenObject());
  EXPECT_LE(publicKey, 0x8000u);
  EXPECT_GT(privateKey, 0x8000u);
  const uint8_t index = pub->GetKeyIndex();
  EXPECT_EQ(index, prv->GetKeyIndex());
  EXPECT_EQ(Bytes{index}, Attribute(privateKey, CKA_KEY_INDEX));
  EXPECT_EQ(Bytes{CK_TRUE}, Attribute(privateKey, CKA_LOCAL));
  EXPECT_EQ(Attribute(publicKey, CKA_CONTAINER_NAME), Attribute(privateKey, CKA_CONTAINER_NAME));
  EXPECT_NE(nullptr, slot_->FindContainerOfObject(privateKey));

  // The numbers are the token's own for that key place.
  unsigned char n[256], e[8];
  // The lengths go in as the sizes of the buffers and come back as the sizes of the numbers; a
  // modulus of 1024 bits comes back as 128 bytes.
  CK_ULONG nLength = sizeof n, eLength = sizeof e;
  ASSERT_EQ(CKR_OK, slot_->GetToken()->ReadRsaPublicKey(index, n, &nLength, e, &eLength, 0));
  const Bytes modulus(n, n + nLength), exponent(e, e + eLength);
  EXPECT_EQ(128u, modulus.size());
  EXPECT_EQ(modulus, Attribute(publicKey, CKA_MODULUS));
  EXPECT_EQ(modulus, Attribute(privateKey, CKA_MODULUS));
  EXPECT_EQ(exponent, Attribute(privateKey, CKA_PUBLIC_EXPONENT));
  // The default container name: the SHA-1 of the modulus, then its zero.
  const Bytes name = Attribute(publicKey, CKA_CONTAINER_NAME);
  // The name has 41 bytes: the 20 bytes of the digest as 40 hex digits, and the zero. The zero is
  // built with a count because a literal would end before it.
  EXPECT_EQ(OpenSslSha1Hex(modulus) + std::string(1, '\0'), std::string(name.begin(), name.end()));

  const Bytes message = {'o', 'n', 'e'};
  // OpenSSL checks the signature against the numbers read from the token, so the private object is
  // shown to use the key of that very key place.
  EXPECT_TRUE(OpenSslVerifyPkcs1(modulus, exponent, "SHA256", message,
                                 Signature(CKM_SHA256_RSA_PKCS, privateKey, message)));

  // The next pair takes the next key place.
  CK_OBJECT_HANDLE second[2] = {0, 0};
  // The public template serves for the private half too, with a count of 1, so only its CKA_TOKEN
  // entry is seen.
  ASSERT_EQ(CKR_OK, slot_->GenerateKeyPair(&mechanism, publicTemplate, 2, publicTemplate, 1,
                                           &second[0], &second[1], &session_));
  EXPECT_NE(index, dynamic_cast<CP11AsymKeyObj*>(slot_->FindObject(second[0]))->GetKeyIndex());
}

TEST_F(SlotKeygenTest, APairOfSessionKeysIsMadeOnTheHostWithExponent65537) {
  StartToken();
  Connect();
  session_.SetReadWrite(true);
  CK_MECHANISM mechanism = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  CK_ULONG bits = 1024;
  // The template asks for exponent 3, yet the pair gets 65537, the bytes 1, 0, 1 checked below:
  // the request is neither followed nor refused.
  unsigned char three = 3;
  CK_ATTRIBUTE publicTemplate[] = {{CKA_TOKEN, &kFalse, 1},
                                   {CKA_MODULUS_BITS, &bits, sizeof bits},
                                   {CKA_PUBLIC_EXPONENT, &three, 1}};
  CK_ATTRIBUTE privateTemplate[] = {{CKA_TOKEN, &kFalse, 1}};
  const std::string journalBefore = token_.Control("journal");
  CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
  ASSERT_EQ(CKR_OK, slot_->GenerateKeyPair(&mechanism, publicTemplate, 3, privateTemplate, 1,
                                           &publicKey, &privateKey, &session_));
  // The private half enters first; the token is not asked.
  EXPECT_EQ(kFirstSessionObjectHandle, privateKey);
  // The two handles are known in advance because the slot is new and no session object was made in
  // it before.
  EXPECT_EQ(kFirstSessionObjectHandle + 1, publicKey);
  EXPECT_EQ("ok", token_.Control("journal"));
  const Bytes modulus = Attribute(publicKey, CKA_MODULUS);
  EXPECT_EQ(128u, modulus.size());
  EXPECT_EQ((Bytes{1, 0, 1}), Attribute(publicKey, CKA_PUBLIC_EXPONENT));
  EXPECT_EQ(modulus, Attribute(privateKey, CKA_MODULUS));
  EXPECT_FALSE(slot_->FindObject(privateKey)->IsTokenObject());
  EXPECT_EQ(session_.GetHandle(), slot_->FindObject(privateKey)->GetSessionHandle());

  const Bytes message = {'t', 'w', 'o'};
  EXPECT_TRUE(OpenSslVerifyPkcs1(modulus, Bytes{1, 0, 1}, "SHA1", message,
                                 Signature(CKM_SHA1_RSA_PKCS, privateKey, message)));
}

TEST_F(SlotKeygenTest, APairWithoutItsSizeOrWithoutAFreeKeyPlaceLeavesNothingBehind) {
  TokenImage image = FormattedImage();
  image.header[96] = 2;  // two key places
  StartToken(true, {}, image);
  Connect();
  session_.SetReadWrite(true);
  CK_MECHANISM mechanism = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  CK_ULONG bits = 1024;
  // Four bytes where a CK_ULONG is expected, which is eight bytes wide on 64-bit Linux and macOS.
  // The value itself is fine, so only the length of the attribute can be the reason for the
  // refusal.
  uint32_t narrowBits = 1024;
  CK_ATTRIBUTE sized[] = {{CKA_TOKEN, &kTrue, 1}, {CKA_MODULUS_BITS, &bits, sizeof bits}};
  CK_ATTRIBUTE unsized[] = {{CKA_TOKEN, &kTrue, 1}};
  CK_ATTRIBUTE narrow[] = {{CKA_TOKEN, &kTrue, 1}, {CKA_MODULUS_BITS, &narrowBits, 4}};
  CK_OBJECT_HANDLE handles[2] = {0, 0};
  const size_t before = CountObjects();
  EXPECT_EQ(CKR_TEMPLATE_INCONSISTENT,
            slot_->GenerateKeyPair(&mechanism, unsized, 1, unsized, 1, &handles[0], &handles[1],
                                   &session_));
  EXPECT_EQ(CKR_TEMPLATE_INCONSISTENT,
            slot_->GenerateKeyPair(&mechanism, narrow, 2, unsized, 1, &handles[0], &handles[1],
                                   &session_));
  EXPECT_EQ(before, CountObjects());
  // Two pairs take both key places, so the next request finds none.
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(CKR_OK, slot_->GenerateKeyPair(&mechanism, sized, 2, unsized, 1, &handles[0],
                                             &handles[1], &session_));
  }
  const size_t full = CountObjects();
  // A marker that no call here hands out, to show that a failed generation writes to neither
  // handle.
  handles[0] = handles[1] = 77;
  EXPECT_EQ(CKR_DEVICE_MEMORY, slot_->GenerateKeyPair(&mechanism, sized, 2, unsized, 1,
                                                      &handles[0], &handles[1], &session_));
  EXPECT_EQ(full, CountObjects());
  EXPECT_EQ(77u, handles[0]);
  EXPECT_EQ(77u, handles[1]);
  // All key places are still taken, so this error rather than CKR_DEVICE_MEMORY shows that the
  // arguments are checked before a place is looked for.
  EXPECT_EQ(CKR_ARGUMENTS_BAD, slot_->GenerateKeyPair(&mechanism, sized, 2, unsized, 1, nullptr,
                                                      &handles[1], &session_));
}

// Puts key objects straight into the slot instead of generating pairs, so that the search for a
// free place can be tried with gaps, with a full token and with an index out of range.
TEST_F(SlotKeygenTest, TheFreeKeyPlaceIsTheLowestNoTokenKeyNames) {
  TokenImage image = FormattedImage();
  image.header[96] = 4;  // four key places
  StartToken(true, {}, image);
  Connect();
  struct Case {
    std::vector<uint8_t> used;
    CK_RV rv;
    uint8_t index;
  };
  // With 0, 1 and 3 taken the lowest gap is 2; with 1 and 2 taken it is 0. When all four are taken
  // the index keeps its starting value 0xEE.
  const Case cases[] = {
      {{}, CKR_OK, 0},
      {{0, 1, 3}, CKR_OK, 2},
      {{1, 2}, CKR_OK, 0},
      // A key index beyond the places names none of them.
      {{0, 1, 2, 200}, CKR_OK, 3},
      {{0, 1, 2, 3}, CKR_DEVICE_MEMORY, 0xEE},
  };
  // Counts on over all cases, so no two keys of this test share a handle.
  CK_OBJECT_HANDLE nextHandle = 0x100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.used.size());
    // Token keys of both classes; the key type is not asked.
    std::vector<CK_OBJECT_HANDLE> added;
    for (size_t i = 0; i < c.used.size(); ++i) {
      std::unique_ptr<CP11AsymKeyObj> key;
      // Public and private keys take turns: for 0, 1 and 3 the keys of places 0 and 3 are public
      // and that of place 1 is private. Each alone is enough to mark its place as used.
      if (i % 2 == 0) {
        key.reset(new CP11Obj_RSAPubKey(kSlotId, c.used[i]));
      } else {
        key.reset(new CP11Obj_RSAPrvKey(kSlotId, c.used[i]));
      }
      ASSERT_EQ(CKR_OK, key->ApplyDefaultTemplate());
      CK_KEY_TYPE sm2 = CKK_SM2;
      CK_ATTRIBUTE entries[] = {{CKA_TOKEN, &kTrue, 1}, {CKA_KEY_TYPE, &sm2, sizeof sm2}};
      // Comes after the default template so that its entries win. CKA_TOKEN must be true here, as
      // the search is about keys on the token.
      ASSERT_EQ(CKR_OK, key->UpdateAttributes(entries, 2));
      ASSERT_EQ(CKR_OK, key->SetHandle(nextHandle));
      added.push_back(nextHandle++);
      // The slot takes over the object, so the handle was noted before, for the removal at the end
      // of the case.
      ASSERT_TRUE(slot_->AddObject(key.release()));
    }
    uint8_t index = 0xEE;
    EXPECT_EQ(c.rv, slot_->FindFreeKeyIndex(&index));
    EXPECT_EQ(c.index, index);
    // Empties the places again, since a key left over would count as used in the next case.
    for (CK_OBJECT_HANDLE handle : added) slot_->EraseObject(handle);
  }

  // A token object without a class cannot be told apart from a key.
  std::unique_ptr<CP11ObjBase> bare(new CP11ObjBase(kSlotId));
  CK_ATTRIBUTE token[] = {{CKA_TOKEN, &kTrue, 1}};
  ASSERT_EQ(CKR_OK, bare->AddAttributes(token, 1));
  ASSERT_EQ(CKR_OK, bare->SetHandle(0x200));
  ASSERT_TRUE(slot_->AddObject(bare.release()));
  uint8_t index = 0xEE;
  // All four places are free by now, yet the search fails instead of passing over the object, and
  // it leaves the index untouched.
  EXPECT_EQ(CKR_TEMPLATE_INCONSISTENT, slot_->FindFreeKeyIndex(&index));
  EXPECT_EQ(0xEE, index);
}

}  // namespace
