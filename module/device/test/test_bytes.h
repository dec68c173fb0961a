// Byte strings written as hexadecimal text, for the tables of the tests.
#ifndef VO_DEVICE_TEST_TEST_BYTES_H
#define VO_DEVICE_TEST_TEST_BYTES_H

#include <string>
#include <vector>

using Bytes = std::vector<unsigned char>;

inline Bytes Hex(const std::string& text) {
  Bytes out;
  for (size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<unsigned char>(std::stoi(text.substr(i, 2), nullptr, 16)));
  return out;
}

#endif
