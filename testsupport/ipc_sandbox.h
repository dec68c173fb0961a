// A private IPC namespace for one test: its own IPC prefix, its own scratch
// directory (which stands for the user's directory: it holds the notify
// channel's and the helper application's FIFOs and the secret of the
// System V keys), and a log of every System V object created under it (by
// this process or by its peers), which the sandbox removes when it goes
// away.
#ifndef VO_TESTSUPPORT_IPC_SANDBOX_H
#define VO_TESTSUPPORT_IPC_SANDBOX_H

#include <string>
#include <utility>
#include <vector>

class IpcSandbox {
 public:
  IpcSandbox();
  ~IpcSandbox();
  IpcSandbox(const IpcSandbox&) = delete;
  IpcSandbox& operator=(const IpcSandbox&) = delete;

  const std::string& Prefix() const { return prefix_; }
  const std::string& Directory() const { return directory_; }
  const std::string& CreationLog() const { return log_; }

  // Environment entries ("NAME=value") that put a peer into this sandbox.
  std::vector<std::string> PeerEnvironment() const;

  // Removes every logged object that still exists; answers how many.
  int RemoveCreatedObjects();

 private:
  std::string previousPrefix_;
  std::string prefix_;
  std::string directory_;
  std::string log_;
};

// Applies a sandbox handed down through the environment (in a peer program),
// and a shorter lock wait bound when VO_TEST_LOCK_WAIT_MS gives one.
void JoinSandboxFromEnvironment();

// Removes a directory tree (scratch directories of tests only).
void RemoveTree(const std::string& path);

// A file's whole contents; empty when it cannot be read.
std::string ReadFileText(const std::string& path);

#endif
