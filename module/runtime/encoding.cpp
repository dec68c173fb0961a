/*
 * Converts between bytes and Base64, cuts fields out of PEM and DER input, splits command lines
 * and grades passwords. The functions share no state. Base64CharValue classifies characters for
 * both decoders: DecodePemBody uses it to find and filter the body, then hands the kept characters
 * to Base64Decode for the conversion.
 */
#include "encoding.h"

#include <cstring>
#include <new>

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Includes '=', whose value is 0, so padding survives the filter in DecodePemBody and Base64Decode
// can count it.
bool IsBase64Text(char c) { return Base64CharValue(c) >= 0; }

// Position of "-----" in text[from, end), or end.
size_t FindDashes(const char* text, size_t from, size_t end) {
  // Adding 5 to i, instead of subtracting it from end, keeps the unsigned test right when end is
  // below 5.
  for (size_t i = from; i + 5 <= end; ++i)
    if (memcmp(text + i, "-----", 5) == 0) return i;
  return end;
}

}  // namespace

int64_t Base64Encode(char* output, const unsigned char* input, int64_t length) {
  if (output == nullptr) return 0;
  if (input == nullptr || length <= 0) {
    output[0] = '\0';
    return 0;
  }
  int64_t written = 0;
  for (int64_t i = 0; i < length; i += 3) {
    int64_t left = length - i;
    // Packs up to three bytes into 24 bits, high byte first, and cuts them into 6-bit indexes. The
    // bytes 4D 61 give the group 4D6100, the indexes 19, 22 and 4, and so "TWE=".
    uint32_t group = static_cast<uint32_t>(input[i]) << 16;
    if (left > 1) group |= static_cast<uint32_t>(input[i + 1]) << 8;
    if (left > 2) group |= input[i + 2];
    output[written++] = kAlphabet[(group >> 18) & 0x3F];
    output[written++] = kAlphabet[(group >> 12) & 0x3F];
    output[written++] = left > 1 ? kAlphabet[(group >> 6) & 0x3F] : '=';
    output[written++] = left > 2 ? kAlphabet[group & 0x3F] : '=';
  }
  output[written] = '\0';
  return written;
}

int Base64CharValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  if (c == '=') return 0;
  if (c == '\n' || c == '\r') return -1;
  return -2;
}

int64_t Base64Decode(unsigned char* output, const char* input, int64_t count) {
  if (count < 0 || count % 4 != 0) return -1;
  if (count == 0) return 0;
  if (output == nullptr || input == nullptr) return -1;
  for (int64_t g = 0; g < count / 4; ++g) {
    uint32_t group = 0;
    for (int k = 0; k < 4; ++k) {
      // Characters outside the alphabet carry no bits, like '='.
      int value = Base64CharValue(input[4 * g + k]);
      group = (group << 6) | static_cast<uint32_t>(value > 0 ? value : 0);
    }
    // All three bytes are written even for a padded group; only the returned length leaves the
    // padding out. "TWE=" writes three bytes and answers 2.
    output[3 * g] = static_cast<unsigned char>(group >> 16);
    output[3 * g + 1] = static_cast<unsigned char>(group >> 8);
    output[3 * g + 2] = static_cast<unsigned char>(group);
  }
  // Padding never takes more than two bytes off the last group, so the
  // length cannot go below what the other groups gave.
  int padding = 0;
  while (padding < 2 && input[count - 1 - padding] == '=') ++padding;
  return count / 4 * 3 - padding;
}

int64_t DecodePemBody(const char* text, int64_t length, unsigned char* output,
                      int64_t capacity) {
  if (text == nullptr || length <= 0) return -1;
  const size_t end = strnlen(text, static_cast<size_t>(length));
  size_t start = 0;
  // A PEM opening line has a dash run on each side of its label, so the body starts after the
  // second run. Text without dashes is taken as body from its start.
  size_t first = FindDashes(text, 0, end);
  if (first != end) {
    size_t second = FindDashes(text, first + 5, end);
    if (second == end) return -1;
    start = second + 5;
  }
  while (start < end && (text[start] == '\n' || text[start] == '\r')) ++start;
  if (start >= end || !IsBase64Text(text[start])) return -1;

  // text[start] is a Base64 character and no dash, so bodyEnd lies above start and last cannot
  // fall below it.
  size_t bodyEnd = FindDashes(text, start, end);
  size_t last = bodyEnd - 1;
  while (!IsBase64Text(text[last])) --last;  // stops at start at the latest
  const int64_t span = static_cast<int64_t>(last - start + 1);
  // span still counts line breaks, so this may ask for more room than the decoded bytes need, but
  // never for less.
  if (output == nullptr || capacity < span * 3 / 4) return 0;

  std::string kept;
  try {
    kept.reserve(static_cast<size_t>(span));
  } catch (const std::bad_alloc&) {
    return -1;
  }
  for (size_t i = start; i <= last; ++i)
    if (IsBase64Text(text[i])) kept.push_back(text[i]);
  return Base64Decode(output, kept.data(), static_cast<int64_t>(kept.size()));
}

int64_t GetCertSerialNumber(const unsigned char* certificate, int64_t length,
                            unsigned char* output, int64_t capacity) {
  if (certificate == nullptr) return -1;
  if (length <= 0) return -3;
  if (certificate[0] != 0x30) return -2;
  int64_t pos = 1;

  // A length of one byte, or a byte above 0x80 and (byte & 0x0F) more.
  auto skipLength = [&]() {
    if (pos >= length) return false;
    unsigned char b = certificate[pos];
    // Passes only the length field, not the content, because the walk goes into the element. For
    // 82 01 0A it skips 1 + 2 = 3 bytes.
    int64_t skip = 1 + (b > 0x80 ? (b & 0x0F) : 0);
    if (skip > length - pos) return false;
    pos += skip;
    return true;
  };

  if (!skipLength()) return -3;
  if (pos >= length || certificate[pos] != 0x30) return -3;  // tbsCertificate
  ++pos;
  if (!skipLength()) return -3;
  // The version is optional, as DER omits default values. A0 03 02 01 02 moves pos on by 2 + 3 =
  // 5.
  if (pos < length && certificate[pos] == 0xA0) {  // explicit version
    if (length - pos < 2) return -3;
    int64_t content = certificate[pos + 1];
    pos += 2;
    if (content > length - pos) return -3;
    pos += content;
  }
  if (pos >= length || certificate[pos] != 0x02) return -3;

  const int64_t fieldStart = pos;
  if (length - pos < 2) return -3;
  const unsigned char lengthByte = certificate[pos + 1];
  int64_t header = 2;
  int64_t content = 0;
  if (lengthByte < 0x80) {
    content = lengthByte;
  } else if (lengthByte >= 0x81 && lengthByte <= 0x84) {
    // The low bits count the length bytes that follow. At most four are accepted, so content
    // cannot overflow.
    int count = lengthByte & 0x0F;
    if (length - pos - 2 < count) return -3;
    for (int i = 0; i < count; ++i) content = (content << 8) | certificate[pos + 2 + i];
    header += count;
  } else {
    return -3;  // indefinite or oversized length: no DER serial number
  }
  // For 02 02 01 F4 this is 2 + 2 = 4, the whole field with its tag and length.
  const int64_t fieldSize = header + content;
  if (fieldSize > length - fieldStart) return -3;

  if (output == nullptr) return fieldSize;
  if (capacity < fieldSize) return 0;
  memcpy(output, certificate + fieldStart, static_cast<size_t>(fieldSize));
  return fieldSize;
}

// A quote opens a token only at the token's start, so a "b c" d"e gives three tokens: a, b c and
// d"e. An unclosed quote runs to the end of the text.
bool SplitQuoted(const std::string& text, std::vector<std::string>* tokens) {
  if (text.empty() || tokens == nullptr) return false;
  auto separator = [](char c) { return c == ' ' || c == '\t'; };
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    while (i < n && separator(text[i])) ++i;
    if (i >= n) break;
    if (text[i] == '"') {
      ++i;
      size_t close = text.find('"', i);
      size_t end = close == std::string::npos ? n : close;
      std::string token = text.substr(i, end - i);
      // A quoted token that is empty or holds only blanks and tabs is dropped.
      if (token.find_first_not_of(" \t") != std::string::npos) tokens->push_back(token);
      i = close == std::string::npos ? n : close + 1;
    } else {
      size_t end = i;
      while (end < n && !separator(text[end])) ++end;
      tokens->push_back(text.substr(i, end - i));
      i = end;
    }
  }
  return true;
}

// Gathers the character classes as bits, then grades by their combination and the length: the
// fewer classes, the more length is needed. Eight lower-case letters and digits grade 0, seventeen
// of them grade 1.
int PasswordStrength(const char* characters, int32_t length) {
  if (length <= 0 || characters == nullptr) return -1;
  enum { kSymbol = 1, kDigit = 2, kUpper = 4, kLower = 8 };
  int classes = 0;
  for (int32_t i = 0; i < length; ++i) {
    // Taken as a signed byte: bytes from 0x80 up join no class.
    int c = static_cast<signed char>(characters[i]);
    if ((c >= 0x20 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
        (c >= 0x7B && c <= 0x7E))
      classes |= kSymbol;
    else if (c >= 0x30 && c <= 0x39)
      classes |= kDigit;
    else if (c >= 0x41 && c <= 0x5A)
      classes |= kUpper;
    else if (c >= 0x61 && c <= 0x7A)
      classes |= kLower;
  }
  if (length < 4) return -1;
  switch (classes) {
    case 0:
    case kDigit:
    case kUpper:
    case kLower:
      return length > 16 ? 0 : -1;
    case kSymbol:
    case kDigit | kUpper:
    case kDigit | kLower:
    case kUpper | kLower:
      return length > 16 ? 1 : 0;
    case kSymbol | kDigit:
    case kSymbol | kUpper:
    case kSymbol | kLower:
      return length > 8 ? 1 : 0;
    case kSymbol | kUpper | kLower:
      return length > 4 ? 1 : 0;
    default:  // three classes with digits, or all four
      return 1;
  }
}
