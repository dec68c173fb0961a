// A slot for the device tests: answers the file-system probe from a field
// or, like the slot layer, by selecting the known applications in turn on
// the device; records the press-to-confirm waits and answers them as told.
#ifndef VO_DEVICE_TEST_FAKE_TOKEN_OWNER_H
#define VO_DEVICE_TEST_FAKE_TOKEN_OWNER_H

#include <string>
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

  CK_RV PressConfirm(PinDialogContext* context, const char* text, CK_ULONG languageId,
                     uint16_t* statusWord) override {
    confirmations.push_back({context, text, languageId});
    *statusWord = confirmStatusWord;
    return confirmResult;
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
