// The record that travels with every window the module asks the dialog
// framework for, and the seam through which the press-the-button wait
// reaches the dialog bridge.
#ifndef VO_P11_DIALOG_CONTEXT_H
#define VO_P11_DIALOG_CONTEXT_H

#include <cstdint>

#include "vo_cryptoki.h"

class CTokenBase;

constexpr size_t kDialogPinBufferSize = 31;
constexpr uint16_t kConfirmStatusInitial = 0x9000;

class PinDialogContext {
 public:
  PinDialogContext(CK_SLOT_ID slotId, CTokenBase* device);
  ~PinDialogContext();
  PinDialogContext(const PinDialogContext&) = delete;
  PinDialogContext& operator=(const PinDialogContext&) = delete;

  // Flags byte, then the status word's high and low byte, as the token's
  // confirmation poll last answered.
  unsigned char* statusBuffer;
  uint16_t statusWord;
  CTokenBase* device;
  // The slot id, or 1 while a press-the-button window is open; the
  // framework sees its low 32 bits.
  uint64_t windowKey;
  uint64_t languageId;
  CK_RV result;
  unsigned char* pinBuffer;
  unsigned char* oldPinBuffer;
  unsigned char* newPinBuffer;
  uint64_t pinLength;
  uint64_t setPinLength;
  uint64_t confirmationsNeeded;
};

// What the device calls when the token waits for its button: shows the
// press-the-button window and answers how the wait ended, with the status
// word of the confirmed command in *statusWord.
using PressConfirmFunction = CK_RV (*)(PinDialogContext* context, const char* text,
                                       CK_ULONG languageId, uint16_t* statusWord);

// Installs the dialog bridge's wait; null removes it. Without one every
// wait fails with CKR_FUNCTION_FAILED, the token's command with it.
void SetPressConfirmBridge(PressConfirmFunction bridge);
CK_RV PressConfirm(PinDialogContext* context, const char* text, CK_ULONG languageId,
                   uint16_t* statusWord);

// What C_Login calls to have the user type the user PIN in the verify-PIN
// window: 0 once a typed PIN was verified on the device, CKR_CANCEL when the
// user cancelled, otherwise the device's last error.
using VerifyPinFunction = CK_RV (*)(PinDialogContext* context, CK_ULONG languageId);

// Installs the dialog bridge's verify-PIN window; null removes it. Without
// one no window can be shown and every request answers CKR_FUNCTION_FAILED.
void SetVerifyPinBridge(VerifyPinFunction bridge);
CK_RV VerifyPinByDialog(PinDialogContext* context, CK_ULONG languageId);

#endif
