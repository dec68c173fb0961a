/*
 * Runs both ends of the multi-process measurements. A worker loads the module, then answers text
 * commands until its command loop ends; the parent starts workers, sends a line and parses an "ok"
 * reply with numbers. Digest rates come from giving several workers the same start and end time
 * and adding up their counts. Event delays compare a time taken in the parent with one taken in
 * the worker, which works because both read the same monotonic clock. A worker's pending reply has
 * to be read before its next command, or the answers get out of step.
 */
#include "bench_workers.h"

#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <iostream>
#include <sstream>

#include "bench_module.h"
#include "peer_main.h"

namespace {

// Covers loading and initializing the module too, because a worker reads its first command after
// that work.
constexpr int kStartTimeoutMs = 120000;
constexpr int kEventTimeoutMs = 30000;
// Lets the waiter enter C_WaitForSlotEvent before the token changes.
constexpr long kSettleNs = 20 * 1000 * 1000;
// Lets every process finish with a change before the next one.
constexpr long kBetweenEventsNs = 100 * 1000 * 1000;
// A window starts this long after the last worker was told of it.
constexpr double kWindowLeadNs = 100e6;

// Prints whole digits without an exponent, so a timestamp in nanoseconds survives the trip through
// the pipe.
std::string Number(double value) {
  char text[32];
  snprintf(text, sizeof text, "%.0f", value);
  return text;
}

// Splits the time into seconds and the rest: 2.5e9 becomes 2 s and 500000000 ns. The deadline is
// absolute, so a sleep cut short by a signal resumes without growing longer, and a time already
// past returns at once.
void SleepUntil(double ns) {
  struct timespec at;
  at.tv_sec = static_cast<time_t>(ns / 1e9);
  at.tv_nsec = static_cast<long>(ns - static_cast<double>(at.tv_sec) * 1e9);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) != 0) {
  }
}

void Pause(long ns) { SleepUntil(NowNs() + static_cast<double>(ns)); }

// "ok A B": the numbers after "ok"; throws on anything else.
std::vector<double> OkNumbers(const std::string& reply, const std::string& what) {
  std::istringstream in(reply);
  std::string word;
  in >> word;
  // An "err" reply ends up whole in the exception, so the worker's own reason reaches the user.
  if (word != "ok") throw BenchFailure(what + ": " + reply);
  std::vector<double> numbers;
  for (double n; in >> n;) numbers.push_back(n);
  return numbers;
}

}  // namespace

// A failure during setup is kept rather than ending the process, so that "ready" can report it to
// the parent.
int RunWorker(const std::string& modulePath, const std::string& label) {
  CBenchModule module;
  std::string error;
  double initNs = 0;
  CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
  try {
    module.Load(modulePath);
    initNs = module.Initialize();
    session = module.OpenSession(module.SlotWithLabel(label));
  } catch (const BenchFailure& failure) {
    error = failure.what();
  }
  std::vector<unsigned char> data(1024, 0x5A);
  CK_MECHANISM sha256 = {CKM_SHA256, nullptr, 0};

  // The handlers capture this function's locals by reference, which holds because RunPeer is
  // called before they go out of scope.
  PeerCommandTable commands;
  commands["ready"] = [&](std::istringstream&) {
    return error.empty() ? "ok " + Number(initNs) : "err " + error;
  };
  // digest START END: digests from START until END (monotonic ns); the
  // count finished in between.
  commands["digest"] = [&](std::istringstream& args) -> std::string {
    double start = 0, end = 0;
    args >> start >> end;
    SleepUntil(start);
    long count = 0;
    for (;;) {
      unsigned char digest[32];
      CK_ULONG length = sizeof digest;
      // C_Digest ends the operation it completes, so each pass needs a new C_DigestInit.
      CK_RV rv = module->C_DigestInit(session, &sha256);
      if (rv == CKR_OK) rv = module->C_Digest(session, data.data(), data.size(), digest, &length);
      if (rv != CKR_OK) return "err C_Digest answered " + ReturnValueName(rv);
      // The time is checked before counting, so a digest that finishes after the end is left out.
      if (NowNs() > end) break;
      ++count;
    }
    return "ok " + std::to_string(count);
  };
  // Takes every event already waiting.
  commands["drain"] = [&](std::istringstream&) {
    int drained = 0;
    CK_SLOT_ID slot;
    // The limit of 100 ends the loop even if events keep arriving.
    while (drained < 100 && module->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr) == CKR_OK)
      ++drained;
    return "ok " + std::to_string(drained);
  };
  // Says "waiting", then blocks for the next event: its slot and when the
  // call returned.
  commands["wait"] = [&](std::istringstream&) {
    // std::endl flushes, so the parent reads this line before the call below blocks. The command
    // thus answers with two lines.
    std::cout << "waiting" << std::endl;
    CK_SLOT_ID slot = 0;
    CK_RV rv = module->C_WaitForSlotEvent(0, &slot, nullptr);
    // Taken before the result is checked or formatted, so that work does not add to the measured
    // delay.
    double at = NowNs();
    if (rv != CKR_OK) return "err C_WaitForSlotEvent answered " + ReturnValueName(rv);
    return "ok " + std::to_string(slot) + " " + Number(at);
  };
  return RunPeer(commands);
}

void CWorkerPool::Start(const std::string& program, const std::string& modulePath,
                        const std::string& label, int count) {
  // Workers from an earlier call have already answered "ready"; the loop below asks the new ones
  // alone.
  const size_t first = workers_.size();
  for (int i = 0; i < count; ++i) {
    workers_.emplace_back(new PeerProcess);
    if (!workers_.back()->Spawn(program, {"--worker", modulePath, "--worker-label", label}, {}))
      throw BenchFailure("cannot start " + program);
  }
  // They start side by side; each answers once its session is open.
  for (size_t i = first; i < workers_.size(); ++i)
    OkNumbers(workers_[i]->Command("ready", kStartTimeoutMs), "a worker on " + modulePath);
}

double CWorkerPool::DigestsPerSecond(int count, int windowMs) {
  // The start lies 100 ms ahead so that the commands can reach the workers before the window
  // opens.
  const double start = NowNs() + kWindowLeadNs;
  const double end = start + windowMs * 1e6;
  for (int i = 0; i < count; ++i)
    if (!Worker(i).Send("digest " + Number(start) + " " + Number(end)))
      throw BenchFailure("a worker went away");
  double total = 0;
  // Replies are read after all commands are sent; reading inside the first loop would make the
  // workers digest one after another.
  for (int i = 0; i < count; ++i) {
    std::string reply;
    if (!Worker(i).ReadLine(&reply, windowMs + kStartTimeoutMs))
      throw BenchFailure("a worker did not finish its digests");
    std::vector<double> numbers = OkNumbers(reply, "digests in a worker");
    if (numbers.size() != 1) throw BenchFailure("digests in a worker: " + reply);
    total += numbers[0];
  }
  // The sum is divided by the window in seconds: 8000 digests in 2000 ms give 4000 per second.
  return total / (windowMs / 1000.0);
}

void MeasureProcessCounts(CWorkerPool& pool, const std::vector<int>& counts, Side side,
                          const BenchPlan& plan, CReport& report) {
  std::vector<std::vector<double>> rates(counts.size());
  for (int round = 0; round < plan.rounds; ++round)
    for (size_t step = 0; step < counts.size(); ++step) {
      // With counts 1, 4, 8, round 0 runs 1, 4, 8 and round 1 runs 8, 4, 1; i keeps each rate with
      // its own count.
      const size_t i = round % 2 == 0 ? step : counts.size() - 1 - step;
      rates[i].push_back(pool.DigestsPerSecond(counts[i], plan.windowMs));
    }
  for (size_t i = 0; i < counts.size(); ++i)
    report.Set(side, rows::Processes(counts[i]), Unit::kPerSecond, Median(&rates[i]));
}

namespace {

// Has the waiter block for the next event, makes the change, and answers
// the time from the change to the return. Events the waiter held from
// before the change do not count.
double TimeOneEvent(PeerProcess& waiter, const std::function<void()>& change) {
  std::string line;
  if (!waiter.Send("wait") || !waiter.ReadLine(&line, kEventTimeoutMs) || line != "waiting")
    throw BenchFailure("the event waiter did not start waiting: " + line);
  Pause(kSettleNs);
  const double changed = NowNs();
  change();
  // A return time before the change belongs to an older event, so the waiter is sent back to wait.
  // Ten such events are tolerated; the eleventh throws.
  for (int stale = 0;; ++stale) {
    if (!waiter.ReadLine(&line, kEventTimeoutMs))
      throw BenchFailure("no slot event reached the other process within 30 s");
    std::vector<double> numbers = OkNumbers(line, "C_WaitForSlotEvent");
    if (numbers.size() != 2) throw BenchFailure("C_WaitForSlotEvent: " + line);
    if (numbers[1] >= changed) return numbers[1] - changed;
    if (stale == 10 || !waiter.Send("wait") || !waiter.ReadLine(&line, kEventTimeoutMs) ||
        line != "waiting")
      throw BenchFailure("the event waiter keeps reporting old events");
  }
}

}  // namespace

void MeasureSlotEvents(PeerProcess& waiter, const std::function<SimTokenProcess*()>& plugToken,
                       const BenchPlan& plan, CReport& report) {
  // Clears events left from startup, which would otherwise be reported in place of the arrival
  // below.
  OkNumbers(waiter.Command("drain"), "draining events");
  // The first arrival is not timed: it starts the token's process.
  SimTokenProcess* token = nullptr;
  TimeOneEvent(waiter, [&] {
    token = plugToken();
    if (token == nullptr) throw BenchFailure("cannot start the second simulated token");
  });
  std::vector<double> removals, arrivals;
  // Builds the change to be timed. The inner lambda copies the token pointer, so control may be
  // called only after the first arrival has set it.
  auto control = [&](const char* line) {
    return [token, line] {
      std::string reply = token->Control(line);
      if (reply != "ok") throw BenchFailure(std::string("simulated token ") + line + ": " + reply);
    };
  };
  // Each pass unplugs and then plugs, so the token is present again when the next pass begins.
  for (int i = 0; i < plan.Events(); ++i) {
    Pause(kBetweenEventsNs);
    OkNumbers(waiter.Command("drain"), "draining events");
    removals.push_back(TimeOneEvent(waiter, control("unplug")));
    Pause(kBetweenEventsNs);
    OkNumbers(waiter.Command("drain"), "draining events");
    arrivals.push_back(TimeOneEvent(waiter, control("plug")));
  }
  report.Set(Side::kOurs, rows::kArrival, Unit::kNanoseconds, Median(&arrivals));
  report.Set(Side::kOurs, rows::kRemoval, Unit::kNanoseconds, Median(&removals));
}
