/*
 * Manages the connection to the token, the map of mechanisms it offers and the exchange of
 * commands with it. The constructor fills the map with the fixed rows, and InitMechanisms adds
 * those of the vendor ciphers that answer a probe; the list and info calls and the cipher command
 * read the same map. Commands pass through Transmit, which serialises them and returns the status
 * word apart from the answer, and GetResponseChain uses it to collect answers that come in parts.
 * Failures on the host side are returned as special status words, so callers check a single value.
 */
#include "t4k_device.h"

#include <cstring>

#include "byte_helpers.h"
#include "command_channel.h"
#include "device_config.h"
#include "usb_transport.h"

namespace {

// One entry of the mechanism map in table form; InsertRows turns the last three fields into a
// CK_MECHANISM_INFO.
struct MechanismRow {
  CK_MECHANISM_TYPE type;
  CK_ULONG minKeySize;
  CK_ULONG maxKeySize;
  CK_FLAGS flags;
};

constexpr CK_FLAGS kRsaPairGen = CKF_HW | CKF_GENERATE_KEY_PAIR;
constexpr CK_FLAGS kRsaAll = CKF_HW | CKF_ENCRYPT | CKF_DECRYPT | CKF_SIGN | CKF_SIGN_RECOVER |
                             CKF_VERIFY | CKF_VERIFY_RECOVER | CKF_WRAP | CKF_UNWRAP;
// For the mechanisms that hash and sign in one step, which offer neither encryption nor key
// wrapping.
constexpr CK_FLAGS kRsaSign = CKF_HW | CKF_SIGN | CKF_VERIFY;
constexpr CK_FLAGS kCipher = CKF_ENCRYPT | CKF_DECRYPT;
constexpr CK_FLAGS kCipherWrap = CKF_ENCRYPT | CKF_DECRYPT | CKF_WRAP | CKF_UNWRAP;
constexpr CK_FLAGS kVendorCipher = CKF_HW | kCipherWrap;
// The vendor ciphers' keys are made only where the token has the cipher.
constexpr CK_FLAGS kVendorKeyGen = CKF_HW | CKF_GENERATE;

// What every token performs; digests and the symmetric ciphers run on the
// host (no CKF_HW), the RSA mechanisms on the token. Key sizes are in the
// standard's units: bits for RSA, RC2, RC4 and generic secrets, bytes for
// AES, DES, triple DES and the vendor ciphers, each key generator as its
// ciphers. The host's AES takes keys of 16, 24 and 32 bytes.
const MechanismRow kMechanismTable[] = {
    {CKM_RSA_PKCS_KEY_PAIR_GEN, 1024, 2048, kRsaPairGen},
    {CKM_RSA_PKCS, 1024, 2048, kRsaAll},
    {CKM_MD5_RSA_PKCS, 1024, 2048, kRsaSign},
    {CKM_SHA1_RSA_PKCS, 1024, 2048, kRsaSign},
    {CKM_SHA256_RSA_PKCS, 1024, 2048, kRsaSign},
    {CKM_RSA_X_509, 1024, 2048, kRsaAll},
    {CKM_MD2, 0, 0, CKF_DIGEST},
    {CKM_MD5, 0, 0, CKF_DIGEST},
    {CKM_SHA_1, 0, 0, CKF_DIGEST},
    {CKM_RC4, 8, 2048, kCipher},
    {CKM_RC2_ECB, 8, 1024, kCipherWrap},
    {CKM_RC2_CBC, 8, 1024, kCipherWrap},
    {CKM_DES_ECB, 8, 8, kCipherWrap},
    {CKM_DES_CBC, 8, 8, kCipherWrap},
    {CKM_DES3_ECB, 24, 24, kCipherWrap},
    {CKM_DES3_CBC, 24, 24, kCipherWrap},
    {CKM_AES_ECB, 16, 32, kCipher},
    {CKM_AES_CBC, 16, 32, kCipher},
    {CKM_SHA256, 0, 0, CKF_DIGEST},
    {CKM_SHA384, 0, 0, CKF_DIGEST},
    {CKM_SHA512, 0, 0, CKF_DIGEST},
    {CKM_RC4_KEY_GEN, 8, 2048, CKF_GENERATE},
    {CKM_RC2_KEY_GEN, 8, 1024, CKF_GENERATE},
    {CKM_DES_KEY_GEN, 8, 8, CKF_GENERATE},
    {CKM_DES3_KEY_GEN, 24, 24, CKF_GENERATE},
    {CKM_AES_KEY_GEN, 16, 32, CKF_GENERATE},
    {CKM_GENERIC_SECRET_KEY_GEN, 8, 2048, CKF_GENERATE},
};

// Rows added when the token answers the cipher's probe.
const MechanismRow kSsf33Rows[] = {
    {CKM_SSF33_KEY_GEN, 16, 16, kVendorKeyGen},
    {CKM_SSF33_CBC, 16, 16, kVendorCipher},
    {CKM_SSF33_ECB, 16, 16, kVendorCipher},
    {CKM_SSF33_CBC_PAD, 16, 16, kVendorCipher},
};
const MechanismRow kScb2Rows[] = {
    {CKM_SCB2_KEY_GEN, 16, 32, kVendorKeyGen},
    {CKM_SCB2_CBC, 32, 32, kVendorCipher},
    {CKM_SCB2_ECB, 32, 32, kVendorCipher},
    {CKM_SCB2_CBC_PAD, 32, 32, kVendorCipher},
};

// The row count is deduced from the array, so a table can grow without any change here. Inserting
// the same table again has no effect, which lets InitMechanisms run more than once.
template <size_t N>
void InsertRows(std::map<CK_MECHANISM_TYPE, CK_MECHANISM_INFO>& map, const MechanismRow (&rows)[N]) {
  for (const MechanismRow& row : rows) {
    CK_MECHANISM_INFO info = {row.minKeySize, row.maxKeySize, row.flags};
    map.emplace(row.type, info);  // a type already present keeps its row
  }
}

}  // namespace

// The confirmation timeout keeps its own result code so that callers can tell it from a device
// failure; other unsuccessful status words become CKR_DEVICE_ERROR.
CK_RV StatusWordToResult(uint16_t statusWord) {
  if (statusWord == kSwSuccess) return CKR_OK;
  if (statusWord == kSwConfirmTimedOut) return CKR_VO_CONFIRM_TIMEOUT;
  return CKR_DEVICE_ERROR;
}

// Prepares the object without contacting the token; that is left to Open and InitMechanisms. The
// owner may be null, in which case there is no dialog context and ConfirmOnToken fails.
CTokent4kRUDO::CTokent4kRUDO(CTokenOwner* owner, const std::string& devicePath, bool)
    : CTokenBase(owner, devicePath),
      dialogLanguage(0),
      displayCharset(0),
      channelOn(false),
      rsaWrappedPin(false),
      dialogContext(nullptr) {
  memset(channelKey, 0, sizeof channelKey);
  if (owner != nullptr) dialogContext = owner->CreateDialogContext(this);
  // InsertRows does not overwrite existing entries, so anything already in the map would win over
  // the table.
  mechanisms.clear();
  InsertRows(mechanisms, kMechanismTable);
}

// The dialog context goes back to the owner that created it, so the owner must outlive this
// object.
CTokent4kRUDO::~CTokent4kRUDO() {
  Close();
  if (owner != nullptr && dialogContext != nullptr) owner->DestroyDialogContext(dialogContext);
}

// Also runs from the destructor and after an Open that failed partway, so it has to work when no
// interface was obtained.
CK_RV CTokent4kRUDO::Close() {
  ReleaseUsbInterface();
  return CKR_OK;
}

// Does nothing if an interface is already held; the version is not read again then. On failure it
// closes what was opened, so that a later call starts afresh instead of stopping at the first
// check.
CK_RV CTokent4kRUDO::Open() {
  if (UsbInterface() != nullptr) return CKR_OK;
  // The channel is set up only once a device has been found, since the second call is skipped when
  // the first fails.
  if (FindUsbDevice(*this) != CKR_OK || SetupChannel(*this) != CKR_OK) {
    Close();
    return CKR_DEVICE_ERROR;
  }
  version = 0;
  unsigned char versionBytes[2] = {0, 0};
  // A failed read is not an error by itself: the version stays 0 and CheckVersion decides. The
  // high byte comes first, so 0x02 0x10 gives 0x0210.
  if (ReadDeviceInfoBlock(versionBytes, nullptr, 0) == CKR_OK)
    version = static_cast<uint16_t>(versionBytes[0] << 8 | versionBytes[1]);
  if (!CheckVersion(*this)) {
    Close();
    return CKR_DEVICE_ERROR;
  }
  return CKR_OK;
}

// A probe stops the setup only with CKR_DEVICE_ERROR, which stands for a failed transport. A token
// that refuses the probe or times out merely goes without that cipher's rows. The closing read
// discards the version bytes and serves for its result code.
CK_RV CTokent4kRUDO::InitMechanisms() {
  CK_RV rv = ProbeSsf33();
  if (rv == CKR_DEVICE_ERROR) return rv;
  if (rv == CKR_OK) InsertRows(mechanisms, kSsf33Rows);
  rv = ProbeScb2();
  if (rv == CKR_DEVICE_ERROR) return rv;
  if (rv == CKR_OK) InsertRows(mechanisms, kScb2Rows);
  unsigned char versionBytes[2];
  return ReadDeviceInfoBlock(versionBytes, nullptr, 0);
}

// Follows the usual two-call pattern: a null types pointer asks for the number of entries, and a
// second call with enough room gets them. If the room is too small, count is set to the number
// needed and no type is written.
CK_RV CTokent4kRUDO::GetMechanismList(CK_MECHANISM_TYPE* types, CK_ULONG* count) {
  if (count == nullptr) return CKR_ARGUMENTS_BAD;
  CK_ULONG entries = static_cast<CK_ULONG>(mechanisms.size());
  if (types == nullptr) {
    *count = entries;
    return CKR_OK;
  }
  if (*count < entries) {
    *count = entries;
    return CKR_BUFFER_TOO_SMALL;
  }
  CK_ULONG at = 0;
  // The map is ordered, so the types come out in ascending numeric order, not in table order.
  for (const auto& entry : mechanisms) types[at++] = entry.first;
  *count = entries;
  return CKR_OK;
}

CK_RV CTokent4kRUDO::GetMechanismInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info) {
  if (info == nullptr) return CKR_ARGUMENTS_BAD;
  auto found = mechanisms.find(type);
  if (found == mechanisms.end()) return CKR_MECHANISM_INVALID;
  info->ulMinKeySize = found->second.ulMinKeySize;
  info->ulMaxKeySize = found->second.ulMaxKeySize;
  info->flags = found->second.flags;
  return CKR_OK;
}

// Stores the configured language as well as returning it, because ConfirmOnToken passes the field
// on. This replaces a language set earlier by ReadDisplayInfo.
CK_ULONG CTokent4kRUDO::GetDialogLanguage() {
  dialogLanguage = kDialogLanguage;
  return dialogLanguage;
}

CK_RV CTokent4kRUDO::ReadDisplayInfo() {
  ApduCommand command(0x80, 0xFC, 0x20, 0x00, 0, nullptr, 8);
  unsigned char answer[8];
  CK_ULONG answerLength = sizeof answer;
  uint16_t sw = Transmit(command, answer, &answerLength, nullptr, 0, kSmPlain, kTimeoutDefaultMs);
  // All eight bytes are read below.
  if (sw != kSwSuccess || answerLength != sizeof answer) return CKR_DEVICE_ERROR;
  uint32_t languageFlag = LoadUInt16(answer + 2);
  dialogLanguage = LocaleIndexToLcid(LocaleIndexFromFlag(languageFlag));
  // High byte first: 0x12 0x34 gives 0x1234.
  displayCharset = static_cast<CK_ULONG>(answer[6] << 8 | answer[7]);
  return CKR_OK;
}

namespace {

// Asks whether the token has the cipher behind an instruction by sending it without data. Exactly
// one answer byte of value 0 means yes.
CK_RV Probe(CTokent4kRUDO& device, uint8_t instruction) {
  ApduCommand command(0x00, instruction, 0x00, 0x00, 0, nullptr, 1);
  unsigned char answer[256];
  CK_ULONG answerLength = sizeof answer;
  uint16_t sw =
      device.Transmit(command, answer, &answerLength, nullptr, 0, kSmPlain, kTimeoutDefaultMs);
  // Kept apart from a refusal, because InitMechanisms gives up on a broken connection but carries
  // on without a refused cipher.
  if (sw == kSwTransportFailed) return CKR_DEVICE_ERROR;
  if (sw == kSwConfirmTimedOut) return CKR_VO_CONFIRM_TIMEOUT;
  if (sw != kSwSuccess || answerLength != 1 || answer[0] != 0x00)
    return CKR_KEY_FUNCTION_NOT_PERMITTED;
  return CKR_OK;
}

}  // namespace

// The instruction bytes of the two probes are the ones the cipher commands use.
CK_RV CTokent4kRUDO::ProbeSsf33() { return Probe(*this, 0x40); }
CK_RV CTokent4kRUDO::ProbeScb2() { return Probe(*this, 0x42); }

CK_RV CTokent4kRUDO::ConfirmOnToken(const char* text, uint16_t* statusWord) {
  // Without a slot there is nobody to show the window.
  if (owner == nullptr) return CKR_FUNCTION_FAILED;
  return owner->PressConfirm(dialogContext, text, dialogLanguage, statusWord);
}

// Sends one command and returns the token's status word, or kSwTransportFailed or
// kSwNotSerialisable when the host could not complete the exchange.
uint16_t CTokent4kRUDO::Transmit(const ApduCommand& command, unsigned char* answer,
                                 CK_ULONG* answerLength, const unsigned char* key,
                                 CK_ULONG keyLength, uint8_t mode, uint32_t timeoutMs) {
  unsigned char challenge[8] = {};
  // A challenge is fetched from the token just before a command that is sent with a key in a mode
  // other than plain. In other cases the eight bytes stay zero.
  if (key != nullptr && keyLength != 0 && mode != kSmPlain) {
    static const unsigned char kGetChallenge[5] = {0x00, 0x84, 0x00, 0x00, 0x08};
    CK_ULONG challengeLength = sizeof challenge;
    uint16_t sw = SendCommandSplitStatus(*this, kGetChallenge, sizeof kGetChallenge, challenge,
                                         &challengeLength, kTimeoutDefaultMs);
    if (sw == kSwConfirmTimedOut) return sw;
    // The status of the challenge is not passed on, since the caller would take it for the status
    // of its own command.
    if (sw != kSwSuccess) return kSwTransportFailed;
  }
  unsigned char serialised[kApduBufferSize];
  size_t length = sizeof serialised;
  if (SerializeApdu(command, serialised, &length, key, keyLength, challenge, mode) != CKR_OK)
    return kSwNotSerialisable;
  return SendCommandSplitStatus(*this, serialised, length, answer, answerLength, timeoutMs);
}

// Like Transmit, but it goes through TransceiveUnlocked, uses the default timeout and does not ask
// for a challenge: the serialiser gets eight zero bytes whatever the mode.
uint16_t CTokent4kRUDO::SendCommandUnlocked(const ApduCommand& command, unsigned char* answer,
                                            CK_ULONG* answerLength, const unsigned char* key,
                                            CK_ULONG keyLength, uint8_t mode) {
  static const unsigned char kNoChallenge[8] = {};
  unsigned char serialised[kApduBufferSize];
  size_t length = sizeof serialised;
  if (SerializeApdu(command, serialised, &length, key, keyLength, kNoChallenge, mode) != CKR_OK)
    return kSwNotSerialisable;
  // Receives the answer with the status word still attached; SplitStatusWord separates the two.
  unsigned char raw[kAnswerBufferSize];
  CK_ULONG rawLength = sizeof raw;
  if (TransceiveUnlocked(*this, serialised, length, raw, &rawLength, kTimeoutDefaultMs) != CKR_OK)
    return kSwTransportFailed;
  return SplitStatusWord(raw, rawLength, answer, answerLength);
}

// Collects the rest of an answer while the status is 61xx, by which a card announces further
// bytes. On entry received tells how much answer already holds, and new parts are appended after
// it. A status other than 61xx is returned at once, unchanged.
uint16_t CTokent4kRUDO::GetResponseChain(uint16_t status, unsigned char* answer, CK_ULONG room,
                                         CK_ULONG* received) {
  // Each round must bring at least one byte, and the room is finite, so the
  // loop ends; the round limit stops a token that keeps announcing 61xx
  // without ever delivering what it announced.
  constexpr int kMaxRounds = 64;
  // Refusing a count above the room keeps the subtraction in the loop from wrapping round to a
  // huge value.
  if (received == nullptr || *received > room || (answer == nullptr && room != 0))
    return kSwNotSerialisable;
  for (int round = 0; (status >> 8) == 0x61; ++round) {
    if (round == kMaxRounds) return kSwTransportFailed;
    CK_ULONG left = room - *received;
    if (left == 0) return kSwAnswerTooLong;
    // Serialised as the five bytes 00 C0 00 00 xx.
    ApduCommand getResponse(0x00, 0xC0, 0x00, 0x00, 0, nullptr, status & 0xFF);
    CK_ULONG pieceLength = left;
    status = Transmit(getResponse, answer + *received, &pieceLength, nullptr, 0, kSmPlain,
                      kTimeoutDefaultMs);
    // Returns before the count is raised, so received still covers just the parts that arrived
    // completely.
    if (status == kSwAnswerTooLong || status == kSwTransportFailed) return status;
    // An empty part is accepted together with a final status, but not when the token announces yet
    // more.
    if (pieceLength == 0 && (status >> 8) == 0x61) return kSwTransportFailed;
    *received += pieceLength;
  }
  return status;
}
