// The whole road of a signature with a key that lives on the token: the
// monitor reports the token, the slot connects device and store, a key
// pair made on the token is stored with its objects, the token leaves and
// comes back, and the private key object read back from the token signs
// what OpenSSL then verifies with the public key. A SignData document the
// token shows is signed once its button is pressed, which the dialog
// bridge's poll thread finds out while the press-the-button window waits.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "ipc_names.h"
#include "manager_fixture.h"
#include "openssl_rsa.h"
#include "rsa_key_objects.h"
#include "scripted_framework.h"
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

  // A formatted token plugged in and reported; its slot, or null.
  CSlot* StartWithToken() {
    const std::string state = sandbox_.Directory() + "/token.state";
    EXPECT_TRUE(WriteSimTokenState(state, FormattedImage()));
    EXPECT_TRUE(token_.Start(SIMTOKEN_PATH, sandbox_, SimTokenProcess::UniqueLocationId(),
                             {"--state", state}));
    EXPECT_EQ(CKR_OK, manager_->Init());
    EXPECT_EQ(CKR_OK, manager_->StartMonitor());
    WaitForFirstScan();
    EXPECT_EQ(1u, NextSlotEvent());
    CSlot* slot = manager_->GetSlot(1);
    if (slot == nullptr) return nullptr;
    // On a loaded machine the watch may leave the connection to the
    // slot's next hold: this one makes it.
    if (slot->Lock() == CKR_OK) slot->Unlock();
    if (!slot->IsTokenRecognized()) return nullptr;
    return slot;
  }
  // A key pair made on the token and stored with its objects, labelled
  // "public" and "private"; the caller holds the slot lock.
  void MakeKeyPair(CSlot* slot, Bytes* modulus, Bytes* exponent, uint8_t* keyIndex = nullptr) {
    CTokenBase* device = slot->GetToken();
    uint8_t index = 0xFF;
    ASSERT_EQ(CKR_OK, slot->FindFreeKeyIndex(&index));
    if (keyIndex != nullptr) *keyIndex = index;
    ASSERT_EQ(CKR_OK, device->GenerateKeyPair(index, index, 1024, nullptr, 0, nullptr, nullptr));
    unsigned char n[256], e[8];
    CK_ULONG nLength = sizeof n, eLength = sizeof e;
    ASSERT_EQ(CKR_OK, device->ReadRsaPublicKey(index, n, &nLength, e, &eLength, 0));
    modulus->assign(n, n + nLength);
    exponent->assign(e, e + eLength);

    CP11ObjBase* keys[2] = {new CP11Obj_RSAPubKey(1, index), new CP11Obj_RSAPrvKey(1, index)};
    for (int i = 0; i < 2; ++i) {
      CK_BBOOL yes = CK_TRUE;
      const char* label = i == 0 ? "public" : "private";
      CK_ATTRIBUTE entries[] = {
          {CKA_TOKEN, &yes, 1},
          {CKA_LABEL, const_cast<char*>(label), static_cast<CK_ULONG>(strlen(label))},
          {CKA_MODULUS, modulus->data(), static_cast<CK_ULONG>(modulus->size())},
          {CKA_PUBLIC_EXPONENT, exponent->data(), static_cast<CK_ULONG>(exponent->size())},
          {CKA_KEY_INDEX, &index, 1},
      };
      ASSERT_EQ(CKR_OK, keys[i]->ApplyDefaultTemplate());
      ASSERT_EQ(CKR_OK, keys[i]->UpdateAttributes(entries, 5));
      ASSERT_TRUE(slot->AddObject(keys[i]));
    }
    ASSERT_EQ(CKR_OK, slot->GetStore()->StoreKeyPair(keys[0], keys[1]));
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
  CSlot* slot = StartWithToken();
  ASSERT_NE(nullptr, slot);
  Bytes modulus, exponent;
  {
    ASSERT_EQ(CKR_OK, slot->Lock());
    SlotLockHolder hold(slot);
    LogIn(slot);
    MakeKeyPair(slot, &modulus, &exponent);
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

// The framework that shows the press-the-button window: scripted, or the
// framework library without a window program, whose wait still ends only
// with the poll thread's close.
enum class Framework { kScripted, kLibraryWithoutWindows };

class ConfirmedSignTest : public TokenSignTest, public ::testing::WithParamInterface<Framework> {
 protected:
  void SetUp() override {
    TokenSignTest::SetUp();
    if (GetParam() == Framework::kScripted) {
      scripted_.reset(new ScriptedFramework);
    } else {
      setenv("VO_PANELKIT_WINDOWS", (sandbox_.Directory() + "/no-window-program").c_str(), 1);
    }
  }
  void TearDown() override {
    scripted_.reset();
    TokenSignTest::TearDown();
  }

  // From another thread: once the token waits for its button, ends the
  // wait with the control line.
  std::thread EndButtonWait(const std::string& how) {
    return std::thread([this, how] {
      for (int i = 0; i < 2000 && token_.Control("button state") != "ok waiting"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      buttonAnswer_ = token_.Control("button " + how);
    });
  }

  std::unique_ptr<ScriptedFramework> scripted_;
  std::string buttonAnswer_;
};

TEST_P(ConfirmedSignTest, ADocumentTheTokenShowsIsSignedOnceTheButtonIsPressedAndNotWhenCancelled) {
  CSlot* slot = StartWithToken();
  ASSERT_NE(nullptr, slot);
  ASSERT_EQ(CKR_OK, slot->Lock());
  SlotLockHolder hold(slot);
  LogIn(slot);
  Bytes modulus, exponent;
  uint8_t index = 0xFF;
  MakeKeyPair(slot, &modulus, &exponent, &index);
  const CK_OBJECT_HANDLE key = HandleByLabel(slot, "private");
  ASSERT_NE(0u, key);

  const std::string text =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><SignData><Fields>"
      "<Field name=\"Payee\">Lindqvist</Field><Field name=\"Amount\">42.00</Field>"
      "</Fields></SignData>";
  const Bytes document(text.begin(), text.end());
  CSession session(1);
  CK_MECHANISM mechanism = {CKM_SHA256_RSA_PKCS, nullptr, 0};
  unsigned char signature[256];
  CK_ULONG signatureLength = sizeof signature;

  ASSERT_EQ(CKR_OK, session.SignInit(1, &mechanism, key));
  std::thread press = EndButtonWait("press");
  const CK_RV signed_ =
      session.Sign(1, document.data(), document.size(), signature, &signatureLength, true);
  press.join();
  EXPECT_EQ("ok", buttonAnswer_);
  ASSERT_EQ(CKR_OK, signed_);
  ASSERT_EQ(modulus.size(), signatureLength);
  EXPECT_TRUE(OpenSslVerifyPkcs1(modulus, exponent, "SHA256", document,
                                 Bytes(signature, signature + signatureLength)));

  // Cancelled on the token: the device's signature fails with the wait's
  // answer.
  std::thread cancel = EndButtonWait("cancel");
  signatureLength = sizeof signature;
  const CK_RV cancelled = slot->GetToken()->Sign(&mechanism, index, modulus.size(), document.data(),
                                                 document.size(), signature, &signatureLength, true);
  cancel.join();
  EXPECT_EQ("ok", buttonAnswer_);
  EXPECT_EQ(CKR_CANCEL, cancelled);

  if (scripted_) {
    std::vector<std::string> calls = scripted_->Calls();
    std::sort(calls.begin(), calls.end());
    EXPECT_EQ((std::vector<std::string>{"close 1", "close 1", "press 1 2052 common sign",
                                        "press 1 2052 common sign"}),
              calls);
  }
}

INSTANTIATE_TEST_SUITE_P(Frameworks, ConfirmedSignTest,
                         ::testing::Values(Framework::kScripted, Framework::kLibraryWithoutWindows),
                         [](const ::testing::TestParamInfo<Framework>& info) {
                           return std::string(info.param == Framework::kScripted
                                                  ? "Scripted"
                                                  : "LibraryWithoutWindowProgram");
                         });

}  // namespace
