// The record that travels with every window the module asks the dialog
// framework for: the device the PIN callbacks and the press-the-button
// poll talk to, the window key, the result they leave, and the PIN buffers
// the framework writes into.
#ifndef VO_P11_DIALOG_CONTEXT_H
#define VO_P11_DIALOG_CONTEXT_H

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "secret_memory.h"
#include "vo_cryptoki.h"

class CTokenBase;

constexpr size_t kDialogPinBufferSize = 31;
constexpr size_t kConfirmStatusSize = 3;
constexpr uint16_t kConfirmStatusInitial = 0x9000;
// What a dialog answers until a callback or the poll thread has said
// otherwise: a window that ended without either verified nothing.
constexpr CK_RV kDialogNotAnswered = CKR_FUNCTION_FAILED;

class PinDialogContext {
 public:
  PinDialogContext(CK_SLOT_ID slotId, CTokenBase* device);
  // The PIN buffers are wiped when it goes.
  ~PinDialogContext();
  PinDialogContext(const PinDialogContext&) = delete;
  PinDialogContext& operator=(const PinDialogContext&) = delete;

 private:
  // The three PIN buffers, in memory kept out of core dumps.
  CSecretBlock pinMemory_;

 public:
  // Flags byte, then the status word's high and low byte, as the token's
  // confirmation poll last answered.
  unsigned char* statusBuffer;
  uint16_t statusWord;
  CTokenBase* device;
  // The slot id, or 1 once a press-the-button window was opened; the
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

  // Ends the press-the-button poll: set under pollMutex, with pollWake
  // cutting its sleep short.
  std::mutex pollMutex;
  std::condition_variable pollWake;
  bool pollStop;
};

#endif
