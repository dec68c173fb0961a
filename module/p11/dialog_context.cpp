#include "dialog_context.h"

#include "byte_helpers.h"

PinDialogContext::PinDialogContext(CK_SLOT_ID slotId, CTokenBase* device_)
    : statusBuffer(new unsigned char[kConfirmStatusSize]()),
      statusWord(kConfirmStatusInitial),
      device(device_),
      windowKey(slotId),
      languageId(0),
      result(kDialogNotAnswered),
      pinBuffer(new unsigned char[kDialogPinBufferSize]()),
      oldPinBuffer(new unsigned char[kDialogPinBufferSize]()),
      newPinBuffer(new unsigned char[kDialogPinBufferSize]()),
      pinLength(0),
      setPinLength(0),
      confirmationsNeeded(0),
      pollStop(false) {}

PinDialogContext::~PinDialogContext() {
  SecureZero(pinBuffer, kDialogPinBufferSize);
  SecureZero(oldPinBuffer, kDialogPinBufferSize);
  SecureZero(newPinBuffer, kDialogPinBufferSize);
  delete[] statusBuffer;
  delete[] pinBuffer;
  delete[] oldPinBuffer;
  delete[] newPinBuffer;
}
