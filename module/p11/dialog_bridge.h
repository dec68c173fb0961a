// The module's side of the dialog framework's windows: the verify-PIN
// window of C_Login, the change-PIN window of the vendor table, and the
// press-the-button window the device shows while the token waits for its
// button, with the poll thread that asks the token when the wait is over.
//
// The PIN callbacks run on the thread that opened the window, which holds
// the slot and device locks; the poll thread talks to the token without
// the device lock.
#ifndef VO_P11_DIALOG_BRIDGE_H
#define VO_P11_DIALOG_BRIDGE_H

#include <cstdint>

#include "dialog_context.h"
#include "ext_ui.h"
#include "vo_cryptoki.h"

// What the dialog framework answers for a window the user cancelled.
constexpr int64_t kFrameworkCancelled = 15;
// How long the poll thread waits between two questions to the token.
constexpr uint32_t kConfirmPollIntervalMs = 2500;

// The framework's functions the bridge calls: the framework library's
// exports, or a scripted framework in tests.
struct DialogFramework {
  decltype(&FrmVerifyPin) verifyPin;
  decltype(&FrmChangeUPin) changeUPin;
  decltype(&FrmPressConfirm) pressConfirm;
  decltype(&FrmAlert) alert;
  decltype(&FrmCloseWindow) closeWindow;
};

// Puts a scripted framework in the library's place; null brings the
// library back. The framework must outlive its use.
void SetDialogFrameworkForTests(const DialogFramework* framework);

// The user types the user PIN in the verify-PIN window until it was
// verified on the device: 0; CKR_CANCEL when the user cancelled; else the
// device's last answer.
CK_RV VerifyPinByDialog(PinDialogContext* context, CK_ULONG languageId);
// The same for the change-PIN window, which changes the user PIN.
CK_RV ChangePinByDialog(PinDialogContext* context, CK_ULONG languageId);

// The framework's callbacks: verify or change the PIN on the context's
// device, then close the window or show the wrong-PIN or locked alert.
int64_t OnPinEntered(void* context, unsigned char* pin, uint64_t length);
int64_t OnPinChangeEntered(void* context, unsigned char* oldPin, unsigned char* newPin);

// Shows the press-the-button window while the poll thread asks the token
// about its button, and answers how the wait ended, with the confirmed
// command's status word in *statusWord.
CK_RV PressConfirm(PinDialogContext* context, const char* text, CK_ULONG languageId,
                   uint16_t* statusWord);
// The poll thread's body.
void ConfirmPollThread(PinDialogContext* context);

// The language the device's windows are shown in.
CK_ULONG DialogLanguageOf(CTokenBase* device);

#endif
