// The abstract token device: one per slot that holds a token, owned by the
// slot. It keeps what every device shares (owner, path, PIN-state flags,
// mechanism table, device lock, USB interface); the device class supplies
// everything that talks to the token.
#ifndef VO_DEVICE_TOKEN_BASE_H
#define VO_DEVICE_TOKEN_BASE_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "apdu.h"
#include "process_mutex.h"
#include "secret_memory.h"
#include "token_owner.h"
#include "usb_bus.h"
#include "vo_cryptoki.h"

// The device-information record handed unchanged to callers of the vendor
// function table: 84 bytes, numbers in host order (little-endian).
struct DeviceInfoRecord {
  static constexpr size_t kSize = 84;
  static constexpr size_t kApplicationState = 2;
  static constexpr size_t kHardwareByte = 3;
  static constexpr size_t kVersionMajor = 4;
  static constexpr size_t kVersionMinor = 5;
  static constexpr size_t kDeviceInfo = 6;  // 32 bytes
  static constexpr size_t kDeviceInfoSize = 32;
  static constexpr size_t kDeviceInfoLength = 38;  // u64
  static constexpr size_t kHardwareSerial = 52;    // 8 bytes
  static constexpr size_t kHardwareSerialLength = 68;  // u64
  static constexpr size_t kHardwareWord = 76;          // u64
  unsigned char bytes[kSize];
};

// PIN try counters and token flags, as the PIN commands report them.
struct PinInfoRecord {
  uint8_t soMaxTries = 0;
  uint8_t soTriesLeft = 0;
  uint8_t userMaxTries = 0;
  uint8_t userTriesLeft = 0;
  uint64_t flags = 0;
};

class CTokenBase {
 public:
  CTokenBase(CTokenOwner* owner, const std::string& devicePath);
  virtual ~CTokenBase();
  CTokenBase(const CTokenBase&) = delete;
  CTokenBase& operator=(const CTokenBase&) = delete;

  virtual CK_ULONG GetDeviceKind() { return 0; }
  virtual CK_RV GetHardwareSerial(unsigned char serial[8]) = 0;
  virtual CK_RV DestroyLock();
  virtual CK_RV Lock();
  // Lock, with the device lock opened (or made) by the device's path first,
  // so that it is held before the device is opened. Without wait only a
  // lock free at once is taken: CKR_CANT_LOCK while another thread or
  // process holds it.
  CK_RV TakeLock(bool wait);
  virtual CK_RV Unlock();
  virtual CK_RV Reserved7() = 0;
  virtual CK_RV GenerateRandom(unsigned char* buffer, CK_ULONG length) = 0;
  // initRecord: the 96-byte initialisation record of the slot layer.
  virtual CK_RV InitToken(unsigned char* initRecord, void* headerCopy) = 0;
  virtual CK_RV SelectApplication(const unsigned char* name, CK_ULONG length) = 0;
  virtual CK_RV VerifyPin(bool userType, uint64_t mode, const unsigned char* pin,
                          CK_ULONG pinLength, uint16_t* statusWord) = 0;
  virtual CK_RV InitPin(std::vector<unsigned char>* initContext, const unsigned char* pin,
                        CK_ULONG pinLength) = 0;
  virtual CK_RV ChangePin(uint64_t userType, const unsigned char* oldPin, CK_ULONG oldLength,
                          const unsigned char* newPin, CK_ULONG newLength,
                          uint16_t* statusWord) = 0;
  virtual CK_RV GetCachedPin(unsigned char out[16]);
  // Wipes the cached PIN: the user logged out, or the PIN is no longer the
  // token's.
  void ForgetCachedPin() { cachedPin.Wipe(); }
  virtual CK_RV GetPinInfo(PinInfoRecord* info) = 0;
  virtual uint8_t GetKeyCapacity(CK_ULONG unused) = 0;
  virtual uint8_t CountKeySlots() = 0;
  virtual CK_RV GenerateKeyPair(uint8_t keyIndex, uint8_t secondIndex, CK_ULONG modulusBits,
                                const unsigned char* publicExponent, CK_ULONG exponentLength,
                                unsigned char* publicKey, CK_ULONG* publicKeyLength) = 0;
  virtual CK_RV WriteRsaPublicKey(uint8_t keyIndex, const unsigned char* modulus,
                                  CK_ULONG modulusLength, const unsigned char* exponent,
                                  CK_ULONG exponentLength) = 0;
  virtual CK_RV Reserved20(uint8_t keyIndex, void* a, void* b, void* c, void* d) = 0;
  virtual CK_RV WriteRsaPrivateKey(uint8_t keyIndex, const unsigned char* publicExponent,
                                   CK_ULONG exponentLength, CK_ULONG modulusBits,
                                   const unsigned char* modulus,
                                   const unsigned char* privateExponent, const unsigned char* p,
                                   const unsigned char* q, const unsigned char* dp,
                                   const unsigned char* dq, const unsigned char* qp) = 0;
  virtual CK_RV Sign(const CK_MECHANISM* mechanism, uint8_t keyIndex, CK_ULONG signatureLength,
                     const unsigned char* data, CK_ULONG dataLength, unsigned char* out,
                     CK_ULONG* outLength, bool hashOnHost) = 0;
  virtual CK_RV Decrypt(uint8_t keyIndex, const unsigned char* cryptogram, CK_ULONG length,
                        unsigned char* out, CK_ULONG* outLength) = 0;
  virtual CK_RV ReadRsaPublicKey(uint8_t keyIndex, unsigned char* modulus,
                                 CK_ULONG* modulusLength, unsigned char* exponent,
                                 CK_ULONG* exponentLength, uint8_t flag) = 0;
  virtual CK_RV ReadSm2PublicKey(uint8_t keyIndex, unsigned char* point, CK_ULONG* pointLength,
                                 CK_ULONG unused, CK_ULONG* secondLength) = 0;
  virtual CK_RV GetMechanismList(CK_MECHANISM_TYPE* types, CK_ULONG* count) = 0;
  virtual CK_RV GetMechanismInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info) = 0;
  virtual CK_RV GetModel(char* out) = 0;
  virtual CK_RV ReadDeviceInfoBlock(unsigned char version[2], unsigned char* block,
                                    CK_ULONG room) = 0;
  virtual CK_RV Open() = 0;
  virtual CK_RV InitMechanisms() = 0;
  virtual CK_RV Close() = 0;
  virtual CK_RV GetDeviceId(unsigned char deviceId[4]) = 0;
  virtual CK_RV ReadDeviceInfoRaw(unsigned char* out, CK_ULONG* length) = 0;
  virtual CK_FLAGS GetTokenFlags();
  virtual CK_RV Ssf33EcbCrypt(uint8_t algorithm, const unsigned char* key, CK_ULONG keyLength,
                              const unsigned char* in, unsigned char* out, CK_ULONG length,
                              uint8_t direction, uint8_t extra) = 0;
  virtual CK_RV Ssf33CbcEncrypt(uint8_t algorithm, const unsigned char* key, CK_ULONG keyLength,
                                unsigned char iv[16], const unsigned char* in, unsigned char* out,
                                CK_ULONG length) = 0;
  virtual CK_RV Ssf33CbcDecrypt(uint8_t algorithm, const unsigned char* key, CK_ULONG keyLength,
                                unsigned char iv[16], const unsigned char* in, unsigned char* out,
                                CK_ULONG length) = 0;
  virtual CK_RV Scb2EcbCrypt(uint8_t algorithm, const unsigned char* key, CK_ULONG keyLength,
                             const unsigned char* in, unsigned char* out, CK_ULONG length,
                             uint8_t direction, uint8_t extra) = 0;
  virtual CK_RV Scb2CbcEncrypt(uint8_t algorithm, const unsigned char* key, CK_ULONG keyLength,
                               unsigned char iv[16], const unsigned char* in, unsigned char* out,
                               CK_ULONG length) = 0;
  virtual CK_RV Scb2CbcDecrypt(uint8_t algorithm, const unsigned char* key, CK_ULONG keyLength,
                               unsigned char iv[16], const unsigned char* in, unsigned char* out,
                               CK_ULONG length) = 0;
  virtual CK_RV Reserved42() = 0;
  virtual CK_RV ReadBinary(uint16_t fileId, unsigned char* out, CK_ULONG offset,
                           CK_ULONG length) = 0;
  virtual CK_RV UpdateBinary(uint16_t fileId, CK_ULONG offset, const unsigned char* data,
                             CK_ULONG length) = 0;
  virtual CK_RV SelectFileWithSize(uint16_t fileId, CK_ULONG* size) = 0;
  virtual CK_RV SelectFile(uint16_t fileId) = 0;
  virtual CK_RV Reserved47() = 0;
  virtual CK_RV EraseToken(const unsigned char* value, CK_ULONG length) = 0;
  virtual CK_RV Reserved49() = 0;
  virtual CK_RV WriteVendorData(const unsigned char b[2], const unsigned char* data,
                                uint8_t length) = 0;
  virtual uint16_t GetFileIdForKind(CK_ULONG kind) = 0;
  virtual CK_RV CheckStoreKind(CK_ULONG) { return CKR_OK; }
  virtual CK_RV TransmitRaw(const unsigned char* command, CK_ULONG length, unsigned char* answer,
                            CK_ULONG* answerLength, uint8_t mode, const unsigned char* key,
                            CK_ULONG keyLength);
  virtual CK_RV GetDeviceInfo(DeviceInfoRecord* out);
  virtual CK_RV EraseWithDigest(const unsigned char* data, CK_ULONG length);
  virtual CK_RV GetPinRetries(CK_ULONG userType, CK_ULONG* tries);
  virtual CK_RV PollConfirmStatus(unsigned char status[3]);
  virtual CK_RV Ssf33CbcCrypt(uint8_t algorithm, const unsigned char* key, CK_ULONG keyLength,
                              const unsigned char* in, unsigned char* out, CK_ULONG length,
                              uint8_t direction) = 0;
  virtual CK_RV Ssf33CryptWithKey(uint8_t algorithm, CK_MECHANISM_TYPE mechanism,
                                  const unsigned char* key, CK_ULONG keyLength,
                                  const unsigned char* in, unsigned char* out, CK_ULONG length,
                                  uint8_t direction, uint8_t extra) = 0;
  virtual CK_RV Scb2CbcCrypt(uint8_t algorithm, const unsigned char* key, CK_ULONG keyLength,
                             const unsigned char* in, unsigned char* out, CK_ULONG length,
                             uint8_t direction) = 0;
  virtual CK_RV Scb2CryptWithKey(uint8_t algorithm, CK_MECHANISM_TYPE mechanism,
                                 const unsigned char* key, CK_ULONG keyLength,
                                 const unsigned char* in, unsigned char* out, CK_ULONG length,
                                 uint8_t direction, uint8_t extra) = 0;
  virtual CK_RV ImportSymmetricKey(CK_ULONG unused, uint8_t algorithm, const unsigned char* key,
                                   CK_ULONG keyLength) = 0;
  virtual CK_RV SymmetricCrypt(uint8_t keyReference, CK_MECHANISM_TYPE mechanism,
                               const unsigned char* keyAndData, unsigned char* out,
                               CK_ULONG totalLength, uint8_t direction) = 0;
  virtual CK_RV ReadPinCounter(uint8_t index, unsigned char* counter) = 0;
  // Serialises and sends one command; answers the token's status word or a
  // pseudo status word. *answerLength: room on entry, data length on return.
  virtual uint16_t Transmit(const ApduCommand& command, unsigned char* answer,
                            CK_ULONG* answerLength, const unsigned char* key, CK_ULONG keyLength,
                            uint8_t mode, uint32_t timeoutMs) = 0;
  virtual void OnLocked(CUsbInterface*) {}
  virtual void OnUnlocking(CUsbInterface*) {}
  // The most bytes one UpdateBinary writes with a single command, which the
  // token takes whole or not at all; 0 when unknown.
  virtual CK_ULONG GetWholeWriteSize() { return 0; }

  // True when the token performs the mechanism itself (CKF_HW).
  bool IsMechanismInHardware(CK_MECHANISM_TYPE type) const;

  // What the transport works with.
  const std::string& DevicePath() const { return devicePath; }
  CProcessMutex& TokenLock() { return tokenLock; }
  CUsbInterface* UsbInterface() { return usbInterface.get(); }
  void SetUsbInterface(std::unique_ptr<CUsbInterface> open) { usbInterface = std::move(open); }
  void ReleaseUsbInterface();
  // The plugging of the device this token object speaks to: set by the
  // slot from what the watch of the bus saw, else learnt from the device
  // found. A device at the path that is another plugging is never used.
  const PluggingId& Plugging() const { return plugging; }
  void SetPlugging(const PluggingId& identity) { plugging = identity; }

 protected:
  CTokenOwner* owner;
  CK_TOKEN_INFO tokenInfo;
  // The PIN of the last verification the token accepted, in secret
  // memory; wiped by ForgetCachedPin and when the device goes.
  CSecretBlock cachedPin{16};
  std::string devicePath;  // the location id as "%08lx"
  PluggingId plugging;
  uint16_t version;
  std::map<CK_MECHANISM_TYPE, CK_MECHANISM_INFO> mechanisms;
  uint8_t keySlotCount;
  CProcessMutex tokenLock;
  // Null while closed.
  std::unique_ptr<CUsbInterface> usbInterface;
};

// MD5 of the data with every 0xFF byte turned into 0xFE; empty for null data
// and when the hash could not be made.
std::vector<unsigned char> DigestPinValue(const unsigned char* data, CK_ULONG length);

// Releases the device lock at the end of a scope when it holds a device.
using TokenLockGuard = UnlockHolder<CTokenBase>;

#endif
