/*
 * Byte and text utilities in two groups. The first pads fields, writes hex digits, reverses or
 * wipes buffers, and moves integers to and from little-endian bytes one byte at a time. The second
 * converts between locale indexes, flag bits, names and language ids, all through one constant
 * table whose row position is the index; the lookups yield -1 for no match, and the index getters
 * fall back to a default row. The functions keep no mutable state between calls, so they need no
 * set order.
 */
#include "byte_helpers.h"

#include <cstdio>
#include <cstring>

// A text longer than the field is refused before the field is touched. The result has no
// terminator: "abc" at width 8 becomes the three letters and five spaces.
bool PadCopy(void* field, const char* text, size_t width) {
  size_t length = strlen(text);
  if (length > width) return false;
  memset(field, ' ', width);
  memcpy(field, text, length);
  return true;
}

namespace {
// On success size is replaced by the number of digits, terminator not counted; on refusal neither
// text nor size is changed. The byte 0xAB gives "AB", high nibble first.
bool HexOf(const unsigned char* bytes, size_t length, char* text, size_t* size) {
  if (bytes == nullptr || text == nullptr || size == nullptr) return false;
  if (length > (SIZE_MAX - 1) / 2 || *size < 2 * length) return false;
  static const char kDigits[] = "0123456789ABCDEF";
  for (size_t i = 0; i < length; ++i) {
    text[2 * i] = kDigits[bytes[i] >> 4];
    text[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  text[2 * length] = '\0';
  *size = 2 * length;
  return true;
}
}  // namespace

bool BytesToHex(const char* bytes, size_t length, char* text, size_t* size) {
  return HexOf(reinterpret_cast<const unsigned char*>(bytes), length, text, size);
}

bool BytesToHexUnsigned(const unsigned char* bytes, size_t length, char* text, size_t* size) {
  return HexOf(bytes, length, text, size);
}

void ReverseBytes(unsigned char* buffer, size_t length) {
  // Stopping at half the length swaps each pair once; an odd buffer's middle byte stays put.
  for (size_t i = 0; i < length / 2; ++i) {
    unsigned char t = buffer[i];
    buffer[i] = buffer[length - 1 - i];
    buffer[length - 1 - i] = t;
  }
}

void SecureZero(void* buffer, size_t length) {
  if (buffer == nullptr) return;
  // Writing through volatile keeps the compiler from dropping the stores when the buffer is not
  // read again.
  volatile unsigned char* bytes = static_cast<volatile unsigned char*>(buffer);
  for (size_t i = 0; i < length; ++i) bytes[i] = 0;
}

uint16_t LoadUInt16(const void* address) {
  const unsigned char* p = static_cast<const unsigned char*>(address);
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t LoadUInt32(const void* address) {
  const unsigned char* p = static_cast<const unsigned char*>(address);
  // Each byte is widened before its shift, since a top byte of 0x80 or more would otherwise reach
  // the sign bit of an int.
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

int32_t LoadInt32(const void* address) { return static_cast<int32_t>(LoadUInt32(address)); }

void StoreUInt16(void* address, uint16_t value) {
  unsigned char* p = static_cast<unsigned char*>(address);
  p[0] = static_cast<unsigned char>(value);
  p[1] = static_cast<unsigned char>(value >> 8);
}

void StoreUInt32(void* address, uint32_t value) {
  unsigned char* p = static_cast<unsigned char*>(address);
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(value >> (8 * i));
}

namespace {

struct LocaleRow {
  char name[8];
  char secondName[8];
  uint32_t flag;
  uint32_t languageId;
};

// Row order matters: positions are the indexes handed to callers, and kFallbackIndex points at one
// of them.
const LocaleRow kLocaleTable[kLocaleCount] = {
    {"zh_CN", "zh_CN", 0x001, 2052}, {"zh_TW", "zh_TW", 0x002, 1028},
    {"de_DE", "de_DE", 0x004, 1031}, {"fr_FR", "fr_FR", 0x008, 1036},
    {"ru_RU", "ru_RU", 0x010, 1049}, {"en_US", "en_US", 0x020, 1033},
    {"ja_JP", "ja_JP", 0x040, 1041}, {"id_ID", "id_ID", 0x080, 1057},
    {"sr_SA", "sr_SA", 0x100, 1025}, {"ko_KR", "ko_KR", 0x200, 1042},
    {"kk_KZ", "kk_KZ", 0x400, 1287}, {"th_TH", "th_TH", 0x020, 1054},
    {"pl_PL", "pl_PL", 0x020, 1045},
};

constexpr int kFallbackIndex = 5;  // en_US

bool InRange(int index) { return index >= 0 && index < kLocaleCount; }

// Appends the names to the buffer, "||"-separated, leaving out what does not
// fit; false when nothing was appended.
bool JoinNames(const char* const* names, int count, char* buffer, size_t size) {
  memset(buffer, 0, size);
  size_t used = 0;
  for (int i = 0; i < count; ++i) {
    size_t length = strlen(names[i]);
    size_t separator = used == 0 ? 0 : 2;
    // The >= leaves room for the terminator already zeroed by the memset. A name that does not fit
    // is skipped, not the end of the list: with size 12, "GBK" uses 3, "GB18030" would need
    // 3+2+7=12 and is left out, then "UTF-8" fits at 10.
    if (used + separator + length >= size) continue;
    if (separator) memcpy(buffer + used, "||", 2);
    memcpy(buffer + used + separator, names[i], length);
    used += separator + length;
  }
  return used != 0;
}

}  // namespace

int LocaleIndexFromFlag(uint32_t flag) {
  for (int i = 0; i < kLocaleCount; ++i)
    if (kLocaleTable[i].flag == flag) return i;
  return -1;
}

int LocaleIndexFromName(const char* name) {
  if (name == nullptr) return -1;
  for (int i = 0; i < kLocaleCount; ++i)
    if (strcmp(kLocaleTable[i].name, name) == 0) return i;
  return -1;
}

int LocaleIndexFromSecondName(const char* name) {
  if (name == nullptr) return -1;
  for (int i = 0; i < kLocaleCount; ++i)
    if (strcmp(kLocaleTable[i].secondName, name) == 0) return i;
  return -1;
}

int LocaleIndexFromLcid(uint32_t languageId) {
  for (int i = 0; i < kLocaleCount; ++i)
    if (kLocaleTable[i].languageId == languageId) return i;
  return -1;
}

uint32_t LocaleFlagOfIndex(int index) {
  return kLocaleTable[InRange(index) ? index : kFallbackIndex].flag;
}

const char* LocaleNameOfIndex(int index) {
  return kLocaleTable[InRange(index) ? index : kFallbackIndex].name;
}

const char* LocaleSecondNameOfIndex(int index) {
  return kLocaleTable[InRange(index) ? index : kFallbackIndex].secondName;
}

uint32_t LocaleIndexToLcid(int index) {
  if (!InRange(index)) return 1033;
  uint32_t id = kLocaleTable[index].languageId;
  printf("5--------------------index-%d-----------langId%u \n", index, id);
  return id;
}

bool LocaleFlagsToNames(uint32_t flags, char* buffer) {
  if (buffer == nullptr) return false;
  // Without a low bit set the buffer is still cleared, so the caller can read an empty string
  // after this false. Bits matching no row, such as 0x800, end the same way through JoinNames.
  if ((flags & 0xFFFF) == 0) {
    memset(buffer, 0, kLocaleNamesSize);
    return false;
  }
  const char* names[kLocaleCount];
  int count = 0;
  for (int i = 0; i < kLocaleCount; ++i)
    if (kLocaleTable[i].flag & flags) names[count++] = kLocaleTable[i].name;
  return JoinNames(names, count, buffer, kLocaleNamesSize);
}

bool CharsetFlagsToNames(uint32_t flags, char* buffer) {
  if (buffer == nullptr) return false;
  if ((flags & 0xFFFF) == 0) {
    memset(buffer, 0, kCharsetNamesSize);
    return false;
  }
  // The position in this list is the bit number: flags 5 gives "GBK||UTF-8".
  static const char* const kCharsets[] = {"GBK", "GB18030", "UTF-8"};
  const char* names[3];
  int count = 0;
  for (int bit = 0; bit < 3; ++bit)
    if (flags & (1u << bit)) names[count++] = kCharsets[bit];
  return JoinNames(names, count, buffer, kCharsetNamesSize);
}

bool LocaleNameToLcid(const char* name, uint32_t* languageId, unsigned char flag[2]) {
  int index = LocaleIndexFromSecondName(name);
  if (index < 0 || languageId == nullptr || flag == nullptr) return false;
  uint32_t f = kLocaleTable[index].flag;
  // The flag goes out high byte first, unlike StoreUInt16: ko_KR, 0x200, becomes 02 00. Nothing is
  // written when the name is unknown or an output is null.
  flag[0] = static_cast<unsigned char>(f >> 8);
  flag[1] = static_cast<unsigned char>(f);
  *languageId = LocaleIndexToLcid(index);
  return true;
}
