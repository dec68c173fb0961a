/*
 * Maps handles to shared sessions under tableLock_, and logs a slot out once its last live session
 * closes. Each session is stamped with its slot's connection number, and a later change of that
 * number ends it; its entry stays until an open, a look-up or a close takes it out. Entries leave
 * the map under tableLock_, which is let go before the slot is locked, its objects destroyed or
 * its login dropped.
 */
#include "session_manager.h"

#include <vector>

#include "slot_manager.h"

CP11SessionManager::CP11SessionManager(CSlotManager& slots) : slots_(slots), lastHandle_(0) {}

CP11SessionManager::~CP11SessionManager() {
  std::lock_guard<std::mutex> hold(tableLock_);
  sessions_.clear();
}

CK_RV CP11SessionManager::Init() { return CKR_OK; }

CK_RV CP11SessionManager::OpenSession(CK_SLOT_ID slotId, CK_FLAGS flags,
                                      CK_SESSION_HANDLE* handle) {
  if (handle == nullptr) return CKR_ARGUMENTS_BAD;
  CSlot* slot = slots_.GetSlot(slotId);
  CK_SESSION_HANDLE newHandle = 0;
  // Sessions whose token left go with them, destroyed after the table's
  // lock is released.
  std::vector<std::shared_ptr<CP11Session>> ended;
  {
    std::lock_guard<std::mutex> hold(tableLock_);
    // Sweeps the ended sessions of every slot, not only slotId. erase() returns the next entry, so
    // the iterator advances by hand only past a kept one.
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      if (HasEnded(*it->second)) {
        ended.push_back(std::move(it->second));
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
    // The first handle is 1, leaving 0 as the invalid one. Closing 2 and opening again gives 3.
    newHandle = ++lastHandle_;
    std::shared_ptr<CP11Session> session(new CP11Session(slotId, newHandle));
    session->SetReadWrite((flags & CKF_RW_SESSION) != 0);
    // Without a slot the connection stays 0, and HasEnded answers false while the slot can't be
    // found.
    if (slot != nullptr) session->SetConnection(slot->GetConnection());
    sessions_[newHandle] = std::move(session);
  }
  *handle = newHandle;
  return CKR_OK;
}

bool CP11SessionManager::HasEnded(const CP11Session& session) const {
  CSlot* slot = slots_.GetSlot(session.GetSlotId());
  // Opened at connection 4, a session has ended once the slot stands at 5 or any other number.
  return slot != nullptr && slot->GetConnection() != session.GetConnection();
}

// The caller holds tableLock_, which isn't recursive. Ended sessions are skipped here but stay in
// the table.
CK_ULONG CP11SessionManager::CountLocked(CK_SLOT_ID slotId, bool readWriteOnly) const {
  CK_ULONG count = 0;
  for (const auto& entry : sessions_) {
    const CP11Session& session = *entry.second;
    if (session.GetSlotId() == slotId && (!readWriteOnly || session.IsReadWrite()) &&
        !HasEnded(session))
      ++count;
  }
  return count;
}

CK_RV CP11SessionManager::CloseSession(CK_SESSION_HANDLE handle) {
  std::shared_ptr<CP11Session> closing;
  CK_SLOT_ID slotId = 0;
  bool lastOfSlot = false;
  {
    std::lock_guard<std::mutex> hold(tableLock_);
    auto found = sessions_.find(handle);
    if (found == sessions_.end()) return CKR_SESSION_HANDLE_INVALID;
    slotId = found->second->GetSlotId();
    closing = std::move(found->second);
    sessions_.erase(found);
    // Closed with its token: its objects and the login went then, and the
    // token in the slot now is none of its business.
    if (HasEnded(*closing)) return CKR_SESSION_HANDLE_INVALID;
    // Counted after the erase: with two live sessions the first close finds 1, the second 0.
    lastOfSlot = CountLocked(slotId, false) == 0;
  }
  closing.reset();

  CSlot* slot = slots_.GetSlot(slotId);
  if (slot == nullptr) return lastOfSlot ? CKR_GENERAL_ERROR : CKR_OK;
  // The objects, the login and the store's private objects change under
  // the slot lock, as on every other path.
  if (slot->Lock() != CKR_OK) return lastOfSlot ? slot->Logout() : CKR_OK;
  SlotLockHolder holdSlot(slot);
  slot->DestroySessionObjects(handle);
  if (!lastOfSlot) return CKR_OK;
  {
    // A session opened on the slot meanwhile keeps the login.
    std::lock_guard<std::mutex> hold(tableLock_);
    // The first count was made before the slot was locked. OpenSession's callers hold that lock,
    // so no session can be added between this count and the logout.
    if (CountLocked(slotId, false) != 0) return CKR_OK;
  }
  slot->DestroySessionObjects(0);
  return slot->Logout();
}

// Runs with the slot locked.
CK_RV CP11SessionManager::CloseAllSessions(CK_SLOT_ID slotId) {
  std::vector<std::shared_ptr<CP11Session>> closing;
  {
    std::lock_guard<std::mutex> hold(tableLock_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      // Takes ended sessions along too, as none of the slot's entries may remain.
      if (it->second->GetSlotId() == slotId) {
        closing.push_back(std::move(it->second));
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
  }
  closing.clear();
  CSlot* slot = slots_.GetSlot(slotId);
  if (slot == nullptr) return CKR_GENERAL_ERROR;
  slot->DestroySessionObjects(0);
  return slot->Logout();
}

std::shared_ptr<CP11Session> CP11SessionManager::FindSession(CK_SESSION_HANDLE handle) {
  // Declared before the lock guard, because locals are destroyed in reverse order.
  std::shared_ptr<CP11Session> ended;
  std::lock_guard<std::mutex> hold(tableLock_);
  auto found = sessions_.find(handle);
  if (found == sessions_.end()) return nullptr;
  if (!HasEnded(*found->second)) return found->second;
  // Moved out first: destroyed after the lock is released.
  ended = std::move(found->second);
  sessions_.erase(found);
  return nullptr;
}

CK_ULONG CP11SessionManager::CountSessions(CK_SLOT_ID slotId) {
  std::lock_guard<std::mutex> hold(tableLock_);
  return CountLocked(slotId, false);
}

CK_ULONG CP11SessionManager::CountReadWriteSessions(CK_SLOT_ID slotId) {
  std::lock_guard<std::mutex> hold(tableLock_);
  return CountLocked(slotId, true);
}

bool CP11SessionManager::HasReadOnlySession(CK_SLOT_ID slotId) {
  std::lock_guard<std::mutex> hold(tableLock_);
  // Both counts fall under one hold, so no open or close slips between them: 3 sessions with 2
  // read-write means one is read-only.
  return CountLocked(slotId, false) > CountLocked(slotId, true);
}

void CP11SessionManager::UpdateSessionStates(CK_SLOT_ID slotId, bool soLoggedIn,
                                             bool userLoggedIn) {
  std::lock_guard<std::mutex> hold(tableLock_);
  for (auto& entry : sessions_) {
    CP11Session& session = *entry.second;
    if (session.GetSlotId() != slotId || HasEnded(session)) continue;
    // PKCS#11 has no read-only SO state, so with only soLoggedIn set such a session becomes
    // public.
    if (!session.IsReadWrite()) {
      session.SetState(userLoggedIn ? CKS_RO_USER_FUNCTIONS : CKS_RO_PUBLIC_SESSION);
    } else if (soLoggedIn) {
      session.SetState(CKS_RW_SO_FUNCTIONS);
    } else if (userLoggedIn) {
      session.SetState(CKS_RW_USER_FUNCTIONS);
    }
  }
}
