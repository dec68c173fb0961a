#include "des_mac.h"

#include <cstring>

namespace {

// Tables of the DES standard (1-based bit positions).
const unsigned char kIp[64] = {58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
                               62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
                               57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
                               61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};
const unsigned char kIpInverse[64] = {
    40, 8, 48, 16, 56, 24, 64, 32, 39, 7, 47, 15, 55, 23, 63, 31, 38, 6, 46, 14, 54, 22,
    62, 30, 37, 5, 45, 13, 53, 21, 61, 29, 36, 4, 44, 12, 52, 20, 60, 28, 35, 3, 43, 11,
    51, 19, 59, 27, 34, 2, 42, 10, 50, 18, 58, 26, 33, 1, 41, 9,  49, 17, 57, 25};
const unsigned char kExpansion[48] = {32, 1,  2,  3,  4,  5,  4,  5,  6,  7,  8,  9,
                                      8,  9,  10, 11, 12, 13, 12, 13, 14, 15, 16, 17,
                                      16, 17, 18, 19, 20, 21, 20, 21, 22, 23, 24, 25,
                                      24, 25, 26, 27, 28, 29, 28, 29, 30, 31, 32, 1};
const unsigned char kPermutation[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23,
                                        26, 5, 18, 31, 10, 2,  8,  24, 14, 32, 27,
                                        3,  9, 19, 13, 30, 6,  22, 11, 4,  25};
const unsigned char kPc1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
                                10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
                                63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
                                14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};
const unsigned char kPc2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10,
                                23, 19, 12, 4,  26, 8,  16, 7,  27, 20, 13, 2,
                                41, 52, 31, 37, 47, 55, 30, 40, 51, 45, 33, 48,
                                44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};
const unsigned char kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};
const unsigned char kSBoxes[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8,  3,  10, 6,  12, 5,  9,  0, 7, 0, 15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5,  3,  8,  4,  1,  14, 8,  13, 6, 2, 11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2,  4,  9,  1,  7,  5,  11, 3,  14, 10, 0, 6, 13},
    {15, 1,  8,  14, 6,  11, 3,  4,  9,  7, 2,  13, 12, 0, 5,  10, 3, 13, 4,  7,  15, 2,
     8,  14, 12, 0,  1,  10, 6,  9,  11, 5, 0,  14, 7,  11, 10, 4, 13, 1, 5,  8,  12, 6,
     9,  3,  2,  15, 13, 8,  10, 1,  3,  15, 4, 2,  11, 6,  7, 12, 0, 5,  14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7,  11, 4,  2,  8,  13, 7, 0,  9,  3,  4,
     6,  10, 2,  8,  5, 14, 12, 11, 15, 1,  13, 6,  4,  9,  8,  15, 3,  0, 11, 1,  2,  12,
     5,  10, 14, 7,  1, 10, 13, 0,  6,  9,  8,  7,  4,  15, 14, 3,  11, 5, 2,  12},
    {7,  13, 14, 3, 0,  6,  9,  10, 1,  2, 8,  5,  11, 12, 4,  15, 13, 8, 11, 5,  6,  15,
     0,  3,  4,  7, 2,  12, 1,  10, 14, 9, 10, 6,  9,  0,  12, 11, 7,  13, 15, 1,  3,  14,
     5,  2,  8,  4, 3,  15, 0,  6,  10, 1, 13, 8,  9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4,  1,  7,  10, 11, 6, 8,  5,  3,  15, 13, 0, 14, 9,  14, 11, 2,  12, 4,  7,
     13, 1,  5,  0,  15, 10, 3,  9, 8,  6,  4,  2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,
     6,  3,  0,  14, 11, 8,  12, 7, 1,  14, 2,  13, 6,  15, 0,  9,  10, 4,  5,  3},
    {12, 1,  10, 15, 9, 2,  6,  8,  0,  13, 3,  4,  14, 7,  5,  11, 10, 15, 4,  2,  7,  12,
     9,  5,  6,  1,  13, 14, 0,  11, 3,  8,  9,  14, 15, 5,  2,  8,  12, 3,  7,  0,  4,  10,
     1,  13, 11, 6, 4,  3,  2,  12, 9,  5,  15, 10, 11, 14, 1,  7,  6,  0,  8,  13},
    {4,  11, 2,  14, 15, 0,  8,  13, 3,  12, 9,  7,  5, 10, 6,  1,  13, 0,  11, 7,  4,  9,
     1,  10, 14, 3,  5,  12, 2,  15, 8,  6,  1,  4,  11, 13, 12, 3,  7,  14, 10, 15, 6,  8,
     0,  5,  9,  2,  6,  11, 13, 8,  1,  4,  10, 7, 9,  5,  0,  15, 14, 2,  3,  12},
    {13, 2,  8,  4,  6,  15, 11, 1,  10, 9,  3,  14, 5,  0,  12, 7,  1,  15, 13, 8,  10, 3,
     7,  4,  12, 5,  6,  11, 0,  14, 9,  2,  7,  11, 4,  1,  9,  12, 14, 2,  0,  6,  10, 13,
     15, 3,  5,  8,  2,  1,  14, 7,  4,  10, 8,  13, 15, 12, 9,  0,  3,  5,  6,  11}};

void Permute(const unsigned char* in, const unsigned char* table, size_t n, unsigned char* out) {
  for (size_t i = 0; i < n; ++i) out[i] = in[table[i] - 1];
}

// Bit-array round key of packed round key k (48 bits in 6 bytes).
void UnpackRoundKey(const unsigned char packed[8], unsigned char bits[48]) {
  for (size_t i = 0; i < 48; ++i) bits[i] = (packed[i / 8] >> (7 - i % 8)) & 1;
}

// The round keys of one key, made once for every block under it and wiped
// when they go.
struct CRoundKeys {
  explicit CRoundKeys(const unsigned char key[8]) { DesKeySchedule(key, keys); }
  ~CRoundKeys() { explicit_bzero(keys, sizeof keys); }
  CRoundKeys(const CRoundKeys&) = delete;
  CRoundKeys& operator=(const CRoundKeys&) = delete;
  unsigned char keys[16][8];
};

void OwnDesBlock(const unsigned char in[8], const CRoundKeys& schedule, unsigned char out[8],
                 bool decrypt) {
  const unsigned char (&roundKeys)[16][8] = schedule.keys;
  unsigned char bits[64], state[64];
  DesUnpackBits(in, bits);
  Permute(bits, kIp, 64, state);
  unsigned char* left = state;
  unsigned char* right = state + 32;
  for (int round = 0; round < 16; ++round) {
    unsigned char expanded[48], keyBits[48], f[32];
    Permute(right, kExpansion, 48, expanded);
    UnpackRoundKey(roundKeys[decrypt ? 15 - round : round], keyBits);
    for (int i = 0; i < 48; ++i) expanded[i] ^= keyBits[i];
    DesRoundFunction(expanded, f);
    for (int i = 0; i < 32; ++i) {
      unsigned char next = left[i] ^ f[i];
      left[i] = right[i];
      right[i] = next;
    }
  }
  // The halves swap once more before the final permutation.
  unsigned char preOutput[64];
  memcpy(preOutput, right, 32);
  memcpy(preOutput + 32, left, 32);
  Permute(preOutput, kIpInverse, 64, bits);
  DesPackBits(bits, out);
}

void OwnDesBlock(const unsigned char in[8], const unsigned char key[8], unsigned char out[8],
                 bool decrypt) {
  OwnDesBlock(in, CRoundKeys(key), out, decrypt);
}

// ECB over whole blocks of a padded private copy; 0 when it does not fit.
size_t EcbCopy(unsigned char* copy, size_t room, const unsigned char* in, size_t length) {
  size_t padded = length % 8 == 0 ? length : (length / 8 + 1) * 8;
  if (padded > room || (length > 0 && in == nullptr)) return 0;
  if (length > 0) memcpy(copy, in, length);
  if (padded != length) PadIso9797M2(copy, &length);
  return padded;
}

template <size_t Room, typename BlockFn>
size_t EcbRun(unsigned char* out, const unsigned char* in, size_t length, BlockFn block) {
  unsigned char copy[Room];
  size_t padded = EcbCopy(copy, Room, in, length);
  if (padded == 0) return 0;
  for (size_t at = 0; at < padded; at += 8) block(copy + at, out + at);
  return padded;
}

// Two-key triple DES with the schedules of both halves.
struct CRoundKeys3 {
  explicit CRoundKeys3(const unsigned char key[16]) : first(key), second(key + 8) {}
  CRoundKeys first, second;
};

void Des3Block(const unsigned char in[8], const CRoundKeys3& schedule, unsigned char out[8],
               bool decrypt) {
  unsigned char a[8], b[8];
  OwnDesBlock(in, schedule.first, a, decrypt);
  OwnDesBlock(a, schedule.second, b, !decrypt);
  OwnDesBlock(b, schedule.first, out, decrypt);
}

// Pads a private copy of the data for a MAC; 0 when it does not fit.
size_t MacCopy(unsigned char* copy, const unsigned char* data, size_t length) {
  if (length > kDesMacMaxData || (length > 0 && data == nullptr)) return 0;
  if (length > 0) memcpy(copy, data, length);
  PadIso9797M2(copy, &length);
  return length;
}

}  // namespace

void DesUnpackBits(const unsigned char in[8], unsigned char bits[64]) {
  for (size_t i = 0; i < 64; ++i) bits[i] = (in[i / 8] >> (7 - i % 8)) & 1;
}

void DesPackBits(const unsigned char bits[64], unsigned char out[8]) {
  for (size_t i = 0; i < 8; ++i) {
    unsigned char byte = 0;
    for (size_t j = 0; j < 8; ++j) byte = static_cast<unsigned char>((byte << 1) | bits[i * 8 + j]);
    out[i] = byte;
  }
}

void DesKeySchedule(const unsigned char key[8], unsigned char roundKeys[16][8]) {
  unsigned char keyBits[64], cd[56];
  DesUnpackBits(key, keyBits);
  Permute(keyBits, kPc1, 56, cd);
  for (int round = 0; round < 16; ++round) {
    for (int s = 0; s < kShifts[round]; ++s) {
      unsigned char c0 = cd[0], d0 = cd[28];
      memmove(cd, cd + 1, 27);
      cd[27] = c0;
      memmove(cd + 28, cd + 29, 27);
      cd[55] = d0;
    }
    unsigned char bits[48];
    Permute(cd, kPc2, 48, bits);
    memset(roundKeys[round], 0, 8);
    for (int i = 0; i < 48; ++i)
      roundKeys[round][i / 8] |= static_cast<unsigned char>(bits[i] << (7 - i % 8));
  }
}

void DesRoundFunction(const unsigned char in48[48], unsigned char out32[32]) {
  unsigned char sOut[32];
  for (int box = 0; box < 8; ++box) {
    const unsigned char* b = in48 + 6 * box;
    int row = (b[0] << 1) | b[5];
    int column = (b[1] << 3) | (b[2] << 2) | (b[3] << 1) | b[4];
    unsigned char value = kSBoxes[box][row * 16 + column];
    for (int j = 0; j < 4; ++j) sOut[4 * box + j] = (value >> (3 - j)) & 1;
  }
  Permute(sOut, kPermutation, 32, out32);
}

void DesEncryptBlock(const unsigned char in[8], const unsigned char key[8], unsigned char out[8]) {
  OwnDesBlock(in, key, out, false);
}

void DesDecryptBlock(const unsigned char in[8], const unsigned char key[8], unsigned char out[8]) {
  OwnDesBlock(in, key, out, true);
}

void PadIso9797M2(unsigned char* buffer, size_t* position) {
  buffer[(*position)++] = 0x80;
  while (*position % 8 != 0) buffer[(*position)++] = 0x00;
}

size_t DesEcbEncrypt(unsigned char* out, const unsigned char* in, size_t length,
                     const unsigned char key[8]) {
  const CRoundKeys schedule(key);
  return EcbRun<kDesEcbRoom>(out, in, length, [&schedule](const unsigned char* b, unsigned char* o) {
    OwnDesBlock(b, schedule, o, false);
  });
}

size_t DesEcbDecrypt(unsigned char* out, const unsigned char* in, size_t length,
                     const unsigned char key[8]) {
  const CRoundKeys schedule(key);
  return EcbRun<kDesEcbRoom>(out, in, length, [&schedule](const unsigned char* b, unsigned char* o) {
    OwnDesBlock(b, schedule, o, true);
  });
}

size_t Des3EcbEncrypt(unsigned char* out, const unsigned char* in, size_t length,
                      const unsigned char key[16]) {
  const CRoundKeys3 schedule(key);
  return EcbRun<kDes3EcbRoom>(out, in, length, [&schedule](const unsigned char* b, unsigned char* o) {
    Des3Block(b, schedule, o, false);
  });
}

size_t Des3EcbDecrypt(unsigned char* out, const unsigned char* in, size_t length,
                      const unsigned char key[16]) {
  const CRoundKeys3 schedule(key);
  return EcbRun<kDes3EcbRoom>(out, in, length, [&schedule](const unsigned char* b, unsigned char* o) {
    Des3Block(b, schedule, o, true);
  });
}

bool DesCbcMac(const unsigned char key[8], const unsigned char iv[8], const unsigned char* data,
               unsigned char mac[4], size_t length) {
  unsigned char copy[kDesMacMaxData + 8];
  size_t padded = MacCopy(copy, data, length);
  if (padded == 0) return false;
  const CRoundKeys schedule(key);
  unsigned char chain[8];
  memcpy(chain, iv, 8);
  for (size_t at = 0; at < padded; at += 8) {
    XorInto(chain, copy + at, 8);
    OwnDesBlock(chain, schedule, chain, false);
  }
  memcpy(mac, chain, 4);
  return true;
}

bool RetailMac(const unsigned char key[16], const unsigned char iv[8], const unsigned char* data,
               unsigned char mac[4], size_t length) {
  unsigned char copy[kDesMacMaxData + 8];
  size_t padded = MacCopy(copy, data, length);
  if (padded == 0) return false;
  const CRoundKeys3 schedule(key);
  unsigned char chain[8];
  memcpy(chain, iv, 8);
  for (size_t at = 0; at < padded; at += 8) {
    XorInto(chain, copy + at, 8);
    if (at + 8 < padded)
      OwnDesBlock(chain, schedule.first, chain, false);
    else
      Des3Block(chain, schedule, chain, false);
  }
  memcpy(mac, chain, 4);
  return true;
}

int Des3DeriveKey(const unsigned char key[16], const unsigned char value[8],
                  unsigned char out[16]) {
  unsigned char inverted[8];
  for (int i = 0; i < 8; ++i) inverted[i] = static_cast<unsigned char>(~value[i]);
  const CRoundKeys3 schedule(key);
  Des3Block(value, schedule, out, false);
  Des3Block(inverted, schedule, out + 8, false);
  return 1;
}

void ChainCryptBlocks(DesBlockFunction block, const unsigned char* in, unsigned char* out,
                      const unsigned char key[8], size_t length, bool encrypt) {
  unsigned char blockKey[8];
  memcpy(blockKey, key, 8);
  for (size_t at = 0; at + 8 <= length; at += 8) {
    unsigned char input[8];
    memcpy(input, in + at, 8);  // in and out may be the same buffer
    block(input, blockKey, out + at, encrypt);
    // Both ways the next key comes from the cipher block.
    const unsigned char* cipher = encrypt ? out + at : input;
    for (int i = 0; i < 8; ++i) blockKey[i] = cipher[i] ^ key[i];
  }
}

namespace {
void OwnDesBlockForChain(const unsigned char in[8], const unsigned char key[8],
                         unsigned char out[8], bool encrypt) {
  OwnDesBlock(in, key, out, !encrypt);
}
}  // namespace

void DesChainEncrypt(const unsigned char* in, unsigned char* out, const unsigned char key[8],
                     size_t length) {
  ChainCryptBlocks(OwnDesBlockForChain, in, out, key, length, true);
}

void DesChainDecrypt(const unsigned char* in, unsigned char* out, const unsigned char key[8],
                     size_t length) {
  ChainCryptBlocks(OwnDesBlockForChain, in, out, key, length, false);
}

void XorInto(unsigned char* target, const unsigned char* source, size_t n) {
  for (size_t i = 0; i < n && i < 256; ++i) target[i] ^= source[i];
}

void FoldKeyHalves(const unsigned char key[16], unsigned char out[8]) {
  for (int i = 0; i < 8; ++i) out[i] = key[i] ^ key[i + 8];
}

namespace {
int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

int HexTextToBytes(const char* text, unsigned char* out, size_t textLength) {
  for (size_t i = 0; i + 1 < textLength; i += 2) {
    int high = HexDigitValue(text[i]);
    int low = HexDigitValue(text[i + 1]);
    if (high < 0 || low < 0) return 0;
    out[i / 2] = static_cast<unsigned char>(high << 4 | low);
  }
  return textLength >= 2 ? out[0] : 0;
}

int BytesToHexText(const unsigned char* bytes, char* out, size_t n) {
  static const char kDigits[] = "0123456789ABCDEF";
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  out[2 * n] = '\0';
  return 1;
}

uint64_t ReadUIntBE(const unsigned char* bytes, size_t n) {
  uint64_t value = 0;
  for (size_t i = 0; i < n; ++i) value = value << 8 | bytes[i];
  return value;
}

void WriteUIntBE(uint64_t value, unsigned char* out, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    out[n - 1 - i] = static_cast<unsigned char>(value & 0xFF);
    value = i < 7 ? value >> 8 : 0;
  }
}

int BytesEqual(const unsigned char* a, const unsigned char* b, size_t n) {
  return memcmp(a, b, n) == 0 ? 1 : 0;
}

void ReverseBlockOrder(unsigned char* buffer, size_t total, size_t blockSize) {
  if (blockSize == 0 || total > 1024 || total % blockSize != 0) return;
  unsigned char copy[1024];
  memcpy(copy, buffer, total);
  size_t blocks = total / blockSize;
  for (size_t i = 0; i < blocks; ++i)
    memcpy(buffer + i * blockSize, copy + (blocks - 1 - i) * blockSize, blockSize);
}

void UIntToDigits(uint64_t value, unsigned char* out, size_t n, unsigned base, bool reverse) {
  if (base < 2) return;
  for (size_t i = 0; i < n; ++i) {
    out[i] = static_cast<unsigned char>(value % base);
    value /= base;
  }
  if (reverse)
    for (size_t i = 0; i < n / 2; ++i) {
      unsigned char t = out[i];
      out[i] = out[n - 1 - i];
      out[n - 1 - i] = t;
    }
}

uint64_t DigitsToUInt(const unsigned char* digits, size_t n, unsigned base,
                      bool mostSignificantFirst) {
  uint64_t value = 0;
  for (size_t i = 0; i < n; ++i) value = value * base + digits[mostSignificantFirst ? i : n - 1 - i];
  return value;
}

int PadBlockValue(unsigned char* position, size_t blockSize, size_t dataLength, size_t room) {
  if (position == nullptr || blockSize == 0 || dataLength > room || blockSize > room) return 0;
  size_t n = blockSize - dataLength % blockSize;
  if (dataLength + n > room) return 0;
  memset(position, static_cast<int>(n), n);
  return 1;
}

int UnpadBlockValue(const unsigned char* data, size_t blockSize, size_t dataLength,
                    size_t* outLength) {
  if (data == nullptr || dataLength == 0 || dataLength < blockSize) return 0;
  unsigned char last = data[dataLength - 1];
  if (last == 0 || last > blockSize) return 0;
  *outLength = dataLength - last;
  return 1;
}
