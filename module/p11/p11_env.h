// The process-wide state of the PKCS#11 module: one environment, built on
// the first call that does real work and started once, that owns the
// library state (initialise count, library mutex), the slot manager and the
// session manager for the life of the process. Also the library start and
// end (C_Initialize, C_Finalize) and the slot list and slot-event waits.
#ifndef VO_P11_P11_ENV_H
#define VO_P11_P11_ENV_H

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "ini_file.h"
#include "session_manager.h"
#include "slot_manager.h"
#include "thread_mutex.h"
#include "vo_cryptoki.h"

// The library mutex. Only the module's own (operating-system) mutex is
// ever used; an application's callbacks are kept but never called.
class P11Mutex {
 public:
  P11Mutex();
  virtual ~P11Mutex();
  P11Mutex(const P11Mutex&) = delete;
  P11Mutex& operator=(const P11Mutex&) = delete;

  CK_RV CreateOsMutex();
  // CKR_CANT_LOCK while no mutex was created.
  CK_RV Lock();
  CK_RV Unlock();
  CK_RV Destroy();
  bool IsCreated() const { return osMutex_ != nullptr; }

 private:
  bool osMode_;
  std::unique_ptr<ThreadMutex> osMutex_;
};

class CP11Env {
 public:
  CP11Env();
  virtual ~CP11Env();
  CP11Env(const CP11Env&) = delete;
  CP11Env& operator=(const CP11Env&) = delete;

  bool IsInitialized() const { return initCount_.load() > 0; }
  int64_t GetInitCount() const { return initCount_.load(); }
  // Creates the library mutex once; later calls keep the one there is.
  CK_RV CreateMutex();
  // Callers hold LockP11EnvHolder.
  CK_RV IncrementInitCount();
  CK_RV DecrementInitCount();
  CK_RV CheckInitArgs(const CK_C_INITIALIZE_ARGS* args);
  P11Mutex& GetMutex() { return mutex_; }
  bool MayCreateThreads() const { return mayCreateThreads_; }

 private:
  // Changed under the library mutex, read by any thread without it.
  std::atomic<int64_t> initCount_;
  bool mayCreateThreads_;
  [[maybe_unused]] bool useOsLocking_;
  P11Mutex mutex_;
  CK_CREATEMUTEX createMutex_;
  CK_DESTROYMUTEX destroyMutex_;
  CK_LOCKMUTEX lockMutex_;
  CK_UNLOCKMUTEX unlockMutex_;
};

// Holds the library mutex for a scope.
class LockP11EnvHolder {
 public:
  explicit LockP11EnvHolder(CP11Env* env);
  virtual ~LockP11EnvHolder();
  LockP11EnvHolder(const LockP11EnvHolder&) = delete;
  LockP11EnvHolder& operator=(const LockP11EnvHolder&) = delete;

 private:
  CP11Env* env_;
};

// Written once at start; only the removal flag is ever read.
struct EnvSettings {
  uint64_t dialogLanguage = 0;
  uint8_t removalFlag = 0;
  uint8_t flag = 0;
  int64_t words[3] = {0, 0, 0};
  uint8_t tail[2] = {0, 0};
};

class VOCSP11Env {
 public:
  // The one environment of the process, started when it was not yet (a
  // failed start is tried again by the next call). Never null, and never
  // destroyed: threads of the host and of the module may still be inside it
  // while the process exits. A child forked from the process makes one of
  // its own on its first call: the parent's is left as it was at the fork,
  // its locks perhaps held by threads the child does not have, its
  // registration, listener and monitor the parent's.
  static VOCSP11Env* GetInstance();
  // CKR_OK once the start has been made, else what the last start answered.
  CK_RV StartResult();

  // Runs once when the process that made the environment exits: stops the
  // module's threads (one that is stuck is not waited for long) and leaves
  // the notify channel (see CSlotManager::ShutDown); the memory stays for
  // threads still inside. Nothing starts any more afterwards. A forked
  // child that exits leaves its parent's threads, registration and locks
  // alone.
  void LeaveAtExit();
  // The process this environment belongs to.
  pid_t OwnerPid() const { return ownerPid_; }

  virtual ~VOCSP11Env();
  VOCSP11Env(const VOCSP11Env&) = delete;
  VOCSP11Env& operator=(const VOCSP11Env&) = delete;

  CP11Env* GetP11Env() { return &p11Env_; }
  CSlotManager* GetSlotManager() { return &slotManager_; }
  CP11SessionManager* GetSessionManager() { return &sessionManager_; }
  ThreadMutex* GetStartMutex() { return &startLock_; }
  bool IsRemovalFlagSet() const { return settings_.removalFlag != 0; }

 private:
  VOCSP11Env();
  CK_RV Start();
  void SetDefaultSettings();

  ThreadMutex startLock_;
  const pid_t ownerPid_;
  // Whether the start sequence has run or is running, and whether the
  // process has left at its exit; under the start-up lock.
  bool started_;
  bool leftAtExit_;
  // What the last start answered; C_Initialize passes a failed one on.
  CK_RV startResult_;
  // Made in a forked child: the start first forgets what the parent's
  // monitor knew.
  bool forgetParentsMonitor_;
  CP11Env p11Env_;
  CSlotManager slotManager_;
  CP11SessionManager sessionManager_;
  CIniFile iniDocument_;
  EnvSettings settings_;
};

// The library calls, as the exported functions run them.
CK_RV P11Initialize(CK_VOID_PTR pInitArgs);
CK_RV P11Finalize(CK_VOID_PTR pReserved);
CK_RV P11GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount);
CK_RV P11WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR pReserved);
// The vendor wait: slot id, event code and parameter of the oldest event.
CK_RV P11WaitForSlotEventEx(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_ULONG_PTR pEvent,
                            CK_ULONG_PTR pParameter, CK_VOID_PTR pReserved);

#endif
