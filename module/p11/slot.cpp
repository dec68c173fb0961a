#include "slot.h"

#include <cstdio>
#include <cstring>

#include "buddy_store.h"
#include "byte_helpers.h"
#include "dialog_bridge.h"
#include "ipc_names.h"
#include "key_object.h"
#include "module_config.h"
#include "slot_events.h"
#include "sm3.h"
#include "t4k_device.h"
#include "watch_test_seams.h"

namespace {

std::atomic<void (*)()> g_connectPause{nullptr};

// The token applications the probe selects, in the order it tries them.
const unsigned char kPkcs15Application[16] = {0xA0, 0x00, 0x00, 0x00, 0x63, 'P', 'K', 'C',
                                              'S',  '-',  '1',  '5',  0,    0,   0,   0};
const unsigned char kThirdApplication[16] = {0xA0, 0x00, 0x00, 0x00, 0x03, 0x86,
                                             0x98, 0x07, 0x03, 0,    0,    0};
// How often one hold of the slot lock makes a connection left for it.
constexpr int kConnectRounds = 3;

// A token reporting this id is accepted beside the configured one.
const unsigned char kSecondDeviceId[4] = {0x07, 0x84, 0x00, 0x00};

bool ReadClass(const CP11ObjBase& object, CK_ULONG* objectClass) {
  const CP11ObjAttr* attribute = object.GetAttribute(CKA_CLASS);
  return attribute != nullptr && attribute->GetULong(objectClass);
}

bool IsKeyClass(CK_ULONG objectClass) {
  return objectClass == CKO_PUBLIC_KEY || objectClass == CKO_PRIVATE_KEY;
}

// The key index a key object names; VO_KEY_INDEX_NONE when it has none.
uint8_t KeyIndexOf(const CP11ObjBase& object) {
  if (const CP11AsymKeyObj* key = dynamic_cast<const CP11AsymKeyObj*>(&object))
    return key->GetKeyIndex();
  const CP11ObjAttr* attribute = object.GetAttribute(CKA_KEY_INDEX);
  return attribute != nullptr && attribute->GetLength() > 0 ? attribute->GetByte()
                                                            : VO_KEY_INDEX_NONE;
}

}  // namespace

CSlot::CSlot(CK_SLOT_ID slotId, const std::string& name, bool firstProcess)
    : fileSystem_(kFileSystemNone),
      slotId_(slotId),
      present_(false),
      recognized_(false),
      busy_(false),
      connectPending_(false),
      dropPending_(kDropNothing),
      pendingKind_(0),
      pendingInit_(false),
      pendingFirstProcess_(false),
      loginState_(kLoginNone),
      connection_(0),
      firstProcess_(firstProcess),
      nextSessionHandle_(kFirstSessionObjectHandle),
      store_(nullptr),
      device_(nullptr),
      timerArmed_(false),
      lastActivity_(0) {
  // Made here, opened by the first connection: a slot is known to every
  // thread of the process before its connection, left for later, is made.
  mutex_.reset(new CProcessMutex);
  Init(slotId, name, firstProcess);
}

CSlot::~CSlot() {
  objects_.clear();
  delete store_;
  store_ = nullptr;
  delete device_;
  device_ = nullptr;
}

void CSlot::Init(CK_SLOT_ID slotId, const std::string& name, bool firstProcess) {
  slotId_ = slotId;
  name_ = name;
  firstProcess_ = firstProcess;
  present_ = false;
  recognized_ = false;
  busy_ = false;
  loginState_ = kLoginNone;
  timerArmed_ = false;
  nextSessionHandle_ = kFirstSessionObjectHandle;
  fileSystem_ = kFileSystemNone;
  // Disconnect released both before a re-initialisation.
  store_ = nullptr;
  device_ = nullptr;
  RebuildSlotInfo();
  lastActivity_ = time(nullptr);
}

void CSlot::RebuildSlotInfo() {
  memset(&slotInfo_, 0, sizeof slotInfo_);
  char description[kSlotDescriptionSize + 1];
  snprintf(description, sizeof description, "%s", name_.c_str());
  PadCopy(slotInfo_.slotDescription, description, kSlotDescriptionSize);
  PadCopy(slotInfo_.manufacturerID, ModuleConfig.TokenManufacturer, kSlotManufacturerSize);
  slotInfo_.flags = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT;
  slotInfo_.hardwareVersion.major = 1;
  slotInfo_.hardwareVersion.minor = 0;
  slotInfo_.firmwareVersion.major = 1;
  slotInfo_.firmwareVersion.minor = 0;
}

void CSlot::DropDevice() {
  delete device_;
  device_ = nullptr;
}

CK_RV CSlot::Connect(const char* devicePath, CK_ULONG deviceKind, bool waitForLock) {
  const std::string lockName = SlotMutexName(slotId_);
  ++connection_;
  present_ = false;
  recognized_ = false;
  busy_ = true;
  if (!mutex_) mutex_.reset(new CProcessMutex);
  // A lock that could not be had before is tried again with every
  // connection rather than leaving the slot unusable for good.
  if (!mutex_->IsOpen() && OpenOrCreateProcessMutex(*mutex_, lockName) != IPC_OK)
    return CKR_CANT_LOCK;
  const bool reentry = mutex_->IsOwnedByCaller();
  if ((waitForLock ? mutex_->Lock() : mutex_->TryLock()) != IPC_OK) {
    // A holder that is stopped or stuck, or busy while the caller may not
    // wait: the slot's next call connects.
    SetPendingConnection(true, devicePath, deviceKind);
    return CKR_CANT_LOCK;
  }
  SetPendingConnection(false, nullptr, 0);
  SlotLockHolder holder(this);
  if (!reentry) SettleLeftovers(true);

  if (devicePath == nullptr || *devicePath == '\0') return CKR_OK;
  present_ = true;
  if (deviceKind != kDeviceKindT4k) return CKR_HOST_MEMORY;
  device_ = new CTokent4kRUDO(this, devicePath, firstProcess_);
  device_->SetPlugging(Plugging());
  // The device lock before the device is opened, which talks to the token:
  // a caller that may not wait takes it only when it is free at once.
  if (device_->TakeLock(waitForLock) != CKR_OK) {
    // Its holder is stopped or stuck, or busy while the caller may not
    // wait: the slot's next call connects.
    DropDevice();
    present_ = false;
    SetPendingConnection(true, devicePath, deviceKind);
    return CKR_CANT_LOCK;
  }
  if (device_->Open() != CKR_OK) {
    device_->Unlock();
    DropDevice();
    return CKR_DEVICE_ERROR;
  }
  TokenLockGuard guard(device_);
  CK_RV rv = CKR_OK;

  unsigned char deviceId[4] = {0, 0, 0, 0};
  if (device_->GetDeviceId(deviceId) == CKR_OK) {
    busy_ = false;
    recognized_ = memcmp(deviceId, ModuleConfig.DeviceId, sizeof deviceId) == 0 ||
                  memcmp(deviceId, kSecondDeviceId, sizeof deviceId) == 0;
  }
  rv = device_->InitMechanisms();
  if (rv != CKR_OK) return rv;

  busy_ = true;
  fileSystem_ = DetectFileSystem(deviceKind);
  if (fileSystem_ != kFileSystemVendor) {
    recognized_ = false;
    return CKR_TOKEN_NOT_RECOGNIZED;
  }
  store_ = new CBuddyStore(device_, this, firstProcess_);
  rv = store_->Mount();
  if (rv != CKR_OK) {
    recognized_ = false;
    return rv;
  }
  store_->AfterMount();
  busy_ = false;
  return CKR_OK;
}

void CSlot::ExpectPlugging(const PluggingId& plugging) {
  std::lock_guard<std::mutex> hold(pendingMutex_);
  plugging_ = plugging;
}

PluggingId CSlot::Plugging() {
  std::lock_guard<std::mutex> hold(pendingMutex_);
  return plugging_;
}

void CSlot::SetPendingConnection(bool pending, const char* devicePath, CK_ULONG deviceKind) {
  std::lock_guard<std::mutex> hold(pendingMutex_);
  pendingPath_ = pending && devicePath != nullptr ? devicePath : "";
  pendingKind_ = deviceKind;
  pendingInit_ = false;
  connectPending_ = pending;
}

CK_RV CSlot::ConnectAnew(const std::string& name, bool firstProcess, const char* devicePath,
                         CK_ULONG deviceKind, bool waitForLock) {
  bool locked = false;
  if (HasProcessMutex()) {
    const bool reentry = mutex_->IsOwnedByCaller();
    locked = (waitForLock ? mutex_->Lock() : mutex_->TryLock()) == IPC_OK;
    // Init forgets device and store: whatever is left of the last token
    // goes first.
    if (locked && !reentry) SettleLeftovers(true);
    if (!locked && !waitForLock) {
      ConnectAnewLater(name, firstProcess, devicePath, deviceKind);
      return CKR_CANT_LOCK;
    }
  }
  Init(slotId_, name, firstProcess);
  const CK_RV rv = Connect(devicePath, deviceKind, waitForLock);
  if (locked) mutex_->Unlock();
  return rv;
}

void CSlot::ConnectLater(const char* devicePath, CK_ULONG deviceKind) {
  ++connection_;
  present_ = false;
  recognized_ = false;
  busy_ = true;
  SetPendingConnection(true, devicePath, deviceKind);
}

void CSlot::ConnectAnewLater(const std::string& name, bool firstProcess, const char* devicePath,
                             CK_ULONG deviceKind) {
  // The token counts as present, not yet connected, from now on.
  ++connection_;
  present_ = false;
  recognized_ = false;
  busy_ = true;
  std::lock_guard<std::mutex> hold(pendingMutex_);
  pendingPath_ = devicePath != nullptr ? devicePath : "";
  pendingKind_ = deviceKind;
  pendingInit_ = true;
  pendingName_ = name;
  pendingFirstProcess_ = firstProcess;
  connectPending_ = true;
}

CK_RV CSlot::ConnectNowIfFree(bool openPrivateCache) {
  if (!connectPending_.load()) return CKR_OK;
  if (!mutex_->IsOpen() && OpenOrCreateProcessMutex(*mutex_, SlotMutexName(slotId_)) != IPC_OK)
    return CKR_CANT_LOCK;
  if (mutex_->IsOwnedByCaller() || mutex_->TryLock() != IPC_OK) return CKR_CANT_LOCK;
  ProcessMutexLockHolder hold(mutex_.get());
  SettleLeftovers(false);
  CK_RV rv = ConnectPending(false);
  // The token may have been reported gone while it was connected.
  SettleLeftovers(false);
  // The private cache is placed under both locks, the device's taken only
  // if it is still free.
  if (rv != CKR_OK || !openPrivateCache || store_ == nullptr || !present_ || device_ == nullptr)
    return rv;
  if (device_->TakeLock(false) != CKR_OK) return CKR_OK;
  TokenLockGuard guard(device_);
  return store_->OpenPrivateCache();
}

bool CSlot::HasPendingToken() {
  std::lock_guard<std::mutex> hold(pendingMutex_);
  return (connectPending_.load() && !pendingPath_.empty()) || connecting_.load();
}

// Runs under the slot lock; Connect takes it once more.
CK_RV CSlot::ConnectPending(bool waitForLock) {
  std::string path, name;
  CK_ULONG kind;
  bool init, firstProcess;
  {
    std::lock_guard<std::mutex> hold(pendingMutex_);
    if (!connectPending_) return CKR_OK;
    // Handed over without a moment in which the token counts as absent:
    // another thread that asks meanwhile (a slot list, the news of its
    // arrival) finds it here.
    connecting_ = !pendingPath_.empty();
    connectPending_ = false;
    path = pendingPath_;
    kind = pendingKind_;
    init = pendingInit_;
    name = pendingName_;
    firstProcess = pendingFirstProcess_;
    pendingInit_ = false;
  }
  if (init) {
    SettleLeftovers(true);
    Init(slotId_, name, firstProcess);
  }
  if (void (*pause)() = g_connectPause.load()) pause();
  const CK_RV rv = Connect(path.c_str(), kind, waitForLock);
  connecting_ = false;
  return rv;
}

void CSlot::Disconnect(bool removed, bool releaseCaches) {
  // The watching process removes the device's lock with the token, and
  // taking it would only make it again: the slot lock alone then keeps
  // every call out while the store and device go.
  ForgetPendingConnection();
  const bool bothLocked = !removed && Lock() == CKR_OK;
  const bool reentry = !bothLocked && mutex_ && mutex_->IsOwnedByCaller();
  const bool locked = bothLocked || (mutex_ && mutex_->Lock() == IPC_OK);
  if (locked && !bothLocked && !reentry) SettleLeftovers(false);
  if (removed) present_ = false;
  // The device goes while the slot lock still keeps every call out: the
  // next call finds none rather than one being deleted.
  if (bothLocked && device_ != nullptr) device_->Unlock();
  DropConnection(releaseCaches);
  if (locked) Unlock();
}

void CSlot::DisconnectSoon() {
  ForgetPendingConnection();
  int nothing = kDropNothing;
  dropPending_.compare_exchange_strong(nothing, kDropConnection);
  recognized_ = false;
  if (!mutex_ || mutex_->IsOwnedByCaller() || mutex_->TryLock() != IPC_OK) return;
  SettleLeftovers(false);
  mutex_->Unlock();
}

void CSlot::LetTokenGo(bool releaseCaches, bool destroyDeviceLock) {
  ForgetPendingConnection();
  if (releaseCaches) {
    if (CProcessValue* mark = CacheReleaseMark()) mark->Set(1);
  }
  // Before the token stops counting as present: a call that finds it gone
  // has let go of its device and store first.
  dropPending_ = kDropGoneToken;
  // Its sessions end as it is seen gone; a connection another thread is
  // making meanwhile is of the token that left (it goes when that thread
  // settles the slot).
  ++connection_;
  present_ = false;
  connecting_ = false;
  recognized_ = false;
  if (!mutex_ || mutex_->IsOwnedByCaller() || mutex_->TryLock() != IPC_OK) return;
  if (destroyDeviceLock && device_ != nullptr) device_->DestroyLock();
  SettleLeftovers(false);
  mutex_->Unlock();
}

CProcessValue* CSlot::CacheReleaseMark() {
  std::lock_guard<std::mutex> hold(pendingMutex_);
  if (!cacheReleaseMark_.IsOpen()) cacheReleaseMark_.OpenOrCreate(StoreReleaseMarkName(slotId_));
  return cacheReleaseMark_.IsOpen() ? &cacheReleaseMark_ : nullptr;
}

// Every connection takes the slot lock and comes here first, so the caches
// of a token that left go before the next token's are made, whichever
// process connects it.
void CSlot::SettleLeftovers(bool beforeConnection) {
  const int drop = dropPending_.exchange(kDropNothing);
  // Also when a connection that began before the token was reported gone
  // made it present again meanwhile.
  if (drop == kDropGoneToken) present_ = false;
  CProcessValue* mark = CacheReleaseMark();
  if (mark != nullptr && mark->Get() != 0) {
    if (store_ != nullptr) {
      store_->ReleaseCaches();
    } else {
      CBuddyStore(nullptr, this, firstProcess_).ReleaseCaches();
    }
    mark->Set(0);
  }
  if (drop != kDropNothing || (beforeConnection && (device_ != nullptr || store_ != nullptr)))
    DropConnection(false);
}

void CSlot::DropConnection(bool releaseCaches) {
  std::lock_guard<std::mutex> keep(dropMutex_);
  // The sessions of the token end here, with its objects and its login.
  ++connection_;
  recognized_ = false;
  if (store_ != nullptr) {
    if (releaseCaches) store_->ReleaseCaches();
    delete store_;
    store_ = nullptr;
  }
  objects_.clear();
  loginState_ = kLoginNone;
  DropDevice();
}

CK_ULONG CSlot::DetectFileSystem(CK_ULONG /*kind*/) {
  if (device_ == nullptr) return kFileSystemNone;
  if (device_->SelectApplication(kPkcs15Application, 16) == CKR_OK) return kFileSystemPkcs15;
  if (device_->SelectApplication(kVendorApplicationName, kVendorApplicationNameSize) == CKR_OK)
    return kFileSystemVendor;
  if (device_->SelectApplication(kThirdApplication, 16) == CKR_OK) return kFileSystemThird;
  return kFileSystemNone;
}

CK_RV CSlot::Lock() { return LockSlot(true); }

CK_RV CSlot::LockSlot(bool wait) {
  if (!mutex_) return CKR_CANT_LOCK;
  // A slot whose first connection was left for later opens its lock here:
  // a call may come before the thread that made the slot connects it.
  if (!mutex_->IsOpen() &&
      (!connectPending_.load() ||
       OpenOrCreateProcessMutex(*mutex_, SlotMutexName(slotId_)) != IPC_OK))
    return CKR_CANT_LOCK;
  // A nested hold changes nothing under the holds around it.
  const bool reentry = mutex_->IsOwnedByCaller();
  if ((wait ? mutex_->Lock() : mutex_->TryLock()) != IPC_OK) return CKR_CANT_LOCK;
  if (!reentry) {
    SettleLeftovers(false);
    // Also a connection that the thread applying other processes' news
    // leaves while this one connects: it waits for no slot held here.
    for (int round = 0; round < kConnectRounds && connectPending_.load(); ++round) {
      const CK_RV rv = ConnectPending(wait);
      // The token may have been reported gone while it was connected.
      SettleLeftovers(false);
      // Its device lock was held elsewhere beyond the wait bound: the
      // connection waits for the next call, and this one answers as for a
      // slot lock not had.
      if (rv == CKR_CANT_LOCK && HasPendingToken()) {
        mutex_->Unlock();
        return CKR_CANT_LOCK;
      }
    }
  }
  if (!present_) return CKR_OK;
  // The token is never used without its own lock across processes.
  if (device_ != nullptr && (wait ? device_->Lock() : device_->TakeLock(false)) != CKR_OK) {
    mutex_->Unlock();
    return CKR_CANT_LOCK;
  }
  if (CheckLoginExpired() == LoginExpiry::kExpired && present_) {
    Logout();
  } else {
    TouchLoginTimer();
  }
  return CKR_OK;
}

CK_RV CSlot::Unlock() {
  if (device_ != nullptr) device_->Unlock();
  TouchLoginTimer();
  if (mutex_) mutex_->Unlock();
  return CKR_OK;
}

LoginExpiry CSlot::CheckLoginExpired() {
  if (store_ == nullptr || device_ == nullptr) return LoginExpiry::kNoTimeout;
  CK_ULONG timeout = 0;
  if (store_->GetLoginTimeout(&timeout) != CKR_OK || timeout == 0 || !timerArmed_)
    return LoginExpiry::kNoTimeout;
  if (loginState_ == kLoginNone) return LoginExpiry::kExpired;
  const double elapsed = difftime(time(nullptr), lastActivity_.load());
  return elapsed > static_cast<double>(timeout / 1000) ? LoginExpiry::kExpired
                                                       : LoginExpiry::kValid;
}

CK_RV CSlot::QueryLoginExpiry(LoginExpiry* expiry) {
  if (expiry == nullptr) return CKR_ARGUMENTS_BAD;
  if (!mutex_) return CKR_CANT_LOCK;
  const bool reentry = mutex_->IsOwnedByCaller();
  if (mutex_->Lock() != IPC_OK) return CKR_CANT_LOCK;
  ProcessMutexLockHolder hold(mutex_.get());
  if (!reentry) SettleLeftovers(false);
  if (!present_ || !recognized_ || device_ == nullptr) return CKR_TOKEN_NOT_PRESENT;
  *expiry = CheckLoginExpired();
  return CKR_OK;
}

void CSlot::TouchLoginTimer() {
  if (store_ == nullptr) return;
  if (loginState_ == kLoginNone) {
    timerArmed_ = false;
    return;
  }
  CK_ULONG timeout = 0;
  if (store_->GetLoginTimeout(&timeout) == CKR_OK && timeout != 0) {
    lastActivity_ = time(nullptr);
    timerArmed_ = true;
  }
}

CK_RV CSlot::Logout() {
  loginState_ = kLoginNone;
  // The PIN of the login is needed no longer.
  if (device_ != nullptr) device_->ForgetCachedPin();
  if (store_ != nullptr) store_->InvalidatePrivate();
  TouchLoginTimer();
  return CKR_OK;
}

void CSlot::SetLoginState(CK_ULONG state) { loginState_ = state; }

CK_RV CSlot::GetSlotInfo(CK_SLOT_INFO* info) {
  if (info == nullptr) return CKR_ARGUMENTS_BAD;
  *info = slotInfo_;
  if (present_) {
    info->flags |= CKF_TOKEN_PRESENT;
  } else {
    info->flags &= ~static_cast<CK_FLAGS>(CKF_TOKEN_PRESENT);
  }
  return CKR_OK;
}

CK_RV CSlot::OnSlotEvent(const SlotEvent* event) {
  if (event == nullptr) return CKR_OK;
  CK_RV rv = CKR_OK;
  switch (event->event) {
    case kSlotEventInserted:
      present_ = true;
      break;
    case kSlotEventRemoved:
      // A connection left for the next call would only meet the token gone.
      ForgetPendingConnection();
      // Its sessions end as it is seen gone, before its device and store go.
      ++connection_;
      present_ = false;
      // Waits until no thread of any process is inside a call on the slot.
      rv = Lock();
      if (rv == CKR_OK) Unlock();
      break;
    case kSlotEventInitBegun:
    case kSlotEventInitBegunOther: {
      std::lock_guard<std::mutex> keep(dropMutex_);
      if (store_ != nullptr) {
        store_->Reset();
        Logout();
        busy_ = true;
      }
      break;
    }
    // The thread that applies other processes' events waits for no slot:
    // one held elsewhere reads the token's objects afresh with its next
    // call, as every call does.
    case kSlotEventInitDone:
      busy_ = false;
      if (LockSlot(false) == CKR_OK) {
        RefreshObjects();
        Unlock();
      }
      break;
    case kSlotEventInitFailed:
      if (LockSlot(false) == CKR_OK) {
        RefreshObjects();
        Unlock();
      }
      busy_ = false;
      break;
    case kSlotEventPinChanged:
    case kSlotEventPinLocked:
    case kSlotEventLoginFailed: {
      std::lock_guard<std::mutex> keep(dropMutex_);
      Logout();
      break;
    }
    default:
      break;
  }
  return rv;
}

CK_RV CSlot::LoadKeysetMarkers() {
  if (store_ == nullptr) return CKR_DEVICE_REMOVED;
  // Only a store kind that keeps key-set markers has any to load.
  return CKR_OK;
}

void CSlot::ForEachObject(const std::function<bool(CP11ObjBase&)>& visit) {
  for (auto& entry : objects_) {
    if (!entry.second) continue;
    ++objectVisits_;
    if (!visit(*entry.second)) return;
  }
}

// Token objects have 16-bit handles, session objects start far above them.
void CSlot::ForEachTokenObject(const std::function<bool(CP11ObjBase&)>& visit) {
  const auto end = objects_.upper_bound(kTokenHandleMax);
  for (auto entry = objects_.begin(); entry != end; ++entry) {
    if (!entry->second || !entry->second->IsTokenObject()) continue;
    ++objectVisits_;
    if (!visit(*entry->second)) return;
  }
}

CP11ObjBase* CSlot::FindObject(CK_OBJECT_HANDLE handle) {
  auto found = objects_.find(handle);
  return found != objects_.end() ? found->second.get() : nullptr;
}

CK_RV CSlot::RefreshObjects() {
  if (device_ == nullptr) return CKR_TOKEN_NOT_PRESENT;
  return store_ != nullptr ? store_->LoadObjects() : CKR_OK;
}

CK_RV CSlot::UpdateObject(CP11ObjBase& object) {
  return store_ != nullptr ? store_->UpdateObject(&object) : CKR_TOKEN_NOT_PRESENT;
}

CK_RV CSlot::FindKeyIndexByModulus(const unsigned char* modulus, CK_ULONG length,
                                   uint8_t* keyIndex) {
  if (keyIndex == nullptr) return CKR_ARGUMENTS_BAD;
  CK_RV rv = CKR_KEY_HANDLE_INVALID;
  ForEachTokenObject([&](CP11ObjBase& object) {
    CK_ULONG objectClass = 0;
    if (!ReadClass(object, &objectClass) || !IsKeyClass(objectClass) ||
        !object.HasULongValue(CKA_KEY_TYPE, CKK_RSA))
      return true;
    const CP11ObjAttr* n = object.GetAttribute(CKA_MODULUS);
    if (n == nullptr || n->GetLength() != length ||
        (length != 0 && memcmp(n->GetValue(), modulus, length) != 0))
      return true;
    *keyIndex = KeyIndexOf(object);
    rv = CKR_OK;
    return false;
  });
  return rv;
}

CK_RV CSlot::FindFreeKeyIndex(uint8_t* keyIndex) {
  if (keyIndex == nullptr) return CKR_ARGUMENTS_BAD;
  if (device_ == nullptr) return CKR_TOKEN_NOT_PRESENT;
  const unsigned capacity = device_->GetKeyCapacity(0);
  std::vector<bool> used(capacity, false);
  CK_RV rv = CKR_OK;
  ForEachTokenObject([&](CP11ObjBase& object) {
    // Records carry the class in 4 bytes, templates in 8: both count.
    CK_ULONG objectClass = 0;
    if (!ReadClass(object, &objectClass)) {
      rv = CKR_TEMPLATE_INCONSISTENT;
      return false;
    }
    if (!IsKeyClass(objectClass)) return true;
    const uint8_t index = KeyIndexOf(object);
    if (index < capacity) used[index] = true;
    return true;
  });
  if (rv != CKR_OK) return rv;
  for (unsigned index = 0; index < capacity; ++index) {
    if (!used[index]) {
      *keyIndex = static_cast<uint8_t>(index);
      return CKR_OK;
    }
  }
  return CKR_DEVICE_MEMORY;
}

bool CSlot::AddObject(CP11ObjBase* object) {
  if (object == nullptr) return false;
  if (object->GetHandle() == 0) {
    if (object->IsTokenObject()) {
      if (store_ == nullptr || store_->AssignHandle(object) != CKR_OK) return false;
    } else {
      if (object->SetHandle(nextSessionHandle_) != CKR_OK) return false;
      ++nextSessionHandle_;
    }
  }
  auto inserted = objects_.emplace(object->GetHandle(), nullptr);
  if (!inserted.second) return false;
  inserted.first->second.reset(object);
  return true;
}

void CSlot::EraseObject(CK_OBJECT_HANDLE handle) { objects_.erase(handle); }

void CSlot::PostSlotEvent(CK_ULONG event, CK_ULONG parameter) {
  ScopedSlotEvent notice(slotId_, event, parameter);
}

CK_RV CSlot::PressConfirm(PinDialogContext* context, const char* text, CK_ULONG languageId,
                          uint16_t* statusWord) {
  return ::PressConfirm(context, text, languageId, statusWord);
}

uint8_t CSlot::GetStoreKeyCapacity() { return store_ != nullptr ? store_->GetKeyCapacity() : 0; }

PinDialogContext* CSlot::CreateDialogContext(CTokenBase* device) {
  return new PinDialogContext(slotId_, device);
}

void CSlot::DestroyDialogContext(PinDialogContext* context) { delete context; }

bool CSlot::DigestSm3(const unsigned char* data, CK_ULONG length, unsigned char out[32]) {
  if (data == nullptr && length != 0) return false;
  sm3_context context;
  sm3_starts(&context, 256);
  sm3_update(&context, data, length);
  sm3_finish(&context, out);
  return true;
}

void SetConnectPauseForTests(void (*pause)()) { g_connectPause.store(pause); }
