// Stand-ins for the store's tests: a slot that owns its objects as the slot
// layer does, an environment that finds it, and a token device that keeps
// its files in memory, writes in the device's 232-byte pieces and can fail
// or be pulled out at a chosen write.
#ifndef VO_OBJECTS_TEST_STORE_FAKES_H
#define VO_OBJECTS_TEST_STORE_FAKES_H

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "buddy_store.h"
#include "data_objects.h"
#include "fake_token.h"
#include "object_fakes.h"
#include "process_mutex.h"
#include "store_slot.h"

// A token data object as an application creates it; null when the
// template is refused.
inline std::unique_ptr<CP11ObjBase> NewDataObject(const std::string& label,
                                                  const std::string& value,
                                                  bool isPrivate = false) {
  std::unique_ptr<CP11ObjBase> object(new CP11Obj_Data(1));
  TemplateBuilder entries;
  entries.Bool(CKA_TOKEN, true)
      .Bool(CKA_PRIVATE, isPrivate)
      .Text(CKA_LABEL, label)
      .Text(CKA_VALUE, value);
  if (object->ApplyDefaultTemplate() != CKR_OK ||
      object->UpdateAttributes(entries.data(), entries.size()) != CKR_OK)
    object.reset();
  return object;
}

class FakeStoreSlot : public CStoreSlot {
 public:
  explicit FakeStoreSlot(CK_SLOT_ID id) : id_(id) {}

  CBuddyStore* store = nullptr;
  CTokenBase* token = nullptr;
  bool userLoggedIn = false;
  int logouts = 0;
  std::vector<std::pair<CK_ULONG, CK_ULONG>> events;
  std::vector<unsigned char> initPinContext;
  // Set: Lock and Unlock take this lock across processes.
  CProcessMutex* processLock = nullptr;
  int lockDepth = 0;

  // Objects the walks over the slot's objects visited.
  size_t visits = 0;

  CK_SLOT_ID GetSlotId() override { return id_; }
  void ForEachObject(const std::function<bool(CP11ObjBase&)>& visit) override {
    for (auto& item : objects_) {
      ++visits;
      if (!visit(*item.second)) return;
    }
  }
  // As the slot does: only the handles a token object can have.
  void ForEachTokenObject(const std::function<bool(CP11ObjBase&)>& visit) override {
    const auto end = objects_.upper_bound(kTokenHandleMax);
    for (auto item = objects_.begin(); item != end; ++item) {
      if (!item->second->IsTokenObject()) continue;
      ++visits;
      if (!visit(*item->second)) return;
    }
  }
  // Session data objects, numbered as the slot numbers them.
  bool AddSessionObjects(size_t count) {
    for (size_t i = 0; i < count; ++i) {
      std::unique_ptr<CP11ObjBase> object(new CP11Obj_Data(id_));
      TemplateBuilder entries;
      entries.Bool(CKA_TOKEN, false).Text(CKA_LABEL, "session");
      if (object->ApplyDefaultTemplate() != CKR_OK ||
          object->UpdateAttributes(entries.data(), entries.size()) != CKR_OK ||
          object->SetHandle(nextSessionHandle_++) != CKR_OK)
        return false;
      objects_[object->GetHandle()] = std::move(object);
    }
    return true;
  }
  CP11ObjBase* FindObject(CK_OBJECT_HANDLE handle) override {
    auto found = objects_.find(handle);
    return found != objects_.end() ? found->second.get() : nullptr;
  }
  CTokenBase* GetToken() override { return token; }
  CObjectStore* GetStore() override { return store; }
  bool IsUserLoggedIn() override { return userLoggedIn; }
  bool IsSOLoggedIn() override { return false; }
  bool IsTokenPresent() override { return token != nullptr; }
  bool IsTokenRecognized() override { return store != nullptr; }
  CK_RV RefreshObjects() override {
    return store != nullptr ? store->LoadObjects() : CKR_TOKEN_NOT_PRESENT;
  }
  CK_RV UpdateObject(CP11ObjBase& object) override {
    return store != nullptr ? store->UpdateObject(&object) : CKR_TOKEN_NOT_PRESENT;
  }
  CK_RV FindKeyIndexByModulus(const unsigned char*, CK_ULONG, uint8_t*) override {
    return CKR_KEY_HANDLE_INVALID;
  }
  CK_RV FindFreeKeyIndex(uint8_t*) override { return CKR_DEVICE_MEMORY; }

  // As the slot does: a token object without a handle gets one from the store.
  bool AddObject(CP11ObjBase* object) override {
    if (object->GetHandle() == 0) {
      if (!object->IsTokenObject() || store == nullptr || store->AssignHandle(object) != CKR_OK)
        return false;
    }
    if (objects_.count(object->GetHandle()) != 0) return false;
    objects_[object->GetHandle()].reset(object);
    return true;
  }
  void EraseObject(CK_OBJECT_HANDLE handle) override { objects_.erase(handle); }
  CK_RV Lock() override {
    if (processLock != nullptr && processLock->Lock() != 0) return CKR_CANT_LOCK;
    ++lockDepth;
    return CKR_OK;
  }
  CK_RV Unlock() override {
    --lockDepth;
    if (processLock != nullptr) processLock->Unlock();
    return CKR_OK;
  }
  CK_RV Logout() override {
    ++logouts;
    userLoggedIn = false;
    if (store != nullptr) store->InvalidatePrivate();
    return CKR_OK;
  }
  std::vector<unsigned char>* GetInitPinContext() override { return &initPinContext; }
  void PostSlotEvent(CK_ULONG event, CK_ULONG parameter) override {
    events.emplace_back(event, parameter);
  }

  // What the slot does with an application's new token object: enter it,
  // then store it; a failure takes it out again.
  CK_RV Create(std::unique_ptr<CP11ObjBase> object, CK_OBJECT_HANDLE* handle = nullptr) {
    if (!object) return CKR_TEMPLATE_INCONSISTENT;
    CP11ObjBase* raw = object.get();
    if (!AddObject(raw)) return CKR_GENERAL_ERROR;
    object.release();
    CK_RV rv = store->StoreObject(raw);
    if (handle != nullptr) *handle = raw->GetHandle();
    if (rv != CKR_OK) objects_.erase(raw->GetHandle());
    return rv;
  }
  // What the slot does to destroy a token object.
  CK_RV Destroy(CK_OBJECT_HANDLE handle) {
    CP11ObjBase* object = FindObject(handle);
    if (object == nullptr) return CKR_OBJECT_HANDLE_INVALID;
    CK_RV rv = store->DestroyObject(object);
    if (rv == CKR_OK) objects_.erase(handle);
    return rv;
  }
  std::vector<CK_OBJECT_HANDLE> Handles() const {
    std::vector<CK_OBJECT_HANDLE> handles;
    for (const auto& item : objects_) handles.push_back(item.first);
    return handles;
  }
  size_t Count() const { return objects_.size(); }
  // The objects go, as when the slot drops its token.
  void Clear() { objects_.clear(); }
  // The labels of the token objects in handle order.
  std::vector<std::string> Labels() const {
    std::vector<std::string> labels;
    for (const auto& item : objects_) {
      if (!item.second->IsTokenObject()) continue;
      const CP11ObjAttr* attribute = item.second->GetAttribute(CKA_LABEL);
      labels.push_back(attribute == nullptr || attribute->GetLength() == 0
                           ? std::string()
                           : std::string(reinterpret_cast<const char*>(attribute->GetValue()),
                                         attribute->GetLength()));
    }
    return labels;
  }
  CK_OBJECT_HANDLE FindByLabel(const std::string& label) {
    for (const auto& item : objects_) {
      const CP11ObjAttr* attribute = item.second->GetAttribute(CKA_LABEL);
      if (attribute != nullptr && attribute->GetLength() == label.size() &&
          std::equal(label.begin(), label.end(), attribute->GetValue()))
        return item.first;
    }
    return 0;
  }

 private:
  CK_SLOT_ID id_;
  std::map<CK_OBJECT_HANDLE, std::unique_ptr<CP11ObjBase>> objects_;
  CK_OBJECT_HANDLE nextSessionHandle_ = 0x60000001;
};

// Public data objects labelled "filler" until no further one fits anywhere
// in the public area.
inline CK_RV FillPublicArea(FakeStoreSlot& slot, CBuddyStore& store) {
  const uint64_t start = store.GetFreeBytes(true);
  CK_RV rv = slot.Create(NewDataObject("probe", std::string(100, 'f')));
  if (rv != CKR_OK) return rv;
  const uint64_t overhead = start - store.GetFreeBytes(true) - 100;
  for (uint64_t value = 1000; value > 0;) {
    const uint64_t left = store.GetFreeBytes(true);
    if (left <= overhead) break;
    value = std::min(value, left - overhead);
    rv = slot.Create(NewDataObject("filler", std::string(value, 'f')));
    if (rv == CKR_DEVICE_MEMORY) {
      value /= 2;
    } else if (rv != CKR_OK) {
      return rv;
    }
  }
  return CKR_OK;
}

// Installs itself for its lifetime and finds the slots it was given.
class StoreEnvironment : public CObjectEnvironment {
 public:
  StoreEnvironment() { SetObjectEnvironment(this); }
  ~StoreEnvironment() override { SetObjectEnvironment(nullptr); }
  void Add(FakeStoreSlot* slot) { slots_[slot->GetSlotId()] = slot; }
  CObjectSlot* GetSlot(CK_SLOT_ID id) override {
    auto found = slots_.find(id);
    return found != slots_.end() ? found->second : nullptr;
  }

 private:
  std::map<CK_SLOT_ID, FakeStoreSlot*> slots_;
};

// The token's store files in memory. Reads and writes go to the selected
// file, as on the token; writes go in pieces of 232 bytes and are counted.
class MemoryTokenDevice : public FakeToken {
 public:
  std::map<uint16_t, Bytes> files;
  uint16_t selected = 0;
  int writes = 0;         // pieces written so far
  int unplugAtWrite = 0;  // this piece and everything after it fail
  int failWriteAt = 0;    // only this piece fails
  bool unplugged = false;
  std::map<uint16_t, int> failReads;  // file: how many reads fail
  struct Access {
    uint16_t file;
    CK_ULONG offset;
    CK_ULONG length;
  };
  std::vector<Access> reads;
  std::vector<Access> pieces;  // written pieces in order
  CK_RV pinInfoResult = CKR_OK;
  PinInfoRecord pinInfo;
  unsigned char deviceId[4] = {0x07, 0x81, 0x00, 0x00};
  unsigned char serial[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  CK_RV initResult = CKR_OK;
  int inits = 0;
  CK_RV verifyResult = CKR_FUNCTION_NOT_SUPPORTED;
  CK_RV initPinResult = CKR_OK;
  int initPins = 0;
  std::map<uint8_t, std::pair<Bytes, Bytes>> publicKeys;
  CK_RV storeKindResult = CKR_OK;

  CK_RV CheckStoreKind(CK_ULONG) override { return storeKindResult; }

  uint16_t GetFileIdForKind(CK_ULONG kind) override {
    static const uint16_t kIds[3] = {0xA001, 0xA002, 0xA003};
    return kind < 3 ? kIds[kind] : 0xFFFF;
  }
  CK_RV SelectFileWithSize(uint16_t fileId, CK_ULONG* size) override {
    if (unplugged) return CKR_DEVICE_ERROR;
    auto found = files.find(fileId);
    if (found == files.end()) return CKR_DEVICE_ERROR;
    selected = fileId;
    if (size != nullptr) *size = found->second.size();
    return CKR_OK;
  }
  CK_RV SelectFile(uint16_t fileId) override { return SelectFileWithSize(fileId, nullptr); }
  CK_RV ReadBinary(uint16_t, unsigned char* out, CK_ULONG offset, CK_ULONG length) override {
    if (unplugged || files.count(selected) == 0) return CKR_DEVICE_ERROR;
    reads.push_back({selected, offset, length});
    int& failing = failReads[selected];
    if (failing > 0) {
      --failing;
      return CKR_DEVICE_ERROR;
    }
    const Bytes& file = files[selected];
    if (offset + length > file.size()) return CKR_DEVICE_ERROR;
    memcpy(out, file.data() + offset, length);
    return CKR_OK;
  }
  CK_RV UpdateBinary(uint16_t, CK_ULONG offset, const unsigned char* data,
                     CK_ULONG length) override {
    for (CK_ULONG done = 0; done < length; done += 232) {
      const CK_ULONG piece = std::min<CK_ULONG>(232, length - done);
      ++writes;
      if (unplugAtWrite != 0 && writes >= unplugAtWrite) unplugged = true;
      if (unplugged || writes == failWriteAt || files.count(selected) == 0) return CKR_DEVICE_ERROR;
      Bytes& file = files[selected];
      if (offset + done + piece > file.size()) return CKR_DEVICE_ERROR;
      memcpy(file.data() + offset + done, data + done, piece);
      pieces.push_back({selected, offset + done, piece});
    }
    return CKR_OK;
  }
  CK_ULONG GetWholeWriteSize() override { return 232; }
  CK_RV GetPinInfo(PinInfoRecord* info) override {
    if (pinInfoResult == CKR_OK) *info = pinInfo;
    return pinInfoResult;
  }
  CK_RV GetDeviceId(unsigned char* id) override {
    memcpy(id, deviceId, 4);
    return CKR_OK;
  }
  CK_RV GetHardwareSerial(unsigned char* out) override {
    memcpy(out, serial, 8);
    return CKR_OK;
  }
  // As the token's application initialisation: fresh empty files with the
  // serial text in the header file.
  CK_RV InitToken(unsigned char*, void*) override {
    ++inits;
    if (initResult != CKR_OK) return initResult;
    files[0xA001] = Bytes(474, 0);
    files[0xA002] = Bytes(15000, 0);
    files[0xA003] = Bytes(10000, 0);
    static const char kDigits[] = "0123456789ABCDEF";
    for (int i = 0; i < 8; ++i) {
      files[0xA001][58 + 2 * i] = kDigits[serial[i] >> 4];
      files[0xA001][59 + 2 * i] = kDigits[serial[i] & 15];
    }
    return CKR_OK;
  }
  CK_RV VerifyPin(bool, uint64_t, const unsigned char*, CK_ULONG, uint16_t*) override {
    return verifyResult;
  }
  CK_RV InitPin(std::vector<unsigned char>*, const unsigned char*, CK_ULONG) override {
    ++initPins;
    return initPinResult;
  }
  CK_RV ReadRsaPublicKey(uint8_t keyIndex, unsigned char* modulus, CK_ULONG* modulusLength,
                         unsigned char* exponent, CK_ULONG* exponentLength, uint8_t) override {
    auto found = publicKeys.find(keyIndex);
    if (found == publicKeys.end()) return CKR_KEY_HANDLE_INVALID;
    if (found->second.first.size() > *modulusLength ||
        found->second.second.size() > *exponentLength)
      return CKR_BUFFER_TOO_SMALL;
    memcpy(modulus, found->second.first.data(), found->second.first.size());
    memcpy(exponent, found->second.second.data(), found->second.second.size());
    *modulusLength = found->second.first.size();
    *exponentLength = found->second.second.size();
    return CKR_OK;
  }
};

#endif
