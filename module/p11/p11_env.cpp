#include "p11_env.h"

#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

#include "crypto_library.h"
#include "ipc_names.h"
#include "process_mutex.h"

namespace {

// A monitor thread that does not end in this time (one waiting for a slot
// that a thread of the host holds in a PIN dialog) is left to the end of
// the process rather than holding up the host's exit; the system releases
// its locks.
constexpr uint32_t kMonitorStopAtExitMs = 2000;

// The process's environment; none until the first call, and none again in
// a forked child until its own first call.
std::atomic<VOCSP11Env*> g_environment{nullptr};
// Held while the environment is made.
ThreadMutex& g_makeLock = *NewLifelongMutex();
// Set in a forked child that had a parent's environment to leave behind.
std::atomic<bool> g_forkedAway{false};

// Runs in a forked child, before anything else there: whatever the
// parent's module was doing belongs to threads the child does not have.
// Only plain stores here; the new environment is made on the first call.
void LeaveTheParentsModule() {
  if (g_environment.exchange(nullptr) != nullptr) g_forkedAway.store(true);
  SetObjectEnvironment(nullptr);
  CSlotManager::ForgetEventPoster();
}

[[maybe_unused]] const bool g_forkHandler =
    pthread_atfork(nullptr, nullptr, LeaveTheParentsModule) == 0;

// Destroyed when the process exits (the module is never unloaded): the
// monitor stops and the process leaves the notify channel. The crypto
// library, set up first, is never torn down: the host's own threads may be
// inside it when the process exits.
struct ExitHook {
  ~ExitHook() {
    if (VOCSP11Env* environment = g_environment.load()) environment->LeaveAtExit();
  }
};

constexpr int kRunCompleteOpenRetries = 4;
constexpr long kRunCompleteRetryPauseNs = 20 * 1000 * 1000;
constexpr uint64_t kDefaultDialogLanguage = 2052;

void PauseBeforeRetry() {
  struct timespec pause = {0, kRunCompleteRetryPauseNs};
  while (nanosleep(&pause, &pause) != 0) {
  }
}

bool IsAllZero(const CK_C_INITIALIZE_ARGS* args) {
  return args->CreateMutex == nullptr && args->DestroyMutex == nullptr &&
         args->LockMutex == nullptr && args->UnlockMutex == nullptr && args->flags == 0 &&
         args->pReserved == nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// Library mutex and state

P11Mutex::P11Mutex() : osMode_(true) {}

P11Mutex::~P11Mutex() { Destroy(); }

CK_RV P11Mutex::CreateOsMutex() {
  osMode_ = true;
  if (!osMutex_) osMutex_.reset(new ThreadMutex);
  return CKR_OK;
}

CK_RV P11Mutex::Lock() {
  if (!osMutex_) return CKR_CANT_LOCK;
  osMutex_->Lock();
  return CKR_OK;
}

CK_RV P11Mutex::Unlock() {
  if (!osMutex_) return CKR_CANT_LOCK;
  osMutex_->Unlock();
  return CKR_OK;
}

CK_RV P11Mutex::Destroy() {
  osMutex_.reset();
  return CKR_OK;
}

CP11Env::CP11Env()
    : initCount_(0),
      mayCreateThreads_(true),
      useOsLocking_(true),
      createMutex_(nullptr),
      destroyMutex_(nullptr),
      lockMutex_(nullptr),
      unlockMutex_(nullptr) {}

CP11Env::~CP11Env() = default;

CK_RV CP11Env::CreateMutex() {
  // Replacing a mutex that a thread may hold would let two threads in.
  if (mutex_.IsCreated()) return CKR_OK;
  return mutex_.CreateOsMutex();
}

CK_RV CP11Env::IncrementInitCount() {
  return initCount_.fetch_add(1) + 1 > 1 ? CKR_CRYPTOKI_ALREADY_INITIALIZED : CKR_OK;
}

CK_RV CP11Env::DecrementInitCount() {
  return initCount_.fetch_sub(1) - 1 < 0 ? CKR_CRYPTOKI_NOT_INITIALIZED : CKR_OK;
}

CK_RV CP11Env::CheckInitArgs(const CK_C_INITIALIZE_ARGS* args) {
  if (args == nullptr || IsAllZero(args)) return CKR_OK;
  if (args->pReserved != nullptr) return CKR_ARGUMENTS_BAD;
  if (args->flags != 0 &&
      (args->flags & (CKF_LIBRARY_CANT_CREATE_OS_THREADS | CKF_OS_LOCKING_OK)) == 0)
    return CKR_ARGUMENTS_BAD;
  const int callbacks = (args->CreateMutex != nullptr) + (args->DestroyMutex != nullptr) +
                        (args->LockMutex != nullptr) + (args->UnlockMutex != nullptr);
  if (callbacks != 0 && callbacks != 4) return CKR_ARGUMENTS_BAD;
  mayCreateThreads_ = (args->flags & CKF_LIBRARY_CANT_CREATE_OS_THREADS) == 0;
  if ((args->flags & CKF_OS_LOCKING_OK) == 0 && args->CreateMutex != nullptr) {
    createMutex_ = args->CreateMutex;
    destroyMutex_ = args->DestroyMutex;
    lockMutex_ = args->LockMutex;
    unlockMutex_ = args->UnlockMutex;
  }
  return CKR_OK;
}

LockP11EnvHolder::LockP11EnvHolder(CP11Env* env) : env_(env) {
  if (env_ != nullptr) env_->GetMutex().Lock();
}

LockP11EnvHolder::~LockP11EnvHolder() {
  if (env_ != nullptr) env_->GetMutex().Unlock();
}

// ---------------------------------------------------------------------------
// Environment

VOCSP11Env::VOCSP11Env()
    : ownerPid_(getpid()),
      started_(false),
      leftAtExit_(false),
      startResult_(CKR_GENERAL_ERROR),
      forgetParentsMonitor_(false),
      sessionManager_(slotManager_) {
  // The objects reach their slot by id through the slot manager.
  SetObjectEnvironment(&slotManager_);
}

VOCSP11Env::~VOCSP11Env() {
  slotManager_.StopMonitor();
  SetObjectEnvironment(nullptr);
}

VOCSP11Env* VOCSP11Env::GetInstance() {
  VOCSP11Env* environment = g_environment.load();
  if (environment == nullptr) {
    ThreadMutexHolder hold(g_makeLock);
    environment = g_environment.load();
    if (environment == nullptr) {
      (void)PrepareCryptoLibrary();
      static ExitHook exitHook;
      environment = new VOCSP11Env;
      environment->forgetParentsMonitor_ = g_forkedAway.exchange(false);
      g_environment.store(environment);
    }
  }
  ThreadMutexHolder hold(environment->startLock_);
  if (!environment->started_ && !environment->leftAtExit_) {
    // Set first: calls the start makes into here on this thread return at
    // once (the lock is recursive).
    environment->started_ = true;
    CK_RV rv = CKR_GENERAL_ERROR;
    try {
      rv = environment->Start();
    } catch (...) {
      environment->started_ = false;
      throw;
    }
    if (rv != CKR_OK) environment->started_ = false;
    environment->startResult_ = rv;
  }
  return environment;
}

CK_RV VOCSP11Env::StartResult() {
  ThreadMutexHolder hold(startLock_);
  return started_ ? CKR_OK : startResult_;
}

void VOCSP11Env::LeaveAtExit() {
  if (getpid() != ownerPid_) return;
  ThreadMutexHolder hold(startLock_);
  if (leftAtExit_) return;
  leftAtExit_ = true;
  slotManager_.ShutDown(kMonitorStopAtExitMs);
}

void VOCSP11Env::SetDefaultSettings() {
  settings_ = EnvSettings();
  settings_.dialogLanguage = kDefaultDialogLanguage;
  settings_.removalFlag = 0;
  settings_.flag = 1;
  settings_.words[0] = -1;
  settings_.words[1] = -1;
  settings_.words[2] = 4;
}

CK_RV VOCSP11Env::Start() {
  if (forgetParentsMonitor_) {
    CMonitor::ForgetSlotTable();
    forgetParentsMonitor_ = false;
  }
  CK_RV rv = p11Env_.CreateMutex();
  if (rv != CKR_OK) return rv;
  SetDefaultSettings();
  rv = slotManager_.Init();
  if (rv != CKR_OK) return rv;
  rv = slotManager_.StartMonitor();
  if (rv != CKR_OK) return rv;
  return sessionManager_.Init();
}

// ---------------------------------------------------------------------------
// Library calls

CK_RV P11Initialize(CK_VOID_PTR pInitArgs) {
  VOCSP11Env* env = VOCSP11Env::GetInstance();
  // A start that failed (a lock another process kept beyond the wait bound,
  // among others) is not counted; the next call starts again.
  const CK_RV started = env->StartResult();
  if (started != CKR_OK) return started;

  // Returns only after the watching process's first scan of the bus.
  CProcessMutex runComplete;
  int rc = runComplete.Open(MonitorRunCompleteMutexName());
  for (int retry = 0; rc == IPC_ABSENT && retry < kRunCompleteOpenRetries; ++retry) {
    PauseBeforeRetry();
    rc = runComplete.Open(MonitorRunCompleteMutexName());
  }
  if (rc != IPC_OK) return CKR_GENERAL_ERROR;
  if (runComplete.Lock() != IPC_OK) return CKR_FUNCTION_FAILED;
  runComplete.Unlock();
  // The slots that scan recorded after this process read the table at its
  // start: their news may have come before this process listened.
  env->GetSlotManager()->LoadSlotTable();

  CP11Env* p11Env = env->GetP11Env();
  // Every call is checked: arguments that passed once say nothing of the
  // next call's.
  CK_RV rv = p11Env->CheckInitArgs(static_cast<const CK_C_INITIALIZE_ARGS*>(pInitArgs));
  if (rv != CKR_OK) return rv;

  LockP11EnvHolder hold(p11Env);
  rv = p11Env->IncrementInitCount();
  // A new start: the waits work again, and report what changes from the
  // slots as they stand now, after the first scan of the bus.
  if (p11Env->GetInitCount() == 1) env->GetSlotManager()->ClearFinalizing();
  return rv;
}

CK_RV P11Finalize(CK_VOID_PTR pReserved) {
  if (pReserved != nullptr) return CKR_ARGUMENTS_BAD;
  VOCSP11Env* env = VOCSP11Env::GetInstance();
  CP11Env* p11Env = env->GetP11Env();
  LockP11EnvHolder hold(p11Env);
  if (!p11Env->IsInitialized()) return CKR_CRYPTOKI_NOT_INITIALIZED;
  const CK_RV rv = p11Env->DecrementInitCount();
  // Only the last C_Finalize ends the waits: the library stays initialised
  // while an earlier C_Initialize is still counted.
  if (!p11Env->IsInitialized()) env->GetSlotManager()->Finalize();
  return rv;
}

CK_RV P11GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount) {
  VOCSP11Env* env = VOCSP11Env::GetInstance();
  if (!env->GetP11Env()->IsInitialized()) return CKR_CRYPTOKI_NOT_INITIALIZED;
  CSlotManager* slots = env->GetSlotManager();
  // Keeps the list in step with the monitor's changes; the manager takes
  // the same lock again and reports when it cannot.
  const bool locked = slots->TableBlock().Lock() == IPC_OK;
  CK_RV rv = slots->GetSlotList(tokenPresent, pSlotList, pulCount);
  if (locked) slots->TableBlock().Unlock();
  return rv;
}

CK_RV P11WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR pReserved) {
  if (pReserved != nullptr || pSlot == nullptr || (flags != 0 && flags != CKF_DONT_BLOCK))
    return CKR_ARGUMENTS_BAD;
  VOCSP11Env* env = VOCSP11Env::GetInstance();
  if (!env->GetP11Env()->IsInitialized()) return CKR_CRYPTOKI_NOT_INITIALIZED;
  return env->GetSlotManager()->WaitForSlotEvent(flags, pSlot);
}

CK_RV P11WaitForSlotEventEx(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_ULONG_PTR pEvent,
                            CK_ULONG_PTR pParameter, CK_VOID_PTR pReserved) {
  if (pReserved != nullptr || pSlot == nullptr || pEvent == nullptr || pParameter == nullptr ||
      (flags != 0 && flags != CKF_DONT_BLOCK))
    return CKR_ARGUMENTS_BAD;
  VOCSP11Env* env = VOCSP11Env::GetInstance();
  if (!env->GetP11Env()->IsInitialized()) return CKR_CRYPTOKI_NOT_INITIALIZED;
  return env->GetSlotManager()->WaitForSlotEventEx(flags, pSlot, pEvent, pParameter);
}
