/*
 * Turns keys into schedules, runs buffers block by block through one pair of DES calls, and
 * converts between bytes, hex text, digits and integers. ECB and MAC calls first take a padded
 * copy of the data on the stack, then make the schedule once and loop over 8-byte steps. Triple
 * DES is built from three single-DES steps, and the chained cipher makes a fresh schedule per
 * block because its key changes. No state outlives a call, so the functions can be called in any
 * order.
 */
#include "des_mac.h"

#include <cstring>

#include "des.h"

namespace {

// The key schedule of one key, made once for every block under it and
// wiped when it goes. The blocks themselves are the crypto library's.
struct CRoundKeys {
  explicit CRoundKeys(const unsigned char key[8])
      : schedule(CDesKeySchedule::Variant::kSingle) {
    schedule.SetKey(key);
  }
  // Mutable because the block functions take the keys by const reference, yet call the schedule
  // through it.
  mutable CDesKeySchedule schedule;
};

void DesBlock(const unsigned char in[8], const CRoundKeys& keys, unsigned char out[8],
              bool decrypt) {
  if (decrypt) {
    keys.schedule.DecryptBlock(in, out);
  } else {
    keys.schedule.EncryptBlock(in, out);
  }
}

// Builds a schedule for this one block. Loops under a fixed key use the overload above, which
// spares them that work.
void DesBlock(const unsigned char in[8], const unsigned char key[8], unsigned char out[8],
              bool decrypt) {
  DesBlock(in, CRoundKeys(key), out, decrypt);
}

// ECB over whole blocks of a padded private copy; 0 when it does not fit.
size_t EcbCopy(unsigned char* copy, size_t room, const unsigned char* in, size_t length) {
  // Rounds up to whole blocks: 16 stays 16, while 20 becomes (2 + 1) * 8 = 24, with 0x80 at index
  // 20 and zeros at 21 to 23.
  size_t padded = length % 8 == 0 ? length : (length / 8 + 1) * 8;
  if (padded > room || (length > 0 && in == nullptr)) return 0;
  if (length > 0) memcpy(copy, in, length);
  if (padded != length) PadIso9797M2(copy, &length);
  return padded;
}

// Reading from the copy lets out overlap in. Empty input gives 0 as well, so a caller can't tell
// it from a refusal by the result.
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

// Encrypting runs encrypt, decrypt, encrypt; decrypting flips all three. The order of the halves
// can stay the same both ways because the first half is used on both outer steps. With equal
// halves the result is that of single DES.
void Des3Block(const unsigned char in[8], const CRoundKeys3& schedule, unsigned char out[8],
               bool decrypt) {
  unsigned char a[8], b[8];
  DesBlock(in, schedule.first, a, decrypt);
  DesBlock(a, schedule.second, b, !decrypt);
  DesBlock(b, schedule.first, out, decrypt);
}

// Pads a private copy of the data for a MAC; 0 when it does not fit.
size_t MacCopy(unsigned char* copy, const unsigned char* data, size_t length) {
  if (length > kDesMacMaxData || (length > 0 && data == nullptr)) return 0;
  if (length > 0) memcpy(copy, data, length);
  // Padding is added even to whole blocks: 8 bytes become 16, and empty data become 8. A
  // successful result is therefore at least 8, which leaves 0 free to mean refusal.
  PadIso9797M2(copy, &length);
  return length;
}

}  // namespace

void DesEncryptBlock(const unsigned char in[8], const unsigned char key[8], unsigned char out[8]) {
  DesBlock(in, key, out, false);
}

void DesDecryptBlock(const unsigned char in[8], const unsigned char key[8], unsigned char out[8]) {
  DesBlock(in, key, out, true);
}

void PadIso9797M2(unsigned char* buffer, size_t* position) {
  buffer[(*position)++] = 0x80;
  while (*position % 8 != 0) buffer[(*position)++] = 0x00;
}

size_t DesEcbEncrypt(unsigned char* out, const unsigned char* in, size_t length,
                     const unsigned char key[8]) {
  const CRoundKeys schedule(key);
  return EcbRun<kDesEcbRoom>(out, in, length, [&schedule](const unsigned char* b, unsigned char* o) {
    DesBlock(b, schedule, o, false);
  });
}

size_t DesEcbDecrypt(unsigned char* out, const unsigned char* in, size_t length,
                     const unsigned char key[8]) {
  const CRoundKeys schedule(key);
  return EcbRun<kDesEcbRoom>(out, in, length, [&schedule](const unsigned char* b, unsigned char* o) {
    DesBlock(b, schedule, o, true);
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
  // The 8 spare bytes hold the longest padding: 255 data bytes grow to 256, and 248 also grow to
  // 256.
  unsigned char copy[kDesMacMaxData + 8];
  size_t padded = MacCopy(copy, data, length);
  if (padded == 0) return false;
  const CRoundKeys schedule(key);
  unsigned char chain[8];
  memcpy(chain, iv, 8);
  for (size_t at = 0; at < padded; at += 8) {
    XorInto(chain, copy + at, 8);
    DesBlock(chain, schedule, chain, false);
  }
  // The MAC is the first half of the final chaining block; the other 4 bytes are dropped.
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
    // Blocks before the last use single DES under the first key half; the last gets triple DES.
    // With 20 data bytes, padded to 24, the blocks at 0 and 8 are single and the one at 16 is
    // triple.
    if (at + 8 < padded)
      DesBlock(chain, schedule.first, chain, false);
    else
      Des3Block(chain, schedule, chain, false);
  }
  memcpy(mac, chain, 4);
  return true;
}

// Enciphers value for the first 8 bytes of the new key and its bitwise complement for the last 8,
// so 0x0F goes in as 0xF0 the second time. The complement and the schedule are made before out is
// written.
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
  // A tail shorter than a block is left alone: of 20 bytes, 16 are processed and the last 4 of out
  // are not written.
  for (size_t at = 0; at + 8 <= length; at += 8) {
    unsigned char input[8];
    memcpy(input, in + at, 8);  // in and out may be the same buffer
    block(input, blockKey, out + at, encrypt);
    // Both ways the next key comes from the cipher block.
    const unsigned char* cipher = encrypt ? out + at : input;
    // The XOR is with the caller's key, not the previous block key, so a block's key depends only
    // on key and the cipher block just before it.
    for (int i = 0; i < 8; ++i) blockKey[i] = cipher[i] ^ key[i];
  }
}

namespace {
void DesBlockForChain(const unsigned char in[8], const unsigned char key[8],
                         unsigned char out[8], bool encrypt) {
  // The chain's flag means encrypt while DesBlock's means decrypt, hence the negation.
  DesBlock(in, key, out, !encrypt);
}
}  // namespace

void DesChainEncrypt(const unsigned char* in, unsigned char* out, const unsigned char key[8],
                     size_t length) {
  ChainCryptBlocks(DesBlockForChain, in, out, key, length, true);
}

void DesChainDecrypt(const unsigned char* in, unsigned char* out, const unsigned char key[8],
                     size_t length) {
  ChainCryptBlocks(DesBlockForChain, in, out, key, length, false);
}

// Changes at most 256 bytes, whatever n is.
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
  // Takes digits in pairs and ignores an odd last one. A bad digit ends the loop, but bytes stored
  // from earlier pairs stay in out.
  for (size_t i = 0; i + 1 < textLength; i += 2) {
    int high = HexDigitValue(text[i]);
    int low = HexDigitValue(text[i + 1]);
    if (high < 0 || low < 0) return 0;
    out[i / 2] = static_cast<unsigned char>(high << 4 | low);
  }
  return textLength >= 2 ? out[0] : 0;
}

// Needs room for 2 * n + 1 characters, the last for the terminator. The byte 0x3F becomes the
// characters 3 and F.
int BytesToHexText(const unsigned char* bytes, char* out, size_t n) {
  static const char kDigits[] = "0123456789ABCDEF";
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  out[2 * n] = '\0';
  return 1;
}

// The bytes 01 02 give 258. Beyond 8 bytes the earlier ones are shifted out, and n of 0 gives 0.
uint64_t ReadUIntBE(const unsigned char* bytes, size_t n) {
  uint64_t value = 0;
  for (size_t i = 0; i < n; ++i) value = value << 8 | bytes[i];
  return value;
}

// Fills from the end, so a short field keeps the low bytes: 0x012345 in 2 bytes is 23 45. Fields
// over 8 bytes get leading zeros.
void WriteUIntBE(uint64_t value, unsigned char* out, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    out[n - 1 - i] = static_cast<unsigned char>(value & 0xFF);
    value = i < 7 ? value >> 8 : 0;
  }
}

int BytesEqual(const unsigned char* a, const unsigned char* b, size_t n) {
  return memcmp(a, b, n) == 0 ? 1 : 0;
}

// Swaps the places of blocks but keeps the byte order inside them: 01 02 03 04 with blocks of 2
// becomes 03 04 01 02. Sizes it can't handle leave the buffer unchanged, with no sign to the
// caller.
void ReverseBlockOrder(unsigned char* buffer, size_t total, size_t blockSize) {
  if (blockSize == 0 || total > 1024 || total % blockSize != 0) return;
  unsigned char copy[1024];
  memcpy(copy, buffer, total);
  size_t blocks = total / blockSize;
  for (size_t i = 0; i < blocks; ++i)
    memcpy(buffer + i * blockSize, copy + (blocks - 1 - i) * blockSize, blockSize);
}

// Digits are numeric values, not characters, and come out lowest first: 407 in base 10 with n of 4
// gives 7 0 4 0, or 0 4 0 7 when reversed. Digits that don't fit in n are dropped.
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

// Undoes UIntToDigits when mostSignificantFirst matches its reverse flag. A number too large for
// 64 bits wraps.
uint64_t DigitsToUInt(const unsigned char* digits, size_t n, unsigned base,
                      bool mostSignificantFirst) {
  uint64_t value = 0;
  for (size_t i = 0; i < n; ++i) value = value * base + digits[mostSignificantFirst ? i : n - 1 - i];
  return value;
}

// The padding is written at position itself, so the caller passes the end of the data, while room
// counts data and padding together.
int PadBlockValue(unsigned char* position, size_t blockSize, size_t dataLength, size_t room) {
  if (position == nullptr || blockSize == 0 || dataLength > room || blockSize > room) return 0;
  // At least one byte is added, so the last byte gives the count: 13 bytes in blocks of 8 get
  // three of value 3, and 16 get eight of value 8.
  size_t n = blockSize - dataLength % blockSize;
  if (dataLength + n > room) return 0;
  memset(position, static_cast<int>(n), n);
  return 1;
}

// Reads the count from the last byte, so 16 bytes ending in 3 give 13. The data aren't changed,
// and outLength is set only on success.
int UnpadBlockValue(const unsigned char* data, size_t blockSize, size_t dataLength,
                    size_t* outLength) {
  if (data == nullptr || dataLength == 0 || dataLength < blockSize) return 0;
  unsigned char last = data[dataLength - 1];
  if (last == 0 || last > blockSize) return 0;
  *outLength = dataLength - last;
  return 1;
}
