// The call layer's own rules, in this process: which roles may use a
// private key, and the templates that wrapping and unwrapping keys carry,
// also when the keys were read back from their stored records.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "data_objects.h"
#include "p11_frame.h"
#include "secret_key_objects.h"
#include "slot_fixture.h"

namespace {

CK_BBOOL kTrue = CK_TRUE;
CK_BBOOL kFalse = CK_FALSE;

constexpr CK_OBJECT_HANDLE kTokenKey = 0x8001;
constexpr CK_OBJECT_HANDLE kSessionKey = 0x60000001;
constexpr CK_OBJECT_HANDLE kNoTokenFlag = 0x60000002;
constexpr CK_OBJECT_HANDLE kUnknown = 0x60000099;

class RoleRuleTest : public SlotTest {
 protected:
  void SetUp() override {
    SlotTest::SetUp();
    CSlot& slot = NewSlot();
    Add(kTokenKey, true);
    Add(kSessionKey, false);
    // An object that says nothing of where it lives.
    std::unique_ptr<CP11ObjBase> bare(new CP11ObjBase(kSlotId));
    CK_ATTRIBUTE label = {CKA_LABEL, const_cast<char*>("bare"), 4};
    ASSERT_EQ(CKR_OK, bare->AddAttributes(&label, 1));
    ASSERT_EQ(CKR_OK, bare->SetHandle(kNoTokenFlag));
    ASSERT_TRUE(slot.AddObject(bare.release()));
  }
  void Add(CK_OBJECT_HANDLE handle, bool onToken) {
    std::unique_ptr<CP11ObjBase> key(new CAESKeyObj(kSlotId));
    ASSERT_EQ(CKR_OK, key->ApplyDefaultTemplate());
    CK_ATTRIBUTE token = {CKA_TOKEN, onToken ? &kTrue : &kFalse, 1};
    ASSERT_EQ(CKR_OK, key->UpdateAttributes(&token, 1));
    ASSERT_EQ(CKR_OK, key->SetHandle(handle));
    ASSERT_TRUE(slot_->AddObject(key.release()));
  }
};

TEST_F(RoleRuleTest, PrivateKeyUseFollowsTheSessionsState) {
  struct State {
    const char* name;
    CK_ULONG login;
    bool readWrite;
    CK_RV tokenKeyAtInit;
    CK_RV sessionKeyAtInit;
    CK_RV atUse;
  };
  const State states[] = {
      {"read-only public", kLoginNone, false, CKR_USER_NOT_LOGGED_IN, CKR_OK,
       CKR_USER_NOT_LOGGED_IN},
      {"read/write public", kLoginNone, true, CKR_USER_NOT_LOGGED_IN, CKR_OK,
       CKR_USER_NOT_LOGGED_IN},
      {"read-only user", kLoginUser, false, CKR_OK, CKR_OK, CKR_OK},
      {"read/write user", kLoginUser, true, CKR_OK, CKR_OK, CKR_OK},
      {"security officer", kLoginSecurityOfficer, true, CKR_USER_TYPE_INVALID,
       CKR_USER_TYPE_INVALID, CKR_USER_TYPE_INVALID},
  };
  for (const State& state : states) {
    SCOPED_TRACE(state.name);
    slot_->SetLoginState(state.login);
    CP11Session session(kSlotId, 1);
    session.SetReadWrite(state.readWrite);
    EXPECT_EQ(state.tokenKeyAtInit, CheckKeyRoleAtInit(*slot_, session, kTokenKey));
    EXPECT_EQ(state.sessionKeyAtInit, CheckKeyRoleAtInit(*slot_, session, kSessionKey));
    // Without an operation running there is nothing to refuse (the
    // refusal of a running one: CryptoCallTest.PrivateKeysAreUsedByTheRolesRules).
    const CK_RV idle = state.atUse == CKR_OK ? CKR_OK : CKR_OPERATION_NOT_INITIALIZED;
    EXPECT_EQ(idle, CheckKeyRoleAtUse(*slot_, session, kOperationDecrypt));
    // The key is looked at before the role.
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, CheckKeyRoleAtInit(*slot_, session, kUnknown));
    EXPECT_EQ(CKR_ATTRIBUTE_TYPE_INVALID, CheckKeyRoleAtInit(*slot_, session, kNoTokenFlag));
  }
}

// A secret key of the class given with its default template, a template of
// the caller's and, when asked, a token object's handle.
template <class Key>
std::unique_ptr<CP11ObjBase> NewKey(const std::vector<CK_ATTRIBUTE>& entries) {
  std::unique_ptr<CP11ObjBase> key(new Key(kSlotId));
  EXPECT_EQ(CKR_OK, key->ApplyDefaultTemplate());
  if (!entries.empty()) {
    EXPECT_EQ(CKR_OK, key->UpdateAttributes(entries.data(), entries.size()));
  }
  return key;
}

// The same object as a process reads it back from its stored record.
template <class Key>
std::unique_ptr<CP11ObjBase> FromRecord(CP11ObjBase& stored, CK_OBJECT_HANDLE handle) {
  EXPECT_EQ(CKR_OK, stored.SetHandle(handle));
  const unsigned char* record = nullptr;
  CK_ULONG length = 0;
  EXPECT_TRUE(stored.Serialize(&record, &length, 0));
  // The record outlives nothing of the writer: a copy of its bytes only.
  const std::vector<unsigned char> bytes(record, record + length);
  std::unique_ptr<CP11ObjBase> loaded(new Key(kSlotId));
  EXPECT_EQ(CKR_OK, loaded->ApplyDefaultTemplate());
  EXPECT_EQ(CKR_OK, loaded->Deserialize(false, bytes.data(), bytes.size()));
  return loaded;
}

TEST(WrapTemplateTest, EveryEntryMustBeAnAttributeOfTheKeyWithTheSameValue) {
  CK_KEY_TYPE des3 = CKK_DES3;
  CK_BBOOL yes = CK_TRUE;
  std::vector<unsigned char> label = {'w', 'r', 'a', 'p', 'p', 'e', 'd'};
  CK_ATTRIBUTE asks[] = {{CKA_KEY_TYPE, &des3, sizeof des3},
                         {CKA_LABEL, label.data(), label.size()},
                         {CKA_EXTRACTABLE, &yes, 1}};
  CK_ATTRIBUTE wrapTemplate = {CKA_WRAP_TEMPLATE, asks, sizeof asks};
  CK_ATTRIBUTE unwrapTemplate = {CKA_UNWRAP_TEMPLATE, asks, sizeof asks};
  CK_ATTRIBUTE token = {CKA_TOKEN, &kTrue, 1};
  auto wrapping = NewKey<C3DESKeyObj>({token, wrapTemplate, unwrapTemplate});
  // What the template's entries pointed at is gone after the call.
  des3 = CKK_AES;
  label.assign(label.size(), 'x');
  yes = CK_FALSE;

  CK_ATTRIBUTE named = {CKA_LABEL, const_cast<char*>("wrapped"), 7};
  CK_ATTRIBUTE otherName = {CKA_LABEL, const_cast<char*>("wrappet"), 7};
  CK_ATTRIBUTE fixed = {CKA_EXTRACTABLE, &kFalse, 1};
  auto fits = NewKey<C3DESKeyObj>({token, named});
  auto aes = NewKey<CAESKeyObj>({named});
  auto misnamed = NewKey<C3DESKeyObj>({otherName});
  auto unextractable = NewKey<C3DESKeyObj>({named, fixed});
  auto unlabelled = NewKey<C3DESKeyObj>({});
  auto data = std::unique_ptr<CP11ObjBase>(new CP11Obj_Data(kSlotId));
  ASSERT_EQ(CKR_OK, data->ApplyDefaultTemplate());

  for (bool wrap : {true, false}) {
    SCOPED_TRACE(wrap);
    EXPECT_EQ(CKR_OK, CheckWrapTemplate(wrapping.get(), fits.get(), wrap));
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, CheckWrapTemplate(wrapping.get(), aes.get(), wrap));
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, CheckWrapTemplate(wrapping.get(), misnamed.get(), wrap));
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID,
              CheckWrapTemplate(wrapping.get(), unextractable.get(), wrap));
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID,
              CheckWrapTemplate(wrapping.get(), unlabelled.get(), wrap));
    // An object without the key type has nothing to compare.
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, CheckWrapTemplate(wrapping.get(), data.get(), wrap));
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, CheckWrapTemplate(nullptr, fits.get(), wrap));
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID, CheckWrapTemplate(wrapping.get(), nullptr, wrap));
    // No template, or an empty one, asks nothing.
    EXPECT_EQ(CKR_OK, CheckWrapTemplate(aes.get(), data.get(), wrap));
  }

  // Both keys as another process reads them from the token: the numbers
  // of the key's record are 4 bytes wide, the template's entries kept as
  // they were given.
  auto storedWrapping = FromRecord<C3DESKeyObj>(*wrapping, 0x8010);
  auto storedKey = FromRecord<C3DESKeyObj>(*fits, 0x8011);
  EXPECT_EQ(4u, storedKey->GetAttribute(CKA_KEY_TYPE)->GetLength());
  for (bool wrap : {true, false}) {
    EXPECT_EQ(CKR_OK, CheckWrapTemplate(storedWrapping.get(), storedKey.get(), wrap));
    EXPECT_EQ(CKR_OK, CheckWrapTemplate(storedWrapping.get(), fits.get(), wrap));
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID,
              CheckWrapTemplate(storedWrapping.get(), aes.get(), wrap));
    EXPECT_EQ(CKR_OBJECT_HANDLE_INVALID,
              CheckWrapTemplate(storedWrapping.get(), misnamed.get(), wrap));
  }

  // A stored value that is no list of entries is damaged.
  const unsigned char damaged[] = {0x00, 0x01, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00, 0x15};
  ASSERT_EQ(CKR_OK, storedWrapping->SetAttribute(CKA_WRAP_TEMPLATE, damaged, sizeof damaged));
  EXPECT_EQ(CKR_GENERAL_ERROR, CheckWrapTemplate(storedWrapping.get(), fits.get(), true));
  EXPECT_EQ(CKR_OK, CheckWrapTemplate(storedWrapping.get(), fits.get(), false));
}

TEST(WrapTemplateTest, TheFirstEntryOfATypeIsFound) {
  CK_ULONG first = 1, second = 2;
  const CK_ATTRIBUTE entries[] = {{CKA_LABEL, nullptr, 0},
                                  {CKA_CLASS, &first, sizeof first},
                                  {CKA_CLASS, &second, sizeof second}};
  const CK_ATTRIBUTE* found = nullptr;
  ASSERT_EQ(CKR_OK, FindTemplateAttribute(entries, 3, CKA_CLASS, &found));
  EXPECT_EQ(&entries[1], found);
  EXPECT_EQ(CKR_TEMPLATE_INCOMPLETE, FindTemplateAttribute(entries, 3, CKA_VALUE, &found));
  EXPECT_EQ(CKR_TEMPLATE_INCOMPLETE, FindTemplateAttribute(nullptr, 3, CKA_CLASS, &found));
}

}  // namespace
