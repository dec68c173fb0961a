/*
 * Computes an SM3 digest over input that arrives in pieces. The functions share one context:
 * sm3_starts loads the chaining value, sm3_update counts bits and feeds full 64-byte blocks to
 * Compress, and sm3_finish sends the padding through sm3_update before it writes the words out
 * big-endian. The context must go through sm3_starts before its first update and again before
 * another message, because finishing leaves the padded state in it.
 */
#include "sm3.h"

#include <cstring>

namespace {

inline uint32_t Rotl(uint32_t x, unsigned n) {
  // The round constant is rotated by j, which runs to 63, so the count wraps: j = 33 rotates by 1.
  // At j = 32 the count is 0, which returns early because a shift by 32 is undefined.
  n &= 31;
  return n == 0 ? x : (x << n) | (x >> (32 - n));
}
inline uint32_t P0(uint32_t x) { return x ^ Rotl(x, 9) ^ Rotl(x, 17); }
inline uint32_t P1(uint32_t x) { return x ^ Rotl(x, 15) ^ Rotl(x, 23); }

inline uint32_t LoadBE(const unsigned char* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}
inline void StoreBE(unsigned char* p, uint32_t x) {
  p[0] = static_cast<unsigned char>(x >> 24);
  p[1] = static_cast<unsigned char>(x >> 16);
  p[2] = static_cast<unsigned char>(x >> 8);
  p[3] = static_cast<unsigned char>(x);
}

void Compress(uint32_t v[8], const unsigned char block[64]) {
  // There are 68 words, not 64, because w1[63] needs w[67].
  uint32_t w[68];
  uint32_t w1[64];
  for (int j = 0; j < 16; ++j) w[j] = LoadBE(block + 4 * j);
  for (int j = 16; j < 68; ++j) {
    w[j] = P1(w[j - 16] ^ w[j - 9] ^ Rotl(w[j - 3], 15)) ^ Rotl(w[j - 13], 7) ^ w[j - 6];
  }
  for (int j = 0; j < 64; ++j) w1[j] = w[j] ^ w[j + 4];

  uint32_t a = v[0], b = v[1], c = v[2], d = v[3];
  uint32_t e = v[4], f = v[5], g = v[6], h = v[7];
  for (int j = 0; j < 64; ++j) {
    const uint32_t t = j < 16 ? 0x79CC4519u : 0x7A879D8Au;
    const uint32_t ss1 = Rotl(Rotl(a, 12) + e + Rotl(t, static_cast<unsigned>(j)), 7);
    const uint32_t ss2 = ss1 ^ Rotl(a, 12);
    const uint32_t ff = j < 16 ? (a ^ b ^ c) : ((a & b) | (a & c) | (b & c));
    const uint32_t gg = j < 16 ? (e ^ f ^ g) : ((e & f) | (~e & g));
    const uint32_t tt1 = ff + d + ss2 + w1[j];
    const uint32_t tt2 = gg + h + ss1 + w[j];
    d = c;
    c = Rotl(b, 9);
    b = a;
    a = tt1;
    h = g;
    g = Rotl(f, 19);
    f = e;
    e = P0(tt2);
  }
  v[0] ^= a; v[1] ^= b; v[2] ^= c; v[3] ^= d;
  v[4] ^= e; v[5] ^= f; v[6] ^= g; v[7] ^= h;
}

}  // namespace

void sm3_starts(sm3_context* ctx, int outputBits) {
  static const uint32_t kInitial[8] = {0x7380166Fu, 0x4914B2B9u, 0x172442D7u, 0xDA8A0600u,
                                       0xA96F30BCu, 0x163138AAu, 0xE38DEE4Du, 0xB0FB0E4Eu};
  memcpy(ctx->v, kInitial, sizeof(kInitial));
  ctx->totalBitsLow = 0;
  ctx->totalBitsHigh = 0;
  memset(ctx->buffer, 0, sizeof(ctx->buffer));
  ctx->outputBits = outputBits;
}

void sm3_update(sm3_context* ctx, const unsigned char* data, size_t length) {
  if (data == nullptr || length == 0) return;
  // The fill level of the buffer is not stored but derived from the old bit count, so this must
  // precede the addition below. The low half is enough, since 2^32 bits is a whole number of
  // blocks.
  size_t used = (ctx->totalBitsLow / 8) % 64;
  // The bit count is kept over all 64 bits, so a single update of any size
  // is counted exactly.
  uint64_t bits = (static_cast<uint64_t>(ctx->totalBitsHigh) << 32) | ctx->totalBitsLow;
  bits += static_cast<uint64_t>(length) << 3;
  ctx->totalBitsLow = static_cast<uint32_t>(bits);
  ctx->totalBitsHigh = static_cast<uint32_t>(bits >> 32);

  if (used + length < 64) {
    memcpy(ctx->buffer + used, data, length);
    return;
  }
  const size_t fill = 64 - used;
  memcpy(ctx->buffer + used, data, fill);
  Compress(ctx->v, ctx->buffer);
  data += fill;
  length -= fill;
  while (length >= 64) {
    memcpy(ctx->buffer, data, 64);
    Compress(ctx->v, ctx->buffer);
    data += 64;
    length -= 64;
  }
  if (length > 0) memcpy(ctx->buffer, data, length);
}

void sm3_finish(sm3_context* ctx, unsigned char* out) {
  if (out == nullptr) return;
  unsigned char count[8];
  // The length is saved first because the padding goes through sm3_update, which counts it too.
  StoreBE(count, ctx->totalBitsHigh);
  StoreBE(count + 4, ctx->totalBitsLow);

  static const unsigned char kPadding[64] = {0x80};
  const size_t used = (ctx->totalBitsLow / 8) % 64;
  // Pads to 56 bytes modulo 64, leaving room for the count: 55 bytes used take 1 byte, 56 take 64,
  // the whole of kPadding.
  sm3_update(ctx, kPadding, used < 56 ? 56 - used : 120 - used);
  sm3_update(ctx, count, sizeof(count));

  const uint32_t* v = ctx->v;
  uint32_t words[8];
  size_t wordCount;
  if (ctx->outputBits == 160) {
    words[0] = v[0] ^ v[1] ^ v[4];
    words[1] = v[1] ^ v[2] ^ v[5];
    words[2] = v[2] ^ v[6];
    words[3] = v[3] ^ v[7];
    words[4] = v[3] ^ v[6];
    wordCount = 5;
  } else if (ctx->outputBits == 192) {
    words[0] = v[0] ^ v[1] ^ v[4];
    words[1] = v[1] ^ v[5];
    words[2] = v[2] ^ v[6];
    words[3] = v[3] ^ v[7];
    words[4] = v[2] ^ v[5];
    words[5] = v[3] ^ v[6];
    wordCount = 6;
  } else {
    memcpy(words, v, sizeof(words));
    wordCount = 8;
  }
  for (size_t i = 0; i < wordCount; ++i) StoreBE(out + 4 * i, words[i]);
}
