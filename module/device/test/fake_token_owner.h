// A slot for the device tests: answers the file-system probe from a field
// or, like the slot layer, by selecting the known applications in turn on
// the device; records the press-to-confirm waits and answers them as told,
// or asks the token about its button until the token ends the wait.
#ifndef VO_DEVICE_TEST_FAKE_TOKEN_OWNER_H
#define VO_DEVICE_TEST_FAKE_TOKEN_OWNER_H

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "t4k_device.h"
#include "token_owner.h"

// The slot layer defines the real context; the device only hands it back.
class PinDialogContext {
 public:
  explicit PinDialogContext(CTokenBase* device_) : device(device_) {}
  CTokenBase* device;
};

class FakeTokenOwner : public CTokenOwner {
 public:
  struct Confirmation {
    PinDialogContext* context;
    std::string text;
    CK_ULONG languageId;
  };

  // Non-zero: DetectFileSystem answers it without asking the device.
  CK_ULONG fileSystem = 0x20000;
  // Set: DetectFileSystem selects the applications on this device.
  CTokent4kRUDO* probedDevice = nullptr;
  CK_ULONG lastKind = 0;

  CK_RV confirmResult = CKR_OK;
  uint16_t confirmStatusWord = 0x9000;
  std::vector<Confirmation> confirmations;
  int contextsMade = 0;
  int contextsFreed = 0;

  CK_SLOT_ID GetSlotId() const override { return 3; }

  CK_ULONG DetectFileSystem(CK_ULONG kind) override {
    lastKind = kind;
    if (probedDevice == nullptr) return fileSystem;
    static const unsigned char kPkcs15[16] = {0xA0, 0x00, 0x00, 0x00, 0x63, 'P', 'K', 'C',
                                              'S',  '-',  '1',  '5',  0,    0,   0,   0};
    static const unsigned char kThird[16] = {0xA0, 0x00, 0x00, 0x00, 0x03, 0x86, 0x98, 0x07, 0x03};
    if (probedDevice->SelectApplication(kPkcs15, 16) == CKR_OK) return 0x30000;
    if (probedDevice->SelectApplication(kVendorApplicationName, 16) == CKR_OK) return 0x20000;
    if (probedDevice->SelectApplication(kThird, 16) == CKR_OK) return 0x10000;
    return 0;
  }

  // Set: the wait polls the device's button from a thread of its own, as
  // the slot's poll thread does, while the calling thread waits. onWaiting
  // runs once, on that thread, after the first poll that found the token
  // still waiting (a test presses, cancels or unplugs there).
  bool pollButton = false;
  std::function<void()> onWaiting;
  int polls = 0;

  CK_RV PressConfirm(PinDialogContext* context, const char* text, CK_ULONG languageId,
                     uint16_t* statusWord) override {
    confirmations.push_back({context, text, languageId});
    if (!pollButton) {
      *statusWord = confirmStatusWord;
      return confirmResult;
    }
    // As the slot's bridge does: the context's status word, 9000 until a
    // confirmation brings the token's, goes back whatever ended the wait.
    uint16_t contextStatus = 0x9000;
    CK_RV result = CKR_FUNCTION_FAILED;
    std::thread poller([&] { result = PollUntilTheWaitEnds(context->device, &contextStatus); });
    poller.join();
    *statusWord = contextStatus;
    return result;
  }

  uint8_t keyCapacity = 8;
  uint8_t GetStoreKeyCapacity() override { return keyCapacity; }

  // The SM3 the slot computes for SM2 signatures: a recognisable stand-in
  // value, with the data it was asked for.
  std::vector<std::vector<unsigned char>> sm3Inputs;
  bool DigestSm3(const unsigned char* data, CK_ULONG length, unsigned char out[32]) override {
    sm3Inputs.emplace_back(data, data + length);
    for (int i = 0; i < 32; ++i) out[i] = static_cast<unsigned char>(0xA0 + i);
    return true;
  }

  CK_RV PollUntilTheWaitEnds(CTokenBase* device, uint16_t* statusWord) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      unsigned char status[3] = {0, 0, 0};
      ++polls;
      CK_RV rv = device->PollConfirmStatus(status);
      if (rv != CKR_OK) return rv;
      if (status[0] & 0x01) {
        *statusWord = static_cast<uint16_t>(status[1] << 8 | status[2]);
        return CKR_OK;
      }
      if (status[0] & 0x08) return CKR_CANCEL;
      if (status[0] & 0x04) return CKR_VO_CONFIRM_TIMEOUT;
      if (status[0] & 0x02) return CKR_PIN_INCORRECT;
      if (onWaiting) {
        std::function<void()> hook = std::move(onWaiting);
        onWaiting = nullptr;
        hook();
      } else {
        std::this_thread::yield();
      }
    }
    return CKR_FUNCTION_FAILED;
  }

  PinDialogContext* CreateDialogContext(CTokenBase* device) override {
    ++contextsMade;
    return new PinDialogContext(device);
  }
  void DestroyDialogContext(PinDialogContext* context) override {
    ++contextsFreed;
    delete context;
  }
};

#endif
