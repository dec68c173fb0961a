// A store over an in-memory token in a private IPC namespace, with the slot
// and environment its objects find.
#ifndef VO_OBJECTS_TEST_STORE_FIXTURE_H
#define VO_OBJECTS_TEST_STORE_FIXTURE_H

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "cert_object.h"
#include "data_objects.h"
#include "ipc_sandbox.h"
#include "object_fakes.h"
#include "rsa_key_objects.h"
#include "store_fakes.h"
#include "token_image.h"

inline std::string TextOf(const CP11ObjBase* object, CK_ATTRIBUTE_TYPE type) {
  if (object == nullptr) return "<none>";
  Bytes value = ValueOf(*object, type);
  return std::string(value.begin(), value.end());
}

inline std::string RecordText(const Bytes& record, uint32_t type) {
  Bytes value;
  if (!RecordValue(record, type, &value)) return "<none>";
  return std::string(value.begin(), value.end());
}

class MemoryStoreTest : public ::testing::Test {
 protected:
  static constexpr CK_SLOT_ID kSlotId = 1;

  MemoryStoreTest() : slot_(kSlotId) {
    environment_.Add(&slot_);
    slot_.token = &device_;
    device_.SetPlugging("sim:00000000000000a1");
  }

  void Install(const TokenImage& image) {
    device_.files[0xA001] = image.header;
    device_.files[0xA002] = image.publicArea;
    device_.files[0xA003] = image.privateArea;
  }
  TokenImage Image() {
    TokenImage image;
    image.header = device_.files[0xA001];
    image.publicArea = device_.files[0xA002];
    image.privateArea = device_.files[0xA003];
    return image;
  }

  // A store mounted on the device and the slot's objects loaded, the
  // private ones too when logged in.
  void Open(bool loggedIn = false) {
    store_.reset(new CBuddyStore(&device_, &slot_, true));
    slot_.store = store_.get();
    ASSERT_EQ(CKR_OK, store_->Mount());
    slot_.userLoggedIn = loggedIn;
    if (loggedIn) {
      ASSERT_EQ(CKR_OK, store_->Reload(false));
    }
    ASSERT_EQ(CKR_OK, store_->LoadObjects());
  }
  // The token read afresh, as after it was pulled out and put back.
  void Reopen(bool loggedIn = false) {
    if (store_) store_->ReleaseCaches();
    store_.reset();
    slot_.store = nullptr;
    slot_.Clear();
    device_.unplugged = false;
    device_.unplugAtWrite = 0;
    device_.failWriteAt = 0;
    Open(loggedIn);
  }
  std::unique_ptr<CP11ObjBase> NewCertificate(const Bytes& der, const std::string& label) {
    std::unique_ptr<CP11Obj_Cert> cert(new CP11Obj_Cert(kSlotId));
    TemplateBuilder entries;
    entries.Bool(CKA_TOKEN, true).Text(CKA_LABEL, label).Bytes(CKA_VALUE, der);
    EXPECT_EQ(CKR_OK, cert->ApplyDefaultTemplate());
    EXPECT_EQ(CKR_OK, cert->CreateFromTemplate(entries.data(), entries.size()));
    return std::unique_ptr<CP11ObjBase>(cert.release());
  }
  // An RSA key the token keeps under the key index (its public numbers are
  // what the device reads back).
  std::unique_ptr<CP11ObjBase> NewRsaKey(bool isPrivate, const Bytes& modulus, uint8_t keyIndex,
                                         const std::string& label = "key") {
    const Bytes exponent = {0x01, 0x00, 0x01};
    device_.publicKeys[keyIndex] = {modulus, exponent};
    std::unique_ptr<CP11ObjBase> key;
    if (isPrivate) {
      key.reset(new CP11Obj_RSAPrvKey(kSlotId, keyIndex));
    } else {
      key.reset(new CP11Obj_RSAPubKey(kSlotId, keyIndex));
    }
    TemplateBuilder entries;
    entries.Bool(CKA_TOKEN, true)
        .Text(CKA_LABEL, label)
        .Bytes(CKA_MODULUS, modulus)
        .Bytes(CKA_PUBLIC_EXPONENT, exponent)
        .Bytes(CKA_KEY_INDEX, {keyIndex});
    EXPECT_EQ(CKR_OK, key->ApplyDefaultTemplate());
    EXPECT_EQ(CKR_OK, key->UpdateAttributes(entries.data(), entries.size()));
    return key;
  }
  // A record of exactly that length: a handle and filler, no object.
  static Bytes Filler(size_t length, uint16_t handle) {
    Bytes record = RecordHandle(handle);
    record.resize(length, 0xEE);
    return record;
  }
  // A public record of that length placed (not committed); its offset.
  uint32_t Allocate(size_t length, CK_RV expected = CKR_OK) {
    uint32_t offset = 0xFFFFFFFF;
    const Bytes record = Filler(length, 0x100);
    EXPECT_EQ(expected, store_->AllocateRecord(true, record.data(), record.size(), &offset))
        << length;
    return offset;
  }
  CK_RV CreateData(const std::string& label, const std::string& value, bool isPrivate = false,
                   CK_OBJECT_HANDLE* handle = nullptr) {
    return slot_.Create(NewDataObject(label, value, isPrivate), handle);
  }

  IpcSandbox sandbox_;
  StoreEnvironment environment_;
  FakeStoreSlot slot_;
  MemoryTokenDevice device_;
  std::unique_ptr<CBuddyStore> store_;
};

#endif
