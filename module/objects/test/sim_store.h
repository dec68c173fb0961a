// A store on a device that reaches the simulated token over the simulated
// bus, as a slot connects it: device opened, vendor application selected,
// store mounted, objects loaded.
#ifndef VO_OBJECTS_TEST_SIM_STORE_H
#define VO_OBJECTS_TEST_SIM_STORE_H

#include <memory>
#include <string>

#include "buddy_store.h"
#include "fake_token_owner.h"
#include "store_fakes.h"
#include "t4k_device.h"
#include "test_device.h"

class SimStoreConnection {
 public:
  explicit SimStoreConnection(FakeStoreSlot* slot) : slot_(slot) {}
  ~SimStoreConnection() { Disconnect(false); }

  CK_RV Connect(const std::string& location) {
    Disconnect(false);
    device_.reset(new CTestDevice(&owner_, location));
    CK_RV rv = device_->Open();
    if (rv == CKR_OK)
      rv = device_->SelectApplication(kVendorApplicationName, kVendorApplicationNameSize);
    if (rv != CKR_OK) return rv;
    store_.reset(new CBuddyStore(device_.get(), slot_, false));
    slot_->store = store_.get();
    slot_->token = device_.get();
    rv = store_->Mount();
    if (rv == CKR_OK && slot_->userLoggedIn) rv = store_->Reload(false);
    if (rv == CKR_OK) rv = store_->LoadObjects();
    return rv;
  }
  // released: the caches go too, as when the token was pulled out.
  void Disconnect(bool released) {
    if (store_ && released) store_->ReleaseCaches();
    store_.reset();
    slot_->store = nullptr;
    slot_->token = nullptr;
    slot_->Clear();
    device_.reset();
  }
  CBuddyStore* Store() { return store_.get(); }
  CTokenBase* Device() { return device_.get(); }

 private:
  FakeStoreSlot* slot_;
  // Answers the key capacity a store of the slot records (8 as built).
  FakeTokenOwner owner_;
  std::unique_ptr<CTestDevice> device_;
  std::unique_ptr<CBuddyStore> store_;
};

#endif
