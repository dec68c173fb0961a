// Byte strings for the tests: written as hexadecimal text, or made up.
#ifndef VO_DEVICE_TEST_TEST_BYTES_H
#define VO_DEVICE_TEST_TEST_BYTES_H

#include <string>
#include <vector>

using Bytes = std::vector<unsigned char>;

// Test data without a short period, so that a piece put at the wrong offset
// shows.
inline Bytes Pattern(size_t length, unsigned char seed) {
  Bytes bytes(length);
  for (size_t i = 0; i < length; ++i)
    bytes[i] = static_cast<unsigned char>(seed ^ (i * 31 + i / 251));
  return bytes;
}

inline Bytes Hex(const std::string& text) {
  Bytes out;
  for (size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<unsigned char>(std::stoi(text.substr(i, 2), nullptr, 16)));
  return out;
}

// Two lower-case hexadecimal digits per byte.
inline std::string HexText(const unsigned char* bytes, size_t length) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < length; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 15];
  }
  return text;
}

#endif
