// The stress run's driver: two simulated tokens, a set-up process that
// gives each a signing key, worker processes with several threads each
// working on both tokens, the second token pulled out and plugged in again
// and again, one worker killed with SIGKILL inside a write, the worker that
// watches the bus killed at random moments again and again (each replaced
// by a new one), processes stopped (SIGSTOP) for 1 to 20 s one after
// another, the watching one and ones inside a write among them, and at the
// end a fresh process that reads every object back. Now and then another
// token D, with its own state, is plugged in at B's place instead of B:
// the workers must never take it for B, and a fresh process started once
// every waiter saw the change must find the token that is in (D, or B
// once it is back).
//
// A slot event is lost when, after the driver changed the second token's
// presence, a live process waiting in C_WaitForSlotEvent does not return
// for its slot with C_GetSlotInfo then showing the new presence within the
// event time-out. The module coalesces a slot's events until the next
// wait, so the driver makes each change only after every waiting process
// saw the one before: each change must then wake every process on its own.
// The vendor wait keeps every event: its insertions and removals of that
// slot must come in exactly the order of the changes (for a process started
// during the run, those made since it was ready, at the least). A process
// stopped while a change is made hears of it when it goes on; every other
// one must see it as before. Every start during the run takes at most the
// monitor's pause and 10 s.
#ifndef VO_STRESS_STRESS_DRIVER_H
#define VO_STRESS_STRESS_DRIVER_H

#include <cstdint>
#include <string>

struct StressOptions {
  int durationSeconds = 45;
  int processes = 4;
  int threads = 3;
  uint64_t seed = 0;
  int callTimeoutSeconds = 60;
  int eventTimeoutSeconds = 30;
  std::string modulePath;
  std::string simtokenPath;
  std::string selfPath;  // this program, for the other processes
};

// 0 when the run found no fault, 1 otherwise.
int RunStressDriver(const StressOptions& options);

#endif
