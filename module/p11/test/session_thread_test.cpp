// Sessions opened and closed by many threads at once on two slots, as
// applications with several threads do; run with the thread and address
// checkers too.
#include <atomic>
#include <thread>
#include <vector>

#include "manager_fixture.h"
#include "p11_frame.h"
#include "session_manager.h"
#include "t4k_device.h"

namespace {

TEST_F(ManagerTest, SessionsOpenAndCloseFromManyThreadsOnTwoSlots) {
  ASSERT_EQ(CKR_OK, manager_->Init());
  ASSERT_EQ(CKR_OK, Report(2, kSlotEventInserted));
  CP11SessionManager sessions(*manager_);
  constexpr int kThreadsPerSlot = 3;
  constexpr int kRounds = 150;
  std::atomic<int> failures{0};
  std::atomic<bool> done{false};
  std::atomic<int> rounds{0};

  std::vector<std::thread> threads;
  for (CK_SLOT_ID slotId : {1, 2}) {
    for (int t = 0; t < kThreadsPerSlot; ++t) {
      threads.emplace_back([&, slotId, t] {
        for (int round = 0; round < kRounds; ++round) {
          ++rounds;
          // Every call looks its slot up again.
          CSlot* slot = manager_->GetSlot(slotId);
          CK_SESSION_HANDLE handle = 0;
          // As C_OpenSession: the table changes under the slot lock.
          if (slot->Lock() != CKR_OK) {
            ++failures;
            continue;
          }
          CK_RV rv = sessions.OpenSession(slotId, (round + t) % 2 ? CKF_RW_SESSION : 0, &handle);
          if (round % 5 == 0) slot->SetLoginState(kLoginUser);
          slot->Unlock();
          if (rv != CKR_OK || sessions.FindSession(handle) == nullptr) ++failures;
          if (sessions.CloseSession(handle) != CKR_OK) ++failures;
        }
      });
    }
  }
  // New tokens arrive meanwhile, reported by the monitor and by another
  // process, while the slots are looked up.
  std::thread arrivals([&] {
    for (uint32_t id = 3; id <= 8; ++id) {
      while (rounds < static_cast<int>(id) * 40) std::this_thread::yield();
      if (id % 2 == 0) {
        Report(id, kSlotEventInserted);
      } else {
        // An insertion elsewhere, for a token this process cannot open.
        Receive(id, kSlotEventInserted, 0, "7f000000", 35);
      }
    }
  });
  // Readers of the session table and of the slot list beside the changes;
  // apart, so that neither orders the others' steps.
  std::thread sessionReader([&] {
    while (!done) {
      sessions.CountSessions(1);
      sessions.CountReadWriteSessions(2);
      sessions.HasReadOnlySession(1);
    }
  });
  std::thread slotReader([&] {
    while (!done) {
      CK_SLOT_ID ids[8];
      CK_ULONG count = 8;
      manager_->GetSlotList(CK_FALSE, ids, &count);
    }
  });
  for (std::thread& thread : threads) thread.join();
  arrivals.join();
  done = true;
  sessionReader.join();
  slotReader.join();

  EXPECT_EQ(0, failures.load());
  EXPECT_EQ(0u, sessions.CountSessions(1));
  EXPECT_EQ(0u, sessions.CountSessions(2));
  // Every slot's last session took the login with it.
  EXPECT_TRUE(manager_->GetSlot(1)->IsLoggedOut());
  EXPECT_TRUE(manager_->GetSlot(2)->IsLoggedOut());
  CK_SLOT_ID ids[8];
  CK_ULONG count = 8;
  ASSERT_EQ(CKR_OK, manager_->GetSlotList(CK_FALSE, ids, &count));
  EXPECT_EQ(8u, count);
}

// Calls on a slot while its token is pulled out and put back: the device
// goes and comes only while the slot lock keeps every call out.
TEST_F(ManagerTest, CallsOnASlotWhileItsTokenComesAndGoes) {
  SimTokenProcess token;
  ASSERT_TRUE(token.Start(SIMTOKEN_PATH, sandbox_, SimTokenProcess::UniqueLocationId(), {}));
  ASSERT_EQ(CKR_OK, manager_->Init());
  ASSERT_EQ(CKR_OK, Report(2, kSlotEventInserted, token.LocationText(), kDeviceKindT4k));
  CSlot* slot = manager_->GetSlot(2);
  ASSERT_NE(nullptr, slot);
  ASSERT_NE(nullptr, slot->GetToken());
  std::atomic<bool> done{false};
  std::atomic<int> calls{0};
  std::thread caller([&] {
    while (!done) {
      if (slot->Lock() != CKR_OK) continue;
      if (CTokenBase* device = slot->GetToken()) (void)device->GetKeyCapacity(0);
      slot->Unlock();
      ++calls;
    }
  });
  for (int round = 0; round < 8; ++round) {
    const int before = calls.load();
    while (calls.load() < before + 2) std::this_thread::yield();
    EXPECT_EQ(CKR_OK, Report(2, kSlotEventRemoved));
    EXPECT_EQ(CKR_OK, Report(2, kSlotEventInserted, token.LocationText(), kDeviceKindT4k));
  }
  done = true;
  caller.join();
  // A token that came while a call held the slot is connected by the
  // slot's next call.
  ASSERT_EQ(CKR_OK, slot->Lock());
  EXPECT_TRUE(slot->IsTokenPresent());
  EXPECT_NE(nullptr, slot->GetToken());
  slot->Unlock();
}

// Sessions used, opened and closed by several threads while their token is
// pulled out and put back: each session ends with the token it was opened
// on, and a call that holds one never finds it gone under it.
TEST_F(ManagerTest, SessionsEndWithTheirTokenWhileThreadsUseThem) {
  SimTokenProcess token;
  ASSERT_TRUE(token.Start(SIMTOKEN_PATH, sandbox_, SimTokenProcess::UniqueLocationId(), {}));
  ASSERT_EQ(CKR_OK, manager_->Init());
  ASSERT_EQ(CKR_OK, Report(2, kSlotEventInserted, token.LocationText(), kDeviceKindT4k));
  CSlot* slot = manager_->GetSlot(2);
  ASSERT_NE(nullptr, slot);
  CP11SessionManager sessions(*manager_);
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::atomic<int> calls{0};
  std::vector<std::thread> users;
  for (int t = 0; t < 3; ++t) {
    users.emplace_back([&] {
      while (!done) {
        CK_SESSION_HANDLE handle = 0;
        // As C_OpenSession, with the token there or not.
        if (slot->Lock() != CKR_OK) continue;
        const bool present = slot->GetToken() != nullptr;
        if (present && sessions.OpenSession(2, CKF_RW_SESSION, &handle) != CKR_OK) ++failures;
        slot->Unlock();
        if (!present) continue;
        // As a call in it: the session or CKR_SESSION_HANDLE_INVALID at the
        // look-up, CKR_DEVICE_REMOVED when the token went meanwhile.
        std::shared_ptr<CP11Session> session = sessions.FindSession(handle);
        if (session != nullptr) {
          const CK_RV rv = WithSessionSlotLock(*session, slot, [&]() -> CK_RV {
            return session->GetSlotId() == 2 ? CKR_OK : CKR_GENERAL_ERROR;
          });
          if (rv != CKR_OK && rv != CKR_DEVICE_REMOVED) ++failures;
        }
        const CK_RV closed = sessions.CloseSession(handle);
        if (closed != CKR_OK && closed != CKR_SESSION_HANDLE_INVALID) ++failures;
        ++calls;
      }
    });
  }
  std::thread reader([&] {
    while (!done) {
      sessions.CountSessions(2);
      sessions.HasReadOnlySession(2);
    }
  });
  for (int round = 0; round < 6; ++round) {
    const int before = calls.load();
    while (calls.load() < before + 3) std::this_thread::yield();
    EXPECT_EQ(CKR_OK, Report(2, kSlotEventRemoved));
    EXPECT_EQ(CKR_OK, Report(2, kSlotEventInserted, token.LocationText(), kDeviceKindT4k));
  }
  done = true;
  for (std::thread& user : users) user.join();
  reader.join();
  EXPECT_EQ(0, failures.load());
  EXPECT_EQ(0u, sessions.CountSessions(2));
}

}  // namespace
