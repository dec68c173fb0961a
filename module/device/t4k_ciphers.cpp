// The vendor block ciphers that the token computes with the key carried in
// every command: the front operations of the key objects, the piece-wise
// cipher command with its CBC chain across pieces, and the commands for
// keys kept on the token.
#include <algorithm>
#include <cstring>
#include <limits>

#include "device_config.h"
#include "secret_memory.h"
#include "t4k_device.h"

namespace {

// SymmetricCrypt and Ssf33EncryptByIndex both report this status as
// CKR_KEY_FUNCTION_NOT_PERMITTED, apart from their handling of other failures.
constexpr uint16_t kSwCipherRefused = 0x9090;
// Key reference for a key that travels in the command data. SymmetricCrypt shifts it left by two
// bits and keeps the low byte, so P1 becomes 0xFD for encryption (1020 + 1 = 0x3FD) and 0xFE for
// decryption.
constexpr uint8_t kKeyInCommand = 0xFF;
constexpr CK_ULONG kCipherBlock = 16;
constexpr CK_ULONG kSsf33KeyLength = 16;
constexpr CK_ULONG kScb2KeyLength = 32;
// Key and data of one cipher command fill at most this many bytes.
constexpr CK_ULONG kCipherCommandData = 4080;
// Must hold the answer to the largest piece, which is 4080 - 16 = 4064 bytes for the cipher with
// the shorter key.
constexpr CK_ULONG kCipherAnswerRoom = 4128;
// Fifteen blocks, the largest whole number of blocks whose length still fits in one byte.
constexpr CK_ULONG kByIndexMaxData = 240;
constexpr CK_ULONG kByIndexAnswerRoom = 256;

// How one mechanism is put into a command: class and instruction byte, the exact key length, and
// whether SymmetricCrypt must carry the chain from one piece to the next. The two modes of a
// cipher share the instruction and differ in the class byte.
struct CipherRow {
  CK_MECHANISM_TYPE type;
  uint8_t ins;
  uint8_t cla;
  CK_ULONG keyLength;
  bool chaining;
};

const CipherRow kCipherRows[] = {
    {CKM_SSF33_CBC, 0x40, 0xC0, kSsf33KeyLength, true},
    {CKM_SSF33_ECB, 0x40, 0x00, kSsf33KeyLength, false},
    {CKM_SCB2_CBC, 0x42, 0xC0, kScb2KeyLength, true},
    {CKM_SCB2_ECB, 0x42, 0x00, kScb2KeyLength, false},
};

// Returns a pointer into the constant table, or null for a type without a row. The CBC_PAD types
// have no row, so the cipher command refuses them even when the mechanism map lists them.
const CipherRow* FindCipherRow(CK_MECHANISM_TYPE type) {
  for (const CipherRow& row : kCipherRows)
    if (row.type == type) return &row;
  return nullptr;
}

// Works in place on exactly one block; both pointers must have 16 bytes behind them.
void XorBlock(unsigned char* target, const unsigned char* source) {
  for (CK_ULONG i = 0; i < kCipherBlock; ++i) target[i] ^= source[i];
}

// The checks of the front operations. Exactly the cipher's key length: the
// command tells key and data apart only by it, so extra key bytes would be
// taken for data and answered into the caller's output beyond its length.
CK_RV CheckFront(const unsigned char* key, CK_ULONG keyLength, CK_ULONG cipherKeyLength,
                 const unsigned char* in, const unsigned char* out, CK_ULONG length) {
  if (key == nullptr || in == nullptr || out == nullptr || keyLength != cipherKeyLength)
    return CKR_ARGUMENTS_BAD;
  // Zero is a multiple of the block size and passes, so callers must cope with an empty input
  // themselves.
  if (length % kCipherBlock != 0) return CKR_DATA_LEN_RANGE;
  return CKR_OK;
}

using KeyedOperation = CK_RV (CTokent4kRUDO::*)(uint8_t, CK_MECHANISM_TYPE, const unsigned char*,
                                                CK_ULONG, const unsigned char*, unsigned char*,
                                                CK_ULONG, uint8_t, uint8_t);

// The front operations without an IV: the checks, then the cipher command.
CK_RV CheckedCrypt(CTokent4kRUDO& device, KeyedOperation operation, CK_ULONG cipherKeyLength,
                   CK_MECHANISM_TYPE mechanism, uint8_t algorithm, const unsigned char* key,
                   CK_ULONG keyLength, const unsigned char* in, unsigned char* out,
                   CK_ULONG length, uint8_t direction, uint8_t extra) {
  // An empty input passes the checks and ends in SymmetricCrypt with nothing but the key, where
  // the piece loop does not run and CKR_OK comes back without a command being sent.
  CK_RV rv = CheckFront(key, keyLength, cipherKeyLength, in, out, length);
  if (rv != CKR_OK) return rv;
  return (device.*operation)(algorithm, mechanism, key, keyLength, in, out, length, direction,
                             extra);
}

using CbcOperation = CK_RV (CTokent4kRUDO::*)(uint8_t, const unsigned char*, CK_ULONG,
                                              const unsigned char*, unsigned char*, CK_ULONG,
                                              uint8_t);

// CBC with the caller's IV: the IV goes into the first block of a copy of
// the input, so the caller's input is never changed and may be the output.
CK_RV CbcEncryptWithIv(CTokent4kRUDO& device, CbcOperation cbc, CK_ULONG cipherKeyLength,
                       uint8_t algorithm, const unsigned char* key, CK_ULONG keyLength,
                       unsigned char iv[16], const unsigned char* in, unsigned char* out,
                       CK_ULONG length) {
  CK_RV rv = CheckFront(key, keyLength, cipherKeyLength, in, out, length);
  if (rv != CKR_OK) return rv;
  if (iv == nullptr) return CKR_ARGUMENTS_BAD;
  // Without a block there is no last cipher block to take as the next IV, so the IV stays as it
  // is.
  if (length == 0) return CKR_OK;
  std::vector<unsigned char> input(in, in + length);
  // The cipher command starts its chain from zero, so the first block would go in unmixed. Mixing
  // the IV into it beforehand gives the same result as a chain that starts from the IV; the later
  // blocks depend on it through the chain.
  XorBlock(input.data(), iv);
  rv = (device.*cbc)(algorithm, key, keyLength, input.data(), out, length, 1);
  // The copy holds the caller's plaintext, so it is wiped before the result is looked at, on
  // success and failure alike.
  WipeBytes(&input);
  if (rv != CKR_OK) return rv;
  // The last cipher block becomes the next IV, so a caller can encrypt a long message in several
  // calls with the same iv buffer. After a failure the IV is unchanged.
  memcpy(iv, out + length - kCipherBlock, kCipherBlock);
  return CKR_OK;
}

// CBC decryption with the caller's IV. Here the IV is applied after the command, to the output, so
// the input needs no copy; on success iv is moved on to the last cipher block, ready for the next
// call.
CK_RV CbcDecryptWithIv(CTokent4kRUDO& device, CbcOperation cbc, CK_ULONG cipherKeyLength,
                       uint8_t algorithm, const unsigned char* key, CK_ULONG keyLength,
                       unsigned char iv[16], const unsigned char* in, unsigned char* out,
                       CK_ULONG length) {
  CK_RV rv = CheckFront(key, keyLength, cipherKeyLength, in, out, length);
  if (rv != CKR_OK) return rv;
  if (iv == nullptr) return CKR_ARGUMENTS_BAD;
  if (length == 0) return CKR_OK;
  // Kept before the output, which may be the input, overwrites it.
  unsigned char lastCipher[kCipherBlock];
  memcpy(lastCipher, in + length - kCipherBlock, kCipherBlock);
  rv = (device.*cbc)(algorithm, key, keyLength, in, out, length, 0);
  if (rv != CKR_OK) return rv;
  // The first block was decrypted against a zero chain and still lacks the IV. The other blocks
  // were already mixed with the cipher block before them, within a piece by the token and between
  // pieces by SymmetricCrypt.
  XorBlock(out, iv);
  memcpy(iv, lastCipher, kCipherBlock);
  return CKR_OK;
}

}  // namespace

CK_RV CTokent4kRUDO::Ssf33EcbCrypt(uint8_t algorithm, const unsigned char* key,
                                   CK_ULONG keyLength, const unsigned char* in, unsigned char* out,
                                   CK_ULONG length, uint8_t direction, uint8_t extra) {
  return CheckedCrypt(*this, &CTokent4kRUDO::Ssf33CryptWithKey, kSsf33KeyLength, CKM_SSF33_ECB,
                      algorithm, key, keyLength, in, out, length, direction, extra);
}

// CBC with a zero starting chain and no IV parameter. Ssf33CbcEncrypt and Ssf33CbcDecrypt pass
// this method to the IV helpers, which rely on that zero start.
CK_RV CTokent4kRUDO::Ssf33CbcCrypt(uint8_t algorithm, const unsigned char* key,
                                   CK_ULONG keyLength, const unsigned char* in, unsigned char* out,
                                   CK_ULONG length, uint8_t direction) {
  return CheckedCrypt(*this, &CTokent4kRUDO::Ssf33CryptWithKey, kSsf33KeyLength, CKM_SSF33_CBC,
                      algorithm, key, keyLength, in, out, length, direction, 0);
}

CK_RV CTokent4kRUDO::Ssf33CbcEncrypt(uint8_t algorithm, const unsigned char* key,
                                     CK_ULONG keyLength, unsigned char iv[16],
                                     const unsigned char* in, unsigned char* out,
                                     CK_ULONG length) {
  return CbcEncryptWithIv(*this, &CTokent4kRUDO::Ssf33CbcCrypt, kSsf33KeyLength, algorithm, key,
                          keyLength, iv, in, out, length);
}

CK_RV CTokent4kRUDO::Ssf33CbcDecrypt(uint8_t algorithm, const unsigned char* key,
                                     CK_ULONG keyLength, unsigned char iv[16],
                                     const unsigned char* in, unsigned char* out,
                                     CK_ULONG length) {
  return CbcDecryptWithIv(*this, &CTokent4kRUDO::Ssf33CbcCrypt, kSsf33KeyLength, algorithm, key,
                          keyLength, iv, in, out, length);
}

// Differs from the SSF33 version in the mechanism and in the key length demanded, 32 bytes instead
// of 16.
CK_RV CTokent4kRUDO::Scb2EcbCrypt(uint8_t algorithm, const unsigned char* key, CK_ULONG keyLength,
                                  const unsigned char* in, unsigned char* out, CK_ULONG length,
                                  uint8_t direction, uint8_t extra) {
  return CheckedCrypt(*this, &CTokent4kRUDO::Scb2CryptWithKey, kScb2KeyLength, CKM_SCB2_ECB,
                      algorithm, key, keyLength, in, out, length, direction, extra);
}

CK_RV CTokent4kRUDO::Scb2CbcCrypt(uint8_t algorithm, const unsigned char* key, CK_ULONG keyLength,
                                  const unsigned char* in, unsigned char* out, CK_ULONG length,
                                  uint8_t direction) {
  return CheckedCrypt(*this, &CTokent4kRUDO::Scb2CryptWithKey, kScb2KeyLength, CKM_SCB2_CBC,
                      algorithm, key, keyLength, in, out, length, direction, 0);
}

CK_RV CTokent4kRUDO::Scb2CbcEncrypt(uint8_t algorithm, const unsigned char* key,
                                    CK_ULONG keyLength, unsigned char iv[16],
                                    const unsigned char* in, unsigned char* out,
                                    CK_ULONG length) {
  return CbcEncryptWithIv(*this, &CTokent4kRUDO::Scb2CbcCrypt, kScb2KeyLength, algorithm, key,
                          keyLength, iv, in, out, length);
}

CK_RV CTokent4kRUDO::Scb2CbcDecrypt(uint8_t algorithm, const unsigned char* key,
                                    CK_ULONG keyLength, unsigned char iv[16],
                                    const unsigned char* in, unsigned char* out,
                                    CK_ULONG length) {
  return CbcDecryptWithIv(*this, &CTokent4kRUDO::Scb2CbcCrypt, kScb2KeyLength, algorithm, key,
                          keyLength, iv, in, out, length);
}

// Joins key and data into the one buffer that SymmetricCrypt expects. It serves both ciphers,
// since the mechanism selects the table row and with it the key length; Scb2CryptWithKey simply
// forwards here.
CK_RV CTokent4kRUDO::Ssf33CryptWithKey(uint8_t, CK_MECHANISM_TYPE mechanism,
                                       const unsigned char* key, CK_ULONG keyLength,
                                       const unsigned char* in, unsigned char* out,
                                       CK_ULONG length, uint8_t direction, uint8_t) {
  // A null input is accepted when the length is zero, because nothing is then read from it.
  if (key == nullptr || (in == nullptr && length != 0)) return CKR_ARGUMENTS_BAD;
  // The command tells key from data by the cipher's key length alone.
  const CipherRow* row = FindCipherRow(mechanism);
  if (row == nullptr) return CKR_MECHANISM_INVALID;
  if (keyLength != row->keyLength) return CKR_ARGUMENTS_BAD;
  // Without this check the sum could wrap round to a small number, and the reserve below would ask
  // for far too little.
  if (length > std::numeric_limits<CK_ULONG>::max() - keyLength) return CKR_DATA_LEN_RANGE;
  std::vector<unsigned char> buffer;
  try {
    // Reserving the full size first turns a failed allocation into a return code, and keeps the
    // two inserts from reallocating, which would leave a copy of the key in released memory.
    buffer.reserve(keyLength + length);
  } catch (const std::exception&) {
    return CKR_HOST_MEMORY;
  }
  buffer.insert(buffer.end(), key, key + keyLength);
  if (length != 0) buffer.insert(buffer.end(), in, in + length);
  CK_RV rv = SymmetricCrypt(kKeyInCommand, mechanism, buffer.data(), out, keyLength + length,
                            direction);
  WipeBytes(&buffer);
  return rv;
}

CK_RV CTokent4kRUDO::Scb2CryptWithKey(uint8_t algorithm, CK_MECHANISM_TYPE mechanism,
                                      const unsigned char* key, CK_ULONG keyLength,
                                      const unsigned char* in, unsigned char* out,
                                      CK_ULONG length, uint8_t direction, uint8_t extra) {
  return Ssf33CryptWithKey(algorithm, mechanism, key, keyLength, in, out, length, direction,
                           extra);
}

// Runs the cipher command over keyAndData, which holds the key followed directly by the data, and
// writes the result for the data part to out. Long data is cut into pieces, each sent with the key
// in front. If a later piece fails, the output of the earlier ones is already in out.
CK_RV CTokent4kRUDO::SymmetricCrypt(uint8_t keyReference, CK_MECHANISM_TYPE mechanism,
                                    const unsigned char* keyAndData, unsigned char* out,
                                    CK_ULONG totalLength, uint8_t direction) {
  // The vendor ciphers enter this map through InitMechanisms, after the token has answered their
  // probe; before that the call ends here.
  if (mechanisms.find(mechanism) == mechanisms.end()) return CKR_MECHANISM_INVALID;
  const CipherRow* row = FindCipherRow(mechanism);
  if (row == nullptr) return CKR_MECHANISM_INVALID;
  const CK_ULONG keyLength = row->keyLength;
  if (keyAndData == nullptr || totalLength == 0 || totalLength < keyLength)
    return CKR_ARGUMENTS_BAD;
  const CK_ULONG dataLength = totalLength - keyLength;
  if (dataLength % kCipherBlock != 0 || (out == nullptr && dataLength != 0))
    return CKR_ARGUMENTS_BAD;
  const bool encrypt = direction != 0;
  // The low two bits of P1 hold the direction, 1 to encrypt and 2 to decrypt, and the key
  // reference sits above them.
  const uint8_t p1 = static_cast<uint8_t>(keyReference * 4 + (encrypt ? 1 : 2));
  // 4064 bytes with a 16-byte key and 4048 with a 32-byte key. Both are whole blocks, 254 and 253
  // of them, so the block count sent as P2 fits in one byte.
  const CK_ULONG pieceSize = kCipherCommandData - keyLength;
  const unsigned char* data = keyAndData + keyLength;

  std::vector<unsigned char> command(keyAndData, keyAndData + keyLength);
  CBytesWiper wipeCommand{&command};
  std::vector<unsigned char> answer(kCipherAnswerRoom);
  // The chain across pieces: the last cipher block of the piece before.
  unsigned char chain[kCipherBlock] = {};
  // With a 16-byte key, 8192 bytes of data go out as pieces of 4064, 4064 and 64 bytes, with P2
  // set to 254, 254 and 4.
  for (CK_ULONG at = 0; at < dataLength; at += pieceSize) {
    const CK_ULONG piece = std::min(pieceSize, dataLength - at);
    const bool rest = piece < pieceSize;
    // Cuts off the data of the piece before and leaves the key at the front.
    command.resize(keyLength);
    command.insert(command.end(), data + at, data + at + piece);
    // Each command begins a new chain at zero, so the last cipher block of the piece before is
    // mixed into the first plaintext block here. The first piece has no predecessor and goes out
    // unchanged.
    if (encrypt && row->chaining && at != 0) XorBlock(command.data() + keyLength, chain);
    // Taken from the input now: the output may be the same buffer.
    unsigned char lastInput[kCipherBlock];
    memcpy(lastInput, data + at + piece - kCipherBlock, kCipherBlock);

    ApduCommand apdu(row->cla, row->ins, p1, piece / kCipherBlock, command.size(),
                     command.data(), 0);
    CK_ULONG received = answer.size();
    uint16_t sw = Transmit(apdu, answer.data(), &received, nullptr, 0, kSmPlain,
                           kTimeoutDefaultMs);
    // Comes before the status checks so that none of the early returns below can skip it.
    WipeBytes(&apdu.data);
    if (sw == kSwConfirmTimedOut) return CKR_VO_CONFIRM_TIMEOUT;
    if (sw == kSwCipherRefused) return CKR_KEY_FUNCTION_NOT_PERMITTED;
    // The same unexpected status is reported differently for a full piece and for a shorter last
    // one.
    if (sw != kSwSuccess) return rest ? CKR_GENERAL_ERROR : CKR_KEY_FUNCTION_NOT_PERMITTED;
    // A shorter answer would leave bytes of an earlier piece in the buffer, and they would be
    // copied out as if they belonged to this one.
    if (received != piece) return CKR_GENERAL_ERROR;
    if (!encrypt && row->chaining && at != 0) XorBlock(answer.data(), chain);
    // The chain is made of ciphertext in both directions: the end of the answer when encrypting,
    // the saved end of the input when decrypting.
    memcpy(chain, encrypt ? answer.data() + piece - kCipherBlock : lastInput, kCipherBlock);
    memcpy(out + at, answer.data(), piece);
  }
  return CKR_OK;
}

// Encrypts up to 240 bytes in a single command with a key the token already holds, named by its
// index. Class and instruction are those of the SSF33 ECB row, so the blocks are not chained.
CK_RV CTokent4kRUDO::Ssf33EncryptByIndex(uint8_t keyIndex, const unsigned char* data,
                                         unsigned char* out, CK_ULONG length) {
  // One command carries at most 240 bytes with a one-byte Lc; the key
  // index must leave room for the direction in P1.
  if (data == nullptr || length == 0 || length % kCipherBlock != 0 || length > kByIndexMaxData ||
      keyIndex > 0x3F)
    return CKR_ARGUMENTS_BAD;
  // For key index 5 and 48 bytes of data, P1 is 5 * 4 + 1 = 21 and P2 is 3 blocks.
  ApduCommand command(0x00, 0x40, keyIndex * 4 + 1, length / kCipherBlock, length, data, length);
  unsigned char answer[kByIndexAnswerRoom];
  CK_ULONG received = sizeof answer;
  uint16_t sw = Transmit(command, answer, &received, nullptr, 0, kSmPlain, kTimeoutDefaultMs);
  if (sw == kSwConfirmTimedOut) return CKR_VO_CONFIRM_TIMEOUT;
  if (sw == kSwCipherRefused) return CKR_KEY_FUNCTION_NOT_PERMITTED;
  if (sw != kSwSuccess || received != length) return CKR_DEVICE_ERROR;
  // With a null out the command is still sent and its answer length checked; the result is
  // dropped.
  if (out != nullptr) memcpy(out, answer, length);
  return CKR_OK;
}

// Takes algorithm 10 with a 16-byte key and 11 with a 32-byte key. Other numbers from 1 to 16 give
// CKR_MECHANISM_INVALID, while 0 and anything above 16 count as bad arguments.
CK_RV CTokent4kRUDO::ImportSymmetricKey(CK_ULONG, uint8_t algorithm, const unsigned char* key,
                                        CK_ULONG keyLength) {
  if (algorithm == 0 || algorithm > 16 || key == nullptr) return CKR_ARGUMENTS_BAD;
  uint8_t p1;
  if (algorithm == 10) {
    if (keyLength != kSsf33KeyLength) return CKR_KEY_SIZE_RANGE;
    p1 = 0x30;
  } else if (algorithm == 11) {
    if (keyLength != kScb2KeyLength) return CKR_KEY_SIZE_RANGE;
    p1 = 0x32;
  } else {
    return CKR_MECHANISM_INVALID;
  }
  // Two zero bytes go before the key, so the command carries 18 or 34 bytes.
  std::vector<unsigned char> data = {0x00, 0x00};
  data.insert(data.end(), key, key + keyLength);
  CK_RV rv = SendImportKey(algorithm, p1, data.data(), data.size());
  WipeBytes(&data);
  return rv;
}

// P2 comes before P1 in the parameter list, the reverse of their order in the command. Both are
// single bytes, so the compiler does not notice a swap.
CK_RV CTokent4kRUDO::SendImportKey(uint8_t p2, uint8_t p1, const unsigned char* data,
                                   CK_ULONG length) {
  if (data == nullptr || length == 0) return CKR_ARGUMENTS_BAD;
  ApduCommand command(0x80, 0x3C, p1, p2, length, data, 0);
  uint16_t sw = Transmit(command, nullptr, nullptr, nullptr, 0, kSmPlain, kTimeoutDefaultMs);
  if (sw == kSwConfirmTimedOut) return CKR_VO_CONFIRM_TIMEOUT;
  return sw == kSwSuccess ? CKR_OK : CKR_DEVICE_ERROR;
}
