// One slot on its own: its lock, the connection to a simulated token, the
// slot information, the events that change it and the handles it gives.
#include "slot.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "buddy_store.h"
#include "data_objects.h"
#include "device_test_seams.h"
#include "dialog_bridge.h"
#include "ipc_names.h"
#include "ipc_sandbox.h"
#include "ipc_test_seams.h"
#include "rsa_key_objects.h"
#include "scripted_framework.h"
#include "session.h"
#include "sim_token_process.h"
#include "watch_test_seams.h"
#include "system_calls.h"
#include "slot_events.h"
#include "slot_fixture.h"
#include "t4k_device.h"
#include "token_image.h"
#include "usb_bus_test_seams.h"

namespace {

std::string Field(const unsigned char* bytes, size_t length) {
  return std::string(reinterpret_cast<const char*>(bytes), length);
}

TEST_F(SlotTest, ASlotWithoutATokenGetsItsLockAndNothingElse) {
  CSlot& slot = NewSlot();
  EXPECT_EQ(CKR_CANT_LOCK, slot.Lock());
  ASSERT_EQ(CKR_OK, slot.Connect("", 0));
  EXPECT_TRUE(slot.HasProcessMutex());
  EXPECT_FALSE(slot.IsTokenPresent());
  EXPECT_FALSE(slot.IsReady());
  EXPECT_EQ(nullptr, slot.GetToken());
  EXPECT_EQ(CKR_TOKEN_NOT_PRESENT, slot.RefreshObjects());

  CK_SLOT_INFO info;
  ASSERT_EQ(CKR_OK, slot.GetSlotInfo(&info));
  EXPECT_EQ("VO SLOT 4" + std::string(55, ' '), Field(info.slotDescription, 64));
  EXPECT_EQ("Varnolt Technologies Co., Ltd." + std::string(2, ' '), Field(info.manufacturerID, 32));
  EXPECT_EQ(static_cast<CK_FLAGS>(CKF_REMOVABLE_DEVICE | CKF_HW_SLOT), info.flags);
  EXPECT_EQ(1, info.hardwareVersion.major);
  EXPECT_EQ(0, info.hardwareVersion.minor);
  EXPECT_EQ(1, info.firmwareVersion.major);
  EXPECT_EQ(0, info.firmwareVersion.minor);

  ASSERT_EQ(CKR_OK, slot.Lock());
  EXPECT_EQ(CKR_OK, slot.Unlock());
}

TEST_F(SlotTest, AFormattedTokenIsConnectedWithItsStore) {
  StartToken();
  CSlot& slot = NewSlot();
  ASSERT_EQ(CKR_OK, slot.Connect(token_.LocationText().c_str(), kDeviceKindT4k));
  EXPECT_TRUE(slot.IsTokenPresent());
  EXPECT_TRUE(slot.IsTokenRecognized());
  EXPECT_TRUE(slot.IsReady());
  EXPECT_EQ(kFileSystemVendor, slot.GetFileSystemType());
  ASSERT_NE(nullptr, slot.GetStore());
  CK_SLOT_INFO info;
  ASSERT_EQ(CKR_OK, slot.GetSlotInfo(&info));
  EXPECT_EQ(static_cast<CK_FLAGS>(CKF_REMOVABLE_DEVICE | CKF_HW_SLOT | CKF_TOKEN_PRESENT),
            info.flags);
  ASSERT_EQ(CKR_OK, slot.Lock());
  EXPECT_EQ(CKR_OK, slot.RefreshObjects());
  CK_TOKEN_INFO tokenInfo;
  EXPECT_EQ(CKR_OK, slot.GetStore()->GetTokenInfo(&tokenInfo));
  slot.Unlock();

  // Cleaned up after a failure: the token stays present.
  slot.Disconnect(false);
  EXPECT_TRUE(slot.IsTokenPresent());
  EXPECT_EQ(nullptr, slot.GetToken());
  EXPECT_EQ(nullptr, slot.GetStore());
  ASSERT_EQ(CKR_OK, slot.Connect(token_.LocationText().c_str(), kDeviceKindT4k));
  slot.Disconnect(true);
  EXPECT_FALSE(slot.IsTokenPresent());
  EXPECT_FALSE(slot.IsTokenRecognized());
}

// A connection that a call takes over from the slot's waiting list, held
// at its beginning until the test lets it go on.
struct ConnectGate {
  std::mutex lock;
  std::condition_variable changed;
  bool held = false;
  bool release = false;
};
ConnectGate g_connectGate;

void HoldConnect() {
  std::unique_lock<std::mutex> hold(g_connectGate.lock);
  g_connectGate.held = true;
  g_connectGate.changed.notify_all();
  g_connectGate.changed.wait(hold, [] { return g_connectGate.release; });
}

// Held at the beginning of the next connection until Release.
void HoldNextConnect() {
  std::lock_guard<std::mutex> hold(g_connectGate.lock);
  g_connectGate.held = false;
  g_connectGate.release = false;
  SetConnectPauseForTests(&HoldConnect);
}

bool ConnectHeld() {
  std::unique_lock<std::mutex> hold(g_connectGate.lock);
  return g_connectGate.changed.wait_for(hold, std::chrono::seconds(60),
                                        [] { return g_connectGate.held; });
}

void ReleaseConnect() {
  SetConnectPauseForTests(nullptr);
  std::lock_guard<std::mutex> hold(g_connectGate.lock);
  g_connectGate.release = true;
  g_connectGate.changed.notify_all();
}

// While one thread connects a token that waited for the slot's next hold,
// the token counts as present for every other thread: the slot lists it,
// and the news of its arrival that another thread applies meanwhile is
// not taken for a token that is not there.
TEST_F(SlotTest, ATokenCountsAsPresentWhileAnotherThreadConnectsIt) {
  StartToken();
  CSlot& slot = NewSlot();
  slot.ConnectAnewLater(SlotNameForId(kSlotId), true, token_.LocationText().c_str(),
                        kDeviceKindT4k);
  ASSERT_TRUE(slot.HasPendingToken());
  EXPECT_FALSE(slot.IsTokenPresent());
  HoldNextConnect();
  std::thread caller([&] {
    EXPECT_EQ(CKR_OK, slot.Lock());
    slot.Unlock();
  });
  const bool held = ConnectHeld();
  EXPECT_TRUE(held);
  if (held) {
    EXPECT_TRUE(slot.IsTokenPresent() || slot.HasPendingToken());
  }
  ReleaseConnect();
  caller.join();
  EXPECT_TRUE(slot.IsTokenPresent());
  EXPECT_TRUE(slot.IsTokenRecognized());
  EXPECT_FALSE(slot.HasPendingToken());
}

// A token reported gone while another thread connects it counts as gone
// at once, and the connection made meanwhile goes with the next hold.
TEST_F(SlotTest, ATokenReportedGoneWhileAnotherThreadConnectsItIsGone) {
  StartToken();
  CSlot& slot = NewSlot();
  slot.ConnectAnewLater(SlotNameForId(kSlotId), true, token_.LocationText().c_str(),
                        kDeviceKindT4k);
  HoldNextConnect();
  std::thread caller([&] {
    if (slot.Lock() == CKR_OK) slot.Unlock();
  });
  const bool held = ConnectHeld();
  EXPECT_TRUE(held);
  slot.LetTokenGo(false, false);
  EXPECT_FALSE(slot.IsTokenPresent());
  EXPECT_FALSE(slot.HasPendingToken());
  ReleaseConnect();
  caller.join();
  EXPECT_FALSE(slot.IsTokenPresent());
  EXPECT_FALSE(slot.HasPendingToken());
  EXPECT_EQ(nullptr, slot.GetToken());
}

int TryTheSlotLockElsewhere();

// A call holds the slot's lock and the device's: no system call to take
// them or to give them back while nobody else holds them, nor when the
// call's own code locks again. Counted in a child process.
TEST_F(SlotTest, TheLocksOfACallMakeNoSystemCallUncontendedNorWhenTakenAgain) {
  StartToken();
  CSlot& slot = NewSlot();
  ASSERT_EQ(CKR_OK, slot.Connect(token_.LocationText().c_str(), kDeviceKindT4k));
  const std::vector<long> calls = SystemCallsBetweenMarks([&] {
    // Once before counting, for what a sanitizer sets up on first sight.
    bool ok = slot.Lock() == CKR_OK;
    slot.Unlock();
    MarkSystemCalls();
    ok = slot.Lock() == CKR_OK && ok;
    MarkSystemCalls();
    ok = slot.Lock() == CKR_OK && ok;
    slot.Unlock();
    MarkSystemCalls();
    slot.Unlock();
    MarkSystemCalls();
    return ok;
  });
  EXPECT_EQ(calls, (std::vector<long>{0, 0, 0})) << "take, again and release, last release";

  // What they take, seen from elsewhere.
  ASSERT_EQ(CKR_OK, slot.Lock());
  EXPECT_EQ(IPC_SYS_FAILED, TryTheSlotLockElsewhere());
  CProcessMutex deviceLock;
  ASSERT_EQ(IPC_OK, deviceLock.Open(DeviceLockName(token_.LocationId())));
  int deviceTaken = -1;
  std::thread([&] { deviceTaken = deviceLock.TryLock(); }).join();
  EXPECT_EQ(IPC_SYS_FAILED, deviceTaken);
  slot.Unlock();
  EXPECT_EQ(IPC_OK, TryTheSlotLockElsewhere());
  std::thread([&] {
    deviceTaken = deviceLock.TryLock();
    if (deviceTaken == IPC_OK) deviceLock.Unlock();
  }).join();
  EXPECT_EQ(IPC_OK, deviceTaken);
}

TEST_F(SlotTest, ATokenWithoutTheVendorApplicationStaysAttachedButBusy) {
  StartToken(false);
  CSlot& slot = NewSlot();
  EXPECT_EQ(CKR_TOKEN_NOT_RECOGNIZED, slot.Connect(token_.LocationText().c_str(), kDeviceKindT4k));
  EXPECT_TRUE(slot.IsTokenPresent());
  EXPECT_FALSE(slot.IsTokenRecognized());
  EXPECT_FALSE(slot.IsReady());
  EXPECT_NE(nullptr, slot.GetToken());
  EXPECT_EQ(nullptr, slot.GetStore());
}

TEST_F(SlotTest, ADeviceKindWithoutADeviceClassGetsNoDevice) {
  StartToken();
  CSlot& slot = NewSlot();
  EXPECT_EQ(CKR_HOST_MEMORY, slot.Connect(token_.LocationText().c_str(), 5));
  EXPECT_EQ(nullptr, slot.GetToken());
  EXPECT_TRUE(slot.IsTokenPresent());
}

// What another thread gets when it tries the test slot's lock through an
// object of its own: 0 taken (and let go), 5 held elsewhere, -1 no lock.
int TryTheSlotLockElsewhere() {
  CProcessMutex slotLock;
  if (slotLock.Open(SlotMutexName(kSlotId)) != IPC_OK) return -1;
  int taken = -1;
  std::thread other([&] {
    taken = slotLock.TryLock();
    if (taken == IPC_OK) slotLock.Unlock();
  });
  other.join();
  return taken;
}

// The token is never used without its lock across processes: a device
// lock that cannot be taken refuses the call and leaves the slot lock free.
TEST_F(SlotTest, ADeviceLockThatFailsRefusesTheCallAndReleasesTheSlotLock) {
  StartToken();
  CSlot& slot = NewSlot();
  ASSERT_EQ(CKR_OK, slot.Connect(token_.LocationText().c_str(), kDeviceKindT4k));
  ASSERT_EQ(CKR_OK, slot.GetToken()->DestroyLock());
  EXPECT_EQ(CKR_CANT_LOCK, slot.Lock());
  EXPECT_EQ(IPC_OK, TryTheSlotLockElsewhere());
}

// The watching process removes a token's device lock when the token goes,
// while the slots of the other processes still have the device. Their
// store and device go all the same with the slot lock kept, so that no
// call of this process or another finds them half gone.
TEST_F(SlotTest, ADisconnectWhoseDeviceLockIsGoneStillKeepsTheSlotLocked) {
  StartToken();
  CSlot& slot = NewSlot();
  ASSERT_EQ(CKR_OK, slot.Connect(token_.LocationText().c_str(), kDeviceKindT4k));
  ASSERT_EQ(CKR_OK, slot.GetToken()->DestroyLock());
  // The release of the caches stops at the public block's lock meanwhile.
  CProcessMutex blockLock;
  ASSERT_EQ(0, OpenOrCreateProcessMutex(blockLock, LockNameOf(StoreBlockName(kSlotId, 1))));
  ASSERT_EQ(0, blockLock.Lock());
  std::atomic<bool> done{false};
  std::thread disconnect([&] {
    slot.Disconnect(true);
    done = true;
  });
  bool waiting = false;
  for (int poll = 0; poll < 2000 && !waiting && !done; ++poll) {
    waiting = blockLock.WaitingForTests() > 0;
    if (!waiting) usleep(5000);
  }
  EXPECT_TRUE(waiting);

  EXPECT_EQ(IPC_SYS_FAILED, TryTheSlotLockElsewhere())
      << "a call got the slot while its device and store were going";
  EXPECT_FALSE(done);
  blockLock.Unlock();
  disconnect.join();
  EXPECT_EQ(nullptr, slot.GetToken());
  EXPECT_EQ(nullptr, slot.GetStore());
  EXPECT_FALSE(slot.IsTokenPresent());
}

TEST_F(SlotTest, EventsOfOtherProcessesEndTheLogin) {
  CSlot& slot = NewSlot();
  ASSERT_EQ(CKR_OK, slot.Connect("", 0));
  struct Case {
    uint32_t event;
    bool logsOut;
  };
  for (const Case& c : {Case{kSlotEventPinChanged, true}, Case{kSlotEventPinLocked, true},
                        Case{kSlotEventLoginFailed, true}, Case{kSlotEventObjectStored, false},
                        Case{kSlotEventKeyGenDone, false}, Case{kSlotEventInitTokenDone, false}}) {
    slot.SetLoginState(kLoginUser);
    SlotEvent event;
    event.slotId = kSlotId;
    event.event = c.event;
    EXPECT_EQ(CKR_OK, slot.OnSlotEvent(&event));
    EXPECT_EQ(c.logsOut, slot.IsLoggedOut()) << c.event;
  }
  // Insertion and removal set and clear the present flag.
  SlotEvent event;
  event.event = kSlotEventInserted;
  slot.OnSlotEvent(&event);
  EXPECT_TRUE(slot.IsTokenPresent());
  event.event = kSlotEventRemoved;
  EXPECT_EQ(CKR_OK, slot.OnSlotEvent(&event));
  EXPECT_FALSE(slot.IsTokenPresent());
  // An initialisation elsewhere changes nothing on a slot without a store.
  slot.SetLoginState(kLoginUser);
  event.event = kSlotEventInitBegun;
  EXPECT_EQ(CKR_OK, slot.OnSlotEvent(&event));
  EXPECT_TRUE(slot.IsUserLoggedIn());
}

TEST_F(SlotTest, AnInitialisationElsewhereHoldsTheSlotUntilItEnds) {
  StartToken();
  CSlot& slot = NewSlot();
  ASSERT_EQ(CKR_OK, slot.Connect(token_.LocationText().c_str(), kDeviceKindT4k));
  slot.SetLoginState(kLoginUser);
  SlotEvent event;
  event.slotId = kSlotId;
  event.event = kSlotEventInitBegun;
  ASSERT_EQ(CKR_OK, slot.OnSlotEvent(&event));
  EXPECT_FALSE(slot.IsReady());
  EXPECT_TRUE(slot.IsLoggedOut());
  event.event = kSlotEventInitDone;
  ASSERT_EQ(CKR_OK, slot.OnSlotEvent(&event));
  EXPECT_TRUE(slot.IsReady());
  CK_TOKEN_INFO info;
  ASSERT_EQ(CKR_OK, slot.Lock());
  EXPECT_EQ(CKR_OK, slot.GetStore()->GetTokenInfo(&info));
  slot.Unlock();
}

std::unique_ptr<CP11ObjBase> SessionDataObject() {
  std::unique_ptr<CP11ObjBase> object(new CP11Obj_Data(kSlotId));
  CK_BBOOL no = CK_FALSE;
  CK_ATTRIBUTE entries[] = {{CKA_TOKEN, &no, 1}};
  if (object->ApplyDefaultTemplate() != CKR_OK || object->UpdateAttributes(entries, 1) != CKR_OK)
    object.reset();
  return object;
}

TEST_F(SlotTest, SessionObjectsCountTheirHandlesFromAFreshStartForEveryToken) {
  CSlot& slot = NewSlot();
  for (CK_OBJECT_HANDLE expected : {0x60000001UL, 0x60000002UL}) {
    std::unique_ptr<CP11ObjBase> object = SessionDataObject();
    ASSERT_TRUE(object);
    ASSERT_TRUE(slot.AddObject(object.get()));
    EXPECT_EQ(expected, object.release()->GetHandle());
  }
  // A handle the map has already is refused and stays the caller's.
  std::unique_ptr<CP11ObjBase> twin = SessionDataObject();
  ASSERT_EQ(CKR_OK, twin->SetHandle(0x60000001));
  EXPECT_FALSE(slot.AddObject(twin.get()));
  ASSERT_NE(nullptr, slot.FindObject(0x60000002));

  slot.Disconnect(true);
  EXPECT_EQ(nullptr, slot.FindObject(0x60000002));
  slot.Init(kSlotId, SlotNameForId(kSlotId), true);
  std::unique_ptr<CP11ObjBase> object = SessionDataObject();
  ASSERT_TRUE(slot.AddObject(object.get()));
  EXPECT_EQ(0x60000001UL, object.release()->GetHandle());
}

// Keys made from a template carry an 8-byte class, keys read from the
// token a 4-byte one: both hold their key index.
TEST_F(SlotTest, AFreeKeyIndexSkipsTheIndexesOfKeysOfEitherClassWidth) {
  StartToken();
  CSlot& slot = NewSlot();
  ASSERT_EQ(CKR_OK, slot.Connect(token_.LocationText().c_str(), kDeviceKindT4k));
  slot.SetLoginState(kLoginUser);
  const unsigned char modulus[4] = {0xC1, 0x02, 0x03, 0x04};
  for (uint8_t index : {0, 1}) {
    std::unique_ptr<CP11Obj_RSAPubKey> key(new CP11Obj_RSAPubKey(kSlotId, index));
    ASSERT_EQ(CKR_OK, key->ApplyDefaultTemplate());
    CK_BBOOL yes = CK_TRUE;
    unsigned char narrowClass[4] = {CKO_PUBLIC_KEY, 0, 0, 0};
    CK_OBJECT_CLASS wideClass = CKO_PUBLIC_KEY;
    CK_ATTRIBUTE entries[] = {
        {CKA_TOKEN, &yes, 1},
        {CKA_CLASS, index == 0 ? static_cast<void*>(narrowClass) : &wideClass,
         index == 0 ? 4UL : static_cast<CK_ULONG>(sizeof wideClass)},
        {CKA_MODULUS, const_cast<unsigned char*>(modulus), index == 1 ? 4UL : 3UL},
    };
    ASSERT_EQ(CKR_OK, key->UpdateAttributes(entries, 3));
    key->SetKeyIndex(index);
    ASSERT_TRUE(slot.AddObject(key.get()));
    key.release();
  }
  uint8_t free = 0xFF;
  ASSERT_EQ(CKR_OK, slot.FindFreeKeyIndex(&free));
  EXPECT_EQ(2, free);
  uint8_t found = 0xFF;
  ASSERT_EQ(CKR_OK, slot.FindKeyIndexByModulus(modulus, 4, &found));
  EXPECT_EQ(1, found);
  EXPECT_EQ(CKR_KEY_HANDLE_INVALID, slot.FindKeyIndexByModulus(modulus, 2, &found));
}

// A public key's trust comes from the Security Officer's template only;
// anybody else's claim of it (in whatever width) is refused, and an
// explicit "not trusted" is taken from anybody.
TEST_F(SlotTest, OnlyTheSecurityOfficersTemplateMakesAKeyTrusted) {
  StartToken();
  CSlot& slot = NewSlot();
  ASSERT_EQ(CKR_OK, slot.Connect(token_.LocationText().c_str(), kDeviceKindT4k));
  unsigned char modulus[64];
  memset(modulus, 0xC5, sizeof modulus);
  unsigned char exponent[3] = {1, 0, 1};
  CK_OBJECT_CLASS publicClass = CKO_PUBLIC_KEY;
  CK_BBOOL no = CK_FALSE;
  auto create = [&](const void* trust, CK_ULONG length, CK_OBJECT_HANDLE* handle) {
    CK_ATTRIBUTE entries[] = {{CKA_CLASS, &publicClass, sizeof publicClass},
                              {CKA_TOKEN, &no, sizeof no},
                              {CKA_MODULUS, modulus, sizeof modulus},
                              {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent},
                              {CKA_TRUSTED, const_cast<void*>(trust), length}};
    return slot.CreateObject(entries, 5, handle, nullptr);
  };
  const CK_BBOOL yes = CK_TRUE, untrusted = CK_FALSE;
  const unsigned char wideYes[4] = {1, 0, 0, 0};
  CK_OBJECT_HANDLE handle = 0;
  for (CK_ULONG state : {kLoginNone, kLoginUser}) {
    slot.SetLoginState(state);
    EXPECT_EQ(CKR_ATTRIBUTE_READ_ONLY, create(&yes, 1, &handle)) << state;
    EXPECT_EQ(CKR_ATTRIBUTE_READ_ONLY, create(wideYes, 4, &handle)) << state;
    ASSERT_EQ(CKR_OK, create(&untrusted, 1, &handle)) << state;
    EXPECT_FALSE(slot.FindObject(handle)->GetAttribute(CKA_TRUSTED)->GetByte());
  }
  slot.SetLoginState(kLoginSecurityOfficer);
  ASSERT_EQ(CKR_OK, create(&yes, 1, &handle));
  EXPECT_TRUE(slot.FindObject(handle)->GetAttribute(CKA_TRUSTED)->GetByte());
}

// The device's press-the-button waits reach the dialog bridge through
// the slot; a context without a device opens no window nobody could close.
TEST_F(SlotTest, TheButtonWaitGoesToTheDialogBridge) {
  CSlot& slot = NewSlot();
  ScriptedFramework framework;
  PinDialogContext* context = slot.CreateDialogContext(nullptr);
  EXPECT_EQ(kSlotId, context->windowKey);
  EXPECT_EQ(0x9000, context->statusWord);
  EXPECT_NE(CKR_OK, context->result);
  uint16_t statusWord = 0;
  EXPECT_EQ(CKR_TOKEN_NOT_PRESENT, slot.PressConfirm(context, "sign", 2052, &statusWord));
  EXPECT_TRUE(framework.Calls().empty());
  slot.DestroyDialogContext(context);
}

TEST_F(SlotTest, TheDeviceGetsSm3FromItsSlot) {
  CSlot& slot = NewSlot();
  const unsigned char abc[] = {'a', 'b', 'c'};
  unsigned char digest[32];
  ASSERT_TRUE(slot.DigestSm3(abc, 3, digest));
  const unsigned char expected[32] = {0x66, 0xc7, 0xf0, 0xf4, 0x62, 0xee, 0xed, 0xd9,
                                      0xd1, 0xf2, 0xd4, 0x6b, 0xdc, 0x10, 0xe4, 0xe2,
                                      0x41, 0x67, 0xc4, 0x87, 0x5c, 0xf2, 0xf7, 0xa2,
                                      0x29, 0x7d, 0xa0, 0x2b, 0x8f, 0x4b, 0xa8, 0xe0};
  EXPECT_EQ(0, memcmp(expected, digest, 32));
}

TEST_F(SlotTest, TheLoginTimerRunsOnlyWithATimeOutAndALogin) {
  StartToken();
  CSlot& slot = NewSlot();
  ASSERT_EQ(CKR_OK, slot.Connect(token_.LocationText().c_str(), kDeviceKindT4k));
  ASSERT_EQ(CKR_OK, slot.Lock());
  slot.SetLoginState(kLoginUser);
  slot.Unlock();
  // No time-out: the login lasts.
  EXPECT_EQ(LoginExpiry::kNoTimeout, slot.CheckLoginExpired());

  ASSERT_EQ(CKR_OK, slot.Lock());
  ASSERT_EQ(CKR_OK, slot.GetStore()->SetLoginTimeout(60000));
  slot.Unlock();
  EXPECT_EQ(LoginExpiry::kValid, slot.CheckLoginExpired());
  ASSERT_EQ(CKR_OK, slot.Lock());
  EXPECT_TRUE(slot.IsUserLoggedIn());
  slot.Unlock();
  // A logout stops the timer.
  slot.Logout();
  EXPECT_EQ(LoginExpiry::kNoTimeout, slot.CheckLoginExpired());
}

}  // namespace

// The first five bytes of each command the token read since the last look.
std::string Journal(SimTokenProcess& token) { return token.Control("journal"); }

TEST_F(SlotTest, APinIsCheckedForLengthThenOnTheDeviceAndItsFlagsFollow) {
  StartToken();
  CSlot& slot = NewSlot();
  ASSERT_EQ(CKR_OK, slot.Connect(token_.LocationText().c_str(), kDeviceKindT4k));
  ASSERT_EQ(CKR_OK, slot.Lock());
  SlotLockHolder hold(&slot);
  auto storedFlags = [&slot] {
    CK_TOKEN_INFO info;
    memset(&info, 0, sizeof info);
    EXPECT_EQ(CKR_OK, slot.GetStore()->GetTokenInfo(&info));
    return info.flags;
  };
  const unsigned char right[] = "12345678";
  const unsigned char wrong[] = "87654321";

  Journal(token_);
  EXPECT_EQ(CKR_PIN_LEN_RANGE, slot.LoginWithPin(CKU_USER, right, 7));
  // No PIN command went out (VERIFY is INS 20).
  EXPECT_EQ(std::string::npos, Journal(token_).find(" 8420"))
      << "a PIN of the wrong length was sent";

  EXPECT_EQ(CKR_PIN_INCORRECT, slot.LoginWithPin(CKU_USER, wrong, 8));
  EXPECT_NE(std::string::npos, Journal(token_).find(" 8420"));
  EXPECT_NE(0u, storedFlags() & CKF_USER_PIN_COUNT_LOW);
  EXPECT_EQ(kLoginNone, slot.GetLoginState());

  // A context login verifies and leaves the state as it was.
  EXPECT_EQ(CKR_OK, slot.LoginWithPin(CKU_CONTEXT_SPECIFIC, right, 8));
  EXPECT_EQ(kLoginNone, slot.GetLoginState());
  EXPECT_EQ(0u, storedFlags() & (CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY));

  EXPECT_EQ(CKR_OK, slot.LoginWithPin(CKU_USER, right, 8));
  EXPECT_EQ(kLoginUser, slot.GetLoginState());

  // The device cannot verify the security officer's PIN.
  slot.Logout();
  EXPECT_EQ(CKR_FUNCTION_NOT_SUPPORTED, slot.LoginWithPin(CKU_SO, right, 8));
  EXPECT_EQ(kLoginNone, slot.GetLoginState());
  EXPECT_EQ(CKR_ARGUMENTS_BAD, slot.LoginWithPin(7, right, 8));
}

// The token's PIN counters cannot be read (as while it is plugged in again):
// the token information is missing, which is neither a PIN of the wrong
// length nor a reason to write flags made from nothing.
TEST_F(SlotTest, ATokenInformationThatCannotBeReadIsAnErrorOfItsOwn) {
  StartToken();
  CSlot& slot = NewSlot();
  ASSERT_EQ(CKR_OK, slot.Connect(token_.LocationText().c_str(), kDeviceKindT4k));
  ASSERT_EQ(CKR_OK, slot.Lock());
  SlotLockHolder hold(&slot);
  auto header = [this] {
    TokenImage files;
    EXPECT_TRUE(ReadSimTokenState(sandbox_.Directory() + "/token.state", &files));
    return files.header;
  };
  const Bytes before = header();
  const unsigned char right[] = "12345678";

  Journal(token_);
  ASSERT_EQ("ok", token_.Control("fault answer fc 6a88 1"));
  EXPECT_EQ(CKR_TOKEN_NOT_RECOGNIZED, slot.LoginWithPin(CKU_USER, right, 8));
  const std::string sent = Journal(token_);
  EXPECT_EQ(std::string::npos, sent.find(" 8420")) << "a PIN was sent: " << sent;
  EXPECT_EQ(kLoginNone, slot.GetLoginState());

  // After a wrong PIN the device reports its counter low; the flags the
  // slot would merge into the stored ones are then not written over them.
  const unsigned char wrong[] = "87654321";
  EXPECT_EQ(CKR_PIN_INCORRECT, slot.LoginWithPin(CKU_USER, wrong, 8));
  const Bytes counted = header();
  Journal(token_);
  ASSERT_EQ("ok", token_.Control("fault answer fc 6a88 1"));
  slot.UpdatePinFlags(CKF_USER_PIN_COUNT_LOW, false);
  EXPECT_EQ(std::string::npos, Journal(token_).find(" 80d6")) << "flags were written";
  EXPECT_EQ(counted, header());

  EXPECT_EQ(CKR_OK, slot.LoginWithPin(CKU_USER, right, 8));
  EXPECT_EQ(kLoginUser, slot.GetLoginState());
}

namespace {

// The commands of the journal since the last look, and how many of them
// begin with the prefix (CLA INS P1 in hexadecimal).
std::vector<std::string> JournalCommands(SimTokenProcess& token) {
  std::istringstream words(Journal(token));
  std::vector<std::string> commands;
  for (std::string word; words >> word;) commands.push_back(word);
  if (!commands.empty()) commands.erase(commands.begin());  // "ok"
  return commands;
}

size_t CountPrefix(const std::vector<std::string>& commands, const std::string& prefix) {
  size_t count = 0;
  for (const std::string& command : commands)
    count += command.compare(0, prefix.size(), prefix) == 0;
  return count;
}

std::string Joined(const std::vector<std::string>& commands) {
  std::string text;
  for (const std::string& command : commands) text += " " + command;
  return text;
}

// A public token data object with that label, made as C_CreateObject does.
CK_RV CreateTokenData(CSlot& slot, std::string label, CK_OBJECT_HANDLE* handle) {
  CK_OBJECT_CLASS dataClass = CKO_DATA;
  CK_BBOOL yes = CK_TRUE;
  CK_ATTRIBUTE entries[] = {{CKA_CLASS, &dataClass, sizeof dataClass},
                            {CKA_TOKEN, &yes, sizeof yes},
                            {CKA_LABEL, &label[0], label.size()}};
  return slot.CreateObject(entries, 3, handle, nullptr);
}

}  // namespace

// A login asks the token for its PIN counters once (80 FC 04, user and
// security officer): what the verification changed of them its answer
// tells. With the challenge and the verification that is at most four
// commands, for a wrong PIN as for the right one; the connection's first
// login fetches the transport key besides (80 E6). A token object's
// creation reads the counters once too.
TEST_F(SlotTest, ALoginReadsThePinCountersOnceAndSendsAtMostFourCommands) {
  StartToken();
  CSlot& slot = NewSlot();
  ASSERT_EQ(CKR_OK, slot.Connect(token_.LocationText().c_str(), kDeviceKindT4k));
  ASSERT_EQ(CKR_OK, slot.Lock());
  SlotLockHolder hold(&slot);
  const unsigned char right[] = "12345678";
  const unsigned char wrong[] = "87654321";
  const std::string counterRead = "80fc04";

  JournalCommands(token_);
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(CKR_OK, slot.LoginWithPin(CKU_USER, right, 8));
    const std::vector<std::string> sent = JournalCommands(token_);
    const size_t transportKey = CountPrefix(sent, "80e6");
    EXPECT_EQ(round == 0 ? 1u : 0u, transportKey) << "login " << round << ":" << Joined(sent);
    EXPECT_LE(sent.size() - transportKey, 4u) << "login " << round << ":" << Joined(sent);
    EXPECT_EQ(2u, CountPrefix(sent, counterRead)) << "login " << round << ":" << Joined(sent);
    EXPECT_EQ(kLoginUser, slot.GetLoginState());
    slot.Logout();
  }

  EXPECT_EQ(CKR_PIN_INCORRECT, slot.LoginWithPin(CKU_USER, wrong, 8));
  std::vector<std::string> sent = JournalCommands(token_);
  EXPECT_LE(sent.size(), 4u) << Joined(sent);
  EXPECT_EQ(2u, CountPrefix(sent, counterRead)) << Joined(sent);
  CK_TOKEN_INFO info;
  ASSERT_EQ(CKR_OK, slot.GetStore()->GetTokenInfo(&info));
  EXPECT_NE(0u, info.flags & CKF_USER_PIN_COUNT_LOW);
  ASSERT_EQ(CKR_OK, slot.LoginWithPin(CKU_USER, right, 8));
  ASSERT_EQ(CKR_OK, slot.GetStore()->GetTokenInfo(&info));
  EXPECT_EQ(0u, info.flags & (CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY |
                              CKF_USER_PIN_LOCKED));

  JournalCommands(token_);
  CK_OBJECT_HANDLE handle = 0;
  ASSERT_EQ(CKR_OK, CreateTokenData(slot, "stored", &handle));
  sent = JournalCommands(token_);
  EXPECT_EQ(2u, CountPrefix(sent, counterRead)) << Joined(sent);
}

// The calls on objects cost what they cost without session objects: the
// check for changes of the token's store walks none of them, whether the
// store changed or not, and a search walks the slot's objects once, at its
// start, not at each batch.
TEST_F(SlotTest, SessionObjectsAreWalkedOnlyAtTheStartOfASearch) {
  TokenImage image = FormattedImage();
  PlaceRecord(&image, true, 0, 0, DataRecord(1, "first", "1"));
  StartToken(true, {}, image);
  CSlot& slot = NewSlot();
  ASSERT_EQ(CKR_OK, slot.Connect(token_.LocationText().c_str(), kDeviceKindT4k));
  ASSERT_EQ(CKR_OK, slot.Lock());
  SlotLockHolder hold(&slot);
  ASSERT_EQ(CKR_OK, slot.RefreshObjects());
  ASSERT_NE(nullptr, slot.FindObject(1));
  constexpr size_t kSessionObjects = 3000;
  for (size_t i = 0; i < kSessionObjects; ++i) {
    std::unique_ptr<CP11ObjBase> object = SessionDataObject();
    ASSERT_TRUE(object && slot.AddObject(object.get()));
    object.release();
  }

  uint64_t before = slot.GetObjectVisits();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(CKR_OK, slot.RefreshObjects());
  EXPECT_EQ(before, slot.GetObjectVisits()) << "an unchanged store was walked";

  // A new token object's handle and record: the token objects are looked at.
  CK_OBJECT_HANDLE second = 0;
  before = slot.GetObjectVisits();
  ASSERT_EQ(CKR_OK, CreateTokenData(slot, "second", &second));
  EXPECT_LE(slot.GetObjectVisits() - before, 2u);
  before = slot.GetObjectVisits();
  ASSERT_EQ(CKR_OK, slot.RefreshObjects());
  EXPECT_EQ(before, slot.GetObjectVisits()) << "the slot's own change was walked";

  // Every process parses the public area again, as after another
  // process's change: the two token objects are looked at, nothing else.
  ASSERT_EQ(CKR_OK, slot.GetStore()->LoadPublic(true));
  before = slot.GetObjectVisits();
  ASSERT_EQ(CKR_OK, slot.RefreshObjects());
  EXPECT_EQ(2u, slot.GetObjectVisits() - before);
  EXPECT_NE(nullptr, slot.FindObject(1));
  EXPECT_NE(nullptr, slot.FindObject(second));
  EXPECT_NE(nullptr, slot.FindObject(kFirstSessionObjectHandle + kSessionObjects - 1));

  CSession session(kSlotId);
  before = slot.GetObjectVisits();
  ASSERT_EQ(CKR_OK, session.FindObjectsInit(nullptr, 0));
  EXPECT_EQ(kSessionObjects + 2, slot.GetObjectVisits() - before);
  before = slot.GetObjectVisits();
  CK_OBJECT_HANDLE handles[100];
  CK_ULONG found = 0, total = 0;
  do {
    ASSERT_EQ(CKR_OK, session.FindObjects(handles, 100, &found));
    total += found;
  } while (found != 0);
  EXPECT_EQ(kSessionObjects + 2, total);
  EXPECT_EQ(before, slot.GetObjectVisits()) << "a batch of the search walked the slot";
  EXPECT_EQ(CKR_OK, session.FindObjectsFinal());
}

TEST_F(SlotTest, TokenInitialisationChecksItsRecordAndReadsOnlyTheLabelsBytes) {
  CSlot& empty = NewSlot();
  unsigned char record[kStoreInitRecordSize] = {0x00, 0xFF};
  EXPECT_EQ(CKR_TOKEN_NOT_PRESENT, empty.InitTokenFromRecord(record));
  slot_.reset();

  StartToken();
  CSlot& slot = NewSlot();
  ASSERT_EQ(CKR_OK, slot.Connect(token_.LocationText().c_str(), kDeviceKindT4k));
  ASSERT_EQ(CKR_OK, slot.Lock());
  SlotLockHolder hold(&slot);
  EXPECT_EQ(CKR_ARGUMENTS_BAD, slot.InitTokenFromRecord(record));

  // The application's label has exactly 32 bytes and no terminator.
  std::unique_ptr<unsigned char[]> label(new unsigned char[32]);
  memset(label.get(), 'L', 32);
  const unsigned char soPin[] = "88888888";
  EXPECT_EQ(CKR_SESSION_EXISTS, slot.InitToken(soPin, 8, label.get(), 1));
  // This device cannot verify the security officer's PIN, so the store is
  // left as it was.
  EXPECT_EQ(CKR_FUNCTION_NOT_SUPPORTED, slot.InitToken(soPin, 8, label.get(), 0));
  EXPECT_TRUE(slot.GetStore()->IsFormatted());
}
