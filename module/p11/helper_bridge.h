// The second way of asking the user for the PIN, besides the dialog
// framework: an outside helper program, started with the slot id and a
// status code, answers through the slot's FIFO. The module deciphers each
// answer, verifies the PIN on the token and logs the user in, and starts
// the program again with the tries left after a wrong PIN or with a locked
// code after a locked one.
#ifndef VO_P11_HELPER_BRIDGE_H
#define VO_P11_HELPER_BRIDGE_H

#include <stddef.h>
#include <stdint.h>

#include <memory>

#include "des.h"
#include "vo_cryptoki.h"

struct HelperLaunch;

// One per PIN loop, on the caller's stack.
class HelperPinBridge {
 public:
  explicit HelperPinBridge(CK_SLOT_ID slotId);
  // Prints "close UI".
  ~HelperPinBridge();
  HelperPinBridge(const HelperPinBridge&) = delete;
  HelperPinBridge& operator=(const HelperPinBridge&) = delete;

  CK_SLOT_ID GetSlotId() const { return slotId_; }

 private:
  friend CK_RV VerifyPinByHelperApp(HelperPinBridge* bridge, void* unused);
  friend int LaunchHelperApp(HelperPinBridge* bridge, int launchCode);
  friend void DecryptHelperMessage(HelperPinBridge* bridge, const unsigned char* in,
                                   unsigned char* out, size_t count);

  CDesKeySchedule des_;
  CK_SLOT_ID slotId_;
  // The second argument of the next launch.
  int32_t statusCode_;
  // The program started last, watched for an end without an answer.
  std::shared_ptr<HelperLaunch> launch_;
};

// The PIN loop: starts the program and reads its answers until a PIN was
// verified (0), the user cancelled (0x81000801) or the PIN is locked
// (CKR_PIN_LOCKED). A FIFO that cannot be made or opened or is not this
// user's alone, a program that ended without answering and a verification
// that failed for another reason end it with that error. The FIFO it made
// goes when it ends. Takes the slot lock for each verification only.
CK_RV VerifyPinByHelperApp(HelperPinBridge* bridge, void* unused);

// One verification of the PIN as the user; after a rejected PIN *status is
// the code for the next launch and the result CKR_PIN_INCORRECT, or
// CKR_PIN_LOCKED with a locked code.
CK_RV VerifyHelperPin(HelperPinBridge* bridge, const char* pin, CK_ULONG length, int* status);

// Launch code 2052 starts the program (slot id, the bridge's status code)
// on a launcher thread of its own and answers the thread-creation result;
// any other code starts nothing and answers the code minus 2056.
int LaunchHelperApp(HelperPinBridge* bridge, int launchCode);

// Deciphers count / 8 whole blocks from in to out; out holds that many.
void DecryptHelperMessage(HelperPinBridge* bridge, const unsigned char* in, unsigned char* out,
                          size_t count);

#endif
