#include "stress_calls.h"

#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <sstream>

#include "code_names.h"

namespace {

std::mutex g_outputLock;

constexpr CK_RV kPullCodes[] = {
    CKR_DEVICE_REMOVED,       CKR_DEVICE_ERROR,        CKR_TOKEN_NOT_PRESENT,
    CKR_SESSION_HANDLE_INVALID, CKR_SESSION_CLOSED,    CKR_USER_NOT_LOGGED_IN,
    CKR_OBJECT_HANDLE_INVALID, CKR_KEY_HANDLE_INVALID, CKR_TOKEN_NOT_RECOGNIZED,
};

}  // namespace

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
    std::lock_guard<std::mutex> hold(stopLock_);
    stop_ = true;
  }
  watcher_.join();
}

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
  watch_.Begin(place_, call);
  const CK_RV rv = work();
  watch_.End(place_);
  ++counts_.calls;
  recent_[next_++ % kRecentCalls] =
      std::string(call) + "(" + static_cast<char>(role) + ")" +
      (rv == CKR_OK ? "" : "=" + CodeName(rv));
  const Verdict verdict = Judge(rv, role, byDesign);
  if (verdict == Verdict::kOk) return rv;
  const char* kind = verdict == Verdict::kByDesign    ? "design"
                     : verdict == Verdict::kUnderPull ? "pull"
                                                      : "failure";
  ++counts_.answers[std::string(kind) + ":" + call + ":" + CodeName(rv)];
  if (verdict == Verdict::kFailure)
    Fail(std::string(call) + " on token " + static_cast<char>(role) + ": " + CodeName(rv));
  return rv;
}

void CCaller::Fail(const std::string& what) {
  ++counts_.failures;
  std::string recent;
  for (size_t i = next_ > kRecentCalls ? next_ - kRecentCalls : 0; i < next_; ++i)
    recent += " " + recent_[i % kRecentCalls];
  EmitLine("fail " + thread_ + " " + what + "; its last calls:" + recent);
}
