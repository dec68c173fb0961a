/*
 * Simulates a PKCS#11 module in memory, with slots, tokens and answers that a test sets. Callers
 * reach it through tables of C functions, which forward through one global pointer to the living
 * FakeModule. Sessions, recorded calls and queued slot events are shared between threads under
 * m_lock, and m_changed wakes those who wait for an event, for a wait call or for the end of the
 * module. Searches keep their state in the session, from FindObjectsInit through FindObjects to
 * FindObjectsFinal.
 */
#include "fake_module.h"

#include <chrono>
#include <cstring>

namespace {

// Plain C function pointers carry no object, hence this global. Only one FakeModule may live at a
// time: a second would take over the calls, and the end of either would leave null here.
FakeModule* g_fake = nullptr;

// PKCS#11 text fields are filled with blanks and have no terminating zero. "0001" in the 16-byte
// serial number is followed by 12 blanks; a text longer than the field is cut.
void Pad(unsigned char* field, size_t size, const std::string& text) {
  memset(field, ' ', size);
  memcpy(field, text.data(), text.size() < size ? text.size() : size);
}

CK_RV FakeInitialize(void*) { return g_fake->Initialize(); }
CK_RV FakeFinalize(void*) { return g_fake->Finalize(); }
CK_RV FakeGetSlotList(CK_BBOOL present, CK_SLOT_ID* list, CK_ULONG* count) {
  return g_fake->GetSlotList(present, list, count);
}
CK_RV FakeGetSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO* info) {
  return g_fake->GetSlotInfo(slot, info);
}
CK_RV FakeGetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO* info) {
  return g_fake->GetTokenInfo(slot, info);
}
CK_RV FakeGetMechanismInfo(CK_SLOT_ID, CK_MECHANISM_TYPE, CK_MECHANISM_INFO*) {
  return CKR_MECHANISM_INVALID;
}
// The flags are dropped, so read-only and read-write sessions are not told apart.
CK_RV FakeOpenSession(CK_SLOT_ID slot, CK_FLAGS, void*, CK_NOTIFY, CK_SESSION_HANDLE* session) {
  return g_fake->OpenSession(slot, session);
}
CK_RV FakeCloseSession(CK_SESSION_HANDLE session) { return g_fake->CloseSession(session); }
CK_RV FakeFindObjectsInit(CK_SESSION_HANDLE session, CK_ATTRIBUTE* search, CK_ULONG count) {
  return g_fake->FindObjectsInit(session, search, count);
}
CK_RV FakeFindObjects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE* found, CK_ULONG room,
                      CK_ULONG* count) {
  return g_fake->FindObjects(session, found, room, count);
}
CK_RV FakeFindObjectsFinal(CK_SESSION_HANDLE session) { return g_fake->FindObjectsFinal(session); }
CK_RV FakeGetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                            CK_ATTRIBUTE* attributes, CK_ULONG count) {
  return g_fake->GetAttributeValue(session, object, attributes, count);
}
CK_RV FakeSetPIN(CK_SESSION_HANDLE session, CK_UTF8CHAR* oldPin, CK_ULONG oldLength,
                 CK_UTF8CHAR* newPin, CK_ULONG newLength) {
  return g_fake->SetPIN(session, oldPin, oldLength, newPin, newLength);
}
// The user type is dropped, so the recorded call does not tell which user logged in.
CK_RV FakeLogin(CK_SESSION_HANDLE session, CK_USER_TYPE, CK_UTF8CHAR* pin, CK_ULONG length) {
  return g_fake->Login(session, pin, length);
}
CK_RV FakeSetTokenLabel(CK_SLOT_ID slot, CK_ULONG, CK_ULONG, CK_ULONG, const char* label) {
  return g_fake->SetTokenLabel(slot, label);
}
CK_RV FakeWaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID* slot, CK_ULONG* event, CK_ULONG* parameter,
                           void*) {
  // The caller may pass null for the parameter; otherwise it reads zero, whatever the event.
  if (parameter != nullptr) *parameter = 0;
  return g_fake->WaitForSlotEvent(flags, slot, event);
}
CK_RV FakeGetPinRetryCount(CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_ULONG* count) {
  return g_fake->GetPinRetryCount(session, user, count);
}

// The callers name the function type explicitly, so a function with another signature does not
// compile. Copying the bytes of the pointer works at any offset in the byte table, aligned or not.
template <typename Function>
void PutEntry(unsigned char* table, size_t slot, Function function) {
  memcpy(table + AuxSlotOffset(slot), &function, sizeof function);
}

// Compares one attribute of a search template with an object; FindObjectsInit requires a match for
// each attribute given.
bool Matches(const FakeObject& object, const CK_ATTRIBUTE& wanted) {
  if (wanted.type == CKA_CLASS) {
    CK_OBJECT_CLASS value = 0;
    // The length is checked before the copy, so that a shorter value is not read past its end.
    if (wanted.ulValueLen != sizeof value) return false;
    memcpy(&value, wanted.pValue, sizeof value);
    return value == object.objectClass;
  }
  // Each object counts as a token object; the value asked for is not looked at, not even a false
  // one.
  if (wanted.type == CKA_TOKEN) return true;
  if (wanted.type == CKA_ID)
    return object.id == std::string(static_cast<const char*>(wanted.pValue), wanted.ulValueLen);
  // An attribute not handled above matches nothing, so such a search comes back empty instead of
  // too wide.
  return false;
}

}  // namespace

FakeModule::FakeModule() {
  // Functions not assigned below stay null in the list, so code under test that needs another one
  // must have it added here.
  memset(&m_list, 0, sizeof m_list);
  m_list.version = {2, 20};
  m_list.C_Initialize = FakeInitialize;
  m_list.C_Finalize = FakeFinalize;
  m_list.C_GetSlotList = FakeGetSlotList;
  m_list.C_GetSlotInfo = FakeGetSlotInfo;
  m_list.C_GetTokenInfo = FakeGetTokenInfo;
  m_list.C_GetMechanismInfo = FakeGetMechanismInfo;
  m_list.C_OpenSession = FakeOpenSession;
  m_list.C_CloseSession = FakeCloseSession;
  m_list.C_FindObjectsInit = FakeFindObjectsInit;
  m_list.C_FindObjects = FakeFindObjects;
  m_list.C_FindObjectsFinal = FakeFindObjectsFinal;
  m_list.C_GetAttributeValue = FakeGetAttributeValue;
  m_list.C_SetPIN = FakeSetPIN;
  m_list.C_Login = FakeLogin;
  memset(m_aux, 0, sizeof m_aux);
  // The auxiliary table begins with its two version bytes; the functions follow at the offsets
  // AuxSlotOffset gives.
  m_aux[0] = kAuxVersionMajor;
  m_aux[1] = kAuxVersionMinor;
  PutEntry<AuxSetTokenLabelFn>(m_aux, kAuxSetTokenLabel, FakeSetTokenLabel);
  PutEntry<AuxWaitForSlotEventFn>(m_aux, kAuxWaitForSlotEvent, FakeWaitForSlotEvent);
  PutEntry<AuxGetPinRetryCountFn>(m_aux, kAuxGetPinRetryCount, FakeGetPinRetryCount);
  g_fake = this;
}

FakeModule::~FakeModule() { g_fake = nullptr; }

// Both pointers lead into this object, so the tables must not be used after it is gone.
VOP11Tables FakeModule::tables() {
  return VOP11Tables(&m_list, reinterpret_cast<const _AUX_FUNC_LIST*>(m_aux));
}

void FakeModule::PushWaitAnswer(const FakeEvent& answer) {
  {
    std::lock_guard<std::mutex> hold(m_lock);
    // An answer pushed while the queue is closed is dropped. WaitForSlotEvent opens the queue in
    // both its modes, and nothing here closes it again, so a test has to let the first wait call
    // happen before it pushes.
    if (!m_queueOpen) return;
    m_answers.push_back(answer);
  }
  // Notified after the lock is released, so the woken thread does not run straight into it.
  m_changed.notify_all();
}

int FakeModule::WaitCalls() const {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_waitCalls;
}

// Waits until the total of blocking wait calls reaches the given number, and returns false on
// timeout. WaitForSlotEvent holds the lock from its count until it sleeps, so after true that call
// is already waiting or has gone on, and a pushed answer is not lost.
bool FakeModule::AwaitWaitCalls(int calls, int timeoutMs) {
  std::unique_lock<std::mutex> hold(m_lock);
  return m_changed.wait_for(hold, std::chrono::milliseconds(timeoutMs),
                            [&] { return m_waitCalls >= calls; });
}

int FakeModule::OpenSessions(CK_SLOT_ID slot) const {
  std::lock_guard<std::mutex> hold(m_lock);
  int open = 0;
  for (const auto& session : m_sessions) open += session.second.slot == slot ? 1 : 0;
  return open;
}

// Counts each session ever opened; closing one does not lower it, unlike the number from
// OpenSessions.
int FakeModule::SessionsOpened() const {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_sessionsOpened;
}

// Returns a copy made under the lock, so the caller can read it while other threads go on
// recording.
std::vector<std::string> FakeModule::Calls() const {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_calls;
}

// Tells the present state only: a later Initialize makes it false again.
bool FakeModule::Finalized() const {
  std::lock_guard<std::mutex> hold(m_lock);
  return !m_initialised;
}

// A repeated call succeeds too, where the standard has an error for a module already initialised.
CK_RV FakeModule::Initialize() {
  std::lock_guard<std::mutex> hold(m_lock);
  m_initialised = true;
  return CKR_OK;
}

CK_RV FakeModule::Finalize() {
  {
    std::lock_guard<std::mutex> hold(m_lock);
    if (!m_initialised) return CKR_CRYPTOKI_NOT_INITIALIZED;
    m_initialised = false;
  }
  // A thread blocked in WaitForSlotEvent wakes here and returns CKR_CRYPTOKI_NOT_INITIALIZED;
  // without this it would sleep on and its owner could not join it.
  m_changed.notify_all();
  return CKR_OK;
}

CK_RV FakeModule::GetSlotList(CK_BBOOL present, CK_SLOT_ID* list, CK_ULONG* count) {
  // The hook runs before the lock is taken, so it may call this object's own methods, such as
  // PushWaitAnswer, without a deadlock.
  if (onGetSlotList) onGetSlotList();
  std::lock_guard<std::mutex> hold(m_lock);
  if (!m_initialised) return CKR_CRYPTOKI_NOT_INITIALIZED;
  std::vector<CK_SLOT_ID> ids;
  for (const auto& slot : slots) {
    if (!present || slot.second.present) ids.push_back(slot.first);
  }
  // A null list asks for the number only. With two slots and room for one, count becomes 2,
  // CKR_BUFFER_TOO_SMALL is returned and the list stays untouched.
  if (list != nullptr) {
    if (*count < ids.size()) {
      *count = ids.size();
      return CKR_BUFFER_TOO_SMALL;
    }
    for (size_t i = 0; i < ids.size(); ++i) list[i] = ids[i];
  }
  *count = ids.size();
  return CKR_OK;
}

CK_RV FakeModule::GetSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO* info) {
  std::lock_guard<std::mutex> hold(m_lock);
  if (!m_initialised) return CKR_CRYPTOKI_NOT_INITIALIZED;
  auto found = slots.find(slot);
  if (found == slots.end()) return CKR_SLOT_ID_INVALID;
  Pad(info->slotDescription, sizeof info->slotDescription, "Fake reader");
  Pad(info->manufacturerID, sizeof info->manufacturerID, "Fake maker");
  info->flags = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT | (found->second.present ? CKF_TOKEN_PRESENT : 0);
  return CKR_OK;
}

CK_RV FakeModule::GetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO* info) {
  std::lock_guard<std::mutex> hold(m_lock);
  if (!m_initialised) return CKR_CRYPTOKI_NOT_INITIALIZED;
  auto found = slots.find(slot);
  if (found == slots.end()) return CKR_SLOT_ID_INVALID;
  // An absent token is reported before tokenInfoFails is looked at, so that setting shows only
  // while a token is present.
  if (!found->second.present) return CKR_TOKEN_NOT_PRESENT;
  if (found->second.tokenInfoFails) return CKR_TOKEN_NOT_RECOGNIZED;
  Pad(info->label, sizeof info->label, found->second.label);
  Pad(info->manufacturerID, sizeof info->manufacturerID, "Fake maker");
  Pad(info->model, sizeof info->model, "Fake model");
  Pad(info->serialNumber, sizeof info->serialNumber, "0001");
  Pad(info->utcTime, sizeof info->utcTime, "");
  info->flags = found->second.tokenFlags;
  info->ulMinPinLen = 8;
  info->ulMaxPinLen = 20;
  // The count comes from the sessions now open on this slot, so a session left open by the code
  // under test shows up here as well. All of them are counted as read-write.
  CK_ULONG open = 0;
  for (const auto& session : m_sessions) open += session.second.slot == slot ? 1 : 0;
  info->ulSessionCount = info->ulRwSessionCount = open;
  return CKR_OK;
}

CK_RV FakeModule::OpenSession(CK_SLOT_ID slot, CK_SESSION_HANDLE* session) {
  std::lock_guard<std::mutex> hold(m_lock);
  if (!m_initialised) return CKR_CRYPTOKI_NOT_INITIALIZED;
  // The forced result comes before the slot checks, so it is returned even for a slot that does
  // not exist.
  if (openSessionResult != CKR_OK) return openSessionResult;
  auto found = slots.find(slot);
  if (found == slots.end()) return CKR_SLOT_ID_INVALID;
  if (!found->second.present) return CKR_TOKEN_NOT_PRESENT;
  *session = m_nextSession++;
  m_sessions[*session].slot = slot;
  ++m_sessionsOpened;
  return CKR_OK;
}

CK_RV FakeModule::CloseSession(CK_SESSION_HANDLE session) {
  std::lock_guard<std::mutex> hold(m_lock);
  if (!m_initialised) return CKR_CRYPTOKI_NOT_INITIALIZED;
  return m_sessions.erase(session) != 0 ? CKR_OK : CKR_SESSION_HANDLE_INVALID;
}

CK_RV FakeModule::FindObjectsInit(CK_SESSION_HANDLE session, CK_ATTRIBUTE* search,
                                  CK_ULONG count) {
  std::lock_guard<std::mutex> hold(m_lock);
  auto found = m_sessions.find(session);
  if (found == m_sessions.end()) return CKR_SESSION_HANDLE_INVALID;
  Session& state = found->second;
  // A session runs one search at a time: without FindObjectsFinal the next search on it is
  // refused.
  if (state.finding) return CKR_OPERATION_ACTIVE;
  state.finding = true;
  state.pending.clear();
  const std::vector<FakeObject>& objects = slots[state.slot].objects;
  for (size_t i = 0; i < objects.size(); ++i) {
    bool all = true;
    for (CK_ULONG k = 0; k < count && all; ++k) all = Matches(objects[i], search[k]);
    // The handle is the index plus one, because zero is PKCS#11's invalid handle: the first object
    // is 1, and GetAttributeValue subtracts the one again. With an empty template all objects
    // match.
    if (all) state.pending.push_back(i + 1);
  }
  return CKR_OK;
}

CK_RV FakeModule::FindObjects(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE* found, CK_ULONG room,
                              CK_ULONG* count) {
  std::lock_guard<std::mutex> hold(m_lock);
  auto entry = m_sessions.find(session);
  if (entry == m_sessions.end()) return CKR_SESSION_HANDLE_INVALID;
  Session& state = entry->second;
  if (!state.finding) return CKR_OPERATION_NOT_INITIALIZED;
  *count = 0;
  // Hands out the matches in portions. Five matches with room for two come as 2, 2 and 1; the call
  // after that gives a count of 0 with CKR_OK, which tells the caller that the search is at its
  // end.
  while (*count < room && !state.pending.empty()) {
    found[(*count)++] = state.pending.front();
    state.pending.erase(state.pending.begin());
  }
  return CKR_OK;
}

CK_RV FakeModule::FindObjectsFinal(CK_SESSION_HANDLE session) {
  std::lock_guard<std::mutex> hold(m_lock);
  auto entry = m_sessions.find(session);
  if (entry == m_sessions.end()) return CKR_SESSION_HANDLE_INVALID;
  if (!entry->second.finding) return CKR_OPERATION_NOT_INITIALIZED;
  // Matches not fetched stay in pending and are cleared by the next FindObjectsInit.
  entry->second.finding = false;
  return CKR_OK;
}

CK_RV FakeModule::GetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                                    CK_ATTRIBUTE* attributes, CK_ULONG count) {
  std::lock_guard<std::mutex> hold(m_lock);
  auto entry = m_sessions.find(session);
  if (entry == m_sessions.end()) return CKR_SESSION_HANDLE_INVALID;
  std::vector<FakeObject>& objects = slots[entry->second.slot].objects;
  if (object == 0 || object > objects.size()) return CKR_OBJECT_HANDLE_INVALID;
  const FakeObject& fake = objects[object - 1];
  // A failing attribute does not stop the loop: the others are still filled in, and the last
  // failure is what the caller gets.
  CK_RV rv = CKR_OK;
  for (CK_ULONG i = 0; i < count; ++i) {
    std::string value;
    if (attributes[i].type == CKA_ID) {
      value = fake.id;
    } else if (attributes[i].type == CKA_VALUE) {
      value = fake.value;
    } else if (attributes[i].type == CKA_ENCRYPT && fake.encrypt >= 0) {
      value = std::string(1, static_cast<char>(fake.encrypt));
    } else {
      // Also reached for CKA_ENCRYPT when encrypt is negative, which is how a test makes an object
      // that lacks the attribute.
      attributes[i].ulValueLen = CK_UNAVAILABLE_INFORMATION;
      rv = CKR_ATTRIBUTE_TYPE_INVALID;
      continue;
    }
    // With a null pValue only the length is reported, so callers can ask for the size first and
    // fetch the value in a second call.
    if (attributes[i].pValue != nullptr) {
      if (attributes[i].ulValueLen < value.size()) {
        attributes[i].ulValueLen = CK_UNAVAILABLE_INFORMATION;
        rv = CKR_BUFFER_TOO_SMALL;
        continue;
      }
      memcpy(attributes[i].pValue, value.data(), value.size());
    }
    attributes[i].ulValueLen = value.size();
  }
  return rv;
}

CK_RV FakeModule::SetPIN(CK_SESSION_HANDLE session, CK_UTF8CHAR* oldPin, CK_ULONG oldLength,
                         CK_UTF8CHAR* newPin, CK_ULONG newLength) {
  std::lock_guard<std::mutex> hold(m_lock);
  if (m_sessions.find(session) == m_sessions.end()) return CKR_SESSION_HANDLE_INVALID;
  // The PINs are recorded as they came and not compared with anything; setPinResult alone decides
  // the outcome. Changing "11111111" to "22222222" is recorded as "C_SetPIN 11111111 22222222".
  m_calls.push_back("C_SetPIN " + std::string(reinterpret_cast<char*>(oldPin), oldLength) + " " +
                    std::string(reinterpret_cast<char*>(newPin), newLength));
  return setPinResult;
}

CK_RV FakeModule::Login(CK_SESSION_HANDLE session, CK_UTF8CHAR* pin, CK_ULONG length) {
  std::lock_guard<std::mutex> hold(m_lock);
  if (m_sessions.find(session) == m_sessions.end()) return CKR_SESSION_HANDLE_INVALID;
  m_calls.push_back("C_Login " + std::string(reinterpret_cast<char*>(pin), length));
  // Login shares setPinResult with SetPIN, so a test that sets it steers both calls.
  return setPinResult;
}

CK_RV FakeModule::SetTokenLabel(CK_SLOT_ID slot, const char* label) {
  std::lock_guard<std::mutex> hold(m_lock);
  // Recorded before the result is known, so refused calls are listed too. The label changes only
  // on CKR_OK, and GetTokenInfo then shows the new one.
  m_calls.push_back("label " + std::to_string(slot) + " " + label);
  if (labelResult == CKR_OK) slots[slot].label = label;
  return labelResult;
}

CK_RV FakeModule::WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID* slot, CK_ULONG* event) {
  std::unique_lock<std::mutex> hold(m_lock);
  if (!m_initialised) return CKR_CRYPTOKI_NOT_INITIALIZED;
  // The non-blocking form takes a queued answer or returns CKR_NO_EVENT at once. It is not counted
  // in m_waitCalls, so AwaitWaitCalls does not see it.
  if ((flags & CKF_DONT_BLOCK) != 0) {
    m_queueOpen = true;
    if (m_answers.empty()) return CKR_NO_EVENT;
  } else {
    m_queueOpen = true;
    ++m_waitCalls;
    // Wakes AwaitWaitCalls, which can look at the count only once the wait below has released the
    // lock.
    m_changed.notify_all();
    m_changed.wait(hold, [this] { return !m_answers.empty() || !m_initialised; });
    // The end of the module goes before answers still queued; those stay in the queue.
    if (!m_initialised) return CKR_CRYPTOKI_NOT_INITIALIZED;
  }
  // Answers leave in the order they were pushed. Slot and event are written even when the answer's
  // rv is an error.
  const FakeEvent answer = m_answers.front();
  m_answers.pop_front();
  *slot = answer.slot;
  *event = answer.event;
  return answer.rv;
}

CK_RV FakeModule::GetPinRetryCount(CK_SESSION_HANDLE session, CK_USER_TYPE user,
                                   CK_ULONG* count) {
  std::lock_guard<std::mutex> hold(m_lock);
  if (m_sessions.find(session) == m_sessions.end()) return CKR_SESSION_HANDLE_INVALID;
  // Only the normal user has a retry counter here; this check comes before the forced retryResult.
  if (user != CKU_USER) return CKR_USER_TYPE_INVALID;
  if (retryResult != CKR_OK) return retryResult;
  *count = retries;
  return CKR_OK;
}
