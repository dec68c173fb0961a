// A slot and an environment standing in for the slot layer, so objects can
// find their slot by id in tests.
#ifndef VO_OBJECTS_TEST_OBJECT_FAKES_H
#define VO_OBJECTS_TEST_OBJECT_FAKES_H

#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "object_base.h"
#include "object_slot.h"

class FakeSlot : public CObjectSlot {
 public:
  // What the slot hands to its objects; tests set them directly.
  CTokenBase* token = nullptr;
  CObjectStore* store = nullptr;
  bool userLoggedIn = false;
  bool soLoggedIn = false;
  bool tokenPresent = true;
  bool tokenRecognized = true;
  CK_RV refreshResult = CKR_OK;
  int refreshCalls = 0;
  CK_RV updateResult = CKR_OK;
  std::vector<CK_OBJECT_HANDLE> updatedObjects;
  uint8_t freeKeyIndex = 0;
  CK_RV freeKeyIndexResult = CKR_OK;

  // Takes the object under the given handle (set on the object too).
  template <class T>
  T* Add(CK_OBJECT_HANDLE handle, std::unique_ptr<T> object) {
    T* raw = object.get();
    raw->SetHandle(handle);
    objects_[handle] = std::move(object);
    return raw;
  }
  void ForEachObject(const std::function<bool(CP11ObjBase&)>& visit) override {
    for (auto& item : objects_) {
      if (!visit(*item.second)) return;
    }
  }
  CP11ObjBase* FindObject(CK_OBJECT_HANDLE handle) override {
    auto found = objects_.find(handle);
    return found != objects_.end() ? found->second.get() : nullptr;
  }
  CTokenBase* GetToken() override { return token; }
  CObjectStore* GetStore() override { return store; }
  bool IsUserLoggedIn() override { return userLoggedIn; }
  bool IsSOLoggedIn() override { return soLoggedIn; }
  bool IsTokenPresent() override { return tokenPresent; }
  bool IsTokenRecognized() override { return tokenRecognized; }
  CK_RV RefreshObjects() override {
    ++refreshCalls;
    return refreshResult;
  }
  CK_RV UpdateObject(CP11ObjBase& object) override {
    updatedObjects.push_back(object.GetHandle());
    return updateResult;
  }
  // Drops the object as the store does when its record vanished.
  void Remove(CK_OBJECT_HANDLE handle) { objects_.erase(handle); }
  // As the slot layer does: the RSA token keys of the slot whose modulus
  // equals the bytes.
  CK_RV FindKeyIndexByModulus(const unsigned char* modulus, CK_ULONG length,
                              uint8_t* keyIndex) override {
    for (auto& item : objects_) {
      const CP11ObjBase& object = *item.second;
      const CP11ObjAttr* n = object.GetAttribute(CKA_MODULUS);
      const CP11ObjAttr* index = object.GetAttribute(CKA_KEY_INDEX);
      if (!object.IsTokenObject() || !object.HasULongValue(CKA_KEY_TYPE, CKK_RSA) ||
          n == nullptr || index == nullptr || n->GetLength() != length || length == 0 ||
          memcmp(n->GetValue(), modulus, length) != 0)
        continue;
      *keyIndex = index->GetByte();
      return CKR_OK;
    }
    return CKR_KEY_HANDLE_INVALID;
  }
  CK_RV FindFreeKeyIndex(uint8_t* keyIndex) override {
    if (freeKeyIndexResult == CKR_OK) *keyIndex = freeKeyIndex;
    return freeKeyIndexResult;
  }

 private:
  std::map<CK_OBJECT_HANDLE, std::unique_ptr<CP11ObjBase>> objects_;
};

// Installs itself for its lifetime.
class FakeEnvironment : public CObjectEnvironment {
 public:
  FakeEnvironment() { SetObjectEnvironment(this); }
  ~FakeEnvironment() override { SetObjectEnvironment(nullptr); }
  FakeSlot& Slot(CK_SLOT_ID id) { return slots_[id]; }
  CObjectSlot* GetSlot(CK_SLOT_ID id) override {
    auto found = slots_.find(id);
    return found != slots_.end() ? &found->second : nullptr;
  }

 private:
  std::map<CK_SLOT_ID, FakeSlot> slots_;
};

// A template that owns the values its entries point to.
class TemplateBuilder {
 public:
  TemplateBuilder& Bytes(CK_ATTRIBUTE_TYPE type, const std::vector<unsigned char>& value) {
    values_.push_back(value);
    entries_.push_back({type, values_.back().empty() ? nullptr : values_.back().data(),
                        static_cast<CK_ULONG>(value.size())});
    return *this;
  }
  TemplateBuilder& Text(CK_ATTRIBUTE_TYPE type, const std::string& text) {
    return Bytes(type, std::vector<unsigned char>(text.begin(), text.end()));
  }
  TemplateBuilder& ULong(CK_ATTRIBUTE_TYPE type, CK_ULONG value) {
    std::vector<unsigned char> bytes(sizeof(value));
    for (size_t i = 0; i < sizeof(value); ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
    return Bytes(type, bytes);
  }
  TemplateBuilder& Bool(CK_ATTRIBUTE_TYPE type, bool value) {
    return Bytes(type, {static_cast<unsigned char>(value ? 1 : 0)});
  }
  TemplateBuilder& Raw(CK_ATTRIBUTE_TYPE type, void* pointer, CK_ULONG length) {
    entries_.push_back({type, pointer, length});
    return *this;
  }
  CK_ATTRIBUTE* data() { return entries_.data(); }
  CK_ULONG size() const { return static_cast<CK_ULONG>(entries_.size()); }

 private:
  std::list<std::vector<unsigned char>> values_;
  std::vector<CK_ATTRIBUTE> entries_;
};

// The value of an object's attribute; "<missing>" when it has none.
inline std::vector<unsigned char> ValueOf(const CP11ObjBase& object, CK_ATTRIBUTE_TYPE type) {
  const CP11ObjAttr* attribute = object.GetAttribute(type);
  if (attribute == nullptr) return {'<', 'm', 'i', 's', 's', 'i', 'n', 'g', '>'};
  if (attribute->GetLength() == 0) return {};
  const unsigned char* value = attribute->GetValue();
  return std::vector<unsigned char>(value, value + attribute->GetLength());
}

#endif
