// The strength rules a new user PIN must pass before the application asks
// the token to take it. Each works on bytes read as signed 8-bit values.
#ifndef BRISKO_KEYDESK_UTILITIES_CHECK_PASSWORD_H
#define BRISKO_KEYDESK_UTILITIES_CHECK_PASSWORD_H

#include <cstddef>

// The shortest PIN the checks accept.
constexpr size_t kMinPinLength = 8;

// IntensityCheck's answers.
constexpr int kPinAcceptable = 0;
constexpr int kPinFewerThanThreeDifferent = -5;
constexpr int kPinDuplicated = -6;
constexpr int kPinSequential = -7;
constexpr int kPinTooShort = -8;

// Pairs at 0 and 1, 2 and 3 ... of equal bytes; never for an odd length.
bool IsDuplicatedPwd(const char* text, size_t length);
// Every byte one above, or every byte one below, the one before it.
bool IsSequentialPwd(const char* text, size_t length);
bool IsLessThreeDiffPwd(const char* text, size_t length);
// kPinTooShort below the minimum length (nothing past the length is read),
// else the first rule that fails, in the order duplicated, sequential,
// fewer than three different; kPinAcceptable when none does.
int IntensityCheck(const char* text, size_t length);

#endif
