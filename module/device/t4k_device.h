// The token's device class. This part carries the command channel and the
// way every command travels: serialised, enciphered and sent over USB.
#ifndef VO_DEVICE_T4K_DEVICE_H
#define VO_DEVICE_T4K_DEVICE_H

#include <string>

#include "token_base.h"

class CTokent4kRUDO : public CTokenBase {
 public:
  CTokent4kRUDO(CTokenOwner* owner, const std::string& devicePath);
  ~CTokent4kRUDO() override;

  CK_RV Close() override;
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

 protected:
  friend CK_RV SetupChannel(CTokent4kRUDO& device);
  friend bool WrapCommand(CTokent4kRUDO& device, const unsigned char* command, size_t length,
                          unsigned char* out, size_t* outLength);
  friend bool UnwrapResponse(CTokent4kRUDO& device, const unsigned char* answer, size_t length,
                             unsigned char* out, size_t* outLength);
  friend bool CheckVersion(CTokent4kRUDO& device);

  bool channelOn;
  unsigned char channelKey[8];
  bool rsaWrappedPin;
};

#endif
