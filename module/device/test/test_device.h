// A device for tests: the real device class with hooks to put the channel,
// the version and the mechanism table into a known state.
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
  const RsaPublicKeyBytes& TransportKeyNow() const { return transportKey; }
  const unsigned char* CachedPinNow() const { return cachedPin.Data(); }
  void SetTokenFlags(CK_FLAGS flags) { tokenInfo.flags = flags; }
  void AddMechanism(CK_MECHANISM_TYPE type, CK_FLAGS flags) {
    CK_MECHANISM_INFO info = {0, 0, flags};
    mechanisms[type] = info;
  }
};

#endif
