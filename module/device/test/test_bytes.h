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

#endif
