// A PKCS#11 module played in the test's own process: the function list and
// the vendor table with just the entries the application calls, over slots
// and objects the test sets up, and a slot-event queue the test feeds. One
// at a time: the functions find it through a process-wide pointer.
#ifndef BRISKO_KEYDESK_TEST_FAKE_MODULE_H
#define BRISKO_KEYDESK_TEST_FAKE_MODULE_H

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Utilities/PKCS11/vo_p11_tables.h"

struct FakeObject {
  CK_OBJECT_CLASS objectClass = CKO_CERTIFICATE;
  std::string id;
  std::string value;
  // CKA_ENCRYPT of a public key: -1 absent, else the byte.
  int encrypt = -1;
};

struct FakeSlot {
  CK_SLOT_ID id = 0;
  bool present = true;
  bool tokenInfoFails = false;
  std::string label = "Fake token";
  CK_FLAGS tokenFlags = CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED | CKF_LOGIN_REQUIRED;
  std::vector<FakeObject> objects;
};

struct FakeEvent {
  CK_RV rv = CKR_OK;
  CK_SLOT_ID slot = 0;
  CK_ULONG event = 0;
};

class FakeModule {
 public:
  FakeModule();
  ~FakeModule();
  FakeModule(const FakeModule&) = delete;
  FakeModule& operator=(const FakeModule&) = delete;

  VOP11Tables tables();

  // Set up before the code under test runs, or under lock() while it does.
  std::unique_lock<std::mutex> lock() { return std::unique_lock<std::mutex>(m_lock); }
  // A slot with that id, made on first use.
  FakeSlot& AddSlot(CK_SLOT_ID id) {
    FakeSlot& slot = slots[id];
    slot.id = id;
    return slot;
  }
  std::map<CK_SLOT_ID, FakeSlot> slots;
  CK_RV setPinResult = CKR_OK;
  CK_RV labelResult = CKR_OK;
  CK_RV retryResult = CKR_OK;
  CK_ULONG retries = 6;
  CK_RV openSessionResult = CKR_OK;

  // The next answer of the vendor wait (an event, or a failure). As the
  // module does, the wait's queue takes events only once the wait has been
  // called; before, they are lost.
  void PushWaitAnswer(const FakeEvent& answer);
  // Run at the start of every C_GetSlotList, without the fake's lock.
  std::function<void()> onGetSlotList;
  // Blocking waits under way, and waits made so far.
  int WaitCalls() const;
  // Waits until the code under test has made that many blocking waits.
  bool AwaitWaitCalls(int calls, int timeoutMs);
  int OpenSessions(CK_SLOT_ID slot) const;
  int SessionsOpened() const;
  std::vector<std::string> Calls() const;  // "C_SetPIN old new", "label 3 name", ...
  bool Finalized() const;

  // The entries, called through the tables.
  CK_RV Initialize();
  CK_RV Finalize();
  CK_RV GetSlotList(CK_BBOOL present, CK_SLOT_ID* list, CK_ULONG* count);
  CK_RV GetSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO* info);
  CK_RV GetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO* info);
  CK_RV OpenSession(CK_SLOT_ID slot, CK_SESSION_HANDLE* session);
  CK_RV CloseSession(CK_SESSION_HANDLE session);
  CK_RV FindObjectsInit(CK_SESSION_HANDLE session, CK_ATTRIBUTE* search, CK_ULONG count);
  CK_RV FindObjects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE* found, CK_ULONG room,
                    CK_ULONG* count);
  CK_RV FindObjectsFinal(CK_SESSION_HANDLE session);
  CK_RV GetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                          CK_ATTRIBUTE* attributes, CK_ULONG count);
  CK_RV SetPIN(CK_SESSION_HANDLE session, CK_UTF8CHAR* oldPin, CK_ULONG oldLength,
               CK_UTF8CHAR* newPin, CK_ULONG newLength);
  CK_RV Login(CK_SESSION_HANDLE session, CK_UTF8CHAR* pin, CK_ULONG length);
  CK_RV SetTokenLabel(CK_SLOT_ID slot, const char* label);
  CK_RV WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID* slot, CK_ULONG* event);
  CK_RV GetPinRetryCount(CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_ULONG* count);

 private:
  struct Session {
    CK_SLOT_ID slot = 0;
    bool finding = false;
    std::vector<CK_OBJECT_HANDLE> pending;
  };

  mutable std::mutex m_lock;
  std::condition_variable m_changed;
  CK_FUNCTION_LIST m_list;
  unsigned char m_aux[kAuxTableSize];
  bool m_initialised = true;
  bool m_queueOpen = false;
  std::deque<FakeEvent> m_answers;
  int m_waitCalls = 0;
  std::map<CK_SESSION_HANDLE, Session> m_sessions;
  CK_SESSION_HANDLE m_nextSession = 0x100;
  int m_sessionsOpened = 0;
  std::vector<std::string> m_calls;
};

#endif
