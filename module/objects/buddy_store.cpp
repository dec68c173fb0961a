// The store object, the token information, the header changes, formatting
// and re-initialisation, and the key forwarders.
#include "buddy_store.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "byte_helpers.h"
#include "ipc_names.h"
#include "module_config.h"
#include "token_base.h"

namespace {

constexpr CK_FLAGS kAlwaysSetFlags =
    CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED | CKF_LOGIN_REQUIRED;
constexpr CK_FLAGS kPinToBeChanged = CKF_SO_PIN_TO_BE_CHANGED | CKF_USER_PIN_TO_BE_CHANGED;
// Formatting accepts the configured device id and this one.
const unsigned char kSecondDeviceId[4] = {0x07, 0x84, 0x00, 0x00};
// What the device's PIN initialisation takes when the store is set up again.
const unsigned char kReinitPinValue[16] = {0xC4, 0x19, 0x7E, 0x2B, 0x90, 0xD3, 0x56, 0xA8,
                                           0x0F, 0x62, 0xE5, 0x3B, 0x71, 0x9C, 0x4D, 0x08};
constexpr unsigned kReleaseTries = 31;
constexpr useconds_t kReleasePause = 100000;

bool DeviceIdMatches(const unsigned char* id, const unsigned char* accepted, unsigned mode) {
  switch (mode) {
    case 1:
      return id[2] == accepted[2] && id[3] == accepted[3];
    case 2:
      return id[1] == accepted[1];
    case 3:
      return true;
    default:
      return memcmp(id, accepted, 4) == 0;
  }
}

// Blanks, then at most the width of the text; no terminator.
void PadField(unsigned char* field, size_t width, const char* text) {
  memset(field, ' ', width);
  if (text != nullptr) memcpy(field, text, std::min(strlen(text), width));
}

const char* TextPointerAt(const unsigned char* record, size_t offset) {
  const char* text = nullptr;
  memcpy(&text, record + offset, sizeof text);
  return text;
}

CK_VERSION VersionAt(const unsigned char* header, size_t offset) {
  CK_VERSION version;
  version.major = header[offset];
  version.minor = header[offset + 1];
  return version;
}

}  // namespace

CBuddyStore::CBuddyStore() : CBuddyStore(nullptr, nullptr, true) {}

CBuddyStore::CBuddyStore(CTokenBase* token, CStoreSlot* slot, bool firstProcess)
    : CStoreBase(token, slot),
      firstProcess_(firstProcess),
      tokenInfo_(),
      headerDirty_(false),
      headerRemembered_(0),
      header_() {
  public_.kind = 1;
  private_.kind = 2;
}

// The shared blocks stay for the other processes; only this process's view
// of them goes.
CBuddyStore::~CBuddyStore() = default;

size_t CBuddyStore::DirectoryOffset(unsigned kind) {
  return kind == 1 ? kStorePublicDirectory : kStorePrivateDirectory;
}

unsigned CBuddyStore::EntryCount(unsigned kind) {
  return kind == 1 ? kStorePublicEntries : kStorePrivateEntries;
}

uint32_t CBuddyStore::AreaSizeInHeader(unsigned kind) const {
  return LoadUInt32(header_ + (kind == 1 ? kStoreHeaderPublicSize : kStoreHeaderPrivateSize));
}

uint32_t CBuddyStore::AreaLimit(const Area& area, const unsigned char* headerBytes) const {
  uint64_t limit =
      LoadUInt32(headerBytes + (area.kind == 1 ? kStoreHeaderPublicSize : kStoreHeaderPrivateSize));
  if (area.block.IsOpen()) limit = std::min<uint64_t>(limit, area.block.GetSize());
  // Directory entries hold 16-bit offsets.
  return static_cast<uint32_t>(std::min<uint64_t>(limit, 0xFFFF));
}

uint16_t CBuddyStore::FileIdOf(unsigned kind) { return token_->GetFileIdForKind(kind); }

std::string CBuddyStore::BlockName(unsigned index) const {
  return slot_ != nullptr ? StoreBlockName(slot_->GetSlotId(), index) : std::string();
}

void CBuddyStore::Post(CK_ULONG event, CK_ULONG parameter) {
  if (slot_ != nullptr) slot_->PostSlotEvent(event, parameter);
}

bool CBuddyStore::HeaderBlockUsable() const {
  return headerBlock_.IsOpen() && headerBlock_.GetSize() >= kStoreHeaderFileSize;
}

uint64_t CBuddyStore::GetFreeBytes(bool publicArea) const {
  return publicArea ? public_.freeBytes : private_.freeBytes;
}

// ---------------------------------------------------------------------------
// Token information and the header fields

void CBuddyStore::BuildTokenInfo(PinFlags pins, CK_TOKEN_INFO* out) {
  memset(out, 0, sizeof *out);
  const CK_FLAGS headerFlags = LoadUInt32(header_ + kStoreHeaderFlags);
  CK_FLAGS flags = 0;
  if (pins == PinFlags::kAskDevice) {
    PinInfoRecord pinInfo;
    if (token_ == nullptr || token_->GetPinInfo(&pinInfo) != CKR_OK) return;
    flags = pinInfo.flags | (headerFlags & kPinToBeChanged);
  } else if (pins == PinFlags::kDeviceKnown) {
    // The device's flags word is what its counter read answered, updated
    // by every PIN command since.
    if (token_ == nullptr) return;
    flags = token_->GetTokenFlags() | (headerFlags & kPinToBeChanged);
  }
  flags |= headerFlags | kAlwaysSetFlags;
  if (AreaSizeInHeader(1) == 0 || AreaSizeInHeader(2) == 0) flags = 0;

  memcpy(out->label, header_ + kStoreHeaderLabel, kStoreHeaderLabelSize);
  memcpy(out->model, header_ + kStoreHeaderModel, kStoreHeaderModelSize);
  memcpy(out->serialNumber, header_ + kStoreHeaderSerial, kStoreHeaderSerialSize);
  PadCopy(out->manufacturerID, ModuleConfig.TokenManufacturer, sizeof out->manufacturerID);
  out->flags = flags;
  out->ulMaxPinLen = LoadUInt32(header_ + kStoreHeaderMaxPin);
  out->ulMinPinLen = LoadUInt32(header_ + kStoreHeaderMinPin);
  out->ulTotalPublicMemory = AreaSizeInHeader(1);
  out->ulTotalPrivateMemory = AreaSizeInHeader(2);
  out->ulFreePublicMemory = public_.freeBytes;
  out->ulFreePrivateMemory = private_.freeBytes;
  out->hardwareVersion = VersionAt(header_, kStoreHeaderHardwareVersion);
  out->firmwareVersion = VersionAt(header_, kStoreHeaderFirmwareVersion);
}

// The device's answer goes only to the caller: a device that fails once
// must not leave the store counting as unformatted.
CK_RV CBuddyStore::AnswerTokenInfo(PinFlags pins, CK_TOKEN_INFO* info) {
  if (info == nullptr) return CKR_ARGUMENTS_BAD;
  CK_TOKEN_INFO built;
  BuildTokenInfo(pins, &built);
  if (built.flags == 0) return CKR_TOKEN_NOT_RECOGNIZED;
  *info = built;
  return CKR_OK;
}

CK_RV CBuddyStore::GetTokenInfo(CK_TOKEN_INFO* info) {
  return AnswerTokenInfo(PinFlags::kAskDevice, info);
}

CK_RV CBuddyStore::GetTokenInfoWithKnownPins(CK_TOKEN_INFO* info) {
  return AnswerTokenInfo(PinFlags::kDeviceKnown, info);
}

CK_RV CBuddyStore::ChangeHeader(const std::function<void(unsigned char* header)>& change) {
  CK_RV rv = TakeOverUnfinishedChange();
  if (rv != CKR_OK) return rv;
  // The change applies to the header as the block now holds it.
  ParseCache(0);
  if (headerBlock_.Lock() != IPC_OK) return CKR_CANT_LOCK;
  SetChangeMark(true);
  {
    ShareMemoryLockHolder hold(&headerBlock_);
    change(header_);
    if (headerBlock_.GetSize() >= kStoreHeaderSize)
      memcpy(headerBlock_.GetData(), header_, kStoreHeaderSize);
    headerDirty_ = true;
    // A failed write stays pending for a later commit.
    rv = Commit();
  }
  if (rv == CKR_OK) RebuildTokenInfo();
  return rv;
}

CK_RV CBuddyStore::SetLabel(const char* label) {
  if (label == nullptr) return CKR_ARGUMENTS_BAD;
  return ChangeHeader([label](unsigned char* header) {
    PadField(header + kStoreHeaderLabel, kStoreHeaderLabelSize, label);
  });
}

CK_RV CBuddyStore::SetTokenFlags(CK_ULONG flags) {
  return ChangeHeader([flags](unsigned char* header) {
    StoreUInt32(header + kStoreHeaderFlags, static_cast<uint32_t>(flags));
  });
}

CK_RV CBuddyStore::ReplaceTokenFlags(CK_ULONG flags) { return SetTokenFlags(flags); }

CK_RV CBuddyStore::SetLoginTimeout(CK_ULONG milliseconds) {
  return ChangeHeader([milliseconds](unsigned char* header) {
    StoreUInt32(header + kStoreHeaderLoginTimeout, static_cast<uint32_t>(milliseconds));
  });
}

CK_RV CBuddyStore::GetLoginTimeout(CK_ULONG* milliseconds) {
  if (milliseconds == nullptr) return CKR_ARGUMENTS_BAD;
  *milliseconds = LoadUInt32(header_ + kStoreHeaderLoginTimeout);
  return CKR_OK;
}

// ---------------------------------------------------------------------------
// Formatting and re-initialisation

CK_RV CBuddyStore::InitializeToken(unsigned char* initRecord) {
  return FormatFromRecord(initRecord);
}

CK_RV CBuddyStore::BuildHeader(const unsigned char* initRecord, unsigned char* header) {
  if (initRecord == nullptr || header == nullptr) return CKR_ARGUMENTS_BAD;
  memset(header, 0, kStoreHeaderSize);
  memcpy(header + kStoreHeaderMagic, "VOFS", 4);
  header[kStoreHeaderVersion] = static_cast<unsigned char>(ModuleConfig.StoreVersion >> 8);
  header[kStoreHeaderVersion + 1] = static_cast<unsigned char>(ModuleConfig.StoreVersion & 0xFF);
  memcpy(header + kStoreHeaderDeviceId, ModuleConfig.DeviceId, 4);
  PadField(header + kStoreHeaderLabel, kStoreHeaderLabelSize,
           TextPointerAt(initRecord, kInitLabel));
  PadField(header + kStoreHeaderModel, kStoreHeaderModelSize, ModuleConfig.TokenModel);
  StoreUInt32(header + kStoreHeaderMaxPin, ModuleConfig.UserPinMaxLen);
  StoreUInt32(header + kStoreHeaderMinPin, ModuleConfig.UserPinMinLen);
  StoreUInt32(header + kStoreHeaderPublicSize, LoadUInt32(initRecord + kInitPublicSize));
  StoreUInt32(header + kStoreHeaderPrivateSize, LoadUInt32(initRecord + kInitPrivateSize));
  header[kStoreHeaderPublicCount] = kStorePublicEntries;
  header[kStoreHeaderPrivateCount] = kStorePrivateEntries;
  header[kStoreHeaderKeyCapacity] = initRecord[kInitKeyCapacity];
  header[kStoreHeaderReserved97] = initRecord[kInitReserved];
  StoreUInt32(header + kStoreHeaderLoginTimeout, LoadUInt32(initRecord + kInitLoginTimeout));
  header[kStoreHeaderHardwareVersion] = 1;
  header[kStoreHeaderFirmwareVersion] = 1;

  if (token_ == nullptr) return CKR_TOKEN_NOT_PRESENT;
  unsigned char serial[8];
  CK_RV rv = token_->GetHardwareSerial(serial);
  if (rv != CKR_OK) return rv;
  char text[2 * sizeof serial + 1];
  size_t digits = 2 * sizeof serial;
  if (!BytesToHexUnsigned(serial, sizeof serial, text, &digits) || digits != kStoreHeaderSerialSize)
    return CKR_ARGUMENTS_BAD;
  memcpy(header + kStoreHeaderSerial, text, kStoreHeaderSerialSize);
  return CKR_OK;
}

// Gives the three blocks the sizes of the new header, zeroed, with the new
// header image in block 0. A block whose size no longer fits is freed with
// every block behind it first, since blocks lie one behind the other.
CK_RV CBuddyStore::PrepareBlocksForFormat(const unsigned char* header) {
  CShareMemory* blocks[3] = {&headerBlock_, &public_.block, &private_.block};
  const size_t wanted[3] = {kStoreHeaderFileSize, LoadUInt32(header + kStoreHeaderPublicSize),
                            LoadUInt32(header + kStoreHeaderPrivateSize)};
  for (unsigned i = 0; i < 3; ++i) {
    if (!blocks[i]->IsOpen()) blocks[i]->Open(BlockName(i));
  }
  for (unsigned i = 0; i < 3; ++i) {
    if (!blocks[i]->IsOpen() || blocks[i]->GetSize() == wanted[i]) continue;
    for (unsigned j = 3; j-- > i;) {
      if (blocks[j]->IsOpen()) blocks[j]->Free();
    }
    break;
  }
  for (unsigned i = 0; i < 3; ++i) {
    if (blocks[i]->Create(BlockName(i), wanted[i]) != IPC_OK) return CKR_HOST_MEMORY;
    if (blocks[i]->Lock() != IPC_OK) return CKR_CANT_LOCK;
    ShareMemoryLockHolder hold(blocks[i]);
    memset(blocks[i]->GetData(), 0, blocks[i]->GetSize());
    if (i == 0) memcpy(blocks[i]->GetData(), header, kStoreHeaderSize);
  }
  return CKR_OK;
}

CK_RV CBuddyStore::FormatFromRecord(unsigned char* initRecord) {
  if (initRecord == nullptr) return CKR_ARGUMENTS_BAD;
  if (token_ == nullptr) return CKR_TOKEN_NOT_PRESENT;
  const unsigned version = initRecord[kInitVersion] * 256u + initRecord[kInitVersion + 1];
  if (version <= 0x100) return CKR_ARGUMENTS_BAD;
  unsigned char record[kStoreInitRecordSize];
  memcpy(record, initRecord, sizeof record);

  // Areas the shared segment cannot hold are refused before the token is
  // touched.
  const uint64_t publicSize = LoadUInt32(record + kInitPublicSize);
  const uint64_t privateSize = LoadUInt32(record + kInitPrivateSize);
  if (publicSize == 0 || privateSize == 0 || publicSize > 0xFFFF || privateSize > 0xFFFF ||
      kStoreHeaderFileSize + publicSize + privateSize > kShareAreaPayloadLimit)
    return CKR_ARGUMENTS_BAD;

  unsigned char deviceId[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  (void)token_->GetDeviceId(deviceId);
  const unsigned mode = record[kInitCheckMode];
  if (!DeviceIdMatches(deviceId, ModuleConfig.DeviceId, mode) &&
      !DeviceIdMatches(deviceId, kSecondDeviceId, mode))
    return CKR_ARGUMENTS_BAD;

  unsigned char header[kStoreHeaderSize];
  memcpy(header, header_, sizeof header);
  CK_RV rv = token_->InitToken(record, header);
  if (rv != CKR_OK) return rv;

  // The token's files are empty now: the header comes from the record, so
  // the areas get the sizes asked for whatever the old header said.
  rv = BuildHeader(record, header);
  if (rv != CKR_OK) return rv;
  memcpy(header + kStoreHeaderDeviceId, deviceId, 4);
  StoreUInt32(header + kStoreHeaderFlags, static_cast<uint32_t>(kFormattedTokenFlags));

  change_.reset();
  rv = PrepareBlocksForFormat(header);
  if (rv != CKR_OK) return rv;
  // The caches are this token's by making: the header that has not reached
  // the token yet is never read over.
  for (unsigned index = 0; index < 3; ++index) ClaimCaches(index);

  // The header with its empty directories goes to the token now; should
  // that fail, the next commit writes it.
  CK_RV written = token_->SelectFile(FileIdOf(0));
  if (written == CKR_OK)
    written = token_->UpdateBinary(FileIdOf(0), 0, headerBlock_.GetData(), kStoreHeaderFileSize);

  headerBlock_.BumpCounter();
  public_.block.BumpCounter();
  private_.block.BumpCounter();
  headerRemembered_ = public_.remembered = private_.remembered = 0;
  ClearAllRecords();
  (void)LoadPublic(true);
  (void)LoadPrivate();
  if (written != CKR_OK) {
    headerDirty_ = public_.directoryDirty = private_.directoryDirty = true;
    return written;
  }
  SetChangeMark(false);
  return CKR_OK;
}

CK_RV CBuddyStore::ReinitializeStore(const unsigned char* soPin, CK_ULONG pinLength,
                                     const char* label) {
  unsigned char newLabel[kStoreHeaderLabelSize];
  PadField(newLabel, sizeof newLabel, label);
  if (tokenInfo_.flags == 0) return CKR_TOKEN_NOT_RECOGNIZED;
  if (token_ == nullptr) return CKR_TOKEN_NOT_PRESENT;
  uint16_t statusWord = 0;
  CK_RV rv = token_->VerifyPin(true, 0, soPin, pinLength, &statusWord);
  if (rv != CKR_OK) return rv;

  if (headerBlock_.Lock() != IPC_OK) return CKR_CANT_LOCK;
  {
    ShareMemoryLockHolder hold(&headerBlock_);
    rv = token_->SelectFile(FileIdOf(0));
    if (rv != CKR_OK) return rv;
    unsigned char image[kStoreHeaderFileSize] = {};
    memcpy(image, header_, kStoreHeaderSize);
    StoreUInt32(image + kStoreHeaderFlags, static_cast<uint32_t>(CKF_USER_PIN_TO_BE_CHANGED));
    // No object is left for a key-pair note to name.
    memset(image + kStoreHeaderPairNote, 0, kStorePairNoteSize);
    memcpy(image + kStoreHeaderLabel, newLabel, sizeof newLabel);
    // The shared copy follows the token only once the token took it, so a
    // failed write leaves every process with the objects it still has.
    rv = token_->UpdateBinary(FileIdOf(0), 0, image, sizeof image);
    if (rv != CKR_OK) return rv;
    memcpy(header_, image, kStoreHeaderSize);
    if (HeaderBlockUsable()) memcpy(headerBlock_.GetData(), image, sizeof image);
    change_.reset();
    headerBlock_.BumpCounter();
    for (Area* area : {&public_, &private_}) {
      if (area->block.Lock() != IPC_OK) continue;
      ShareMemoryLockHolder areaHold(&area->block);
      memset(area->block.GetData(), 0, area->block.GetSize());
      area->block.BumpCounter();
    }
    SetChangeMark(false);
  }
  rv = token_->InitPin(slot_ != nullptr ? slot_->GetInitPinContext() : nullptr, kReinitPinValue,
                       sizeof kReinitPinValue);
  if (rv != CKR_OK) return rv;
  headerBlock_.Flush();
  public_.block.Flush();
  private_.block.Flush();
  return CKR_OK;
}

// ---------------------------------------------------------------------------
// Blocks

void CBuddyStore::Reset() {
  tokenInfo_.flags = 0;
  headerBlock_.Close();
  for (Area* area : {&public_, &private_}) {
    area->block.Close();
    area->allocation.clear();
    area->dirty.clear();
    area->readRanges.clear();
    area->records.clear();
    area->directoryDirty = false;
    area->pending = true;
    area->remembered = 0;
  }
  headerDirty_ = false;
  headerRemembered_ = 0;
  change_.reset();
}

// Blocks this process never opened are opened first, so that a block of a
// token that is gone never lingers for the next token in the slot.
CK_RV CBuddyStore::ReleaseCaches() {
  CShareMemory* blocks[3] = {&headerBlock_, &public_.block, &private_.block};
  for (unsigned i = 3; i-- > 0;) {
    if (!blocks[i]->IsOpen() && !BlockName(i).empty()) blocks[i]->Open(BlockName(i));
    blocks[i]->Free();
  }
  // The next token in the slot is read afresh: nothing of this one is left
  // to take over, nor named as the caches' owner.
  SetChangeMark(false);
  selfRead_ = 0;
  if (slot_ != nullptr && !owner_.IsOpen())
    owner_.OpenOrCreate(StoreCacheOwnerName(slot_->GetSlotId()));
  owner_.Forget();
  return CKR_OK;
}

CK_RV CBuddyStore::WaitCachesReleased() {
  CShareMemory* blocks[3] = {&headerBlock_, &public_.block, &private_.block};
  for (unsigned i = 0; i < 3; ++i) {
    blocks[i]->Close();
    bool gone = false;
    for (unsigned attempt = 0; attempt < kReleaseTries && !gone; ++attempt) {
      CShareMemory probe;
      if (probe.Open(BlockName(i)) != IPC_OK) {
        gone = true;
      } else {
        probe.Close();
        usleep(kReleasePause);
      }
    }
    if (!gone) return CKR_CANT_LOCK;
  }
  return CKR_OK;
}

// ---------------------------------------------------------------------------
// Keys the token keeps by key index

CK_RV CBuddyStore::ReadRsaPublicKey(uint8_t keyIndex, unsigned char* modulus,
                                    CK_ULONG* modulusLength, unsigned char* exponent,
                                    CK_ULONG* exponentLength, bool isPrivateKey) {
  if (token_ == nullptr) return CKR_TOKEN_NOT_PRESENT;
  CK_RV rv = token_->CheckStoreKind(0x20000);
  if (rv != CKR_OK) return rv;
  return token_->ReadRsaPublicKey(keyIndex, modulus, modulusLength, exponent, exponentLength,
                                  isPrivateKey ? 1 : 0);
}

CK_RV CBuddyStore::WriteRsaPublicKey(uint8_t keyIndex, const unsigned char* modulus,
                                     CK_ULONG modulusLength, const unsigned char* exponent,
                                     CK_ULONG exponentLength) {
  if (token_ == nullptr) return CKR_TOKEN_NOT_PRESENT;
  CK_RV rv = token_->CheckStoreKind(0x20000);
  if (rv != CKR_OK) return rv;
  return token_->WriteRsaPublicKey(keyIndex, modulus, modulusLength, exponent, exponentLength);
}

CK_RV CBuddyStore::ReadSm2PublicKey(uint8_t keyIndex, unsigned char* point, CK_ULONG* pointLength,
                                    unsigned char*, CK_ULONG* secondLength) {
  if (token_ == nullptr) return CKR_TOKEN_NOT_PRESENT;
  CK_RV rv = token_->CheckStoreKind(0x20000);
  if (rv != CKR_OK) return rv;
  return token_->ReadSm2PublicKey(keyIndex, point, pointLength, 0, secondLength);
}
