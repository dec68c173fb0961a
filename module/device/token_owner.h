// What the device asks of the slot that owns it. The slot layer implements
// this narrow interface; the device never reaches further up.
#ifndef VO_DEVICE_TOKEN_OWNER_H
#define VO_DEVICE_TOKEN_OWNER_H

#include <cstdint>

#include "vo_cryptoki.h"

class CTokenBase;
// The context of the PIN and press-to-confirm windows; the slot layer
// defines it, the device only hands it back.
class PinDialogContext;

class CTokenOwner {
 public:
  virtual ~CTokenOwner() = default;
  virtual CK_SLOT_ID GetSlotId() const = 0;
  // Selects the known token applications in turn: 0x30000, 0x20000 or
  // 0x10000 for the first one found, 0 for none.
  virtual CK_ULONG DetectFileSystem(CK_ULONG kind) = 0;
  // The press-to-confirm wait while the token waits for its button. It
  // stores the status word of the confirmed operation in *statusWord.
  virtual CK_RV PressConfirm(PinDialogContext* context, const char* text, CK_ULONG languageId,
                             uint16_t* statusWord) = 0;
  // The number of key places that the slot's store records in the token
  // header; 0 when the slot has no store.
  virtual uint8_t GetStoreKeyCapacity() = 0;
  // The device keeps one dialog context for its whole life: made with the
  // slot's id and the device when the device is built, freed with it.
  virtual PinDialogContext* CreateDialogContext(CTokenBase* device) = 0;
  virtual void DestroyDialogContext(PinDialogContext* context) = 0;
  // SM3 of the data, for SM2 signatures whose hash is made on the host: the
  // SM3 code lives with the digest objects above this layer. False when the
  // slot cannot compute it.
  virtual bool DigestSm3(const unsigned char* /*data*/, CK_ULONG /*length*/,
                         unsigned char /*out*/[32]) {
    return false;
  }
};

#endif
