// The table of the process's open PKCS#11 sessions. Sessions are private to
// the process; their login state is the slot's, shared by every session
// of the slot.
#ifndef VO_P11_SESSION_MANAGER_H
#define VO_P11_SESSION_MANAGER_H

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "session.h"
#include "vo_cryptoki.h"

class CSlotManager;

class CP11Session : public CSession {
 public:
  CP11Session(CK_SLOT_ID slotId, CK_SESSION_HANDLE handle) : CSession(slotId), handle_(handle) {}
  CK_SESSION_HANDLE GetHandle() const { return handle_; }
  // The slot's connection the session was opened on (CSlot::GetConnection):
  // the session ends with it, when its token leaves the slot.
  void SetConnection(uint64_t connection) { connection_ = connection; }
  uint64_t GetConnection() const { return connection_; }

  // The encryption that C_WrapKey left running after it answered the
  // wrapped length, kept for the C_WrapKey that asks again with the same
  // mechanism and keys. An encryption the application runs itself is never
  // taken for it.
  void SetWrapInProgress(CK_MECHANISM_TYPE mechanism, CK_OBJECT_HANDLE wrappingKey,
                         CK_OBJECT_HANDLE key) {
    wrap_ = {true, mechanism, wrappingKey, key};
  }
  void ClearWrapInProgress() { wrap_.open = false; }
  bool IsWrapInProgress() const { return wrap_.open; }
  bool IsWrapInProgress(CK_MECHANISM_TYPE mechanism, CK_OBJECT_HANDLE wrappingKey,
                        CK_OBJECT_HANDLE key) const {
    return wrap_.open && wrap_.mechanism == mechanism && wrap_.wrappingKey == wrappingKey &&
           wrap_.key == key;
  }

 private:
  struct WrapInProgress {
    bool open;
    CK_MECHANISM_TYPE mechanism;
    CK_OBJECT_HANDLE wrappingKey;
    CK_OBJECT_HANDLE key;
  };

  CK_SESSION_HANDLE handle_;
  uint64_t connection_ = 0;
  WrapInProgress wrap_ = {false, 0, 0, 0};
};

class CP11SessionManager {
 public:
  // Finds the slots of closing sessions through the slot manager.
  explicit CP11SessionManager(CSlotManager& slots);
  // Deletes every session.
  virtual ~CP11SessionManager();
  CP11SessionManager(const CP11SessionManager&) = delete;
  CP11SessionManager& operator=(const CP11SessionManager&) = delete;

  CK_RV Init();
  // Does not check the slot; the caller holds its lock. The session
  // belongs to the slot's present connection.
  CK_RV OpenSession(CK_SLOT_ID slotId, CK_FLAGS flags, CK_SESSION_HANDLE* handle);
  // Closing the slot's last session logs the slot out, under its lock. A
  // session that ended with its token answers CKR_SESSION_HANDLE_INVALID.
  CK_RV CloseSession(CK_SESSION_HANDLE handle);
  // The caller holds the slot's lock; the slot is logged out also when it
  // had no session.
  CK_RV CloseAllSessions(CK_SLOT_ID slotId);
  // The session, kept alive for the caller while another thread closes it;
  // null for an unknown handle and for a session whose token left its slot,
  // which leaves the table here.
  std::shared_ptr<CP11Session> FindSession(CK_SESSION_HANDLE handle);
  // The counts leave out sessions whose token left.
  CK_ULONG CountSessions(CK_SLOT_ID slotId);
  CK_ULONG CountReadWriteSessions(CK_SLOT_ID slotId);
  bool HasReadOnlySession(CK_SLOT_ID slotId);
  void UpdateSessionStates(CK_SLOT_ID slotId, bool soLoggedIn, bool userLoggedIn);

 private:
  CK_ULONG CountLocked(CK_SLOT_ID slotId, bool readWriteOnly) const;
  // The session's token left its slot (the slot has another connection).
  bool HasEnded(const CP11Session& session) const;

  CSlotManager& slots_;
  // Held for each look-up, insertion and removal, never while a slot lock
  // is being taken.
  mutable std::mutex tableLock_;
  // Handles are numbered, never derived from an address: a closed
  // session's handle that an application still holds must not name the
  // next session that happens to reuse the memory.
  CK_SESSION_HANDLE lastHandle_;
  std::map<CK_SESSION_HANDLE, std::shared_ptr<CP11Session>> sessions_;
};

#endif
