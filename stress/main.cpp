// vo_stress: several processes with several threads each call the module
// on two simulated tokens, while the second is pulled out and plugged in
// again, one process is killed inside a write, the one that watches the
// bus is killed again and again, and processes are stopped for a while;
// see stress_driver.h.
// The same program plays every other process of the run (--worker, --setup,
// --check).
#include <getopt.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "stress_driver.h"
#include "stress_worker.h"

namespace {

// Goes to stdout for --help and to stderr after a mistake. The defaults are fixed words in the
// text, so a default changed elsewhere has to be changed here too.
void PrintUsage(FILE* out, const char* program) {
  fprintf(out,
          "Usage: %s [OPTION]...\n"
          "Runs processes with threads that open sessions, log in, sign, digest, create and\n"
          "destroy objects on two simulated tokens while the second is pulled out and plugged\n"
          "in again (now and then swapped for another token at its place, and, while it is\n"
          "out, the bus directory removed and made again, the first token with it), one process is\n"
          "killed inside a write and the one that watches the bus\n"
          "at random moments, again and again, and processes are stopped (SIGSTOP) for 1 to\n"
          "20 s one after another; then a fresh process reads every object back. Prints its\n"
          "counts; exits 0 when nothing failed.\n"
          "\n"
          "  --duration SECONDS       how long the processes work (default 45)\n"
          "  --processes N            working processes besides the one killed (default 4)\n"
          "  --threads N              working threads in each (default 3)\n"
          "  --seed N                 the run's choices (default: from the clock; printed)\n"
          "  --call-timeout SECONDS   a call that takes longer has hung (default 60)\n"
          "  --event-timeout SECONDS  a slot event not seen by then is lost (default 30)\n"
          "  --module PATH            the module (default: the test build of this tree)\n"
          "  --simtoken PATH          the simulated token program\n"
          "  --help                   this text\n",
          program);
}

// Values from 1000 on cannot be mistaken for the '?' that getopt_long returns on a bad option, nor
// for another character code.
enum Option {
  kDuration = 1000,
  kProcesses,
  kThreads,
  kSeed,
  kCallTimeout,
  kEventTimeout,
  kModule,
  kSimtoken,
  kHelp,
  kWorker,
  kSetup,
  kCheck,
  kKeys,
  kIndex,
  kVictim,
  kNoEvents,
  kLate,
  kProbe,
  kSlot,
};

// Takes the whole text or nothing: "12" passes, "12x" and "" fail, and so does a number outside
// low to high. On failure value keeps what it held.
bool Number(const char* text, long low, long high, long* value) {
  char* end = nullptr;
  // strtol reports overflow through errno but never clears it, so an old error would make a good
  // number fail.
  errno = 0;
  long parsed = strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || parsed < low || parsed > high) return false;
  *value = parsed;
  return true;
}

// The link leads to the running program whatever argv[0] says and whatever the working directory
// is. Empty when it cannot be read.
std::string SelfPath() {
  char path[PATH_MAX];
  // readlink writes no terminating zero, so one byte is kept free for it.
  ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return std::string();
  path[length] = '\0';
  return path;
}

}  // namespace

// Reads all the options first, then runs the one role that mode names. The roles share one option
// table, so an option the chosen role has no use for is accepted without effect. A mistake on the
// command line returns 2 before any role starts; otherwise, --help aside, the exit code is that of
// the role's function.
int main(int argc, char** argv) {
  static const struct option kOptions[] = {
      {"duration", required_argument, nullptr, kDuration},
      {"processes", required_argument, nullptr, kProcesses},
      {"threads", required_argument, nullptr, kThreads},
      {"seed", required_argument, nullptr, kSeed},
      {"call-timeout", required_argument, nullptr, kCallTimeout},
      {"event-timeout", required_argument, nullptr, kEventTimeout},
      {"module", required_argument, nullptr, kModule},
      {"simtoken", required_argument, nullptr, kSimtoken},
      {"help", no_argument, nullptr, kHelp},
      // The run's other processes.
      {"worker", no_argument, nullptr, kWorker},
      {"setup", no_argument, nullptr, kSetup},
      {"check", no_argument, nullptr, kCheck},
      {"keys", required_argument, nullptr, kKeys},
      {"index", required_argument, nullptr, kIndex},
      {"victim", no_argument, nullptr, kVictim},
      {"no-events", no_argument, nullptr, kNoEvents},
      {"late", no_argument, nullptr, kLate},
      {"probe", no_argument, nullptr, kProbe},
      {"slot", required_argument, nullptr, kSlot},
      {nullptr, 0, nullptr, 0},
  };
  StressOptions options;
  options.modulePath = VO_STRESS_DEFAULT_MODULE;
  options.simtokenPath = VO_STRESS_DEFAULT_SIMTOKEN;
  // Drawn for each run, from 0 to 999999. It goes to the driver's options alone; worker.seed
  // changes here only with --seed.
  options.seed = std::random_device()() % 1000000;
  WorkerOptions worker;
  // When several mode options are given the last one wins; with none the program is the driver.
  enum { kDriver, kWorkerMode, kSetupMode, kCheckMode, kProbeMode } mode = kDriver;
  CK_SLOT_ID probeSlot = 0;

  int option;
  while ((option = getopt_long(argc, argv, "", kOptions, nullptr)) != -1) {
    long value = 0;
    // Leaves the number in value for the case to cast. The upper limits keep the casts to int
    // exact; --seed may go up to LONG_MAX and is cast to uint64_t instead.
    auto number = [&](const char* name, long low, long high) {
      if (Number(optarg, low, high, &value)) return true;
      fprintf(stderr, "%s: --%s takes a number from %ld to %ld, not \"%s\"\n", argv[0], name, low,
              high, optarg);
      return false;
    };
    switch (option) {
      case kDuration:
        if (!number("duration", 1, 86400)) return 2;
        options.durationSeconds = static_cast<int>(value);
        break;
      case kProcesses:
        if (!number("processes", 1, 8)) return 2;
        options.processes = static_cast<int>(value);
        break;
      case kThreads:
        if (!number("threads", 1, 16)) return 2;
        // Both structures get the value, since the mode may not be known yet: --worker can come
        // after --threads.
        options.threads = worker.threads = static_cast<int>(value);
        break;
      case kSeed:
        if (!number("seed", 0, LONG_MAX)) return 2;
        options.seed = worker.seed = static_cast<uint64_t>(value);
        break;
      case kCallTimeout:
        if (!number("call-timeout", 1, 3600)) return 2;
        options.callTimeoutSeconds = static_cast<int>(value);
        // At most 3600 * 1000 = 3600000 ms, which fits an int.
        worker.callTimeoutMs = static_cast<int>(value) * 1000;
        break;
      case kEventTimeout:
        if (!number("event-timeout", 1, 3600)) return 2;
        options.eventTimeoutSeconds = static_cast<int>(value);
        break;
      case kModule:
        options.modulePath = worker.modulePath = optarg;
        break;
      case kSimtoken:
        options.simtokenPath = optarg;
        break;
      case kHelp:
        PrintUsage(stdout, argv[0]);
        return 0;
      case kWorker:
        mode = kWorkerMode;
        break;
      case kSetup:
        mode = kSetupMode;
        break;
      case kCheck:
        mode = kCheckMode;
        break;
      case kKeys:
        worker.keysPath = optarg;
        break;
      case kIndex:
        if (!number("index", 0, 1000)) return 2;
        worker.index = static_cast<int>(value);
        break;
      case kVictim:
        worker.victim = true;
        break;
      case kNoEvents:
        worker.events = false;
        break;
      case kLate:
        worker.late = true;
        break;
      case kProbe:
        mode = kProbeMode;
        break;
      case kSlot:
        if (!number("slot", 1, 255)) return 2;
        probeSlot = static_cast<CK_SLOT_ID>(value);
        break;
      // getopt_long has already printed what was wrong with the option.
      default:
        PrintUsage(stderr, argv[0]);
        return 2;
    }
  }
  // getopt_long moves words that are not options to the end, so a stray one is found at optind
  // wherever it was typed.
  if (optind != argc) {
    fprintf(stderr, "%s: unexpected argument \"%s\"\n", argv[0], argv[optind]);
    return 2;
  }
  // The added 1 is the process to be killed, reckoned with as many threads as the others: 4
  // processes of 3 threads make (4 + 1) * 3 = 15. The limits of the single options do not bound
  // this product, as 8 processes of 16 would make 144.
  if (mode == kDriver && (options.processes + 1) * options.threads > kMaxStressThreads) {
    fprintf(stderr, "%s: %d processes of %d threads, and the one killed, need more room than a "
                    "token has (at most %d threads in all)\n",
            argv[0], options.processes, options.threads, kMaxStressThreads);
    return 2;
  }
  // Gives the worker the default module as well when --module was not used.
  worker.modulePath = options.modulePath;
  const int callTimeoutMs = options.callTimeoutSeconds * 1000;
  switch (mode) {
    case kWorkerMode:
      // A process of the run ends when the driver's pipe closes, never by a
      // hang-up: the kernel sends SIGHUP (and SIGCONT) to a stopped process
      // whose process group loses its last parent in another group of the
      // session, which depends on how the run itself was started.
      signal(SIGHUP, SIG_IGN);
      return RunStressWorker(worker);
    case kSetupMode:
      return RunStressSetup(options.modulePath, callTimeoutMs);
    case kCheckMode:
      return RunStressCheck(options.modulePath, worker.keysPath, callTimeoutMs);
    case kProbeMode:
      return RunStressProbe(options.modulePath, probeSlot, callTimeoutMs);
    // The driver runs after the switch, as it is the one role that is handed the path of this
    // program.
    case kDriver:
      break;
  }
  options.selfPath = SelfPath();
  return RunStressDriver(options);
}
