/*
 * Plays a token from a fuzz input. Decode splits the input into an operation, a setup byte and a
 * queue of transfers, and Encode writes the same layout back. ApplyScriptSetup prepares the
 * device, then RunTokenOperation picks a function from a table, and the device's reads come back
 * through ReadPipe, which hands out the queue front to back. The operations ignore most results,
 * since the point is how the device layer parses the answers. The order of calls inside an
 * operation decides which transfer answers which command.
 */
#include "token_script.h"

#include <algorithm>
#include <cstring>

#include "byte_helpers.h"
#include "command_channel.h"
#include "fuzz_input.h"

const unsigned char kScriptChannelKey[8] = {0x3B, 0x5C, 0x7E, 0x91, 0xA4, 0xC6, 0xD8, 0xEF};

TokenScript TokenScript::Decode(const uint8_t* data, size_t size) {
  FuzzInput input(data, size);
  TokenScript script;
  script.operation = input.Byte();
  script.setup = input.Byte();
  while (input.Left() != 0) {
    TokenTransfer transfer;
    transfer.status = input.Byte();
    transfer.bytes = input.Take(input.Word());
    script.transfers.push_back(std::move(transfer));
  }
  return script;
}

// The length field holds 16 bits, so a transfer must stay within 65535 bytes for Decode to read it
// back. A transfer of 300 bytes gets the length bytes 01 2C.
ByteString TokenScript::Encode() const {
  ByteString bytes = {operation, setup};
  for (const TokenTransfer& transfer : transfers) {
    bytes.push_back(transfer.status);
    bytes.push_back(static_cast<unsigned char>(transfer.bytes.size() >> 8));
    bytes.push_back(static_cast<unsigned char>(transfer.bytes.size() & 0xFF));
    bytes.insert(bytes.end(), transfer.bytes.begin(), transfer.bytes.end());
  }
  return bytes;
}

ByteString WrapAnswerForChannel(const ByteString& plain, const unsigned char key[8]) {
  ByteString wrapped = plain;
  // The marker goes on even when the plain bytes already fill whole blocks: 5 bytes become 8, 8
  // become 16, and an empty answer becomes one block.
  wrapped.push_back(0x80);
  while (wrapped.size() % 8 != 0) wrapped.push_back(0x00);
  ChainEncrypt(wrapped.data(), wrapped.data(), key, wrapped.size());
  return wrapped;
}

// On entry length is the room in the buffer, on return the bytes delivered. Each call uses up one
// whole transfer, so what does not fit is lost to the next read.
UsbStatus CScriptedInterface::ReadPipe(uint8_t, unsigned char* buffer, size_t* length, uint32_t) {
  const size_t room = *length;
  *length = 0;
  if (transfers_.empty()) return UsbStatus::kNoDevice;
  TokenTransfer transfer = std::move(transfers_.front());
  transfers_.pop_front();
  const uint8_t code = transfer.status & 0x07;
  // The range is checked before the cast, so the status is always one the enumeration names.
  // Status 0x0E has code 6 and reads as kOk, with the plain mark set.
  const UsbStatus status = code > static_cast<uint8_t>(UsbStatus::kError)
                               ? UsbStatus::kOk
                               : static_cast<UsbStatus>(code);
  ByteString bytes = std::move(transfer.bytes);
  // Wrapping happens at the read, not at decoding, because the key may be one the device set up
  // during the run. It also comes before the cut: 5 plain bytes need 8 bytes of room. With the
  // channel off the bytes go out as written.
  if ((transfer.status & TokenTransfer::kPlain) != 0 && device_->IsChannelOn())
    bytes = WrapAnswerForChannel(bytes, device_->ChannelKey());
  // A transfer longer than the read is cut, as the bus does.
  const size_t count = std::min(room, bytes.size());
  // An empty vector may give a null pointer, which memcpy must not get even for no bytes.
  if (count != 0) memcpy(buffer, bytes.data(), count);
  *length = count;
  return status;
}

void ApplyScriptSetup(CTestDevice& device, uint8_t setup) {
  if ((setup & TokenScript::kChannelOn) != 0) device.SetChannelKey(kScriptChannelKey);
  device.SetVersion((setup & TokenScript::kVersion20) != 0 ? 0x0200 : 0x0201);
  CheckVersion(device);
}

namespace {

const unsigned char kUserPin[] = "12345678";
// Leaves out the terminating zero that the array also holds.
constexpr CK_ULONG kUserPinLength = 8;
// 65537, high byte first.
const unsigned char kExponent[3] = {0x01, 0x00, 0x01};
const char kSignDataDocument[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><SignData><Fields>"
    "<Field name=\"Payee: \">Mira Holt</Field><Field name=\"Amount: \">120.00</Field>"
    "</Fields></SignData>";

// As the module opens a token once it found it on the bus.
void Open(CTestDevice& device) {
  if (SetupChannel(device) != CKR_OK) return;
  unsigned char version[2] = {0, 0};
  // Cleared first, so a failed read leaves version 0 and not the one from the script's setup. An
  // answer of 02 01 gives 0x0201.
  device.SetVersion(0);
  if (device.ReadDeviceInfoBlock(version, nullptr, 0) == CKR_OK)
    device.SetVersion(static_cast<uint16_t>(version[0] << 8 | version[1]));
  CheckVersion(device);
}

void ReadIdentity(CTestDevice& device) {
  unsigned char id[4];
  unsigned char serial[8];
  device.GetDeviceId(id);
  device.GetHardwareSerial(serial);
}

void ReadDeviceInfo(CTestDevice& device) {
  DeviceInfoRecord record;
  memset(&record, 0, sizeof record);
  device.GetDeviceInfo(&record);
  unsigned char raw[64];
  CK_ULONG length = sizeof raw;
  device.ReadDeviceInfoRaw(raw, &length);
}

void ReadHeaderFile(CTestDevice& device) {
  CK_ULONG size = 0;
  if (device.SelectFileWithSize(kFileHeader, &size) != CKR_OK) return;
  ByteString file(474);
  device.ReadBinary(kFileHeader, file.data(), 0, file.size());
}

// 294 bytes: a whole piece and a rest that goes in two reads.
void ReadAreaFile(CTestDevice& device) {
  if (device.SelectFile(kFilePublic) != CKR_OK) return;
  ByteString bytes(294);
  // The offset follows the buffer here, but precedes it in UpdateBinary below. This reads bytes
  // 100 to 393.
  device.ReadBinary(kFilePublic, bytes.data(), 100, bytes.size());
}

void WriteAreaFile(CTestDevice& device) {
  if (device.SelectFile(kFilePublic) != CKR_OK) return;
  ByteString bytes(300, 0);
  device.UpdateBinary(kFilePublic, 14000, bytes.data(), bytes.size());
}

void ReadPinState(CTestDevice& device) {
  PinInfoRecord info;
  device.GetPinInfo(&info);
  CK_ULONG tries = 0;
  device.GetPinRetries(CKU_USER, &tries);
  device.GetPinRetries(CKU_SO, &tries);
}

void VerifyPin(CTestDevice& device) {
  uint16_t statusWord = 0;
  device.VerifyPin(true, 1, kUserPin, kUserPinLength, &statusWord);
}

void ChangePin(CTestDevice& device) {
  uint16_t statusWord = 0;
  // The same PIN serves as old and new.
  device.ChangePin(CKU_USER, kUserPin, kUserPinLength, kUserPin, kUserPinLength, &statusWord);
}

void GenerateKey(CTestDevice& device) {
  ByteString publicKey(300);
  CK_ULONG length = publicKey.size();
  device.GenerateKeyPair(0, 0, 1024, kExponent, sizeof kExponent, publicKey.data(), &length);
}

void ReadKeys(CTestDevice& device) {
  unsigned char modulus[512];
  unsigned char exponent[16];
  CK_ULONG modulusLength = sizeof modulus;
  CK_ULONG exponentLength = sizeof exponent;
  device.ReadRsaPublicKey(0, modulus, &modulusLength, exponent, &exponentLength, 0);
  // A fresh length, because the RSA read may have changed modulusLength; the buffer itself is
  // reused.
  CK_ULONG pointLength = sizeof modulus;
  CK_ULONG secondLength = 0;
  device.ReadSm2PublicKey(1, modulus, &pointLength, 0, &secondLength);
}

void Sign(CTestDevice& device) {
  CK_MECHANISM mechanism = {CKM_SHA1_RSA_PKCS, nullptr, 0};
  const unsigned char message[] = "a message to sign";
  unsigned char signature[512];
  CK_ULONG length = sizeof signature;
  device.Sign(&mechanism, 0, 128, message, sizeof message - 1, signature, &length, true);
}

void SignDocument(CTestDevice& device) {
  CK_MECHANISM mechanism = {CKM_SHA1_RSA_PKCS, nullptr, 0};
  unsigned char signature[512];
  CK_ULONG length = sizeof signature;
  // The message is the XML document without its terminating zero; key and mechanism are those of
  // Sign.
  device.Sign(&mechanism, 0, 128, reinterpret_cast<const unsigned char*>(kSignDataDocument),
              sizeof kSignDataDocument - 1, signature, &length, true);
}

void Decrypt(CTestDevice& device) {
  unsigned char cryptogram[128];
  for (size_t i = 0; i < sizeof cryptogram; ++i) cryptogram[i] = static_cast<unsigned char>(i + 1);
  // The bytes are 00 02 03 up to 80. The leading zero keeps the number below any 1024-bit modulus,
  // as RSA requires.
  cryptogram[0] = 0x00;
  unsigned char plain[512];
  CK_ULONG length = sizeof plain;
  device.Decrypt(0, cryptogram, sizeof cryptogram, plain, &length);
}

void Random(CTestDevice& device) {
  unsigned char bytes[40];
  device.GenerateRandom(bytes, sizeof bytes);
}

// Commands as a caller of the vendor table writes them: with Le, and with data.
void RawCommands(CTestDevice& device) {
  const unsigned char challenge[6] = {0x00, 0x84, 0x00, 0x00, 0x00, 0x08};
  unsigned char answer[300];
  CK_ULONG length = sizeof answer;
  device.TransmitRaw(challenge, sizeof challenge, answer, &length, kSmPlain, nullptr, 0);
  // Selects file 0xA001, with the identifier as two data bytes after their count.
  const unsigned char select[7] = {0x00, 0xA4, 0x00, 0x00, 0x02, 0xA0, 0x01};
  // The first call had this length by pointer, so it is set to the full buffer again.
  length = sizeof answer;
  device.TransmitRaw(select, sizeof select, answer, &length, kSmPlain, nullptr, 0);
}

void VendorCiphers(CTestDevice& device) {
  if (device.InitMechanisms() != CKR_OK) return;
  const unsigned char key[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
  unsigned char data[48] = {};
  unsigned char out[48];
  // The SSF33 calls that take a key use its first 16 bytes, SCB2 all 32.
  device.Ssf33CryptWithKey(0, CKM_SSF33_CBC, key, 16, data, out, sizeof data, 1, 0);
  device.Scb2CryptWithKey(0, CKM_SCB2_ECB, key, 32, data, out, 32, 0, 0);
  device.Ssf33EncryptByIndex(0, data, out, 32);
  device.ImportSymmetricKey(0, 10, key, 16);
}

void ConfirmStatus(CTestDevice& device) {
  unsigned char status[3] = {};
  device.PollConfirmStatus(status);
}

// No result stops the sequence, so a script can fail one command and still reach those after it.
void Administration(CTestDevice& device) {
  device.ReadDisplayInfo();
  device.SetDisplayCharset("UTF-8");
  device.SetDisplayLanguage("en_US");
  device.SendCommandFF();
  device.CountKeySlots();
  device.LoadTransportKey();
}

void Erase(CTestDevice& device) { device.EraseWithDigest(kUserPin, kUserPinLength); }

void InitToken(CTestDevice& device) {
  unsigned char record[kInitRecordSize] = {};
  static const char kSoPin[] = "88888888";
  static const char kNewUserPin[] = "12345678";
  const char* soPin = kSoPin;
  const char* userPin = kNewUserPin;
  // The record takes the pointers themselves, not the characters, so the strings must outlive the
  // call. Copying with memcpy works at any alignment of the offsets.
  memcpy(record + kInitRecordSoPin, &soPin, sizeof soPin);
  memcpy(record + kInitRecordUserPin, &userPin, sizeof userPin);
  device.InitToken(record, nullptr);
}

struct Operation {
  const char* name;
  void (*run)(CTestDevice& device);
};

// A script stores the position in this table, so reordering entries changes what existing inputs
// run. Adding one also shifts numbers past the end: with 22 entries, 200 wraps to 2, device-info.
const Operation kOperations[] = {
    {"open", Open},
    {"mechanisms", [](CTestDevice& d) { d.InitMechanisms(); }},
    {"device-info", ReadDeviceInfo},
    {"identity", ReadIdentity},
    {"header-file", ReadHeaderFile},
    {"area-read", ReadAreaFile},
    {"area-write", WriteAreaFile},
    {"pin-state", ReadPinState},
    {"verify-pin", VerifyPin},
    {"change-pin", ChangePin},
    {"generate-key", GenerateKey},
    {"read-keys", ReadKeys},
    {"sign", Sign},
    {"sign-document", SignDocument},
    {"decrypt", Decrypt},
    {"random", Random},
    {"raw-commands", RawCommands},
    {"vendor-ciphers", VendorCiphers},
    {"confirm-status", ConfirmStatus},
    {"administration", Administration},
    {"erase", Erase},
    {"init-token", InitToken},
};
constexpr size_t kOperationCount = sizeof kOperations / sizeof kOperations[0];

}  // namespace

size_t TokenOperationCount() { return kOperationCount; }

const char* TokenOperationName(size_t operation) {
  return kOperations[operation % kOperationCount].name;
}

// The owner keeps the device's address, so the device must live as long as the owner uses it. Both
// fields are set before the operation starts.
void RunTokenOperation(CTestDevice& device, FakeTokenOwner& owner, size_t operation) {
  owner.pollButton = true;
  owner.probedDevice = &device;
  kOperations[operation % kOperationCount].run(device);
}
