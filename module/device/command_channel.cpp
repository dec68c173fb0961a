#include "command_channel.h"

#include <cstring>
#include <memory>

#include "des.h"
#include "des_mac.h"
#include "device_config.h"
#include "rsa.h"

namespace {

constexpr unsigned char kSetupCommand[5] = {0x00, 0x47, 0x47, 0x4B, 0x80};
constexpr size_t kCommandPadBlock = 64;

bool IsSetupCommand(const unsigned char* command, size_t length) {
  return length >= sizeof kSetupCommand &&
         memcmp(command, kSetupCommand, sizeof kSetupCommand) == 0;
}

}  // namespace

void DesBlock(const unsigned char in[8], const unsigned char key[8], unsigned char out[8],
              bool encrypt) {
  LibDesEcbBlock(key, in, out, encrypt);
}

namespace {

// The chain with one schedule for the whole run: every block has a key of
// its own (the one before it enciphered, XOR the session key), so each is
// scheduled in place as its turn comes.
void ChainCrypt(const unsigned char* in, unsigned char* out, const unsigned char key[8],
                size_t length, bool encrypt) {
  CDesKeySchedule schedule(CDesKeySchedule::Variant::kSingle);
  unsigned char blockKey[8];
  memcpy(blockKey, key, 8);
  for (size_t at = 0; at + 8 <= length; at += 8) {
    unsigned char input[8];
    memcpy(input, in + at, 8);  // in and out may be the same buffer
    schedule.SetKey(blockKey);
    if (encrypt)
      schedule.EncryptBlock(input, out + at);
    else
      schedule.DecryptBlock(input, out + at);
    const unsigned char* cipher = encrypt ? out + at : input;
    for (int i = 0; i < 8; ++i) blockKey[i] = cipher[i] ^ key[i];
  }
  explicit_bzero(blockKey, sizeof blockKey);
}

// The configured channel key, made ready for one channel's set-up. (Not
// kept for the process: a host may end while a monitor thread still sets up
// a channel, and a key destroyed at exit would be used after its end.)
std::unique_ptr<CRsaPublicKey> ChannelPublicKey() {
  RsaPublicKeyBytes bytes;
  bytes.modulus.assign(kChannelPublicModulus, kChannelPublicModulus + kChannelModulusSize);
  bytes.exponent.assign(kChannelPublicExponent, kChannelPublicExponent + 4);
  return CRsaPublicKey::Prepare(bytes, nullptr);
}

}  // namespace

void XorBytes(unsigned char* target, const unsigned char* source, size_t n) {
  XorInto(target, source, n);
}

void ChainEncrypt(const unsigned char* in, unsigned char* out, const unsigned char key[8],
                  size_t length) {
  ChainCrypt(in, out, key, length, true);
}

void ChainDecrypt(const unsigned char* in, unsigned char* out, const unsigned char key[8],
                  size_t length) {
  ChainCrypt(in, out, key, length, false);
}

CK_RV SetupChannel(CTokent4kRUDO& device) {
  ApduCommand setup(0x00, 0x47, 0x47, 0x4B, 0, nullptr, kChannelModulusSize);
  unsigned char answer[kChannelModulusSize];
  CK_ULONG answerLength = sizeof answer;
  uint16_t sw = device.Transmit(setup, answer, &answerLength, nullptr, 0, kSmPlain,
                                kTimeoutDefaultMs);
  if (sw == kSwConfirmTimedOut) return CKR_VO_CONFIRM_TIMEOUT;
  if (sw == kSwInsNotSupported) return CKR_OK;  // the token keeps the channel plain
  if (sw != kSwSuccess || answerLength != kChannelModulusSize) return CKR_DEVICE_ERROR;

  const std::unique_ptr<CRsaPublicKey> key = ChannelPublicKey();
  if (key == nullptr) return CKR_ARGUMENTS_BAD;
  unsigned char block[kChannelModulusSize];
  if (key->Operation(answer, sizeof answer, block) != kRsaOk) return CKR_DEVICE_ERROR;
  if (block[0] != 0x01) return CKR_DEVICE_ERROR;
  memcpy(device.channelKey, block, sizeof device.channelKey);
  explicit_bzero(block, sizeof block);
  device.channelOn = true;
  return CKR_OK;
}

bool WrapCommand(CTokent4kRUDO& device, const unsigned char* command, size_t length,
                 unsigned char* out, size_t* outLength) {
  size_t room = *outLength;
  if (!device.channelOn || IsSetupCommand(command, length)) {
    if (length > room) return false;
    memcpy(out, command, length);
    *outLength = length;
    return true;
  }
  // 80 and zeros up to the next multiple of 64: always 1 to 64 bytes.
  size_t padded = (length / kCommandPadBlock + 1) * kCommandPadBlock;
  if (padded > room) return false;
  memcpy(out, command, length);
  out[length] = 0x80;
  memset(out + length + 1, 0, padded - length - 1);
  ChainEncrypt(out, out, device.channelKey, padded);
  *outLength = padded;
  return true;
}

bool UnwrapResponse(CTokent4kRUDO& device, const unsigned char* answer, size_t length,
                    unsigned char* out, size_t* outLength) {
  size_t room = *outLength;
  if (!device.channelOn || length % 8 != 0) {
    if (length > room) return false;
    memcpy(out, answer, length);
    *outLength = length;
    return true;
  }
  std::vector<unsigned char> plain(answer, answer + length);
  ChainDecrypt(plain.data(), plain.data(), device.channelKey, length);
  size_t end = length;
  while (end > 0 && plain[end - 1] == 0x00) --end;
  if (end == 0 || plain[end - 1] != 0x80) return false;
  size_t plainLength = end - 1;
  if (plainLength > room) return false;
  memcpy(out, plain.data(), plainLength);
  *outLength = plainLength;
  return true;
}

bool CheckVersion(CTokent4kRUDO& device) {
  if (device.version == 0) return false;
  device.rsaWrappedPin = device.version != 0x0200;
  return true;
}
