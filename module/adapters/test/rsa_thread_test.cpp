// Sessions of one process may use one key at the same time: its prepared
// form serves them side by side.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "digest.h"
#include "key_numbers.h"
#include "openssl_fixtures.h"
#include "rsa.h"

namespace {

// Expected signatures are computed through OpenSSL on one thread, then six threads run private and
// public operations on the same two prepared keys and compare every result. Mismatches only raise
// an atomic counter, which is checked once all threads have joined.
TEST(RsaPreparedKeyThreads, ThreadsShareOnePreparedKey) {
  const RsaKeyFixture fixture = MakeRsaKey(1024);
  const std::unique_ptr<CRsaPrivateKey> key = CRsaPrivateKey::Prepare(NumbersOf(fixture), nullptr);
  const std::unique_ptr<CRsaPublicKey> pub = CRsaPublicKey::Prepare({fixture.n, fixture.e}, nullptr);
  ASSERT_NE(key, nullptr);
  ASSERT_NE(pub, nullptr);

  const size_t k = fixture.n.size();
  std::vector<Bytes> blocks, signatures;
  for (unsigned char i = 0; i < 8; ++i) {
    Bytes block(k, static_cast<unsigned char>(0x11 * (i + 1)));
    // A zero top byte keeps the block's number below the modulus, as raw RSA requires.
    block[0] = 0;
    blocks.push_back(block);
    signatures.push_back(OpenSslRawPrivate(fixture, block));
  }

  constexpr int kThreads = 6;
  constexpr int kRounds = 20;
  std::atomic<int> wrong{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while earlier threads run.
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      Bytes out(k), back(k);
      for (int round = 0; round < kRounds; ++round) {
        // Threads in the same round take different blocks: in round 4, thread 3 uses block 7 and
        // thread 4 wraps to block 0.
        const size_t at = static_cast<size_t>(t + round) % blocks.size();
        if (key->Operation(blocks[at].data(), k, out.data()) != kRsaOk || out != signatures[at])
          ++wrong;
        if (pub->Operation(out.data(), k, back.data()) != kRsaOk || back != blocks[at]) ++wrong;
        // Each thread's own hash beside the shared key.
        CHashFunction hash(HashAlgorithm::kSha256);
        hash.Start();
        hash.Update(blocks[at].data(), k);
        unsigned char digest[32];
        hash.Finish(digest);
        if (Bytes(digest, digest + 32) != OpenSslDigest("SHA256", blocks[at])) ++wrong;
      }
    });
  }
  // Releases the waiting threads together so that their operations overlap.
  go = true;
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
