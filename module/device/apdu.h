// One token command before it is serialised, its ISO/IEC 7816-4 form with
// the optional secure-messaging protection, and the pseudo status words
// that stand for failures on the host side.
#ifndef VO_DEVICE_APDU_H
#define VO_DEVICE_APDU_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "vo_cryptoki.h"

constexpr uint16_t kSwSuccess = 0x9000;
constexpr uint16_t kSwConfirmPending = 0x9001;    // the token waits for its button
constexpr uint16_t kSwConfirmTimedOut = 0x6F87;   // the token stopped waiting
constexpr uint16_t kSwInsNotSupported = 0x6D00;
constexpr uint16_t kSwTransportFailed = 0xFFFF;   // pseudo: host or USB failure
constexpr uint16_t kSwNotSerialisable = 0xFFFE;   // pseudo: command cannot be built
constexpr uint16_t kSwAnswerTooLong = 0xFFFD;     // pseudo: answer exceeds the buffer

// Secure-messaging modes.
constexpr uint8_t kSmPlain = 0;
constexpr uint8_t kSmMac = 1;
constexpr uint8_t kSmEncryptedMac = 2;
constexpr uint8_t kSmEncryptedChallenge = 3;

// Buffers of one command and one answer.
constexpr size_t kApduBufferSize = 4102;
constexpr size_t kAnswerBufferSize = 4166;

struct ApduCommand {
  uint64_t CLA = 0, INS = 0, P1 = 0, P2 = 0;
  uint64_t Lc = 0;  // command data length; 0 = none
  uint64_t Le = 0;  // expected answer length; 0 = none
  std::vector<unsigned char> data;

  ApduCommand() = default;
  ApduCommand(uint64_t cla, uint64_t ins, uint64_t p1, uint64_t p2, uint64_t lc,
              const unsigned char* bytes, uint64_t le);
  void Reinit(uint64_t cla, uint64_t ins, uint64_t p1, uint64_t p2, uint64_t lc,
              const unsigned char* bytes, uint64_t le);
  // Replaces the data; Lc stays as it is.
  void SetData(const unsigned char* bytes, size_t n);
};

// Serialises the command into out (room *length, zeroed first); *length
// becomes the serialised length. CKR_OK, or CKR_ARGUMENTS_BAD when the mode,
// the key length or the command's size do not allow it.
CK_RV SerializeApdu(const ApduCommand& command, unsigned char* out, size_t* length,
                    const unsigned char* key, size_t keyLength, const unsigned char challenge[8],
                    uint8_t mode);

#endif
