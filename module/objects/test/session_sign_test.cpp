/*
 * Drives the digest, sign, sign-recover, verify and verify-recover calls of one session on a fake
 * slot, and checks the answers against OpenSSL, published digests and what the fake token
 * recorded. The base fixture puts a software RSA key pair and an AES key on the slot. Derived
 * fixtures put a token-held RSA or SM2 key there instead, with a canned token signature. An
 * operation runs from its Init call until it answers or fails; size queries and short buffers
 * leave it running. Tests therefore pair a result code with GetOperations() or a follow-up call
 * that shows whether the operation ended.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "digest_info.h"
#include "digest_test_seams.h"
#include "session_fixture.h"

namespace {

// The length comes from strlen, so the bytes carry no terminator and stop at the first NUL in the
// literal. Text("abc") is three bytes, which the comparisons with known digests of "abc" depend
// on.
Bytes Text(const char* text) { return Bytes(text, text + strlen(text)); }

// Byte i is start + 13 * i modulo 256, so Sequence(3, 5) gives 5, 18, 31. Because 13 is odd the
// pattern repeats only after 256 bytes, and a part hashed twice, dropped or shifted changes the
// message. A start of 1 also keeps the first byte from being zero, which the raw recover test
// needs.
Bytes Sequence(size_t length, unsigned char start = 0) {
  Bytes out(length);
  for (size_t i = 0; i < length; ++i) out[i] = static_cast<unsigned char>(start + 13 * i);
  return out;
}

// Reads two digits per byte; writing the bound as i + 1 keeps an empty string from underflowing,
// and a last odd digit is dropped silently. A pair that does not begin with a hex digit makes
// std::stoul throw, which fails the test.
Bytes Hex(const std::string& text) {
  Bytes out;
  for (size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<unsigned char>(std::stoul(text.substr(i, 2), nullptr, 16)));
  return out;
}

// The derived fixtures and the tests find their keys through these handles. SessionTokenSignTest
// reuses kPrivate for its token key, so helpers that sign with kPrivate work unchanged in both
// fixtures.
constexpr CK_OBJECT_HANDLE kPrivate = 0x60000001;
constexpr CK_OBJECT_HANDLE kPublic = 0x60000002;
constexpr CK_OBJECT_HANDLE kAes = 0x60000003;

// Puts a matching RSA pair and an AES key on the slot, with the user logged in. The private key
// takes the default arguments of AddPrivateKey: a session object without a token key index, so its
// signatures are computed in software and can be compared with OpenSSL's.
class SessionSignTest : public SessionTest {
 protected:
  void SetUp() override {
    AddPrivateKey(kPrivate, key_);
    AddPublicKey(kPublic, key_);
    AddSecretKey<CAESKeyObj>(kAes, Bytes(16, 0x42));
    // The login state matters when a private key is used, not when the operation starts: without
    // it SignInit still succeeds and the next call answers CKR_USER_NOT_LOGGED_IN, as
    // SigningRefusalsAndTheLoginRule shows.
    slot_.userLoggedIn = true;
  }

  // Leaves an encryption running in the session so that a signing or a digest can be started
  // beside it. The mechanism is a local that dies on return, so the session must not depend on
  // this pointer after EncryptInit.
  CK_RV StartEncryption() {
    CK_MECHANISM ecb = Mechanism(CKM_AES_ECB);
    return session_.EncryptInit(&ecb, kAes);
  }
  // The counterpart for verification: a running decryption beside which verify operations and
  // digests are started.
  CK_RV StartDecryption() {
    CK_MECHANISM ecb = Mechanism(CKM_AES_ECB);
    return session_.DecryptInit(&ecb, kAes);
  }

  // Signs in one part with the usual two calls, a size query with a null buffer and then the
  // signature itself, so it also proves that the query keeps the operation alive. SignInit must
  // have succeeded before. On failure the result is empty and rv holds the code of whichever call
  // failed; the last argument of Sign stays true in both.
  Bytes SignAll(const Bytes& message, CK_RV* rv) {
    CK_ULONG length = 0;
    *rv = session_.Sign(kSessionSlot, message.data(), message.size(), nullptr, &length, true);
    if (*rv != CKR_OK) return {};
    Bytes out(length);
    *rv = session_.Sign(kSessionSlot, message.data(), message.size(), out.data(), &length, true);
    // The second call may write fewer bytes than the query announced, so the buffer is cut to the
    // length reported last. A failure drops the contents altogether and no half-written signature
    // is compared.
    out.resize(*rv == CKR_OK ? length : 0);
    return out;
  }

  // Ends a multi-part signing without a size query: 256 bytes is twice the 128 a 1024-bit key
  // produces. A failure gives an empty result, so callers look at rv to tell why.
  Bytes SignFinal(CK_RV* rv) {
    Bytes out(256);
    CK_ULONG length = out.size();
    *rv = session_.SignFinal(out.data(), &length);
    out.resize(*rv == CKR_OK ? length : 0);
    return out;
  }

  // Refers to the one key generated per test program, a function-local static that outlives the
  // fixtures. Its 1024 bits explain the sizes used below: signatures have 128 bytes, and PKCS#1
  // data at most 128 - 11 = 117.
  const RsaKeyFixture& key_ = SharedRsaKey();
};

// --- digests ---------------------------------------------------------------

struct DigestCase {
  const char* name;
  CK_MECHANISM_TYPE mechanism;
  const char* openssl;  // null: MD2, which OpenSSL does not offer here
  // The digest size in bytes, which is both the expected answer to a size query and the room given
  // to the real call.
  CK_ULONG length;
};

const DigestCase kDigestCases[] = {
    {"Md2", CKM_MD2, nullptr, 16},        {"Md5", CKM_MD5, "MD5", 16},
    {"Sha1", CKM_SHA_1, "SHA1", 20},      {"Sha224", CKM_SHA224, "SHA224", 28},
    {"Sha256", CKM_SHA256, "SHA256", 32}, {"Sha384", CKM_SHA384, "SHA384", 48},
    {"Sha512", CKM_SHA512, "SHA512", 64},
};

class SessionDigestTable : public SessionSignTest,
                           public ::testing::WithParamInterface<DigestCase> {};

// One operation takes a size query, a short buffer and the real call in turn. If either of the
// first two ended it, the third would find no operation. The message is passed whole each time, so
// the earlier calls must not have hashed it already either.
TEST_P(SessionDigestTable, SingleAndMultiPartAgreeWithOpenSsl) {
  const DigestCase& row = GetParam();
  const Bytes message = Sequence(300, 5);
  const Bytes expected = row.openssl != nullptr ? OpenSslDigest(row.openssl, message)
                                                : Bytes();
  CK_MECHANISM mechanism = Mechanism(row.mechanism);

  ASSERT_EQ(session_.DigestInit(&mechanism), CKR_OK);
  Bytes single(row.length);
  CK_ULONG length = 0;
  EXPECT_EQ(session_.Digest(message.data(), message.size(), nullptr, &length), CKR_OK);
  EXPECT_EQ(length, row.length);
  // One byte too few is the tightest refusal. The refused call must also store the needed size in
  // length, because the next call passes that variable on unchanged.
  length = row.length - 1;
  EXPECT_EQ(session_.Digest(message.data(), message.size(), single.data(), &length),
            CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, row.length);
  ASSERT_EQ(session_.Digest(message.data(), message.size(), single.data(), &length), CKR_OK);
  EXPECT_EQ(session_.GetOperations(), 0u);

  ASSERT_EQ(session_.DigestInit(&mechanism), CKR_OK);
  for (size_t offset : {size_t{0}, size_t{1}, size_t{64}, size_t{200}}) {
    // The parts are [0,1), [1,64), [64,200) and [200,300), so 1, 63, 136 and 100 bytes. The first
    // two together fill exactly one 64-byte block, and the third runs across block boundaries,
    // which exercises the buffering of incomplete blocks.
    const size_t end = offset == 200 ? message.size() : (offset == 0 ? 1 : offset == 1 ? 64 : 200);
    ASSERT_EQ(session_.DigestUpdate(message.data() + offset, end - offset), CKR_OK);
  }
  Bytes multi(row.length);
  length = 0;
  EXPECT_EQ(session_.DigestFinal(nullptr, &length), CKR_OK);
  // Again the refusal has to replace the 1 by the digest size: the call after it relies on that
  // value and would otherwise be refused as well.
  length = 1;
  EXPECT_EQ(session_.DigestFinal(multi.data(), &length), CKR_BUFFER_TOO_SMALL);
  ASSERT_EQ(session_.DigestFinal(multi.data(), &length), CKR_OK);
  // Must come before the MD2 branch, which overwrites single with the digest of another message.
  EXPECT_EQ(multi, single);
  if (row.openssl != nullptr) {
    EXPECT_EQ(single, expected);
  } else {
    // RFC 1319's value for "abc".
    ASSERT_EQ(session_.DigestInit(&mechanism), CKR_OK);
    // With no OpenSSL reference for MD2, the agreement of single and multi-part results would not
    // reveal an error common to both, so a published value is checked as well.
    const Bytes abc = Text("abc");
    length = 16;
    ASSERT_EQ(session_.Digest(abc.data(), 3, single.data(), &length), CKR_OK);
    EXPECT_EQ(single, Hex("da853b0d3f88d99b30283a69e6ded6bb"));
  }
}

INSTANTIATE_TEST_SUITE_P(Digests, SessionDigestTable, ::testing::ValuesIn(kDigestCases),
                         [](const ::testing::TestParamInfo<DigestCase>& info) {
                           // GoogleTest accepts only unique names of letters, digits and
                           // underscores here, so a new row needs a name of that form.
                           return std::string(info.param.name);
                         });

// Follows the operation through its refusals. A start with a mechanism that is no digest leaves
// nothing running, so DigestFinal finds no operation. A second DigestInit is refused without
// ending the first, and a null part with a length of 4 does end it, as the last update shows.
TEST_F(SessionSignTest, DigestRefusalsAndEnd) {
  CK_MECHANISM rc4 = Mechanism(CKM_RC4);
  EXPECT_EQ(session_.DigestInit(&rc4), CKR_MECHANISM_INVALID);
  Bytes out(64);
  CK_ULONG length = out.size();
  EXPECT_EQ(session_.DigestFinal(out.data(), &length), CKR_OPERATION_NOT_INITIALIZED);
  CK_MECHANISM sha = Mechanism(CKM_SHA256);
  ASSERT_EQ(session_.DigestInit(&sha), CKR_OK);
  EXPECT_EQ(session_.DigestInit(&sha), CKR_OPERATION_ACTIVE);
  EXPECT_EQ(session_.DigestUpdate(nullptr, 4), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(session_.DigestUpdate(out.data(), 4), CKR_OPERATION_NOT_INITIALIZED);
}

// A session keeps a finished digest's object for the next digest of the
// same algorithm: nothing of an earlier message, finished or abandoned,
// may reach a later digest, whatever algorithm ran in between.
TEST_F(SessionSignTest, ADigestAfterFinishedAndAbandonedDigestsHashesOnlyItsOwnMessage) {
  const Bytes abc = Text("abc");
  const Bytes sha256Abc =
      Hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  CK_MECHANISM sha256 = Mechanism(CKM_SHA256);
  CK_MECHANISM sha1 = Mechanism(CKM_SHA_1);
  const Bytes filler = Sequence(100, 3);
  Bytes out(32);
  CK_ULONG length = out.size();
  // Runs a complete single-part digest in the shared out buffer. Length has to be reset first:
  // after a SHA-1 digest it holds 20, too little for the 32 bytes of SHA-256. The checks are
  // EXPECTs, so a mismatch in one round does not stop the later ones.
  const auto digestAbc = [&]() {
    EXPECT_EQ(session_.DigestInit(&sha256), CKR_OK);
    length = out.size();
    EXPECT_EQ(session_.Digest(abc.data(), abc.size(), out.data(), &length), CKR_OK);
    EXPECT_EQ(out, sha256Abc);
  };

  // The same algorithm and another one in between, each finished by
  // DigestFinal after parts of another message, then abandoned with parts
  // hashed (a refused update ends it).
  for (CK_MECHANISM* between : {&sha256, &sha1}) {
    ASSERT_EQ(session_.DigestInit(between), CKR_OK);
    ASSERT_EQ(session_.DigestUpdate(filler.data(), filler.size()), CKR_OK);
    length = out.size();
    ASSERT_EQ(session_.DigestFinal(out.data(), &length), CKR_OK);
    digestAbc();
    ASSERT_EQ(session_.DigestInit(between), CKR_OK);
    ASSERT_EQ(session_.DigestUpdate(filler.data(), filler.size()), CKR_OK);
    // A null pointer with a nonzero length ends the digest after 100 filler bytes were already
    // hashed. That leaves a used, never finalized hash state behind, and digestAbc must not pick
    // it up.
    EXPECT_EQ(session_.DigestUpdate(nullptr, 4), CKR_ARGUMENTS_BAD);
    digestAbc();
  }
  // A size query and a short buffer leave the digest running on its message.
  ASSERT_EQ(session_.DigestInit(&sha256), CKR_OK);
  length = 1;
  // The full message goes in twice. Had the refused call already fed it to the hash, the second
  // call would answer the digest of "abcabc".
  EXPECT_EQ(session_.Digest(abc.data(), abc.size(), out.data(), &length), CKR_BUFFER_TOO_SMALL);
  ASSERT_EQ(session_.Digest(abc.data(), abc.size(), out.data(), &length), CKR_OK);
  EXPECT_EQ(out, sha256Abc);
  EXPECT_EQ(session_.GetOperations(), 0u);
}

// --- digest beside multi-part signing and verification ---------------------

// Each operation hashes into its own state: a digest started beside a
// running multi-part signing neither disturbs nor replaces its hash, and a
// shorter buffer never receives a longer digest.
TEST_F(SessionSignTest, DigestBesideMultiPartSigningKeepsBothHashes) {
  const Bytes first = Text("first part, "), second = Text("second part");
  Bytes message = first;
  message.insert(message.end(), second.begin(), second.end());

  ASSERT_EQ(StartEncryption(), CKR_OK);
  CK_MECHANISM sha256Rsa = Mechanism(CKM_SHA256_RSA_PKCS);
  ASSERT_EQ(session_.SignInit(kSessionSlot, &sha256Rsa, kPrivate), CKR_OK);
  ASSERT_EQ(session_.SignUpdate(first.data(), first.size()), CKR_OK);
  CK_MECHANISM sha1 = Mechanism(CKM_SHA_1);
  ASSERT_EQ(session_.DigestInit(&sha1), CKR_OK);
  ASSERT_EQ(session_.DigestUpdate(second.data(), second.size()), CKR_OK);
  ASSERT_EQ(session_.SignUpdate(second.data(), second.size()), CKR_OK);

  // The buffer has one byte more than the 20 announced. That byte keeps 0xEE unless the session
  // writes a longer hash, such as the 32 bytes of the SHA-256 running beside it.
  Bytes digest(21, 0xEE);
  CK_ULONG length = 20;
  ASSERT_EQ(session_.DigestFinal(digest.data(), &length), CKR_OK);
  EXPECT_EQ(length, 20u);
  EXPECT_EQ(Bytes(digest.begin(), digest.begin() + 20), OpenSslDigest("SHA1", second));
  EXPECT_EQ(digest[20], 0xEE);
  CK_RV rv = CKR_OK;
  const Bytes signature = SignFinal(&rv);
  ASSERT_EQ(rv, CKR_OK);
  EXPECT_TRUE(OpenSslVerifyDigest(key_, "SHA256", message, signature));

  // A digest started first, a signing with a shorter hash after it.
  CK_MECHANISM sha512 = Mechanism(CKM_SHA512);
  CK_MECHANISM sha1Rsa = Mechanism(CKM_SHA1_RSA_PKCS);
  ASSERT_EQ(StartEncryption(), CKR_OK);
  // The order and the sizes are now reversed: the 64-byte digest starts first and the signing with
  // a 20-byte hash follows. The signing finishes first, and its end must leave the SHA-512 state
  // usable for the DigestFinal below.
  ASSERT_EQ(session_.DigestInit(&sha512), CKR_OK);
  ASSERT_EQ(session_.SignInit(kSessionSlot, &sha1Rsa, kPrivate), CKR_OK);
  ASSERT_EQ(session_.DigestUpdate(first.data(), first.size()), CKR_OK);
  ASSERT_EQ(session_.SignUpdate(message.data(), message.size()), CKR_OK);
  const Bytes signature1 = SignFinal(&rv);
  ASSERT_EQ(rv, CKR_OK);
  EXPECT_TRUE(OpenSslVerifyDigest(key_, "SHA1", message, signature1));
  Bytes digest512(64);
  length = 64;
  ASSERT_EQ(session_.DigestFinal(digest512.data(), &length), CKR_OK);
  EXPECT_EQ(digest512, OpenSslDigest("SHA512", first));
}

// The verification takes 70 and 80 bytes of the message, and in between the digest takes the first
// 3. VerifyFinal comes before DigestFinal, so ending one operation must neither end the other nor
// disturb its hash.
TEST_F(SessionSignTest, DigestBesideMultiPartVerificationKeepsBothHashes) {
  const Bytes message = Sequence(150, 2);
  const Bytes signature = OpenSslSign(key_, "SHA256", message);
  ASSERT_EQ(StartDecryption(), CKR_OK);
  CK_MECHANISM sha384 = Mechanism(CKM_SHA384);
  ASSERT_EQ(session_.DigestInit(&sha384), CKR_OK);
  CK_MECHANISM sha256Rsa = Mechanism(CKM_SHA256_RSA_PKCS);
  ASSERT_EQ(session_.VerifyInit(kSessionSlot, &sha256Rsa, kPublic), CKR_OK);
  ASSERT_EQ(session_.VerifyUpdate(message.data(), 70), CKR_OK);
  ASSERT_EQ(session_.DigestUpdate(message.data(), 3), CKR_OK);
  ASSERT_EQ(session_.VerifyUpdate(message.data() + 70, 80), CKR_OK);
  EXPECT_EQ(session_.VerifyFinal(signature.data(), signature.size()), CKR_OK);
  Bytes digest(48);
  CK_ULONG length = 48;
  ASSERT_EQ(session_.DigestFinal(digest.data(), &length), CKR_OK);
  EXPECT_EQ(digest, OpenSslDigest("SHA384", Bytes(message.begin(), message.begin() + 3)));
}

// A final call with no update signs and verifies the empty message.
TEST_F(SessionSignTest, FinalWithoutUpdateServesTheEmptyMessage) {
  CK_MECHANISM sha256Rsa = Mechanism(CKM_SHA256_RSA_PKCS);
  ASSERT_EQ(session_.SignInit(kSessionSlot, &sha256Rsa, kPrivate), CKR_OK);
  CK_RV rv = CKR_OK;
  const Bytes signature = SignFinal(&rv);
  ASSERT_EQ(rv, CKR_OK);
  EXPECT_TRUE(OpenSslVerifyDigest(key_, "SHA256", Bytes(), signature));

  ASSERT_EQ(session_.VerifyInit(kSessionSlot, &sha256Rsa, kPublic), CKR_OK);
  EXPECT_EQ(session_.VerifyFinal(signature.data(), signature.size()), CKR_OK);
  ASSERT_EQ(session_.VerifyInit(kSessionSlot, &sha256Rsa, kPublic), CKR_OK);
  // This signature is genuine and of the right length but covers "x". Its refusal shows that a
  // final call without updates really compares with the hash of the empty message instead of
  // accepting what it is given.
  const Bytes other = OpenSslSign(key_, "SHA256", Text("x"));
  EXPECT_EQ(session_.VerifyFinal(other.data(), other.size()), CKR_SIGNATURE_INVALID);
}

// --- hash-and-sign mechanisms ------------------------------------------------

struct HashSignCase {
  const char* name;
  CK_MECHANISM_TYPE mechanism;
  const char* openssl;  // null: MD2
};

const HashSignCase kHashSignCases[] = {
    {"Md2", CKM_MD2_RSA_PKCS, nullptr},          {"Md5", CKM_MD5_RSA_PKCS, "MD5"},
    {"Sha1", CKM_SHA1_RSA_PKCS, "SHA1"},         {"Sha224", CKM_SHA224_RSA_PKCS, "SHA224"},
    {"Sha256", CKM_SHA256_RSA_PKCS, "SHA256"},   {"Sha384", CKM_SHA384_RSA_PKCS, "SHA384"},
    {"Sha512", CKM_SHA512_RSA_PKCS, "SHA512"},
};

class SessionHashSignTable : public SessionSignTest,
                             public ::testing::WithParamInterface<HashSignCase> {};

// PKCS#1 v1.5 signatures are deterministic, so single-part and multi-part signing must give
// identical bytes, and either can then be verified by OpenSSL. The second half verifies a good and
// a damaged signature, in one part and in two.
TEST_P(SessionHashSignTable, SingleAndMultiPartSignAndVerifyAgreeWithOpenSsl) {
  const HashSignCase& row = GetParam();
  CK_MECHANISM mechanism = Mechanism(row.mechanism);
  const Bytes message = Sequence(333, 9);

  ASSERT_EQ(session_.SignInit(kSessionSlot, &mechanism, kPrivate), CKR_OK);
  CK_RV rv = CKR_OK;
  const Bytes single = SignAll(message, &rv);
  ASSERT_EQ(rv, CKR_OK);
  ASSERT_EQ(single.size(), 128u);

  ASSERT_EQ(session_.SignInit(kSessionSlot, &mechanism, kPrivate), CKR_OK);
  // Splits the 333 bytes into three parts of 100 and a last one of 33; the min keeps the last part
  // from reading past the end of the message.
  for (size_t offset = 0; offset < message.size(); offset += 100)
    ASSERT_EQ(session_.SignUpdate(message.data() + offset,
                                  std::min<size_t>(100, message.size() - offset)),
              CKR_OK);
  CK_ULONG length = 0;
  // The query has to leave the hash unfinished: the SignFinal that follows must still produce the
  // same signature as the single-part call.
  ASSERT_EQ(session_.SignFinal(nullptr, &length), CKR_OK);
  EXPECT_EQ(length, 128u);
  EXPECT_EQ(SignFinal(&rv), single);
  EXPECT_EQ(rv, CKR_OK);
  if (row.openssl != nullptr) {
    EXPECT_TRUE(OpenSslVerifyDigest(key_, row.openssl, message, single));
  }
  // MD2 has no outside reference, so the module verifies its own signature there; that row proves
  // agreement between signing and verifying, not with another implementation.
  const Bytes reference = row.openssl != nullptr ? OpenSslSign(key_, row.openssl, message) : single;

  Bytes tampered = reference;
  // Flips one bit in the middle and keeps the length at 128, so the expected answer is
  // CKR_SIGNATURE_INVALID and not the length error that a shortened signature gets.
  tampered[60] ^= 1;
  // The cast gives both list elements the type const Bytes*, without which the initializer list
  // has no common type. The pointer itself then tells the good signature from the damaged one when
  // the expected code is chosen.
  for (const Bytes* signature : {&reference, static_cast<const Bytes*>(&tampered)}) {
    const CK_RV expected = signature == &reference ? CKR_OK : CKR_SIGNATURE_INVALID;
    ASSERT_EQ(session_.VerifyInit(kSessionSlot, &mechanism, kPublic), CKR_OK);
    EXPECT_EQ(session_.Verify(kSessionSlot, message.data(), message.size(), signature->data(),
                              signature->size()),
              expected);
    ASSERT_EQ(session_.VerifyInit(kSessionSlot, &mechanism, kPublic), CKR_OK);
    ASSERT_EQ(session_.VerifyUpdate(message.data(), 17), CKR_OK);
    ASSERT_EQ(session_.VerifyUpdate(message.data() + 17, message.size() - 17), CKR_OK);
    EXPECT_EQ(session_.VerifyFinal(signature->data(), signature->size()), expected);
    EXPECT_EQ(session_.GetOperations(), 0u);
  }
}

// Signing mechanisms take no parameter: one that claims far more bytes than
// it has is neither read nor copied.
TEST_P(SessionHashSignTable, AParameterIsIgnoredHoweverLongItClaimsToBe) {
  const HashSignCase& row = GetParam();
  CK_MECHANISM mechanism = Mechanism(row.mechanism);
  unsigned char small[16] = {};
  // The buffer holds 16 bytes while the length claims 1,048,576, so copying the parameter as
  // announced would read far beyond it. Signatures being deterministic, the result must equal the
  // one made without a parameter.
  CK_MECHANISM lying = Mechanism(row.mechanism, small, CK_ULONG{1} << 20);
  const Bytes message = Sequence(50, 3);
  CK_RV rv = CKR_OK;
  ASSERT_EQ(session_.SignInit(kSessionSlot, &mechanism, kPrivate), CKR_OK);
  const Bytes expected = SignAll(message, &rv);
  ASSERT_EQ(rv, CKR_OK);
  ASSERT_EQ(session_.SignInit(kSessionSlot, &lying, kPrivate), CKR_OK);
  EXPECT_EQ(expected, SignAll(message, &rv));
  EXPECT_EQ(rv, CKR_OK);
  ASSERT_EQ(session_.VerifyInit(kSessionSlot, &lying, kPublic), CKR_OK);
  EXPECT_EQ(session_.Verify(kSessionSlot, message.data(), message.size(), expected.data(),
                            expected.size()),
            CKR_OK);
}

INSTANTIATE_TEST_SUITE_P(Mechanisms, SessionHashSignTable, ::testing::ValuesIn(kHashSignCases),
                         [](const ::testing::TestParamInfo<HashSignCase>& info) {
                           return std::string(info.param.name);
                         });

// --- raw RSA signing, recover forms, sizes -----------------------------------

TEST_F(SessionSignTest, Pkcs1SigningSizesAndLimits) {
  CK_MECHANISM pkcs = Mechanism(CKM_RSA_PKCS);
  ASSERT_EQ(session_.SignInit(kSessionSlot, &pkcs, kPrivate), CKR_OK);
  const Bytes data = Sequence(117, 1);
  Bytes out(128);
  // One byte short of the signature. The refusal writes 128 into length, which the next call uses
  // as its room.
  CK_ULONG length = 127;
  EXPECT_EQ(session_.Sign(kSessionSlot, data.data(), 117, out.data(), &length, true),
            CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 128u);
  ASSERT_EQ(session_.Sign(kSessionSlot, data.data(), 117, out.data(), &length, true), CKR_OK);
  EXPECT_EQ(OpenSslRecoverPkcs1(key_, out), data);

  ASSERT_EQ(session_.SignInit(kSessionSlot, &pkcs, kPrivate), CKR_OK);
  const Bytes tooLong = Sequence(118, 1);
  length = 128;
  EXPECT_EQ(session_.Sign(kSessionSlot, tooLong.data(), 118, out.data(), &length, true),
            CKR_DATA_LEN_RANGE);
  EXPECT_EQ(session_.GetOperations(), 0u);

  // Multi-part refuses the mechanism and ends the signing.
  ASSERT_EQ(session_.SignInit(kSessionSlot, &pkcs, kPrivate), CKR_OK);
  EXPECT_EQ(session_.SignUpdate(data.data(), 10), CKR_MECHANISM_INVALID);
  EXPECT_EQ(session_.GetOperations(), 0u);
}

// Takes the same keys through raw and PKCS#1 signing, sign-recover and verify-recover. Each
// recover direction is tied to an OpenSSL result or to data known from an earlier step, so that
// two matching mistakes in the module would not go unnoticed.
TEST_F(SessionSignTest, RawSigningAndBothRecoverForms) {
  CK_MECHANISM raw = Mechanism(CKM_RSA_X_509);
  const Bytes data = Sequence(100, 1);
  Bytes block(128, 0);
  // Raw signing treats short data as a number, so the expected block is the data right-aligned
  // after 128 - 100 = 28 zero bytes. The leading zeros also keep the number below the modulus.
  std::copy(data.begin(), data.end(), block.end() - 100);
  const Bytes expected = OpenSslRawPrivate(key_, block);

  ASSERT_EQ(session_.SignInit(kSessionSlot, &raw, kPrivate), CKR_OK);
  CK_RV rv = CKR_OK;
  EXPECT_EQ(SignAll(data, &rv), expected);
  EXPECT_EQ(rv, CKR_OK);

  ASSERT_EQ(session_.SignRecoverInit(kSessionSlot, &raw, kPrivate), CKR_OK);
  Bytes out(128);
  CK_ULONG length = out.size();
  ASSERT_EQ(session_.SignRecover(kSessionSlot, data.data(), 100, out.data(), &length), CKR_OK);
  EXPECT_EQ(out, expected);

  CK_MECHANISM pkcs = Mechanism(CKM_RSA_PKCS);
  ASSERT_EQ(session_.SignRecoverInit(kSessionSlot, &pkcs, kPrivate), CKR_OK);
  const Bytes longest = Sequence(117, 3);
  length = out.size();
  ASSERT_EQ(session_.SignRecover(kSessionSlot, longest.data(), 117, out.data(), &length), CKR_OK);
  EXPECT_EQ(OpenSslRecoverPkcs1(key_, out), longest);
  ASSERT_EQ(session_.SignRecoverInit(kSessionSlot, &pkcs, kPrivate), CKR_OK);
  const Bytes tooLong = Sequence(118, 3);
  EXPECT_EQ(session_.SignRecover(kSessionSlot, tooLong.data(), 118, out.data(), &length),
            CKR_DATA_LEN_RANGE);
  EXPECT_EQ(session_.GetOperations(), 0u);
  // Sign-recover is stricter than the hash-and-sign mechanisms: a parameter makes the start fail
  // here, whereas SignInit with those mechanisms ignores it.
  CK_MECHANISM withParameter = Mechanism(CKM_RSA_PKCS, out.data(), 4);
  EXPECT_EQ(session_.SignRecoverInit(kSessionSlot, &withParameter, kPrivate),
            CKR_MECHANISM_PARAM_INVALID);
  CK_MECHANISM sha1Rsa = Mechanism(CKM_SHA1_RSA_PKCS);
  // Sign-recover has to give the data back from the signature, which a mechanism that signs a hash
  // cannot do, so it is refused at the start.
  EXPECT_EQ(session_.SignRecoverInit(kSessionSlot, &sha1Rsa, kPrivate), CKR_MECHANISM_INVALID);

  // Verify-recover: what the signature signed for CKM_RSA_PKCS, the block
  // without its leading zeros for CKM_RSA_X_509; a size query keeps the
  // operation.
  const Bytes signature = OpenSslRawPrivate(key_, block);
  ASSERT_EQ(session_.VerifyRecoverInit(kSessionSlot, &raw, kPublic), CKR_OK);
  length = 0;
  ASSERT_EQ(session_.VerifyRecover(kSessionSlot, signature.data(), 128, nullptr, &length), CKR_OK);
  // The 28 padding zeros are gone. Exactly 100 bytes remain because the data begins with 1; a
  // leading zero in the data itself would be stripped along with the padding and shorten the
  // result.
  EXPECT_EQ(length, 100u);
  EXPECT_EQ(session_.GetOperations(), kOperationVerify);
  length = out.size();
  ASSERT_EQ(session_.VerifyRecover(kSessionSlot, signature.data(), 128, out.data(), &length),
            CKR_OK);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + length), data);
  // A raw block is no PKCS#1 signature, and nothing is recovered from it.
  ASSERT_EQ(session_.VerifyRecoverInit(kSessionSlot, &pkcs, kPublic), CKR_OK);
  length = out.size();
  // The recovered block starts with 00 00 where a PKCS#1 signature needs 00 01, so the padding
  // check fails, and the failure ends the operation.
  EXPECT_EQ(session_.VerifyRecover(kSessionSlot, signature.data(), 128, out.data(), &length),
            CKR_SIGNATURE_INVALID);
  EXPECT_EQ(session_.GetOperations(), 0u);
  ASSERT_EQ(session_.SignRecoverInit(kSessionSlot, &pkcs, kPrivate), CKR_OK);
  Bytes signedLongest(128);
  length = signedLongest.size();
  ASSERT_EQ(session_.SignRecover(kSessionSlot, longest.data(), 117, signedLongest.data(), &length),
            CKR_OK);
  ASSERT_EQ(session_.VerifyRecoverInit(kSessionSlot, &pkcs, kPublic), CKR_OK);
  length = out.size();
  ASSERT_EQ(
      session_.VerifyRecover(kSessionSlot, signedLongest.data(), 128, out.data(), &length),
      CKR_OK);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + length), longest);
}

// The code depends on what the handle names: the private RSA key gives CKR_OBJECT_HANDLE_INVALID,
// the AES key CKR_KEY_HANDLE_INVALID. Neither leaves an operation running, since the later
// VerifyInit succeeds.
TEST_F(SessionSignTest, VerificationRefusals) {
  CK_MECHANISM sha1Rsa = Mechanism(CKM_SHA1_RSA_PKCS);
  EXPECT_EQ(session_.VerifyInit(kSessionSlot, &sha1Rsa, kPrivate), CKR_OBJECT_HANDLE_INVALID);
  EXPECT_EQ(session_.VerifyInit(kSessionSlot, &sha1Rsa, kAes), CKR_KEY_HANDLE_INVALID);
  CK_MECHANISM sm2 = Mechanism(CKM_SM2_SM3_SIGN_1);
  EXPECT_EQ(session_.VerifyInit(kSessionSlot, &sm2, kPublic), CKR_MECHANISM_INVALID);

  const Bytes message = Text("message");
  const Bytes signature = OpenSslSign(key_, "SHA1", message);
  ASSERT_EQ(session_.VerifyInit(kSessionSlot, &sha1Rsa, kPublic), CKR_OK);
  // A signature one byte short is refused for its length and ends the verification, so even the
  // complete signature needs a new VerifyInit.
  EXPECT_EQ(session_.Verify(kSessionSlot, message.data(), message.size(), signature.data(), 127),
            CKR_SIGNATURE_LEN_RANGE);
  EXPECT_EQ(session_.Verify(kSessionSlot, message.data(), message.size(), signature.data(), 128),
            CKR_OPERATION_NOT_INITIALIZED);
}

// A CKM_RSA_PKCS signature is a type-1 block with a padding string of at
// least eight bytes: one with less padding carries more data than any
// signature may, and is refused as the module's own signing refuses to
// make it.
TEST_F(SessionSignTest, Pkcs1VerificationTakesNoPaddingStringUnderEightBytes) {
  CK_MECHANISM pkcs = Mechanism(CKM_RSA_PKCS);
  for (size_t padding : {size_t{0}, size_t{1}, size_t{7}, size_t{8}, size_t{9}}) {
    SCOPED_TRACE(testing::Message() << padding << " bytes of padding");
    // Header, separator and padding take 3 + padding bytes and the data fills the rest of the 128.
    // A padding of 7 leaves 118 bytes of data, one too many; a padding of 8 leaves 117, the
    // longest allowed.
    const Bytes data = Sequence(128 - 3 - padding, 5);
    Bytes block{0x00, 0x01};
    block.insert(block.end(), padding, 0xFF);
    block.push_back(0x00);
    block.insert(block.end(), data.begin(), data.end());
    // The block is built by hand and put through the raw private operation, because the module's
    // own signing would not produce one with so little padding.
    const Bytes signature = OpenSslRawPrivate(key_, block);
    ASSERT_EQ(signature.size(), 128u);
    const CK_RV expected = padding >= 8 ? CKR_OK : CKR_DATA_LEN_RANGE;
    ASSERT_EQ(session_.VerifyInit(kSessionSlot, &pkcs, kPublic), CKR_OK);
    EXPECT_EQ(session_.Verify(kSessionSlot, data.data(), data.size(), signature.data(),
                              signature.size()),
              expected);
    // Whatever data is claimed, the short padding verifies nothing.
    if (padding < 8) {
      // Claims just the last 117 bytes of the data, a length the first check lets through. The
      // refusal must then come from examining the block itself, hence CKR_SIGNATURE_INVALID and
      // not CKR_DATA_LEN_RANGE.
      const Bytes tail(data.end() - 117, data.end());
      ASSERT_EQ(session_.VerifyInit(kSessionSlot, &pkcs, kPublic), CKR_OK);
      EXPECT_EQ(session_.Verify(kSessionSlot, tail.data(), tail.size(), signature.data(),
                                signature.size()),
                CKR_SIGNATURE_INVALID);
    }
    // Nor does the module sign data that long.
    if (padding < 8) {
      ASSERT_EQ(session_.SignInit(kSessionSlot, &pkcs, kPrivate), CKR_OK);
      CK_RV rv = CKR_OK;
      EXPECT_TRUE(SignAll(data, &rv).empty());
      EXPECT_NE(rv, CKR_OK);
    }
  }
}

// A signature at or above the modulus is no signature.
TEST_F(SessionSignTest, ASignatureNotBelowTheModulusIsInvalid) {
  // n + 1, carried: an n ending in FF (one key in 128) would otherwise
  // give a number below n.
  Bytes above = key_.n;
  // Adds one from the last byte upwards and stops at the first byte that does not wrap to zero: an
  // ending of 12 FF becomes 13 00. Testing i-- > 0 lets the unsigned index reach byte 0 without
  // wrapping round.
  for (size_t i = above.size(); i-- > 0;)
    if (++above[i] != 0) break;
  const Bytes message = Text("message");
  for (CK_MECHANISM_TYPE type : {CKM_RSA_PKCS, CKM_SHA256_RSA_PKCS, CKM_RSA_X_509}) {
    // Tries n itself and n + 1. Both have the length of a real signature, so a length check passes
    // them and the comparison with the modulus has to refuse them, for raw, plain and hashed
    // mechanisms alike.
    for (const Bytes* signature : {&key_.n, static_cast<const Bytes*>(&above)}) {
      CK_MECHANISM mechanism = Mechanism(type);
      ASSERT_EQ(session_.VerifyInit(kSessionSlot, &mechanism, kPublic), CKR_OK);
      EXPECT_EQ(session_.Verify(kSessionSlot, message.data(), message.size(), signature->data(),
                                signature->size()),
                CKR_SIGNATURE_INVALID)
          << type;
    }
  }
}

// A hash the crypto library refuses to finish ends the operation with an
// error: never a digest of zeros, nor a signature or verification over one.
TEST_F(SessionSignTest, ARefusedHashIsAnErrorNeverAnAnswer) {
  const Bytes message = Sequence(100, 2);
  CK_MECHANISM sha256 = Mechanism(CKM_SHA256);
  CK_MECHANISM sha256Rsa = Mechanism(CKM_SHA256_RSA_PKCS);
  const Bytes signature = OpenSslSign(key_, "SHA256", message);
  // Each entry starts its own operation and returns the code of the last call, so it can run once
  // with the refusal and once without. The steps before are EXPECTs because ASSERT cannot be used
  // in a function that returns a value. The two verifying entries have no output and ignore the
  // buffer.
  const struct {
    const char* name;
    std::function<CK_RV(Bytes*)> call;
  } cases[] = {
      {"C_Digest",
       [&](Bytes* out) {
         EXPECT_EQ(session_.DigestInit(&sha256), CKR_OK);
         CK_ULONG length = out->size();
         return session_.Digest(message.data(), message.size(), out->data(), &length);
       }},
      {"C_DigestFinal",
       [&](Bytes* out) {
         EXPECT_EQ(session_.DigestInit(&sha256), CKR_OK);
         EXPECT_EQ(session_.DigestUpdate(message.data(), message.size()), CKR_OK);
         CK_ULONG length = out->size();
         return session_.DigestFinal(out->data(), &length);
       }},
      {"C_Sign",
       [&](Bytes* out) {
         EXPECT_EQ(session_.SignInit(kSessionSlot, &sha256Rsa, kPrivate), CKR_OK);
         CK_ULONG length = out->size();
         return session_.Sign(kSessionSlot, message.data(), message.size(), out->data(),
                                &length, true);
       }},
      {"C_SignFinal",
       [&](Bytes* out) {
         EXPECT_EQ(session_.SignInit(kSessionSlot, &sha256Rsa, kPrivate), CKR_OK);
         EXPECT_EQ(session_.SignUpdate(message.data(), message.size()), CKR_OK);
         CK_ULONG length = out->size();
         return session_.SignFinal(out->data(), &length);
       }},
      {"C_Verify",
       [&](Bytes*) {
         EXPECT_EQ(session_.VerifyInit(kSessionSlot, &sha256Rsa, kPublic), CKR_OK);
         return session_.Verify(kSessionSlot, message.data(), message.size(),
                                  signature.data(), signature.size());
       }},
      {"C_VerifyFinal",
       [&](Bytes*) {
         EXPECT_EQ(session_.VerifyInit(kSessionSlot, &sha256Rsa, kPublic), CKR_OK);
         EXPECT_EQ(session_.VerifyUpdate(message.data(), message.size()), CKR_OK);
         return session_.VerifyFinal(signature.data(), signature.size());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fill value makes writes visible: after the refused call each of the 256 bytes must still
    // be 0x77 or have been cleared to zero. Any other value would be a piece of a digest or
    // signature.
    Bytes out(256, 0x77);
    // The switch stays on for this one call and goes off before anything is checked, since a
    // refusal left on would break the digests and signatures that follow. The starts and updates
    // inside the call run under it too and are still expected to succeed.
    SetHashRefusalForTests(true);
    const CK_RV refused = c.call(&out);
    SetHashRefusalForTests(false);
    EXPECT_EQ(refused, CKR_FUNCTION_FAILED);
    EXPECT_EQ(session_.GetOperations(), 0u);
    // Nothing of a hash that was not made is handed out.
    EXPECT_EQ(std::count(out.begin(), out.end(), 0x77) + std::count(out.begin(), out.end(), 0),
              256);
    // The same call goes through again once the library works.
    Bytes again(256);
    EXPECT_EQ(c.call(&again), CKR_OK);
  }
}

// First the starts that are refused without leaving an operation, then the login rule: a key's use
// is refused, not its start, and a context login stands in for the user's login for one signature.
TEST_F(SessionSignTest, SigningRefusalsAndTheLoginRule) {
  CK_MECHANISM sha1Rsa = Mechanism(CKM_SHA1_RSA_PKCS);
  EXPECT_EQ(session_.SignInit(kSessionSlot, &sha1Rsa, kPublic), CKR_OBJECT_HANDLE_INVALID);
  CK_MECHANISM dsa = Mechanism(CKM_DSA);
  EXPECT_EQ(session_.SignInit(kSessionSlot, &dsa, kPrivate), CKR_MECHANISM_INVALID);
  CK_MECHANISM sm2 = Mechanism(CKM_SM2_SM3_SIGN_2);
  // The SM2 mechanism is recognized and the RSA key does not suit it, so the key is at fault.
  // CKM_DSA above is refused as a mechanism, before the key matters.
  EXPECT_EQ(session_.SignInit(kSessionSlot, &sm2, kPrivate), CKR_KEY_HANDLE_INVALID);
  AddSecretKey<CAESKeyObj>(0x60000009, Bytes(16, 1), true);
  EXPECT_EQ(session_.SignInit(kSessionSlot, &sha1Rsa, 0x60000009), CKR_KEY_HANDLE_INVALID);
  // The same start succeeds further down, so the missing token alone causes this refusal. The flag
  // is set back at once because the remaining steps need the token.
  slot_.tokenRecognized = false;
  EXPECT_EQ(session_.SignInit(kSessionSlot, &sha1Rsa, kPrivate), CKR_TOKEN_NOT_PRESENT);
  slot_.tokenRecognized = true;
  EXPECT_EQ(session_.GetOperations(), 0u);

  slot_.userLoggedIn = false;
  ASSERT_EQ(session_.SignInit(kSessionSlot, &sha1Rsa, kPrivate), CKR_OK);
  // The login is checked before the arguments have any effect: even an empty update is refused,
  // and the refusal ends the signing, so a new SignInit is needed below.
  EXPECT_EQ(session_.SignUpdate(nullptr, 0), CKR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(session_.GetOperations(), 0u);
  ASSERT_EQ(session_.SignInit(kSessionSlot, &sha1Rsa, kPrivate), CKR_OK);
  // SignAll makes two calls, so the context login has to last through the size query and be used
  // up by the signature itself. IsContextLoggedIn is false afterwards, and another signature would
  // need a new one.
  session_.SetContextLoggedIn();
  CK_RV rv = CKR_OK;
  SignAll(Text("abc"), &rv);
  EXPECT_EQ(rv, CKR_OK);
  EXPECT_FALSE(session_.IsContextLoggedIn());
}

// A start refused beside a running partner operation ends the signing or
// verification it replaces whole; its bit must not stay behind without a
// key, or the session would refuse every later start.
TEST_F(SessionSignTest, ARefusedRestartLeavesNoOperationBehind) {
  struct Restart {
    const char* what;
    bool verify;
    bool recover;
  };
  const Restart cases[] = {
      {"sign", false, false},
      {"sign-recover", false, true},
      {"verify", true, false},
      {"verify-recover", true, true},
  };
  CK_MECHANISM sha1Rsa = Mechanism(CKM_SHA1_RSA_PKCS);
  CK_MECHANISM pkcs = Mechanism(CKM_RSA_PKCS);
  CK_MECHANISM dsa = Mechanism(CKM_DSA);
  const Bytes message = Text("after the refused start");
  for (const Restart& c : cases) {
    // Encryption is the partner of signing, decryption that of verification.
    ASSERT_EQ(c.verify ? StartDecryption() : StartEncryption(), CKR_OK) << c.what;
    CK_MECHANISM* first = c.recover ? &pkcs : &sha1Rsa;
    const CK_OBJECT_HANDLE key = c.verify ? kPublic : kPrivate;
    // Picks the Init call for the row, so that the valid and the refused start go through the same
    // function with the same key and differ in the mechanism alone.
    auto start = [&](CK_MECHANISM* mechanism) {
      if (c.verify) {
        return c.recover ? session_.VerifyRecoverInit(kSessionSlot, mechanism, key)
                         : session_.VerifyInit(kSessionSlot, mechanism, key);
      }
      return c.recover ? session_.SignRecoverInit(kSessionSlot, mechanism, key)
                       : session_.SignInit(kSessionSlot, mechanism, key);
    };
    ASSERT_EQ(start(first), CKR_OK) << c.what;
    EXPECT_EQ(start(&dsa), CKR_MECHANISM_INVALID) << c.what;
    // Comparing with the partner's bit exactly proves two things: the replaced signing or
    // verification is gone, and the refused start did not take the encryption or decryption down
    // with it.
    EXPECT_EQ(session_.GetOperations(), c.verify ? kOperationDecrypt : kOperationEncrypt) << c.what;

    // With the partner gone the session is idle and starts anything again.
    Bytes out(16);
    CK_ULONG length = out.size();
    if (c.verify) {
      ASSERT_EQ(session_.Decrypt(kSessionSlot, out.data(), 16, out.data(), &length), CKR_OK);
    } else {
      ASSERT_EQ(session_.Encrypt(kSessionSlot, out.data(), 16, out.data(), &length), CKR_OK);
    }
    EXPECT_EQ(session_.GetOperations(), 0u) << c.what;
    CK_MECHANISM sha1 = Mechanism(CKM_SHA_1);
    ASSERT_EQ(session_.DigestInit(&sha1), CKR_OK) << c.what;
    Bytes digest(20);
    length = digest.size();
    ASSERT_EQ(session_.DigestFinal(digest.data(), &length), CKR_OK);
    ASSERT_EQ(session_.SignInit(kSessionSlot, &sha1Rsa, kPrivate), CKR_OK) << c.what;
    CK_RV rv = CKR_OK;
    const Bytes signature = SignAll(message, &rv);
    ASSERT_EQ(rv, CKR_OK) << c.what;
    EXPECT_TRUE(OpenSslVerifyDigest(key_, "SHA1", message, signature)) << c.what;
  }
}

// --- signing with a token key -------------------------------------------------

class SessionTokenSignTest : public SessionSignTest {
 protected:
  // Replaces the parent's SetUp instead of calling it, because kPrivate must name a token key
  // here, with key index 2. No public key is added, so tests on this fixture cannot verify through
  // the session. The token answers with a fixed 128-byte signature, which shows that a result came
  // from it.
  void SetUp() override {
    slot_.userLoggedIn = true;
    token_.AddMechanism(CKM_RSA_PKCS, CKF_HW | CKF_SIGN);
    token_.signature = Sequence(128, 0x77);
    AddPrivateKey(kPrivate, key_, true, 2);
    AddSecretKey<CAESKeyObj>(kAes, Bytes(16, 0x42));
  }
};

// The token receives different input for the two ways of signing: the complete message with
// hashOnHost set for a single part, the finished SHA-1 digest with it cleared for several parts.
TEST_F(SessionTokenSignTest, SingleHashesOnTheHostMultiHandsTheDigest) {
  CK_MECHANISM sha1Rsa = Mechanism(CKM_SHA1_RSA_PKCS);
  const Bytes message = Sequence(90, 4);
  ASSERT_EQ(session_.SignInit(kSessionSlot, &sha1Rsa, kPrivate), CKR_OK);
  CK_RV rv = CKR_OK;
  EXPECT_EQ(SignAll(message, &rv), token_.signature);
  // SignAll calls the session twice, yet the token is reached once: the size query is answered
  // without it. On a token that waits for its user, a query that signed would ask for consent
  // twice.
  ASSERT_EQ(token_.signCalls.size(), 1u);
  EXPECT_EQ(token_.signCalls[0].data, message);
  EXPECT_TRUE(token_.signCalls[0].hashOnHost);
  EXPECT_EQ(token_.signCalls[0].keyIndex, 2);

  ASSERT_EQ(session_.SignInit(kSessionSlot, &sha1Rsa, kPrivate), CKR_OK);
  ASSERT_EQ(session_.SignUpdate(message.data(), 30), CKR_OK);
  ASSERT_EQ(session_.SignUpdate(message.data() + 30, 60), CKR_OK);
  EXPECT_EQ(SignFinal(&rv), token_.signature);
  ASSERT_EQ(token_.signCalls.size(), 2u);
  EXPECT_EQ(token_.signCalls[1].data, OpenSslDigest("SHA1", message));
  EXPECT_FALSE(token_.signCalls[1].hashOnHost);

  // The token's failure is answered as the token gave it and ends the signing.
  token_.signResult = CKR_VO_CONFIRM_TIMEOUT;
  ASSERT_EQ(session_.SignInit(kSessionSlot, &sha1Rsa, kPrivate), CKR_OK);
  ASSERT_EQ(session_.SignUpdate(message.data(), 30), CKR_OK);
  // The result is dropped on purpose; what counts is the code in rv and that the next SignFinal
  // finds no operation, so a failed token signature cannot be retried without a new SignInit.
  SignFinal(&rv);
  EXPECT_EQ(rv, CKR_VO_CONFIRM_TIMEOUT);
  EXPECT_EQ(SignFinal(&rv).size(), 0u);
  EXPECT_EQ(rv, CKR_OPERATION_NOT_INITIALIZED);
}

// When a part begins with the XML head of a SignData document, the token gets the document itself
// instead of a digest. The part sent before it is left out: the recorded data is head and tail
// joined, with hashOnHost set as in a single-part signing.
TEST_F(SessionTokenSignTest, ADocumentGoesToTheTokenWhole) {
  CK_MECHANISM sha256Rsa = Mechanism(CKM_SHA256_RSA_PKCS);
  const Bytes before = Text("not part of it");
  const Bytes head = Text("<?xml version=\"1.0\"?><SignData>");
  const Bytes tail = Text("<amount>10</amount></SignData>");
  ASSERT_EQ(session_.SignInit(kSessionSlot, &sha256Rsa, kPrivate), CKR_OK);
  ASSERT_EQ(session_.SignUpdate(before.data(), before.size()), CKR_OK);
  ASSERT_EQ(session_.SignUpdate(head.data(), head.size()), CKR_OK);
  ASSERT_EQ(session_.SignUpdate(tail.data(), tail.size()), CKR_OK);
  CK_RV rv = CKR_OK;
  EXPECT_EQ(SignFinal(&rv), token_.signature);
  Bytes document = head;
  document.insert(document.end(), tail.begin(), tail.end());
  ASSERT_EQ(token_.signCalls.size(), 1u);
  EXPECT_EQ(token_.signCalls[0].data, document);
  EXPECT_TRUE(token_.signCalls[0].hashOnHost);

  // The next signing hashes again.
  ASSERT_EQ(session_.SignInit(kSessionSlot, &sha256Rsa, kPrivate), CKR_OK);
  // Plain data after a document must be hashed again, so the document handling may not carry over
  // from the finished signing.
  ASSERT_EQ(session_.SignUpdate(before.data(), before.size()), CKR_OK);
  SignFinal(&rv);
  ASSERT_EQ(token_.signCalls.size(), 2u);
  EXPECT_EQ(token_.signCalls[1].data, OpenSslDigest("SHA256", before));
}

// One byte more than the 128-byte modulus is refused by the session itself: no call reaches the
// token, and the signing ends.
TEST_F(SessionTokenSignTest, HardwarePkcs1TakesAtMostTheModulus) {
  CK_MECHANISM pkcs = Mechanism(CKM_RSA_PKCS);
  const Bytes tooLong = Sequence(129);
  ASSERT_EQ(session_.SignInit(kSessionSlot, &pkcs, kPrivate), CKR_OK);
  Bytes out(128);
  CK_ULONG length = out.size();
  EXPECT_EQ(session_.Sign(kSessionSlot, tooLong.data(), 129, out.data(), &length, true),
            CKR_DATA_LEN_RANGE);
  EXPECT_TRUE(token_.signCalls.empty());
  EXPECT_EQ(session_.GetOperations(), 0u);
}

// --- what the token answers ---------------------------------------------------

// One private-key operation of a session with the token key, from its start
// to the call that reaches the token.
struct TokenCall {
  const char* name;
  CK_MECHANISM_TYPE mechanism;
  bool decrypt;
  bool rawOnToken;  // the token deciphers raw blocks (CKM_RSA_X_509)
  enum Step { kSign, kSignFinal, kSignFinalDocument, kSignRecover, kDecrypt } step;
  size_t dataLength;  // of the data to sign; a decryption takes one cryptogram
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// TokenCall. Failures then show the row's name instead of a dump of the struct's bytes.
void PrintTo(const TokenCall& call, std::ostream* out) { *out << call.name; }

class SessionTokenAnswerTest : public SessionTokenSignTest,
                               public ::testing::WithParamInterface<TokenCall> {
 protected:
  void SetUp() override {
    SessionTokenSignTest::SetUp();
    // The token makes its own key pairs: its keys sign-recover as they are.
    token_.AddMechanism(CKM_RSA_PKCS_KEY_PAIR_GEN, CKF_HW | CKF_GENERATE_KEY_PAIR);
    // Without this mechanism the session leaves a PKCS#1 decryption to the token as a whole; with
    // it the token deciphers raw blocks. The difference decides which code a short-buffer answer
    // turns into.
    if (GetParam().rawOnToken) token_.AddMechanism(CKM_RSA_X_509, CKF_HW | CKF_DECRYPT);
    // Gives the fake token a working private operation, computed by OpenSSL with the shared key. A
    // raw block it deciphers is therefore a real result that the session can go on to unpad; an
    // empty result is reported as failure.
    token_.rawPrivate = [](const Bytes& in, Bytes* out) {
      *out = OpenSslRawPrivate(SharedRsaKey(), in);
      return !out->empty();
    };
  }

  // The decrypt flag is looked at first, then sign-recover, and whatever remains goes through
  // SignInit. No call is expected to reach the token yet.
  CK_RV Start() {
    const TokenCall& call = GetParam();
    CK_MECHANISM mechanism = Mechanism(call.mechanism);
    if (call.decrypt) return session_.DecryptInit(&mechanism, kPrivate);
    if (call.step == TokenCall::kSignRecover)
      return session_.SignRecoverInit(kSessionSlot, &mechanism, kPrivate);
    return session_.SignInit(kSessionSlot, &mechanism, kPrivate);
  }

  // The call that reaches the token, into room for a whole block.
  CK_RV Run() {
    const TokenCall& call = GetParam();
    // A cryptogram is one block that deciphers to a PKCS#1 message.
    const Bytes data = call.decrypt ? OpenSslEncryptPkcs1(SharedRsaKey(), Text("secret"))
                                    : Sequence(call.dataLength, 1);
    Bytes out(256);
    CK_ULONG length = out.size();
    switch (call.step) {
      case TokenCall::kSign:
        return session_.Sign(kSessionSlot, data.data(), data.size(), out.data(), &length, true);
      case TokenCall::kSignFinal:
      // Both steps sign in several parts. The document variant ignores dataLength and sends an XML
      // text, which takes the path where the token receives the data whole.
      case TokenCall::kSignFinalDocument: {
        const Bytes part = call.step == TokenCall::kSignFinal
                               ? data
                               : Text("<?xml version=\"1.0\"?><SignData></SignData>");
        const CK_RV rv = session_.SignUpdate(part.data(), part.size());
        if (rv != CKR_OK) return rv;
        return session_.SignFinal(out.data(), &length);
      }
      case TokenCall::kSignRecover:
        return session_.SignRecover(kSessionSlot, data.data(), data.size(), out.data(), &length);
      case TokenCall::kDecrypt:
        return session_.Decrypt(kSessionSlot, data.data(), data.size(), out.data(), &length);
    }
    // Reached only if step holds a value outside the enumeration, as all five cases return. It
    // fails the test explicitly instead of running off the end of the function.
    ADD_FAILURE() << "no such step";
    return CKR_GENERAL_ERROR;
  }

  // Signing and decryption are recorded in separate lists; the sum lets one test body count either
  // kind.
  size_t DeviceCalls() const { return token_.signCalls.size() + token_.decryptCalls.size(); }
};

// The user's cancel, the token's time-out of the wait for its button and
// every other answer of the token reach the caller as they are, and end the
// operation. A short buffer is no such answer: the session gave the token
// room enough, so the token's complaint about it is a failure, not a
// request to come again. A raw block that did not fit the room of a block
// is longer than the modulus: no block at all, a device error.
TEST_P(SessionTokenAnswerTest, TheTokensAnswerReachesTheCallerAndEndsTheOperation) {
  const TokenCall& call = GetParam();
  // True where the token returns a raw block: the X.509 mechanism, or a PKCS#1 decryption that the
  // token serves with raw blocks. For those rows CKR_BUFFER_TOO_SMALL becomes a device error, for
  // the others a general error.
  const bool rawBlock = call.mechanism == CKM_RSA_X_509 || (call.decrypt && call.rawOnToken);
  const struct {
    CK_RV token;
    CK_RV caller;
  } answers[] = {
      {CKR_CANCEL, CKR_CANCEL},
      {CKR_VO_CONFIRM_TIMEOUT, CKR_VO_CONFIRM_TIMEOUT},
      {CKR_PIN_INCORRECT, CKR_PIN_INCORRECT},
      {CKR_DEVICE_REMOVED, CKR_DEVICE_REMOVED},
      {CKR_DEVICE_ERROR, CKR_DEVICE_ERROR},
      {CKR_BUFFER_TOO_SMALL, rawBlock ? CKR_DEVICE_ERROR : CKR_GENERAL_ERROR},
  };
  for (const auto& answer : answers) {
    // Both results are set because a row uses one or the other, depending on whether it signs or
    // decrypts.
    token_.signResult = answer.token;
    token_.decryptResult = answer.token;
    ASSERT_EQ(Start(), CKR_OK);
    // Counted after the start, so the check below says that Run itself reached the token exactly
    // once: the session neither answered on its own nor tried again after the failure.
    const size_t before = DeviceCalls();
    EXPECT_EQ(Run(), answer.caller) << std::hex << answer.token;
    EXPECT_EQ(DeviceCalls(), before + 1) << "the call reached the token";
    EXPECT_EQ(session_.GetOperations(), 0u) << std::hex << answer.token;
  }
  // The same steps with the token's consent sign or decipher.
  token_.signResult = CKR_OK;
  token_.decryptResult = CKR_OK;
  ASSERT_EQ(Start(), CKR_OK);
  EXPECT_EQ(Run(), CKR_OK);
  EXPECT_EQ(session_.GetOperations(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    PrivateKeyCalls, SessionTokenAnswerTest,
    ::testing::Values(
        TokenCall{"SignHashedOnTheHost", CKM_SHA256_RSA_PKCS, false, false, TokenCall::kSign, 40},
        TokenCall{"SignDigestInfo", CKM_RSA_PKCS, false, false, TokenCall::kSign, 20},
        TokenCall{"SignRaw", CKM_RSA_X_509, false, false, TokenCall::kSign, 100},
        TokenCall{"SignFinal", CKM_SHA1_RSA_PKCS, false, false, TokenCall::kSignFinal, 40},
        TokenCall{"SignFinalDocument", CKM_SHA256_RSA_PKCS, false, false,
                  TokenCall::kSignFinalDocument, 0},
        TokenCall{"SignRecover", CKM_RSA_PKCS, false, false, TokenCall::kSignRecover, 20},
        TokenCall{"SignRecoverRaw", CKM_RSA_X_509, false, false, TokenCall::kSignRecover, 100},
        TokenCall{"DecryptRaw", CKM_RSA_X_509, true, true, TokenCall::kDecrypt, 0},
        TokenCall{"DecryptPkcs1RawBlocks", CKM_RSA_PKCS, true, true, TokenCall::kDecrypt, 0},
        TokenCall{"DecryptPkcs1OnTheToken", CKM_RSA_PKCS, true, false, TokenCall::kDecrypt, 0}),
    [](const ::testing::TestParamInfo<TokenCall>& info) { return std::string(info.param.name); });

// What fails on the host keeps the answers it always had.
TEST_F(SessionSignTest, HostFailuresKeepTheirAnswers) {
  CK_MECHANISM raw = Mechanism(CKM_RSA_X_509);
  // Not below the modulus: the private operation refuses the block.
  const Bytes beyond(128, 0xFF);
  Bytes out(128);
  CK_ULONG length = out.size();
  ASSERT_EQ(session_.SignInit(kSessionSlot, &raw, kPrivate), CKR_OK);
  EXPECT_EQ(session_.Sign(kSessionSlot, beyond.data(), 128, out.data(), &length, true),
            CKR_GENERAL_ERROR);
  ASSERT_EQ(session_.SignRecoverInit(kSessionSlot, &raw, kPrivate), CKR_OK);
  EXPECT_EQ(session_.SignRecover(kSessionSlot, beyond.data(), 128, out.data(), &length),
            CKR_SIGNATURE_INVALID);
  // A cryptogram not below the modulus is none.
  ASSERT_EQ(session_.DecryptInit(&raw, kPrivate), CKR_OK);
  EXPECT_EQ(session_.Decrypt(kSessionSlot, beyond.data(), 128, out.data(), &length),
            CKR_ENCRYPTED_DATA_INVALID);
  EXPECT_EQ(session_.GetOperations(), 0u);
  EXPECT_TRUE(token_.signCalls.empty());
  EXPECT_TRUE(token_.decryptCalls.empty());
}

TEST_F(SessionTokenSignTest, AnInputTheTokenCannotSignIsAHostFailure) {
  // 32 bytes are neither a DigestInfo nor a digest the token signs.
  CK_MECHANISM pkcs = Mechanism(CKM_RSA_PKCS);
  // Short enough to pass the limit of 128 bytes checked by HardwarePkcs1TakesAtMostTheModulus, so
  // the refusal depends on the form of the data. The 20 bytes of the SignDigestInfo row, by
  // contrast, do reach the token.
  const Bytes data = Sequence(32);
  Bytes out(128);
  CK_ULONG length = out.size();
  ASSERT_EQ(session_.SignInit(kSessionSlot, &pkcs, kPrivate), CKR_OK);
  EXPECT_EQ(session_.Sign(kSessionSlot, data.data(), data.size(), out.data(), &length, true),
            CKR_GENERAL_ERROR);
  EXPECT_TRUE(token_.signCalls.empty());
  EXPECT_EQ(session_.GetOperations(), 0u);
}

// --- SM2 -----------------------------------------------------------------------

class SessionSm2Test : public SessionTest {
 protected:
  void SetUp() override {
    slot_.userLoggedIn = true;
    token_.signature = Sequence(64, 0x55);
    std::unique_ptr<CP11Obj_RSAPrvKey> key(new CP11Obj_RSAPrvKey(kSessionSlot, 3));
    ASSERT_EQ(key->ApplyDefaultTemplate(), CKR_OK);
    TemplateBuilder entries;
    // The SM2 key lives in the RSA private key class and is marked by its CKA_KEY_TYPE alone,
    // which decides whether the SM2 mechanisms accept it.
    entries.Bool(CKA_TOKEN, true).ULong(CKA_KEY_TYPE, CKK_SM2);
    ASSERT_EQ(key->UpdateAttributes(entries.data(), entries.size()), CKR_OK);
    key->SetKeyIndex(3);
    slot_.Add(kSm2Private, std::move(key));
  }

  // The point is stored as CKA_MODULUS and is not checked here, so a test can also store one that
  // is cut short. The index ties the key to its private half: 3 makes it the partner of
  // kSm2Private, any other value a stranger.
  void AddSm2PublicKey(CK_OBJECT_HANDLE handle, uint8_t index, const Bytes& point) {
    std::unique_ptr<CP11Obj_RSAPubKey> key(new CP11Obj_RSAPubKey(kSessionSlot, index));
    ASSERT_EQ(key->ApplyDefaultTemplate(), CKR_OK);
    TemplateBuilder entries;
    entries.Bool(CKA_TOKEN, true).ULong(CKA_KEY_TYPE, CKK_SM2).Bytes(CKA_MODULUS, point);
    ASSERT_EQ(key->UpdateAttributes(entries.data(), entries.size()), CKR_OK);
    key->SetKeyIndex(index);
    slot_.Add(handle, std::move(key));
  }

  static constexpr CK_OBJECT_HANDLE kSm2Private = 0x8001;
};

TEST(Sm2Z, AgreesWithOpenSslForTheDefaultIdentity) {
  const Sm2KeyFixture key = MakeSm2Key();
  ASSERT_EQ(key.point.size(), 65u);
  Bytes z(32);
  CK_ULONG length = 0;
  // A null output asks for the size, which is 32 bytes; the call after it then passes that length
  // as its room.
  ASSERT_TRUE(ComputeSm2Z(key.point.data(), 65, kSm2DefaultIdentity, 16, nullptr, &length));
  EXPECT_EQ(length, 32u);
  ASSERT_TRUE(ComputeSm2Z(key.point.data(), 65, kSm2DefaultIdentity, 16, z.data(), &length));
  EXPECT_TRUE(OpenSslSm2ZAgrees(key, z, Text("message")));
  // A control for the comparison itself: one flipped bit in Z must make OpenSSL disagree, or the
  // agreement above would prove nothing.
  Bytes wrong = z;
  wrong[0] ^= 1;
  EXPECT_FALSE(OpenSslSm2ZAgrees(key, wrong, Text("message")));

  // Anything but the 65-byte uncompressed point is refused, never over-read.
  const Bytes shortPoint(key.point.begin(), key.point.begin() + 33);
  EXPECT_FALSE(ComputeSm2Z(shortPoint.data(), shortPoint.size(), kSm2DefaultIdentity, 16,
                           z.data(), &length));
  Bytes compressed = key.point;
  // The length of 65 is still right and only the leading byte is wrong, 02 where an uncompressed
  // point has 04. So the form has to be checked as well as the length.
  compressed[0] = 0x02;
  EXPECT_FALSE(ComputeSm2Z(compressed.data(), 65, kSm2DefaultIdentity, 16, z.data(), &length));
}

// Z comes from the signing key's own public half, not from the first SM2
// public key of the slot.
TEST_F(SessionSm2Test, SigningPutsThePartnersZInFront) {
  const Sm2KeyFixture other = MakeSm2Key();
  const Sm2KeyFixture partner = MakeSm2Key();
  // The stranger goes in first with index 1, and the real partner second with index 3. Taking the
  // first SM2 public key found would therefore give the wrong Z, which the last two checks would
  // reveal.
  AddSm2PublicKey(0x0001, 1, other.point);
  AddSm2PublicKey(0x0002, 3, partner.point);
  const Bytes message = Text("transfer 10 to account 42");

  CK_MECHANISM sm2 = Mechanism(CKM_SM2_SM3_SIGN_1);
  ASSERT_EQ(session_.SignInit(kSessionSlot, &sm2, kSm2Private), CKR_OK);
  Bytes out(64);
  CK_ULONG length = 0;
  ASSERT_EQ(session_.Sign(kSessionSlot, message.data(), message.size(), nullptr, &length, true),
            CKR_OK);
  // The query announces 70 bytes although the token's signature has 64. The announced size is an
  // upper bound: 63 bytes are refused with the same 70, but 64 are enough for the call that signs.
  EXPECT_EQ(length, 70u);
  length = 63;
  ASSERT_EQ(session_.Sign(kSessionSlot, message.data(), message.size(), out.data(), &length, true),
            CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 70u);
  length = 64;
  ASSERT_EQ(session_.Sign(kSessionSlot, message.data(), message.size(), out.data(), &length, true),
            CKR_OK);
  EXPECT_EQ(out, token_.signature);
  ASSERT_EQ(token_.signCalls.size(), 1u);
  const Bytes& sent = token_.signCalls[0].data;
  // The token gets the 32 bytes of Z followed by the unhashed message, here 32 + 25 = 57 bytes.
  ASSERT_EQ(sent.size(), 32 + message.size());
  const Bytes z(sent.begin(), sent.begin() + 32);
  EXPECT_EQ(Bytes(sent.begin() + 32, sent.end()), message);
  EXPECT_TRUE(OpenSslSm2ZAgrees(partner, z, message));
  EXPECT_FALSE(OpenSslSm2ZAgrees(other, z, message));
}

// Three signings that must fail before the token is called: no public key with index 3, one whose
// point is too short, and an empty message. The failures also end the operation, so each needs its
// own SignInit.
TEST_F(SessionSm2Test, WithoutAUsablePartnerNothingIsSigned) {
  const Sm2KeyFixture other = MakeSm2Key();
  // A usable SM2 public key is present, but with index 1. The session must report an error and not
  // fall back on this key, whose Z would belong to another signer.
  AddSm2PublicKey(0x0001, 1, other.point);
  const Bytes message = Text("m");
  CK_MECHANISM sm2 = Mechanism(CKM_SM2_SM3_SIGN_3);
  ASSERT_EQ(session_.SignInit(kSessionSlot, &sm2, kSm2Private), CKR_OK);
  Bytes out(64);
  CK_ULONG length = 64;
  EXPECT_EQ(session_.Sign(kSessionSlot, message.data(), 1, out.data(), &length, true),
            CKR_GENERAL_ERROR);
  EXPECT_EQ(session_.GetOperations(), 0u);

  // A partner whose point is cut short.
  AddSm2PublicKey(0x0002, 3, Bytes(other.point.begin(), other.point.begin() + 40));
  ASSERT_EQ(session_.SignInit(kSessionSlot, &sm2, kSm2Private), CKR_OK);
  length = 64;
  EXPECT_EQ(session_.Sign(kSessionSlot, message.data(), 1, out.data(), &length, true),
            CKR_GENERAL_ERROR);
  EXPECT_TRUE(token_.signCalls.empty());

  ASSERT_EQ(session_.SignInit(kSessionSlot, &sm2, kSm2Private), CKR_OK);
  length = 64;
  // The partner on the slot is still the unusable one, yet the answer is CKR_DATA_INVALID: the
  // missing data is noticed before the public key is looked at. The update below confirms that the
  // signing ended.
  EXPECT_EQ(session_.Sign(kSessionSlot, nullptr, 0, out.data(), &length, true), CKR_DATA_INVALID);
  EXPECT_EQ(session_.SignUpdate(message.data(), 1), CKR_OPERATION_NOT_INITIALIZED);
}

}  // namespace
