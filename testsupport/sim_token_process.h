// A simulated token started by a test as its own process: plugged into a
// bus directory of the test's sandbox, driven through its control lines,
// pulled out when the object goes.
#ifndef VO_TESTSUPPORT_SIM_TOKEN_PROCESS_H
#define VO_TESTSUPPORT_SIM_TOKEN_PROCESS_H

#include <cstdint>
#include <string>
#include <vector>

#include "ipc_sandbox.h"
#include "peer_process.h"

class SimTokenProcess {
 public:
  ~SimTokenProcess();

  // Starts the program and waits until the token is plugged in. The state
  // file defaults to one per location in the sandbox directory.
  bool Start(const std::string& program, const IpcSandbox& sandbox, uint32_t locationId,
             const std::vector<std::string>& extraArgs = {});
  // One control line and its reply ("ok ..." or "err ...").
  std::string Control(const std::string& line);
  // Pulls the token out and ends the program; true when it exited cleanly.
  bool Stop();
  bool Kill();  // SIGKILL, as a crash would

  PeerProcess& Process() { return process_; }
  uint32_t LocationId() const { return locationId_; }
  std::string LocationText() const;

  // The bus directory of a sandbox (created on first use).
  static std::string BusDirectory(const IpcSandbox& sandbox);
  // A location id no other test process uses at the same time.
  static uint32_t UniqueLocationId();

 private:
  PeerProcess process_;
  uint32_t locationId_ = 0;
  bool running_ = false;
};

#endif
