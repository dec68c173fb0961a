// The token's administration commands: applications, random bytes, the
// device's identity and information, initialisation, erasing, raw commands
// and the display settings; and the PIN transport key that the
// initialisation wraps the PINs under.
#include <algorithm>
#include <cstring>

#include "byte_helpers.h"
#include "device_config.h"
#include "secret_memory.h"
#include "t4k_device.h"
#include "transport_key.h"
#include "usb_transport.h"

// The two closing zero bytes belong to the name as it is sent: SelectApplication and
// InitApplication are given the whole array by sizeof, not a length up to the first zero.
const unsigned char kVendorApplicationName[kVendorApplicationNameSize] = {'V', 'O', 'S', 'T', 'R', 'E', 'L', 'L',
                                                  'E', '-', 'V', 'O', 'P', 'K', 0,   0};

namespace {

constexpr char kModelText[kModelTextSize + 1] = "Tolvenaro4200";
constexpr uint16_t kSwApplicationNotInitialised = 0x6F89;
constexpr uint16_t kSwWrongData = 0x6A80;
constexpr size_t kDeviceDataSize = 32;
constexpr size_t kDeviceInfoBlockLength = 17;
constexpr size_t kDeviceInfoVersionByte = 7;
constexpr size_t kDeviceInfoRawRoom = 32;
constexpr size_t kTransportKeyRoom = 300;
constexpr size_t kVendorDataMax = 77;
constexpr size_t kChallengeSize = 8;

// The low word comes first, at the given address, and the high word four bytes on. StoreUInt64 has
// to keep the same order.
uint64_t LoadUInt64(const unsigned char* at) {
  return static_cast<uint64_t>(LoadUInt32(at)) | static_cast<uint64_t>(LoadUInt32(at + 4)) << 32;
}

void StoreUInt64(unsigned char* at, uint64_t value) {
  StoreUInt32(at, static_cast<uint32_t>(value));
  StoreUInt32(at + 4, static_cast<uint32_t>(value >> 32));
}

// The record holds a pointer at this offset, not the characters themselves. It is copied out
// bytewise because a byte array promises no alignment for a pointer. The text stays the caller's.
const char* TextAt(const unsigned char* record, size_t offset) {
  const char* text = nullptr;
  memcpy(&text, record + offset, sizeof text);
  return text;
}

// The PIN with its reference and one-byte length; false when it cannot be
// given that way.
bool AppendPin(std::vector<unsigned char>* data, unsigned char reference, const char* pin) {
  if (pin == nullptr) return false;
  size_t length = strlen(pin);
  // The length travels in one byte, so 255 characters is the most that fits. The PIN "1234" with
  // reference 0x11 becomes 11 04 31 32 33 34, without the terminating zero.
  if (length > 0xFF) return false;
  data->push_back(reference);
  data->push_back(static_cast<unsigned char>(length));
  data->insert(data->end(), pin, pin + length);
  return true;
}

// GET CHALLENGE: serialised as the five bytes 00 84 00 00 Le.
uint16_t GetChallenge(CTokent4kRUDO& device, CK_ULONG length, unsigned char* out,
                      CK_ULONG* outLength) {
  ApduCommand command(0x00, 0x84, 0x00, 0x00, 0, nullptr, length);
  return device.Transmit(command, out, outLength, nullptr, 0, kSmPlain, kTimeoutDefaultMs);
}

// A command whose only answers are OK, the wrong-data refusal and failure.
CK_RV DisplayResult(uint16_t sw) {
  if (sw == kSwSuccess) return CKR_OK;
  if (sw == kSwWrongData) return CKR_ARGUMENTS_BAD;
  return CKR_DEVICE_ERROR;
}

}  // namespace

// Byte 1 gives the exponent's length and the exponent follows; two further bytes are passed over,
// then come two bytes of modulus length, high byte first, and the modulus. With a 3-byte exponent
// and a 128-byte modulus the length sits at bytes 7 and 8 (00 80), the modulus starts at byte 9,
// and at least 137 bytes are needed.
bool ParsePublicKeyAnswer(const unsigned char* answer, size_t length, RsaPublicKeyBytes* key) {
  if (answer == nullptr || key == nullptr || length < 2) return false;
  size_t exponentLength = answer[1];
  // This has to come before the modulus length is read: it proves that the bytes up to
  // exponentLength + 5 exist.
  if (exponentLength == 0 || length < exponentLength + 6) return false;
  size_t modulusLength =
      static_cast<size_t>(answer[exponentLength + 4]) << 8 | answer[exponentLength + 5];
  if (modulusLength == 0 || length < exponentLength + modulusLength + 6) return false;
  // The key is written only from here on, after both length checks, so a refused answer leaves the
  // caller's key as it was.
  key->exponent.assign(answer + 2, answer + 2 + exponentLength);
  const unsigned char* modulusStart = answer + 6 + exponentLength;
  key->modulus.assign(modulusStart, modulusStart + modulusLength);
  // The answer and RsaPublicKeyBytes hold their numbers in opposite byte order.
  ReverseBytes(key->exponent.data(), key->exponent.size());
  ReverseBytes(key->modulus.data(), key->modulus.size());
  return true;
}

bool ParseTransportKey(const std::vector<unsigned char>& answer, RsaPublicKeyBytes* key) {
  return ParsePublicKeyAnswer(answer.data(), answer.size(), key) && RsaCheckPublicKey(*key);
}

CK_RV CTokent4kRUDO::SelectApplication(const unsigned char* name, CK_ULONG length) {
  if (name == nullptr || length == 0) return CKR_ARGUMENTS_BAD;
  ApduCommand command(0x00, 0xA4, 0x04, 0x00, length, name, 0);
  uint16_t sw = Transmit(command, nullptr, nullptr, nullptr, 0, kSmPlain, kTimeoutDefaultMs);
  if (sw == kSwConfirmTimedOut) return CKR_VO_CONFIRM_TIMEOUT;
  // Apart from the confirmation time-out, each failing status becomes CKR_TOKEN_NOT_RECOGNIZED, so
  // a caller cannot tell a missing application from another refusal.
  return sw == kSwSuccess ? CKR_OK : CKR_TOKEN_NOT_RECOGNIZED;
}

CK_RV CTokent4kRUDO::GenerateRandom(unsigned char* buffer, CK_ULONG length) {
  if (length == 0) return CKR_OK;
  if (buffer == nullptr) return CKR_ARGUMENTS_BAD;
  for (CK_ULONG at = 0; at < length; at += kChallengeSize) {
    // A request is split into challenges of at most 8 bytes: 20 bytes are fetched as 8, 8 and 4.
    // When a later one fails, the earlier ones are already in the buffer.
    CK_ULONG want = std::min<CK_ULONG>(kChallengeSize, length - at);
    // Set anew for each pass, because the call takes it as the room available and hands back the
    // number of bytes received.
    CK_ULONG got = want;
    uint16_t sw = GetChallenge(*this, want, buffer + at, &got);
    if (sw == kSwConfirmTimedOut) return CKR_VO_CONFIRM_TIMEOUT;
    // Fewer bytes than asked would leave part of the buffer not random.
    if (sw != kSwSuccess || got != want) return CKR_DEVICE_ERROR;
  }
  return CKR_OK;
}

CK_RV CTokent4kRUDO::InitToken(unsigned char* initRecord, void*) {
  if (initRecord == nullptr) return CKR_ARGUMENTS_BAD;
  // A store kind of zero means that none was chosen. The default is written into the caller's own
  // record, so the caller sees it afterwards.
  if (LoadUInt64(initRecord + kInitRecordStoreKind) == 0)
    StoreUInt64(initRecord + kInitRecordStoreKind, kDefaultStoreKind);
  CK_RV rv = InitApplication(initRecord, 0);
  // The transport key changes with the application.
  transportKeyAnswer.clear();
  // The cached answer has been dropped by now even when the initialisation failed, so the next
  // wrapped PIN cannot be made under a key from before this attempt.
  if (rv != CKR_OK) return rv;
  SelectFile(kFileMaster);
  SelectApplication(kVendorApplicationName, sizeof kVendorApplicationName);
  rv = FetchTransportKeyAnswer();
  if (rv != CKR_OK) return rv;
  rv = SelectFile(kFileHeader);
  if (rv != CKR_OK) return rv;
  ApduCommand deviceData(0x80, 0xFC, 0x02, 0x00, 0, nullptr, kDeviceDataSize);
  unsigned char answer[kDeviceDataSize];
  CK_ULONG answerLength = sizeof answer;
  uint16_t sw =
      Transmit(deviceData, answer, &answerLength, nullptr, 0, kSmPlain, kTimeoutDefaultMs);
  if (sw != kSwSuccess) return StatusWordToResult(sw);
  // The header's serial is taken from byte 16 of this answer on, so a short answer is refused
  // before anything is written to the file. GetDeviceId sends the same command but asks for the
  // first 4 bytes only.
  if (answerLength != kDeviceDataSize) return CKR_DEVICE_ERROR;
  return UpdateBinary(kFileHeader, kHeaderSerialOffset, answer + 16, kHeaderSerialSize);
}

CK_RV CTokent4kRUDO::InitApplication(unsigned char* initRecord, int) {
  if (initRecord == nullptr) return CKR_ARGUMENTS_BAD;
  GetDialogLanguage();
  // From here data gathers the application name and then each PIN as reference, length and
  // characters. As it holds PINs in clear, it is wiped before each return and before the command
  // is transmitted.
  std::vector<unsigned char> data(kVendorApplicationName,
                                  kVendorApplicationName + sizeof kVendorApplicationName);
  bool built = AppendPin(&data, 0x11, TextAt(initRecord, kInitRecordUserPin));
  // Tokens of application version 2.0 take both PINs under a MAC.
  if (built && !rsaWrappedPin) built = AppendPin(&data, 0x12, TextAt(initRecord, kInitRecordSoPin));
  if (!built) {
    WipeBytes(&data);
    return CKR_ARGUMENTS_BAD;
  }

  uint16_t sw;
  if (rsaWrappedPin) {
    // The key is fetched only when none is cached. InitToken clears the cache after this method
    // and fetches again, so its next run normally finds a key here.
    CK_RV rv = transportKeyAnswer.empty() ? FetchTransportKeyAnswer() : CKR_OK;
    unsigned char cryptogram[kWrappedPinBlockSize];
    CK_ULONG cryptogramLength = 0;
    if (rv == CKR_OK) rv = WrapPin(data.data(), data.size(), cryptogram, &cryptogramLength);
    // Wiped before rv is looked at, so that a failed fetch or wrap does not return with the PIN
    // still in the buffer.
    WipeBytes(&data);
    if (rv != CKR_OK) return rv;
    // Both branches send the same command header. Here the body is already an RSA cryptogram and
    // goes out in plain mode; in the other branch the clear body is protected by a MAC.
    ApduCommand command(0x84, 0x3E, 0x00, 0x00, cryptogramLength, cryptogram, 0);
    sw = Transmit(command, nullptr, nullptr, nullptr, 0, kSmPlain, kTimeoutDefaultMs);
  } else {
    ApduCommand command(0x84, 0x3E, 0x00, 0x00, data.size(), data.data(), 0);
    WipeBytes(&data);
    sw = Transmit(command, nullptr, nullptr, kApplicationMacKey, sizeof kApplicationMacKey, kSmMac,
                  kTimeoutDefaultMs);
    // The command keeps its own copy of the PINs, which Transmit still needed; wiping data alone
    // would leave that copy behind.
    WipeBytes(&command.data);
  }
  if (sw == kSwConfirmTimedOut) return CKR_VO_CONFIRM_TIMEOUT;
  if (sw == kSwApplicationNotInitialised) return CKR_CANCEL;
  if (sw == kSwConfirmPending) {
    // The token is waiting for its button. ConfirmOnToken puts the final status into sw, and the
    // last line of the method judges that one instead of the pending status.
    CK_RV rv = ConfirmOnToken("set user pin", &sw);
    if (rv != CKR_OK) {
      // Leave the token in the vendor application after a cancelled window.
      if (rv == CKR_CANCEL) SelectApplication(kVendorApplicationName, sizeof kVendorApplicationName);
      return rv;
    }
  }
  return sw == kSwSuccess ? CKR_OK : CKR_DEVICE_ERROR;
}

CK_RV CTokent4kRUDO::GetDeviceId(unsigned char deviceId[4]) {
  if (deviceId == nullptr) return CKR_ARGUMENTS_BAD;
  // A failure after this point leaves the caller with FF FF FF FF, not with old bytes. The answer
  // goes into a local buffer first and is copied only when all 4 bytes came.
  memset(deviceId, 0xFF, 4);
  ApduCommand command(0x80, 0xFC, 0x02, 0x00, 0, nullptr, 4);
  unsigned char answer[4];
  CK_ULONG answerLength = sizeof answer;
  uint16_t sw = Transmit(command, answer, &answerLength, nullptr, 0, kSmPlain, kTimeoutDefaultMs);
  if (sw == kSwNotSerialisable) return CKR_ARGUMENTS_BAD;
  if (sw == kSwConfirmTimedOut) return CKR_VO_CONFIRM_TIMEOUT;
  if (sw != kSwSuccess || answerLength != sizeof answer) return CKR_DEVICE_ERROR;
  memcpy(deviceId, answer, sizeof answer);
  return CKR_OK;
}

CK_RV CTokent4kRUDO::GetHardwareSerial(unsigned char serial[8]) {
  if (serial == nullptr) return CKR_ARGUMENTS_BAD;
  ApduCommand command(0x80, 0xEA, 0x00, 0x00, 0, nullptr, 8);
  unsigned char answer[8];
  CK_ULONG answerLength = sizeof answer;
  uint16_t sw = Transmit(command, answer, &answerLength, nullptr, 0, kSmPlain, kTimeoutDefaultMs);
  if (sw == kSwConfirmTimedOut) return CKR_VO_CONFIRM_TIMEOUT;
  // Only a full answer is copied, so on failure the caller's buffer keeps what it held;
  // GetDeviceId fills its buffer with FF instead.
  if (sw != kSwSuccess || answerLength != sizeof answer) return CKR_DEVICE_ERROR;
  memcpy(serial, answer, sizeof answer);
  return CKR_OK;
}

CK_RV CTokent4kRUDO::GetModel(char* out) {
  if (out == nullptr) return CKR_ARGUMENTS_BAD;
  // A fixed text; the token is not asked. Exactly kModelTextSize bytes are copied, without the
  // array's closing zero, so the caller must not count on a terminator.
  memcpy(out, kModelText, kModelTextSize);
  return CKR_OK;
}

CK_RV CTokent4kRUDO::ReadDeviceInfoBlock(unsigned char version[2], unsigned char* block,
                                         CK_ULONG room) {
  ApduCommand command(0x80, 0xFC, 0x03, 0x00, 0, nullptr, kDeviceInfoBlockLength);
  unsigned char answer[100];
  CK_ULONG answerLength = sizeof answer;
  uint16_t sw = Transmit(command, answer, &answerLength, nullptr, 0, kSmPlain, kTimeoutDefaultMs);
  if (sw != kSwSuccess) return CKR_DEVICE_ERROR;
  if (version != nullptr) {
    // A block too short to hold the version byte is no version at all.
    if (answerLength <= kDeviceInfoVersionByte) return CKR_DEVICE_ERROR;
    // One byte carries both numbers, the major in its high half and the minor in its low half:
    // 0x21 gives 2 and 1.
    version[0] = answer[kDeviceInfoVersionByte] >> 4;
    version[1] = answer[kDeviceInfoVersionByte] & 0x0F;
  }
  // The block is copied whole or not at all: when room is smaller than the answer, block stays
  // untouched and the result is still CKR_OK.
  if (block != nullptr && room >= answerLength) memcpy(block, answer, answerLength);
  return CKR_OK;
}

CK_RV CTokent4kRUDO::ReadDeviceInfoRaw(unsigned char* out, CK_ULONG* length) {
  // Without a length the caller's room is unknown: nothing is read.
  if (length == nullptr) return CKR_ARGUMENTS_BAD;
  // The same request as in ReadDeviceInfoBlock, with 0x11 being its 17 bytes, but given to the
  // transport directly as finished bytes instead of through Transmit.
  static const unsigned char kCommand[5] = {0x80, 0xFC, 0x03, 0x00, 0x11};
  unsigned char answer[kDeviceInfoRawRoom] = {};
  // Bounded by the local buffer and by the caller's room, so the copy below cannot overrun either.
  // With a null out the caller still learns the length.
  CK_ULONG received = std::min<CK_ULONG>(sizeof answer, *length);
  CK_RV rv = TransceiveLocked(*this, kCommand, sizeof kCommand, answer, &received,
                              kTimeoutDeviceInfoRawMs);
  if (rv != CKR_OK) received = 0;
  if (out != nullptr && received > 0) memcpy(out, answer, received);
  *length = received;
  return rv;
}

CK_RV CTokent4kRUDO::TransmitRaw(const unsigned char* command, CK_ULONG length,
                                 unsigned char* answer, CK_ULONG* answerLength, uint8_t mode,
                                 const unsigned char* key, CK_ULONG keyLength) {
  if (command == nullptr || length < 4 || mode > kSmEncryptedMac) return CKR_ARGUMENTS_BAD;
  // The key length travels as one byte; a longer one would be cut short.
  if (mode != kSmPlain && (key == nullptr || keyLength == 0 || keyLength > 0xFF))
    return CKR_ARGUMENTS_BAD;
  // The fifth byte is read as a data length, never as a lone expected length, so 00 84 00 00 08 is
  // refused.
  if (length == 5 && command[4] != 0) return CKR_ARGUMENTS_BAD;

  CK_ULONG lc = 0, field = 0;
  if (length > 4) {
    lc = command[4];
    field = 1;
    // The width of the length field is found by trial. A 4-byte header, at most 3 length bytes and
    // at most 3 trailing bytes make 10, so more than lc + 10 bytes means that the field was read
    // too narrow. For 263 bytes with 00 01 00 after the header, lc is tried as 0, then 1, then
    // 256, which fits.
    if (length > lc + 10) {
      if (length < 6) return CKR_ARGUMENTS_BAD;
      lc = lc * 256 + command[5];
      field = 2;
      if (length > lc + 10) {
        // Only the three-byte form 00 hi lo is known.
        if (length < 7 || command[4] != 0) return CKR_ARGUMENTS_BAD;
        lc = lc * 256 + command[6];
        field = 3;
        if (length > lc + 10) return CKR_ARGUMENTS_BAD;
      }
    }
  }
  CK_ULONG dataStart = 4 + field;
  // Has to precede the subtraction: the lengths are unsigned, and a command shorter than its own
  // data length would wrap to a huge trailing count.
  if (length < dataStart + lc) return CKR_ARGUMENTS_BAD;
  CK_ULONG trailing = length - dataStart - lc;
  if (trailing > 3) return CKR_ARGUMENTS_BAD;
  CK_ULONG le = 0;
  // The expected length is read high byte first: 00 01 00 gives 256, and no trailing bytes give 0.
  for (CK_ULONG i = 0; i < trailing; ++i) le = le << 8 | command[dataStart + lc + i];

  ApduCommand apdu(command[0], command[1], command[2], command[3], lc,
                   lc != 0 ? command + dataStart : nullptr, le);
  uint16_t sw = Transmit(apdu, answer, answerLength, key, keyLength & 0xFF, mode,
                         kTimeoutDefaultMs);
  // A command that could not be put into bytes is the caller's mistake, so it is told apart before
  // the token's own status words are translated.
  if (sw == kSwNotSerialisable) return CKR_ARGUMENTS_BAD;
  return StatusWordToResult(sw);
}

CK_RV CTokent4kRUDO::EraseToken(const unsigned char*, CK_ULONG) {
  const unsigned char master[2] = {0x3F, 0x00};
  ApduCommand select(0x00, 0xA4, 0x00, 0x00, 2, master, 0);
  unsigned char selectAnswer[100];
  CK_ULONG selectLength = sizeof selectAnswer;
  uint16_t sw =
      Transmit(select, selectAnswer, &selectLength, nullptr, 0, kSmPlain, kTimeoutDefaultMs);
  // Only a time-out stops here. After another refusal of the select the erase is still sent, and
  // its status alone decides the result.
  if (sw == kSwConfirmTimedOut) return CKR_VO_CONFIRM_TIMEOUT;
  ApduCommand erase(0x84, 0xEE, 0x00, 0x00, 2, master, 2);
  sw = Transmit(erase, nullptr, nullptr, kEraseMacKey, sizeof kEraseMacKey, kSmMac,
                kTimeoutDefaultMs);
  return sw == kSwSuccess ? CKR_OK : CKR_GENERAL_ERROR;
}

CK_RV CTokent4kRUDO::WriteVendorData(const unsigned char b[2], const unsigned char* data,
                                     uint8_t length) {
  if (b == nullptr || (data == nullptr && length != 0) || length > kVendorDataMax)
    return CKR_ARGUMENTS_BAD;
  // The body is the two bytes of b, the length and the data, so at most 3 + 77 = 80 bytes. A
  // length of 0 is allowed and needs no data pointer.
  std::vector<unsigned char> body = {b[0], b[1], length};
  if (length != 0) body.insert(body.end(), data, data + length);
  ApduCommand command(0x80, 0x52, 0x4D, 0x6B, body.size(), body.data(), 0);
  return StatusWordToResult(
      Transmit(command, nullptr, nullptr, nullptr, 0, kSmPlain, kTimeoutDefaultMs));
}

uint16_t CTokent4kRUDO::SendCommandFF() {
  static const unsigned char kCommand[5] = {0x80, 0xFF, 0xFF, 0xFF, 0xFF};
  unsigned char answer[32] = {};
  CK_ULONG received = sizeof answer;
  if (TransceiveLocked(*this, kCommand, sizeof kCommand, answer, &received, kTimeoutCommandFFMs) !=
          CKR_OK ||
      received < 2)
    return kSwTransportFailed;
  // The status word is the last two bytes, high byte first, so a reply ending in 90 00 gives
  // 0x9000. The check for at least 2 bytes above keeps these indexes inside the answer.
  return static_cast<uint16_t>(answer[received - 2] << 8 | answer[received - 1]);
}

CK_RV CTokent4kRUDO::SetDisplayCharset(const char* name) {
  if (name == nullptr) return CKR_ARGUMENTS_BAD;
  unsigned char code;
  // Names are compared exactly, case included: "utf-8" is refused without a command being sent.
  if (strcmp(name, "GBK") == 0)
    code = 1;
  else if (strcmp(name, "GB18030") == 0)
    code = 2;
  else if (strcmp(name, "UTF-8") == 0)
    code = 4;
  else
    return CKR_ARGUMENTS_BAD;
  ApduCommand command(0x80, 0xFC, 0x19, 0x00, 1, &code, 0);
  CK_RV rv = DisplayResult(
      Transmit(command, nullptr, nullptr, nullptr, 0, kSmPlain, kTimeoutDefaultMs));
  // The member follows the token: it changes only once the token has accepted the setting, so a
  // refused command leaves the previous value.
  if (rv == CKR_OK) displayCharset = code;
  return rv;
}

CK_RV CTokent4kRUDO::SetDisplayLanguage(const char* localeName) {
  uint32_t languageId = 0;
  unsigned char flag[2];
  if (!LocaleNameToLcid(localeName, &languageId, flag)) return CKR_ARGUMENTS_BAD;
  // The display has no fonts for these languages.
  if (languageId == 1054 || languageId == 1045 || languageId == 1042 || languageId == 1025)
    LocaleNameToLcid("en_US", &languageId, flag);
  ApduCommand command(0x80, 0xFC, 0x18, 0x00, 2, flag, 0);
  CK_RV rv = DisplayResult(
      Transmit(command, nullptr, nullptr, nullptr, 0, kSmPlain, kTimeoutDefaultMs));
  // After the fallback above, languageId is that of en_US, so this records the language the
  // display really uses, not the one asked for.
  if (rv == CKR_OK) dialogLanguage = languageId;
  return rv;
}

CK_RV CTokent4kRUDO::SendVendor56(uint8_t p1) {
  if (p1 == 0) return CKR_ARGUMENTS_BAD;
  ApduCommand command(0x80, 0x56, p1, 0x00, 0, nullptr, 0);
  uint16_t sw = Transmit(command, nullptr, nullptr, nullptr, 0, kSmPlain, kTimeoutDefaultMs);
  return sw == kSwSuccess ? CKR_OK : CKR_DEVICE_ERROR;
}

CK_RV CTokent4kRUDO::RequestTransportKey(std::vector<unsigned char>* answer) {
  ApduCommand command(0x80, 0xE6, 0x2F, 0x01, 0, nullptr, 0);
  // An answer takes 6 bytes besides exponent and modulus: a 2048-bit key with a 3-byte exponent
  // needs 265, which fits this room.
  unsigned char bytes[kTransportKeyRoom];
  CK_ULONG length = sizeof bytes;
  uint16_t sw = Transmit(command, bytes, &length, nullptr, 0, kSmPlain, kTimeoutDefaultMs);
  if (sw == kSwConfirmTimedOut) return CKR_VO_CONFIRM_TIMEOUT;
  if (sw != kSwSuccess || length == 0) return CKR_DEVICE_ERROR;
  answer->assign(bytes, bytes + length);
  return CKR_OK;
}

CK_RV CTokent4kRUDO::FetchTransportKeyAnswer() {
  std::vector<unsigned char> answer;
  CK_RV rv = RequestTransportKey(&answer);
  // The cache is replaced only on success; a failed request keeps the answer already there.
  if (rv == CKR_OK) transportKeyAnswer = answer;
  return rv;
}

const CRsaPublicKey* CTokent4kRUDO::PreparedTransportKey() {
  // Made ready once per key: again only when the answer it came from changed.
  if (preparedTransportKey == nullptr || preparedTransportKeyAnswer != transportKeyAnswer) {
    // The old key and its answer go first, so a failure below leaves no key paired with the wrong
    // answer, and the next call tries again. The returned pointer stays owned by this object and
    // is good only until the key is next rebuilt.
    preparedTransportKey.reset();
    preparedTransportKeyAnswer.clear();
    RsaPublicKeyBytes key;
    if (!ParsePublicKeyAnswer(transportKeyAnswer.data(), transportKeyAnswer.size(), &key))
      return nullptr;
    preparedTransportKey = CRsaPublicKey::Prepare(key, nullptr);
    if (preparedTransportKey != nullptr) preparedTransportKeyAnswer = transportKeyAnswer;
    preparedTransportModulusSize = key.modulus.size();
  }
  return preparedTransportKey.get();
}

CK_RV CTokent4kRUDO::WrapPin(const unsigned char* data, CK_ULONG length,
                             unsigned char* cryptogram, CK_ULONG* cryptogramLength) {
  // The bound on length also guards the padding: with data too long for the block, dataAt - 3
  // would wrap to a huge fill.
  if (data == nullptr || cryptogram == nullptr || cryptogramLength == nullptr ||
      length > kWrappedPinMaxData)
    return CKR_ARGUMENTS_BAD;
  // The block has the size of a 1024-bit modulus; another key cannot take it.
  const CRsaPublicKey* key = PreparedTransportKey();
  if (key == nullptr || preparedTransportModulusSize != kWrappedPinBlockSize)
    return CKR_ARGUMENTS_BAD;
  unsigned char challenge[kChallengeSize];
  CK_ULONG challengeLength = sizeof challenge;
  // InitApplication sends the cryptogram as the very next command. Keep it so: ISO 7816-4 promises
  // a challenge's validity only for the command that follows.
  uint16_t sw = GetChallenge(*this, sizeof challenge, challenge, &challengeLength);
  if (sw == kSwConfirmTimedOut) return CKR_VO_CONFIRM_TIMEOUT;
  if (sw != kSwSuccess || challengeLength != sizeof challenge) return CKR_DEVICE_ERROR;

  unsigned char block[kWrappedPinBlockSize];
  // The data sit at the end of the block behind 00 01, a run of FF and a 00. For 22 bytes in a
  // 128-byte block dataAt is 106, FF fills bytes 2 to 104 and the 00 is byte 105.
  size_t dataAt = sizeof block - length;
  block[0] = 0x00;
  block[1] = 0x01;
  memset(block + 2, 0xFF, dataAt - 3);
  block[dataAt - 1] = 0x00;
  // The 8 challenge bytes repeat over the data, so data byte 8 meets challenge byte 0 again. The
  // same PIN thus gives another cryptogram under another challenge, and the token can undo the
  // mask because it issued it.
  for (CK_ULONG i = 0; i < length; ++i) block[dataAt + i] = data[i] ^ challenge[i % sizeof challenge];
  int result = key->Operation(block, sizeof block, cryptogram);
  // The block still holds the masked PIN, so it is cleared before the result is examined, on
  // failure as well.
  SecureZero(block, sizeof block);
  if (result != kRsaOk) return CKR_DEVICE_ERROR;
  *cryptogramLength = kWrappedPinBlockSize;
  return CKR_OK;
}
