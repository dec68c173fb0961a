// Peer process for the slot tests: one more process that loads the module,
// with its own environment, driven line by line. It starts the environment
// through the library calls as an application does and reports what its
// slots and slot-event waits show.
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "captured_stream.h"
#include "device_test_seams.h"
#include "helper_bridge.h"
#include "helper_test_seams.h"
#include "ipc_names.h"
#include "process_mutex.h"
#include "hex_text.h"
#include "p11_env.h"
#include "p11_frame.h"
#include "peer_main.h"
#include "raw_notify_registry.h"
#include "slot_events.h"
#include "slot_manager.h"
#include "watch_test_seams.h"

namespace {

// The monitor's pause, short enough for tests and long enough for its
// thread to be under way before C_Initialize looks for its first scan.
constexpr uint32_t kMonitorPauseMs = 1000;

std::string Code(CK_RV rv) { return std::to_string(rv); }

CSlotManager* Slots() { return VOCSP11Env::GetInstance()->GetSlotManager(); }

// Threads blocked in one of the waits, and what they came back with.
struct Waiters {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::string> results;
  std::vector<std::thread> threads;
} g_waiters;

void StartWaiter(bool vendor) {
  g_waiters.threads.emplace_back([vendor] {
    CK_SLOT_ID slot = 0;
    CK_ULONG event = 0, parameter = 0;
    CK_RV rv = vendor ? P11WaitForSlotEventEx(0, &slot, &event, &parameter, nullptr)
                      : P11WaitForSlotEvent(0, &slot, nullptr);
    std::lock_guard<std::mutex> hold(g_waiters.lock);
    g_waiters.results.push_back(Code(rv));
    g_waiters.changed.notify_all();
  });
}

// "<slot> <ms>" from the arguments: until that slot shows what is asked.
template <typename Shows>
std::string WaitForSlot(std::istringstream& args, Shows shows) {
  CK_SLOT_ID id = 0;
  int ms = 0;
  args >> id >> ms;
  bool reached = WaitFor(ms, [&] {
    CSlot* slot = Slots()->GetSlot(id);
    return slot != nullptr && shows(*slot);
  });
  return reached ? "ok" : "err timeout";
}

// A command on the slot its first argument names.
template <typename Work>
std::string OnSlot(std::istringstream& args, Work work) {
  CK_SLOT_ID id = 0;
  args >> id;
  CSlot* slot = Slots()->GetSlot(id);
  if (slot == nullptr) return "err no-slot";
  return work(*slot);
}

// The news of the watch held between its record and its sending.
// A place in the module where a thread waits while the test holds it: the
// watch's news between its record and its sending, or a slot's connection
// of a token as it begins.
struct HeldPause {
  std::mutex lock;
  std::condition_variable changed;
  bool hold = false;
  int held = 0;
  // How many threads came here since the last Arm.
  int came = 0;

  void Wait() {
    std::unique_lock<std::mutex> guard(lock);
    ++held;
    ++came;
    changed.notify_all();
    changed.wait(guard, [this] { return !hold; });
    --held;
  }
  void Arm() {
    std::lock_guard<std::mutex> guard(lock);
    hold = true;
    came = 0;
  }
  // Whether a thread came here since the last Arm, or the place was
  // released.
  bool CameOrReleased() {
    std::lock_guard<std::mutex> guard(lock);
    return came > 0 || !hold;
  }
  // "ok 1" once a thread waits there within ms.
  std::string AwaitHeld(int ms) {
    std::unique_lock<std::mutex> guard(lock);
    const bool reached =
        changed.wait_for(guard, std::chrono::milliseconds(ms), [this] { return held > 0; });
    return reached ? "ok 1" : "ok 0";
  }
  void Release() {
    std::lock_guard<std::mutex> guard(lock);
    hold = false;
    changed.notify_all();
  }
};
HeldPause g_news;
HeldPause g_connect;

void HoldNews() { g_news.Wait(); }
void HoldConnect() { g_connect.Wait(); }

// The watch's record, as the slot manager's header lays it out.
uint32_t* WatchRecord() {
  unsigned char* table = Slots()->TableBlock().GetData();
  return table == nullptr ? nullptr : reinterpret_cast<uint32_t*>(table + kSlotTableWatchOffset);
}

uint64_t Wide(const uint32_t* words, int index) {
  return static_cast<uint64_t>(words[index]) | static_cast<uint64_t>(words[index + 1]) << 32;
}

void SetWide(uint32_t* words, int index, uint64_t value) {
  words[index] = static_cast<uint32_t>(value);
  words[index + 1] = static_cast<uint32_t>(value >> 32);
}

uint64_t MonotonicMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

CK_RV InitWith(const std::string& kind) {
  CK_C_INITIALIZE_ARGS args = {};
  static CK_RV (*const kCreate)(void**) = [](void**) -> CK_RV { return CKR_OK; };
  static CK_RV (*const kOther)(void*) = [](void*) -> CK_RV { return CKR_OK; };
  if (kind == "null") return P11Initialize(nullptr);
  if (kind == "reserved") args.pReserved = &args;
  if (kind == "flags4") args.flags = 0x4;
  if (kind == "flags6") args.flags = 0x6;
  if (kind == "two-callbacks") {
    args.CreateMutex = kCreate;
    args.DestroyMutex = kOther;
  }
  if (kind == "four-callbacks" || kind == "four-callbacks-os") {
    args.CreateMutex = kCreate;
    args.DestroyMutex = kOther;
    args.LockMutex = kOther;
    args.UnlockMutex = kOther;
    if (kind == "four-callbacks-os") args.flags = CKF_OS_LOCKING_OK;
  }
  return P11Initialize(&args);
}

}  // namespace

int main() {
  SetMonitorStartPauseForTests(kMonitorPauseMs);
  if (const char* helper = getenv("VO_TEST_PINHELPER")) SetHelperProgramForTests(helper);
  PeerCommandTable commands{
      // init <kind>: C_Initialize with no arguments or a kind of arguments.
      {"init",
       [](std::istringstream& args) {
         std::string kind = "null";
         args >> kind;
         return "ok " + Code(InitWith(kind));
       }},
      {"finalize", [](std::istringstream&) { return "ok " + Code(P11Finalize(nullptr)); }},
      // first-calls <n>: n threads make their first call at one moment;
      // how many C_Initialize answered CKR_OK and how many "already".
      {"first-calls",
       [](std::istringstream& args) {
         int n = 0;
         args >> n;
         std::mutex lock;
         std::condition_variable go;
         bool started = false;
         std::vector<CK_RV> results(n);
         std::vector<std::thread> threads;
         for (int i = 0; i < n; ++i)
           threads.emplace_back([&, i] {
             {
               std::unique_lock<std::mutex> hold(lock);
               go.wait(hold, [&] { return started; });
             }
             results[i] = P11Initialize(nullptr);
           });
         {
           std::lock_guard<std::mutex> hold(lock);
           started = true;
         }
         go.notify_all();
         for (std::thread& thread : threads) thread.join();
         int ok = 0, already = 0;
         for (CK_RV rv : results) {
           ok += rv == CKR_OK;
           already += rv == CKR_CRYPTOKI_ALREADY_INITIALIZED;
         }
         return "ok " + std::to_string(ok) + " " + std::to_string(already);
       }},
      // slots <0|1>: C_GetSlotList; "ok <rv> <ids>".
      {"slots",
       [](std::istringstream& args) {
         int present = 0;
         args >> present;
         CK_ULONG count = 0;
         CK_RV rv = P11GetSlotList(present ? CK_TRUE : CK_FALSE, nullptr, &count);
         std::vector<CK_SLOT_ID> ids(count + 1);
         if (rv == CKR_OK) rv = P11GetSlotList(present ? CK_TRUE : CK_FALSE, ids.data(), &count);
         std::string line = "ok " + Code(rv);
         for (CK_ULONG i = 0; rv == CKR_OK && i < count; ++i) line += " " + std::to_string(ids[i]);
         return line;
       }},
      // poll: C_WaitForSlotEvent with CKF_DONT_BLOCK; "ok <rv> <slot>".
      {"poll",
       [](std::istringstream&) {
         CK_SLOT_ID slot = 0;
         CK_RV rv = P11WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr);
         return "ok " + Code(rv) + " " + std::to_string(slot);
       }},
      // poll-ex: the vendor wait with CKF_DONT_BLOCK; "ok <rv> <slot> <event> <parameter>".
      {"poll-ex",
       [](std::istringstream&) {
         CK_SLOT_ID slot = 0;
         CK_ULONG event = 0, parameter = 0;
         CK_RV rv = P11WaitForSlotEventEx(CKF_DONT_BLOCK, &slot, &event, &parameter, nullptr);
         return "ok " + Code(rv) + " " + std::to_string(slot) + " " + std::to_string(event) + " " +
                std::to_string(parameter);
       }},
      // next-ex <ms>: the vendor wait, polled until an event comes or the time is up.
      {"next-ex",
       [](std::istringstream& args) {
         int ms = 0;
         args >> ms;
         CK_SLOT_ID slot = 0;
         CK_ULONG event = 0, parameter = 0;
         CK_RV rv = CKR_NO_EVENT;
         WaitFor(ms, [&] {
           rv = P11WaitForSlotEventEx(CKF_DONT_BLOCK, &slot, &event, &parameter, nullptr);
           return rv != CKR_NO_EVENT;
         });
         return "ok " + Code(rv) + " " + std::to_string(slot) + " " + std::to_string(event) + " " +
                std::to_string(parameter);
       }},
      // waiters <n> <slot|vendor>: n threads block in a wait.
      {"waiters",
       [](std::istringstream& args) {
         int n = 0;
         std::string kind;
         args >> n >> kind;
         for (int i = 0; i < n; ++i) StartWaiter(kind == "vendor");
         return std::string("ok");
       }},
      // blocked <n> <ms>: waits until n threads wait inside the slot manager.
      {"blocked",
       [](std::istringstream& args) {
         unsigned n = 0;
         int ms = 0;
         args >> n >> ms;
         bool reached = WaitFor(ms, [&] { return Slots()->CountWaiters() >= n; });
         return std::string(reached ? "ok" : "err not blocked");
       }},
      // results <n> <ms>: the results of the first n waiters to return, sorted.
      {"results",
       [](std::istringstream& args) {
         size_t n = 0;
         int ms = 0;
         args >> n >> ms;
         std::unique_lock<std::mutex> hold(g_waiters.lock);
         g_waiters.changed.wait_for(hold, std::chrono::milliseconds(ms),
                                    [&] { return g_waiters.results.size() >= n; });
         std::string line = "ok";
         for (const std::string& result : g_waiters.results) line += " " + result;
         return line;
       }},
      // post <slot> <event> <parameter>: tells the other processes.
      {"post",
       [](std::istringstream& args) {
         CK_SLOT_ID slot = 0;
         CK_ULONG event = 0, parameter = 0;
         args >> slot >> event >> parameter;
         Slots();
         ScopedSlotEvent notice(slot, event, parameter);
         return std::string("ok");
       }},
      // post-keygen <slot> <rv>: a key-pair generation whose steps end with rv.
      {"post-keygen",
       [](std::istringstream& args) {
         CK_SLOT_ID slot = 0;
         CK_RV result = CKR_OK;
         args >> slot >> result;
         Slots();
         CK_RV watched = CKR_OK;
         {
           ScopedSlotEvent notice(slot, kSlotEventKeyGenBegun, 0, &watched, kSlotEventKeyGenDone, 0,
                                  kSlotEventKeyGenFailed, 0);
           watched = result;
         }
         return std::string("ok");
       }},
      // state <slot>: "ok <present> <device> <login>", or "err" without such a slot.
      {"state",
       [](std::istringstream& args) {
         return OnSlot(args, [](CSlot& slot) {
           return "ok " + std::to_string(slot.IsTokenPresent()) + " " +
                  std::to_string(slot.GetToken() != nullptr) + " " +
                  std::to_string(slot.GetLoginState());
         });
       }},
      // hold <slot>: a call's hold of the slot, which connects a token left
      // for it; then let go.
      {"hold",
       [](std::istringstream& args) {
         return OnSlot(args, [](CSlot& slot) {
           const CK_RV rv = slot.Lock();
           if (rv == CKR_OK) slot.Unlock();
           return "ok " + Code(rv);
         });
       }},
      // login <slot>: the slot's login state becomes the user's.
      {"login",
       [](std::istringstream& args) {
         return OnSlot(args, [](CSlot& slot) {
           slot.SetLoginState(kLoginUser);
           return std::string("ok");
         });
       }},
      // wait-state <slot> <present> <device> <ms>: until the slot shows that.
      {"wait-state",
       [](std::istringstream& args) {
         CK_SLOT_ID id = 0;
         int present = 0, device = 0, ms = 0;
         args >> id >> present >> device >> ms;
         bool reached = WaitFor(ms, [&] {
           CSlot* slot = Slots()->GetSlot(id);
           return slot != nullptr && slot->IsTokenPresent() == (present != 0) &&
                  (slot->GetToken() != nullptr) == (device != 0);
         });
         return std::string(reached ? "ok" : "err timeout");
       }},
      // wait-present <slot> <ms>: until the slot shows a token, without
      // looking at its device, which only the slot's lock keeps still (for
      // the tests that also run under ThreadSanitizer).
      {"wait-present",
       [](std::istringstream& args) {
         return WaitForSlot(args, [](CSlot& slot) { return slot.IsTokenPresent(); });
       }},
      // wait-absent <slot> <ms>: until the slot shows no token.
      {"wait-absent",
       [](std::istringstream& args) {
         return WaitForSlot(args, [](CSlot& slot) { return !slot.IsTokenPresent(); });
       }},
      // wait-logout <slot> <ms>
      {"wait-logout",
       [](std::istringstream& args) {
         return WaitForSlot(args, [](CSlot& slot) { return slot.IsLoggedOut(); });
       }},
      {"watching",
       [](std::istringstream& args) {
         int ms = 0;
         args >> ms;
         bool reached = WaitFor(ms, [] { return Slots()->Monitor().IsRunning(); });
         return std::string("ok ") + (reached ? "1" : "0");
       }},
      // helper-pin <slot>: the PIN loop of the outside helper program;
      // "ok <rv> <login state> <hex of what it printed>".
      {"helper-pin",
       [](std::istringstream& args) {
         CK_SLOT_ID id = 0;
         args >> id;
         Slots();
         CapturedStream printed(STDOUT_FILENO);
         CK_RV rv;
         {
           HelperPinBridge bridge(id);
           rv = VerifyPinByHelperApp(&bridge, nullptr);
         }
         const std::string text = printed.Take();
         CSlot* slot = Slots()->GetSlot(id);
         return "ok " + Code(rv) + " " +
                (slot != nullptr ? std::to_string(slot->GetLoginState()) : std::string("-")) +
                " " + (text.empty() ? std::string("-") : HexText(text));
       }},
      {"processes",
       [](std::istringstream&) {
         return "ok " + std::to_string(Slots()->NotifyChannel().GetProcessCount());
       }},
      // hold-news: the watch's news waits between its record and its
      // sending until release-news.
      {"hold-news",
       [](std::istringstream&) {
         g_news.Arm();
         SetNewsPauseForTests(&HoldNews);
         return std::string("ok");
       }},
      // news-held <ms>: "ok 1" once news waits there.
      {"news-held",
       [](std::istringstream& args) {
         int ms = 0;
         args >> ms;
         return g_news.AwaitHeld(ms);
       }},
      {"release-news",
       [](std::istringstream&) {
         SetNewsPauseForTests(nullptr);
         g_news.Release();
         return std::string("ok");
       }},
      // hold-connect: every connection of a token left for a slot's next
      // hold (by the watch, the news or a call) waits as it begins, with
      // the slot's lock held, until release-connect.
      {"hold-connect",
       [](std::istringstream&) {
         g_connect.Arm();
         SetConnectPauseForTests(&HoldConnect);
         return std::string("ok");
       }},
      // connect-held <ms>: "ok 1" once a connection waits there.
      {"connect-held",
       [](std::istringstream& args) {
         int ms = 0;
         args >> ms;
         return g_connect.AwaitHeld(ms);
       }},
      // connect-soon <slot>: a thread of its own takes the slot's lock
      // again and again, as calls do, until a connection waits at
      // hold-connect's place or 30 s have passed: the token's connection
      // waits there even when another process held the slot's lock as the
      // news came.
      {"connect-soon",
       [](std::istringstream& args) {
         CK_SLOT_ID id = 0;
         args >> id;
         g_waiters.threads.emplace_back([id] {
           for (int round = 0; round < 300 && !g_connect.CameOrReleased(); ++round) {
             std::this_thread::sleep_for(std::chrono::milliseconds(100));
             CSlot* slot = Slots()->GetSlot(id);
             if (slot != nullptr && slot->Lock() == CKR_OK) slot->Unlock();
           }
         });
         return std::string("ok");
       }},
      {"release-connect",
       [](std::istringstream&) {
         SetConnectPauseForTests(nullptr);
         g_connect.Release();
         return std::string("ok");
       }},
      // token <slot>: "ok <rv> <label> <serial number>", blanks at the end cut;
      // "ok busy" without waiting while another process holds the slot's lock.
      {"token",
       [](std::istringstream& args) {
         CK_SLOT_ID slot = 0;
         args >> slot;
         CProcessMutex probe;
         if (probe.Open(SlotMutexName(slot)) == IPC_OK) {
           if (probe.TryLock() != IPC_OK) return std::string("ok busy");
           probe.Unlock();
         }
         CK_TOKEN_INFO info;
         memset(&info, 0, sizeof info);
         const CK_RV rv = P11GetTokenInfo(slot, &info);
         const auto field = [](const CK_UTF8CHAR* text, size_t size) {
           std::string value(reinterpret_cast<const char*>(text), size);
           value.erase(value.find_last_not_of(' ') + 1);
           return value.empty() ? std::string("-") : value;
         };
         return "ok " + Code(rv) + " " + field(info.label, sizeof info.label) + " " +
                field(info.serialNumber, sizeof info.serialNumber);
       }},
      // clock-shift <ms>: the clock this process writes into the watch's record.
      {"clock-shift",
       [](std::istringstream& args) {
         long long ms = 0;
         args >> ms;
         SetWatchClockShiftForTests(ms);
         return std::string("ok");
       }},
      // watch-record: "ok <round> <pid> <heartbeat minus this clock, ms>".
      {"watch-record",
       [](std::istringstream&) {
         uint32_t* words = WatchRecord();
         if (words == nullptr) return std::string("err no-table");
         const long long ahead = static_cast<long long>(Wide(words, 2) - MonotonicMs());
         return "ok " + std::to_string(Wide(words, 0)) + " " + std::to_string(words[4]) + " " +
                std::to_string(ahead);
       }},
      // stray-watch <round|next|max> <pid> <ms ahead>: writes the watch's record
      // as a stray write would, the start time left as it is.
      {"stray-watch",
       [](std::istringstream& args) {
         std::string round;
         uint32_t pid = 0;
         long long ahead = 0;
         args >> round >> pid >> ahead;
         uint32_t* words = WatchRecord();
         if (words == nullptr) return std::string("err no-table");
         const uint64_t now = Wide(words, 0);
         SetWide(words, 0, round == "max" ? UINT64_MAX : round == "next" ? now + 1 : std::stoull(round));
         SetWide(words, 2, MonotonicMs() + ahead);
         words[4] = pid;
         return std::string("ok");
       }},
      // earlier-build: this process makes the registry and the shared
      // segment as the earlier build did and keeps them, as a process of
      // that build does while it runs (it must not start the module).
      {"earlier-build",
       [](std::istringstream&) { return std::string(MakeEarlierBuildIpc() ? "ok" : "err"); }},
      // plugging <slot>: "ok <present> <plugging or ->".
      {"plugging",
       [](std::istringstream& args) {
         return OnSlot(args, [](CSlot& slot) {
           const std::string plugging = slot.Plugging().Text();
           return "ok " + std::to_string(slot.IsTokenPresent() || slot.HasPendingToken()) + " " +
                  (plugging.empty() ? std::string("-") : plugging);
         });
       }},
  };
  int status = RunPeer(commands);
  // Waiters still blocked are woken before the process ends.
  if (!g_waiters.threads.empty()) Slots()->Finalize();
  for (std::thread& thread : g_waiters.threads) thread.join();
  return status;
}
