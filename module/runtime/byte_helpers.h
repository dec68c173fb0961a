// Small byte and text helpers the module shares: blank-padded fixed fields,
// hexadecimal text, byte reversal, unaligned host-order reads, and the
// locale table with its language flags and language ids.
#ifndef VO_RUNTIME_BYTE_HELPERS_H
#define VO_RUNTIME_BYTE_HELPERS_H

#include <cstddef>
#include <cstdint>

// Fills the whole field with blanks and copies the text in without its
// terminator; false (field untouched) when the text is longer than the field.
bool PadCopy(void* field, const char* text, size_t width);

// Two upper-case hexadecimal digits per byte and a terminator. *size is the
// room in characters (not counting the terminator, which needs one more
// byte) and becomes 2 x length.
bool BytesToHex(const char* bytes, size_t length, char* text, size_t* size);
bool BytesToHexUnsigned(const unsigned char* bytes, size_t length, char* text, size_t* size);

void ReverseBytes(unsigned char* buffer, size_t length);

// Overwrites secrets (PINs) with zeros in a way the compiler keeps.
void SecureZero(void* buffer, size_t length);

// Host-order (little-endian) reads from addresses that may be unaligned.
uint16_t LoadUInt16(const void* address);
uint32_t LoadUInt32(const void* address);
int32_t LoadInt32(const void* address);
void StoreUInt16(void* address, uint16_t value);
void StoreUInt32(void* address, uint32_t value);

constexpr int kLocaleCount = 13;
int LocaleIndexFromFlag(uint32_t flag);
int LocaleIndexFromName(const char* name);
int LocaleIndexFromSecondName(const char* name);
int LocaleIndexFromLcid(uint32_t languageId);
uint32_t LocaleFlagOfIndex(int index);
const char* LocaleNameOfIndex(int index);
const char* LocaleSecondNameOfIndex(int index);
uint32_t LocaleIndexToLcid(int index);

constexpr size_t kLocaleNamesSize = 65;
constexpr size_t kCharsetNamesSize = 128;
// Names of the rows whose flag shares a bit with the flags, "||"-separated.
// Names that do not fit in the buffer are left out.
bool LocaleFlagsToNames(uint32_t flags, char* buffer /* kLocaleNamesSize */);
bool CharsetFlagsToNames(uint32_t flags, char* buffer /* kCharsetNamesSize */);
// The row whose second name is the text: its flag (2 bytes, high byte first)
// and its language id.
bool LocaleNameToLcid(const char* name, uint32_t* languageId, unsigned char flag[2]);

#endif
