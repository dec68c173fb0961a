// Signing and deciphering with keys that never leave the token, streaming
// SignData documents to the token's display, and asking about its button.
#include <algorithm>
#include <cstring>

#include "device_config.h"
#include "digest.h"
#include "sign_data.h"
#include "t4k_device.h"
#include "usb_transport.h"

namespace {

constexpr size_t kSignatureRoom = 300;
constexpr size_t kDecipherRoom = 300;
constexpr size_t kDecipherFetchRoom = 600;
constexpr size_t kDocumentPieceSize = 1024;
constexpr CK_ULONG kSm2SignatureLength = 64;
constexpr CK_ULONG kSm2ZValueLength = 32;
constexpr uint16_t kSwFetchDeciphered = 0x6982;
constexpr uint8_t kRsaKeyUse = 0x23;
constexpr uint8_t kSm2KeyUse = 0x13;
constexpr uint8_t kDecipherAlgorithm = 0x80;

enum class HostHash { kNone, kLibrary, kSm3 };

struct SignMechanism {
  CK_MECHANISM_TYPE type;
  CK_ULONG hashLength;
  uint8_t algorithm;  // the algorithm reference of MSE SET
  HostHash hash;
  HashAlgorithm library;  // for HostHash::kLibrary only
};

const SignMechanism kSignMechanisms[] = {
    {CKM_RSA_PKCS, 36, 0x72, HostHash::kNone, HashAlgorithm::kMd5},
    {CKM_MD5_RSA_PKCS, 16, 0x32, HostHash::kLibrary, HashAlgorithm::kMd5},
    {CKM_SHA1_RSA_PKCS, 20, 0x12, HostHash::kLibrary, HashAlgorithm::kSha1},
    {CKM_SHA256_RSA_PKCS, 32, 0xF2, HostHash::kLibrary, HashAlgorithm::kSha256},
    {CKM_SHA384_RSA_PKCS, 48, 0xC2, HostHash::kLibrary, HashAlgorithm::kSha384},
    {CKM_SHA512_RSA_PKCS, 64, 0xE2, HostHash::kLibrary, HashAlgorithm::kSha512},
    {CKM_SM2_SM3_SIGN_1, 32, 0x52, HostHash::kSm3, HashAlgorithm::kSha256},
    {CKM_SM2_SM3_SIGN_2, 32, 0x52, HostHash::kSm3, HashAlgorithm::kSha256},
    {CKM_SM2_SM3_SIGN_3, 32, 0x52, HostHash::kSm3, HashAlgorithm::kSha256},
};

const SignMechanism* FindSignMechanism(CK_MECHANISM_TYPE type) {
  for (const SignMechanism& row : kSignMechanisms)
    if (row.type == type) return &row;
  return nullptr;
}

// A command whose answer is only a status word.
uint16_t SendPlain(CTokent4kRUDO& device, uint8_t cla, uint8_t ins, uint8_t p1, uint8_t p2,
                   const unsigned char* data, CK_ULONG length) {
  ApduCommand command(cla, ins, p1, p2, length, data, 0);
  return device.Transmit(command, nullptr, nullptr, nullptr, 0, kSmPlain, kTimeoutDefaultMs);
}

// The document goes to the token whole, in order: every piece but the last
// is marked as chained.
CK_RV StreamDocument(CTokent4kRUDO& device, const unsigned char* data, CK_ULONG length) {
  for (CK_ULONG at = 0; at < length; at += kDocumentPieceSize) {
    CK_ULONG piece = std::min<CK_ULONG>(kDocumentPieceSize, length - at);
    uint8_t cla = at + piece < length ? 0x10 : 0x00;
    if (SendPlain(device, cla, 0x2A, 0x90, 0x80, data + at, piece) != kSwSuccess)
      return CKR_DEVICE_ERROR;
  }
  return CKR_OK;
}

// PKCS#11 output: a null output asks for the length, a short one gets it.
CK_RV CopyOut(const unsigned char* data, CK_ULONG length, unsigned char* out,
              CK_ULONG* outLength) {
  if (out == nullptr) {
    *outLength = length;
    return CKR_OK;
  }
  if (*outLength < length) {
    *outLength = length;
    return CKR_BUFFER_TOO_SMALL;
  }
  memcpy(out, data, length);
  *outLength = length;
  return CKR_OK;
}

}  // namespace

CK_RV CTokent4kRUDO::Sign(const CK_MECHANISM* mechanism, uint8_t keyIndex,
                          CK_ULONG signatureLength, const unsigned char* data,
                          CK_ULONG dataLength, unsigned char* out, CK_ULONG* outLength,
                          bool hashOnHost) {
  GetDialogLanguage();
  if (mechanism == nullptr) return CKR_ARGUMENTS_BAD;
  const SignMechanism* row = FindSignMechanism(mechanism->mechanism);
  if (row == nullptr) return CKR_MECHANISM_INVALID;
  const bool sm2 = row->hash == HostHash::kSm3;
  if (sm2) signatureLength = kSm2SignatureLength;
  uint8_t keyId = 0;
  // Le carries at most two bytes.
  if (outLength == nullptr || data == nullptr || dataLength == 0 || signatureLength == 0 ||
      signatureLength > 0xFFFF || keyIndex >= GetKeyCapacity(0) || !KeyIdOf(keyIndex, &keyId))
    return CKR_ARGUMENTS_BAD;

  // For SM2 the document follows the Z value; all of it is streamed.
  const CK_ULONG skip = sm2 && dataLength >= kSm2ZValueLength ? kSm2ZValueLength : 0;
  const bool document = ParseDocument(kDocumentSignData, data + skip, dataLength - skip);

  // The token signs the hash length of bytes; data handed over as the hash
  // must have exactly that many, or the command would carry bytes past them.
  unsigned char hash[64];
  if (!document) {
    if (row->hash == HostHash::kNone || !hashOnHost) {
      if (dataLength != row->hashLength) return CKR_DATA_LEN_RANGE;
      memcpy(hash, data, dataLength);
    } else if (row->hash == HostHash::kLibrary) {
      if (!HashOnce(row->library, data, dataLength, hash)) return CKR_FUNCTION_FAILED;
    } else if (owner == nullptr || !owner->DigestSm3(data, dataLength, hash)) {
      return CKR_FUNCTION_FAILED;
    }
  }

  const unsigned char environment[7] = {0x80, 0x01, row->algorithm, 0x84, 0x02, keyId,
                                        sm2 ? kSm2KeyUse : kRsaKeyUse};
  uint16_t sw = SendPlain(*this, 0x00, 0x22, 0x41, 0xB6, environment, sizeof environment);
  if (sw == kSwConfirmTimedOut) return CKR_VO_CONFIRM_TIMEOUT;
  if (sw != kSwSuccess) return CKR_DEVICE_ERROR;

  if (document) {
    CK_RV rv = StreamDocument(*this, data, dataLength);
    if (rv != CKR_OK) return rv;
  } else if (SendPlain(*this, 0x00, 0x2A, 0x90, 0x81, hash, row->hashLength) != kSwSuccess) {
    return CKR_DEVICE_ERROR;
  }

  ApduCommand compute(0x00, 0x2A, 0x9E, 0x00, 0, nullptr, signatureLength);
  unsigned char signature[kSignatureRoom];
  CK_ULONG signatureReceived = sizeof signature;
  sw = Transmit(compute, signature, &signatureReceived, nullptr, 0, kSmPlain, kTimeoutDefaultMs);
  if (sw == kSwConfirmTimedOut) return CKR_VO_CONFIRM_TIMEOUT;
  if (sw == kSwConfirmPending) {
    uint16_t confirmed = kSwSuccess;
    CK_RV rv = ConfirmOnToken("common sign", &confirmed);
    if (rv != CKR_OK) return rv;
    // The confirmed signature is fetched into the same room as an
    // unconfirmed one, so a short output is told the length it needs.
    ApduCommand fetch(0x80, 0x38, 0x00, 0x00, 0, nullptr, 0);
    signatureReceived = sizeof signature;
    sw = Transmit(fetch, signature, &signatureReceived, nullptr, 0, kSmPlain, kTimeoutDefaultMs);
  }
  if (sw != kSwSuccess) return CKR_DEVICE_ERROR;
  // A signature has the key's length; any other answer is none, whatever
  // its status word says.
  if (signatureReceived != signatureLength) return CKR_DEVICE_ERROR;
  return CopyOut(signature, signatureReceived, out, outLength);
}

CK_RV CTokent4kRUDO::Decrypt(uint8_t keyIndex, const unsigned char* cryptogram, CK_ULONG length,
                             unsigned char* out, CK_ULONG* outLength) {
  uint8_t keyId = 0;
  if (outLength == nullptr || cryptogram == nullptr || length == 0 || !KeyIdOf(keyIndex, &keyId))
    return CKR_ARGUMENTS_BAD;
  const unsigned char environment[7] = {0x80, 0x01, kDecipherAlgorithm, 0x84, 0x02, keyId,
                                        kRsaKeyUse};
  uint16_t sw = SendPlain(*this, 0x00, 0x22, 0x81, 0xB8, environment, sizeof environment);
  if (sw == kSwConfirmTimedOut) return CKR_VO_CONFIRM_TIMEOUT;
  if (sw != kSwSuccess) return CKR_DEVICE_ERROR;

  unsigned char answer[kDecipherFetchRoom];
  CK_ULONG room = kDecipherRoom;
  CK_ULONG received = room;
  ApduCommand decipher(0x00, 0x2A, 0x80, 0x86, length, cryptogram, 0);
  sw = Transmit(decipher, answer, &received, nullptr, 0, kSmPlain, kTimeoutDefaultMs);
  if (sw == kSwConfirmPending) {
    GetDialogLanguage();
    CK_RV rv = ConfirmOnToken("sign", &sw);
    // Only a confirmation goes on; the status word of a wait that ended
    // otherwise says nothing about this operation.
    if (rv != CKR_OK) return rv;
  }
  if (sw == kSwFetchDeciphered) {
    room = kDecipherFetchRoom;
    received = room;
    ApduCommand fetch(0x80, 0x5E, 0x00, 0x00, 0, nullptr, 0);
    sw = Transmit(fetch, answer, &received, nullptr, 0, kSmPlain, kTimeoutDefaultMs);
  }
  if ((sw >> 8) == 0x61) sw = GetResponseChain(sw, answer, room, &received);
  if (sw != kSwSuccess) return CKR_DEVICE_ERROR;
  // The raw private operation gives a block of the cryptogram's length;
  // any other answer is none, whatever its status word says.
  if (received != length) return CKR_DEVICE_ERROR;
  return CopyOut(answer, received, out, outLength);
}

CK_RV CTokent4kRUDO::PollConfirmStatus(unsigned char status[3]) {
  ApduCommand command(0x80, 0x36, 0x00, 0x00, 0, nullptr, 3);
  unsigned char answer[3];
  CK_ULONG answerLength = sizeof answer;
  uint16_t sw = SendCommandUnlocked(command, answer, &answerLength, nullptr, 0, kSmPlain);
  if (sw == kSwTransportFailed) return CKR_DEVICE_ERROR;
  // Whatever the status word, the flags the token sent are what it says.
  if (status != nullptr && sw != kSwAnswerTooLong && sw != kSwNotSerialisable)
    memcpy(status, answer, std::min<CK_ULONG>(answerLength, sizeof answer));
  return CKR_OK;
}
