/*
 * Builds a 256-entry table once per object, then folds the input through it one byte at a time.
 */
#include "crc32.h"

CCRC32::CCRC32() {
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t r = i;
    // The polynomial is in reflected form: the low bit leaves first, so the shifts go right.
    for (int bit = 0; bit < 8; ++bit) r = (r & 1) ? (r >> 1) ^ 0xEDB88320u : r >> 1;
    table_[i] = r;
  }
}

uint32_t CCRC32::Calculate(const void* data, size_t length) const {
  if (length == 0) return 0;
  const unsigned char* p = static_cast<const unsigned char*>(data);
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < length; ++i) crc = (crc >> 8) ^ table_[(crc ^ p[i]) & 0xFF];
  return ~crc;
}

uint32_t CCRC32::Calculate(const std::string& text) const {
  return Calculate(text.data(), text.size());
}
