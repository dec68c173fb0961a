#include "apdu.h"

#include <cstring>

#include "des_mac.h"

ApduCommand::ApduCommand(uint64_t cla, uint64_t ins, uint64_t p1, uint64_t p2, uint64_t lc,
                         const unsigned char* bytes, uint64_t le) {
  Reinit(cla, ins, p1, p2, lc, bytes, le);
}

void ApduCommand::Reinit(uint64_t cla, uint64_t ins, uint64_t p1, uint64_t p2, uint64_t lc,
                         const unsigned char* bytes, uint64_t le) {
  CLA = cla;
  INS = ins;
  P1 = p1;
  P2 = p2;
  Lc = lc;
  Le = le;
  if (lc != 0 && bytes != nullptr)
    data.assign(bytes, bytes + lc);
  else
    data.clear();
}

void ApduCommand::SetData(const unsigned char* bytes, size_t n) {
  if (bytes == nullptr || n == 0)
    data.clear();
  else
    data.assign(bytes, bytes + n);
}

namespace {

// Writes a length field of one byte, or three (high byte first) from 256 on.
size_t PutLength(unsigned char* at, uint64_t value) {
  if (value < 256) {
    at[0] = static_cast<unsigned char>(value);
    return 1;
  }
  at[0] = static_cast<unsigned char>(value >> 16);
  at[1] = static_cast<unsigned char>(value >> 8);
  at[2] = static_cast<unsigned char>(value);
  return 3;
}

size_t FieldSize(uint64_t value) { return value == 0 ? 0 : value < 256 ? 1 : 3; }

CK_RV SerializePlain(const ApduCommand& command, unsigned char* out, size_t room,
                     size_t* length) {
  size_t total = 4 + FieldSize(command.Lc) + command.Lc + FieldSize(command.Le);
  if (command.Lc == 0 && command.Le == 0) total = 5;
  if (total > room) return CKR_ARGUMENTS_BAD;
  size_t at = 4;
  if (command.Lc != 0) {
    at += PutLength(out + at, command.Lc);
    memcpy(out + at, command.data.data(), command.Lc);
    at += command.Lc;
  }
  if (command.Le != 0) at += PutLength(out + at, command.Le);
  *length = total;  // a command without Lc and Le keeps its zero fifth byte
  return CKR_OK;
}

// Computes the 4-byte MAC of the first n bytes into out + n.
bool AppendMac(unsigned char* out, size_t n, const unsigned char* key, size_t keyLength,
               const unsigned char challenge[8]) {
  if (keyLength == 8) return DesCbcMac(key, challenge, out, out + n, n);
  return RetailMac(key, challenge, out, out + n, n);
}

}  // namespace

CK_RV SerializeApdu(const ApduCommand& command, unsigned char* out, size_t* length,
                    const unsigned char* key, size_t keyLength, const unsigned char challenge[8],
                    uint8_t mode) {
  if (out == nullptr || length == nullptr || *length < 5) return CKR_ARGUMENTS_BAD;
  size_t room = *length;
  memset(out, 0, room);
  // The record may carry more data than Lc, never fewer.
  if (command.Lc > command.data.size()) return CKR_ARGUMENTS_BAD;
  out[0] = static_cast<unsigned char>(command.CLA);
  out[1] = static_cast<unsigned char>(command.INS);
  out[2] = static_cast<unsigned char>(command.P1);
  out[3] = static_cast<unsigned char>(command.P2);
  if (mode == kSmPlain) return SerializePlain(command, out, room, length);
  if (mode > kSmEncryptedChallenge) return CKR_ARGUMENTS_BAD;
  if (key == nullptr || (keyLength != 8 && keyLength != 16) || challenge == nullptr)
    return CKR_ARGUMENTS_BAD;
  // Protected commands use short fields only; a command without data has
  // nothing to protect but the challenge.
  const size_t lc = command.Lc;
  if (lc > 255 || (lc == 0 && command.Le != 0) || (mode == kSmEncryptedChallenge && lc != 0))
    return CKR_ARGUMENTS_BAD;

  if (mode == kSmMac) {
    // Byte 4 = Lc + 4 must fit a byte; the MAC covers at most 255 bytes.
    if (lc + 4 > 255 || 5 + lc > kDesMacMaxData || lc + 9 > room) return CKR_ARGUMENTS_BAD;
    out[4] = static_cast<unsigned char>(lc + 4);
    if (lc > 0) memcpy(out + 5, command.data.data(), lc);
    if (!AppendMac(out, 5 + lc, key, keyLength, challenge)) return CKR_ARGUMENTS_BAD;
    *length = lc + 9;
    return CKR_OK;
  }

  if (mode == kSmEncryptedMac) {
    if (lc == 0) return CKR_ARGUMENTS_BAD;
    unsigned char plain[256];
    plain[0] = static_cast<unsigned char>(lc);
    memcpy(plain + 1, command.data.data(), lc);
    unsigned char cryptogram[kDes3EcbRoom];
    // Lc and the data are enciphered together; a length already a multiple
    // of 8 gets no padding, and the MAC follows the cryptogram directly.
    size_t cryptogramLength = keyLength == 8 ? DesEcbEncrypt(cryptogram, plain, lc + 1, key)
                                             : Des3EcbEncrypt(cryptogram, plain, lc + 1, key);
    if (cryptogramLength == 0 || cryptogramLength + 4 > 255 || cryptogramLength + 9 > room)
      return CKR_ARGUMENTS_BAD;
    out[4] = static_cast<unsigned char>(cryptogramLength + 4);
    memcpy(out + 5, cryptogram, cryptogramLength);
    if (!AppendMac(out, 5 + cryptogramLength, key, keyLength, challenge)) return CKR_ARGUMENTS_BAD;
    *length = cryptogramLength + 9;
    return CKR_OK;
  }

  // Encrypted challenge: CLA INS P1 P2 08 and the 8-byte cryptogram.
  if (13 > room) return CKR_ARGUMENTS_BAD;
  out[4] = 8;
  if (keyLength == 8)
    DesEcbEncrypt(out + 5, challenge, 8, key);
  else
    Des3EcbEncrypt(out + 5, challenge, 8, key);
  *length = 13;
  return CKR_OK;
}
