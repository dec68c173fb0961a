// The whole road of a signature with a key that lives on the token: the
// monitor reports the token, the slot connects device and store, a key
// pair made on the token is stored with its objects, the token leaves and
// comes back, and the private key object read back from the token signs
// what OpenSSL then verifies with the public key.
#include <chrono>
#include <thread>

#include "ipc_names.h"
#include "manager_fixture.h"
#include "openssl_rsa.h"
#include "rsa_key_objects.h"
#include "session.h"
#include "token_image.h"

namespace {

class TokenSignTest : public ManagerTest {
 protected:
  // What C_Initialize waits for: the watching monitor's first scan.
  void WaitForFirstScan() {
    CProcessMutex runComplete;
    int rc = runComplete.Open(MonitorRunCompleteMutexName());
    for (int i = 0; rc != 0 && i < 2000; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      rc = runComplete.Open(MonitorRunCompleteMutexName());
    }
    ASSERT_EQ(0, rc);
    ASSERT_EQ(0, runComplete.Lock());
    runComplete.Unlock();
  }
  // The next slot reported to C_WaitForSlotEvent.
  CK_SLOT_ID NextSlotEvent() {
    CK_SLOT_ID slot = 0;
    for (int i = 0; i < 4000; ++i) {
      if (manager_->WaitForSlotEvent(CKF_DONT_BLOCK, &slot) == CKR_OK) return slot;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return 0;
  }
  // As C_Login does for the user: the PIN on the token, then the login
  // and the private objects of the store.
  void LogIn(CSlot* slot) {
    uint16_t statusWord = 0;
    const unsigned char pin[] = "12345678";
    ASSERT_EQ(CKR_OK, slot->GetToken()->VerifyPin(true, 1, pin, 8, &statusWord));
    slot->SetLoginState(kLoginUser);
    ASSERT_EQ(CKR_OK, slot->GetStore()->Reload(false));
    ASSERT_EQ(CKR_OK, slot->RefreshObjects());
  }

  SimTokenProcess token_;
};

CK_OBJECT_HANDLE HandleByLabel(CSlot* slot, const std::string& label) {
  CK_OBJECT_HANDLE found = 0;
  slot->ForEachObject([&](CP11ObjBase& object) {
    const CP11ObjAttr* attribute = object.GetAttribute(CKA_LABEL);
    if (attribute != nullptr && attribute->GetLength() == label.size() &&
        memcmp(attribute->GetValue(), label.data(), label.size()) == 0) {
      found = object.GetHandle();
      return false;
    }
    return true;
  });
  return found;
}

TEST_F(TokenSignTest, APrivateKeyStoredOnTheTokenSignsWhatOpenSslVerifies) {
  const std::string state = sandbox_.Directory() + "/token.state";
  ASSERT_TRUE(WriteSimTokenState(state, FormattedImage()));
  ASSERT_TRUE(token_.Start(SIMTOKEN_PATH, sandbox_, SimTokenProcess::UniqueLocationId(),
                           {"--state", state}));
  ASSERT_EQ(CKR_OK, manager_->Init());
  ASSERT_EQ(CKR_OK, manager_->StartMonitor());
  WaitForFirstScan();
  ASSERT_EQ(1u, NextSlotEvent());
  CSlot* slot = manager_->GetSlot(1);
  ASSERT_NE(nullptr, slot);
  ASSERT_TRUE(slot->IsTokenRecognized());

  Bytes modulus, exponent;
  {
    ASSERT_EQ(CKR_OK, slot->Lock());
    SlotLockHolder hold(slot);
    LogIn(slot);
    CTokenBase* device = slot->GetToken();
    uint8_t index = 0xFF;
    ASSERT_EQ(CKR_OK, slot->FindFreeKeyIndex(&index));
    ASSERT_EQ(CKR_OK, device->GenerateKeyPair(index, index, 1024, nullptr, 0, nullptr, nullptr));
    unsigned char n[256], e[8];
    CK_ULONG nLength = sizeof n, eLength = sizeof e;
    ASSERT_EQ(CKR_OK, device->ReadRsaPublicKey(index, n, &nLength, e, &eLength, 0));
    modulus.assign(n, n + nLength);
    exponent.assign(e, e + eLength);

    CP11ObjBase* keys[2] = {new CP11Obj_RSAPubKey(1, index), new CP11Obj_RSAPrvKey(1, index)};
    for (int i = 0; i < 2; ++i) {
      CK_BBOOL yes = CK_TRUE;
      const char* label = i == 0 ? "public" : "private";
      CK_ATTRIBUTE entries[] = {
          {CKA_TOKEN, &yes, 1},
          {CKA_LABEL, const_cast<char*>(label), static_cast<CK_ULONG>(strlen(label))},
          {CKA_MODULUS, modulus.data(), static_cast<CK_ULONG>(modulus.size())},
          {CKA_PUBLIC_EXPONENT, exponent.data(), static_cast<CK_ULONG>(exponent.size())},
          {CKA_KEY_INDEX, &index, 1},
      };
      ASSERT_EQ(CKR_OK, keys[i]->ApplyDefaultTemplate());
      ASSERT_EQ(CKR_OK, keys[i]->UpdateAttributes(entries, 5));
      ASSERT_TRUE(slot->AddObject(keys[i]));
    }
    ASSERT_EQ(CKR_OK, slot->GetStore()->StoreKeyPair(keys[0], keys[1]));
  }

  // Out and in again: what comes back is read from the token.
  ASSERT_EQ("ok", token_.Control("unplug"));
  ASSERT_EQ(1u, NextSlotEvent());
  EXPECT_FALSE(slot->IsTokenPresent());
  EXPECT_EQ(0u, HandleByLabel(slot, "private"));
  ASSERT_EQ("ok", token_.Control("plug"));
  ASSERT_EQ(1u, NextSlotEvent());
  ASSERT_TRUE(slot->IsTokenPresent());

  ASSERT_EQ(CKR_OK, slot->Lock());
  SlotLockHolder hold(slot);
  LogIn(slot);
  const CK_OBJECT_HANDLE key = HandleByLabel(slot, "private");
  ASSERT_NE(0u, key);
  EXPECT_GT(key, 0x8000u);

  CSession session(1);
  CK_MECHANISM mechanism = {CKM_SHA256_RSA_PKCS, nullptr, 0};
  ASSERT_EQ(CKR_OK, session.SignInit(1, &mechanism, key));
  const Bytes message = {'p', 'a', 'y', ' ', '4', '2'};
  unsigned char signature[256];
  CK_ULONG signatureLength = sizeof signature;
  ASSERT_EQ(CKR_OK,
            session.Sign(1, message.data(), message.size(), signature, &signatureLength, true));
  ASSERT_EQ(modulus.size(), signatureLength);
  EXPECT_TRUE(OpenSslVerifyPkcs1(modulus, exponent, "SHA256", message,
                                 Bytes(signature, signature + signatureLength)));
  Bytes tampered = message;
  tampered[0] ^= 1;
  EXPECT_FALSE(OpenSslVerifyPkcs1(modulus, exponent, "SHA256", tampered,
                                  Bytes(signature, signature + signatureLength)));
}

}  // namespace
