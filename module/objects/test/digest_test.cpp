/*
 * Checks the digest classes behind the CDigestObj interface and the plain sm3_* functions beneath
 * SM3's shorter outputs. Tables of rows drive the class tests: each row holds a factory, so every
 * case builds its own object and runs it through Init, Update and Final. Results are compared with
 * published values, with differently split updates of the same message, and with OpenSSL where it
 * has the hash. The closing tests use sm3_context directly, because they need the output width and
 * the bit counters that the class interface does not expose here.
 */
#include "digest_objects.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "openssl_fixtures.h"
#include "sm3.h"

#include <openssl/evp.h>

namespace {

using Factory = std::function<std::unique_ptr<CDigestObj>()>;

// Returns a recipe instead of an object, so the constant tables can be copied by gtest without
// sharing digest state between cases.
template <class T>
Factory Make() {
  return [] { return std::unique_ptr<CDigestObj>(new T()); };
}

// Two lowercase digits per byte, high half first: 0xA9 becomes "a9". Comparing text keeps failure
// messages readable and matches the form of the expected values.
std::string Hex(const unsigned char* bytes, size_t length) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < length; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 15];
  }
  return text;
}
std::string Hex(const Bytes& bytes) { return Hex(bytes.data(), bytes.size()); }

// Lets a row describe a long message briefly: "abcd" taken 16 times gives 64 bytes, and an empty
// piece gives the empty message.
Bytes Repeat(const std::string& piece, size_t times) {
  Bytes out;
  for (size_t i = 0; i < times; ++i) out.insert(out.end(), piece.begin(), piece.end());
  return out;
}

// Hashes a message in one Update. Init comes first, so the same object can be passed again
// whatever state it was left in; the output is sized by the object itself, which makes
// GetDigestLength part of what is tested.
Bytes Hash(CDigestObj& digest, const Bytes& message) {
  Bytes out(digest.GetDigestLength());
  digest.Init();
  digest.Update(message.data(), message.size());
  digest.Final(out.data());
  return out;
}

// The message is piece repeated times times, and expected is the digest in lowercase hex, as Hex
// writes it.
struct KnownAnswer {
  const char* name;
  Factory factory;
  std::string piece;
  size_t times;
  const char* expected;
};
// Names the case in test listings instead of dumping its bytes.
void PrintTo(const KnownAnswer& c, std::ostream* os) { *os << c.name; }

// 56 bytes. One padding byte and an eight-byte length bring it to 65, one more than a 64-byte
// block holds, so a second block is forced.
const char kSha448[] = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
// The counterpart for 128-byte blocks: 112 bytes plus one padding byte and a 16-byte length make
// 129.
const char kSha896[] =
    "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmn"
    "opqrstnopqrstu";

// MD2: RFC 1319 A.5; MD5: RFC 1321 A.5; SHA: FIPS 180-4 examples;
// SM3: GB/T 32905 appendix A and the empty message.
const KnownAnswer kKnownAnswers[] = {
    {"Md2Empty", Make<CMD2Obj>(), "", 1, "8350e5a3e24c153df2275c9f80692773"},
    {"Md2A", Make<CMD2Obj>(), "a", 1, "32ec01ec4a6dac72c0ab96fb34c0b5d1"},
    {"Md2Abc", Make<CMD2Obj>(), "abc", 1, "da853b0d3f88d99b30283a69e6ded6bb"},
    {"Md2MessageDigest", Make<CMD2Obj>(), "message digest", 1, "ab4f496bfb2a530b219ff33031fe06b0"},
    {"Md2Alphabet", Make<CMD2Obj>(), "abcdefghijklmnopqrstuvwxyz", 1,
     "4e8ddff3650292ab5a4108c3aa47940b"},
    {"Md2AlphaNumeric", Make<CMD2Obj>(),
     "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", 1,
     "da33def2a42df13975352846c30338cd"},
    {"Md2Digits", Make<CMD2Obj>(), "1234567890", 8, "d5976f79d83d3a0dc9806c3c66f3efd8"},
    {"Md5Empty", Make<CMD5Obj>(), "", 1, "d41d8cd98f00b204e9800998ecf8427e"},
    {"Md5A", Make<CMD5Obj>(), "a", 1, "0cc175b9c0f1b6a831c399e269772661"},
    {"Md5Abc", Make<CMD5Obj>(), "abc", 1, "900150983cd24fb0d6963f7d28e17f72"},
    {"Md5MessageDigest", Make<CMD5Obj>(), "message digest", 1, "f96b697d7cb7938d525a2f31aaf161d0"},
    {"Md5Alphabet", Make<CMD5Obj>(), "abcdefghijklmnopqrstuvwxyz", 1,
     "c3fcd3d76192e4007dfb496cca67e13b"},
    {"Md5AlphaNumeric", Make<CMD5Obj>(),
     "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", 1,
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"Md5Digits", Make<CMD5Obj>(), "1234567890", 8, "57edf4a22be3c955ac49da2e2107b67a"},
    {"Sha1Abc", Make<CSHA1Obj>(), "abc", 1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {"Sha1TwoBlocks", Make<CSHA1Obj>(), kSha448, 1, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {"Sha1MillionA", Make<CSHA1Obj>(), "a", 1000000, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    {"Sha224Abc", Make<CSHA224Obj>(), "abc", 1,
     "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
    {"Sha224TwoBlocks", Make<CSHA224Obj>(), kSha448, 1,
     "75388b16512776cc5dba5da1fd890150b0c6455cb4f58b1952522525"},
    {"Sha224MillionA", Make<CSHA224Obj>(), "a", 1000000,
     "20794655980c91d8bbb4c1ea97618a4bf03f42581948b2ee4ee7ad67"},
    {"Sha256Abc", Make<CSHA256Obj>(), "abc", 1,
     "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"Sha256TwoBlocks", Make<CSHA256Obj>(), kSha448, 1,
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"Sha256MillionA", Make<CSHA256Obj>(), "a", 1000000,
     "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    {"Sha384Abc", Make<CSHA384Obj>(), "abc", 1,
     "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
    {"Sha384TwoBlocks", Make<CSHA384Obj>(), kSha896, 1,
     "09330c33f71147e83d192fc782cd1b4753111b173b3b05d22fa08086e3b0f712fcc7c71a557e2db966c3e9fa91746039"},
    {"Sha384MillionA", Make<CSHA384Obj>(), "a", 1000000,
     "9d0e1809716474cb086e834e310a4a1ced149e9c00f248527972cec5704c2a5b07b8b3dc38ecc4ebae97ddd87f3d8985"},
    {"Sha512Abc", Make<CSHA512Obj>(), "abc", 1,
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
     "454d4423643ce80e2a9ac94fa54ca49f"},
    {"Sha512TwoBlocks", Make<CSHA512Obj>(), kSha896, 1,
     "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b5433a"
     "c7d329eeb6dd26545e96e55b874be909"},
    {"Sha512MillionA", Make<CSHA512Obj>(), "a", 1000000,
     "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973ebde0ff244877ea60a4cb0432ce577c31b"
     "eb009c5c2c49aa2e4eadb217ad8cc09b"},
    {"Sm3Abc", Make<CSM3Obj>(), "abc", 1,
     "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0"},
    {"Sm3SixtyFourBytes", Make<CSM3Obj>(), "abcd", 16,
     "debe9ff92275b8a138604889c18e5a4d6fdb70e5387e5765293dcba39c0c5732"},
    {"Sm3Empty", Make<CSM3Obj>(), "", 1,
     "1ab21d8355cfa17f8e61194831e81a8f22bec8c728fefb747ed035eb5082aa2b"},
};

class DigestKnownAnswer : public ::testing::TestWithParam<KnownAnswer> {};

TEST_P(DigestKnownAnswer, MatchesPublishedValue) {
  const KnownAnswer& row = GetParam();
  auto digest = row.factory();
  EXPECT_EQ(Hex(Hash(*digest, Repeat(row.piece, row.times))), row.expected);
}

INSTANTIATE_TEST_SUITE_P(Standards, DigestKnownAnswer, ::testing::ValuesIn(kKnownAnswers),
                         [](const ::testing::TestParamInfo<KnownAnswer>& info) {
                           // gtest needs these names to be unique and made of plain letters and
                           // digits, so a new row must follow that too.
                           return std::string(info.param.name);
                         });

// What is expected of a class whatever the message: its output length in bytes, the name it
// reports, and the OpenSSL function to compare with.
struct DigestClass {
  const char* name;
  Factory factory;
  CK_ULONG length;
  const char* displayName;
  const EVP_MD* (*reference)();  // null where OpenSSL has none
};
// Names the case in test listings instead of dumping its bytes.
void PrintTo(const DigestClass& c, std::ostream* os) { *os << c.name; }

// MD2 has no reference here and relies on the published values above. The SM3 row expects the name
// "Digest Base Object", unlike the other rows, which each name their own algorithm.
const DigestClass kClasses[] = {
    {"Md2", Make<CMD2Obj>(), 16, "MD2 Object", nullptr},
    {"Md5", Make<CMD5Obj>(), 16, "MD5 Object", EVP_md5},
    {"Sha1", Make<CSHA1Obj>(), 20, "SHA-1 Object", EVP_sha1},
    {"Sha224", Make<CSHA224Obj>(), 28, "SHA-224 Object", EVP_sha224},
    {"Sha256", Make<CSHA256Obj>(), 32, "SHA-256 Object", EVP_sha256},
    {"Sha384", Make<CSHA384Obj>(), 48, "SHA-384 Object", EVP_sha384},
    {"Sha512", Make<CSHA512Obj>(), 64, "SHA-512 Object", EVP_sha512},
    {"Sm3", Make<CSM3Obj>(), 32, "Digest Base Object", EVP_sm3},
};

class DigestClassTest : public ::testing::TestWithParam<DigestClass> {};

TEST_P(DigestClassTest, WritesExactlyItsLengthAndCarriesItsName) {
  const DigestClass& row = GetParam();
  auto digest = row.factory();
  EXPECT_EQ(digest->GetDigestLength(), row.length);
  EXPECT_EQ(digest->GetName(), row.displayName);
  // The 16 spare bytes act as a guard: Final is given no buffer size, so a write past the digest
  // shows up only as a changed 0xA5.
  Bytes out(row.length + 16, 0xA5);
  digest->Init();
  digest->Update(reinterpret_cast<const unsigned char*>("abc"), 3);
  digest->Final(out.data());
  for (size_t i = row.length; i < out.size(); ++i) EXPECT_EQ(out[i], 0xA5) << "byte " << i;
  // Catches a Final that writes nothing, which the guard check alone would let pass.
  EXPECT_NE(Bytes(out.begin(), out.begin() + row.length), Bytes(row.length, 0xA5));
}

// Lengths around the block edges (the two padding lengths of 64-byte blocks
// and the 128-byte blocks of SHA-384/512), hashed whole, byte by byte and in
// uneven pieces, and against OpenSSL where it offers the hash.
TEST_P(DigestClassTest, SplitUpdatesAgreeWithOneUpdateAndWithOpenSsl) {
  const DigestClass& row = GetParam();
  auto digest = row.factory();
  // With 64-byte blocks, 55 + 1 + 8 = 64 still fits in one block while 56 needs another; 119 and
  // 120 repeat this one block later. With 128-byte blocks the same edge lies between 111 and 112,
  // as 111 + 1 + 16 = 128.
  for (size_t length : {0, 1, 55, 56, 57, 63, 64, 65, 111, 112, 119, 120, 127, 128, 129, 300}) {
    Bytes message(length);
    // The bytes depend on both position and length, so dropped, repeated or swapped pieces are
    // likely to change the digest, which a constant fill could hide.
    for (size_t i = 0; i < length; ++i) message[i] = static_cast<unsigned char>(i * 7 + length);
    const Bytes whole = Hash(*digest, message);

    Bytes bytewise(row.length);
    digest->Init();
    // For length 0 this loop does not run, so Init followed directly by Final must equal an Update
    // with no bytes.
    for (unsigned char b : message) digest->Update(&b, 1);
    digest->Final(bytewise.data());
    EXPECT_EQ(Hex(bytewise), Hex(whole)) << "length " << length;

    Bytes pieces(row.length);
    digest->Init();
    // Steps grow as 1, 3, 7, 15, 31 and so on, so pieces start at uneven places in a block and
    // later ones span several. The offset advances by the old step before the step grows. For
    // length 55 the pieces are 1, 3, 7, 15 and a last one cut to 29.
    for (size_t offset = 0, step = 1; offset < length; offset += step, step = step * 2 + 1) {
      digest->Update(message.data() + offset, std::min(step, length - offset));
    }
    digest->Final(pieces.data());
    EXPECT_EQ(Hex(pieces), Hex(whole)) << "length " << length;

    if (row.reference != nullptr) {
      EVP_MD_CTX* ctx = EVP_MD_CTX_new();
      unsigned char expected[EVP_MAX_MD_SIZE];
      unsigned int size = 0;
      // OpenSSL returns 1 on success. Stopping here keeps the calls below from running on a
      // context that has no digest set.
      ASSERT_EQ(EVP_DigestInit_ex(ctx, row.reference(), nullptr), 1);
      EVP_DigestUpdate(ctx, message.data(), message.size());
      EVP_DigestFinal_ex(ctx, expected, &size);
      EVP_MD_CTX_free(ctx);
      EXPECT_EQ(Hex(whole), Hex(expected, size)) << "length " << length;
    }
  }
}

TEST_P(DigestClassTest, NullOutputChangesNothingAndInitRestarts) {
  const DigestClass& row = GetParam();
  auto digest = row.factory();
  const Bytes expected = Hash(*digest, Bytes{'a', 'b', 'c'});

  Bytes out(row.length);
  digest->Init();
  digest->Update(reinterpret_cast<const unsigned char*>("ab"), 2);
  // A null output must leave the running state alone: "ab" before it and "c" after it still have
  // to give the digest of "abc".
  digest->Final(nullptr);
  digest->Update(nullptr, 5);  // a null pointer adds nothing either
  digest->Update(reinterpret_cast<const unsigned char*>("c"), 1);
  digest->Final(out.data());
  EXPECT_EQ(Hex(out), Hex(expected));

  // A used object starts afresh after Init.
  digest->Init();
  digest->Update(reinterpret_cast<const unsigned char*>("zzz"), 3);
  // Hash begins with Init, which must discard the pending "zzz" even though Final was never called
  // for it.
  EXPECT_EQ(Hex(Hash(*digest, Bytes{'a', 'b', 'c'})), Hex(expected));
}

INSTANTIATE_TEST_SUITE_P(AllClasses, DigestClassTest, ::testing::ValuesIn(kClasses),
                         [](const ::testing::TestParamInfo<DigestClass>& info) {
                           return std::string(info.param.name);
                         });

// Runs SM3 with the output width given in bits. The buffer always has the full 32 bytes, prefilled
// with 0xEE, so callers can see where a shorter output ends.
Bytes Sm3With(int bits, const Bytes& message) {
  sm3_context ctx;
  sm3_starts(&ctx, bits);
  sm3_update(&ctx, message.data(), message.size());
  Bytes out(32, 0xEE);
  sm3_finish(&ctx, out.data());
  return out;
}

// Widths 160 and 192 write 20 and 24 bytes and leave the rest of the buffer untouched. Width 128
// is not shortened: it gives the same 32 bytes as the full digest of "abc".
TEST(Sm3, FoldedOutputsOfAbc) {
  const Bytes abc{'a', 'b', 'c'};
  Bytes out160 = Sm3With(160, abc);
  EXPECT_EQ(Hex(out160.data(), 20), "454ed9aaefeece10f88f7440535b4c02f56d44c9");
  EXPECT_EQ(Bytes(out160.begin() + 20, out160.end()), Bytes(12, 0xEE));
  Bytes out192 = Sm3With(192, abc);
  EXPECT_EQ(Hex(out192.data(), 24), "454ed9aa3e1c1a7bf88f7440535b4c028d0023c9f56d44c9");
  EXPECT_EQ(Bytes(out192.begin() + 24, out192.end()), Bytes(8, 0xEE));
  EXPECT_EQ(Hex(Sm3With(128, abc)),
            "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0");
}

// Reads the i-th 32-bit word, high byte first: 45 4e d9 aa becomes 0x454ed9aa. Each byte is
// widened before the shift, because it would otherwise be promoted to a signed int, where a shift
// by 24 can reach the sign bit.
uint32_t Word(const Bytes& b, size_t i) {
  return (uint32_t(b[4 * i]) << 24) | (uint32_t(b[4 * i + 1]) << 16) |
         (uint32_t(b[4 * i + 2]) << 8) | uint32_t(b[4 * i + 3]);
}

TEST(Sm3, FoldedOutputsAgreeWithOpenSslFoldedTheSameWay) {
  for (size_t length : {0, 3, 55, 56, 64, 100, 119, 120, 1000}) {
    Bytes message(length);
    for (size_t i = 0; i < length; ++i) message[i] = static_cast<unsigned char>(i ^ 0x5A);
    const Bytes reference = OpenSslSm3(message);
    // Word reads up to byte 31 in the loop below, so a shorter reference must stop the test here.
    ASSERT_EQ(reference.size(), 32u);
    uint32_t v[8];
    for (size_t i = 0; i < 8; ++i) v[i] = Word(reference, i);
    // The shorter outputs are XORs of the eight full digest words, not a cut-off prefix. For "abc"
    // the first word is 66c7f0f4 ^ 62eeedd9 ^ 4167c487 = 454ed9aa, which both widths share and
    // which the fixed values above show too.
    const uint32_t fold160[] = {v[0] ^ v[1] ^ v[4], v[1] ^ v[2] ^ v[5], v[2] ^ v[6], v[3] ^ v[7],
                                v[3] ^ v[6]};
    const uint32_t fold192[] = {v[0] ^ v[1] ^ v[4], v[1] ^ v[5], v[2] ^ v[6],
                                v[3] ^ v[7],        v[2] ^ v[5], v[3] ^ v[6]};
    const Bytes out160 = Sm3With(160, message);
    const Bytes out192 = Sm3With(192, message);
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(Word(out160, i), fold160[i]) << length;
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(Word(out192, i), fold192[i]) << length;
    // Width 256 is the unfolded digest, so it must equal the reference directly.
    EXPECT_EQ(Hex(Sm3With(256, message)), Hex(reference)) << length;
  }
}

// The bit count carries into its high half when the low half wraps.
TEST(Sm3, BitCountCarriesIntoTheHighHalf) {
  // Setting the counter by hand after sm3_starts avoids hashing 512 MiB to reach the wrap. The
  // value has to be a multiple of 512 bits, so that it agrees with a context that has no partial
  // block pending.
  sm3_context ctx;
  sm3_starts(&ctx, 256);
  ctx.totalBitsLow = 0xFFFFFE00u;  // a whole number of blocks, just below 2^32 bits
  Bytes block(64, 'x');
  // One block adds 512 bits: 0xFFFFFE00 + 0x200 = 2^32, which leaves 0 in the low half and 1 in
  // the high half.
  sm3_update(&ctx, block.data(), block.size());
  EXPECT_EQ(ctx.totalBitsLow, 0u);
  EXPECT_EQ(ctx.totalBitsHigh, 1u);
  // Three more bytes add 24 bits to the low half and must not carry a second time.
  sm3_update(&ctx, block.data(), 3);
  EXPECT_EQ(ctx.totalBitsLow, 24u);
  EXPECT_EQ(ctx.totalBitsHigh, 1u);
}

}  // namespace
