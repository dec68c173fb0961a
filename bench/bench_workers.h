// Measurements across processes: workers are this program started again
// with --worker, each loading the module on its own, driven one line at a
// time through pipes.
#ifndef VO_BENCH_BENCH_WORKERS_H
#define VO_BENCH_BENCH_WORKERS_H

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench_ops.h"
#include "bench_report.h"
#include "peer_process.h"
#include "sim_token_process.h"

// The worker's side: loads the module, starts it, opens a session on the
// token with the label and serves the parent's commands.
int RunWorker(const std::string& modulePath, const std::string& label);

class CWorkerPool {
 public:
  // Starts count more workers on the module at once and waits until each
  // has its session; throws when one cannot.
  void Start(const std::string& program, const std::string& modulePath, const std::string& label,
             int count);
  int Size() const { return static_cast<int>(workers_.size()); }
  PeerProcess& Worker(int i) { return *workers_[static_cast<size_t>(i)]; }
  // Total SHA-256 digests of 1 KiB per second of the first count workers,
  // all digesting in the same window.
  double DigestsPerSecond(int count, int windowMs);

 private:
  std::vector<std::unique_ptr<PeerProcess>> workers_;
};

// The total digest rates of the first 1, 4, ... workers (counts in
// ascending order): the counts take turns in rounds, ascending and then
// descending, so that a machine that slows down or speeds up meanwhile
// weighs on every count alike; each count's row is the median of its
// rounds.
void MeasureProcessCounts(CWorkerPool& pool, const std::vector<int>& counts, Side side,
                          const BenchPlan& plan, CReport& report);

// Times from unplugging and plugging the token to the waiter's
// C_WaitForSlotEvent returning in its own process. plugToken starts the
// token's process (its first arrival, which is not timed) and answers it,
// or null.
void MeasureSlotEvents(PeerProcess& waiter, const std::function<SimTokenProcess*()>& plugToken,
                       const BenchPlan& plan, CReport& report);

#endif
