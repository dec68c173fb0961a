// The session table: opening, closing, counting, and the logout that the
// last session of a slot takes with it.
#include "session_manager.h"


#include <atomic>
#include <chrono>
#include <thread>

#include "ipc_names.h"
#include "manager_fixture.h"
#include "p11_frame.h"

namespace {

// Whether, within a generous time, one thread waits to take the lock.
bool OneThreadWaitsFor(const CProcessMutex& lock) {
  for (int i = 0; i < 20000; ++i) {
    if (lock.WaitingForTests() == 1) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

class SessionManagerTest : public ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    ASSERT_EQ(CKR_OK, manager_->Init());
    ASSERT_EQ(CKR_OK, Report(2, kSlotEventInserted));
    sessions_.reset(new CP11SessionManager(*manager_));
  }
  void TearDown() override {
    sessions_.reset();
    ManagerTest::TearDown();
  }

  CK_SESSION_HANDLE Open(CK_SLOT_ID slotId, bool readWrite = false) {
    CK_SESSION_HANDLE handle = 0;
    EXPECT_EQ(CKR_OK, sessions_->OpenSession(
                          slotId, CKF_SERIAL_SESSION | (readWrite ? CKF_RW_SESSION : 0), &handle));
    return handle;
  }
  CK_STATE StateOf(CK_SESSION_HANDLE handle) {
    std::shared_ptr<CP11Session> session = sessions_->FindSession(handle);
    CK_SESSION_INFO info;
    EXPECT_NE(nullptr, session);
    if (session == nullptr || session->GetSessionInfo(&info) != CKR_OK) return 0xFFFF;
    return info.state;
  }

  std::unique_ptr<CP11SessionManager> sessions_;
};

TEST_F(SessionManagerTest, TheLastSessionOfASlotTakesTheLoginWithIt) {
  CSlot* slot = manager_->GetSlot(1);
  const CK_SESSION_HANDLE first = Open(1);
  const CK_SESSION_HANDLE second = Open(1, true);
  const CK_SESSION_HANDLE elsewhere = Open(2);
  slot->SetLoginState(kLoginUser);
  EXPECT_EQ(static_cast<CK_STATE>(CKS_RW_USER_FUNCTIONS), StateOf(second));

  EXPECT_EQ(CKR_OK, sessions_->CloseSession(first));
  EXPECT_TRUE(slot->IsUserLoggedIn());
  EXPECT_EQ(CKR_OK, sessions_->CloseSession(second));
  EXPECT_TRUE(slot->IsLoggedOut());
  EXPECT_EQ(static_cast<CK_STATE>(CKS_RO_PUBLIC_SESSION), StateOf(Open(1)));
  EXPECT_EQ(static_cast<CK_STATE>(CKS_RW_PUBLIC_SESSION), StateOf(Open(1, true)));
  EXPECT_NE(nullptr, sessions_->FindSession(elsewhere));
}

TEST_F(SessionManagerTest, AHandleClosesOnce) {
  const CK_SESSION_HANDLE handle = Open(1);
  EXPECT_EQ(CKR_OK, sessions_->CloseSession(handle));
  EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, sessions_->CloseSession(handle));
  EXPECT_EQ(nullptr, sessions_->FindSession(handle));
  EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, sessions_->CloseSession(0));
}

TEST_F(SessionManagerTest, ClosingAllSessionsOfASlotLeavesTheOthersAndLogsOut) {
  CSlot* slot = manager_->GetSlot(1);
  slot->SetLoginState(kLoginUser);
  EXPECT_EQ(CKR_OK, sessions_->CloseAllSessions(1));
  EXPECT_TRUE(slot->IsLoggedOut());

  const CK_SESSION_HANDLE mine[] = {Open(1), Open(1, true)};
  const CK_SESSION_HANDLE other = Open(2, true);
  slot->SetLoginState(kLoginUser);
  ASSERT_EQ(CKR_OK, slot->Lock());
  EXPECT_EQ(CKR_OK, sessions_->CloseAllSessions(1));
  slot->Unlock();
  EXPECT_TRUE(slot->IsLoggedOut());
  for (CK_SESSION_HANDLE handle : mine) EXPECT_EQ(nullptr, sessions_->FindSession(handle));
  EXPECT_NE(nullptr, sessions_->FindSession(other));
  EXPECT_EQ(CKR_GENERAL_ERROR, sessions_->CloseAllSessions(9));
}

TEST_F(SessionManagerTest, CountsReadOnlyAndReadWriteSessionsPerSlot) {
  Open(1);
  Open(1, true);
  Open(1, true);
  Open(2, true);
  EXPECT_EQ(3u, sessions_->CountSessions(1));
  EXPECT_EQ(2u, sessions_->CountReadWriteSessions(1));
  EXPECT_TRUE(sessions_->HasReadOnlySession(1));
  EXPECT_EQ(1u, sessions_->CountSessions(2));
  EXPECT_FALSE(sessions_->HasReadOnlySession(2));
  EXPECT_EQ(0u, sessions_->CountSessions(3));
}

// The sessions of a pulled token stayed open: they answered for the token
// plugged in next, possibly another one, with its login.
TEST_F(SessionManagerTest, TheSessionsOfATokenEndWhenItLeavesTheSlot) {
  CSlot* slot = manager_->GetSlot(1);
  const CK_SESSION_HANDLE readOnly = Open(1);
  const CK_SESSION_HANDLE readWrite = Open(1, true);
  const CK_SESSION_HANDLE elsewhere = Open(2, true);
  // A call that is running in the session keeps its object.
  std::shared_ptr<CP11Session> running = sessions_->FindSession(readWrite);
  ASSERT_NE(nullptr, running);

  // As another process reports the token's removal.
  Receive(1, kSlotEventRemoved);
  EXPECT_EQ(0u, sessions_->CountSessions(1));
  EXPECT_EQ(0u, sessions_->CountReadWriteSessions(1));
  EXPECT_FALSE(sessions_->HasReadOnlySession(1));
  EXPECT_EQ(nullptr, sessions_->FindSession(readOnly));
  EXPECT_EQ(1u, sessions_->CountSessions(2));
  EXPECT_NE(nullptr, sessions_->FindSession(elsewhere));
  // The running call learns it when it has the slot's lock.
  EXPECT_EQ(1u, running->GetSlotId());
  EXPECT_EQ(CKR_DEVICE_REMOVED,
            WithSessionSlotLock(*running, slot, []() -> CK_RV { return CKR_GENERAL_ERROR; }));

  // The token back: its sessions start afresh, and closing an ended one
  // touches neither them nor their login.
  ASSERT_EQ(CKR_OK, Report(1, kSlotEventInserted));
  const CK_SESSION_HANDLE fresh = Open(1, true);
  std::shared_ptr<CP11Session> freshSession = sessions_->FindSession(fresh);
  ASSERT_NE(nullptr, freshSession);
  EXPECT_EQ(CKR_OK, WithSessionSlotLock(*freshSession, slot, [] { return CKR_OK; }));
  slot->SetLoginState(kLoginUser);
  EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, sessions_->CloseSession(readWrite));
  EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, sessions_->CloseSession(readOnly));
  EXPECT_TRUE(slot->IsUserLoggedIn());
  EXPECT_EQ(1u, sessions_->CountSessions(1));
  EXPECT_EQ(static_cast<CK_STATE>(CKS_RW_USER_FUNCTIONS), StateOf(fresh));

  // The removal as the monitor reports it: the session ends as soon as the
  // slot sees the token gone.
  ASSERT_EQ(CKR_OK, Report(1, kSlotEventRemoved));
  EXPECT_FALSE(slot->IsTokenPresent());
  EXPECT_EQ(nullptr, sessions_->FindSession(fresh));
  EXPECT_EQ(0u, sessions_->CountSessions(1));
}

TEST_F(SessionManagerTest, TheLastSessionOfAVanishedSlotClosesWithAnError) {
  const CK_SESSION_HANDLE handle = Open(9);
  EXPECT_EQ(CKR_GENERAL_ERROR, sessions_->CloseSession(handle));
  EXPECT_EQ(CKR_SESSION_HANDLE_INVALID, sessions_->CloseSession(handle));
}

// Closes a session on another thread while this one holds the slot lock;
// the lock is released and the thread joined when the object goes, also
// when a test stops early.
class CloseUnderHeldLock {
 public:
  CloseUnderHeldLock(CP11SessionManager& sessions, CSlot* slot, CK_SESSION_HANDLE handle)
      : slot_(slot), locked_(slot->Lock() == CKR_OK) {
    if (locked_)
      thread_ = std::thread([this, &sessions, handle] { closed_ = sessions.CloseSession(handle); });
  }
  ~CloseUnderHeldLock() { Release(); }
  // Whether the closing thread waits on the slot's process lock.
  bool CloserWaits() {
    CProcessMutex slotLock;
    return locked_ && slotLock.Open(SlotMutexName(slot_->GetSlotId())) == 0 &&
           OneThreadWaitsFor(slotLock);
  }
  CK_RV Release() {
    if (locked_) slot_->Unlock();
    locked_ = false;
    if (thread_.joinable()) thread_.join();
    return closed_;
  }
  CK_RV Closed() const { return closed_; }

 private:
  CSlot* slot_;
  bool locked_;
  std::atomic<CK_RV> closed_{0xFFFF};
  std::thread thread_;
};

// The logout of the last session waits for whoever holds the slot lock, as
// every other change of the login does.
TEST_F(SessionManagerTest, TheLogoutOfTheLastSessionWaitsForTheSlotLock) {
  CSlot* slot = manager_->GetSlot(1);
  const CK_SESSION_HANDLE handle = Open(1);
  slot->SetLoginState(kLoginUser);
  CloseUnderHeldLock close(*sessions_, slot, handle);
  ASSERT_TRUE(close.CloserWaits());
  EXPECT_TRUE(slot->IsUserLoggedIn());
  EXPECT_EQ(0xFFFFu, close.Closed());
  EXPECT_EQ(CKR_OK, close.Release());
  EXPECT_TRUE(slot->IsLoggedOut());
}

// A session opened on the slot while the closing one waited for the lock
// keeps the login.
TEST_F(SessionManagerTest, ASessionOpenedMeanwhileKeepsTheLogin) {
  CSlot* slot = manager_->GetSlot(1);
  const CK_SESSION_HANDLE handle = Open(1);
  slot->SetLoginState(kLoginUser);
  CloseUnderHeldLock close(*sessions_, slot, handle);
  ASSERT_TRUE(close.CloserWaits());
  // As C_OpenSession does, under the slot lock.
  const CK_SESSION_HANDLE opened = Open(1);
  EXPECT_EQ(CKR_OK, close.Release());
  EXPECT_TRUE(slot->IsUserLoggedIn());
  EXPECT_NE(nullptr, sessions_->FindSession(opened));
}

}  // namespace
