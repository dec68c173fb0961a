// A token whose store files another program damaged (the header, the
// directories and the areas as the input gives them), and what
// applications do with it: a listing logged out and one logged in, new
// objects of several sizes, objects relabelled, destroyed, both or left
// alone, then, as a new process attached to the shared caches, every
// object left destroyed, and a last look as a process that read the token
// afresh. After each step the target checks, and stops on the first that
// does not hold:
// - a listing writes nothing to the token;
// - every object shown answers with the values of its own entry's record,
//   which lies in the object's area and carries its handle;
// - calls change only the entries of the objects they were made on (at
//   most one each) and of the key containers of objects destroyed; every
//   other entry, usable or not, keeps its four bytes and the bytes it names;
// - a new process shows exactly what the first one showed, less what was
//   destroyed (a destroy answered CKR_OK is final), with the new labels,
//   and the new objects.
//
// The key-pair note in header bytes 107 to 113 is settled by its own rules
// and is kept clear here. The target runs on the store's harness
// (store_harness.h).
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "data_objects.h"
#include "message_logger.h"
#include "store_audit.h"
#include "store_harness.h"

namespace {

// Says which property broke, then stops so that the fuzzer keeps the input.
#define STORE_CHECK(what)                                                        \
  do {                                                                           \
    const std::string broken = (what);                                           \
    if (!broken.empty()) {                                                       \
      fprintf(stderr, "store_damage: %s (line %d)\n", broken.c_str(), __LINE__); \
      __builtin_trap();                                                          \
    }                                                                            \
  } while (0)

TokenImage Files(const MemoryTokenDevice& device) {
  TokenImage image;
  image.header = device.files.at(kFileHeader);
  image.publicArea = device.files.at(kFilePublic);
  image.privateArea = device.files.at(kFilePrivate);
  return image;
}

Bytes AttributeBytes(const CP11ObjBase& object, CK_ATTRIBUTE_TYPE type) {
  const CP11ObjAttr* attribute = object.GetAttribute(type);
  if (attribute == nullptr || attribute->GetLength() == 0) return Bytes();
  return Bytes(attribute->GetValue(), attribute->GetValue() + attribute->GetLength());
}

ShownObject Shown(const CP11ObjBase& object) {
  ShownObject shown;
  shown.handle = object.GetHandle();
  const CP11ObjAttr* objectClass = object.GetAttribute(CKA_CLASS);
  CK_ULONG value = ~0UL;
  if (objectClass != nullptr) objectClass->GetULong(&value);
  shown.objectClass = value;
  shown.isPrivate = object.IsPrivate();
  shown.label = AttributeBytes(object, CKA_LABEL);
  shown.valueShown = !object.IsHiddenValue(CKA_VALUE);
  if (shown.valueShown) shown.value = AttributeBytes(object, CKA_VALUE);
  return shown;
}

// What a search shows: the token objects, the private ones only logged in.
std::vector<ShownObject> Listing(FakeStoreSlot& slot) {
  std::vector<ShownObject> objects;
  slot.ForEachTokenObject([&](CP11ObjBase& object) {
    if (!object.IsPrivate() || slot.userLoggedIn) objects.push_back(Shown(object));
    return true;
  });
  return objects;
}

// Every object answers with the record its own entry names on the token.
std::string CheckOwnRecords(FakeStoreSlot& slot, const TokenImage& files) {
  std::string broken;
  slot.ForEachTokenObject([&](CP11ObjBase& object) {
    const ShownObject shown = Shown(object);
    broken = CheckShownRecord(files, shown);
    const CBuddyPath* path = object.GetPath();
    if (broken.empty() && (path == nullptr || path->GetEntry() < 0)) broken = "no entry";
    if (broken.empty()) {
      const std::vector<Entry> directory = Directory(files, !object.IsPrivate());
      const Entry& entry = directory.at(static_cast<size_t>(path->GetEntry()));
      const Bytes& area = object.IsPrivate() ? files.privateArea : files.publicArea;
      if (entry.first != path->GetOffset() || entry.second < 2 ||
          static_cast<size_t>(entry.first) + entry.second > area.size() ||
          (area[entry.first] | area[entry.first + 1] << 8) != static_cast<int>(shown.handle))
        broken = "its own entry " + std::to_string(path->GetEntry()) + " names another record";
    }
    if (!broken.empty()) broken = Describe(shown) + ": " + broken;
    return broken.empty();
  });
  return broken;
}

// A store on the device and the slot's objects loaded, as a process starts.
std::unique_ptr<CBuddyStore> Attach(StoreHarness& h, bool loggedIn) {
  std::unique_ptr<CBuddyStore> store(new CBuddyStore(&h.device, &h.slot, false));
  h.slot.store = store.get();
  h.slot.userLoggedIn = false;
  if (store->Mount() != CKR_OK || store->LoadObjects() != CKR_OK) return nullptr;
  if (loggedIn) {
    h.slot.userLoggedIn = true;
    if (store->Reload(false) != CKR_OK || store->LoadObjects() != CKR_OK) return nullptr;
  }
  return store;
}

void Detach(StoreHarness& h, std::unique_ptr<CBuddyStore>* store, bool release) {
  if (*store && release) (*store)->ReleaseCaches();
  store->reset();
  h.slot.store = nullptr;
  h.slot.Clear();
}

// A PKCS#11 call on a token object: the objects brought up to date first.
CK_RV Relabel(StoreHarness& h, CK_OBJECT_HANDLE handle, const std::string& label) {
  CK_RV rv = h.slot.RefreshObjects();
  CP11ObjBase* object = h.slot.FindObject(handle);
  if (rv != CKR_OK || object == nullptr) return rv != CKR_OK ? rv : CKR_OBJECT_HANDLE_INVALID;
  CK_ATTRIBUTE entry = {CKA_LABEL, const_cast<char*>(label.data()), label.size()};
  rv = object->SetAttributeValue(&entry, 1);
  if (rv == CKR_OK) rv = h.slot.UpdateObject(*object);
  return rv == CKR_OK ? h.slot.store->Commit() : rv;
}

CK_RV Destroy(StoreHarness& h, CK_OBJECT_HANDLE handle) {
  const CK_RV rv = h.slot.RefreshObjects();
  return rv == CKR_OK ? h.slot.Destroy(handle) : rv;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  StoreHarness::Start();
  // A damaged store logs every record it does not show, for every input.
  MessageLogger::GetInstance().SetOutputEnabled(false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  StoreHarness& h = StoreHarness::Get();
  StoreInput input = StoreInput::Decode(data, size);
  memset(input.header.data() + kStoreHeaderPairNote, 0, kStorePairNoteSize);
  input.FillAreas();
  h.Install(input);
  h.device.pieces.clear();
  h.device.publicKeys.clear();
  for (uint8_t index = 0; index < 8; ++index)
    h.device.publicKeys[index] = {Bytes(128, static_cast<unsigned char>(0xC1 + index)),
                                  {0x01, 0x00, 0x01}};
  const TokenImage damaged = Files(h.device);

  // The listings.
  std::unique_ptr<CBuddyStore> store(new CBuddyStore(&h.device, &h.slot, true));
  h.slot.store = store.get();
  h.slot.userLoggedIn = false;
  const bool usable = store->Mount() == CKR_OK && store->LoadObjects() == CKR_OK;
  STORE_CHECK(h.device.pieces.empty() ? "" : "a logged-out listing wrote to the token");
  if (!usable) {
    Detach(h, &store, true);
    return 0;
  }
  STORE_CHECK(CheckOwnRecords(h.slot, damaged));
  h.slot.userLoggedIn = true;
  if (store->Reload(false) != CKR_OK || store->LoadObjects() != CKR_OK) {
    Detach(h, &store, true);
    return 0;
  }
  STORE_CHECK(h.device.pieces.empty() ? "" : "a logged-in listing wrote to the token");
  STORE_CHECK(CheckOwnRecords(h.slot, damaged));
  const std::vector<ShownObject> before = Listing(h.slot);

  // New objects of several sizes, the flags choosing which area.
  StoreCalls calls;
  std::vector<ShownObject> targets;
  for (const ShownObject& object : before)
    if (object.objectClass != CKO_KEY_CONTAINER) targets.push_back(object);
  const size_t sizes[] = {40, 300, 120, 1200};
  for (size_t i = 0; i < 4; ++i) {
    const bool isPrivate = ((input.flags >> (4 + i)) & 1) != 0;
    const std::string label = "new-" + std::to_string(sizes[i]);
    CK_OBJECT_HANDLE handle = 0;
    if (h.slot.RefreshObjects() != CKR_OK ||
        h.slot.Create(NewDataObject(label, std::string(sizes[i], 'v'), isPrivate), &handle) !=
            CKR_OK)
      continue;
    ShownObject made;
    made.handle = handle;
    made.objectClass = CKO_DATA;
    made.isPrivate = isPrivate;
    made.label.assign(label.begin(), label.end());
    made.valueShown = true;
    made.value.assign(sizes[i], 'v');
    calls.created[{isPrivate, handle}] = made;
    targets.push_back(made);
  }
  STORE_CHECK(CheckEntriesKept(damaged, Files(h.device), calls));
  STORE_CHECK(CheckOwnRecords(h.slot, Files(h.device)));

  // Objects relabelled, destroyed, both or left alone.
  for (size_t i = 0; i < targets.size(); ++i) {
    const ObjectKey key{targets[i].isPrivate, targets[i].handle};
    const std::string label = "renamed-" + std::to_string(targets[i].handle);
    const FirstCalls turn = FirstCallsFor(i);
    if (turn.relabel && Relabel(h, targets[i].handle, label) == CKR_OK)
      calls.relabeled[key] = Bytes(label.begin(), label.end());
    if (turn.destroy && Destroy(h, targets[i].handle) == CKR_OK) calls.destroyed.insert(key);
    STORE_CHECK(CheckEntriesKept(damaged, Files(h.device), calls));
  }
  STORE_CHECK(h.slot.RefreshObjects() == CKR_OK ? "" : "the objects no longer load");
  STORE_CHECK(CheckOwnRecords(h.slot, Files(h.device)));

  // A new process, on the shared caches.
  Detach(h, &store, false);
  store = Attach(h, true);
  STORE_CHECK(store ? "" : "a new process found the store no longer usable");
  STORE_CHECK(CheckOwnRecords(h.slot, Files(h.device)));
  const std::vector<ShownObject> middle = Listing(h.slot);
  STORE_CHECK(CheckListingAfterCalls(before, calls, middle));
  for (const ShownObject& object : middle) {
    if (object.objectClass == CKO_KEY_CONTAINER) continue;
    if (Destroy(h, object.handle) == CKR_OK)
      calls.destroyed.insert({object.isPrivate, object.handle});
    STORE_CHECK(CheckEntriesKept(damaged, Files(h.device), calls));
  }

  // A process that reads the token afresh.
  Detach(h, &store, true);
  store = Attach(h, true);
  STORE_CHECK(store ? "" : "the token read afresh is no longer usable");
  STORE_CHECK(CheckOwnRecords(h.slot, Files(h.device)));
  STORE_CHECK(CheckListingAfterCalls(before, calls, Listing(h.slot)));
  Detach(h, &store, true);
  return 0;
}
