// One PKCS#11 slot: the device of the token in it, the token's object
// store, the objects seen through the slot, the login state and the slot's
// lock across processes. The slot manager creates one per record of the
// shared slot table, so every process numbers the slots alike.
//
// Every call that works on the slot's token or objects runs between Lock
// and Unlock (SlotLockHolder): first the slot lock, then the device lock.
#ifndef VO_P11_SLOT_H
#define VO_P11_SLOT_H

#include <atomic>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "monitor.h"
#include "process_mutex.h"
#include "process_value.h"
#include "store_base.h"
#include "store_slot.h"
#include "token_base.h"
#include "token_owner.h"
#include "vo_cryptoki.h"

// Login states of a slot.
constexpr CK_ULONG kLoginNone = 10;
constexpr CK_ULONG kLoginSecurityOfficer = 13;
constexpr CK_ULONG kLoginUser = 15;

// File-system types the probe of the token's applications reports.
constexpr CK_ULONG kFileSystemNone = 0;
constexpr CK_ULONG kFileSystemThird = 0x10000;
constexpr CK_ULONG kFileSystemVendor = 0x20000;
constexpr CK_ULONG kFileSystemPkcs15 = 0x30000;

constexpr CK_OBJECT_HANDLE kFirstSessionObjectHandle = 0x60000001;
constexpr size_t kSlotDescriptionSize = 64;
constexpr size_t kSlotManufacturerSize = 32;

// The results of CheckLoginExpired.
enum class LoginExpiry { kValid = 0, kExpired = 1, kNoTimeout = 2 };

class CP11AsymKeyObj;
class CP11Obj_Container;
class CSession;
class CP11Session;

class CSlot : public CStoreSlot, public CTokenOwner {
 public:
  CSlot(CK_SLOT_ID slotId, const std::string& name, bool firstProcess);
  // Deletes device, store and objects. The store's shared caches stay for
  // the other processes that still use the token.
  ~CSlot() override;
  CSlot(const CSlot&) = delete;
  CSlot& operator=(const CSlot&) = delete;

  // (Re)initialises the slot for a token that arrives; objects and lock
  // stay as they are.
  void Init(CK_SLOT_ID slotId, const std::string& name, bool firstProcess);
  // Opens the slot lock and attaches the device and its store; an empty
  // path gives the slot its lock and nothing else. A slot or device lock
  // that another process keeps beyond the wait bound, or at all when
  // waitForLock is false, gives CKR_CANT_LOCK, and the next Lock makes the
  // connection.
  CK_RV Connect(const char* devicePath, CK_ULONG deviceKind, bool waitForLock = true);
  // Init and Connect for a token that arrives in a slot used before, in one
  // hold of the slot lock: calls read what Init rewrites. When waitForLock
  // is false and another process holds the slot's or the device's lock,
  // both are left to the next Lock, and the answer is CKR_CANT_LOCK.
  CK_RV ConnectAnew(const std::string& name, bool firstProcess, const char* devicePath,
                    CK_ULONG deviceKind, bool waitForLock);
  // Leaves the connection of a token that arrives to ConnectNowIfFree or
  // the slot's next Lock, taking no lock: the token counts as present, not
  // yet connected, from now on. A fresh slot is connected as it is; one
  // used before is initialised again first, as ConnectAnew does.
  void ConnectLater(const char* devicePath, CK_ULONG deviceKind);
  void ConnectAnewLater(const std::string& name, bool firstProcess, const char* devicePath,
                        CK_ULONG deviceKind);
  // Makes a connection left for later if the slot's and the device's locks
  // are free at once, and opens the store's private cache with it when
  // asked; else it stays for the slot's next Lock (CKR_CANT_LOCK). CKR_OK
  // when nothing was left.
  CK_RV ConnectNowIfFree(bool openPrivateCache);
  // Detaches device, store and objects; removed: the token left, and with
  // it the shared caches unless releaseCaches says otherwise. The token
  // stops counting as present in the same hold of the slot lock.
  void Disconnect(bool removed) { Disconnect(removed, removed); }
  void Disconnect(bool removed, bool releaseCaches);
  // Disconnect(false) that never waits: with the slot lock held elsewhere
  // the device, store and objects go with its next hold in this process.
  void DisconnectSoon();
  // The token left. It stops counting as present and its sessions end at
  // once; device, store and objects go now when the slot lock is free, else
  // with the lock's next hold in this process, and no call finds them
  // meanwhile. Never waits for the slot lock: the callers hold the slot
  // table's lock, which every start and slot list needs. releaseCaches: the
  // token's shared caches go too, in whichever process next holds the slot
  // lock, before any connection of the next token. destroyDeviceLock: the
  // device's lock goes with a device let go at once (one let go later may
  // share its lock's name with the next token by then).
  void LetTokenGo(bool releaseCaches, bool destroyDeviceLock);
  // Drops a connection left for the next Lock: a newer one replaces it.
  void ForgetPendingConnection() { SetPendingConnection(false, nullptr, 0); }
  // The plugging of the token that the next connection is for, as the
  // watch of the bus saw it (empty: unknown). A device at the path that is
  // another plugging is never connected in its place.
  void ExpectPlugging(const std::string& plugging);
  // The plugging of the token the slot has or waits to connect.
  std::string Plugging();
  // A token that waits for the next Lock to be connected, or whose
  // connection another thread of this process is making: present, though
  // the slot does not know it yet.
  bool HasPendingToken();
  // Which connection of a token the slot has: it changes with every
  // connection and disconnection, so sessions opened on a token that left
  // are told apart from those of the token in the slot now.
  uint64_t GetConnection() const { return connection_.load(); }

  // The slot lock and, with a token present, the device lock. CKR_CANT_LOCK
  // with nothing held when either cannot be taken.
  CK_RV Lock() override;
  CK_RV Unlock() override;
  LoginExpiry CheckLoginExpired();
  // CheckLoginExpired under the slot's process mutex alone: a removal
  // deletes the store it reads, and Lock's own time-out check would log out
  // or refresh the login asked about. CKR_TOKEN_NOT_PRESENT without a
  // recognised token.
  CK_RV QueryLoginExpiry(LoginExpiry* expiry);
  void TouchLoginTimer();
  CK_RV Logout() override;
  // Sets the login state (kLoginNone, kLoginSecurityOfficer or kLoginUser).
  void SetLoginState(CK_ULONG state);
  CK_ULONG GetLoginState() const { return loginState_.load(); }

  CK_RV GetSlotInfo(CK_SLOT_INFO* info);

  // Objects from templates, their removal, and the key containers.
  CK_RV CreateObject(const CK_ATTRIBUTE* pTemplate, CK_ULONG count, CK_OBJECT_HANDLE* phObject,
                     CP11Session* session);
  CK_RV DestroyObject(CK_OBJECT_HANDLE handle, CSession* session);
  // The session objects a closing session made go with it; session 0 is
  // the last session of the slot, which takes every session object along.
  void DestroySessionObjects(CK_SESSION_HANDLE session);
  CP11Obj_Container* FindContainerOfObject(CK_OBJECT_HANDLE handle);

  // Key generation: secret keys always on the host, RSA key pairs on the
  // token when either template asks for a token object, else on the host.
  // The session, when given, owns the session objects made.
  CK_RV GenerateKey(const CK_MECHANISM* mechanism, const CK_ATTRIBUTE* pTemplate, CK_ULONG count,
                    CK_OBJECT_HANDLE* phKey, CP11Session* session);
  // The key object of the mechanism's key type with a fresh value, not yet
  // among the slot's objects.
  CK_RV GenerateSecretKey(const CK_MECHANISM* mechanism, const CK_ATTRIBUTE* pTemplate,
                          CK_ULONG count, std::unique_ptr<CP11ObjBase>* key);
  CK_RV GenerateKeyPair(const CK_MECHANISM* mechanism, const CK_ATTRIBUTE* publicTemplate,
                        CK_ULONG publicCount, const CK_ATTRIBUTE* privateTemplate,
                        CK_ULONG privateCount, CK_OBJECT_HANDLE* phPublicKey,
                        CK_OBJECT_HANDLE* phPrivateKey, CP11Session* session);
  // The token's half of a pair: a free key index, the pair made there and
  // its public numbers read back into both objects.
  CK_RV GenerateTokenKeyPair(CP11AsymKeyObj* publicKey, CP11AsymKeyObj* privateKey);
  CP11Obj_Container* FindContainerByName(const std::string& name);

  // Completes a login whose PIN the dialog already verified.
  CK_RV Login(CK_USER_TYPE userType);
  // Verifies the PIN on the device and completes the login.
  CK_RV LoginWithPin(CK_USER_TYPE userType, const unsigned char* pin, CK_ULONG length);
  // The state of a session on this slot into info->state, and
  // CKF_RW_SESSION added to info->flags for a read/write session.
  CK_RV GetSessionState(const CSession& session, CK_SESSION_INFO* info);
  // openSessions: how many sessions the process has on the slot.
  CK_RV InitToken(const unsigned char* soPin, CK_ULONG length, const unsigned char* label,
                  CK_ULONG openSessions);
  // Formats the token from a 96-byte initialisation record.
  CK_RV InitTokenFromRecord(const unsigned char* record);
  // The token flags without one role's PIN flags after a verified PIN, or
  // with the device's flags added after a failed PIN command; written only
  // when they changed. pinsKnown: the call read the PIN counters already,
  // and the device's flags word holds them with what the PIN command said.
  void UpdatePinFlags(CK_FLAGS pinFlags, bool verified, bool pinsKnown = false);
  CK_RV TransmitApdu(const unsigned char* command, CK_ULONG length, unsigned char* answer,
                     CK_ULONG* answerLength, uint8_t mode, const unsigned char* key,
                     CK_ULONG keyLength);
  // Applies an event that another process raised or the device monitor
  // reported; 0, or the code of a failed Lock.
  CK_RV OnSlotEvent(const SlotEvent* event);
  CK_RV LoadKeysetMarkers();

  const char* GetName() const { return name_.c_str(); }
  CK_ULONG GetFileSystemType() const { return fileSystem_; }
  bool IsReady() const { return !busy_.load(); }
  bool IsLoggedOut() const { return loginState_.load() == kLoginNone; }
  bool HasProcessMutex() const { return mutex_ != nullptr && mutex_->IsOpen(); }

  // What the objects and the store ask of their slot.
  CK_SLOT_ID GetSlotId() override { return slotId_; }
  void ForEachObject(const std::function<bool(CP11ObjBase&)>& visit) override;
  // Walks only the handles a token object can have (1 to kTokenHandleMax).
  void ForEachTokenObject(const std::function<bool(CP11ObjBase&)>& visit) override;
  CP11ObjBase* FindObject(CK_OBJECT_HANDLE handle) override;
  // How many objects the walks over the slot's objects have visited so far;
  // tests read it to see what a call costs.
  uint64_t GetObjectVisits() const { return objectVisits_; }
  CTokenBase* GetToken() override { return device_; }
  CStoreBase* GetStore() override { return store_; }
  bool IsUserLoggedIn() override { return loginState_.load() == kLoginUser; }
  bool IsSOLoggedIn() override { return loginState_.load() == kLoginSecurityOfficer; }
  bool IsTokenPresent() override { return present_.load(); }
  bool IsTokenRecognized() override { return recognized_.load(); }
  CK_RV RefreshObjects() override;
  CK_RV UpdateObject(CP11ObjBase& object) override;
  CK_RV FindKeyIndexByModulus(const unsigned char* modulus, CK_ULONG length,
                              uint8_t* keyIndex) override;
  CK_RV FindFreeKeyIndex(uint8_t* keyIndex) override;
  bool AddObject(CP11ObjBase* object) override;
  void EraseObject(CK_OBJECT_HANDLE handle) override;
  std::vector<unsigned char>* GetInitPinContext() override { return &initPinContext_; }
  void PostSlotEvent(CK_ULONG event, CK_ULONG parameter) override;

  // What the device asks of its slot.
  CK_SLOT_ID GetSlotId() const override { return slotId_; }
  CK_ULONG DetectFileSystem(CK_ULONG kind) override;
  CK_RV PressConfirm(PinDialogContext* context, const char* text, CK_ULONG languageId,
                     uint16_t* statusWord) override;
  uint8_t GetStoreKeyCapacity() override;
  PinDialogContext* CreateDialogContext(CTokenBase* device) override;
  void DestroyDialogContext(PinDialogContext* context) override;
  bool DigestSm3(const unsigned char* data, CK_ULONG length, unsigned char out[32]) override;

 private:
  void RebuildSlotInfo();
  // Lock; without wait only when both locks are free at once.
  CK_RV LockSlot(bool wait);
  void DropDevice();
  // Under the slot lock: what a token that left or a failed connection
  // left for this hold, then, for a token that arrives, a device and store
  // left from a removal this process never heard of.
  void SettleLeftovers(bool beforeConnection);
  // Under the slot lock: store, objects, login and device go; the token's
  // shared caches with them when releaseCaches.
  void DropConnection(bool releaseCaches);
  // The mark, shared by every process, that the token's caches are to go.
  CProcessValue* CacheReleaseMark();
  void SetPendingConnection(bool pending, const char* devicePath, CK_ULONG deviceKind);
  // Runs under the slot lock. Without waitForLock a device lock held
  // elsewhere leaves the connection for later again.
  CK_RV ConnectPending(bool waitForLock = true);
  // Builds the object of the template's class; *object stays null on an
  // error that came before construction.
  CK_RV BuildObject(CK_ULONG objectClass, const CK_ATTRIBUTE* pTemplate, CK_ULONG count,
                    std::unique_ptr<CP11ObjBase>* object);
  void DropAllObjects();
  // Enters a new object among the slot's objects; a token object is then
  // written by the store (write) and taken out again when that fails.
  CK_RV EnterNewObject(std::unique_ptr<CP11ObjBase>* object, CK_OBJECT_HANDLE* phObject,
                       CP11Session* session, CK_RV (CStoreBase::*write)(CP11ObjBase*));
  // A template with an entry that claims CKA_TRUSTED true (a first byte
  // that is not zero) outside the Security Officer's login:
  // CKR_ATTRIBUTE_READ_ONLY. Trust lets a key wrap the keys that may only
  // be wrapped under a trusted one, and makes a certificate an anchor;
  // only the Security Officer grants it.
  CK_RV RefuseTrustClaim(const CK_ATTRIBUTE* pTemplate, CK_ULONG count) const;
  // The secret-key class of a key type; CKR_ATTRIBUTE_TYPE_INVALID for a
  // type the module has no class for.
  CK_RV NewSecretKey(CK_KEY_TYPE keyType, std::unique_ptr<CP11ObjBase>* object);

  CK_ULONG fileSystem_;
  CK_SLOT_ID slotId_;
  std::string name_;
  CK_SLOT_INFO slotInfo_;
  // Read without the slot lock by other threads, changed by slot events.
  std::atomic<bool> present_;
  std::atomic<bool> recognized_;
  std::atomic<bool> busy_;
  std::unique_ptr<CProcessMutex> mutex_;
  // A connection that did not have the slot lock in time, made by the next
  // Lock; path and kind guarded by pendingMutex_, with the name and the
  // rest of an Init that comes first.
  std::atomic<bool> connectPending_;
  // A token's connection taken from connectPending_ and under way: the
  // token counts as present meanwhile, as it did while it waited (Connect
  // begins by marking the slot empty).
  std::atomic<bool> connecting_{false};
  // What waits for the next hold of the slot lock to go: nothing, device,
  // store and objects, or those of a token that left (which no longer
  // counts as present then, whatever a connection begun before said).
  static constexpr int kDropNothing = 0;
  static constexpr int kDropConnection = 1;
  static constexpr int kDropGoneToken = 2;
  std::atomic<int> dropPending_;
  // Opened under pendingMutex_.
  CProcessValue cacheReleaseMark_;
  // Held while device and store go, and by the slot events that use them
  // without the slot lock: a call that lets go of what a token left may run
  // beside the thread that applies another process's events.
  std::mutex dropMutex_;
  std::mutex pendingMutex_;
  std::string pendingPath_;
  CK_ULONG pendingKind_;
  std::string plugging_;
  bool pendingInit_;
  std::string pendingName_;
  bool pendingFirstProcess_;
  std::atomic<CK_ULONG> loginState_;
  std::atomic<uint64_t> connection_;
  bool firstProcess_;
  std::map<CK_OBJECT_HANDLE, std::unique_ptr<CP11ObjBase>> objects_;
  CK_OBJECT_HANDLE nextSessionHandle_;
  uint64_t objectVisits_ = 0;
  CStoreBase* store_;
  CTokenBase* device_;
  std::vector<unsigned char> initPinContext_;
  std::atomic<bool> timerArmed_;
  std::atomic<time_t> lastActivity_;
};

// Releases the slot's locks at the end of a scope; built right after a
// successful CSlot::Lock.
using SlotLockHolder = UnlockHolder<CSlot>;

#endif
