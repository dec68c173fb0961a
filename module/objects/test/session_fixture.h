// A session on a fake slot with a fake token, and the key objects the
// session tests put on that slot.
#ifndef VO_OBJECTS_TEST_SESSION_FIXTURE_H
#define VO_OBJECTS_TEST_SESSION_FIXTURE_H

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "fake_token.h"
#include "object_fakes.h"
#include "openssl_fixtures.h"
#include "rsa_key_objects.h"
#include "rsa_test_objects.h"
#include "secret_key_objects.h"
#include "session.h"

constexpr CK_SLOT_ID kSessionSlot = 7;

// One RSA key per test program: key generation is the slow part.
inline const RsaKeyFixture& SharedRsaKey() {
  static const RsaKeyFixture key = MakeRsaKey(1024);
  return key;
}

inline CK_MECHANISM Mechanism(CK_MECHANISM_TYPE type, void* parameter = nullptr,
                              CK_ULONG length = 0) {
  return CK_MECHANISM{type, parameter, length};
}

class SessionTest : public ::testing::Test {
 protected:
  SessionTest() : slot_(env_.Slot(kSessionSlot)), session_(kSessionSlot) {
    slot_.token = &token_;
    slot_.store = &store_;
  }

  // A secret key of class T with its defaults and the value, under the handle.
  template <class T>
  T* AddSecretKey(CK_OBJECT_HANDLE handle, const Bytes& value, bool isPrivate = false) {
    std::unique_ptr<T> key(new T(kSessionSlot));
    EXPECT_EQ(key->ApplyDefaultTemplate(), CKR_OK);
    TemplateBuilder entries;
    entries.Bytes(CKA_VALUE, value).Bool(CKA_PRIVATE, isPrivate);
    EXPECT_EQ(key->UpdateAttributes(entries.data(), entries.size()), CKR_OK);
    return slot_.Add(handle, std::move(key));
  }

  // A software RSA private key (all numbers in memory) under the handle.
  CP11Obj_RSAPrvKey* AddPrivateKey(CK_OBJECT_HANDLE handle, const RsaKeyFixture& key,
                                   bool token = false, uint8_t index = VO_KEY_INDEX_NONE) {
    std::unique_ptr<CP11Obj_RSAPrvKey> object(new CP11Obj_RSAPrvKey(kSessionSlot, index));
    EXPECT_EQ(object->ApplyDefaultTemplate(), CKR_OK);
    TemplateBuilder entries;
    AddRsaNumbers(entries.Bool(CKA_TOKEN, token), key, !token);
    EXPECT_EQ(object->UpdateAttributes(entries.data(), entries.size()), CKR_OK);
    if (token) object->SetKeyIndex(index);
    return slot_.Add(handle, std::move(object));
  }

  CP11Obj_RSAPubKey* AddPublicKey(CK_OBJECT_HANDLE handle, const RsaKeyFixture& key) {
    std::unique_ptr<CP11Obj_RSAPubKey> object(new CP11Obj_RSAPubKey(kSessionSlot, VO_KEY_INDEX_NONE));
    EXPECT_EQ(object->ApplyDefaultTemplate(), CKR_OK);
    TemplateBuilder entries;
    AddRsaNumbers(entries, key, false);
    EXPECT_EQ(object->UpdateAttributes(entries.data(), entries.size()), CKR_OK);
    return slot_.Add(handle, std::move(object));
  }

  FakeEnvironment env_;
  FakeSlot& slot_;
  FakeToken token_;
  FakeStore store_;
  CSession session_;
};

#endif
