// An application that loads the module as a host does, with dlopen, and
// then ends in one of the ways a host ends: returning from main, exit()
// from main or from another thread, with its own threads still inside
// module calls, after C_Finalize and dlclose, or in a child it forked.
// The module is the one named by VO_EXIT_MODULE.
#include <dlfcn.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "peer_main.h"
#include "vo_cryptoki.h"

namespace {

void* g_library = nullptr;
CK_FUNCTION_LIST_PTR g_p11 = nullptr;
// Iterations of the busy threads, so that a command returns only once
// they are really inside the module.
std::atomic<long> g_busyRounds{0};
std::atomic<int> g_waitersStarted{0};
// Rounds of the signing threads, and the calls among them that failed.
std::atomic<long> g_signRounds{0};
std::atomic<long> g_signFailures{0};
std::atomic<bool> g_forkedChild{false};

std::string Code(CK_RV rv) { return std::to_string(rv); }

bool Load() {
  const char* module = getenv("VO_EXIT_MODULE");
  if (module == nullptr) return false;
  g_library = dlopen(module, RTLD_NOW | RTLD_LOCAL);
  if (g_library == nullptr) return false;
  auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(g_library, "C_GetFunctionList"));
  return getList != nullptr && getList(&g_p11) == CKR_OK && g_p11 != nullptr;
}

// One round of the calls a host makes all the time: the slots, their
// token, a session opened and closed, a look for slot events.
void BusyRound() {
  CK_SLOT_ID slots[16];
  CK_ULONG count = 16;
  if (g_p11->C_GetSlotList(CK_FALSE, slots, &count) != CKR_OK) count = 0;
  for (CK_ULONG i = 0; i < count; ++i) {
    CK_SLOT_INFO slotInfo;
    g_p11->C_GetSlotInfo(slots[i], &slotInfo);
    CK_TOKEN_INFO tokenInfo;
    if (g_p11->C_GetTokenInfo(slots[i], &tokenInfo) != CKR_OK) continue;
    CK_SESSION_HANDLE session = 0;
    if (g_p11->C_OpenSession(slots[i], CKF_SERIAL_SESSION, nullptr, nullptr, &session) == CKR_OK) {
      CK_SESSION_INFO info;
      g_p11->C_GetSessionInfo(session, &info);
      g_p11->C_CloseSession(session);
    }
  }
  CK_SLOT_ID event = 0;
  g_p11->C_WaitForSlotEvent(CKF_DONT_BLOCK, &event, nullptr);
}

// A signing thread's life: in a session of its own, the session key pair
// signs and verifies a message that changes with every round, until the
// process ends.
void SignAndVerify(CK_SLOT_ID slot, CK_OBJECT_HANDLE privateKey, CK_OBJECT_HANDLE publicKey) {
  CK_SESSION_HANDLE session = 0;
  if (g_p11->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK) {
    ++g_signFailures;
    return;
  }
  CK_MECHANISM mechanism = {CKM_SHA256_RSA_PKCS, nullptr, 0};
  unsigned char message[64] = {0};
  for (long round = 0;; ++round) {
    memcpy(message, &round, sizeof round);
    unsigned char signature[512];
    CK_ULONG length = sizeof signature;
    const bool done =
        g_p11->C_SignInit(session, &mechanism, privateKey) == CKR_OK &&
        g_p11->C_Sign(session, message, sizeof message, signature, &length) == CKR_OK &&
        g_p11->C_VerifyInit(session, &mechanism, publicKey) == CKR_OK &&
        g_p11->C_Verify(session, message, sizeof message, signature, length) == CKR_OK;
    if (!done) ++g_signFailures;
    ++g_signRounds;
  }
}

// The user logged in on the slot and a session key pair of that many bits
// made there; its handles, or the failed call's code.
CK_RV SessionKeyPair(CK_SLOT_ID slot, CK_ULONG bits, CK_OBJECT_HANDLE* publicKey,
                     CK_OBJECT_HANDLE* privateKey) {
  CK_SESSION_HANDLE session = 0;
  CK_RV rv = g_p11->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                  &session);
  if (rv != CKR_OK) return rv;
  CK_UTF8CHAR pin[] = {'1', '2', '3', '4', '5', '6', '7', '8'};
  rv = g_p11->C_Login(session, CKU_USER, pin, sizeof pin);
  if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN) return rv;
  CK_BBOOL no = CK_FALSE;
  CK_ATTRIBUTE publicTemplate[] = {{CKA_TOKEN, &no, sizeof no},
                                   {CKA_MODULUS_BITS, &bits, sizeof bits}};
  CK_ATTRIBUTE privateTemplate[] = {{CKA_TOKEN, &no, sizeof no}};
  CK_MECHANISM generation = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  return g_p11->C_GenerateKeyPair(session, &generation, publicTemplate, 2, privateTemplate, 1,
                                  publicKey, privateKey);
}

// What a forked child does with the module it finds: "plain" nothing,
// "call" one call without C_Initialize (a fresh module answers that it is
// not initialised), "init" the life of a short client of its own. The exit
// status says which step went wrong (0: none).
int ChildUse(const std::string& how) {
  if (how == "call") {
    CK_SLOT_ID slots[16];
    CK_ULONG count = 16;
    return g_p11->C_GetSlotList(CK_FALSE, slots, &count) == CKR_CRYPTOKI_NOT_INITIALIZED ? 0 : 3;
  }
  if (how != "init") return 0;
  if (g_p11->C_Initialize(nullptr) != CKR_OK) return 10;
  CK_SLOT_ID slots[16];
  CK_ULONG count = 16;
  if (g_p11->C_GetSlotList(CK_TRUE, slots, &count) != CKR_OK || count == 0) return 11;
  CK_SESSION_HANDLE session = 0;
  if (g_p11->C_OpenSession(slots[0], CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK)
    return 12;
  CK_SESSION_INFO info;
  if (g_p11->C_GetSessionInfo(session, &info) != CKR_OK || info.slotID != slots[0]) return 13;
  CK_SLOT_ID event = 0;
  if (g_p11->C_WaitForSlotEvent(CKF_DONT_BLOCK, &event, nullptr) != CKR_NO_EVENT) return 14;
  if (g_p11->C_CloseSession(session) != CKR_OK) return 15;
  if (g_p11->C_Finalize(nullptr) != CKR_OK) return 16;
  if (g_p11->C_Finalize(nullptr) != CKR_CRYPTOKI_NOT_INITIALIZED) return 17;
  return 0;
}

[[noreturn]] void Leave(const std::string& how) {
  if (how == "thread") {
    // exit() from a thread of the application while the main thread is
    // still in the middle of its work.
    std::thread([] { exit(0); }).detach();
    for (;;) pause();
  }
  exit(0);
}

}  // namespace

// In a forked child the parent's other threads are gone with their stacks,
// and what only they pointed to would be reported as leaked.
extern "C" __attribute__((visibility("default"))) int __lsan_is_turned_off() { return g_forkedChild.load() ? 1 : 0; }

int main() {
  if (!Load()) return 2;
  // Slot events reach a process through its listener; a host that ends
  // must not be killed by a frame written to it meanwhile.
  PeerCommandTable commands{
      {"init", [](std::istringstream&) { return "ok " + Code(g_p11->C_Initialize(nullptr)); }},
      {"finalize", [](std::istringstream&) { return "ok " + Code(g_p11->C_Finalize(nullptr)); }},
      // unload: dlclose, as a host does after C_Finalize.
      {"unload",
       [](std::istringstream&) {
         const int rc = dlclose(g_library);
         g_p11 = nullptr;
         return "ok " + std::to_string(rc);
       }},
      // session <slot>: a session that stays open.
      {"session",
       [](std::istringstream& args) {
         CK_SLOT_ID slot = 0;
         args >> slot;
         CK_SESSION_HANDLE session = 0;
         return "ok " + Code(g_p11->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr,
                                                  &session));
       }},
      // token <slot> <ms>: until the slot shows a token.
      {"token",
       [](std::istringstream& args) {
         CK_SLOT_ID slot = 0;
         int ms = 0;
         args >> slot >> ms;
         const bool present = WaitFor(ms, [slot] {
           CK_SLOT_INFO info;
           return g_p11->C_GetSlotInfo(slot, &info) == CKR_OK &&
                  (info.flags & CKF_TOKEN_PRESENT) != 0;
         });
         return std::string(present ? "ok" : "err timeout");
       }},
      // busy <n>: n threads call the module without end.
      {"busy",
       [](std::istringstream& args) {
         int n = 0;
         args >> n;
         const long before = g_busyRounds.load();
         for (int i = 0; i < n; ++i)
           std::thread([] {
             for (;;) {
               BusyRound();
               ++g_busyRounds;
             }
           }).detach();
         const bool going = WaitFor(20000, [&] { return g_busyRounds.load() >= before + 2 * n; });
         return std::string(going ? "ok" : "err not-going");
       }},
      // signers <slot> <n>: n threads sign and verify with a session key
      // pair without end; "ok" once each has done a round or so.
      {"signers",
       [](std::istringstream& args) {
         CK_SLOT_ID slot = 0;
         int n = 0;
         args >> slot >> n;
         CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
         const CK_RV rv = SessionKeyPair(slot, 1024, &publicKey, &privateKey);
         if (rv != CKR_OK) return "err " + Code(rv);
         const long before = g_signRounds.load();
         for (int i = 0; i < n; ++i)
           std::thread(SignAndVerify, slot, privateKey, publicKey).detach();
         const bool going = WaitFor(20000, [&] { return g_signRounds.load() >= before + n; });
         if (g_signFailures.load() != 0) return "err failed " + std::to_string(g_signFailures);
         return std::string(going ? "ok" : "err not-going");
       }},
      // waiters <n>: n threads in the blocking slot-event wait.
      {"waiters",
       [](std::istringstream& args) {
         int n = 0;
         args >> n;
         for (int i = 0; i < n; ++i)
           std::thread([] {
             ++g_waitersStarted;
             CK_SLOT_ID slot = 0;
             g_p11->C_WaitForSlotEvent(0, &slot, nullptr);
           }).detach();
         WaitFor(20000, [n] { return g_waitersStarted.load() >= n; });
         // Time to get into the wait; a thread not in it yet only makes
         // the case a milder one.
         std::this_thread::sleep_for(std::chrono::milliseconds(100));
         return std::string("ok");
       }},
      // login-dialog <slot>: a thread logs in without a PIN, which opens the
      // verify window and keeps the slot locked until the window ends.
      {"login-dialog",
       [](std::istringstream& args) {
         CK_SLOT_ID slot = 0;
         args >> slot;
         CK_SESSION_HANDLE session = 0;
         const CK_RV rv =
             g_p11->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session);
         if (rv != CKR_OK) return "err " + Code(rv);
         std::thread([session] {
           CK_UTF8CHAR none[1] = {0};
           g_p11->C_Login(session, CKU_USER, none, 0);
         }).detach();
         return std::string("ok");
       }},
      // leave <main|thread>: exit() from the main thread or another one.
      {"leave",
       [](std::istringstream& args) -> std::string {
         std::string how;
         args >> how;
         Leave(how);
       }},
      // fork-exit <plain|call|init>: a child forked now uses the module as
      // ChildUse says and ends with exit(); "ok <wait status>" of the child.
      {"fork-exit",
       [](std::istringstream& args) {
         std::string how;
         args >> how;
         const pid_t child = fork();
         if (child < 0) return std::string("err fork");
         if (child == 0) {
           g_forkedChild = true;
           exit(ChildUse(how));
         }
         int status = -1;
         const bool ended = WaitFor(20000, [&] { return waitpid(child, &status, WNOHANG) == child; });
         if (!ended) {
           kill(child, SIGKILL);
           waitpid(child, &status, 0);
           return std::string("err child-hung");
         }
         return "ok " + std::to_string(status);
       }},
  };
  return RunPeer(commands);
}
