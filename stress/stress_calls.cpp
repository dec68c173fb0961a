/*
 * Wraps the calls of the stress threads: CCaller::Run passes a gate, marks the call for the hang
 * watch, runs it, and sorts the answer into success, expected, excused by a pull, or failure. Gate
 * and excuses rest on words in a file that processes map together: word 0 is a count that is odd
 * while token A is out, and a joined process counts its calls under way in a word of its own.
 * JoinRunWords has to come before the first call; without it the gate stands open.
 */
#include "stress_calls.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "code_names.h"

namespace {

std::mutex g_outputLock;

constexpr CK_RV kPullCodes[] = {
    CKR_DEVICE_REMOVED,       CKR_DEVICE_ERROR,        CKR_TOKEN_NOT_PRESENT,
    CKR_SESSION_HANDLE_INVALID, CKR_SESSION_CLOSED,    CKR_USER_NOT_LOGGED_IN,
    CKR_OBJECT_HANDLE_INVALID, CKR_KEY_HANDLE_INVALID, CKR_TOKEN_NOT_RECOGNIZED,
};

// How long after a process first sees token A back its calls on A may
// still fail: it hears of the change once its threads run again.
constexpr int64_t kSteadyGraceMs = 20000;

uint64_t* g_runWords = nullptr;
// This process's count of token calls under way, in g_runWords.
uint64_t* g_callsUnderWay = nullptr;
// The even count this process saw last, and when it first saw it.
std::atomic<uint64_t> g_evenEraSeen{0};
std::atomic<int64_t> g_evenEraSeenAtMs{0};

}  // namespace

// With create the file must not exist yet, and ftruncate fills it with zeros, so the count starts
// even and no calls are under way. The mapping outlives the descriptor. Null on failure.
uint64_t* MapRunWords(const std::string& path, bool create) {
  const int fd = open(path.c_str(), create ? O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC : O_RDWR | O_CLOEXEC,
                      0600);
  if (fd < 0) return nullptr;
  void* words = MAP_FAILED;
  if (!create || ftruncate(fd, kRunWords * sizeof(uint64_t)) == 0)
    words = mmap(nullptr, kRunWords * sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  return words == MAP_FAILED ? nullptr : static_cast<uint64_t*>(words);
}

// Word 0 holds the shared count, so index 0 uses word 1 and the highest index accepted is
// kRunWords - 2.
bool JoinRunWords(int index) {
  const char* path = getenv("VO_STRESS_RUN_WORDS");
  if (path == nullptr || index < 0 || static_cast<size_t>(index) + 1 >= kRunWords) return false;
  g_runWords = MapRunWords(path, false);
  if (g_runWords == nullptr) return false;
  g_callsUnderWay = g_runWords + 1 + index;
  return true;
}

uint64_t SteadyEra() {
  if (g_runWords == nullptr) return 0;
  const uint64_t era = __atomic_load_n(g_runWords, __ATOMIC_SEQ_CST);
  if (era % 2 == 0 && g_evenEraSeen.load() != era) {
    // The time is stored before the count, so a thread that sees the new count also finds its
    // time. The other way round it could measure the grace from an earlier return.
    g_evenEraSeenAtMs = NowMs();
    g_evenEraSeen = era;
  }
  return era;
}

// eraThen is the count from before the call. A call begun at 2 and judged at 4 spans an absence;
// one begun and judged at 2 is excused only within 20 s of this process first seeing 2. A count
// still at 0 gives no grace.
bool SteadyMayBeOut(uint64_t eraThen) {
  const uint64_t era = SteadyEra();
  return era % 2 != 0 || era != eraThen ||
         (era != 0 && NowMs() - g_evenEraSeenAtMs.load() < kSteadyGraceMs);
}

void EnterTokenCall() {
  if (g_callsUnderWay == nullptr) return;
  for (;;) {
    // Counted first, then the count read: the driver, which makes the
    // count odd and then reads the calls under way, sees this call or
    // this call sees the odd count.
    __atomic_add_fetch(g_callsUnderWay, 1, __ATOMIC_SEQ_CST);
    if (SteadyEra() % 2 == 0) return;
    // Taken back before the wait, so the driver does not count a call that has not begun.
    __atomic_sub_fetch(g_callsUnderWay, 1, __ATOMIC_SEQ_CST);
    while (SteadyEra() % 2 != 0) usleep(5000);
  }
}

void LeaveTokenCall() {
  if (g_callsUnderWay != nullptr) __atomic_sub_fetch(g_callsUnderWay, 1, __ATOMIC_SEQ_CST);
}

int64_t NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool IsPullCode(CK_RV rv) {
  for (CK_RV code : kPullCodes)
    if (code == rv) return true;
  return false;
}

// The order matters: a code the caller expects counts as by design even on the pulled token.
Verdict Judge(CK_RV rv, TokenRole role, std::initializer_list<CK_RV> byDesign) {
  if (rv == CKR_OK) return Verdict::kOk;
  for (CK_RV code : byDesign)
    if (code == rv) return Verdict::kByDesign;
  if (role == TokenRole::kPulled && IsPullCode(rv)) return Verdict::kUnderPull;
  return Verdict::kFailure;
}

std::string CodeName(CK_RV rv) {
  if (const char* name = ResultCodeName(rv)) return name;
  if (rv == CKR_OK) return "CKR_OK";
  char text[32];
  snprintf(text, sizeof text, "0x%08lx", static_cast<unsigned long>(rv));
  return text;
}

void EmitLine(const std::string& line) {
  std::lock_guard<std::mutex> hold(g_outputLock);
  std::string whole = line + "\n";
  const char* at = whole.data();
  size_t left = whole.size();
  while (left > 0) {
    ssize_t n = write(STDOUT_FILENO, at, left);
    if (n <= 0) return;  // the driver went away; nothing to tell
    at += n;
    left -= static_cast<size_t>(n);
  }
}

void CallCounts::Add(const CallCounts& other) {
  calls += other.calls;
  signatures += other.signatures;
  verified += other.verified;
  digests += other.digests;
  created += other.created;
  destroyed += other.destroyed;
  checkedObjects += other.checkedObjects;
  failures += other.failures;
  for (const auto& entry : other.answers) answers[entry.first] += entry.second;
}

std::string CallCounts::Words() const {
  std::ostringstream out;
  out << "calls=" << calls << " signatures=" << signatures << " verified=" << verified
      << " digests=" << digests << " created=" << created << " destroyed=" << destroyed
      << " checked=" << checkedObjects << " failures=" << failures;
  for (const auto& entry : answers) out << " " << entry.first << "=" << entry.second;
  return out.str();
}

CCallWatch::CCallWatch(int timeoutMs) : timeoutMs_(timeoutMs), watcher_([this] { Watch(); }) {}

CCallWatch::~CCallWatch() {
  {
    // The lock is released before the join, because Watch needs it to see stop_. The join may last
    // about one sleep of Watch, 200 ms.
    std::lock_guard<std::mutex> hold(stopLock_);
    stop_ = true;
  }
  watcher_.join();
}

// Places are not given back. Threads beyond kPlaces get -1 and run unwatched, as Begin and End
// skip it.
int CCallWatch::Enter(const std::string& threadName) {
  const int place = used_.fetch_add(1);
  if (place >= kPlaces) return -1;
  places_[place].thread = threadName;
  return place;
}

void CCallWatch::Begin(int place, const char* call) {
  if (place < 0) return;
  places_[place].sinceMs = NowMs();
  places_[place].reported = false;
  // Set last, since Watch takes a place with a call in it as filled in.
  places_[place].call = call;
}

void CCallWatch::End(int place) {
  if (place >= 0) places_[place].call = nullptr;
}

void CCallWatch::Watch() {
  for (;;) {
    {
      std::lock_guard<std::mutex> hold(stopLock_);
      if (stop_) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const int used = std::min(used_.load(), kPlaces);
    for (int i = 0; i < used; ++i) {
      Place& place = places_[i];
      const char* call = place.call.load();
      if (call == nullptr || place.reported) continue;
      const int64_t lasted = NowMs() - place.sinceMs.load();
      // Read again because the call may have ended since the first look, and sinceMs could then
      // belong to another one.
      if (lasted <= timeoutMs_ || place.call.load() != call) continue;
      place.reported = true;
      EmitLine("hang " + place.thread + " " + call + " " + std::to_string(lasted));
    }
  }
}

CCaller::CCaller(CCallWatch& watch, const std::string& threadName, CallCounts& counts)
    : watch_(watch), place_(watch.Enter(threadName)), thread_(threadName), counts_(counts) {}

CK_RV CCaller::Run(const char* call, TokenRole role, std::initializer_list<CK_RV> byDesign,
                   const std::function<CK_RV()>& work) {
  if (gated_) EnterTokenCall();
  callEra_ = SteadyEra();
  // Begun only after the gate, so waiting for token A to return is not reported as a hang.
  watch_.Begin(place_, call);
  const CK_RV rv = work();
  watch_.End(place_);
  if (gated_) LeaveTokenCall();
  ++counts_.calls;
  recent_[next_++ % kRecentCalls] =
      std::string(call) + "(" + static_cast<char>(role) + ")" +
      (rv == CKR_OK ? "" : "=" + CodeName(rv));
  Verdict verdict = Judge(rv, role, byDesign);
  if (verdict == Verdict::kFailure && role == TokenRole::kSteady && IsPullCode(rv) &&
      SteadyMayFail())
    verdict = Verdict::kUnderPull;
  if (verdict == Verdict::kOk) return rv;
  const char* kind = verdict == Verdict::kByDesign    ? "design"
                     : verdict == Verdict::kUnderPull ? "pull"
                                                      : "failure";
  // Successes are counted in calls alone; other answers get a key such as
  // "pull:C_Sign:CKR_DEVICE_REMOVED".
  ++counts_.answers[std::string(kind) + ":" + call + ":" + CodeName(rv)];
  if (verdict == Verdict::kFailure)
    Fail(std::string(call) + " on token " + static_cast<char>(role) + ": " + CodeName(rv));
  return rv;
}

void CCaller::Fail(const std::string& what) {
  ++counts_.failures;
  std::string recent;
  // Oldest first: with room for 8, say, and 10 calls made, i runs from 2 to 9. Run stores a call
  // before judging it, so a call that failed there comes last.
  for (size_t i = next_ > kRecentCalls ? next_ - kRecentCalls : 0; i < next_; ++i)
    recent += " " + recent_[i % kRecentCalls];
  EmitLine("fail " + thread_ + " " + what + "; its last calls:" + recent);
}
