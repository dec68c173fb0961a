// Bytes as lower-case hexadecimal text and back: what the tests compare and
// what peer programs take and give on their command lines and text channels.
#ifndef VO_TESTSUPPORT_HEX_TEXT_H
#define VO_TESTSUPPORT_HEX_TEXT_H

#include <cstddef>
#include <string>
#include <vector>

std::string HexText(const std::string& bytes);
// Pairs of digits; a trailing odd digit or a non-digit pair ends the bytes.
std::vector<unsigned char> BytesOfHex(const std::string& text);

inline std::string Hex(const unsigned char* bytes, size_t length) {
  return HexText(std::string(reinterpret_cast<const char*>(bytes), length));
}

inline std::string Hex(const std::vector<unsigned char>& bytes) {
  return Hex(bytes.data(), bytes.size());
}

inline std::vector<unsigned char> FromHex(const std::string& text) { return BytesOfHex(text); }

#endif
