/*
 * Turns a PIN or a cancellation into an enciphered message and judges a deciphered one:
 * EncipherHelperAnswer pads and enciphers under the shared key, while ClassifyHelperAnswer expects
 * plaintext that its caller has already deciphered.
 */
#include "helper_message.h"

#include <string.h>

#include "des.h"

const unsigned char kHelperMessageKey[kHelperKeySize] = {
    0x3C, 0x7D, 0x19, 0xE2, 0xA5, 0x40, 0x8B, 0xF6, 0x1D, 0x92, 0xC0, 0x4E,
    0x7B, 0x35, 0xA8, 0xE1, 0x6F, 0x0B, 0x4D, 0x27, 0x9A, 0xC3, 0xE8, 0x51};

HelperAnswer ClassifyHelperAnswer(const unsigned char* plain, size_t deciphered, size_t* length) {
  *length = strnlen(reinterpret_cast<const char*>(plain), deciphered);
  const size_t cancelLength = sizeof kHelperCancelAnswer - 1;
  if (*length == cancelLength && memcmp(plain, kHelperCancelAnswer, cancelLength) == 0)
    return HelperAnswer::kCancel;
  // 19 bytes still count as a PIN, 20 do not.
  return *length < kHelperAnswerSize ? HelperAnswer::kPin : HelperAnswer::kTooLong;
}

std::vector<unsigned char> EncipherHelperAnswer(const std::string& answer) {
  // The added 1 leaves room for the NUL: 8 characters take 2 blocks. At most 95 characters fit,
  // since 96 would need 104 bytes.
  const size_t blocks = answer.size() / kHelperBlockSize + 1;
  const size_t length = blocks * kHelperBlockSize;
  if (length > kHelperMessageMax) return {};
  std::vector<unsigned char> plain(length, 0);
  memcpy(plain.data(), answer.data(), answer.size());
  std::vector<unsigned char> message(length);
  CDesKeySchedule des(CDesKeySchedule::Variant::kTriple);
  des.SetKey(kHelperMessageKey);
  for (size_t offset = 0; offset < length; offset += kHelperBlockSize)
    des.EncryptBlock(plain.data() + offset, message.data() + offset);
  // A plain memset here could be optimised away.
  explicit_bzero(plain.data(), plain.size());
  return message;
}
