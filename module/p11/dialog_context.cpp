#include "dialog_context.h"

#include <atomic>

namespace {
std::atomic<PressConfirmFunction> g_pressConfirm{nullptr};
std::atomic<VerifyPinFunction> g_verifyPin{nullptr};
}

PinDialogContext::PinDialogContext(CK_SLOT_ID slotId, CTokenBase* device_)
    : statusBuffer(new unsigned char[3]()),
      statusWord(kConfirmStatusInitial),
      device(device_),
      windowKey(slotId),
      languageId(0),
      result(CKR_OK),
      pinBuffer(new unsigned char[kDialogPinBufferSize]),
      oldPinBuffer(new unsigned char[kDialogPinBufferSize]),
      newPinBuffer(new unsigned char[kDialogPinBufferSize]),
      pinLength(0),
      setPinLength(0),
      confirmationsNeeded(0) {}

PinDialogContext::~PinDialogContext() {
  delete[] statusBuffer;
  delete[] pinBuffer;
  delete[] oldPinBuffer;
  delete[] newPinBuffer;
}

void SetPressConfirmBridge(PressConfirmFunction bridge) { g_pressConfirm.store(bridge); }

CK_RV PressConfirm(PinDialogContext* context, const char* text, CK_ULONG languageId,
                   uint16_t* statusWord) {
  PressConfirmFunction bridge = g_pressConfirm.load();
  if (bridge == nullptr || context == nullptr || statusWord == nullptr) return CKR_FUNCTION_FAILED;
  return bridge(context, text, languageId, statusWord);
}

void SetVerifyPinBridge(VerifyPinFunction bridge) { g_verifyPin.store(bridge); }

CK_RV VerifyPinByDialog(PinDialogContext* context, CK_ULONG languageId) {
  VerifyPinFunction bridge = g_verifyPin.load();
  if (bridge == nullptr || context == nullptr) return CKR_FUNCTION_FAILED;
  return bridge(context, languageId);
}
