// What the device asks of the slot that owns it. The slot layer implements
// this narrow interface; the device never reaches further up.
#ifndef VO_DEVICE_TOKEN_OWNER_H
#define VO_DEVICE_TOKEN_OWNER_H

#include <cstdint>

#include "vo_cryptoki.h"

// The context of the PIN and press-to-confirm windows; the slot layer
// defines it.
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
};

#endif
