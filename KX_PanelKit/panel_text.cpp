/*
 * Checks and splits UTF-8 text and fills in number placeholders. IsValidUtf8 and SplitCharacters
 * both step through the text by SequenceLength, but a bad byte makes the first fail while the
 * second passes it on alone.
 */
#include "panel_text.h"

namespace {

// Length of the valid UTF-8 sequence at the offset, 0 when there is none.
size_t SequenceLength(const std::string& text, size_t at) {
  const unsigned char lead = static_cast<unsigned char>(text[at]);
  size_t length;
  uint32_t minimum;
  uint32_t value;
  if (lead < 0x80) return 1;
  // 0xC0 and 0xC1 could only begin overlong forms, and leads above 0xF4 would exceed 0x10FFFF.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, minimum = 0x80, value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, minimum = 0x800, value = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, minimum = 0x10000, value = lead & 0x07;
  } else {
    return 0;
  }
  if (text.size() - at < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    const unsigned char next = static_cast<unsigned char>(text[at + i]);
    if ((next & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC gives 0x2, 0x82, then 0x20AC.
    value = (value << 6) | (next & 0x3F);
  }
  // Rejects overlong forms, surrogates and values beyond Unicode: E0 80 80 decodes to 0, below the
  // minimum of 0x800.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  return length;
}

}  // namespace

bool IsValidUtf8(const std::string& text) {
  for (size_t at = 0; at < text.size();) {
    const size_t length = SequenceLength(text, at);
    if (length == 0) return false;
    at += length;
  }
  return true;
}

std::vector<std::string> SplitCharacters(const std::string& text) {
  std::vector<std::string> characters;
  for (size_t at = 0; at < text.size();) {
    size_t length = SequenceLength(text, at);
    if (length == 0) length = 1;
    characters.push_back(text.substr(at, length));
    at += length;
  }
  return characters;
}

std::string FormatCounts(const std::string& text, const std::vector<int64_t>& numbers) {
  std::string result;
  size_t next = 0;
  for (size_t at = 0; at < text.size(); ++at) {
    if (text[at] == '%' && at + 1 < text.size()) {
      if (text[at + 1] == '%') {
        result += '%';
        // Skips the second percent sign, so "%%d" gives a literal "%d" and uses up no number.
        ++at;
        continue;
      }
      // Once the numbers run out, placeholders stay as text: "%d to %d" with just 6 gives "6 to
      // %d".
      if (text[at + 1] == 'd' && next < numbers.size()) {
        result += std::to_string(numbers[next++]);
        ++at;
        continue;
      }
    }
    result += text[at];
  }
  return result;
}
