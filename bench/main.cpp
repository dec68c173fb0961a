// vo_bench: measures our PKCS#11 module and a peer module (SoftHSMv2) in
// one run, with the same calls, and prints a table of medians with the
// ratio of the two. Our module runs in a private IPC namespace against a
// simulated token on a private bus directory, SoftHSMv2 with a token
// directory and configuration of its own; everything is removed at the end.
#include <getopt.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "bench_module.h"
#include "bench_ops.h"
#include "bench_report.h"
#include "bench_workers.h"
#include "ipc_sandbox.h"
#include "sim_token_process.h"
#include "token_image.h"

namespace {

// The two tokens are plugged in together during the event measurement, so they need different
// labels for the slot lookup by label to pick the main one.
const char kMainLabel[] = "vo-bench";
const char kEventLabel[] = "vo-bench events";
const char kDefaultPeer[] = "/usr/lib/softhsm/libsofthsm2.so";
const int kMostProcesses = 8;
// The largest count is also the number of workers started; a larger entry would index past the end
// of the pool.
const std::vector<int> kProcessCounts = {1, 4, kMostProcesses};

struct Options {
  std::string module = VO_BENCH_DEFAULT_MODULE;
  std::string peer = kDefaultPeer;
  bool withPeer = true;
  std::string simtoken = VO_BENCH_DEFAULT_SIMTOKEN;
  BenchPlan plan;
  // A nonempty workerModule makes main run as a worker instead of measuring.
  std::string workerModule, workerLabel;  // set in a worker
};

// The stream is a parameter because requested help goes to stdout and help after a usage error to
// stderr.
void Usage(FILE* out) {
  fprintf(out,
          "usage: vo_bench [OPTION]...\n"
          "Measures our PKCS#11 module and SoftHSMv2 with the same calls in one run and\n"
          "prints a table of medians and their ratio (ours / SoftHSMv2).\n"
          "\n"
          "  --module PATH      our module (default: the test build of this tree,\n"
          "                     %s)\n"
          "  --peer PATH        the module to compare with (default %s)\n"
          "  --no-peer          measure our module alone\n"
          "  --simtoken PATH    the simulated token program (default %s)\n"
          "  --ops LIST         what to measure, separated by commas (default all):\n"
          "                     session, login, growth, find, sha256, aes, rsa,\n"
          "                     token-sign, slot-events, processes\n"
          "  --iterations N     samples of a quick operation (default 200); megabyte\n"
          "                     operations and RSA signatures take a quarter (at least 3),\n"
          "                     logins and signatures on the token a tenth (at least 3),\n"
          "                     slot events a twentieth (at least 2)\n"
          "  --window MS        how long each process count digests (default 2000)\n"
          "  --rounds N         windows of each process count, taken in turns; the\n"
          "                     median counts (default 3)\n"
          "  --quick            a few samples, short windows, one round: to see that\n"
          "                     it runs\n"
          "  --help             this text\n"
          "\n"
          "Our module finds its simulated token and IPC namespace through the\n"
          "variables this program sets (VO_TEST_IPC_PREFIX, VO_TEST_IPC_LOG, VO_TEST_DIR\n"
          "for the test build, VO_SIMBUS_DIR for both builds); SoftHSMv2 through\n"
          "SOFTHSM2_CONF. The workers of the multi-process measurements are this program\n"
          "started again with --worker PATH --worker-label LABEL.\n"
          "Exit status: 0 when every measurement ran, 1 when one failed, 2 on bad usage.\n",
          VO_BENCH_DEFAULT_MODULE, kDefaultPeer, VO_BENCH_DEFAULT_SIMTOKEN);
}

// Accepts a decimal number that fills the whole text and lies within low and high; "12x" fails
// because end stops at the x. A number too large for long is clamped by strtol and then fails the
// range check. On failure *out keeps its old value.
bool ParseCount(const char* text, int low, int high, int* out) {
  char* end = nullptr;
  long value = strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < low || value > high) return false;
  *out = static_cast<int>(value);
  return true;
}

// Adds the names to the set, so duplicates collapse and a repeated --ops extends the earlier list.
// An unknown name stops the parse.
bool ParseOperations(const std::string& list, std::set<std::string>* out) {
  std::istringstream in(list);
  for (std::string name; std::getline(in, name, ',');) {
    bool known = false;
    // The table has no length; a null pointer marks its end.
    for (const char* const* n = kOperationNames; *n != nullptr; ++n) known = known || name == *n;
    if (!known) {
      fprintf(stderr, "vo_bench: unknown operation '%s' in --ops\n", name.c_str());
      return false;
    }
    out->insert(name);
  }
  // An empty set means all operations to BenchPlan, so a list that names none is refused instead
  // of measuring everything.
  return !out->empty();
}

// 0 to go on, else the exit status.
int ParseArguments(int argc, char** argv, Options* options) {
  // The values start at 1 and stay far below '?', which getopt_long returns for a bad option and
  // which falls to the default case.
  enum { kModule = 1, kPeer, kNoPeer, kSimtoken, kOps, kIterations, kWindow, kRounds, kQuick,
         kHelp,
         kWorker, kWorkerLabel };
  static const struct option kLong[] = {
      {"module", required_argument, nullptr, kModule},
      {"peer", required_argument, nullptr, kPeer},
      {"no-peer", no_argument, nullptr, kNoPeer},
      {"simtoken", required_argument, nullptr, kSimtoken},
      {"ops", required_argument, nullptr, kOps},
      {"iterations", required_argument, nullptr, kIterations},
      {"window", required_argument, nullptr, kWindow},
      {"rounds", required_argument, nullptr, kRounds},
      {"quick", no_argument, nullptr, kQuick},
      {"help", no_argument, nullptr, kHelp},
      {"worker", required_argument, nullptr, kWorker},
      {"worker-label", required_argument, nullptr, kWorkerLabel},
      {nullptr, 0, nullptr, 0},
  };
  // These record what was given explicitly, so that --quick can be applied after the loop and its
  // position among the options does not matter.
  bool iterationsGiven = false, windowGiven = false, roundsGiven = false, quick = false;
  for (;;) {
    int c = getopt_long(argc, argv, "", kLong, nullptr);
    if (c == -1) break;
    switch (c) {
      case kModule: options->module = optarg; break;
      case kPeer: options->peer = optarg; break;
      case kNoPeer: options->withPeer = false; break;
      case kSimtoken: options->simtoken = optarg; break;
      case kOps:
        if (!ParseOperations(optarg, &options->plan.operations)) return 2;
        break;
      case kIterations:
        if (!ParseCount(optarg, 1, 1000000, &options->plan.iterations)) {
          fprintf(stderr, "vo_bench: --iterations wants a number from 1 to 1000000\n");
          return 2;
        }
        iterationsGiven = true;
        break;
      case kWindow:
        if (!ParseCount(optarg, 10, 600000, &options->plan.windowMs)) {
          fprintf(stderr, "vo_bench: --window wants milliseconds from 10 to 600000\n");
          return 2;
        }
        windowGiven = true;
        break;
      case kRounds:
        if (!ParseCount(optarg, 1, 100, &options->plan.rounds)) {
          fprintf(stderr, "vo_bench: --rounds wants a number from 1 to 100\n");
          return 2;
        }
        roundsGiven = true;
        break;
      case kQuick: quick = true; break;
      // 0 would mean go on, so help returns -1, which main turns into exit status 0.
      case kHelp: Usage(stdout); return -1;
      case kWorker: options->workerModule = optarg; break;
      case kWorkerLabel: options->workerLabel = optarg; break;
      default:
        Usage(stderr);
        return 2;
    }
  }
  // getopt_long moves arguments that are not options to the end, so whatever remains from optind
  // on was not understood.
  if (optind < argc) {
    fprintf(stderr, "vo_bench: unexpected argument '%s'\n", argv[optind]);
    Usage(stderr);
    return 2;
  }
  // Explicit values win: "--quick --window 500" gives 5 iterations, a 500 ms window and 1 round.
  // With 5 iterations, Bulk and Slow come to their minimum of 3 and Events to 2.
  if (quick && !iterationsGiven) options->plan.iterations = 5;
  if (quick && !windowGiven) options->plan.windowMs = 200;
  if (quick && !roundsGiven) options->plan.rounds = 1;
  return 0;
}

// Everything the run made outside itself, removed when the process exits
// after the modules' own exit work: workers first, then tokens, then the
// namespace and its directory.
struct Environment {
  // Members are destroyed in reverse order of declaration, and that alone produces the removal
  // order. The sandbox has to stay first, because the tokens and workers depend on it.
  IpcSandbox sandbox;
  std::unique_ptr<SimTokenProcess> mainToken, eventToken;
  CWorkerPool oursWorkers, peerWorkers;
};

// Held through a pointer rather than as a local of main, so that the exit handler decides when it
// is destroyed.
Environment* g_environment = nullptr;

void RemoveEnvironment() {
  delete g_environment;
  g_environment = nullptr;
}

// Splits at the first '=', so a value may contain more of them. A variable already set in the
// caller's environment is overwritten.
void SetVariable(const std::string& entry) {
  size_t at = entry.find('=');
  setenv(entry.substr(0, at).c_str(), entry.substr(at + 1).c_str(), 1);
}

std::string ProgramPath() {
  char path[4096];
  // readlink adds no terminating zero, so the string is built from the returned length.
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) throw BenchFailure("cannot find this program's path");
  return std::string(path, static_cast<size_t>(n));
}

bool IsFile(const std::string& path) {
  struct stat info;
  // stat follows symbolic links, so a link to a regular file passes while a directory does not.
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// A token formatted as our module formats it, plugged in at a location of
// its own.
std::unique_ptr<SimTokenProcess> StartToken(const Options& options, const std::string& label) {
  // The environment has to exist already, because the token lives in its sandbox. A state file
  // that cannot be written throws, while a token that does not start gives null, which callers
  // check.
  Environment& environment = *g_environment;
  std::unique_ptr<SimTokenProcess> token(new SimTokenProcess);
  // The same number names the state file and places the token on the bus, so two tokens share
  // neither.
  const uint32_t location = SimTokenProcess::UniqueLocationId();
  const std::string state =
      environment.sandbox.Directory() + "/token-" + std::to_string(location) + ".state";
  if (!WriteSimTokenState(state, FormattedImage(15000, 10000, label)))
    throw BenchFailure("cannot write " + state);
  if (!token->Start(options.simtoken, environment.sandbox, location, {"--state", state}))
    return nullptr;
  return token;
}

double StatField(const std::string& stats, const std::string& name) {
  // The space and the '=' make the whole name match, not the tail of a longer one. They also
  // account for the 2 below: for "executed" the number begins 10 characters after the match.
  size_t at = stats.find(" " + name + "=");
  if (at == std::string::npos) throw BenchFailure("the simulated token's stats lack " + name);
  return strtod(stats.c_str() + at + name.size() + 2, nullptr);
}

// Processor time of a process in ns: the scheduler's account when the
// kernel keeps one, else user and system time in clock ticks.
double ProcessCpuNs(pid_t pid) {
  std::ifstream schedstat("/proc/" + std::to_string(pid) + "/schedstat");
  double ns = 0;
  // The first number in schedstat is the time spent on the processor, already in nanoseconds.
  if (schedstat >> ns) return ns;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The command name stands in parentheses and may itself contain spaces or ')', so counting
  // fields starts after the last one.
  size_t close = text.rfind(')');
  // A process that is gone leaves the text empty and counts as 0.
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double user = 0, system = 0;
  // The text after the name begins with field 3, the state; fields 14 and 15 are user and system
  // time.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) user = strtod(field.c_str(), nullptr);
    if (i == 15) system = strtod(field.c_str(), nullptr);
  }
  // At 100 ticks per second, 25 user and 5 system ticks give 3e8 ns.
  return (user + system) * 1e9 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

TokenCounters ReadCounters(SimTokenProcess& token) {
  // The counters are running totals, so the cost of a piece of work is the difference between two
  // readings. Processor time is read after this command and so includes answering it.
  std::string stats = token.Control("stats");
  TokenCounters counters;
  counters.commands = StatField(stats, "executed");
  counters.busRequests = StatField(stats, "requests");
  counters.cpuNs = ProcessCpuNs(token.Process().Pid());
  return counters;
}

std::string PeerName(const std::string& path) {
  // Without a slash rfind gives npos, and adding 1 wraps it to 0, so the whole path is taken as
  // the name.
  std::string base = path.substr(path.rfind('/') + 1);
  return base.find("softhsm") != std::string::npos ? "SoftHSMv2" : base;
}

void PrintMachine(const Options& options) {
  char date[64];
  time_t now = time(nullptr);
  // gmtime matches the "UTC" in the format; local time would be labelled wrongly.
  strftime(date, sizeof date, "%Y-%m-%d %H:%M UTC", gmtime(&now));
  std::string model = "unknown processor";
  std::ifstream cpuinfo("/proc/cpuinfo");
  for (std::string line; std::getline(cpuinfo, line);) {
    if (line.compare(0, 10, "model name") == 0 && line.find(':') != std::string::npos) {
      // Skips the colon and the space after it. The first processor's model stands for the
      // machine.
      model = line.substr(line.find(':') + 2);
      break;
    }
  }
  printf("vo_bench, %s; %ld processors online, %s\n", date, sysconf(_SC_NPROCESSORS_ONLN),
         model.c_str());
  printf("ours: %s\n", options.module.c_str());
  if (options.withPeer) printf("%s: %s\n", PeerName(options.peer).c_str(), options.peer.c_str());
  printf("samples: %d of a quick operation; digest windows of %d ms, %d per process count\n\n",
         options.plan.iterations, options.plan.windowMs, options.plan.rounds);
}

// Goes to stderr, so the report on stdout can be redirected without these lines.
void Progress(const char* what) { fprintf(stderr, "vo_bench: %s\n", what); }

void MeasureOurs(const Options& options, const std::string& program, CReport& report) {
  Environment& environment = *g_environment;
  const BenchPlan& plan = options.plan;
  // Stored in the environment before the check, so the token is cleaned up at exit even when a
  // later step throws.
  environment.mainToken = StartToken(options, kMainLabel);
  if (!environment.mainToken) throw BenchFailure("cannot start " + options.simtoken);

  Progress("our module, one process");
  // A static lives until exit, even if a measurement throws. It is constructed after main
  // registers RemoveEnvironment, so it is destroyed before the token and namespace it uses are
  // removed.
  static CBenchModule module;
  module.Load(options.module);
  report.SetInitialize(Side::kOurs, module.Initialize());
  CProcessBench bench(module, module.SlotWithLabel(kMainLabel), Side::kOurs, plan, report);
  bench.Run();
  // Runs between Run and Close because it signs in the logged-in session that Run leaves behind.
  if (plan.Wants("token-sign"))
    bench.RunTokenKey([&] { return ReadCounters(*environment.mainToken); });
  bench.Close();

  const bool events = plan.Wants("slot-events"), processes = plan.Wants("processes");
  if (!events && !processes) return;
  Progress("our module, several processes");
  if (events) {
    // Only this process and the waiter use the module: every process that
    // does learns of each event.
    environment.oursWorkers.Start(program, options.module, kMainLabel, 1);
    MeasureSlotEvents(environment.oursWorkers.Worker(0),
                      [&] {
                        // The environment owns the token and the measurement borrows the pointer,
                        // which stays valid until the reset below. If the start failed, get
                        // answers null and MeasureSlotEvents throws.
                        environment.eventToken = StartToken(options, kEventLabel);
                        return environment.eventToken.get();
                      },
                      plan, report);
    // The digests run with the one token, as without this measurement.
    environment.eventToken.reset();
  }
  if (processes) {
    // Tops the pool up to 8: 7 more when the event measurement has already started one, otherwise
    // all 8.
    environment.oursWorkers.Start(program, options.module, kMainLabel,
                                  kMostProcesses - environment.oursWorkers.Size());
    MeasureProcessCounts(environment.oursWorkers, kProcessCounts, Side::kOurs, plan, report);
  }
}

void MeasurePeer(const Options& options, const std::string& program, CReport& report) {
  Environment& environment = *g_environment;
  const BenchPlan& plan = options.plan;
  // SoftHSMv2 keeps its tokens in the directory its configuration names.
  const std::string directory = environment.sandbox.Directory() + "/softhsm";
  mkdir(directory.c_str(), 0700);
  mkdir((directory + "/tokens").c_str(), 0700);
  {
    // The inner block closes the file, so its contents are written out before the module is
    // initialized.
    std::ofstream conf(directory + "/softhsm2.conf");
    conf << "directories.tokendir = " << directory << "/tokens\n"
         << "objectstore.backend = file\nlog.level = ERROR\nslots.removable = false\n";
    if (!conf) throw BenchFailure("cannot write " + directory + "/softhsm2.conf");
  }
  // Has to be set before the module is loaded and initialized, or it would look for its tokens
  // elsewhere.
  setenv("SOFTHSM2_CONF", (directory + "/softhsm2.conf").c_str(), 1);

  Progress("the peer module, one process");
  // Static for the same reason as in MeasureOurs: its exit work has to come before the directory
  // is removed.
  static CBenchModule module;
  module.Load(options.peer);
  report.SetInitialize(Side::kPeer, module.Initialize());
  // The new token directory is empty, so a token with this label has to be created before
  // SlotWithLabel can find it.
  module.EnsureToken(kMainLabel, kSoPin, kUserPin);
  CProcessBench bench(module, module.SlotWithLabel(kMainLabel), Side::kPeer, plan, report);
  bench.Run();
  bench.Close();
  // The notes fill the peer's cells in rows that our module's run measured. They depend on the
  // plan so that an operation not asked for adds no row.
  if (plan.Wants("rsa")) {
    const char* note = "n/a: measured once, beside our module";
    report.NotApplicable(Side::kPeer, rows::kOpenSslSign, Unit::kNanoseconds, note);
    report.NotApplicable(Side::kPeer, rows::kOverOpenSsl, Unit::kCount, note);
  }
  if (plan.Wants("token-sign")) {
    const char* note = "n/a: no key on a token device";
    report.NotApplicable(Side::kPeer, rows::kTokenSign, Unit::kNanoseconds, note);
    report.NotApplicable(Side::kPeer, rows::kTokenSignCpu, Unit::kNanoseconds, note);
    report.NotApplicable(Side::kPeer, rows::kTokenSignTokenCpu, Unit::kNanoseconds, note);
    report.NotApplicable(Side::kPeer, rows::kTokenSignCommands, Unit::kCount, note);
    report.NotApplicable(Side::kPeer, rows::kTokenSignRequests, Unit::kCount, note);
  }
  if (plan.Wants("slot-events")) {
    CK_SLOT_ID slot;
    // The call does not block, so it answers at once; its return value becomes part of the note as
    // evidence.
    const std::string note = "n/a: no token arrives or leaves (C_WaitForSlotEvent answers " +
                             ReturnValueName(module->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot,
                                                                        nullptr)) +
                             ")";
    report.NotApplicable(Side::kPeer, rows::kArrival, Unit::kNanoseconds, note);
    report.NotApplicable(Side::kPeer, rows::kRemoval, Unit::kNanoseconds, note);
  }
  if (plan.Wants("processes")) {
    Progress("the peer module, several processes");
    // The peer has a pool of its own, since a worker stays with the module it loaded at its start.
    environment.peerWorkers.Start(program, options.peer, kMainLabel, kMostProcesses);
    MeasureProcessCounts(environment.peerWorkers, kProcessCounts, Side::kPeer, plan, report);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  int status = ParseArguments(argc, argv, &options);
  if (status != 0) return status < 0 ? 0 : status;
  // Returns before any environment is created, so a worker neither builds a sandbox nor removes
  // the parent's.
  if (!options.workerModule.empty()) return RunWorker(options.workerModule, options.workerLabel);
  // Writing to a worker that has died then fails with an error that can be reported, instead of
  // killing this process before it cleans up.
  signal(SIGPIPE, SIG_IGN);
  // Checked before anything is created, so a wrong path leaves nothing to remove.
  for (const std::string& path : {options.module, options.simtoken})
    if (!IsFile(path)) {
      fprintf(stderr, "vo_bench: %s does not exist (build the tree first)\n", path.c_str());
      return 1;
    }
  if (options.withPeer && !IsFile(options.peer)) {
    fprintf(stderr, "vo_bench: %s does not exist (install softhsm2, or use --no-peer)\n",
            options.peer.c_str());
    return 1;
  }
  try {
    // Created inside the try block, so that a sandbox that cannot be set up is reported like other
    // failures.
    g_environment = new Environment;
    // Runs after the modules' own exit work, which is registered later.
    atexit(RemoveEnvironment);
    // These variables have to be in place before our module is loaded, and before the token and
    // the workers are started.
    for (const std::string& entry : g_environment->sandbox.PeerEnvironment()) SetVariable(entry);
    setenv("VO_SIMBUS_DIR", SimTokenProcess::BusDirectory(g_environment->sandbox).c_str(), 1);
    const std::string program = ProgramPath();
    CReport report;
    MeasureOurs(options, program, report);
    // Our module goes first, so its titles set the order of the rows. Printing waits for both, so
    // a failed measurement leaves no partial table on stdout.
    if (options.withPeer) MeasurePeer(options, program, report);
    PrintMachine(options);
    report.Print(stdout, "ours", PeerName(options.peer), options.withPeer);
  } catch (const std::exception& failure) {
    fprintf(stderr, "vo_bench: %s\n", failure.what());
    // Returning from main still runs the exit handlers, so a failed run removes its environment as
    // well.
    return 1;
  }
  return 0;
}
