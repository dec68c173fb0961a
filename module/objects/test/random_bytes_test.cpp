/*
 * Checks what HavegeRandomBytes returns, how far it writes and how it reports a source that fails,
 * with the system's source and with two substitutes. A test that substitutes a source holds a
 * SourceGuard, because the chosen source outlives the test and would otherwise reach the tests
 * that expect system bytes. The call counter is shared as well, so the test that reads it sets it
 * to zero first.
 */
#include "random_bytes.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Counts its calls and fills with a recognisable pattern.
int g_calls = 0;
bool PatternSource(unsigned char* buffer, size_t length) {
  ++g_calls;
  for (size_t i = 0; i < length; ++i) buffer[i] = static_cast<unsigned char>(0x10 + i);
  return true;
}
bool FailingSource(unsigned char*, size_t) { return false; }

// Installs a source for one scope. The setter hands back the source it replaced, and the
// destructor puts that one back even when a failed ASSERT leaves the test early.
class SourceGuard {
 public:
  explicit SourceGuard(RandomByteSource source) : previous_(SetRandomByteSourceForTests(source)) {}
  ~SourceGuard() { SetRandomByteSourceForTests(previous_); }

 private:
  RandomByteSource previous_;
};

TEST(RandomBytes, NothingRequestedAnswersZeroAndWritesNothing) {
  SourceGuard guard(PatternSource);
  g_calls = 0;
  std::vector<unsigned char> buffer(8, 0xCC);
  EXPECT_EQ(HavegeRandomBytes(buffer.data(), 0), 0);
  EXPECT_EQ(HavegeRandomBytes(nullptr, 8), 0);
  // A negative length is no huge unsigned count.
  EXPECT_EQ(HavegeRandomBytes(buffer.data(), -1), 0);
  EXPECT_EQ(buffer, std::vector<unsigned char>(8, 0xCC));
  EXPECT_EQ(g_calls, 0);
}

TEST(RandomBytes, WritesExactlyTheRequestedLengthFromTheSystem) {
  for (int length : {1, 3, 4, 5, 8, 33}) {
    std::vector<unsigned char> buffer(static_cast<size_t>(length) + 8, 0xCC);
    ASSERT_EQ(HavegeRandomBytes(buffer.data(), length), length);
    // The buffer is eight bytes longer than the request: for length 5, bytes 5 to 12 must still
    // hold 0xCC.
    for (size_t i = static_cast<size_t>(length); i < buffer.size(); ++i) {
      EXPECT_EQ(buffer[i], 0xCC) << "length " << length << " byte " << i;
    }
  }
}

TEST(RandomBytes, InjectedSourceFillsTheBuffer) {
  SourceGuard guard(PatternSource);
  std::vector<unsigned char> buffer(9, 0xCC);
  ASSERT_EQ(HavegeRandomBytes(buffer.data(), 5), 5);
  EXPECT_EQ(buffer, (std::vector<unsigned char>{0x10, 0x11, 0x12, 0x13, 0x14, 0xCC, 0xCC, 0xCC, 0xCC}));
}

TEST(RandomBytes, TwoCallsGiveDifferentBytes) {
  std::vector<unsigned char> first(32), second(32);
  ASSERT_EQ(HavegeRandomBytes(first.data(), 32), 32);
  ASSERT_EQ(HavegeRandomBytes(second.data(), 32), 32);
  // Two honest draws of 32 bytes agree with a chance of 2^-256, so equality means a source that
  // repeats itself.
  EXPECT_NE(first, second);
  EXPECT_NE(first, std::vector<unsigned char>(32, 0));
}

// A source that cannot deliver must not be reported as success: the caller
// would take the buffer's old contents for key material.
TEST(RandomBytes, FailingSourceAnswersZero) {
  SourceGuard guard(FailingSource);
  std::vector<unsigned char> buffer(16, 0);
  EXPECT_EQ(HavegeRandomBytes(buffer.data(), 16), 0);
}

}  // namespace
