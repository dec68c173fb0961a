// The processes of the stress run other than the driver: each is vo_stress
// started again, loads the module by path and speaks to the driver one line
// at a time (commands on standard input, reports on standard output).
//
// Reports: "ready [<present>]" (B's slot as the process sees it then),
// "ev <slot> <present>" (C_WaitForSlotEvent returned and C_GetSlotInfo
// then said so), "vev <slot> <event>" (the vendor wait),
// "obj ?|+|- <role> <label>" (an object may exist, was created, was
// destroyed), "w+ <call> <label>" / "w= <call> <label>" (a write begins and
// ends, from the process to be killed), "fail <what>", "hang <thread>
// <call> <ms>", "key <role> <slot> <modulus> <exponent>", "have <role>
// <label> <whole>", "done <counts>".
#ifndef VO_STRESS_STRESS_WORKER_H
#define VO_STRESS_STRESS_WORKER_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "vo_cryptoki.h"

constexpr char kSteadyLabel[] = "Stress token A";
constexpr char kPulledLabel[] = "Stress token B";
// Another token with its own state, plugged in at token B's place now and
// then: no process may take it for B.
constexpr char kSwappedLabel[] = "Stress token D";
constexpr char kStressUserPin[] = "12345678";
// Threads of the run in all: each keeps one object on each token, and a
// token's room (30 private directory entries, 10000 bytes, less the key and
// what killed processes leave) must hold them all.
constexpr int kMaxStressThreads = 20;

struct WorkerOptions {
  std::string modulePath;
  std::string keysPath;  // lines "<role> <slot> <modulus hex> <exponent hex>"
  int index = 0;
  int threads = 3;
  bool victim = false;  // writes only, on the steady token, and reports each write
  bool events = true;   // waits for slot events in two threads of its own
  bool late = false;    // started during the run, perhaps while token B is out
  uint64_t seed = 1;
  int callTimeoutMs = 60000;
};

struct TokenKey {
  CK_SLOT_ID slot = 0;
  std::vector<unsigned char> modulus;
  std::vector<unsigned char> exponent;
};
using TokenKeys = std::map<char, TokenKey>;  // by role letter

bool ReadTokenKeys(const std::string& path, TokenKeys* keys);

// A worker: works on both tokens until told to stop. Exit 0 unless it
// could not start at all.
int RunStressWorker(const WorkerOptions& options);
// Generates the signing key pair on both tokens and reports them.
int RunStressSetup(const std::string& modulePath, int callTimeoutMs);
// Reads every object of the run on both tokens and signs once with each key.
int RunStressCheck(const std::string& modulePath, const std::string& keysPath, int callTimeoutMs);
// A fresh process: prints "token <label>" of the token in the slot, or
// "token -" when it has none, then "probe done".
int RunStressProbe(const std::string& modulePath, CK_SLOT_ID slot, int callTimeoutMs);

#endif
