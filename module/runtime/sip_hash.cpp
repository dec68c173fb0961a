/*
 * Hashes a message eight bytes at a time: the two key halves seed four 64-bit words, each message
 * word is absorbed with two rounds, and four closing rounds mix the state before it is folded into
 * one value.
 */
#include "sip_hash.h"

namespace {

// bits must lie between 1 and 63, since a shift by 64 is undefined.
inline uint64_t RotateLeft(uint64_t value, int bits) {
  return (value << bits) | (value >> (64 - bits));
}

// Assembled byte by byte, so neither the alignment of p nor the host's byte order changes the
// result.
inline uint64_t LoadLittle64(const unsigned char* p) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = value << 8 | p[i];
  return value;
}

struct SipState {
  uint64_t v0, v1, v2, v3;

  void Round() {
    v0 += v1;
    v1 = RotateLeft(v1, 13);
    v1 ^= v0;
    v0 = RotateLeft(v0, 32);
    v2 += v3;
    v3 = RotateLeft(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = RotateLeft(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = RotateLeft(v1, 17);
    v1 ^= v2;
    v2 = RotateLeft(v2, 32);
  }

  void Absorb(uint64_t word) {
    v3 ^= word;
    Round();
    Round();
    v0 ^= word;
  }
};

}  // namespace

uint64_t SipHash24(const unsigned char key[kSipHashKeySize], const void* data, size_t length) {
  const uint64_t k0 = LoadLittle64(key);
  const uint64_t k1 = LoadLittle64(key + 8);
  SipState s = {k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL,
                k0 ^ 0x6c7967656e657261ULL, k1 ^ 0x7465646279746573ULL};
  const unsigned char* in = static_cast<const unsigned char*>(data);
  // For length 15 this is 8: one full word, then seven bytes for the last one.
  const size_t whole = length - length % 8;
  for (size_t at = 0; at < whole; at += 8) s.Absorb(LoadLittle64(in + at));
  // The last word: the bytes left over and the length's low byte on top.
  uint64_t last = static_cast<uint64_t>(length & 0xFF) << 56;
  for (size_t i = 0; i < length % 8; ++i) last |= static_cast<uint64_t>(in[whole + i]) << (8 * i);
  // Absorbed even when no bytes are left over, so an empty message still feeds in one word.
  s.Absorb(last);
  s.v2 ^= 0xFF;
  for (int i = 0; i < 4; ++i) s.Round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}
