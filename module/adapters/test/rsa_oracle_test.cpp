// The host RSA against OpenSSL of the test's own as an independent
// oracle: random keys and messages, keys the adapter generates, and every
// kind of broken padding, refused one way.
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>

#include "key_numbers.h"
#include "openssl_fixtures.h"
#include "pkcs1.h"
#include "rsa.h"

namespace {

std::mt19937& Random() {
  static std::mt19937 random(std::random_device{}());
  return random;
}

Bytes RandomBytes(size_t length) {
  Bytes bytes(length);
  for (unsigned char& b : bytes) b = static_cast<unsigned char>(Random()());
  return bytes;
}

// The key of those numbers in OpenSSL's own form.
RsaKeyFixture FixtureOf(const RsaPrivateKeyBytes& numbers) {
  RsaKeyFixture fixture;
  fixture.n = numbers.modulus;
  fixture.e = numbers.publicExponent;
  fixture.d = numbers.privateExponent;
  OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
  const std::pair<const char*, const Bytes*> parts[] = {
      {OSSL_PKEY_PARAM_RSA_N, &numbers.modulus},
      {OSSL_PKEY_PARAM_RSA_E, &numbers.publicExponent},
      {OSSL_PKEY_PARAM_RSA_D, &numbers.privateExponent},
      {OSSL_PKEY_PARAM_RSA_FACTOR1, &numbers.prime1},
      {OSSL_PKEY_PARAM_RSA_FACTOR2, &numbers.prime2},
      {OSSL_PKEY_PARAM_RSA_EXPONENT1, &numbers.exponent1},
      {OSSL_PKEY_PARAM_RSA_EXPONENT2, &numbers.exponent2},
      {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, &numbers.coefficient},
  };
  std::vector<BIGNUM*> values;
  for (const auto& part : parts) {
    const Bytes& number = *part.second;
    values.push_back(BN_bin2bn(number.data(), static_cast<int>(number.size()), nullptr));
    OSSL_PARAM_BLD_push_BN(build, part.first, values.back());
  }
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* key = nullptr;
  if (ctx == nullptr || EVP_PKEY_fromdata_init(ctx) != 1 ||
      EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_KEYPAIR, params) != 1)
    key = nullptr;
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(build);
  for (BIGNUM* value : values) BN_clear_free(value);
  if (key != nullptr)
    fixture.key.reset(key, [](void* p) { EVP_PKEY_free(static_cast<EVP_PKEY*>(p)); });
  return fixture;
}

// OpenSSL's own full check of a key pair: primes, exponents, CRT numbers.
bool OpenSslAcceptsKeyPair(const RsaKeyFixture& key) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(static_cast<EVP_PKEY*>(key.key.get()), nullptr);
  const bool good = ctx != nullptr && EVP_PKEY_check(ctx) == 1;
  EVP_PKEY_CTX_free(ctx);
  return good;
}

// One key's signing, verification, encryption and decryption against
// OpenSSL with random messages of every length the padding allows.
void CompareWithOpenSsl(const RsaKeyFixture& fixture, const RsaPrivateKeyBytes& numbers,
                        int messages) {
  std::unique_ptr<CRsaPrivateKey> key = CRsaPrivateKey::Prepare(numbers, nullptr);
  std::unique_ptr<CRsaPublicKey> pub = CRsaPublicKey::Prepare({fixture.n, fixture.e}, nullptr);
  ASSERT_NE(key, nullptr);
  ASSERT_NE(pub, nullptr);
  const size_t k = key->Length();
  ASSERT_EQ(k, fixture.n.size());
  for (int i = 0; i < messages; ++i) {
    const size_t length = i == 0 ? 0 : i == 1 ? k - kPkcs1PaddingOverhead : Random()() % (k - 10);
    const Bytes message = RandomBytes(length);
    SCOPED_TRACE(testing::Message() << "message of " << length << " bytes");

    Bytes signature(k);
    ASSERT_EQ(key->SignPkcs1(message.data(), message.size(), signature.data()), kRsaOk);
    EXPECT_EQ(OpenSslRecoverPkcs1(fixture, signature), message);
    Bytes carried{1};
    EXPECT_EQ(pub->RecoverPkcs1(signature.data(), k, &carried), kRsaOk);
    EXPECT_EQ(carried, message);

    const Bytes sealed = OpenSslEncryptPkcs1(fixture, message);
    ASSERT_EQ(sealed.size(), k);
    Bytes opened{1};
    EXPECT_EQ(key->DecryptPkcs1(sealed.data(), sealed.size(), &opened), kRsaOk);
    EXPECT_EQ(opened, message);

    Bytes block(k), ours(k);
    ASSERT_TRUE(Pkcs1Type2Pad(message.data(), message.size(), block.data(), k));
    ASSERT_EQ(pub->Operation(block.data(), k, ours.data()), kRsaOk);
    EXPECT_EQ(OpenSslDecryptPkcs1(fixture, ours), message);
  }
  // A signature OpenSSL made over a digest opens to its DigestInfo.
  const Bytes document = RandomBytes(100);
  const Bytes signature = OpenSslSign(fixture, "SHA256", document);
  Bytes carried;
  ASSERT_EQ(pub->RecoverPkcs1(signature.data(), signature.size(), &carried), kRsaOk);
  EXPECT_EQ(carried, OpenSslRecoverPkcs1(fixture, signature));
  EXPECT_EQ(carried.size(), 19u + 32u);
}

TEST(RsaAgainstOpenSsl, RandomKeysAndMessages) {
  for (int bits : {1024, 1031, 2048, 3072}) {
    SCOPED_TRACE(testing::Message() << bits << " bits");
    const RsaKeyFixture fixture = MakeRsaKey(bits);
    CompareWithOpenSsl(fixture, NumbersOf(fixture), 12);
  }
}

// A key the adapter generates is one OpenSSL accepts whole, and serves
// OpenSSL's signatures and cryptograms as any other key does.
TEST(RsaAgainstOpenSsl, GeneratedKeys) {
  for (unsigned bits : {512u, 1024u, 1031u, 2048u}) {
    SCOPED_TRACE(testing::Message() << bits << " bits");
    RsaPrivateKeyBytes numbers;
    ASSERT_TRUE(RsaGenerateKey(bits, &numbers));
    const RsaKeyFixture fixture = FixtureOf(numbers);
    ASSERT_NE(fixture.key, nullptr);
    EXPECT_TRUE(OpenSslAcceptsKeyPair(fixture));
    EXPECT_EQ(numbers.modulus.size(), (bits + 7) / 8);
    EXPECT_EQ(numbers.publicExponent, (Bytes{0x01, 0x00, 0x01}));
    CompareWithOpenSsl(fixture, numbers, 4);
  }
  // Two keys are never the same.
  RsaPrivateKeyBytes one, other;
  ASSERT_TRUE(RsaGenerateKey(512, &one));
  ASSERT_TRUE(RsaGenerateKey(512, &other));
  EXPECT_NE(one.modulus, other.modulus);
}

const RsaKeyFixture& Key() {
  static const RsaKeyFixture key = MakeRsaKey(1024);
  return key;
}

// A k-byte block: 00, the type, the padding, 00, the data; the padding
// is FF for type 1 and random non-zero bytes for type 2.
Bytes PaddedBlock(unsigned char type, size_t padding, const Bytes& data) {
  Bytes block{0x00, type};
  for (size_t i = 0; i < padding; ++i)
    block.push_back(type == 1 ? 0xFF : static_cast<unsigned char>(1 + Random()() % 255));
  block.push_back(0x00);
  block.insert(block.end(), data.begin(), data.end());
  return block;
}

struct PaddingCase {
  const char* name;
  std::function<Bytes(unsigned char type, size_t k)> block;
  bool good;
};

// Every way a PKCS#1 v1.5 block of either type can be broken, and the
// shortest padding that is not.
std::vector<PaddingCase> PaddingCases() {
  auto data = [](size_t k, size_t padding) { return RandomBytes(k - 3 - padding); };
  // A block with 20 bytes of padding and one byte changed.
  auto changed = [data](size_t at, unsigned char (*value)(unsigned char type)) {
    return [data, at, value](unsigned char type, size_t k) {
      Bytes block = PaddedBlock(type, 20, data(k, 20));
      block[at] = value(type);
      return block;
    };
  };
  auto padded = [data](size_t padding) {
    return [data, padding](unsigned char type, size_t k) {
      return PaddedBlock(type, padding, data(k, padding));
    };
  };
  return {
      {"eight bytes of padding", padded(8), true},
      {"no padding", padded(0), false},
      {"one byte of padding", padded(1), false},
      {"seven bytes of padding", padded(7), false},
      {"first byte not zero", changed(0, [](unsigned char) -> unsigned char { return 0x01; }),
       false},
      {"another block type",
       changed(1, [](unsigned char t) -> unsigned char { return t == 1 ? 0x02 : 0x01; }), false},
      {"block type 0", changed(1, [](unsigned char) -> unsigned char { return 0x00; }), false},
      {"no end of the padding",
       [](unsigned char type, size_t k) {
         Bytes block = PaddedBlock(type, k - 3, {});
         block.back() = 0x5A;
         return block;
       },
       false},
      {"a zero inside the first eight bytes of padding",
       changed(6, [](unsigned char) -> unsigned char { return 0x00; }), false},
  };
}

// Each case's block of that type, through the key's public operation
// (type 2, a cryptogram) or private one (type 1, a signature), is opened
// by the adapter and by OpenSSL: a broken one refused as bad padding
// whatever the way it is broken, as OpenSSL refuses it, a good one opened
// to its data.
void CheckPaddingCases(unsigned char type, const PaddingCase& extra) {
  std::unique_ptr<CRsaPrivateKey> key = CRsaPrivateKey::Prepare(NumbersOf(Key()), nullptr);
  std::unique_ptr<CRsaPublicKey> pub = CRsaPublicKey::Prepare({Key().n, Key().e}, nullptr);
  ASSERT_NE(key, nullptr);
  ASSERT_NE(pub, nullptr);
  const size_t k = key->Length();
  std::vector<PaddingCase> cases = PaddingCases();
  cases.push_back(extra);
  for (const PaddingCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes block = c.block(type, k);
    ASSERT_EQ(block.size(), k);
    const Bytes input =
        type == 2 ? OpenSslRawPublic(Key(), block) : OpenSslRawPrivate(Key(), block);
    Bytes data{7};
    const int result = type == 2 ? key->DecryptPkcs1(input.data(), input.size(), &data)
                                 : pub->RecoverPkcs1(input.data(), input.size(), &data);
    const Bytes oracle =
        type == 2 ? OpenSslDecryptPkcs1(Key(), input) : OpenSslRecoverPkcs1(Key(), input);
    EXPECT_EQ(result, c.good ? kRsaOk : kRsaBadPadding);
    if (c.good) {
      const auto start = std::find(block.begin() + 2, block.end(), 0) + 1;
      EXPECT_EQ(data, Bytes(start, block.end()));
      EXPECT_EQ(oracle, data);
    } else {
      EXPECT_TRUE(oracle.empty());
    }
  }
}

TEST(RsaPaddingChecks, BrokenEncryptionBlocksAreRefusedOneWay) {
  CheckPaddingCases(2, {"all padding, no data",
                        [](unsigned char type, size_t k) { return PaddedBlock(type, k - 3, {}); },
                        true});
}

// A signature whose padding string has fewer than eight bytes is none.
TEST(RsaPaddingChecks, BrokenSignatureBlocksAreRefusedOneWay) {
  CheckPaddingCases(1, {"a padding byte other than FF",
                        [](unsigned char type, size_t k) {
                          Bytes block = PaddedBlock(type, 20, RandomBytes(k - 23));
                          block[15] = 0xFE;
                          return block;
                        },
                        false});
}

// Input at or above the modulus, or of another length, is bad input, not
// bad padding; data too long for eight bytes of padding is not signed.
TEST(RsaPaddingChecks, InputOutsideTheKeysRange) {
  std::unique_ptr<CRsaPrivateKey> key = CRsaPrivateKey::Prepare(NumbersOf(Key()), nullptr);
  std::unique_ptr<CRsaPublicKey> pub = CRsaPublicKey::Prepare({Key().n, Key().e}, nullptr);
  ASSERT_NE(key, nullptr);
  ASSERT_NE(pub, nullptr);
  const size_t k = key->Length();
  // n + 1, carried: an n ending in FF (one key in 128) would otherwise
  // give a number below n.
  Bytes above = Key().n;
  for (size_t i = above.size(); i-- > 0;)
    if (++above[i] != 0) break;
  const Bytes shorter(k - 1, 0x01), longer(k + 1, 0x00);
  for (const Bytes* input : {&Key().n, static_cast<const Bytes*>(&above), &shorter, &longer}) {
    Bytes out;
    EXPECT_EQ(key->DecryptPkcs1(input->data(), input->size(), &out), kRsaBadInput);
    EXPECT_EQ(pub->RecoverPkcs1(input->data(), input->size(), &out), kRsaBadInput);
  }
  Bytes signature(k);
  const Bytes tooLong(k - kPkcs1PaddingOverhead + 1, 0x42);
  EXPECT_EQ(key->SignPkcs1(tooLong.data(), tooLong.size(), signature.data()), kRsaBadInput);
  EXPECT_EQ(key->SignPkcs1(tooLong.data(), tooLong.size() - 1, signature.data()), kRsaOk);
}

}  // namespace
