// Text helpers of the dialogs: UTF-8 characters, and the number placeholders
// of the language texts.
#ifndef VO_PANELKIT_PANEL_TEXT_H
#define VO_PANELKIT_PANEL_TEXT_H

#include <cstdint>
#include <string>
#include <vector>

bool IsValidUtf8(const std::string& text);

// One entry per character. A byte that starts no valid UTF-8 sequence is a
// character of its own, so no input is ever lost.
std::vector<std::string> SplitCharacters(const std::string& text);

// Puts the numbers, in order, in place of the text's "%d" placeholders and
// turns "%%" into "%". Every other "%" sequence stays as written: language
// files are data, never formats for the C library.
std::string FormatCounts(const std::string& text, const std::vector<int64_t>& numbers);

#endif
