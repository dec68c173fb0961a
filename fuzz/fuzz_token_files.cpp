// The store loading a token's files: the header file with its directories
// and the records of both areas, into the slot's objects, as the module
// does when a token is inserted and when the user logs in; then, on what
// was loaded, one object stored and one destroyed.
//
// The target runs on the store's harness (store_harness.h).
#include <memory>

#include "data_objects.h"
#include "fuzz_input.h"
#include "store_harness.h"

namespace {

void ReadObjects(FakeStoreSlot& slot) {
  slot.ForEachObject([](CP11ObjBase& object) {
    unsigned char value[256];
    CK_ATTRIBUTE query[] = {{CKA_LABEL, value, sizeof value}, {CKA_CLASS, nullptr, 0}};
    object.GetAttributeValue(query, 2);
    return true;
  });
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  StoreHarness::Start();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  StoreHarness& h = StoreHarness::Get();
  StoreInput input = StoreInput::Decode(data, size);
  input.FillAreas();
  h.Install(input);
  h.device.publicKeys.clear();
  h.device.publicKeys[0] = {std::vector<unsigned char>(128, 0xC5), {0x01, 0x00, 0x01}};

  std::unique_ptr<CBuddyStore> store(new CBuddyStore(&h.device, &h.slot, true));
  h.slot.store = store.get();
  h.slot.userLoggedIn = false;
  if (store->Mount() == CKR_OK) {
    store->LoadObjects();
    CK_TOKEN_INFO info;
    store->GetTokenInfo(&info);
    if ((input.flags & StoreInput::kLoggedIn) != 0) {
      h.slot.userLoggedIn = true;
      if (store->Reload(false) == CKR_OK) store->LoadObjects();
    }
    ReadObjects(h.slot);
    if ((input.flags & StoreInput::kChange) != 0) {
      const std::vector<CK_OBJECT_HANDLE> handles = h.slot.Handles();
      h.slot.Create(NewDataObject("fuzz", "value", h.slot.userLoggedIn));
      if (!handles.empty()) h.slot.Destroy(handles.front());
      store->Commit();
      store->LoadObjects();
    }
  }
  store->ReleaseCaches();
  h.slot.store = nullptr;
  h.slot.Clear();
  return 0;
}
