// Text and certificate helpers: Base64 (RFC 4648 alphabet and padding), the
// Base64 body of a PEM text, the serialNumber field of a DER certificate, a
// quote-aware command-line splitter and a password-strength grade.
#ifndef VO_RUNTIME_ENCODING_H
#define VO_RUNTIME_ENCODING_H

#include <cstdint>
#include <string>
#include <vector>

// Writes 4 characters per started group of 3 bytes and a terminator; the
// output needs 4 x ceil(length / 3) + 1 bytes. Answers the characters
// written (0 for a length of 0 or less).
int64_t Base64Encode(char* output, const unsigned char* input, int64_t length);

// 0 to 63 for an alphabet character, 0 for '=', -1 for a line break, -2 for
// anything else.
int Base64CharValue(char c);

// Decodes groups of 4 characters into 3 bytes each (the output needs
// 3 x count / 4 bytes, the padded last group included); answers the
// decoded length, or -1 when the count is not a multiple of 4.
int64_t Base64Decode(unsigned char* output, const char* input, int64_t count);

// Decodes the Base64 body of a PEM text (or of a bare Base64 text). Answers
// the decoded length, 0 when the capacity is too small, -1 when the text
// holds no usable body. Reads no further than length and the terminator.
int64_t DecodePemBody(const char* text, int64_t length, unsigned char* output,
                      int64_t capacity);

// Copies the serialNumber field (tag, length bytes and content) of a DER
// certificate. With a null output answers the field's size; 0 when the
// capacity is too small; -1 null certificate, -2 not a SEQUENCE, -3 an
// unexpected structure, including a certificate that ends too early.
int64_t GetCertSerialNumber(const unsigned char* certificate, int64_t length,
                            unsigned char* output, int64_t capacity);

// Splits on blanks and tabs; a double-quoted token may hold blanks. Appends
// to tokens; false only for an empty text.
bool SplitQuoted(const std::string& text, std::vector<std::string>* tokens);

// -1, 0 or 1: the higher, the stronger (length and classes of characters).
int PasswordStrength(const char* characters, int32_t length);

#endif
