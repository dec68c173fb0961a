#include "stress_driver.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "ipc_sandbox.h"
#include "peer_process.h"
#include "sim_token_process.h"
#include "stress_calls.h"
#include "stress_worker.h"
#include "token_image.h"

namespace {

constexpr int kStartTimeoutMs = 120000;
constexpr int kKillTimeoutMs = 20000;
constexpr int kDebuggerTimeoutMs = 60000;
// How long a pull armed for the next write waits for one.
constexpr int kWriteWaitMs = 2000;
// A kill that lands between two writes is tried again with a new process,
// up to this many times in all: after token A came back the process opens
// its sessions again before it writes.
constexpr int kMaxKillAttempts = 6;
// The watching process is killed this many times in a run, each at random
// from a second after the run starts or the last such kill to twice the
// run's share of each: every killed process leaves its objects on the
// tokens, which have room for a few dozen.
constexpr int kWatcherKills = 6;
constexpr int kWatcherKillFirstMs = 1000;
// Processes are stopped (SIGSTOP) one at a time for 1 to 20 s each, the
// next from 2 to 8 s after the last went on: one in three the process
// that watches the bus, one in three one inside a write (which holds the
// token's locks), the others any process that is ready.
constexpr int kStopShortestMs = 1000;
constexpr int kStopLongestMs = 20000;
constexpr int kStopGapShortestMs = 2000;
constexpr int kStopGapLongestMs = 8000;
// One change of B in this many is a burst of changes 30 ms apart.
constexpr unsigned kBurstOneIn = 6;
constexpr useconds_t kBurstApartUs = 30000;
// While token B is out, one time in this many the bus directory is
// removed, with token A's socket in it, and made again up to 1.5 s later,
// by the driver or by A as it plugs in again: every waiting process must
// see A go and come back, and a fresh process must list it within 10 s.
// Meanwhile no process is stopped or killed, and none begins a call.
constexpr unsigned kRemakeOneIn = 40;
constexpr int kRemakeGapLongestMs = 1500;
constexpr int kSteadyListedMs = 10000;
// The monitor's pause in every process of the run, and how much longer
// than it a start may take: a stopped process holds no start back.
constexpr int kMonitorPauseMs = 1000;
constexpr int kStartSlackMs = 10000;
constexpr size_t kStopSpansKept = 64;
constexpr char kDebugger[] = "/usr/bin/gdb";

using Clock = std::chrono::steady_clock;

std::string Shortened(const std::vector<int>& codes) {
  std::string text;
  for (size_t i = 0; i < codes.size() && i < 60; ++i) text += std::to_string(codes[i]);
  if (codes.size() > 60) text += "...";
  return text;
}

// What the driver knows of one process of the run, from its lines.
struct WorkerView {
  int index = 0;
  bool victim = false;
  bool events = false;
  std::unique_ptr<PeerProcess> process;
  std::thread reader;
  bool ready = false;
  // The changes of B made before it was ready: a process started during
  // the run need not hear of them.
  size_t changesBefore = 0;
  bool done = false;
  bool ended = false;  // its output closed
  bool killed = false;
  // Stopped with SIGSTOP now, and how often so far.
  bool stopped = false;
  int stops = 0;
  // The changes of B made before it last went on.
  size_t changesAtResume = 0;
  uint64_t events_seen = 0;
  // Of the pulled token's slot, as the process saw it when it was ready
  // and as its last event left it since; -1 before it said.
  int presentSeen = -1;
  // The same of the steady token's slot.
  uint64_t steadyEvents = 0;
  int steadyPresentSeen = -1;
  std::vector<int> vendorCodes;
  std::set<std::string> openWrites;
  std::string doneWords;
};

struct ObjectState {
  char role;
  char state;     // '?' may exist, '+' exists, '-' gone
  size_t change;  // the pulled token's changes made when it was last reported
};

class CStressDriver {
 public:
  explicit CStressDriver(const StressOptions& options)
      : options_(options),
        random_(options.seed),
        swapRandom_(options.seed ^ 0xd5a9d5a9ULL),
        remakeRandom_(options.seed ^ 0x3e3a4e5bULL) {}
  ~CStressDriver();
  int Run();

 private:
  std::vector<std::string> Environment() const;
  void Failure(const std::string& what);
  bool StartTokens();
  bool StartPulledToken();
  // Token D in B's place; B's program ends first if it still runs.
  std::string SwapToken();
  // A fresh process must see the token that is in B's slot now.
  bool ProbeToken(const std::string& label);
  // The label a fresh process reads in the slot ("-" for none); false when
  // the process failed.
  // where: the slot of each token a fresh process lists, by label.
  bool ProbeSlot(unsigned long slot, std::string* seen,
                 std::map<std::string, unsigned long>* where = nullptr);
  // The bus directory removed and made again while B is out; false when
  // the run must stop.
  bool RemakeBusDirectory();
  // Waits until no process that runs has a call under way.
  bool DrainCalls();
  bool Setup();
  // late: started during the run, when token B may be out.
  WorkerView* StartWorker(bool victim, bool late = false);
  bool WaitReady(WorkerView& worker);
  void ReadLines(WorkerView* worker);
  void HandleLine(WorkerView& worker, const std::string& line);
  void DumpStacks(pid_t pid, const std::string& who, const std::string& why);
  void DumpStacks(WorkerView& worker, const std::string& why);
  void DumpEveryStack(const std::string& why);
  void ChangeTokenLoop();
  bool ChangeToken(bool pull, std::mt19937_64& random);
  // With lock_ held: what each ready process has seen before a change.
  void NoteWaiters(std::map<int, uint64_t>* before, std::map<int, int>* stopsBefore,
                   bool steady = false);
  // The changes stop and the run ends, with every process's stacks.
  void AbortChanges(const std::string& why);
  // Several changes by B's control line, 30 ms apart, which the waiters do
  // not pace; false when the run must stop.
  bool ChangeTokenInBurst(bool pull, int changes);
  // wakes: each waiting process must return from its wait at least once;
  // steady: of token A's slot, not B's.
  bool EveryWaiterSees(bool present, const std::map<int, uint64_t>& before,
                       const std::map<int, int>& stopsBefore, bool wakes = true,
                       bool steady = false);
  void KillVictim();
  void Kill(WorkerView* worker);
  WorkerView* FindWatcher();
  // A process that watched the bus when it was stopped is stopped now.
  bool StoppedWatcher();
  void KillWatcher();
  // Stops processes one after another until the run ends.
  void StopLoop();
  WorkerView* PickToStop(std::mt19937_64& random, std::string* what);
  bool StopNow(WorkerView* worker);
  void StopWorkers();
  void FinalCheck();
  void Report();

  StressOptions options_;
  std::mt19937_64 random_;
  IpcSandbox sandbox_;
  std::string keysPath_;
  std::string pulledState_;
  uint32_t pulledLocation_ = 0;
  std::unique_ptr<SimTokenProcess> steady_;
  std::unique_ptr<SimTokenProcess> pulled_;
  bool pulledRunning_ = false;
  std::string swappedState_;
  std::unique_ptr<SimTokenProcess> swapped_;
  bool swappedIn_ = false;
  bool probeNext_ = false;
  std::mt19937_64 swapRandom_;
  std::mt19937_64 remakeRandom_;
  unsigned long pulledSlot_ = 0;
  unsigned long steadySlot_ = 0;
  // The words every process of the run maps (see MapRunWords).
  std::string runWordsPath_;
  uint64_t* runWords_ = nullptr;
  // The bus directory is being made again: no process is stopped or
  // killed meanwhile.
  bool remaking_ = false;

  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::unique_ptr<WorkerView>> workers_;
  std::map<std::string, ObjectState> objects_;
  std::vector<std::string> failures_;
  std::vector<int> expectedCodes_;
  // The changes made in bursts, how many bursts, and the changes made
  // before the last one ended.
  int burstChanges_ = 0;
  int bursts_ = 0;
  size_t burstEnd_ = 0;
  // A burst's check passes for a process that has seen the state the burst
  // left before it heard of every change in it: what it hears late may
  // merge with the next change (each process reads the token's state as
  // the shared table has it when the news comes), which then need not
  // wake it.
  bool burstMayBeLate_ = false;
  bool abort_ = false;
  bool stopChanging_ = false;
  std::vector<WorkerView*> hung_;

  // Counts for the report.
  int pullsByControl_ = 0, pullsAtWrite_ = 0, pullsByEnd_ = 0;
  int plugsByControl_ = 0, plugsByStart_ = 0;
  int swaps_ = 0, probes_ = 0, remakes_ = 0, steadyMoved_ = 0;
  long long longestRemakeMs_ = 0;
  std::string killedIn_;
  std::string trace_;
  int killAttempts_ = 0;
  int watcherKills_ = 0;
  int watcherNotFound_ = 0;
  bool victimWatched_ = false;
  int stops_ = 0, watcherStops_ = 0, holderStops_ = 0;
  std::string stopNow_;
  // Stopped by its next line that begins a write.
  WorkerView* stopAtWrite_ = nullptr;
  long long longestStopMs_ = 0;
  long long longestInitMs_ = 0;
  int initsDuringRun_ = 0;
  std::map<char, int> checked_;
  bool checkRan_ = false;
  Clock::time_point runStart_;
  // When processes were stopped, the latest last (one at a time); a stop
  // under way is not among them.
  std::deque<std::pair<Clock::time_point, Clock::time_point>> stopSpans_;
  Clock::time_point stoppedSince_;
  // With lock_ held: how long processes were stopped between the two times.
  long long StoppedMsWithin(Clock::time_point from, Clock::time_point to) const;
};

CStressDriver::~CStressDriver() {
  for (auto& worker : workers_) {
    if (worker->process) worker->process->Kill(SIGKILL);
    if (worker->reader.joinable()) worker->reader.join();
  }
}

std::vector<std::string> CStressDriver::Environment() const {
  std::vector<std::string> environment = sandbox_.PeerEnvironment();
  // Named, not made: the directory may be gone for a while on purpose.
  environment.push_back("VO_SIMBUS_DIR=" + sandbox_.Directory() + "/bus");
  environment.push_back("VO_TEST_MONITOR_PAUSE_MS=" + std::to_string(kMonitorPauseMs));
  environment.push_back("VO_STRESS_RUN_WORDS=" + runWordsPath_);
  // No dialog window may open from the run.
  environment.push_back("VO_PANELKIT_WINDOWS=" + sandbox_.Directory() + "/no-window-program");
  return environment;
}

void CStressDriver::Failure(const std::string& what) {
  printf("FAIL %s\n", what.c_str());
  fflush(stdout);
  std::lock_guard<std::mutex> hold(lock_);
  failures_.push_back(what);
}

bool CStressDriver::StartPulledToken() {
  pulled_.reset(new SimTokenProcess);
  pulledRunning_ = pulled_->Start(options_.simtokenPath, sandbox_, pulledLocation_,
                                  {"--state", pulledState_});
  return pulledRunning_;
}

std::string CStressDriver::SwapToken() {
  if (pulledRunning_) {
    // Out by its control line: its program ends without a change on the bus.
    pulledRunning_ = false;
    if (!pulled_->Stop()) return "the simulated token did not end cleanly";
  }
  swapped_.reset(new SimTokenProcess);
  if (!swapped_->Start(options_.simtokenPath, sandbox_, pulledLocation_, {"--state", swappedState_}))
    return "cannot start token D";
  swappedIn_ = true;
  return "ok";
}

bool CStressDriver::ProbeSlot(unsigned long slot, std::string* seen,
                              std::map<std::string, unsigned long>* where) {
  ++probes_;
  PeerProcess probe;
  if (!probe.Spawn(options_.selfPath,
                   {"--probe", "--module", options_.modulePath, "--slot", std::to_string(slot),
                    "--call-timeout", std::to_string(options_.callTimeoutSeconds)},
                   Environment())) {
    Failure("cannot start the probing process");
    return false;
  }
  std::string line;
  bool done = false;
  seen->clear();
  if (where != nullptr) where->clear();
  while (probe.ReadLine(&line, kStartTimeoutMs)) {
    std::istringstream words(line);
    std::string word;
    unsigned long listed = 0;
    words >> word;
    if (word == "token") {
      *seen = line.substr(6);
    } else if (word == "listed" && (words >> listed) && words.get() == ' ') {
      std::string label;
      std::getline(words, label);
      if (where != nullptr) (*where)[label] = listed;
    } else if (line == "probe done") {
      done = true;
    } else {
      Failure("probe: " + line);
    }
  }
  const int status = probe.Wait(kKillTimeoutMs);
  if (!done || status != 0) {
    Failure("the probing process failed (status " + std::to_string(status) + ")");
    return false;
  }
  return true;
}

bool CStressDriver::ProbeToken(const std::string& label) {
  std::string seen;
  if (!ProbeSlot(pulledSlot_, &seen)) return false;
  if (seen != label) {
    Failure("a fresh process saw \"" + seen + "\" in token B's slot while \"" + label +
            "\" is in");
    return false;
  }
  return true;
}

bool CStressDriver::StartTokens() {
  const uint32_t steadyLocation = SimTokenProcess::UniqueLocationId();
  pulledLocation_ = SimTokenProcess::UniqueLocationId();
  const std::string steadyState = sandbox_.Directory() + "/steady.state";
  pulledState_ = sandbox_.Directory() + "/pulled.state";
  swappedState_ = sandbox_.Directory() + "/swapped.state";
  runWordsPath_ = sandbox_.Directory() + "/run-words";
  runWords_ = MapRunWords(runWordsPath_, true);
  if (runWords_ == nullptr) {
    Failure("cannot make the words the run's processes share");
    return false;
  }
  if (!WriteSimTokenState(steadyState, FormattedImage(15000, 10000, kSteadyLabel)) ||
      !WriteSimTokenState(pulledState_, FormattedImage(15000, 10000, kPulledLabel)) ||
      !WriteSimTokenState(swappedState_, FormattedImage(15000, 10000, kSwappedLabel))) {
    Failure("cannot write the simulated tokens' state files");
    return false;
  }
  steady_.reset(new SimTokenProcess);
  if (!steady_->Start(options_.simtokenPath, sandbox_, steadyLocation, {"--state", steadyState}) ||
      !StartPulledToken()) {
    Failure("cannot start the simulated tokens");
    return false;
  }
  return true;
}

bool CStressDriver::Setup() {
  PeerProcess setup;
  if (!setup.Spawn(options_.selfPath,
                   {"--setup", "--module", options_.modulePath, "--call-timeout",
                    std::to_string(options_.callTimeoutSeconds)},
                   Environment())) {
    Failure("cannot start the set-up process");
    return false;
  }
  std::ofstream keys(keysPath_ = sandbox_.Directory() + "/keys");
  std::string line;
  bool done = false;
  while (setup.ReadLine(&line, kStartTimeoutMs)) {
    std::istringstream words(line);
    std::string word;
    words >> word;
    if (word == "key") {
      char role = 0;
      unsigned long slot = 0;
      words >> role >> slot;
      if (role == static_cast<char>(TokenRole::kPulled)) pulledSlot_ = slot;
      if (role == static_cast<char>(TokenRole::kSteady)) steadySlot_ = slot;
      keys << line.substr(4) << "\n";
    } else if (line == "setup done") {
      done = true;
    } else {
      Failure("set-up: " + line);
    }
  }
  keys.close();
  const int status = setup.Wait(kKillTimeoutMs);
  if (!done || status != 0 || pulledSlot_ == 0) {
    Failure("the set-up process did not make both keys (status " + std::to_string(status) + ")");
    return false;
  }
  // The bus is listed by location, and A's comes first: A has the first
  // slot, to which it comes back when the bus directory was made again.
  if (steadySlot_ == 0 || steadySlot_ > pulledSlot_) {
    Failure("token A has slot " + std::to_string(steadySlot_) + ", after B's " +
            std::to_string(pulledSlot_));
    return false;
  }
  return true;
}

WorkerView* CStressDriver::StartWorker(bool victim, bool late) {
  std::unique_ptr<WorkerView> worker(new WorkerView);
  worker->victim = victim;
  worker->events = !victim;
  worker->process.reset(new PeerProcess);
  std::vector<std::string> args = {"--worker",  "--module",  options_.modulePath,
                                   "--keys",    keysPath_,   "--threads",
                                   std::to_string(options_.threads), "--seed",
                                   std::to_string(options_.seed), "--call-timeout",
                                   std::to_string(options_.callTimeoutSeconds)};
  WorkerView* raw = worker.get();
  {
    std::lock_guard<std::mutex> hold(lock_);
    raw->index = static_cast<int>(workers_.size());
    workers_.push_back(std::move(worker));
  }
  args.push_back("--index");
  args.push_back(std::to_string(raw->index));
  if (victim) {
    args.push_back("--victim");
    args.push_back("--no-events");
  }
  if (late) args.push_back("--late");
  if (!raw->process->Spawn(options_.selfPath, args, Environment())) {
    Failure("cannot start worker " + std::to_string(raw->index));
    std::lock_guard<std::mutex> hold(lock_);
    raw->ended = true;
    return nullptr;
  }
  raw->reader = std::thread([this, raw] { ReadLines(raw); });
  return raw;
}

bool CStressDriver::WaitReady(WorkerView& worker) {
  std::unique_lock<std::mutex> hold(lock_);
  if (changed_.wait_for(hold, std::chrono::milliseconds(kStartTimeoutMs),
                        [&] { return worker.ready || worker.ended; }) &&
      worker.ready)
    return true;
  hold.unlock();
  Failure("worker " + std::to_string(worker.index) + " did not start");
  return false;
}

void CStressDriver::ReadLines(WorkerView* worker) {
  std::string line;
  for (;;) {
    if (worker->process->ReadLine(&line, 250)) {
      HandleLine(*worker, line);
    } else if (worker->process->OutputEnded()) {
      break;
    }
  }
  std::lock_guard<std::mutex> hold(lock_);
  worker->ended = true;
  changed_.notify_all();
}

void CStressDriver::HandleLine(WorkerView& worker, const std::string& line) {
  std::istringstream words(line);
  std::string word;
  words >> word;
  const std::string who = "process " + std::to_string(worker.index);
  std::unique_lock<std::mutex> hold(lock_);
  if (word == "ready") {
    worker.ready = true;
    worker.changesBefore = expectedCodes_.size();
    // A process that started while B was out, and heard of nothing since,
    // sees it out.
    int present = -1;
    if (words >> present && worker.presentSeen < 0) worker.presentSeen = present;
  } else if (word == "init") {
    long long ms = 0;
    words >> ms;
    longestInitMs_ = std::max(longestInitMs_, ms);
    if (runStart_ != Clock::time_point()) ++initsDuringRun_;
    // A process stopped in one of the moments it holds a lock that every
    // start takes (the slot table's, the registry's) holds the starts up
    // until it goes on: the time some process was stopped during the start
    // does not count.
    if (ms - StoppedMsWithin(Clock::now() - std::chrono::milliseconds(ms), Clock::now()) >
        kMonitorPauseMs + kStartSlackMs) {
      hold.unlock();
      Failure(who + ": C_Initialize took " + std::to_string(ms) + " ms");
      hold.lock();
    }
  } else if (word == "ev") {
    unsigned long slot = 0;
    int present = -1;
    words >> slot >> present;
    if (slot == pulledSlot_) {
      ++worker.events_seen;
      worker.presentSeen = present;
    } else if (slot == steadySlot_) {
      ++worker.steadyEvents;
      worker.steadyPresentSeen = present;
    }
  } else if (word == "vev") {
    unsigned long slot = 0;
    int event = 0;
    words >> slot >> event;
    if (slot == pulledSlot_ && (event == 1 || event == 2)) worker.vendorCodes.push_back(event);
  } else if (word == "obj") {
    std::string state, role, label;
    words >> state >> role >> label;
    objects_[label] = ObjectState{role[0], state[0], expectedCodes_.size()};
  } else if (word == "w+" || word == "w=") {
    std::string call, label;
    words >> call >> label;
    if (word == "w+" && stopAtWrite_ == &worker) StopNow(&worker);
    if (word == "w+") {
      worker.openWrites.insert(call + " " + label);
    } else {
      worker.openWrites.erase(call + " " + label);
    }
  } else if (word == "fail") {
    hold.unlock();
    Failure(who + ": " + line.substr(5));
    hold.lock();
  } else if (word == "hang") {
    hung_.push_back(&worker);
    abort_ = true;
    hold.unlock();
    Failure(who + ": a call did not come back: " + line.substr(5));
    hold.lock();
  } else if (word == "done") {
    worker.done = true;
    worker.doneWords = line.substr(5);
  } else {
    printf("%s: %s\n", who.c_str(), line.c_str());
  }
  changed_.notify_all();
}

void CStressDriver::DumpStacks(pid_t pid, const std::string& who, const std::string& why) {
  printf("--- stacks of %s (pid %d): %s\n", who.c_str(), static_cast<int>(pid), why.c_str());
  if (pid <= 0 || access(kDebugger, X_OK) != 0) {
    printf("(no debugger to show them)\n");
    return;
  }
  PeerProcess debugger;
  debugger.MergeErrorsIntoOutput();
  std::string output;
  if (debugger.Spawn(kDebugger,
                     {"-p", std::to_string(pid), "-batch", "-nx", "-ex", "thread apply all bt"},
                     {})) {
    debugger.ReadToEnd(&output, kDebuggerTimeoutMs);
    debugger.Wait(kKillTimeoutMs);
  }
  printf("%s--- end of stacks\n", output.c_str());
  fflush(stdout);
}

void CStressDriver::DumpStacks(WorkerView& worker, const std::string& why) {
  DumpStacks(worker.process->Pid(), "process " + std::to_string(worker.index), why);
}

void CStressDriver::DumpEveryStack(const std::string& why) {
  std::vector<WorkerView*> live;
  {
    std::lock_guard<std::mutex> hold(lock_);
    for (auto& worker : workers_)
      if (!worker->ended && !worker->killed) live.push_back(worker.get());
  }
  for (WorkerView* worker : live) DumpStacks(*worker, why);
  DumpStacks(steady_->Process().Pid(), "simulated token A", why);
  if (pulledRunning_) DumpStacks(pulled_->Process().Pid(), "simulated token B", why);
}

bool CStressDriver::EveryWaiterSees(bool present, const std::map<int, uint64_t>& before,
                                    const std::map<int, int>& stopsBefore, bool wakes,
                                    bool steady) {
  if (!steady) {
    wakes = wakes && !burstMayBeLate_;
    burstMayBeLate_ = false;
  }
  std::unique_lock<std::mutex> hold(lock_);
  auto eventsOf = [steady](const WorkerView& worker) {
    return steady ? worker.steadyEvents : worker.events_seen;
  };
  auto presentOf = [steady](const WorkerView& worker) {
    return steady ? worker.steadyPresentSeen : worker.presentSeen;
  };
  // A process stopped since the change began hears of it when it goes on;
  // every other one must see it.
  auto excused = [&](const WorkerView& worker) {
    auto stops = stopsBefore.find(worker.index);
    return worker.stopped || stops == stopsBefore.end() || stops->second != worker.stops;
  };
  auto sees = [&] {
    for (auto& worker : workers_) {
      if (!worker->events || worker->ended || worker->killed || excused(*worker)) continue;
      auto start = before.find(worker->index);
      if (start == before.end()) continue;
      if ((wakes && eventsOf(*worker) <= start->second) ||
          presentOf(*worker) != (present ? 1 : 0))
        return false;
    }
    return true;
  };
  if (changed_.wait_for(hold, std::chrono::seconds(options_.eventTimeoutSeconds),
                        [&] { return sees() || abort_; }))
    return sees();
  std::string who;
  for (auto& worker : workers_) {
    if (!worker->events || worker->ended || worker->killed || excused(*worker)) continue;
    auto start = before.find(worker->index);
    if (start == before.end()) continue;
    if ((wakes && eventsOf(*worker) <= start->second) || presentOf(*worker) != (present ? 1 : 0))
      who += " process " + std::to_string(worker->index) + " (" +
             std::to_string(eventsOf(*worker) - start->second) + " events since, present " +
             std::to_string(presentOf(*worker)) + ")";
  }
  if (!stopNow_.empty()) who += "; " + stopNow_;
  hold.unlock();
  const std::string recent = trace_.substr(trace_.size() > 60 ? trace_.size() - 60 : 0);
  Failure(std::string("lost slot event: token ") + (steady ? "A" : "B") + " was " +
          (present ? "plugged in" : "pulled out") +
          " and within " + std::to_string(options_.eventTimeoutSeconds) + " s not seen by" + who +
          "; the last changes (-/+ pull/plug, c control line, w at a write, e end, s start):" +
          recent);
  return false;
}

void CStressDriver::NoteWaiters(std::map<int, uint64_t>* before, std::map<int, int>* stopsBefore,
                                bool steady) {
  // A process still starting may hear of the change or not; so may one
  // that is stopped as it begins: once it goes on it hears of what changed
  // across its stop, which is nothing when the token is as it was before.
  for (auto& worker : workers_)
    if (worker->ready && !worker->stopped) {
      (*before)[worker->index] = steady ? worker->steadyEvents : worker->events_seen;
      (*stopsBefore)[worker->index] = worker->stops;
    }
}

// One change of the pulled token; false when the run must stop.
bool CStressDriver::ChangeToken(bool pull, std::mt19937_64& random) {
  std::map<int, uint64_t> before;
  std::map<int, int> stopsBefore;
  {
    std::lock_guard<std::mutex> hold(lock_);
    NoteWaiters(&before, &stopsBefore);
    expectedCodes_.push_back(pull ? 2 : 1);
  }
  const unsigned how = static_cast<unsigned>(random() % 4);
  // Drawn apart, so that a seed's other choices stay as they were.
  const bool swap = !pull && !stopChanging_ && swapRandom_() % 6 == 0;
  std::string reply = "ok";
  const size_t traced = trace_.size();
  bool probe = false;
  if (pull && swappedIn_) {
    trace_ += " -d";
    swappedIn_ = false;
    if (!swapped_->Stop()) reply = "token D did not end cleanly";
    // B comes back next (unless D again): a fresh process must see it.
    probe = true;
  } else if (swap) {
    ++swaps_;
    trace_ += " +d";
    reply = SwapToken();
    probe = true;
  } else if (pull && how == 0) {
    ++pullsByEnd_;
    trace_ += " -e";
    pulledRunning_ = false;
    if (!pulled_->Stop()) reply = "the simulated token did not end cleanly";
  } else if (pull && how == 1) {
    // The token goes at the next write anyone makes to it, if one comes.
    reply = pulled_->Control("fault unplug-at-write 1");
    std::string line;
    if (reply == "ok" && pulled_->Process().ReadLine(&line, kWriteWaitMs) &&
        line == "event unplugged") {
      ++pullsAtWrite_;
      trace_ += " -w";
    } else if (reply == "ok") {
      if ((reply = pulled_->Control("fault clear")) == "ok") reply = pulled_->Control("unplug");
      ++pullsByControl_;
    }
  } else if (pull) {
    ++pullsByControl_;
    reply = pulled_->Control("unplug");
  } else if (!pulledRunning_) {
    ++plugsByStart_;
    trace_ += " +s";
    if (!StartPulledToken()) {
      const int status = pulled_->Process().Wait(1000);
      reply = "cannot start the simulated token again (" +
              (WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status))
                                 : "status " + std::to_string(status)) +
              ")";
    }
  } else {
    ++plugsByControl_;
    reply = pulled_->Control("plug");
  }
  if (reply != "ok") {
    Failure(std::string("simulated token B: ") + (pull ? "pull: " : "plug: ") + reply);
    return false;
  }
  if (trace_.size() == traced) trace_ += pull ? " -c" : " +c";
  if (!EveryWaiterSees(!pull, before, stopsBefore)) return false;
  if (!pull && (probe || probeNext_)) {
    probeNext_ = false;
    return ProbeToken(swappedIn_ ? kSwappedLabel : kPulledLabel);
  }
  if (pull && probe) probeNext_ = true;
  return true;
}

bool CStressDriver::ChangeTokenInBurst(bool pull, int changes) {
  std::map<int, uint64_t> before;
  std::map<int, int> stopsBefore;
  {
    std::lock_guard<std::mutex> hold(lock_);
    NoteWaiters(&before, &stopsBefore);
    ++bursts_;
    burstChanges_ += changes;
  }
  trace_ += " [";
  bool out = pull;
  for (int change = 0; change < changes; ++change, out = !out) {
    if (change > 0) usleep(kBurstApartUs);
    {
      std::lock_guard<std::mutex> hold(lock_);
      expectedCodes_.push_back(out ? 2 : 1);
    }
    const std::string reply = pulled_->Control(out ? "unplug" : "plug");
    if (reply != "ok") {
      Failure(std::string("simulated token B: ") + (out ? "pull: " : "plug: ") + reply);
      return false;
    }
    trace_ += out ? "-" : "+";
    if (out)
      ++pullsByControl_;
    else
      ++plugsByControl_;
  }
  trace_ += "]";
  {
    std::lock_guard<std::mutex> hold(lock_);
    burstEnd_ = expectedCodes_.size();
  }
  // The last change leaves B as every waiting process must see it: out now
  // says what a next change would be, so B is in if that pulls. A burst
  // that leaves B as it was need wake nobody: B plugged in again before
  // the watching process looked is the token it knew there.
  const bool seen = EveryWaiterSees(out, before, stopsBefore, changes % 2 != 0);
  burstMayBeLate_ = true;
  return seen;
}

void CStressDriver::AbortChanges(const std::string& why) {
  // Which process watches the bus is not known from outside.
  DumpEveryStack(why);
  std::lock_guard<std::mutex> hold(lock_);
  abort_ = true;
  changed_.notify_all();
}

void CStressDriver::ChangeTokenLoop() {
  std::mt19937_64 random(options_.seed ^ 0x5eed5eedULL);
  bool present = true;
  for (;;) {
    {
      std::unique_lock<std::mutex> hold(lock_);
      // Work goes on a while in each state.
      changed_.wait_for(hold, std::chrono::milliseconds(20 + random() % 300),
                        [&] { return stopChanging_ || abort_; });
      // The run ends with token B in, never D.
      if (abort_ || (stopChanging_ && present && !swappedIn_)) return;
    }
    if (!present && !stopChanging_ && remakeRandom_() % kRemakeOneIn == 0) {
      if (!RemakeBusDirectory())
        return AbortChanges("token A was not seen back after the bus directory was made again");
      continue;
    }
    // Now and then a burst of two to six changes, ending where it began or
    // not, which the waiters do not pace; not while a process that watched
    // the bus is stopped: the take-over compares the bus with the slot table
    // by presence, and a burst meanwhile is the hand-over's own case.
    if (pulledRunning_ && !swappedIn_ && random() % kBurstOneIn == 0 && !StoppedWatcher()) {
      const int changes = 2 + static_cast<int>(random() % 5);
      if (!ChangeTokenInBurst(present, changes))
        return AbortChanges("the burst of changes of token B was not seen");
      if (changes % 2 != 0) present = !present;
      continue;
    }
    if (!ChangeToken(present, random)) return AbortChanges("the change of token B was not seen");
    present = !present;
  }
}

bool CStressDriver::DrainCalls() {
  const Clock::time_point deadline =
      Clock::now() + std::chrono::seconds(options_.callTimeoutSeconds + 10);
  for (;;) {
    bool underWay = false;
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (abort_) return false;
      for (auto& worker : workers_)
        if (!worker->killed && !worker->ended &&
            static_cast<size_t>(worker->index) + 1 < kRunWords &&
            __atomic_load_n(runWords_ + 1 + worker->index, __ATOMIC_SEQ_CST) != 0)
          underWay = true;
    }
    if (!underWay) return true;
    if (Clock::now() > deadline) {
      Failure("calls under way did not end before the bus directory was to go");
      return false;
    }
    usleep(2000);
  }
}

bool CStressDriver::RemakeBusDirectory() {
  {
    // No process is stopped from now on, and none is stopped now: a stopped
    // one may hold token A's slot, which A would then not come back to.
    std::unique_lock<std::mutex> hold(lock_);
    remaking_ = true;
    changed_.wait(hold, [&] {
      if (abort_ || stopChanging_) return true;
      for (auto& worker : workers_)
        if (worker->stopped) return false;
      return true;
    });
    if (abort_ || stopChanging_) {
      remaking_ = false;
      changed_.notify_all();
      return true;
    }
  }
  ++remakes_;
  trace_ += " /";
  const Clock::time_point started = Clock::now();
  // Odd: no process begins a call, and those under way end.
  __atomic_add_fetch(runWords_, 1, __ATOMIC_SEQ_CST);
  if (!DrainCalls()) return false;
  std::map<int, uint64_t> before;
  std::map<int, int> stopsBefore;
  {
    std::lock_guard<std::mutex> hold(lock_);
    NoteWaiters(&before, &stopsBefore, true);
  }
  const std::string bus = sandbox_.Directory() + "/bus";
  std::error_code error;
  std::filesystem::remove_all(bus, error);
  if (error) {
    Failure("cannot remove the bus directory: " + error.message());
    return false;
  }
  // A's program lets its listening socket go, whose name went with the
  // directory, and plugs in again as a new plugging.
  std::string reply = steady_->Control("unplug");
  if (reply != "ok") {
    Failure("simulated token A: unplug: " + reply);
    return false;
  }
  if (!EveryWaiterSees(false, before, stopsBefore, true, true)) return false;
  usleep(static_cast<useconds_t>(remakeRandom_() % kRemakeGapLongestMs) * 1000);
  // Made again by the driver, or by A's program as it plugs in.
  if (remakeRandom_() % 2 == 0 && mkdir(bus.c_str(), 0700) != 0 && errno != EEXIST) {
    Failure("cannot make the bus directory again: " + std::string(strerror(errno)));
    return false;
  }
  for (int attempt = 0;; ++attempt) {
    std::map<int, uint64_t> pulledBefore;
    std::map<int, int> pulledStopsBefore;
    {
      std::lock_guard<std::mutex> hold(lock_);
      NoteWaiters(&before, &stopsBefore, true);
      NoteWaiters(&pulledBefore, &pulledStopsBefore);
    }
    reply = steady_->Control("plug");
    if (reply != "ok") {
      Failure("simulated token A: plug into the bus directory made again: " + reply);
      return false;
    }
    // A fresh process lists A within the bound.
    const Clock::time_point plugged = Clock::now();
    std::string seen;
    std::map<std::string, unsigned long> where;
    for (;;) {
      if (!ProbeSlot(steadySlot_, &seen, &where)) return false;
      if (where.count(kSteadyLabel) != 0) break;
      const long long waited =
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - plugged).count();
      if (waited > kSteadyListedMs) {
        Failure("a fresh process did not list token A " + std::to_string(waited) +
                " ms after it plugged into the bus directory made again");
        return false;
      }
      usleep(100000);
    }
    const unsigned long slot = where[kSteadyLabel];
    if (slot == steadySlot_) break;
    // A process's own work on A's slot (the news of A's removal) held its
    // lock as A came back, so A took the next free slot, B's, as any token
    // would: it goes out and in again. Every process hears of it in B's
    // slot, and its vendor queue keeps it.
    if (slot != pulledSlot_ || attempt >= 3) {
      Failure("token A came back in slot " + std::to_string(slot) + ", not in its slot " +
              std::to_string(steadySlot_) + " or B's");
      return false;
    }
    ++steadyMoved_;
    {
      std::lock_guard<std::mutex> hold(lock_);
      expectedCodes_.push_back(1);
    }
    if (!EveryWaiterSees(true, pulledBefore, pulledStopsBefore)) return false;
    {
      std::lock_guard<std::mutex> hold(lock_);
      NoteWaiters(&pulledBefore, &pulledStopsBefore);
    }
    trace_ += " +a-a";
    {
      std::lock_guard<std::mutex> hold(lock_);
      expectedCodes_.push_back(2);
    }
    reply = steady_->Control("unplug");
    if (reply != "ok") {
      Failure("simulated token A: unplug: " + reply);
      return false;
    }
    if (!EveryWaiterSees(false, pulledBefore, pulledStopsBefore)) return false;
  }
  if (!EveryWaiterSees(true, before, stopsBefore, true, true)) return false;
  // Even: A is back for every process.
  __atomic_add_fetch(runWords_, 1, __ATOMIC_SEQ_CST);
  longestRemakeMs_ = std::max<long long>(
      longestRemakeMs_,
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
  std::lock_guard<std::mutex> hold(lock_);
  remaking_ = false;
  changed_.notify_all();
  return true;
}

void CStressDriver::KillVictim() {
  WorkerView* victim = nullptr;
  {
    std::lock_guard<std::mutex> hold(lock_);
    for (auto& worker : workers_)
      if (worker->victim && !worker->killed && !worker->ended) victim = worker.get();
  }
  if (victim == nullptr) return;
  ++killAttempts_;
  Kill(victim);
}

void CStressDriver::Kill(WorkerView* worker) {
  {
    std::unique_lock<std::mutex> hold(lock_);
    // Under the lock: the stopping thread never signals a process killed
    // (and reaped, its id free for another).
    worker->process->Kill(SIGKILL);
    worker->killed = true;
    changed_.wait_for(hold, std::chrono::milliseconds(kKillTimeoutMs),
                      [&] { return worker->ended; });
    if (worker->victim && !worker->openWrites.empty()) killedIn_ = *worker->openWrites.begin();
  }
  worker->process->Wait(kKillTimeoutMs);
}

// The worker that watches the bus: the simulated bus is watched through
// an inotify descriptor, which no other process of the run has.
bool CStressDriver::StoppedWatcher() {
  std::vector<WorkerView*> stopped;
  {
    std::lock_guard<std::mutex> hold(lock_);
    for (auto& worker : workers_)
      if (worker->stopped && !worker->killed && !worker->ended) stopped.push_back(worker.get());
  }
  for (WorkerView* worker : stopped)
    if (worker->process->HasInotifyDescriptor()) return true;
  return false;
}

WorkerView* CStressDriver::FindWatcher() {
  std::vector<WorkerView*> live;
  {
    std::lock_guard<std::mutex> hold(lock_);
    for (auto& worker : workers_)
      if (worker->ready && !worker->killed && !worker->ended && !worker->stopped)
        live.push_back(worker.get());
  }
  // A stopped one keeps its descriptor until it goes on and finds that
  // another process took the watch over.
  for (WorkerView* worker : live)
    if (worker->process->HasInotifyDescriptor()) return worker;
  return nullptr;
}

// Kills the process that watches the bus, wherever it is, and starts one
// of the same kind in its place: another process must take the watch over
// and miss none of B's changes.
void CStressDriver::KillWatcher() {
  WorkerView* watcher = FindWatcher();
  if (watcher == nullptr) {
    // None yet: the last one's successor is still taking over.
    ++watcherNotFound_;
    return;
  }
  ++watcherKills_;
  Kill(watcher);
  WorkerView* next = StartWorker(watcher->victim, true);
  if (next != nullptr && WaitReady(*next)) next->process->Send("run");
}

// The process to be killed inside a write is left to its kill.
WorkerView* CStressDriver::PickToStop(std::mt19937_64& random, std::string* what) {
  const unsigned kind = static_cast<unsigned>(random() % 3);
  if (kind == 0) {
    WorkerView* watcher = FindWatcher();
    if (watcher != nullptr && !watcher->victim) {
      *what = "the watcher";
      return watcher;
    }
  }
  std::unique_lock<std::mutex> hold(lock_);
  std::vector<WorkerView*> candidates;
  for (auto& worker : workers_)
    if (worker->ready && !worker->killed && !worker->ended && !worker->victim)
      candidates.push_back(worker.get());
  if (candidates.empty()) return nullptr;
  WorkerView* chosen = candidates[random() % candidates.size()];
  *what = "anywhere";
  if (kind != 1) return chosen;
  // Stopped as it says that it begins a write, which it makes holding the
  // token's locks: the stop lands inside the call.
  stopAtWrite_ = chosen;
  changed_.wait_for(hold, std::chrono::milliseconds(kStopGapLongestMs),
                    [&] { return chosen->stopped || stopChanging_ || abort_; });
  stopAtWrite_ = nullptr;
  if (!chosen->stopped) return nullptr;
  *what = "inside a write";
  return chosen;
}

// Under lock_.
bool CStressDriver::StopNow(WorkerView* worker) {
  if (worker->killed || worker->ended || worker->stopped) return worker->stopped;
  if (remaking_) return false;
  if (!worker->process->Kill(SIGSTOP)) return false;
  worker->stopped = true;
  stoppedSince_ = Clock::now();
  ++worker->stops;
  ++stops_;
  changed_.notify_all();
  return true;
}

long long CStressDriver::StoppedMsWithin(Clock::time_point from, Clock::time_point to) const {
  Clock::duration stopped{0};
  auto add = [&](Clock::time_point begin, Clock::time_point end) {
    begin = std::max(begin, from);
    end = std::min(end, to);
    if (end > begin) stopped += end - begin;
  };
  for (const auto& span : stopSpans_) add(span.first, span.second);
  for (const auto& worker : workers_)
    if (worker->stopped) {
      add(stoppedSince_, to);
      break;
    }
  return std::chrono::duration_cast<std::chrono::milliseconds>(stopped).count();
}

void CStressDriver::StopLoop() {
  std::mt19937_64 random(options_.seed ^ 0x57095709ULL);
  auto over = [&] { return stopChanging_ || abort_; };
  for (;;) {
    {
      std::unique_lock<std::mutex> hold(lock_);
      const int gapMs = kStopGapShortestMs +
                        static_cast<int>(random() % (kStopGapLongestMs - kStopGapShortestMs + 1));
      if (changed_.wait_for(hold, std::chrono::milliseconds(gapMs), over)) return;
    }
    const int stopMs =
        kStopShortestMs + static_cast<int>(random() % (kStopLongestMs - kStopShortestMs + 1));
    std::string what;
    WorkerView* worker = PickToStop(random, &what);
    if (worker == nullptr) continue;
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (!StopNow(worker)) continue;
      if (what == "the watcher") ++watcherStops_;
      if (what == "inside a write") ++holderStops_;
      longestStopMs_ = std::max<long long>(longestStopMs_, stopMs);
      stopNow_ = "process " + std::to_string(worker->index) + " (" + what + ") is stopped for " +
                 std::to_string(stopMs) + " ms";
    }
    {
      // The run's end does not wait for the stop's.
      std::unique_lock<std::mutex> hold(lock_);
      changed_.wait_for(hold, std::chrono::milliseconds(stopMs), over);
      if (!worker->killed) worker->process->Kill(SIGCONT);
      worker->stopped = false;
      stopSpans_.push_back({stoppedSince_, Clock::now()});
      if (stopSpans_.size() > kStopSpansKept) stopSpans_.pop_front();
      // The change under way, and the next, may still meet the news of the
      // stop in its queue.
      worker->changesAtResume = expectedCodes_.size() + 1;
      stopNow_.clear();
      changed_.notify_all();
    }
  }
}

void CStressDriver::StopWorkers() {
  std::vector<WorkerView*> live;
  {
    std::lock_guard<std::mutex> hold(lock_);
    for (auto& worker : workers_)
      if (!worker->killed) live.push_back(worker.get());
  }
  for (WorkerView* worker : live) worker->process->Send("stop");
  for (WorkerView* worker : live) {
    bool finished;
    {
      std::unique_lock<std::mutex> hold(lock_);
      finished = changed_.wait_for(hold, std::chrono::seconds(options_.callTimeoutSeconds + 30),
                                   [&] { return worker->ended; });
    }
    if (!finished) {
      Failure("process " + std::to_string(worker->index) + " did not end when told to stop");
      DumpStacks(*worker, "it did not end");
      worker->process->Kill(SIGKILL);
    }
    const int status = worker->process->Wait(kKillTimeoutMs);
    if (finished && !(WIFEXITED(status) && WEXITSTATUS(status) == 0))
      Failure("process " + std::to_string(worker->index) + " ended with status " +
              std::to_string(status) +
              (WIFSIGNALED(status) ? " (signal " + std::to_string(WTERMSIG(status)) + ")" : ""));
    else if (finished && !worker->done)
      Failure("process " + std::to_string(worker->index) + " ended without its counts");
  }
}

void CStressDriver::FinalCheck() {
  PeerProcess check;
  if (!check.Spawn(options_.selfPath,
                   {"--check", "--module", options_.modulePath, "--keys", keysPath_,
                    "--call-timeout", std::to_string(options_.callTimeoutSeconds)},
                   Environment())) {
    Failure("cannot start the checking process");
    return;
  }
  std::map<std::string, std::pair<char, bool>> found;
  std::string line;
  bool done = false;
  while (check.ReadLine(&line, kStartTimeoutMs)) {
    std::istringstream words(line);
    std::string word, role, label;
    int whole = 0;
    words >> word;
    if (word == "have" && (words >> role >> label >> whole)) {
      found[label] = {role[0], whole == 1};
      ++checked_[role[0]];
    } else if (line == "check done") {
      done = true;
    } else {
      Failure("final check: " + line);
    }
  }
  const int status = check.Wait(kKillTimeoutMs);
  if (!done || status != 0)
    Failure("the checking process failed (status " + std::to_string(status) + ")");
  checkRan_ = true;

  std::lock_guard<std::mutex> hold(lock_);
  for (const auto& entry : found) {
    auto known = objects_.find(entry.first);
    if (!entry.second.second)
      failures_.push_back("final check: object " + entry.first + " is not whole");
    if (known == objects_.end()) {
      failures_.push_back("final check: object " + entry.first + " was never written");
    } else if (known->second.role != entry.second.first) {
      failures_.push_back("final check: object " + entry.first + " is on the other token");
    } else if (known->second.state == '-') {
      failures_.push_back("final check: object " + entry.first + " was destroyed and is there");
    }
  }
  for (const auto& entry : objects_)
    if (entry.second.state == '+' && found.count(entry.first) == 0)
      failures_.push_back("final check: object " + entry.first +
                          " was created and never destroyed, and is gone (reported after " +
                          std::to_string(entry.second.change) + " changes of token B of " +
                          std::to_string(expectedCodes_.size()) + ")");
}

int CStressDriver::Run() {
  printf("vo_stress: seed %llu, %d processes x %d threads, %d s\n",
         static_cast<unsigned long long>(options_.seed), options_.processes, options_.threads,
         options_.durationSeconds);
  fflush(stdout);
  if (!StartTokens() || !Setup()) {
    Report();
    return 1;
  }
  // With an even seed the process to be killed starts first and is the one
  // that watches the bus, so that another must take over.
  victimWatched_ = options_.seed % 2 == 0;
  std::vector<WorkerView*> started;
  if (victimWatched_) {
    WorkerView* victim = StartWorker(true);
    if (victim == nullptr || !WaitReady(*victim)) {
      Report();
      return 1;
    }
    started.push_back(victim);
  }
  for (int i = 0; i < options_.processes; ++i) started.push_back(StartWorker(false));
  if (!victimWatched_) started.push_back(StartWorker(true));
  for (WorkerView* worker : started) {
    if (worker == nullptr || !WaitReady(*worker)) {
      Report();
      return 1;
    }
  }
  runStart_ = Clock::now();
  for (WorkerView* worker : started) worker->process->Send("run");
  std::thread changer([this] { ChangeTokenLoop(); });
  std::thread stopper([this] { StopLoop(); });

  const auto end = runStart_ + std::chrono::seconds(options_.durationSeconds);
  auto killAt = runStart_ + std::chrono::milliseconds(static_cast<int64_t>(
                                options_.durationSeconds * (250 + random_() % 350)));
  bool killing = true;
  const int64_t watcherKillSpanMs =
      std::max<int64_t>(1000, options_.durationSeconds * 2000LL / (kWatcherKills + 1));
  auto nextWatcherKill = [&] {
    return Clock::now() + std::chrono::milliseconds(kWatcherKillFirstMs +
                                                    random_() % watcherKillSpanMs);
  };
  auto watcherKillAt = nextWatcherKill();
  for (;;) {
    std::vector<WorkerView*> hung;
    {
      std::unique_lock<std::mutex> hold(lock_);
      changed_.wait_for(hold, std::chrono::milliseconds(100));
      hung.swap(hung_);
      if (abort_ || Clock::now() >= end) {
        stopChanging_ = true;
        changed_.notify_all();
      }
    }
    if (!hung.empty()) DumpEveryStack("a call did not come back");
    if (stopChanging_) break;
    bool remaking;
    {
      std::lock_guard<std::mutex> hold(lock_);
      remaking = remaking_;
    }
    if (remaking) continue;
    if (watcherKills_ < kWatcherKills && Clock::now() >= watcherKillAt) {
      KillWatcher();
      watcherKillAt = nextWatcherKill();
    }
    bool anyStopped = false;
    {
      std::lock_guard<std::mutex> hold(lock_);
      for (auto& worker : workers_) anyStopped = anyStopped || worker->stopped;
    }
    // While a process is stopped the one to be killed may wait for a lock
    // it holds, outside any write: the kill waits for it to go on.
    if (killing && anyStopped && Clock::now() >= killAt)
      killAt = Clock::now() + std::chrono::milliseconds(500);
    if (killing && Clock::now() >= killAt) {
      KillVictim();
      if (!killedIn_.empty() || killAttempts_ >= kMaxKillAttempts) {
        killing = false;
      } else {
        // The kill came between two writes: another process is killed soon.
        WorkerView* victim = StartWorker(true);
        if (victim != nullptr && WaitReady(*victim)) victim->process->Send("run");
        killAt = Clock::now() + std::chrono::milliseconds(300 + random_() % 1500);
      }
    }
  }
  changer.join();
  stopper.join();
  if (killing) KillVictim();
  if (killedIn_.empty()) Failure("no process was killed inside a write");
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (abort_) {
      for (auto& worker : workers_) {
        worker->process->Kill(SIGKILL);
        worker->killed = true;
      }
    }
  }
  StopWorkers();
  if (!abort_) FinalCheck();
  if (!steady_->Stop() || (pulledRunning_ && !pulled_->Stop()))
    Failure("a simulated token did not end cleanly");

  // The vendor wait keeps every insertion and removal, in order.
  {
    std::lock_guard<std::mutex> hold(lock_);
    for (auto& worker : workers_) {
      if (!worker->events || !worker->done) continue;
      // A process that started during the run heard of the changes made
      // since it was ready, and perhaps of some just before.
      const std::vector<int>& codes = worker->vendorCodes;
      // B is in at the start: an early process may hear of that insertion,
      // which the first scan reports, after its vendor wait opened.
      std::vector<int> changes(1, 1);
      changes.insert(changes.end(), expectedCodes_.begin(), expectedCodes_.end());
      size_t since = expectedCodes_.size() - worker->changesBefore;
      bool inOrder;
      if (worker->stops == 0 && bursts_ == 0) {
        inOrder = codes.size() >= since && codes.size() <= changes.size() &&
                  std::equal(codes.begin(), codes.end(), changes.end() - codes.size());
      } else {
        // A process that was stopped finds the news of the whole stop at
        // once when it goes on; its vendor queue keeps at most 500 events,
        // and one more empties it. Changes made in a burst may be seen in
        // part: a token gone again before it was connected is no news.
        // Its codes are the changes in order, with runs left out, and
        // every change made after it last went on and after the last burst.
        const size_t from =
            std::max({worker->changesAtResume, worker->changesBefore, burstEnd_});
        since = expectedCodes_.size() - std::min(expectedCodes_.size(), from);
        size_t matched = 0;
        for (size_t i = 0; i < changes.size() && matched < codes.size(); ++i)
          if (changes[i] == codes[matched]) ++matched;
        inOrder = matched == codes.size() && codes.size() >= since &&
                  std::equal(codes.end() - since, codes.end(), expectedCodes_.end() - since);
      }
      // Insertions and removals come in turn (in a process that was
      // stopped, the queue emptied at its bound may part two of a kind).
      for (size_t i = 1; i < codes.size() && worker->stops == 0; ++i)
        if (codes[i] == codes[i - 1]) {
          failures_.push_back("process " + std::to_string(worker->index) + ": the vendor wait "
                              "reported two " + (codes[i] == 1 ? "insertions" : "removals") +
                              " of token B in a row, code " + std::to_string(i + 1) + " of " +
                              Shortened(codes));
          break;
        }
      if (!inOrder) {
        // Where the reported codes part from the changes, read from the end.
        size_t same = 0;
        while (same < codes.size() && same < expectedCodes_.size() &&
               codes[codes.size() - 1 - same] == expectedCodes_[expectedCodes_.size() - 1 - same])
          ++same;
        failures_.push_back(
            "process " + std::to_string(worker->index) + " (stopped " +
            std::to_string(worker->stops) + " time(s)): the vendor wait reported " +
            std::to_string(codes.size()) + " codes " + Shortened(worker->vendorCodes) +
            " for the " + std::to_string(expectedCodes_.size()) + " changes " +
            Shortened(expectedCodes_) + " (2 removal, 1 insertion), " +
            std::to_string(since) + " of them since it was ready; the last " +
            std::to_string(same) + " agree");
      }
    }
  }
  Report();
  return failures_.empty() ? 0 : 1;
}

void CStressDriver::Report() {
  std::lock_guard<std::mutex> hold(lock_);
  std::map<std::string, uint64_t> totals;
  for (auto& worker : workers_) {
    std::istringstream words(worker->doneWords);
    std::string word;
    while (words >> word) {
      const size_t equals = word.rfind('=');
      if (equals != std::string::npos)
        totals[word.substr(0, equals)] += std::stoull(word.substr(equals + 1));
    }
  }
  uint64_t waits = 0;
  for (auto& worker : workers_) waits += worker->events_seen;
  printf("calls %llu; signatures %llu, verified by OpenSSL %llu; digests %llu; objects created "
         "%llu, destroyed %llu, read back and checked %llu\n",
         static_cast<unsigned long long>(totals["calls"]),
         static_cast<unsigned long long>(totals["signatures"]),
         static_cast<unsigned long long>(totals["verified"]),
         static_cast<unsigned long long>(totals["digests"]),
         static_cast<unsigned long long>(totals["created"]),
         static_cast<unsigned long long>(totals["destroyed"]),
         static_cast<unsigned long long>(totals["checked"]));
  printf("token B: %zu changes (pulled %d times by its control line, %d at a write, %d by ending "
         "its program; plugged %d times by its control line, %d by starting it; %d of them in "
         "%d bursts 30 ms apart; swapped %d times for token D); %llu C_WaitForSlotEvent returns "
         "for its slot; %d fresh process(es) saw the token that was in\n",
         expectedCodes_.size(), pullsByControl_, pullsAtWrite_, pullsByEnd_, plugsByControl_,
         plugsByStart_, burstChanges_, bursts_, swaps_, static_cast<unsigned long long>(waits),
         probes_);
  printf("bus directory removed and made again %d time(s) while token B was out, token A "
         "back for every process within %lld ms at most (%d time(s) first in B's slot)\n",
         remakes_, longestRemakeMs_, steadyMoved_);
  printf("SIGKILL: %s after %d attempt(s)%s; %d time(s) at the process that watched the bus "
         "then (%d time(s) no process watched yet)\n",
         killedIn_.empty() ? "never inside a write" : ("inside " + killedIn_).c_str(),
         killAttempts_,
         victimWatched_ ? ", the first one at the process that watched the bus" : "",
         watcherKills_, watcherNotFound_);
  printf("SIGSTOP: %d time(s) for 1 to 20 s (the longest %lld s): %d time(s) at the process "
         "that watched the bus then, %d at one inside a write; C_Initialize took %lld ms at "
         "most (%d start(s) during the run)\n",
         stops_, longestStopMs_ / 1000, watcherStops_, holderStops_, longestInitMs_,
         initsDuringRun_);
  if (checkRan_)
    printf("final check: %d objects on token A, %d on token B, each read by a fresh process\n",
           checked_['A'], checked_['B']);
  printf("answers other than CKR_OK (verdict:call:code):\n");
  for (const auto& entry : totals) {
    if (entry.first.find(':') == std::string::npos) continue;
    printf("  %-70s %llu\n", entry.first.c_str(), static_cast<unsigned long long>(entry.second));
  }
  if (failures_.empty()) {
    printf("no failures\n");
  } else {
    printf("%zu failure(s), seed %llu:\n", failures_.size(),
           static_cast<unsigned long long>(options_.seed));
    for (const std::string& failure : failures_) printf("  %s\n", failure.c_str());
  }
  fflush(stdout);
}

}  // namespace

int RunStressDriver(const StressOptions& options) {
  // A process that died is found by its status, not by a signal here.
  signal(SIGPIPE, SIG_IGN);
  CStressDriver driver(options);
  return driver.Run();
}
