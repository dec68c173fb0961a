#include "random_bytes.h"

#include <sys/random.h>

#include <atomic>
#include <cerrno>

namespace {

// The kernel's CSPRNG: it blocks only until the pool is first seeded at
// boot, and needs no state of ours, so concurrent calls share nothing.
bool SystemRandomBytes(unsigned char* buffer, size_t length) {
  size_t done = 0;
  while (done < length) {
    ssize_t n = getrandom(buffer + done, length - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

std::atomic<RandomByteSource> g_source{SystemRandomBytes};

}  // namespace

int HavegeRandomBytes(unsigned char* buffer, int length) {
  if (buffer == nullptr || length <= 0) return 0;
  RandomByteSource source = g_source.load();
  if (!source(buffer, static_cast<size_t>(length))) return 0;
  return length;
}

RandomByteSource SetRandomByteSourceForTests(RandomByteSource source) {
  return g_source.exchange(source != nullptr ? source : SystemRandomBytes);
}
