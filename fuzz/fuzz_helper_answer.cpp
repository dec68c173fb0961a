// The PIN helper program's answers: one read of the slot's FIFO as the PIN
// loop deciphers and reads it, and an answer typed by the user as the
// program enciphers it.
#include <cstring>
#include <string>

#include "fuzz_input.h"
#include "helper_bridge.h"
#include "helper_message.h"

namespace {

// Never destroyed: its end prints a line meant for the user.
HelperPinBridge* Bridge() {
  static HelperPinBridge* bridge = new HelperPinBridge(1);
  return bridge;
}

HelperAnswer Read(const unsigned char* message, size_t count, std::string* pin) {
  unsigned char input[kHelperMessageMax] = {};
  unsigned char plain[kHelperMessageMax] = {};
  if (count != 0) memcpy(input, message, count);
  DecryptHelperMessage(Bridge(), input, plain, count);
  const size_t deciphered = count / kHelperBlockSize * kHelperBlockSize;
  size_t length = 0;
  const HelperAnswer answer = ClassifyHelperAnswer(plain, deciphered, &length);
  FUZZ_CHECK(length <= deciphered);
  FUZZ_CHECK(answer != HelperAnswer::kPin || length < kHelperAnswerSize);
  pin->assign(reinterpret_cast<const char*>(plain), length);
  return answer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput input(data, size);
  const bool typed = (input.Byte() & 1) != 0;
  const std::vector<unsigned char> bytes = input.Take(kHelperMessageMax);
  std::string pin;
  if (!typed) {
    Read(bytes.data(), bytes.size(), &pin);
    return 0;
  }
  // What the program sends for any answer reads back as that answer, up
  // to its first NUL.
  const std::string answer(bytes.begin(), bytes.end());
  const std::vector<unsigned char> message = EncipherHelperAnswer(answer);
  if (message.empty()) {
    FUZZ_CHECK(answer.size() / kHelperBlockSize * kHelperBlockSize + kHelperBlockSize >
               kHelperMessageMax);
    return 0;
  }
  const HelperAnswer kind = Read(message.data(), message.size(), &pin);
  const std::string sent = answer.substr(0, strnlen(answer.c_str(), answer.size()));
  FUZZ_CHECK(kind == HelperAnswer::kTooLong || pin == sent);
  FUZZ_CHECK(kind != HelperAnswer::kCancel || sent == kHelperCancelAnswer);
  return 0;
}
