// The file commands: select a file, read and write any range of the
// selected file in pieces that fit one command.
#include <algorithm>
#include <cstring>

#include "device_config.h"
#include "t4k_device.h"

namespace {

// P1/P2 address at most this many bytes of a file.
constexpr CK_ULONG kAddressableFileSize = 0x10000;

// A piece must come back whole: a shorter answer would leave bytes of the
// caller's output unwritten while the read reports success.
CK_RV ReadPiece(CTokent4kRUDO& device, CK_ULONG fileOffset, unsigned char* out, CK_ULONG n) {
  ApduCommand command(0x80, 0xB0, (fileOffset >> 8) & 0xFF, fileOffset & 0xFF, 0, nullptr, n);
  // The room is exactly what the caller's output has left at this point.
  CK_ULONG answerLength = n;
  uint16_t sw =
      device.Transmit(command, out, &answerLength, nullptr, 0, kSmPlain, kTimeoutDefaultMs);
  if (sw == kSwConfirmTimedOut) return CKR_VO_CONFIRM_TIMEOUT;
  if (sw != kSwSuccess || answerLength != n) return CKR_DEVICE_ERROR;
  return CKR_OK;
}

CK_RV WritePiece(CTokent4kRUDO& device, CK_ULONG fileOffset, const unsigned char* data,
                 CK_ULONG n) {
  ApduCommand command(0x80, 0xD6, (fileOffset >> 8) & 0xFF, fileOffset & 0xFF, n, data, 0);
  uint16_t sw = device.Transmit(command, nullptr, nullptr, nullptr, 0, kSmPlain,
                                kTimeoutDefaultMs);
  if (sw == kSwConfirmTimedOut) return CKR_VO_CONFIRM_TIMEOUT;
  return sw == kSwSuccess ? CKR_OK : CKR_DEVICE_ERROR;
}

bool RangeAddressable(CK_ULONG offset, CK_ULONG length) {
  return offset <= kAddressableFileSize && length <= kAddressableFileSize - offset;
}

}  // namespace

uint16_t CTokent4kRUDO::GetFileIdForKind(CK_ULONG kind) {
  switch (kind) {
    case 0: return kFileHeader;
    case 1: return kFilePublic;
    case 2: return kFilePrivate;
    default: return kNoFile;
  }
}

CK_RV CTokent4kRUDO::SelectFileWithSize(uint16_t fileId, CK_ULONG* size) {
  const unsigned char id[2] = {static_cast<unsigned char>(fileId >> 8),
                               static_cast<unsigned char>(fileId & 0xFF)};
  ApduCommand command(0x00, 0xA4, 0x00, 0x00, 2, id, 0);
  unsigned char answer[100];
  CK_ULONG answerLength = sizeof answer;
  uint16_t sw = Transmit(command, answer, &answerLength, nullptr, 0, kSmPlain, kTimeoutDefaultMs);
  if (sw == kSwConfirmTimedOut) return CKR_VO_CONFIRM_TIMEOUT;
  if (sw != kSwSuccess) return CKR_DEVICE_ERROR;
  if (size != nullptr) {
    // An answer without a size field gives 0.
    *size = answerLength >= 2
                ? static_cast<CK_ULONG>(answer[answerLength - 2] << 8 | answer[answerLength - 1])
                : 0;
  }
  return CKR_OK;
}

CK_RV CTokent4kRUDO::SelectFile(uint16_t fileId) {
  CK_ULONG size = 0;
  return SelectFileWithSize(fileId, &size);
}

CK_RV CTokent4kRUDO::ReadBinary(uint16_t fileId, unsigned char* out, CK_ULONG offset,
                                CK_ULONG length) {
  if (length == 0) return CKR_OK;
  if (out == nullptr || !RangeAddressable(offset, length)) return CKR_ARGUMENTS_BAD;
  CK_ULONG pieces = length / kFilePieceSize;
  for (CK_ULONG n = 0; n < pieces; ++n) {
    CK_ULONG at = n * kFilePieceSize;
    CK_RV rv = ReadPiece(*this, offset + at, out + at, kFilePieceSize);
    if (rv != CKR_OK) return rv;
  }
  CK_ULONG base = pieces * kFilePieceSize;
  CK_ULONG rest = length % kFilePieceSize;
  if (rest == 0) return CKR_OK;
  // No answer, data and status word together, may be a multiple of 64
  // bytes long: such a remainder goes in two reads.
  if ((rest + 2) % 64 == 0) {
    CK_RV rv = ReadPiece(*this, offset + base, out + base, 24);
    if (rv == CKR_OK) rv = ReadPiece(*this, offset + base + 24, out + base + 24, rest - 24);
    if (rv != CKR_OK) return rv;
  } else {
    CK_RV rv = ReadPiece(*this, offset + base, out + base, rest);
    if (rv != CKR_OK) return rv;
  }
  if (fileId != kFileHeader) return CKR_OK;

  // The header's serial field comes from the token itself: its bytes land
  // on the file's serial field, as far as this read covers it.
  CK_ULONG first = std::max(offset, kHeaderSerialOffset);
  CK_ULONG end = std::min(offset + length, kHeaderSerialOffset + kHeaderSerialSize);
  if (first >= end) return CKR_OK;
  ApduCommand serial(0x80, 0xFC, 0x02, 0x00, 0, nullptr, 32);
  unsigned char answer[32];
  CK_ULONG answerLength = sizeof answer;
  uint16_t sw = Transmit(serial, answer, &answerLength, nullptr, 0, kSmPlain, kTimeoutDefaultMs);
  if (sw != kSwSuccess) return StatusWordToResult(sw);
  if (answerLength != sizeof answer) return CKR_DEVICE_ERROR;
  memcpy(out + (first - offset), answer + 16 + (first - kHeaderSerialOffset), end - first);
  return CKR_OK;
}

CK_RV CTokent4kRUDO::UpdateBinary(uint16_t, CK_ULONG offset, const unsigned char* data,
                                  CK_ULONG length) {
  if (length == 0) return CKR_OK;
  if (data == nullptr || !RangeAddressable(offset, length)) return CKR_ARGUMENTS_BAD;
  CK_ULONG pieces = length / kFilePieceSize;
  for (CK_ULONG n = 0; n < pieces; ++n) {
    CK_ULONG at = n * kFilePieceSize;
    CK_RV rv = WritePiece(*this, offset + at, data + at, kFilePieceSize);
    if (rv != CKR_OK) return rv;
  }
  CK_ULONG rest = length % kFilePieceSize;
  if (rest == 0) return CKR_OK;
  CK_ULONG base = pieces * kFilePieceSize;
  return WritePiece(*this, offset + base, data + base, rest);
}
