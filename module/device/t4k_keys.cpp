// The key-pair commands: generating an RSA key pair in one of the token's
// key places, reading public keys back, the key capacity and the import of
// a 2048-bit key pair.
#include <cstring>

#include "byte_helpers.h"
#include "device_config.h"
#include "t4k_device.h"
#include "transport_key.h"

// Generates, reads back and imports key pairs by turning a key index into the token's key id and
// sending short command sequences through Transmit. Generation and import first select a key place
// and then send a 00 46 command that acts on it, so the selection must come directly before the
// data it is meant for. The public key reads name the key id in the command itself and need no
// selection. Nothing is rolled back when a sequence stops midway: commands the token has already
// accepted keep their effect. The one value kept between calls is the key slot count.
const uint8_t KeyIdTable[kKeyIdCount] = {0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};

namespace {

// Leaves 44 bytes beyond a 256-byte modulus for the exponent and the framing of the answer.
constexpr size_t kKeyAnswerRoom = 300;
constexpr CK_ULONG kRefusedModulusBits = 512;
constexpr size_t kSm2AnswerSize = 69;
const unsigned char kSm2AnswerPrefix[5] = {0x51, 0x82, 0x00, 0x41, 0x04};
constexpr CK_ULONG kImportModulusSize = 256;
constexpr CK_ULONG kImportComponentSize = 128;
constexpr size_t kImportFirstModulusPart = 64;
constexpr CK_ULONG kMaxImportExponentSize = 4;
constexpr uint8_t kKeySlotProbes = 9;

// MSE SET 00 22 01 B8: the key place that generation and import work on.
uint16_t SelectKeyPlace(CTokent4kRUDO& device, const unsigned char* data, CK_ULONG length) {
  ApduCommand command(0x00, 0x22, 0x01, 0xB8, length, data, 0);
  return device.Transmit(command, nullptr, nullptr, nullptr, 0, kSmPlain, kTimeoutDefaultMs);
}

// One 00 46 command with data and no answer: CKR_OK or CKR_DEVICE_ERROR.
CK_RV SendKeyData(CTokent4kRUDO& device, uint8_t p1, const unsigned char* data, CK_ULONG length) {
  ApduCommand command(0x00, 0x46, p1, 0x00, length, data, 0);
  uint16_t sw =
      device.Transmit(command, nullptr, nullptr, nullptr, 0, kSmPlain, kTimeoutDefaultMs);
  return sw == kSwSuccess ? CKR_OK : CKR_DEVICE_ERROR;
}

// Turns a number round for the import commands, which send modulus, exponent and CRT components in
// the opposite byte order to the caller's; 12 34 56 becomes 56 34 12. The caller's buffer stays
// untouched.
std::vector<unsigned char> Reversed(const unsigned char* bytes, CK_ULONG length) {
  std::vector<unsigned char> out(bytes, bytes + length);
  ReverseBytes(out.data(), out.size());
  return out;
}

}  // namespace

// Index 0 gives id 02 and index 7 gives id 09; index 8 is refused and leaves *keyId as it was.
// Callers check the result before they send anything.
bool CTokent4kRUDO::KeyIdOf(uint8_t keyIndex, uint8_t* keyId) {
  if (keyIndex >= kKeyIdCount) return false;
  *keyId = KeyIdTable[keyIndex];
  return true;
}

uint8_t CTokent4kRUDO::GetKeyCapacity(CK_ULONG) {
  // Without a slot there is no store to hold the count: no key place.
  return owner != nullptr ? owner->GetStoreKeyCapacity() : 0;
}

// Probes from the highest number down, P2 = 9 to 1, and takes the first one the token accepts as
// the count: if 9 fails and 8 succeeds, the answer is 8. A count that was found is kept in
// keySlotCount, so later calls send no command. When every probe fails the result is 0, which is
// not a cached state, and the next call probes again.
uint8_t CTokent4kRUDO::CountKeySlots() {
  if (keySlotCount != 0) return keySlotCount;
  for (int index = kKeySlotProbes - 1; index >= 0; --index) {
    ApduCommand command(0x80, 0xE6, 0x2A, index + 1, 0, nullptr, 0);
    unsigned char answer[kKeyAnswerRoom];
    CK_ULONG answerLength = sizeof answer;
    uint16_t sw =
        Transmit(command, answer, &answerLength, nullptr, 0, kSmPlain, kTimeoutDefaultMs);
    if (sw == kSwSuccess) {
      keySlotCount = static_cast<uint8_t>(index + 1);
      return keySlotCount;
    }
    // A time-out ends the probing at once. 0x87 is a marker and no count; it is not stored in
    // keySlotCount.
    if (sw == kSwConfirmTimedOut) return 0x87;
  }
  return keySlotCount;
}

// Selects the key place, then has the token generate the pair there. The second index and the
// public exponent are ignored. The caller receives the token's answer as it came, not split into
// modulus and exponent as ReadRsaPublicKey does.
CK_RV CTokent4kRUDO::GenerateKeyPair(uint8_t keyIndex, uint8_t, CK_ULONG modulusBits,
                                     const unsigned char*, CK_ULONG, unsigned char* publicKey,
                                     CK_ULONG* publicKeyLength) {
  uint8_t keyId = 0;
  // The size travels in two bytes.
  if (modulusBits == kRefusedModulusBits || modulusBits > 0xFFFF || !KeyIdOf(keyIndex, &keyId))
    return CKR_ARGUMENTS_BAD;
  const unsigned char place[4] = {0x84, 0x02, keyId, 0x23};
  uint16_t sw = SelectKeyPlace(*this, place, sizeof place);
  if (sw == kSwConfirmTimedOut) return CKR_VO_CONFIRM_TIMEOUT;
  if (sw != kSwSuccess) return CKR_DEVICE_ERROR;

  // High byte first: 2048 bits travel as 08 00.
  const unsigned char bits[2] = {static_cast<unsigned char>(modulusBits >> 8),
                                 static_cast<unsigned char>(modulusBits & 0xFF)};
  ApduCommand generate(0x00, 0x46, 0x00, 0x00, sizeof bits, bits, 0);
  unsigned char answer[kKeyAnswerRoom];
  CK_ULONG answerLength = sizeof answer;
  sw = Transmit(generate, answer, &answerLength, nullptr, 0, kSmPlain, kTimeoutKeyGenerationMs);
  if (sw != kSwSuccess) return CKR_DEVICE_ERROR;
  // The pair already exists on the token here, whatever the caller passed for output. After
  // CKR_BUFFER_TOO_SMALL or a call with a null publicKey, a repeated call would generate another
  // pair, not fetch this one.
  if (publicKeyLength == nullptr) return CKR_OK;
  CK_RV rv = CKR_OK;
  if (publicKey != nullptr) {
    if (*publicKeyLength < answerLength)
      rv = CKR_BUFFER_TOO_SMALL;
    else
      memcpy(publicKey, answer, answerLength);
  }
  *publicKeyLength = answerLength;
  return rv;
}

// Both general write commands are refused; a 2048-bit pair is loaded with ImportRsaKeyPair and
// ImportRsaPrivateKey instead.
CK_RV CTokent4kRUDO::WriteRsaPublicKey(uint8_t, const unsigned char*, CK_ULONG,
                                       const unsigned char*, CK_ULONG) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CTokent4kRUDO::WriteRsaPrivateKey(uint8_t, const unsigned char*, CK_ULONG, CK_ULONG,
                                        const unsigned char*, const unsigned char*,
                                        const unsigned char*, const unsigned char*,
                                        const unsigned char*, const unsigned char*,
                                        const unsigned char*) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CTokent4kRUDO::ReadRsaPublicKey(uint8_t keyIndex, unsigned char* modulus,
                                      CK_ULONG* modulusLength, unsigned char* exponent,
                                      CK_ULONG* exponentLength, uint8_t) {
  uint8_t keyId = 0;
  if (modulusLength == nullptr || exponentLength == nullptr) return CKR_ARGUMENTS_BAD;
  // Two limits apply: the capacity from the slot's store and the eight ids of the table. Without a
  // slot the capacity is 0, so every index is refused.
  if (keyIndex >= GetKeyCapacity(0) || !KeyIdOf(keyIndex, &keyId)) return CKR_ARGUMENTS_BAD;
  ApduCommand command(0x80, 0xE6, 0x2B, keyId, 0, nullptr, 0);
  unsigned char answer[kKeyAnswerRoom];
  CK_ULONG answerLength = sizeof answer;
  uint16_t sw = Transmit(command, answer, &answerLength, nullptr, 0, kSmPlain, kTimeoutDefaultMs);
  if (sw == kSwConfirmTimedOut) return CKR_VO_CONFIRM_TIMEOUT;
  if (sw != kSwSuccess) return CKR_DEVICE_ERROR;
  // The lengths come from the token: an answer that does not hold what it
  // announces is no key.
  RsaPublicKeyBytes key;
  if (!ParsePublicKeyAnswer(answer, answerLength, &key)) return CKR_DEVICE_ERROR;

  // Both needed lengths are reported before the size check returns, so one call with null buffers,
  // or with buffers too small, tells the caller what to allocate. If either buffer is too small,
  // neither is written.
  bool tooSmall = (exponent != nullptr && *exponentLength < key.exponent.size()) ||
                  (modulus != nullptr && *modulusLength < key.modulus.size());
  *exponentLength = key.exponent.size();
  *modulusLength = key.modulus.size();
  if (tooSmall) return CKR_BUFFER_TOO_SMALL;
  if (exponent != nullptr) memcpy(exponent, key.exponent.data(), key.exponent.size());
  if (modulus != nullptr) memcpy(modulus, key.modulus.data(), key.modulus.size());
  return CKR_OK;
}

CK_RV CTokent4kRUDO::ReadSm2PublicKey(uint8_t keyIndex, unsigned char* point,
                                      CK_ULONG* pointLength, CK_ULONG, CK_ULONG* secondLength) {
  uint8_t keyId = 0;
  if (!KeyIdOf(keyIndex, &keyId)) return CKR_ARGUMENTS_BAD;
  ApduCommand command(0x80, 0xE6, 0x1B, keyId, 0, nullptr, 0);
  unsigned char answer[kKeyAnswerRoom];
  CK_ULONG answerLength = sizeof answer;
  uint16_t sw = Transmit(command, answer, &answerLength, nullptr, 0, kSmPlain, kTimeoutDefaultMs);
  if (sw != kSwSuccess) return CKR_DEVICE_ERROR;
  if (pointLength == nullptr) return CKR_OK;
  // Tag 51, length 0x41 and the 65-byte uncompressed point, nothing else.
  if (answerLength != kSm2AnswerSize ||
      memcmp(answer, kSm2AnswerPrefix, sizeof kSm2AnswerPrefix) != 0)
    return CKR_DEVICE_ERROR;
  // Drops the four bytes of tag and length but keeps the 04 that starts the point: 69 - 4 = 65
  // bytes, 04 followed by two 32-byte coordinates.
  CK_ULONG length = answerLength - 4;
  if (point != nullptr && *pointLength >= length) {
    memcpy(point, answer + 4, length);
    *pointLength = length;
  }
  if (secondLength != nullptr) *secondLength = 0;
  return CKR_OK;
}

CK_RV CTokent4kRUDO::ImportRsaKeyPair(uint8_t keyIndex, const unsigned char* modulus,
                                      CK_ULONG modulusLength, const unsigned char* exponent,
                                      CK_ULONG exponentLength) {
  uint8_t keyId = 0;
  // The commands carry the numbers of a 2048-bit key and no other.
  if (modulus == nullptr || modulusLength != kImportModulusSize || exponent == nullptr ||
      exponentLength == 0 || exponentLength > kMaxImportExponentSize || !KeyIdOf(keyIndex, &keyId))
    return CKR_ARGUMENTS_BAD;
  // The modulus goes out in two commands. The selection carries these 6 bytes and the first 64 of
  // the reversed modulus (0x40 is that length), 70 bytes in all; the 0B command carries the other
  // 192.
  std::vector<unsigned char> data = {0x83, 0x02, keyId, 0x2B, 0x89, 0x40};
  std::vector<unsigned char> reversed = Reversed(modulus, modulusLength);
  data.insert(data.end(), reversed.begin(), reversed.end());
  const size_t firstLength = 6 + kImportFirstModulusPart;
  uint16_t sw = SelectKeyPlace(*this, data.data(), firstLength);
  if (sw == kSwConfirmTimedOut) return CKR_VO_CONFIRM_TIMEOUT;
  if (sw != kSwSuccess) return CKR_DEVICE_ERROR;
  CK_RV rv = SendKeyData(*this, 0x0B, data.data() + firstLength, data.size() - firstLength);
  if (rv != CKR_OK) return rv;
  // The exponent needs its own selection, this time without the 89 part that carried modulus
  // bytes.
  const unsigned char exponentPlace[4] = {0x83, 0x02, keyId, 0x2B};
  if (SelectKeyPlace(*this, exponentPlace, sizeof exponentPlace) != kSwSuccess)
    return CKR_DEVICE_ERROR;
  std::vector<unsigned char> e = Reversed(exponent, exponentLength);
  return SendKeyData(*this, 0x0D, e.data(), e.size());
}

// Each component must be exactly 128 bytes, half of a 256-byte modulus (2048 / 16 = 128). A
// shorter value has to be padded with leading zero bytes by the caller, because 128 bytes are read
// from every pointer.
CK_RV CTokent4kRUDO::ImportRsaPrivateKey(uint8_t keyIndex, CK_ULONG modulusBits,
                                         const unsigned char*, const unsigned char*,
                                         const unsigned char* p, const unsigned char* q,
                                         const unsigned char* dp, const unsigned char* dq,
                                         const unsigned char* qp) {
  uint8_t keyId = 0;
  if (modulusBits / 16 != kImportComponentSize || !KeyIdOf(keyIndex, &keyId))
    return CKR_ARGUMENTS_BAD;
  const unsigned char* components[5] = {p, q, dp, dq, qp};
  // Checked before the first command, so a missing component cannot leave a half-loaded key on the
  // token.
  for (const unsigned char* component : components)
    if (component == nullptr) return CKR_ARGUMENTS_BAD;
  const unsigned char place[4] = {0x84, 0x02, keyId, 0x23};
  // P1 of the data command tells the token which component arrives: 1 is p, 2 q, 3 dp, 4 dq and 5
  // qp, so the order of the array must not change. The key place is selected afresh for each one.
  for (uint8_t n = 1; n <= 5; ++n) {
    uint16_t sw = SelectKeyPlace(*this, place, sizeof place);
    if (sw == kSwConfirmTimedOut) return CKR_VO_CONFIRM_TIMEOUT;
    if (sw != kSwSuccess) return CKR_DEVICE_ERROR;
    std::vector<unsigned char> reversed = Reversed(components[n - 1], kImportComponentSize);
    CK_RV rv = SendKeyData(*this, n, reversed.data(), reversed.size());
    if (rv != CKR_OK) return rv;
  }
  return CKR_OK;
}
