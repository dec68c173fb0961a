/*
 * Grades a candidate PIN through plain functions over a byte range, which needs no terminating
 * zero. IntensityCheck turns away null and short input first, so the pattern tests behind it get
 * at least eight bytes.
 */
#include "check_password.h"

#include <set>

namespace {

signed char ByteAt(const char* text, size_t i) { return static_cast<signed char>(text[i]); }

// The difference is taken as int and cannot wrap: 127 followed by -128 gives -255, not 1. A length
// of 0 or 1 has no pair and answers true.
bool EveryStep(const char* text, size_t length, int step) {
  for (size_t i = 1; i < length; ++i) {
    if (ByteAt(text, i) - ByteAt(text, i - 1) != step) return false;
  }
  return true;
}

}  // namespace

bool IsDuplicatedPwd(const char* text, size_t length) {
  if (length % 2 != 0 || text == nullptr) return false;
  for (size_t i = 0; i < length; i += 2) {
    if (text[i] != text[i + 1]) return false;
  }
  return true;
}

bool IsSequentialPwd(const char* text, size_t length) {
  if (text == nullptr) return length == 0;
  return EveryStep(text, length, 1) || EveryStep(text, length, -1);
}

bool IsLessThreeDiffPwd(const char* text, size_t length) {
  std::set<signed char> seen;
  // Stops at the third distinct value: "11223344" is read up to its fifth byte.
  for (size_t i = 0; text != nullptr && i < length && seen.size() < 3; ++i)
    seen.insert(ByteAt(text, i));
  return seen.size() < 3;
}

int IntensityCheck(const char* text, size_t length) {
  if (text == nullptr || length < kMinPinLength) return kPinTooShort;
  if (IsDuplicatedPwd(text, length)) return kPinDuplicated;
  if (IsSequentialPwd(text, length)) return kPinSequential;
  if (IsLessThreeDiffPwd(text, length)) return kPinFewerThanThreeDifferent;
  return kPinAcceptable;
}
