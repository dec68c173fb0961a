/*
 * Answers INS 40 and 42 in a single handler, where INS picks the key length, CLA picks ECB (00) or
 * CBC (C0), and P1 picks encryption (FD) or decryption (FE). Each command brings its key in front
 * of the data, so nothing is kept between commands.
 */
#include "sim_cipher.h"

#include "aes.h"

namespace {

constexpr uint16_t kSwOk = 0x9000;
constexpr uint16_t kSwWrongLength = 0x6700;
constexpr uint16_t kSwWrongParameters = 0x6A86;
constexpr uint16_t kSwNoReferenceData = 0x6A88;
constexpr uint16_t kSwClassNotSupported = 0x6E00;
constexpr size_t kBlock = 16;

}  // namespace

CSimStandInCipher::CSimStandInCipher(CSimToken& token) {
  for (uint8_t ins : {0x40, 0x42})
    token.RegisterInstruction(ins, [this](const CSimToken::Apdu& a, Bytes* r) {
      return Command(a, r);
    });
}

uint16_t CSimStandInCipher::Command(const CSimToken::Apdu& apdu, Bytes* answer) {
  if (apdu.cla != 0x00 && apdu.cla != 0xC0) return kSwClassNotSupported;
  // The probe: 00 means the token has the cipher.
  if (apdu.p1 == 0x00 && apdu.p2 == 0x00 && apdu.data.empty()) {
    *answer = {0x00};
    return kSwOk;
  }
  // Only keys carried in the command (key reference FF); none is stored.
  if (apdu.p1 != 0xFD && apdu.p1 != 0xFE) return kSwNoReferenceData;
  const size_t keyLength = apdu.ins == 0x40 ? 16 : 32;
  // A key with no data after it is refused here as well, so length is at least 1 below.
  if (apdu.data.size() <= keyLength) return kSwWrongLength;
  const size_t length = apdu.data.size() - keyLength;
  // P2 must repeat the number of blocks: INS 42 with 64 data bytes has a 32-byte key and 32 bytes
  // of text, so P2 has to be 2.
  if (length % kBlock != 0 || length / kBlock != apdu.p2) return kSwWrongParameters;
  CAesKeySchedule schedule;
  if (!schedule.SetKey(apdu.data.data(), keyLength)) return kSwWrongParameters;
  const unsigned char* in = apdu.data.data() + keyLength;
  answer->assign(length, 0);
  const bool encrypt = apdu.p1 == 0xFD;
  if (apdu.cla == 0xC0) {
    unsigned char iv[kBlock] = {};
    bool done = encrypt ? schedule.EncryptCbc(in, answer->data(), length, iv)
                        : schedule.DecryptCbc(in, answer->data(), length, iv);
    return done ? kSwOk : kSwWrongLength;
  }
  for (size_t at = 0; at < length; at += kBlock) {
    if (encrypt)
      schedule.EncryptBlock(in + at, answer->data() + at);
    else
      schedule.DecryptBlock(in + at, answer->data() + at);
  }
  return kSwOk;
}
