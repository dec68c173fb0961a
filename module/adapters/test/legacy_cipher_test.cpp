// The ciphers and the hash OpenSSL keeps out of its default provider come
// from Nettle; these are the places where the two libraries' conventions
// differ from what the module takes.
#include <gtest/gtest.h>

#include "arc4.h"
#include "des.h"
#include "digest.h"
#include "openssl_fixtures.h"
#include "rc2.h"

namespace {

Bytes Hex(const char* text) {
  Bytes out;
  for (const char* at = text; at[0] != '\0' && at[1] != '\0'; at += 2)
    out.push_back(static_cast<unsigned char>(std::stoul(std::string(at, 2), nullptr, 16)));
  return out;
}

// Weak keys are keys like any other, and parity bits are not looked at.
TEST(LegacyCiphers, DesTakesWeakKeysAndIgnoresParity) {
  const Bytes block = Hex("0123456789abcdef");
  for (const char* key : {"0101010101010101", "fefefefefefefefe", "0000000000000000",
                          "133457799bbcdff1", "123456789abcdef0"}) {
    SCOPED_TRACE(key);
    const Bytes expected = OpenSslCipher("DES-ECB", Hex(key), {}, block, true, false);
    Bytes out(8);
    LibDesEcbBlock(Hex(key).data(), block.data(), out.data(), true);
    EXPECT_EQ(out, expected);
    CDesKeySchedule schedule(CDesKeySchedule::Variant::kSingle);
    schedule.SetKey(Hex(key).data());
    schedule.EncryptBlock(block.data(), out.data());
    EXPECT_EQ(out, expected);
    schedule.DecryptBlock(expected.data(), out.data());
    EXPECT_EQ(out, block);
  }
}

// Two-key triple DES is triple DES with the first key again as the third.
TEST(LegacyCiphers, TwoKeyTripleDesAgreesWithOpenSsl) {
  const Bytes key = Hex("0123456789abcdeffedcba9876543210");
  const Bytes block = Hex("0011223344556677");
  Bytes full = key;
  full.insert(full.end(), key.begin(), key.begin() + 8);
  const Bytes expected = OpenSslCipher("DES-EDE3-ECB", full, {}, block, true, false);
  Bytes out(8), back(8);
  LibDes3EcbBlock(key.data(), block.data(), out.data(), true);
  EXPECT_EQ(out, expected);
  LibDes3EcbBlock(key.data(), out.data(), back.data(), false);
  EXPECT_EQ(back, block);
}

// The cipher defines 0 effective bits as 1024, where Nettle would skip the
// reduction of the key; above 1024 is 1024 too.
TEST(LegacyCiphers, Rc2EffectiveBitsOfZeroOrAboveAllCountAsAll) {
  const Bytes key = Hex("88bca90e90875a7f0f79c384627bafb2");
  const Bytes block = Hex("0000000000000000");
  auto encrypt = [&](unsigned bits) {
    CRc2KeySchedule schedule;
    EXPECT_TRUE(schedule.SetKey(key.data(), key.size(), bits));
    Bytes out(8);
    schedule.EncryptBlock(block.data(), out.data());
    return out;
  };
  const Bytes all = encrypt(1024);
  EXPECT_EQ(encrypt(0), all);
  EXPECT_EQ(encrypt(1025), all);
  EXPECT_EQ(encrypt(0xFFFFFFFFu), all);
  EXPECT_EQ(encrypt(128), Hex("2269552ab0f85ca6"));  // RFC 2268
  EXPECT_NE(encrypt(1023), all);
  CRc2KeySchedule schedule;
  const Bytes tooLong(129, 1);
  EXPECT_FALSE(schedule.SetKey(tooLong.data(), tooLong.size(), 64));
}

// Only the first 256 bytes of a longer key take part in the schedule.
TEST(LegacyCiphers, Arc4TakesTheFirst256KeyBytes) {
  Bytes key(300);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(i * 7 + 1);
  const Bytes first(key.begin(), key.begin() + 256);
  const Bytes data(64, 0x5A);
  CArc4Stream longer, exact;
  ASSERT_TRUE(longer.Setup(key.data(), key.size()));
  ASSERT_TRUE(exact.Setup(first.data(), first.size()));
  Bytes a(data.size()), b(data.size());
  longer.Crypt(data.data(), a.data(), data.size());
  exact.Crypt(data.data(), b.data(), data.size());
  EXPECT_EQ(a, b);
  EXPECT_EQ(b, OpenSslCipher("RC4", first, {}, data, true, false));
}

// MD2 comes from Nettle behind the same class as the other hashes.
TEST(LegacyCiphers, Md2BehindTheCommonHashClass) {
  CHashFunction hash(HashAlgorithm::kMd2);
  EXPECT_EQ(hash.Size(), 16u);
  unsigned char out[16];
  for (int round = 0; round < 2; ++round) {
    hash.Start();
    hash.Update(reinterpret_cast<const unsigned char*>("ab"), 2);
    hash.Update(reinterpret_cast<const unsigned char*>("c"), 1);
    hash.Finish(out);
    EXPECT_EQ(Bytes(out, out + 16), Hex("da853b0d3f88d99b30283a69e6ded6bb"));  // RFC 1319
  }
  HashOnce(HashAlgorithm::kMd2, reinterpret_cast<const unsigned char*>("abc"), 3, out);
  EXPECT_EQ(Bytes(out, out + 16), Hex("da853b0d3f88d99b30283a69e6ded6bb"));
}

}  // namespace
