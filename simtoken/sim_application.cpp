/*
 * Answers the token's card commands for one application whose files, PINs and settings are entries
 * in the token's state. The constructor ties each instruction byte to a handler, which returns a
 * status word and may fill an answer. Select moves the directory and current file that ReadBinary
 * and UpdateBinary work on, so the application and then a file have to be selected before either.
 * That selection is held in memory only, while lasting data goes through token_.State().
 * InitApplication and Erase change many entries under one Change and commit it last; FormatStore
 * then needs the files Create has made.
 */
#include "sim_application.h"

#include <algorithm>
#include <cstring>

#include "byte_helpers.h"
#include "device_config.h"
#include "module_config.h"
#include "secret_memory.h"
#include "sim_transport_key.h"
#include "t4k_device.h"

namespace {

// Status words in the sense of ISO 7816-4. A handler returns one of these, and bytes for the
// caller travel separately in the answer.
constexpr uint16_t kSwOk = 0x9000;
constexpr uint16_t kSwWrongLength = 0x6700;
constexpr uint16_t kSwNoCurrentFile = 0x6986;
constexpr uint16_t kSwWrongData = 0x6A80;
constexpr uint16_t kSwNotFound = 0x6A82;
constexpr uint16_t kSwWrongParameters = 0x6A86;
constexpr uint16_t kSwOutOfFile = 0x6B00;
constexpr uint16_t kSwMemoryFailure = 0x6581;
constexpr uint16_t kSwClassNotSupported = 0x6E00;
constexpr uint16_t kSwSecurityNotSatisfied = 0x6982;

constexpr uint16_t kMasterFile = 0x3F00;
// The serial text sits between the model and the flags: 42 + 16 = 58, and its 16 characters end at
// 74. Create writes it here and FormatStore copies it from here, so both depend on the same
// offset.
constexpr size_t kSerialOffset = 58;

// The store's header at the start of file A001, numbers little-endian;
// the public and private directories follow it.
constexpr size_t kHeaderMagic = 0;
constexpr size_t kHeaderVersion = 4;
constexpr size_t kHeaderDeviceId = 6;
constexpr size_t kHeaderLabel = 10;
constexpr size_t kHeaderLabelSize = 32;
constexpr size_t kHeaderModel = 42;
constexpr size_t kHeaderModelSize = 16;
constexpr size_t kHeaderSerialLength = 16;
constexpr size_t kHeaderFlags = 74;
constexpr size_t kHeaderMaxPin = 78;
constexpr size_t kHeaderMinPin = 82;
constexpr size_t kHeaderPublicSize = 86;
constexpr size_t kHeaderPrivateSize = 90;
constexpr size_t kHeaderPublicEntries = 94;
constexpr size_t kHeaderPrivateEntries = 95;
constexpr size_t kHeaderKeyCapacity = 96;
constexpr size_t kHeaderHardwareVersion = 102;
constexpr size_t kHeaderFirmwareVersion = 104;
constexpr unsigned char kPublicEntries = 60;
constexpr unsigned char kPrivateEntries = 30;
// Key places 02 to 09.
constexpr unsigned char kKeyCapacity = 8;
constexpr size_t kDeviceDataSize = 32;
constexpr size_t kDeviceInfoSize = 17;
constexpr size_t kDisplayInfoSize = 8;

// The name the module selects the application by.
const unsigned char* const kApplicationName = kVendorApplicationName;
constexpr size_t kApplicationNameSize = kVendorApplicationNameSize;

// Keys of the entries in the state. With another spelling, entries already saved would no longer
// be found.
constexpr const char kApplicationEntry[] = "application";
constexpr const char kUserPinEntry[] = "user-pin";
constexpr const char kSoPinEntry[] = "so-pin";
constexpr const char kSerialEntry[] = "hardware-serial";
constexpr const char kLanguageEntry[] = "display-language";
constexpr const char kCharsetEntry[] = "display-charset";

struct FileRow {
  uint16_t id;
  const char* entry;
  size_t size;
};
// Create, Erase, FileEntry and WhatIsNotWhole all walk this table, so a new row takes part in each
// of them. A state saved without the new entry would then be reported as not whole.
const FileRow kFiles[] = {
    {0xA001, "file-a001", CSimApplication::kHeaderFileSize},
    {0xA002, "file-a002", CSimApplication::kPublicFileSize},
    {0xA003, "file-a003", CSimApplication::kPrivateFileSize},
    {0x2001, "file-2001", CSimApplication::kPinCounterFileSize},
};

// Upper-case hexadecimal, as the header's serial field holds it.
std::string SerialText(const CSimToken::Bytes& serial) {
  // The buffer has one character more than the two digits per byte, and the resize takes it off
  // again. A serial of 8 bytes gives 16 digits, exactly the width of the header's field.
  std::string text(serial.size() * 2 + 1, '\0');
  size_t size = serial.size() * 2;
  if (!BytesToHexUnsigned(serial.data(), serial.size(), &text[0], &size)) return "";
  text.resize(size);
  return text;
}

// Reads [0x11 length PIN] and an optional [0x12 length PIN] after the
// application name; false for anything else.
bool ParsePins(const CSimToken::Bytes& data, CSimToken::Bytes* userPin, CSimToken::Bytes* soPin) {
  // The two extra bytes stand for at least one reference and length. The size test has to come
  // first, as it keeps memcmp inside the data.
  if (data.size() < kApplicationNameSize + 2 ||
      memcmp(data.data(), kApplicationName, kApplicationNameSize) != 0)
    return false;
  size_t at = kApplicationNameSize;
  // An empty output means "not seen yet" in the loop below, so both must start empty whatever the
  // caller passed.
  userPin->clear();
  soPin->clear();
  while (at < data.size()) {
    if (at + 2 > data.size()) return false;
    unsigned char reference = data[at];
    size_t length = data[at + 1];
    at += 2;
    // A zero length is refused because an empty PIN would look like one not seen. After the name,
    // 11 02 31 32 12 02 33 34 gives the user PIN 31 32 and the SO PIN 33 34; the opposite order
    // works too, but a repeated reference fails.
    if (length == 0 || at + length > data.size()) return false;
    CSimToken::Bytes pin(data.begin() + static_cast<long>(at),
                         data.begin() + static_cast<long>(at + length));
    at += length;
    if (reference == 0x11 && userPin->empty())
      *userPin = pin;
    else if (reference == 0x12 && soPin->empty())
      *soPin = pin;
    else
      return false;
  }
  // The user PIN is required. A missing SO PIN stays empty, which Create takes as leaving the
  // stored one alone.
  return !userPin->empty();
}

}  // namespace

// The handlers capture this, so the object has to stay at its address for as long as the token may
// call them. A copy would not be reached: the handlers would go on using the first object.
CSimApplication::CSimApplication(CSimToken& token, const Options& options)
    : token_(token), options_(options) {
  using Apdu = CSimToken::Apdu;
  token_.RegisterInstruction(0xA4, [this](const Apdu& a, Bytes* r) { return Select(a, r); });
  token_.RegisterInstruction(0xB0, [this](const Apdu& a, Bytes* r) { return ReadBinary(a, r); });
  token_.RegisterInstruction(0xD6, [this](const Apdu& a, Bytes* r) { return UpdateBinary(a, r); });
  token_.RegisterInstruction(0xFC, [this](const Apdu& a, Bytes* r) { return Vendor(a, r); });
  token_.RegisterInstruction(0xEA, [this](const Apdu& a, Bytes* r) { return Hardware(a, r); });
  token_.RegisterInstruction(0xE6, [this](const Apdu& a, Bytes* r) { return TransportKey(a, r); });
  token_.RegisterInstruction(0x3E,
                             [this](const Apdu& a, Bytes* r) { return InitApplication(a, r); });
  token_.RegisterInstruction(0xEE, [this](const Apdu& a, Bytes* r) { return Erase(a, r); });
  // Application version 2.0 takes its PINs under the application MAC.
  if (options_.versionByte == 0x20)
    token_.RequireMac(0x3E, Bytes(kApplicationMacKey, kApplicationMacKey + 16));
  token_.AddPowerUpHook([this] { PowerUp(); });
}

// Both fields are reset together to keep a rule: a current file is set only while the directory is
// kApplication. ReadBinary and UpdateBinary rely on it and test the file alone.
void CSimApplication::PowerUp() {
  directory_ = Directory::kMaster;
  currentFile_ = 0;
}

// Looks at the marker entry only; whether the files and PINs are there as well is checked by
// WhatIsNotWhole.
bool CSimApplication::Exists() const { return token_.State().Has(kApplicationEntry); }

void CSimApplication::AddResetHook(std::function<void()> hook) {
  resetHooks_.push_back(std::move(hook));
}

// Hooks run in the order they were added. Create and Erase call them before the commit, so a hook
// can't assume that the change has been saved.
void CSimApplication::RunResetHooks() {
  for (auto& hook : resetHooks_) hook();
}

// Select stores an id only after it was found here, so the later lookups with currentFile_ need no
// test for an empty name.
std::string CSimApplication::FileEntry(uint16_t fileId) {
  for (const FileRow& row : kFiles)
    if (row.id == fileId) return row.entry;
  return "";
}

bool CSimApplication::Create(const Bytes& userPin, const Bytes& soPin) {
  CTokenState& state = token_.State();
  // Each early return below leaves this change uncommitted.
  CTokenState::Change change(state);
  for (const FileRow& row : kFiles) {
    // Every file starts as zeros at its full size, so a second initialisation replaces the old
    // contents. UpdateBinary can't enlarge a file, which makes this the size it keeps.
    Bytes content(row.size, 0);
    if (row.id == 0xA001) {
      std::string serial = SerialText(state.Get(kSerialEntry));
      std::copy(serial.begin(), serial.end(), content.begin() + kSerialOffset);
    }
    if (!state.Set(row.entry, content)) return false;
  }
  if (!state.Set(kUserPinEntry, userPin)) return false;
  if (!soPin.empty() && !state.Set(kSoPinEntry, soPin)) return false;
  RunResetHooks();
  // The marker is set after all the parts, and the commit is tried only if setting it worked.
  return state.Set(kApplicationEntry, {0x01}) && change.Commit();
}

std::string CSimApplication::WhatIsNotWhole(const CTokenState& state) {
  auto at = [&state](const std::string& name) {
    return "line " + std::to_string(state.LineOf(name)) + " '" + name + "'";
  };
  // The serial belongs to the token and not to the application, so it is required in both cases.
  if (state.Get(kSerialEntry).size() != 8) return "there is no line 'hardware-serial' of 8 bytes";
  const bool exists = state.Has(kApplicationEntry);
  std::vector<std::string> parts = {kUserPinEntry};
  for (const FileRow& row : kFiles) parts.push_back(row.entry);
  // An application may exist without an SO PIN, so its absence is no error. Without an
  // application, a leftover SO PIN does count as a stray part.
  if (!exists) parts.push_back(kSoPinEntry);
  std::string first;  // without the application: the first line of a part
  for (const std::string& part : parts) {
    if (exists && !state.Has(part))
      return at(kApplicationEntry) + " is there but not '" + part + "'";
    if (!exists && state.Has(part) &&
        (first.empty() || state.LineOf(part) < state.LineOf(first)))
      first = part;
  }
  return first.empty() ? "" : at(first) + " is there but not 'application'";
}

bool CSimApplication::FormatStore(const std::string& label, uint32_t flags) {
  CTokenState& state = token_.State();
  const Bytes created = state.Get("file-a001");
  // The serial is copied out of the created file further down, so that file must be there at its
  // full size before any offset into it is used.
  if (!Exists() || created.size() != kHeaderFileSize) return false;
  // Starting from zeros is what leaves the directories after the header empty. The record files
  // A002 and A003 are not touched.
  Bytes header(kHeaderFileSize, 0);
  memcpy(&header[kHeaderMagic], "VOFS", 4);
  // The version is stored high byte first: 0x0102 becomes 01 02.
  header[kHeaderVersion] = static_cast<unsigned char>(ModuleConfig.StoreVersion >> 8);
  header[kHeaderVersion + 1] = static_cast<unsigned char>(ModuleConfig.StoreVersion & 0xFF);
  std::copy(ModuleConfig.DeviceId, ModuleConfig.DeviceId + 4, header.begin() + kHeaderDeviceId);
  const std::string model = ModuleConfig.TokenModel;
  memset(&header[kHeaderLabel], ' ', kHeaderLabelSize);
  // The field has no terminator: a label of 4 characters is followed by 28 spaces, and one of 40
  // is cut to its first 32. Without the limit a long label would run into the model.
  memcpy(&header[kHeaderLabel], label.data(), std::min(label.size(), kHeaderLabelSize));
  memset(&header[kHeaderModel], ' ', kHeaderModelSize);
  memcpy(&header[kHeaderModel], model.data(), std::min(model.size(), kHeaderModelSize));
  std::copy(created.begin() + kSerialOffset, created.begin() + kSerialOffset + kHeaderSerialLength,
            header.begin() + kSerialOffset);
  StoreUInt32(&header[kHeaderFlags], flags);
  StoreUInt32(&header[kHeaderMaxPin], ModuleConfig.UserPinMaxLen);
  StoreUInt32(&header[kHeaderMinPin], ModuleConfig.UserPinMinLen);
  StoreUInt32(&header[kHeaderPublicSize], static_cast<uint32_t>(kPublicFileSize));
  StoreUInt32(&header[kHeaderPrivateSize], static_cast<uint32_t>(kPrivateFileSize));
  header[kHeaderPublicEntries] = kPublicEntries;
  header[kHeaderPrivateEntries] = kPrivateEntries;
  header[kHeaderKeyCapacity] = kKeyCapacity;
  header[kHeaderHardwareVersion] = 1;
  header[kHeaderFirmwareVersion] = 1;
  return state.Set("file-a001", header);
}

// Bytes 0 to 3 hold the device id and 4 to 15 stay zero. The serial's 16 digits fill 16 to 31; a
// shorter text leaves zeros behind it.
CSimApplication::Bytes CSimApplication::DeviceData() const {
  Bytes data(kDeviceDataSize, 0);
  std::copy(ModuleConfig.DeviceId, ModuleConfig.DeviceId + 4, data.begin());
  std::string serial = SerialText(token_.State().Get(kSerialEntry));
  std::copy(serial.begin(), serial.begin() + static_cast<long>(std::min<size_t>(serial.size(), 16)),
            data.begin() + 16);
  return data;
}

// Unlike DeviceData, this carries the serial as raw bytes, at 8 to 15. Bytes 4 to 6 and the last
// one, 16, stay zero.
CSimApplication::Bytes CSimApplication::DeviceInformation() const {
  Bytes info(kDeviceInfoSize, 0);
  std::copy(ModuleConfig.DeviceId, ModuleConfig.DeviceId + 4, info.begin());
  info[7] = options_.versionByte;
  Bytes serial = token_.State().Get(kSerialEntry);
  std::copy(serial.begin(), serial.begin() + static_cast<long>(std::min<size_t>(serial.size(), 8)),
            info.begin() + 8);
  return info;
}

// A refused selection changes nothing: each error returns before the directory or current file is
// assigned, so the earlier selection still holds.
uint16_t CSimApplication::Select(const CSimToken::Apdu& apdu, Bytes* answer) {
  if (apdu.cla != 0x00) return kSwClassNotSupported;
  if (apdu.p1 == 0x04 && apdu.p2 == 0x00) {
    // Only the vendor application's full name; the other applications
    // the module looks for are not on this token.
    if (apdu.data.size() != kApplicationNameSize ||
        memcmp(apdu.data.data(), kApplicationName, kApplicationNameSize) != 0 || !Exists())
      return kSwNotFound;
    directory_ = Directory::kApplication;
    // Entering the application drops the file selected before, so a read right after this gets
    // kSwNoCurrentFile.
    currentFile_ = 0;
    return kSwOk;
  }
  if (apdu.p1 != 0x00 || apdu.p2 != 0x00) return kSwWrongParameters;
  if (apdu.data.size() != 2) return kSwWrongLength;
  // The id arrives high byte first: A0 01 becomes 0xA001.
  uint16_t fileId = static_cast<uint16_t>(apdu.data[0] << 8 | apdu.data[1]);
  if (fileId == kMasterFile) {
    directory_ = Directory::kMaster;
    currentFile_ = 0;
    return kSwOk;
  }
  std::string entry = FileEntry(fileId);
  if (entry.empty() || directory_ != Directory::kApplication || !token_.State().Has(entry))
    return kSwNotFound;
  currentFile_ = fileId;
  // The size has to fit the two bytes of the answer. For A002 it is 15000, or 0x3A98, so the
  // answer ends in 3A 98.
  size_t size = token_.State().Get(entry).size();
  // A short FCP whose last two bytes are the file size.
  *answer = {0x62, 0x04, 0x80, 0x02, static_cast<unsigned char>(size >> 8),
             static_cast<unsigned char>(size & 0xFF)};
  return kSwOk;
}

uint16_t CSimApplication::ReadBinary(const CSimToken::Apdu& apdu, Bytes* answer) {
  if (apdu.cla != 0x00 && apdu.cla != 0x80) return kSwClassNotSupported;
  if (currentFile_ == 0) return kSwNoCurrentFile;
  if (apdu.le == 0 || !apdu.data.empty()) return kSwWrongLength;
  Bytes content = token_.State().Get(FileEntry(currentFile_));
  size_t offset = static_cast<size_t>(apdu.p1) << 8 | apdu.p2;
  // Comparing with the space left avoids a sum that could wrap, and the offset test must come
  // first or the subtraction itself would. In the 474-byte A001, 4 bytes at offset 470 are read,
  // while 5 are refused as a whole and not shortened.
  if (offset > content.size() || apdu.le > content.size() - offset) return kSwOutOfFile;
  answer->assign(content.begin() + static_cast<long>(offset),
                 content.begin() + static_cast<long>(offset + apdu.le));
  return kSwOk;
}

uint16_t CSimApplication::UpdateBinary(const CSimToken::Apdu& apdu, Bytes*) {
  if (apdu.cla != 0x00 && apdu.cla != 0x80) return kSwClassNotSupported;
  if (currentFile_ == 0) return kSwNoCurrentFile;
  if (apdu.data.empty()) return kSwWrongLength;
  std::string entry = FileEntry(currentFile_);
  Bytes content = token_.State().Get(entry);
  size_t offset = static_cast<size_t>(apdu.p1) << 8 | apdu.p2;
  if (offset > content.size() || apdu.data.size() > content.size() - offset) return kSwOutOfFile;
  std::copy(apdu.data.begin(), apdu.data.end(), content.begin() + static_cast<long>(offset));
  // The state is written by whole entries, so even a one-byte update stores the full file again.
  return token_.State().Set(entry, content) ? kSwOk : kSwMemoryFailure;
}

uint16_t CSimApplication::Vendor(const CSimToken::Apdu& apdu, Bytes* answer) {
  if (apdu.cla != 0x80) return kSwClassNotSupported;
  if (apdu.p2 != 0x00) return kSwWrongParameters;
  CTokenState& state = token_.State();
  switch (apdu.p1) {
    case 0x02: {  // device data: as many of its 32 bytes as asked for
      if (apdu.le == 0 || apdu.le > kDeviceDataSize) return kSwWrongLength;
      Bytes data = DeviceData();
      answer->assign(data.begin(), data.begin() + static_cast<long>(apdu.le));
      return kSwOk;
    }
    case 0x03: {  // device information
      if (apdu.le == 0) return kSwWrongLength;
      Bytes info = DeviceInformation();
      // A request for more than the 17 bytes is cut to what there is, whereas device data refuses
      // a length above its size.
      answer->assign(info.begin(), info.begin() + static_cast<long>(std::min(apdu.le, info.size())));
      return kSwOk;
    }
    case 0x18:  // display language: the locale's two-byte flag
      if (apdu.data.size() != 2) return kSwWrongLength;
      if (apdu.data[0] == 0 && apdu.data[1] == 0) return kSwWrongData;
      return state.Set(kLanguageEntry, apdu.data) ? kSwOk : kSwMemoryFailure;
    case 0x19:  // display character set: 1 GBK, 2 GB18030, 4 UTF-8
      if (apdu.data.size() != 1) return kSwWrongLength;
      if (apdu.data[0] != 1 && apdu.data[0] != 2 && apdu.data[0] != 4) return kSwWrongData;
      return state.Set(kCharsetEntry, apdu.data) ? kSwOk : kSwMemoryFailure;
    case 0x20: {  // display information
      if (apdu.le != kDisplayInfoSize) return kSwWrongLength;
      // Until set (or when the state file holds something else): zh_CN, UTF-8.
      Bytes language = state.Get(kLanguageEntry);
      // The defaults are used for this answer only and are not saved. With both in place it reads
      // 00 01 01 00 00 00 00 04.
      if (language.size() != 2) language = {0x00, 0x01};
      Bytes charset = state.Get(kCharsetEntry);
      if (charset.size() != 1) charset = {0x04};
      // The flag goes out least significant byte first, the charset
      // most significant byte first.
      *answer = {0x00, 0x01, language[1], language[0], 0x00, 0x00, 0x00, charset[0]};
      return kSwOk;
    }
    default:
      return kSwWrongParameters;
  }
}

uint16_t CSimApplication::Hardware(const CSimToken::Apdu& apdu, Bytes* answer) {
  if (apdu.cla != 0x80) return kSwClassNotSupported;
  if (apdu.p1 != 0x00) return kSwWrongParameters;
  // The serial goes out as stored, and the requested length is not looked at.
  if (apdu.p2 == 0x00) {  // hardware serial
    *answer = token_.State().Get(kSerialEntry);
    return kSwOk;
  }
  if (apdu.p2 == 0x02) {  // hardware information: a kind byte and a word
    *answer = {0x01, 0x00, 0x01, 0x00, 0x00};
    return kSwOk;
  }
  return kSwWrongParameters;
}

uint16_t CSimApplication::TransportKey(const CSimToken::Apdu& apdu, Bytes* answer) {
  if (apdu.cla != 0x80) return kSwClassNotSupported;
  if (apdu.p1 != 0x2F || apdu.p2 != 0x01) return kSwWrongParameters;
  *answer = TransportKeyAnswer();
  return kSwOk;
}

uint16_t CSimApplication::InitApplication(const CSimToken::Apdu& apdu, Bytes*) {
  if (apdu.cla != 0x84) return kSwClassNotSupported;
  if (apdu.p1 != 0x00 || apdu.p2 != 0x00) return kSwWrongParameters;
  Bytes data;
  // This test must agree with the one in the constructor. For version 2.0 the PINs come unwrapped
  // and rely on the MAC demanded there; other versions must unwrap the block first.
  if (options_.versionByte == 0x20) {
    data = apdu.data;  // the MAC was checked before
  } else if (!token_.UnwrapPinBlock(apdu.data, &data)) {
    return kSwWrongData;
  }
  Bytes userPin, soPin;
  bool parsed = ParsePins(data, &userPin, &soPin);
  // The buffer holds the PINs in the clear, so it is wiped before the result is tested; the other
  // way round, a refused command would skip the wipe.
  WipeBytes(&data);
  if (!parsed) return kSwWrongData;
  // An existing application is no obstacle: its files and user PIN are replaced. The current
  // selection stays as it was.
  return Create(userPin, soPin) ? kSwOk : kSwMemoryFailure;
}

uint16_t CSimApplication::Erase(const CSimToken::Apdu& apdu, Bytes*) {
  // Only the MAC-protected form erases.
  if (apdu.cla != 0x84) return kSwSecurityNotSatisfied;
  if (apdu.p1 != 0x00 || apdu.p2 != 0x00) return kSwWrongParameters;
  // The data must name the master file, 3F 00, the same id Select accepts for it.
  if (apdu.data != Bytes{0x3F, 0x00}) return kSwWrongData;
  CTokenState& state = token_.State();
  CTokenState::Change change(state);
  // The serial and the display settings are not in this list, so they outlast the application.
  state.Erase(kApplicationEntry);
  state.Erase(kUserPinEntry);
  state.Erase(kSoPinEntry);
  for (const FileRow& row : kFiles) state.Erase(row.entry);
  RunResetHooks();
  // The selected file no longer exists, so the selection goes back to the master file, even when
  // the commit below fails.
  directory_ = Directory::kMaster;
  currentFile_ = 0;
  return change.Commit() ? kSwOk : kSwMemoryFailure;
}
