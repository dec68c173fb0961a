// Bytes as lower-case hexadecimal text and back, for peer programs that
// report binary output on their text channel and the tests that read it.
#ifndef VO_TESTSUPPORT_HEX_TEXT_H
#define VO_TESTSUPPORT_HEX_TEXT_H

#include <string>
#include <vector>

std::string HexText(const std::string& bytes);
// Pairs of digits; a trailing odd digit or a non-digit pair ends the bytes.
std::vector<unsigned char> BytesOfHex(const std::string& text);

#endif
