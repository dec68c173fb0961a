/*
 * Supplies what token devices share: lock handling, plain defaults for optional calls, and the
 * device-information record. The concrete class does the talking to the token through the pure
 * virtual calls used here. EraseWithDigest shows the longest path: it builds the record with
 * GetDeviceInfo, reads the application state from it, digests the caller's value and passes the
 * result to EraseToken.
 */
#include "token_base.h"

#include <cstring>

#include "byte_helpers.h"
#include "device_config.h"
#include "digest.h"

namespace {

void StoreUInt64(unsigned char* at, uint64_t value) {
  StoreUInt32(at, static_cast<uint32_t>(value));
  StoreUInt32(at + 4, static_cast<uint32_t>(value >> 32));
}

uint64_t LoadUInt64(const unsigned char* at) {
  return static_cast<uint64_t>(LoadUInt32(at)) | static_cast<uint64_t>(LoadUInt32(at + 4)) << 32;
}

// The token's hardware answer has its high byte first, unlike the record: 00 00 01 02 reads as
// 0x102.
uint32_t LoadBigEndian32(const unsigned char* at) {
  return static_cast<uint32_t>(at[0]) << 24 | static_cast<uint32_t>(at[1]) << 16 |
         static_cast<uint32_t>(at[2]) << 8 | at[3];
}

}  // namespace

CTokenBase::CTokenBase(CTokenOwner* owner_, const std::string& devicePath_)
    : owner(owner_), devicePath(devicePath_), version(0), keySlotCount(0) {
  memset(&tokenInfo, 0, sizeof tokenInfo);
}

CTokenBase::~CTokenBase() = default;

CK_RV CTokenBase::DestroyLock() { return static_cast<CK_RV>(tokenLock.Destroy()); }

CK_RV CTokenBase::Lock() {
  if (tokenLock.Lock() != IPC_OK) return CKR_CANT_LOCK;
  // The hook runs only once the lock is held. It gets a null interface while the device is closed,
  // which overrides must allow for.
  OnLocked(usbInterface.get());
  return CKR_OK;
}

CK_RV CTokenBase::TakeLock(bool wait) {
  // The lock is opened on first use only; later calls reuse the open one.
  if (!tokenLock.IsOpen() && tokenLock.OpenOrCreate(devicePath) != IPC_OK) return CKR_CANT_LOCK;
  if (wait) return Lock();
  if (tokenLock.TryLock() != IPC_OK) return CKR_CANT_LOCK;
  OnLocked(usbInterface.get());
  return CKR_OK;
}

CK_RV CTokenBase::Unlock() {
  // Runs before the release, while other threads and processes are still kept out.
  OnUnlocking(usbInterface.get());
  return tokenLock.Unlock() == IPC_OK ? CKR_OK : CKR_CANT_LOCK;
}

CK_RV CTokenBase::GetCachedPin(unsigned char out[16]) {
  // Copies the whole 16-byte block whatever the length of the PIN, so out must have room for all
  // of it.
  memcpy(out, cachedPin.Data(), cachedPin.Size());
  return CKR_OK;
}

CK_FLAGS CTokenBase::GetTokenFlags() { return tokenInfo.flags; }

CK_RV CTokenBase::TransmitRaw(const unsigned char*, CK_ULONG, unsigned char*, CK_ULONG*, uint8_t,
                              const unsigned char*, CK_ULONG) {
  return CKR_FUNCTION_NOT_SUPPORTED;
}

CK_RV CTokenBase::GetPinRetries(CK_ULONG, CK_ULONG* tries) {
  if (tries != nullptr) *tries = 0;
  return CKR_OK;
}

CK_RV CTokenBase::PollConfirmStatus(unsigned char*) { return CKR_OK; }

void CTokenBase::ReleaseUsbInterface() {
  if (usbInterface) usbInterface->Close();
  usbInterface.reset();
}

bool CTokenBase::IsMechanismInHardware(CK_MECHANISM_TYPE type) const {
  auto found = mechanisms.find(type);
  // A mechanism absent from the table counts as not done in hardware.
  return found != mechanisms.end() && (found->second.flags & CKF_HW) != 0;
}

CK_RV CTokenBase::GetDeviceInfo(DeviceInfoRecord* out) {
  if (out == nullptr) return CKR_ARGUMENTS_BAD;
  unsigned char* record = out->bytes;
  // 1 when the owner finds a file system, 4 when it does not or there is no owner. EraseWithDigest
  // relies on the 4.
  record[DeviceInfoRecord::kApplicationState] =
      owner != nullptr && owner->DetectFileSystem(5) != 0 ? 1 : 4;

  CK_ULONG infoLength = DeviceInfoRecord::kDeviceInfoSize;
  CK_RV rv = ReadDeviceInfoRaw(record + DeviceInfoRecord::kDeviceInfo, &infoLength);
  // Stored before the result is checked, so a failed read still leaves its length in the record.
  StoreUInt64(record + DeviceInfoRecord::kDeviceInfoLength, infoLength);
  if (rv != CKR_OK) return rv;

  rv = GetHardwareSerial(record + DeviceInfoRecord::kHardwareSerial);
  if (rv != CKR_OK) return rv;
  StoreUInt64(record + DeviceInfoRecord::kHardwareSerialLength, 8);

  // The block may not spill over its 32-byte field, whatever length the raw
  // read reported.
  CK_ULONG room = LoadUInt64(record + DeviceInfoRecord::kDeviceInfoLength);
  // A reported 40 is cut to 32 for the call below, while the length field in the record keeps 40.
  if (room > DeviceInfoRecord::kDeviceInfoSize) room = DeviceInfoRecord::kDeviceInfoSize;
  rv = ReadDeviceInfoBlock(record + DeviceInfoRecord::kVersionMajor,
                           record + DeviceInfoRecord::kDeviceInfo, room);
  if (rv != CKR_OK) return rv;

  // These all-ones values stay when the command fails or answers with an unexpected length;
  // neither makes the call fail. Five bytes give the hardware byte and the word, four give the
  // word alone.
  record[DeviceInfoRecord::kHardwareByte] = 0xFF;
  uint64_t hardwareWord = 0xFFFFFFFF;
  ApduCommand hardwareInfo(0x80, 0xEA, 0x00, 0x02, 0, nullptr, 0);
  unsigned char answer[5];
  CK_ULONG answerLength = sizeof answer;
  if (Transmit(hardwareInfo, answer, &answerLength, nullptr, 0, kSmPlain,
               kTimeoutHardwareInfoMs) == kSwSuccess) {
    if (answerLength == 5) {
      record[DeviceInfoRecord::kHardwareByte] = answer[0];
      hardwareWord = LoadBigEndian32(answer + 1);
    } else if (answerLength == 4) {
      hardwareWord = LoadBigEndian32(answer);
    }
  }
  StoreUInt64(record + DeviceInfoRecord::kHardwareWord, hardwareWord);
  return CKR_OK;
}

CK_RV CTokenBase::EraseWithDigest(const unsigned char* data, CK_ULONG length) {
  DeviceInfoRecord info;
  memset(&info, 0, sizeof info);
  CK_RV rv = GetDeviceInfo(&info);
  if (rv != CKR_OK) return rv;
  // Without a file system there is nothing to erase, which counts as success.
  if (info.bytes[DeviceInfoRecord::kApplicationState] == 4) return CKR_OK;
  std::vector<unsigned char> digest = DigestPinValue(data, length);
  // An empty digest is valid only for null data, where EraseToken gets a null value. For real data
  // it means the hash failed, and going on would erase with no value at all.
  if (data != nullptr && digest.empty()) return CKR_FUNCTION_FAILED;
  return EraseToken(digest.empty() ? nullptr : digest.data(), static_cast<CK_ULONG>(digest.size()));
}

std::vector<unsigned char> DigestPinValue(const unsigned char* data, CK_ULONG length) {
  if (data == nullptr) return {};
  std::vector<unsigned char> digest(16);
  if (!HashOnce(HashAlgorithm::kMd5, data, length, digest.data())) return {};
  // For example 12 FF 00 becomes 12 FE 00. Values stored or compared elsewhere must go through the
  // same change to match.
  for (unsigned char& b : digest)
    if (b == 0xFF) b = 0xFE;
  return digest;
}
