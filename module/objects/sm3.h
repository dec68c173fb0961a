// SM3, the hash of GB/T 32905, with two folded shorter outputs beside the
// standard 256-bit one.
#ifndef VO_OBJECTS_SM3_H
#define VO_OBJECTS_SM3_H

#include <cstddef>
#include <cstdint>

struct sm3_context {
  uint32_t v[8];           // chaining value
  uint32_t totalBitsLow;   // message length in bits, low half
  uint32_t totalBitsHigh;  // message length in bits, high half
  unsigned char buffer[64];
  int32_t outputBits;      // 160, 192, anything else gives 256
};

void sm3_starts(sm3_context* ctx, int outputBits);
void sm3_update(sm3_context* ctx, const unsigned char* data, size_t length);
// Writes 20, 24 or 32 bytes according to the output size given to sm3_starts.
void sm3_finish(sm3_context* ctx, unsigned char* out);

#endif
