// Calls into the module as the stress workers make them: each call names
// itself while it runs, so that a watchdog thread reports one that does not
// come back within the bound, and every answer is counted by its code and
// judged.
//
// What an answer other than CKR_OK means:
// - by design: the run itself causes it, whatever the module does right
//   (the caller names these per call: CKR_USER_ALREADY_LOGGED_IN for a
//   login another thread of the process made first, CKR_OBJECT_HANDLE_INVALID
//   for an object another process destroyed between the search and the read);
// - under a pull: on the token that is pulled and plugged only, the codes
//   by which the standard reports a token gone or newly back: the device
//   went during the call (CKR_DEVICE_REMOVED), a command's answer was lost
//   with it (CKR_DEVICE_ERROR), no token in the slot (CKR_TOKEN_NOT_PRESENT),
//   the sessions, login and handles of the token that went are gone
//   (CKR_SESSION_HANDLE_INVALID, CKR_SESSION_CLOSED, CKR_USER_NOT_LOGGED_IN,
//   CKR_OBJECT_HANDLE_INVALID, CKR_KEY_HANDLE_INVALID), and a token plugged
//   in whose store is still being read (CKR_TOKEN_NOT_RECOGNIZED);
// - a failure: everything else, above all CKR_GENERAL_ERROR,
//   CKR_FUNCTION_FAILED, CKR_CANT_LOCK and CKR_DEVICE_MEMORY (the run stays
//   far below the tokens' room), and any code at all on the token that is
//   never pulled.
#ifndef VO_STRESS_STRESS_CALLS_H
#define VO_STRESS_STRESS_CALLS_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vo_cryptoki.h"

// Which token a call concerns.
enum class TokenRole : char { kSteady = 'A', kPulled = 'B', kNone = '-' };

enum class Verdict { kOk, kByDesign, kUnderPull, kFailure };

// Words every process of the run shares, in the file VO_STRESS_RUN_WORDS
// names. Token A is never pulled, but it goes with the bus directory when
// the driver removes the directory and makes it again. Word 0 counts those
// times: odd while A may be out, even again once A is back for every
// process. While it is odd no process begins a call, so that no process
// holds a slot's lock when A comes back and takes the first free slot,
// its own; word 1 + i counts the calls process i has under way. A call on
// A may answer as under a pull when its session was opened at another
// count, or for a while after this process first saw the count even: a
// process hears of the change in its own time.
constexpr size_t kRunWords = 512;
// The driver makes the file (create), a worker maps it.
uint64_t* MapRunWords(const std::string& path, bool create);
// A worker with that index maps the file; false without one.
bool JoinRunWords(int index);
uint64_t SteadyEra();
bool SteadyMayBeOut(uint64_t eraThen);
// Around every call but those that report events: waits while the count
// is odd.
void EnterTokenCall();
void LeaveTokenCall();

Verdict Judge(CK_RV rv, TokenRole role, std::initializer_list<CK_RV> byDesign);
bool IsPullCode(CK_RV rv);
// "CKR_DEVICE_REMOVED", or the number in hexadecimal.
std::string CodeName(CK_RV rv);

// Lines to the driver on standard output, whole lines from any thread.
void EmitLine(const std::string& line);

// What one thread counted; merged into the process's totals at its end.
struct CallCounts {
  uint64_t calls = 0;
  uint64_t signatures = 0;
  uint64_t verified = 0;
  uint64_t digests = 0;
  uint64_t created = 0;
  uint64_t destroyed = 0;
  uint64_t checkedObjects = 0;
  uint64_t failures = 0;
  // "<verdict>:<call>:<code>" -> count, the verdict "design", "pull" or
  // "failure".
  std::map<std::string, uint64_t> answers;

  void Add(const CallCounts& other);
  // "key=value" words for the driver's report.
  std::string Words() const;
};

class CCallWatch {
 public:
  // Calls that run longer than timeoutMs are reported as hung, once each.
  explicit CCallWatch(int timeoutMs);
  ~CCallWatch();
  CCallWatch(const CCallWatch&) = delete;
  CCallWatch& operator=(const CCallWatch&) = delete;

  // A place for the calling thread; threads beyond the capacity go
  // unwatched.
  int Enter(const std::string& threadName);
  void Begin(int place, const char* call);
  void End(int place);

 private:
  struct Place {
    std::atomic<const char*> call{nullptr};
    std::atomic<int64_t> sinceMs{0};
    std::atomic<bool> reported{false};
    std::string thread;
  };
  static constexpr int kPlaces = 64;

  void Watch();

  int timeoutMs_;
  Place places_[kPlaces];
  std::atomic<int> used_{0};
  std::mutex stopLock_;
  bool stop_ = false;
  std::thread watcher_;
};

// One thread's calls: each under the watch, counted and judged.
class CCaller {
 public:
  CCaller(CCallWatch& watch, const std::string& threadName, CallCounts& counts);

  CK_RV Run(const char* call, TokenRole role, std::initializer_list<CK_RV> byDesign,
            const std::function<CK_RV()>& work);
  // A fault the run found other than by a code: reported and counted.
  void Fail(const std::string& what);
  // The thread's last call opened a session on token A.
  void NoteSteadySession() { steadyEra_ = callEra_; }
  // Token A may be out for this thread's session.
  bool SteadyMayFail() const { return SteadyMayBeOut(steadyEra_); }

  CallCounts& Counts() { return counts_; }
  // The thread reports the events its waits return: its calls go on while
  // token A is away.
  void Ungate() { gated_ = false; }

 private:
  static constexpr size_t kRecentCalls = 12;

  CCallWatch& watch_;
  int place_;
  std::string thread_;
  CallCounts& counts_;
  // The thread's last calls and their answers, told with a failure.
  std::string recent_[kRecentCalls];
  size_t next_ = 0;
  uint64_t steadyEra_ = 0;
  // The count as the last call began.
  uint64_t callEra_ = 0;
  bool gated_ = true;
};

int64_t NowMs();

#endif
