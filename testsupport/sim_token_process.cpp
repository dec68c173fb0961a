/*
 * Runs a token program as a child process and talks to it line by line through PeerProcess. Start
 * builds the arguments and waits for the ready line; Control then exchanges single commands, and
 * Stop or Kill ends the process. running_ records that the ready line came and decides whether
 * Stop, and with it the destructor, still has something to end.
 */
#include "sim_token_process.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

SimTokenProcess::~SimTokenProcess() {
  if (running_) Stop();
}

std::string SimTokenProcess::BusDirectory(const IpcSandbox& sandbox) {
  std::string directory = sandbox.Directory() + "/bus";
  mkdir(directory.c_str(), 0700);
  return directory;
}

uint32_t SimTokenProcess::UniqueLocationId() {
  // The device lock is named by the location id alone, so ids must differ
  // between the test processes that run side by side.
  static std::atomic<uint32_t> counter{0};
  // The process id fills the upper 24 bits, the counter the low byte from 0x80 to 0xFF: process
  // 0x1234 gets 0x00123480 first. After 128 calls the ids repeat.
  return (static_cast<uint32_t>(getpid()) & 0xFFFFFF) << 8 | (0x80 + (counter++ & 0x7F));
}

std::string SimTokenProcess::LocationText() const {
  char text[16];
  snprintf(text, sizeof text, "%08lx", static_cast<unsigned long>(locationId_));
  return text;
}

bool SimTokenProcess::Start(const std::string& program, const IpcSandbox& sandbox,
                            uint32_t locationId, const std::vector<std::string>& extraArgs) {
  locationId_ = locationId;
  std::vector<std::string> args = {"--bus", BusDirectory(sandbox), "--location", LocationText()};
  bool hasState = false;
  for (const std::string& a : extraArgs) hasState = hasState || a == "--state";
  if (!hasState) {
    args.push_back("--state");
    args.push_back(sandbox.Directory() + "/token-" + LocationText() + ".state");
  }
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  if (!process_.Spawn(program, args, sandbox.PeerEnvironment())) return false;
  std::string line;
  // On failure running_ stays false, so the destructor skips Stop and leaves the child to
  // PeerProcess, which kills and reaps it.
  if (!process_.ReadLine(&line, 20000) || line != "ready " + LocationText()) return false;
  running_ = true;
  return true;
}

std::string SimTokenProcess::Control(const std::string& line) {
  // The token may report events of its own before it answers.
  if (!process_.Send(line)) return "<eof>";
  std::string reply;
  while (process_.ReadLine(&reply, 20000))
    if (reply.compare(0, 6, "event ") != 0) return reply;
  return "<timeout>";
}

bool SimTokenProcess::Stop() {
  if (!running_) return false;
  running_ = false;
  process_.Send("exit");
  int status = process_.Wait(20000);
  // A time-out gives -1 and death by a signal a nonzero status, so both count as unclean.
  return status == 0;
}

bool SimTokenProcess::Kill() {
  running_ = false;
  bool killed = process_.Kill(SIGKILL);
  process_.Wait(20000);
  return killed;
}
