#include "rsa.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "key_numbers.h"
#include "openssl_fixtures.h"

namespace {

const RsaKeyFixture& Key() {
  static const RsaKeyFixture key = MakeRsaKey(1024);
  return key;
}

// A block below the modulus: its first byte is zero.
Bytes Block(size_t length, unsigned char seed) {
  Bytes block(length);
  for (size_t i = 0; i < length; ++i) block[i] = static_cast<unsigned char>(seed + 31 * i);
  block[0] = 0;
  return block;
}

// The number one above or below, big-endian.
Bytes Plus(Bytes number, int delta) {
  for (size_t i = number.size(); i-- > 0;) {
    const int value = number[i] + delta;
    number[i] = static_cast<unsigned char>(value & 0xFF);
    if (value >= 0 && value <= 0xFF) break;
    delta = value < 0 ? -1 : 1;
  }
  return number;
}

Bytes PrivateOperation(const CRsaPrivateKey& key, const Bytes& block) {
  Bytes out(key.Length());
  EXPECT_EQ(key.Operation(block.data(), block.size(), out.data()), kRsaOk);
  return out;
}

// Whatever part of the numbers a key is given by, it is prepared as the
// whole key and computes what OpenSSL computes with it; the CRT numbers are
// derived again (the caller's must be the same, for the primes in either
// order: wrong ones are refused below).
TEST(RsaPreparedKey, MissingNumbersAreDerivedAndGivenCrtNumbersChecked) {
  const Bytes block = Block(Key().n.size(), 5);
  const Bytes expected = OpenSslRawPrivate(Key(), block);
  const struct {
    const char* name;
    std::function<void(RsaPrivateKeyBytes&)> change;
  } cases[] = {
      {"every number", [](RsaPrivateKeyBytes&) {}},
      {"no CRT numbers",
       [](RsaPrivateKeyBytes& k) { k.exponent1.clear(), k.exponent2.clear(), k.coefficient.clear(); }},
      {"primes swapped", [](RsaPrivateKeyBytes& k) { std::swap(k.prime1, k.prime2); }},
      {"no primes", [](RsaPrivateKeyBytes& k) { k.prime1.clear(), k.prime2.clear(); }},
      {"no modulus", [](RsaPrivateKeyBytes& k) { k.modulus.clear(); }},
      {"no private exponent", [](RsaPrivateKeyBytes& k) { k.privateExponent.clear(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RsaPrivateKeyBytes numbers = NumbersOf(Key());
    c.change(numbers);
    int result = -1;
    std::unique_ptr<CRsaPrivateKey> key = CRsaPrivateKey::Prepare(numbers, &result);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(result, kRsaOk);
    EXPECT_EQ(key->Length(), Key().n.size());
    EXPECT_EQ(PrivateOperation(*key, block), expected);
  }
}

TEST(RsaPreparedKey, InconsistentNumbersAreRefused) {
  const struct {
    const char* name;
    std::function<void(RsaPrivateKeyBytes&)> change;
  } cases[] = {
      {"modulus other than p q", [](RsaPrivateKeyBytes& k) { k.modulus = Plus(k.modulus, 2); }},
      {"wrong private exponent", [](RsaPrivateKeyBytes& k) { k.privateExponent = Plus(k.privateExponent, 2); }},
      {"wrong private exponent, no primes to check it by",
       [](RsaPrivateKeyBytes& k) {
         k.privateExponent = Plus(k.privateExponent, 2), k.prime1.clear(), k.prime2.clear();
       }},
      {"one prime only", [](RsaPrivateKeyBytes& k) { k.prime2.clear(); }},
      {"a prime of one", [](RsaPrivateKeyBytes& k) { k.prime2 = {1}, k.modulus = k.prime1; }},
      {"even public exponent", [](RsaPrivateKeyBytes& k) { k.publicExponent = {0x01, 0x00, 0x00}; }},
      {"no public exponent", [](RsaPrivateKeyBytes& k) { k.publicExponent.clear(); }},
      {"the public half only",
       [](RsaPrivateKeyBytes& k) { k.privateExponent.clear(), k.prime1.clear(), k.prime2.clear(); }},
      {"wrong CRT numbers", [](RsaPrivateKeyBytes& k) { k.exponent1 = k.exponent2 = k.coefficient = {7}; }},
      {"CRT numbers of the other order, primes not swapped",
       [](RsaPrivateKeyBytes& k) { std::swap(k.exponent1, k.exponent2); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RsaPrivateKeyBytes numbers = NumbersOf(Key());
    c.change(numbers);
    int result = -1;
    EXPECT_EQ(CRsaPrivateKey::Prepare(numbers, &result), nullptr);
    EXPECT_EQ(result, kRsaBadKey);
    EXPECT_FALSE(RsaCheckPrivateKey(numbers));
    Bytes out(Key().n.size());
    const Bytes block = Block(out.size(), 1);
    EXPECT_EQ(RsaPrivateOperation(numbers, block.data(), block.size(), out.data()), kRsaBadKey);
  }
  EXPECT_TRUE(RsaCheckPrivateKey(NumbersOf(Key())));
}

// Numbers that would make OpenSSL's private operation answer wrong results
// (a composite "prime" among them, which OpenSSL's own check of each
// result does not catch) are refused in every form a key may come in:
// nothing is ever computed with them.
TEST(RsaPreparedKey, NumbersThatGiveWrongResultsAreRefused) {
  for (const BadRsaKey& bad : MakeBadRsaKeys(1024)) {
    const RsaPrivateKeyBytes whole = NumbersOf(bad.numbers);
    std::vector<std::pair<std::string, RsaPrivateKeyBytes>> forms = {{"whole key", whole}};
    if (bad.name == "composite p") {
      RsaPrivateKeyBytes withoutPrimes = whole, withoutD = whole;
      for (Bytes* gone : {&withoutPrimes.prime1, &withoutPrimes.prime2, &withoutPrimes.exponent1,
                          &withoutPrimes.exponent2, &withoutPrimes.coefficient})
        gone->clear();
      for (Bytes* gone : {&withoutD.privateExponent, &withoutD.exponent1, &withoutD.exponent2,
                          &withoutD.coefficient})
        gone->clear();
      forms.push_back({"n, e, d", withoutPrimes});
      forms.push_back({"n, e, p, q", withoutD});
    }
    for (const auto& form : forms) {
      SCOPED_TRACE(bad.name + ", " + form.first);
      int result = -1;
      EXPECT_EQ(CRsaPrivateKey::Prepare(form.second, &result), nullptr);
      EXPECT_EQ(result, kRsaBadKey);
      // Used for one operation the key is spared the primality test: its
      // result is checked instead, and a wrong one is never handed out.
      const Bytes block = Block(bad.numbers.n.size(), 4);
      Bytes out(block.size(), 0x77);
      const int once = RsaPrivateOperation(form.second, block.data(), block.size(), out.data());
      // (Numbers of a composite prime may pass every check but primality:
      // the check of the result refuses them then.)
      EXPECT_EQ(once, bad.name == "composite p" && once == kRsaFailed ? kRsaFailed : kRsaBadKey);
      EXPECT_EQ(out, Bytes(block.size(), 0x77)) << "nothing written";
    }
  }
}

// A key used once is judged by what OpenSSL's check of it found, not by
// what OpenSSL left from an earlier refusal.
TEST(RsaPreparedKey, EarlierRefusalsDoNotCountAgainstAKeyUsedOnce) {
  const Bytes block = Block(Key().n.size(), 6);
  const Bytes expected = OpenSslRawPrivate(Key(), block);
  RsaPrivateKeyBytes wrongD = NumbersOf(Key());
  wrongD.privateExponent = Plus(wrongD.privateExponent, 2);
  std::vector<unsigned char> exponent;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    Bytes out(block.size());
    EXPECT_FALSE(RsaPrivateExponentFromPrimes({3}, {7}, {13}, &exponent));  // no inverse
    ASSERT_EQ(RsaPrivateOperation(NumbersOf(Key()), block.data(), block.size(), out.data()),
              kRsaOk);
    EXPECT_EQ(out, expected);
    EXPECT_FALSE(RsaPrivateExponentFromPrimes({3}, {7}, {13}, &exponent));
    EXPECT_EQ(RsaPrivateOperation(wrongD, block.data(), block.size(), out.data()), kRsaBadKey);
  }
}

// Numbers longer than a key of the largest size holds, or of lengths no
// key of that modulus has, are refused by their lengths alone: OpenSSL's
// check never sees them, so an application's 64 KiB "prime" costs nothing
// (it held the token for minutes in OpenSSL's gcd). Numbers of the right
// lengths that form no key (n other than p q) stop at OpenSSL's check
// without primality, before its primality tests.
TEST(RsaPreparedKey, NumbersAreBoundedByTheirLengthsBeforeAnyArithmetic) {
  const Bytes kib16(16 * 1024, 0xFF), kib64(64 * 1024, 0xFF);
  Bytes longest(1025, 0);  // 8193 bits: one more than the longest modulus
  longest[0] = 0x01;
  longest.back() = 0x01;
  const struct {
    const char* name;
    std::function<void(RsaPrivateKeyBytes&)> change;
  } cases[] = {
      {"modulus of 64 KiB", [&](RsaPrivateKeyBytes& k) { k.modulus = kib64; }},
      {"modulus of 8193 bits", [&](RsaPrivateKeyBytes& k) { k.modulus = longest; }},
      {"prime 1 of 16 KiB", [&](RsaPrivateKeyBytes& k) { k.prime1 = kib16; }},
      {"prime 1 of 64 KiB", [&](RsaPrivateKeyBytes& k) { k.prime1 = kib64; }},
      {"prime 2 of 64 KiB", [&](RsaPrivateKeyBytes& k) { k.prime2 = kib64; }},
      {"private exponent of 64 KiB", [&](RsaPrivateKeyBytes& k) { k.privateExponent = kib64; }},
      {"public exponent of 64 KiB", [&](RsaPrivateKeyBytes& k) { k.publicExponent = kib64; }},
      {"exponent 1 of 16 KiB", [&](RsaPrivateKeyBytes& k) { k.exponent1 = kib16; }},
      {"exponent 2 of 64 KiB", [&](RsaPrivateKeyBytes& k) { k.exponent2 = kib64; }},
      {"coefficient of 64 KiB", [&](RsaPrivateKeyBytes& k) { k.coefficient = kib64; }},
      {"no modulus, primes of 16 KiB",
       [&](RsaPrivateKeyBytes& k) { k.modulus.clear(), k.prime1 = k.prime2 = kib16; }},
      {"a prime as long as the modulus",
       [](RsaPrivateKeyBytes& k) { k.prime1 = Plus(k.modulus, -2); }},
      {"a prime not below the modulus", [](RsaPrivateKeyBytes& k) { k.prime2 = k.modulus; }},
      {"primes a byte too long together",
       [](RsaPrivateKeyBytes& k) { k.prime1.push_back(0x01); }},
      {"primes a byte too short together", [](RsaPrivateKeyBytes& k) { k.prime1.pop_back(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RsaPrivateKeyBytes numbers = NumbersOf(Key());
    c.change(numbers);
    const size_t checks = RsaKeyChecksRun();
    int result = -1;
    EXPECT_EQ(CRsaPrivateKey::Prepare(numbers, &result), nullptr);
    EXPECT_EQ(result, kRsaBadKey);
    EXPECT_FALSE(RsaCheckPrivateKey(numbers));
    Bytes out(Key().n.size(), 0x77);
    const Bytes block = Block(out.size(), 2);
    EXPECT_EQ(RsaPrivateOperation(numbers, block.data(), block.size(), out.data()), kRsaBadKey);
    EXPECT_EQ(out, Bytes(Key().n.size(), 0x77));
    EXPECT_EQ(RsaKeyChecksRun(), checks) << "OpenSSL's check was given the numbers";
  }

  RsaPrivateKeyBytes notProduct = NumbersOf(Key());
  notProduct.modulus = Plus(notProduct.modulus, 2);
  const size_t checks = RsaKeyChecksRun(), full = RsaFullKeyChecksRun();
  EXPECT_EQ(CRsaPrivateKey::Prepare(notProduct, nullptr), nullptr);
  EXPECT_GT(RsaKeyChecksRun(), checks);
  EXPECT_EQ(RsaFullKeyChecksRun(), full) << "primality tests for numbers that are no key";
  // A sound key goes through the whole check.
  EXPECT_NE(CRsaPrivateKey::Prepare(NumbersOf(Key()), nullptr), nullptr);
  EXPECT_EQ(RsaFullKeyChecksRun(), full + 1);
}

TEST(RsaPreparedKey, PublicKeyRules) {
  const Bytes& n = Key().n;
  const struct {
    const char* name;
    Bytes modulus, exponent;
    bool valid;
  } cases[] = {
      {"the key", n, Key().e, true},
      {"exponent 3", n, {3}, true},
      {"even modulus", Plus(n, 1), Key().e, false},
      {"modulus of 127 bits", Bytes(16, 0x55) /* 0x55.. has 127 bits */, {3}, false},
      {"modulus of 8200 bits", Bytes(1025, 0xFF), {3}, false},
      {"exponent 1", n, {1}, false},
      {"even exponent", n, {4}, false},
      {"exponent not below the modulus", n, n, false},
      {"no exponent", n, {}, false},
      {"no modulus", {}, Key().e, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RsaPublicKeyBytes key{c.modulus, c.exponent};
    EXPECT_EQ(RsaCheckPublicKey(key), c.valid);
    int result = -1;
    EXPECT_EQ(CRsaPublicKey::Prepare(key, &result) != nullptr, c.valid);
    EXPECT_EQ(result, c.valid ? kRsaOk : kRsaBadKey);
  }
}

// An input is one block of the modulus length, below the modulus.
TEST(RsaPreparedKey, InputMustBeOneBlockBelowTheModulus) {
  std::unique_ptr<CRsaPrivateKey> key = CRsaPrivateKey::Prepare(NumbersOf(Key()), nullptr);
  std::unique_ptr<CRsaPublicKey> pub = CRsaPublicKey::Prepare({Key().n, Key().e}, nullptr);
  ASSERT_NE(key, nullptr);
  ASSERT_NE(pub, nullptr);
  const size_t k = Key().n.size();
  Bytes out(k + 1);
  const Bytes shorter = Block(k - 1, 3);
  const Bytes longer(k + 1, 0);
  const Bytes& modulus = Key().n;
  const Bytes below = Plus(modulus, -1);
  for (const Bytes* input : {&shorter, &longer, &modulus}) {
    EXPECT_EQ(key->Operation(input->data(), input->size(), out.data()), kRsaBadInput);
    EXPECT_EQ(pub->Operation(input->data(), input->size(), out.data()), kRsaBadInput);
  }
  EXPECT_EQ(key->Operation(nullptr, k, out.data()), kRsaBadInput);
  EXPECT_EQ(pub->Operation(below.data(), k, nullptr), kRsaBadInput);
  EXPECT_EQ(key->Operation(below.data(), k, out.data()), kRsaOk);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(k)),
            OpenSslRawPrivate(Key(), below));
  EXPECT_EQ(pub->Operation(below.data(), k, out.data()), kRsaOk);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(k)),
            OpenSslRawPublic(Key(), below));
}

// The blinding of a prepared key is refreshed as it is used; every answer
// stays OpenSSL's, and the public key takes each back.
TEST(RsaPreparedKey, OneKeyServesManyOperations) {
  std::unique_ptr<CRsaPrivateKey> key = CRsaPrivateKey::Prepare(NumbersOf(Key()), nullptr);
  std::unique_ptr<CRsaPublicKey> pub = CRsaPublicKey::Prepare({Key().n, Key().e}, nullptr);
  ASSERT_NE(key, nullptr);
  ASSERT_NE(pub, nullptr);
  for (int i = 0; i < 70; ++i) {
    const Bytes block = Block(Key().n.size(), static_cast<unsigned char>(i));
    const Bytes signature = PrivateOperation(*key, block);
    ASSERT_EQ(signature, OpenSslRawPrivate(Key(), block)) << i;
    Bytes back(pub->Length());
    ASSERT_EQ(pub->Operation(signature.data(), signature.size(), back.data()), kRsaOk);
    ASSERT_EQ(back, block) << i;
  }
}

TEST(RsaKeyGeneration, SizesTheLibraryTakesAndAConsistentKey) {
  RsaPrivateKeyBytes untouched;
  untouched.modulus = {9};
  EXPECT_FALSE(RsaGenerateKey(511, &untouched));
  EXPECT_FALSE(RsaGenerateKey(8193, &untouched));
  EXPECT_EQ(untouched.modulus, Bytes{9});

  RsaPrivateKeyBytes key;
  ASSERT_TRUE(RsaGenerateKey(768, &key));
  EXPECT_EQ(key.modulus.size(), 96u);
  EXPECT_NE(key.modulus[0], 0);
  EXPECT_EQ(key.publicExponent, (Bytes{0x01, 0x00, 0x01}));
  EXPECT_TRUE(RsaCheckPrivateKey(key));
  // A private exponent made from the primes serves as the one generated.
  std::vector<unsigned char> exponent;
  ASSERT_TRUE(RsaPrivateExponentFromPrimes(key.publicExponent, key.prime1, key.prime2, &exponent));
  RsaPrivateKeyBytes rederived = key;
  rederived.privateExponent = exponent;
  std::unique_ptr<CRsaPrivateKey> generated = CRsaPrivateKey::Prepare(key, nullptr);
  std::unique_ptr<CRsaPrivateKey> other = CRsaPrivateKey::Prepare(rederived, nullptr);
  ASSERT_NE(generated, nullptr);
  ASSERT_NE(other, nullptr);
  const Bytes block = Block(key.modulus.size(), 9);
  EXPECT_EQ(PrivateOperation(*generated, block), PrivateOperation(*other, block));
}

TEST(RsaKeyGeneration, PrivateExponentFromPrimesRefusesWhatHasNoInverse) {
  std::vector<unsigned char> exponent{1};
  EXPECT_FALSE(RsaPrivateExponentFromPrimes({3}, {7}, {13}, &exponent));  // 3 divides 72
  EXPECT_FALSE(RsaPrivateExponentFromPrimes({3}, {}, {}, &exponent));
  EXPECT_EQ(exponent, Bytes{1});
  ASSERT_TRUE(RsaPrivateExponentFromPrimes({5}, {7}, {13}, &exponent));
  EXPECT_EQ(exponent, Bytes{29});  // 5 * 29 = 145 = 2 * 72 + 1
  // Primes longer than the longest key's are not multiplied.
  EXPECT_FALSE(RsaPrivateExponentFromPrimes({3}, Bytes(64 * 1024, 0xFF), {13}, &exponent));
  EXPECT_EQ(exponent, Bytes{29});
}

}  // namespace
