// The token's device class: the command channel and the way every command
// travels (serialised, enciphered, sent over USB), opening the token, its
// mechanism table, the file, administration and PIN commands, key pairs,
// signing and deciphering with keys kept on the token, and the vendor
// block ciphers.
#ifndef VO_DEVICE_T4K_DEVICE_H
#define VO_DEVICE_T4K_DEVICE_H

#include <memory>
#include <string>
#include <vector>

#include "rsa.h"
#include "token_base.h"

// Device kind of this token in the monitor's table; the slot creates a
// device for no other kind.
constexpr CK_ULONG kDeviceKindT4k = 35;

// Store file kinds and the files that hold them.
constexpr uint16_t kFileMaster = 0x3F00;
constexpr uint16_t kFileHeader = 0xA001;
constexpr uint16_t kFilePublic = 0xA002;
constexpr uint16_t kFilePrivate = 0xA003;
constexpr uint16_t kFilePinCounters = 0x2001;
constexpr uint16_t kNoFile = 0xFFFF;

// READ and UPDATE BINARY move files in pieces of this size.
constexpr CK_ULONG kFilePieceSize = 232;
// The header file's serial field, refreshed from the token on every read.
constexpr CK_ULONG kHeaderSerialOffset = 58;
constexpr CK_ULONG kHeaderSerialSize = 16;

// The vendor application's 16-byte name and the model text (no terminator).
constexpr size_t kVendorApplicationNameSize = 16;
extern const unsigned char kVendorApplicationName[kVendorApplicationNameSize];
constexpr size_t kModelTextSize = 13;
// Offsets in the slot layer's 96-byte initialisation record.
constexpr size_t kInitRecordSize = 96;
constexpr size_t kInitRecordSoPin = 18;    // pointer to a NUL-terminated text
constexpr size_t kInitRecordUserPin = 26;  // pointer to a NUL-terminated text
constexpr size_t kInitRecordStoreKind = 71;  // u64, host order
constexpr uint64_t kDefaultStoreKind = 0x20001;
// The dialog language of every window the device opens.
constexpr CK_ULONG kDialogLanguage = 2052;

// Key index 0 to 7 of a token key is the token's key id 02 to 09; every key
// command carries the key id.
constexpr size_t kKeyIdCount = 8;
extern const uint8_t KeyIdTable[kKeyIdCount];
// The PIN references of the PIN commands.
constexpr uint8_t kUserPinReference = 0x11;
constexpr uint8_t kSoPinReference = 0x12;
// The largest PIN the cache keeps; a longer one leaves it empty.
constexpr size_t kCachedPinSize = 16;

class CTokent4kRUDO : public CTokenBase {
 public:
  // firstProcess: whether this process was the first to start the module;
  // the slot hands it over, no device behaviour depends on it.
  CTokent4kRUDO(CTokenOwner* owner, const std::string& devicePath, bool firstProcess = false);
  ~CTokent4kRUDO() override;

  // Opening and the mechanism table.
  CK_RV Open() override;
  CK_RV Close() override;
  CK_RV InitMechanisms() override;
  CK_RV GetMechanismList(CK_MECHANISM_TYPE* types, CK_ULONG* count) override;
  CK_RV GetMechanismInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info) override;
  CK_ULONG GetDialogLanguage();
  virtual CK_RV ReadDisplayInfo();
  CK_ULONG GetDisplayCharset() const { return displayCharset; }
  // Whether the token has the vendor ciphers: CKR_OK, CKR_DEVICE_ERROR when
  // the exchange failed, another code when the cipher is absent.
  virtual CK_RV ProbeSsf33();
  virtual CK_RV ProbeScb2();

  // PINs.
  CK_RV VerifyPin(bool userType, uint64_t mode, const unsigned char* pin, CK_ULONG pinLength,
                  uint16_t* statusWord) override;
  CK_RV InitPin(std::vector<unsigned char>* initContext, const unsigned char* pin,
                CK_ULONG pinLength) override;
  CK_RV ChangePin(uint64_t userType, const unsigned char* oldPin, CK_ULONG oldLength,
                  const unsigned char* newPin, CK_ULONG newLength, uint16_t* statusWord) override;
  CK_RV GetPinInfo(PinInfoRecord* info) override;
  CK_RV GetPinRetries(CK_ULONG userType, CK_ULONG* tries) override;
  CK_RV ReadPinCounter(uint8_t index, unsigned char* counter) override;
  // Reads the transport key into transportKey; the PIN commands do not use
  // it, they parse the cached answer on every use.
  virtual CK_RV LoadTransportKey();
  CK_RV VerifyPinWrapped(const unsigned char* pin, CK_ULONG pinLength, uint16_t* statusWord);
  CK_RV ChangePinWrapped(const unsigned char* oldPin, CK_ULONG oldLength,
                         const unsigned char* newPin, CK_ULONG newLength, uint16_t* statusWord);

  // Signing and deciphering with token keys, and the token's button.
  CK_RV Sign(const CK_MECHANISM* mechanism, uint8_t keyIndex, CK_ULONG signatureLength,
             const unsigned char* data, CK_ULONG dataLength, unsigned char* out,
             CK_ULONG* outLength, bool hashOnHost) override;
  CK_RV Decrypt(uint8_t keyIndex, const unsigned char* cryptogram, CK_ULONG length,
                unsigned char* out, CK_ULONG* outLength) override;
  CK_RV PollConfirmStatus(unsigned char status[3]) override;
  // kDocumentSignData: whether the data are a SignData document;
  // kDocumentTransactionText: ParseTransactionText; any other type false.
  bool ParseDocument(int type, const unsigned char* data, CK_ULONG length);
  // Fills transactionText from a T/D/M/k/v document.
  bool ParseTransactionText(const unsigned char* data, CK_ULONG length);
  const std::string& TransactionText() const { return transactionText; }

  // Key pairs on the token.
  uint8_t GetKeyCapacity(CK_ULONG unused) override;
  uint8_t CountKeySlots() override;
  CK_RV GenerateKeyPair(uint8_t keyIndex, uint8_t secondIndex, CK_ULONG modulusBits,
                        const unsigned char* publicExponent, CK_ULONG exponentLength,
                        unsigned char* publicKey, CK_ULONG* publicKeyLength) override;
  CK_RV WriteRsaPublicKey(uint8_t keyIndex, const unsigned char* modulus, CK_ULONG modulusLength,
                          const unsigned char* exponent, CK_ULONG exponentLength) override;
  CK_RV WriteRsaPrivateKey(uint8_t keyIndex, const unsigned char* publicExponent,
                           CK_ULONG exponentLength, CK_ULONG modulusBits,
                           const unsigned char* modulus, const unsigned char* privateExponent,
                           const unsigned char* p, const unsigned char* q,
                           const unsigned char* dp, const unsigned char* dq,
                           const unsigned char* qp) override;
  CK_RV ReadRsaPublicKey(uint8_t keyIndex, unsigned char* modulus, CK_ULONG* modulusLength,
                         unsigned char* exponent, CK_ULONG* exponentLength,
                         uint8_t flag) override;
  CK_RV ReadSm2PublicKey(uint8_t keyIndex, unsigned char* point, CK_ULONG* pointLength,
                         CK_ULONG unused, CK_ULONG* secondLength) override;
  // Loads a 2048-bit key pair into a key place: the public half, then the
  // five CRT components of the private half.
  CK_RV ImportRsaKeyPair(uint8_t keyIndex, const unsigned char* modulus, CK_ULONG modulusLength,
                         const unsigned char* exponent, CK_ULONG exponentLength);
  CK_RV ImportRsaPrivateKey(uint8_t keyIndex, CK_ULONG modulusBits, const unsigned char* unused1,
                            const unsigned char* unused2, const unsigned char* p,
                            const unsigned char* q, const unsigned char* dp,
                            const unsigned char* dq, const unsigned char* qp);

  // The vendor block ciphers, computed by the token with the key in the
  // command.
  CK_RV Ssf33EcbCrypt(uint8_t algorithm, const unsigned char* key, CK_ULONG keyLength,
                      const unsigned char* in, unsigned char* out, CK_ULONG length,
                      uint8_t direction, uint8_t extra) override;
  CK_RV Ssf33CbcCrypt(uint8_t algorithm, const unsigned char* key, CK_ULONG keyLength,
                      const unsigned char* in, unsigned char* out, CK_ULONG length,
                      uint8_t direction) override;
  CK_RV Ssf33CbcEncrypt(uint8_t algorithm, const unsigned char* key, CK_ULONG keyLength,
                        unsigned char iv[16], const unsigned char* in, unsigned char* out,
                        CK_ULONG length) override;
  CK_RV Ssf33CbcDecrypt(uint8_t algorithm, const unsigned char* key, CK_ULONG keyLength,
                        unsigned char iv[16], const unsigned char* in, unsigned char* out,
                        CK_ULONG length) override;
  CK_RV Scb2EcbCrypt(uint8_t algorithm, const unsigned char* key, CK_ULONG keyLength,
                     const unsigned char* in, unsigned char* out, CK_ULONG length,
                     uint8_t direction, uint8_t extra) override;
  CK_RV Scb2CbcCrypt(uint8_t algorithm, const unsigned char* key, CK_ULONG keyLength,
                     const unsigned char* in, unsigned char* out, CK_ULONG length,
                     uint8_t direction) override;
  CK_RV Scb2CbcEncrypt(uint8_t algorithm, const unsigned char* key, CK_ULONG keyLength,
                       unsigned char iv[16], const unsigned char* in, unsigned char* out,
                       CK_ULONG length) override;
  CK_RV Scb2CbcDecrypt(uint8_t algorithm, const unsigned char* key, CK_ULONG keyLength,
                       unsigned char iv[16], const unsigned char* in, unsigned char* out,
                       CK_ULONG length) override;
  CK_RV Ssf33CryptWithKey(uint8_t algorithm, CK_MECHANISM_TYPE mechanism,
                          const unsigned char* key, CK_ULONG keyLength, const unsigned char* in,
                          unsigned char* out, CK_ULONG length, uint8_t direction,
                          uint8_t extra) override;
  CK_RV Scb2CryptWithKey(uint8_t algorithm, CK_MECHANISM_TYPE mechanism,
                         const unsigned char* key, CK_ULONG keyLength, const unsigned char* in,
                         unsigned char* out, CK_ULONG length, uint8_t direction,
                         uint8_t extra) override;
  CK_RV SymmetricCrypt(uint8_t keyReference, CK_MECHANISM_TYPE mechanism,
                       const unsigned char* keyAndData, unsigned char* out, CK_ULONG totalLength,
                       uint8_t direction) override;
  CK_RV ImportSymmetricKey(CK_ULONG unused, uint8_t algorithm, const unsigned char* key,
                           CK_ULONG keyLength) override;
  virtual CK_RV Ssf33EncryptByIndex(uint8_t keyIndex, const unsigned char* data,
                                    unsigned char* out, CK_ULONG length);
  CK_RV SendImportKey(uint8_t p2, uint8_t p1, const unsigned char* data, CK_ULONG length);

  // Files.
  uint16_t GetFileIdForKind(CK_ULONG kind) override;
  CK_RV SelectFileWithSize(uint16_t fileId, CK_ULONG* size) override;
  CK_RV SelectFile(uint16_t fileId) override;
  CK_RV ReadBinary(uint16_t fileId, unsigned char* out, CK_ULONG offset,
                   CK_ULONG length) override;
  CK_RV UpdateBinary(uint16_t fileId, CK_ULONG offset, const unsigned char* data,
                     CK_ULONG length) override;
  CK_ULONG GetWholeWriteSize() override { return kFilePieceSize; }
  CK_RV Reserved47() override { return CKR_OK; }

  // Administration.
  CK_RV SelectApplication(const unsigned char* name, CK_ULONG length) override;
  CK_RV GenerateRandom(unsigned char* buffer, CK_ULONG length) override;
  CK_RV InitToken(unsigned char* initRecord, void* headerCopy) override;
  virtual CK_RV InitApplication(unsigned char* initRecord, int unused);
  CK_RV GetDeviceId(unsigned char deviceId[4]) override;
  CK_RV GetHardwareSerial(unsigned char serial[8]) override;
  CK_RV GetModel(char* out) override;
  CK_RV ReadDeviceInfoBlock(unsigned char version[2], unsigned char* block,
                            CK_ULONG room) override;
  CK_RV ReadDeviceInfoRaw(unsigned char* out, CK_ULONG* length) override;
  CK_RV TransmitRaw(const unsigned char* command, CK_ULONG length, unsigned char* answer,
                    CK_ULONG* answerLength, uint8_t mode, const unsigned char* key,
                    CK_ULONG keyLength) override;
  CK_RV EraseToken(const unsigned char* value, CK_ULONG length) override;
  CK_RV WriteVendorData(const unsigned char b[2], const unsigned char* data,
                        uint8_t length) override;
  virtual uint16_t SendCommandFF();
  CK_RV SetDisplayCharset(const char* name);
  CK_RV SetDisplayLanguage(const char* localeName);
  CK_RV SendVendor56(uint8_t p1);
  CK_RV Reserved7() override { return CKR_FUNCTION_NOT_SUPPORTED; }
  CK_RV Reserved20(uint8_t, void*, void*, void*, void*) override { return CKR_OK; }
  CK_RV Reserved42() override { return CKR_OK; }
  CK_RV Reserved49() override { return CKR_OK; }
  virtual CK_RV Reserved70(CK_ULONG) { return CKR_DEVICE_ERROR; }

  // The token's PIN transport key: the answer is cached for the device's
  // life, and every PIN that leaves the host is wrapped under it.
  CK_RV FetchTransportKeyAnswer();
  // Masks the data with a fresh challenge and enciphers the padded block
  // under the transport key: 128 bytes into cryptogram.
  CK_RV WrapPin(const unsigned char* data, CK_ULONG length, unsigned char* cryptogram,
                CK_ULONG* cryptogramLength);
  // The transport key of transportKeyAnswer, ready for use; null when the
  // answer holds no usable key.
  const CRsaPublicKey* PreparedTransportKey();

  // Collects the rest of an answer that the token hands out in pieces
  // (status 61xx): GET RESPONSE until another status word, the pieces
  // appended after the *received bytes within room. Answers the final
  // status word; a token that never stops or overruns the room ends the
  // loop with a pseudo status word.
  uint16_t GetResponseChain(uint16_t status, unsigned char* answer, CK_ULONG room,
                            CK_ULONG* received);

  uint16_t Transmit(const ApduCommand& command, unsigned char* answer, CK_ULONG* answerLength,
                    const unsigned char* key, CK_ULONG keyLength, uint8_t mode,
                    uint32_t timeoutMs) override;
  // As Transmit, over the exchange that takes no device lock (for the
  // press-to-confirm poll while another thread holds the lock and waits).
  uint16_t SendCommandUnlocked(const ApduCommand& command, unsigned char* answer,
                               CK_ULONG* answerLength, const unsigned char* key,
                               CK_ULONG keyLength, uint8_t mode);

  bool IsChannelOn() const { return channelOn; }
  bool IsRsaWrappedPinMode() const { return rsaWrappedPin; }
  uint16_t Version() const { return version; }
  PinDialogContext* DialogContext() const { return dialogContext; }

 protected:
  friend CK_RV SetupChannel(CTokent4kRUDO& device);
  friend bool WrapCommand(CTokent4kRUDO& device, const unsigned char* command, size_t length,
                          unsigned char* out, size_t* outLength);
  friend bool UnwrapResponse(CTokent4kRUDO& device, const unsigned char* answer, size_t length,
                             unsigned char* out, size_t* outLength);
  friend bool CheckVersion(CTokent4kRUDO& device);

  // Runs the press-to-confirm wait through the owning slot.
  CK_RV ConfirmOnToken(const char* text, uint16_t* statusWord);
  // Sends VERIFY or CHANGE REFERENCE DATA and follows the token through a
  // press-to-confirm wait: CKR_OK with the final status word in
  // *statusWord, or the result that ended the wait.
  CK_RV TransmitPinCommand(uint8_t instruction, const unsigned char* cryptogram, CK_ULONG length,
                           uint16_t* statusWord);
  // The transport-key command: CKR_OK with its non-empty answer.
  CK_RV RequestTransportKey(std::vector<unsigned char>* answer);
  // The key id of a key index; false for an index the table does not hold.
  static bool KeyIdOf(uint8_t keyIndex, uint8_t* keyId);

  std::string transactionText;
  CK_ULONG dialogLanguage;
  CK_ULONG displayCharset;
  bool channelOn;
  unsigned char channelKey[8];
  bool rsaWrappedPin;
  std::vector<unsigned char> transportKeyAnswer;
  // Filled by LoadTransportKey only.
  RsaPublicKeyBytes transportKey;
  // The key of transportKeyAnswer made ready for WrapPin, and the answer it
  // was made from.
  std::unique_ptr<CRsaPublicKey> preparedTransportKey;
  std::vector<unsigned char> preparedTransportKeyAnswer;
  // The modulus length the answer states, leading zero bytes included.
  size_t preparedTransportModulusSize = 0;
  PinDialogContext* dialogContext;
};

// The result of a command that knows no status word of its own: 9000 is
// CKR_OK, 6F87 the vendor time-out result, everything else (pseudo status
// words included) CKR_DEVICE_ERROR.
CK_RV StatusWordToResult(uint16_t statusWord);

#endif
