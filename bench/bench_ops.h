// The measurements made in one process: sessions, login, the object calls
// as the slot fills with session objects, finding objects, digests, a
// cipher and RSA with a session key, and signing with a key on the
// simulated token.
#ifndef VO_BENCH_BENCH_OPS_H
#define VO_BENCH_BENCH_OPS_H

#include <functional>
#include <set>
#include <string>

#include "bench_module.h"
#include "bench_report.h"

constexpr char kUserPin[] = "12345678";
constexpr char kSoPin[] = "88888888";

// What a run measures and how often.
struct BenchPlan {
  std::set<std::string> operations;  // empty: all
  int iterations = 200;              // samples of a quick operation
  int windowMs = 2000;               // time each process count digests
  int rounds = 3;                    // windows of each process count

  bool Wants(const std::string& operation) const {
    return operations.empty() || operations.count(operation) != 0;
  }
  // Operations of a megabyte or an RSA private key.
  int Bulk() const { return iterations / 4 > 3 ? iterations / 4 : 3; }
  // Operations that reach the simulated token or wait for other processes.
  int Slow() const { return iterations / 10 > 3 ? iterations / 10 : 3; }
  int Events() const { return iterations / 20 > 2 ? iterations / 20 : 2; }
};

// The names --ops knows.
extern const char* const kOperationNames[];

// What the simulated token counted since it started, and the processor
// time of its process.
struct TokenCounters {
  double commands = 0;
  double busRequests = 0;
  double cpuNs = 0;
};

class CProcessBench {
 public:
  CProcessBench(CBenchModule& module, CK_SLOT_ID slot, Side side, const BenchPlan& plan,
                CReport& report)
      : module_(module), slot_(slot), side_(side), plan_(plan), report_(report) {}

  // Everything the plan wants but the token key; leaves a session logged in.
  void Run();
  // Signing with an RSA-2048 key generated on the token: wall time, this
  // process's processor time, the token process's, and the token's counters.
  void RunTokenKey(const std::function<TokenCounters()>& readCounters);
  void Close();

 private:
  // The median of count runs of op (after two runs not counted) in ns.
  double Time(int count, const std::function<void()>& op);
  void Set(const std::string& title, double ns) { report_.Set(side_, title, Unit::kNanoseconds, ns); }
  void LogIn();
  void MeasureSessions();
  void MeasureLogin();
  void MeasureGrowth();
  void MeasureFind();
  void MeasureDigests();
  void MeasureCipher();
  void MeasureSessionRsa();
  void MeasureRsaImport();
  void GenerateRsaPair(bool onToken, CK_OBJECT_HANDLE* publicKey, CK_OBJECT_HANDLE* privateKey);

  CBenchModule& module_;
  const CK_SLOT_ID slot_;
  const Side side_;
  const BenchPlan& plan_;
  CReport& report_;
  CK_SESSION_HANDLE session_ = CK_INVALID_HANDLE;
  bool loggedIn_ = false;
};

// Row titles shared by the measurements of both modules.
namespace rows {
extern const char kTokenSign[];
extern const char kRsaSign[];
extern const char kOpenSslSign[];
extern const char kOverOpenSsl[];
extern const char kTokenSignCpu[];
extern const char kTokenSignTokenCpu[];
extern const char kTokenSignCommands[];
extern const char kTokenSignRequests[];
extern const char kArrival[];
extern const char kRemoval[];
std::string Processes(int count);
}  // namespace rows

#endif
