/*
 * Sets up a dialog's record, with its PIN buffers in one block and a separate status buffer freed
 * at the end.
 */
#include "dialog_context.h"


// pinMemory_ is declared first, so it exists when the pointers take offsets 0, 31 and 62.
PinDialogContext::PinDialogContext(CK_SLOT_ID slotId, CTokenBase* device_)
    : pinMemory_(3 * kDialogPinBufferSize),
      statusBuffer(new unsigned char[kConfirmStatusSize]()),
      statusWord(kConfirmStatusInitial),
      device(device_),
      windowKey(slotId),
      languageId(0),
      result(kDialogNotAnswered),
      pinBuffer(pinMemory_.Data()),
      oldPinBuffer(pinMemory_.Data() + kDialogPinBufferSize),
      newPinBuffer(pinMemory_.Data() + 2 * kDialogPinBufferSize),
      pinLength(0),
      setPinLength(0),
      confirmationsNeeded(0),
      pollStop(false) {}

PinDialogContext::~PinDialogContext() { delete[] statusBuffer; }
