#include "secret_memory.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// A secret that shrank before it was wiped (a decrypted value cut to its
// length) still has its tail in the buffer: the wipe reaches it, and the
// buffer stays where it was.
TEST(WipeBytes, WipesTheWholeBufferOfAVectorThatShrank) {
  std::vector<unsigned char> secret;
  secret.reserve(64);
  secret.assign(64, 0xAA);
  const unsigned char* buffer = secret.data();
  secret.resize(8);
  ASSERT_EQ(secret.capacity(), 64u);

  WipeBytes(&secret);
  EXPECT_TRUE(secret.empty());
  ASSERT_EQ(secret.data(), buffer) << "the buffer moved: what was there is out of reach";
  ASSERT_EQ(secret.capacity(), 64u);
  // The buffer is still the vector's: its bytes are read as they lie.
  const std::vector<unsigned char> left(buffer, buffer + 64);
  EXPECT_EQ(left, std::vector<unsigned char>(64, 0));
}

TEST(WipeBytes, AnEmptyOrMissingVectorIsLeftAsItIs) {
  std::vector<unsigned char> none;
  WipeBytes(&none);
  EXPECT_TRUE(none.empty());
  WipeBytes(nullptr);
}

// The scoped form wipes the same way on every way out.
TEST(BytesWiper, WipesShrunkVectorsWhenTheScopeEnds) {
  std::vector<unsigned char> first(32, 0x5C), second(16, 0x3D);
  const unsigned char* firstBuffer = first.data();
  {
    CBytesWiper wipe{&first, &second};
    first.resize(1);
  }
  EXPECT_TRUE(first.empty() && second.empty());
  ASSERT_EQ(first.data(), firstBuffer);
  EXPECT_EQ(std::vector<unsigned char>(firstBuffer, firstBuffer + 32),
            std::vector<unsigned char>(32, 0));
}

}  // namespace
