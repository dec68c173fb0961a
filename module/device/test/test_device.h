// A device for tests: the real device class with every operation that is
// still to come answering "not supported", and hooks to put the channel and
// the mechanism table into a known state.
#ifndef VO_DEVICE_TEST_TEST_DEVICE_H
#define VO_DEVICE_TEST_TEST_DEVICE_H

#include <cstring>

#include "t4k_device.h"

class CTestDevice : public CTokent4kRUDO {
 public:
  using CTokent4kRUDO::CTokent4kRUDO;

  void SetChannelKey(const unsigned char key[8]) {
    memcpy(channelKey, key, 8);
    channelOn = true;
  }
  const unsigned char* ChannelKey() const { return channelKey; }
  void SetVersion(uint16_t value) { version = value; }
  CK_ULONG DialogLanguageNow() const { return dialogLanguage; }
  void AddMechanism(CK_MECHANISM_TYPE type, CK_FLAGS flags) {
    CK_MECHANISM_INFO info = {0, 0, flags};
    mechanisms[type] = info;
  }

#define VO_NOT_HERE \
  { return CKR_FUNCTION_NOT_SUPPORTED; }
  CK_RV VerifyPin(bool, uint64_t, const unsigned char*, CK_ULONG, uint16_t*) override VO_NOT_HERE;
  CK_RV InitPin(std::vector<unsigned char>*, const unsigned char*, CK_ULONG) override VO_NOT_HERE;
  CK_RV ChangePin(uint64_t, const unsigned char*, CK_ULONG, const unsigned char*, CK_ULONG,
                  uint16_t*) override VO_NOT_HERE;
  CK_RV GetPinInfo(PinInfoRecord*) override VO_NOT_HERE;
  uint8_t GetKeyCapacity(CK_ULONG) override { return 0; }
  uint8_t CountKeySlots() override { return 0; }
  CK_RV GenerateKeyPair(uint8_t, uint8_t, CK_ULONG, const unsigned char*, CK_ULONG,
                        unsigned char*, CK_ULONG*) override VO_NOT_HERE;
  CK_RV WriteRsaPublicKey(uint8_t, const unsigned char*, CK_ULONG, const unsigned char*,
                          CK_ULONG) override VO_NOT_HERE;
  CK_RV WriteRsaPrivateKey(uint8_t, const unsigned char*, CK_ULONG, CK_ULONG,
                           const unsigned char*, const unsigned char*, const unsigned char*,
                           const unsigned char*, const unsigned char*, const unsigned char*,
                           const unsigned char*) override VO_NOT_HERE;
  CK_RV Sign(const CK_MECHANISM*, uint8_t, CK_ULONG, const unsigned char*, CK_ULONG,
             unsigned char*, CK_ULONG*, bool) override VO_NOT_HERE;
  CK_RV Decrypt(uint8_t, const unsigned char*, CK_ULONG, unsigned char*,
                CK_ULONG*) override VO_NOT_HERE;
  CK_RV ReadRsaPublicKey(uint8_t, unsigned char*, CK_ULONG*, unsigned char*, CK_ULONG*,
                         uint8_t) override VO_NOT_HERE;
  CK_RV ReadSm2PublicKey(uint8_t, unsigned char*, CK_ULONG*, CK_ULONG,
                         CK_ULONG*) override VO_NOT_HERE;
  CK_RV Ssf33EcbCrypt(uint8_t, const unsigned char*, CK_ULONG, const unsigned char*,
                      unsigned char*, CK_ULONG, uint8_t, uint8_t) override VO_NOT_HERE;
  CK_RV Ssf33CbcEncrypt(uint8_t, const unsigned char*, CK_ULONG, unsigned char*,
                        const unsigned char*, unsigned char*, CK_ULONG) override VO_NOT_HERE;
  CK_RV Ssf33CbcDecrypt(uint8_t, const unsigned char*, CK_ULONG, unsigned char*,
                        const unsigned char*, unsigned char*, CK_ULONG) override VO_NOT_HERE;
  CK_RV Scb2EcbCrypt(uint8_t, const unsigned char*, CK_ULONG, const unsigned char*,
                     unsigned char*, CK_ULONG, uint8_t, uint8_t) override VO_NOT_HERE;
  CK_RV Scb2CbcEncrypt(uint8_t, const unsigned char*, CK_ULONG, unsigned char*,
                       const unsigned char*, unsigned char*, CK_ULONG) override VO_NOT_HERE;
  CK_RV Scb2CbcDecrypt(uint8_t, const unsigned char*, CK_ULONG, unsigned char*,
                       const unsigned char*, unsigned char*, CK_ULONG) override VO_NOT_HERE;
  CK_RV Ssf33CbcCrypt(uint8_t, const unsigned char*, CK_ULONG, const unsigned char*,
                      unsigned char*, CK_ULONG, uint8_t) override VO_NOT_HERE;
  CK_RV Ssf33CryptWithKey(uint8_t, CK_MECHANISM_TYPE, const unsigned char*, CK_ULONG,
                          const unsigned char*, unsigned char*, CK_ULONG, uint8_t,
                          uint8_t) override VO_NOT_HERE;
  CK_RV Scb2CbcCrypt(uint8_t, const unsigned char*, CK_ULONG, const unsigned char*,
                     unsigned char*, CK_ULONG, uint8_t) override VO_NOT_HERE;
  CK_RV Scb2CryptWithKey(uint8_t, CK_MECHANISM_TYPE, const unsigned char*, CK_ULONG,
                         const unsigned char*, unsigned char*, CK_ULONG, uint8_t,
                         uint8_t) override VO_NOT_HERE;
  CK_RV ImportSymmetricKey(CK_ULONG, uint8_t, const unsigned char*, CK_ULONG) override VO_NOT_HERE;
  CK_RV SymmetricCrypt(uint8_t, CK_MECHANISM_TYPE, const unsigned char*, unsigned char*, CK_ULONG,
                       uint8_t) override VO_NOT_HERE;
  CK_RV ReadPinCounter(uint8_t, unsigned char*) override VO_NOT_HERE;
#undef VO_NOT_HERE
};

#endif
