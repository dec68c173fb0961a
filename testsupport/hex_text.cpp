/*
 * Turns bytes into two lower-case digits each, high half first, and pairs of digits back into
 * bytes.
 */
#include "hex_text.h"

#include <cstdlib>

std::string HexText(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char byte : bytes) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 15];
  }
  return text;
}

std::vector<unsigned char> BytesOfHex(const std::string& text) {
  std::vector<unsigned char> bytes;
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    const std::string pair = text.substr(i, 2);
    char* end = nullptr;
    const unsigned long value = strtoul(pair.c_str(), &end, 16);
    // strtoul stops at the first non-digit, so "4g" ends one character early and stops the loop.
    if (end != pair.c_str() + 2) break;
    bytes.push_back(static_cast<unsigned char>(value));
  }
  return bytes;
}
