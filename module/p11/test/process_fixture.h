// Processes that load the module, each started as a peer program in the
// test's IPC namespace, and simulated tokens on the test's own bus.
#ifndef VO_P11_TEST_PROCESS_FIXTURE_H
#define VO_P11_TEST_PROCESS_FIXTURE_H

#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include "ipc_sandbox.h"
#include "peer_process.h"
#include "sim_token_process.h"
#include "token_image.h"

class ProcessTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Each process ends cleanly, its environment torn down at exit.
    for (auto& peer : peers_) {
      peer->Command("exit");
      EXPECT_EQ(0, peer->Wait(20000));
    }
    tokens_.clear();
  }

  // A process that loaded the module and started it with C_Initialize;
  // extra: more "NAME=value" entries for its environment.
  PeerProcess& StartProcess(bool initialise = true, const char* program = P11_PEER_PATH,
                            const std::vector<std::string>& extra = {}) {
    peers_.emplace_back(new PeerProcess);
    PeerProcess& peer = *peers_.back();
    std::vector<std::string> environment = sandbox_.PeerEnvironment();
    environment.push_back("VO_SIMBUS_DIR=" + SimTokenProcess::BusDirectory(sandbox_));
    // The dialog framework starts this window program, never an installed one.
    environment.push_back("VO_PANELKIT_WINDOWS=" +
                          (windowProgram_.empty() ? sandbox_.Directory() + "/no-window-program"
                                                  : windowProgram_));
    environment.insert(environment.end(), extraEnvironment_.begin(), extraEnvironment_.end());
    environment.insert(environment.end(), extra.begin(), extra.end());
    if (!errorsFile_.empty()) peer.ErrorsToFile(errorsFile_);
    EXPECT_TRUE(peer.Spawn(program, {program}, environment));
    if (initialise) {
      EXPECT_EQ("ok 0", peer.Command("init", 30000));
    }
    return peer;
  }

  // Ends a process as a crash would; it is no longer asked to exit.
  void KillProcess(PeerProcess& peer) {
    ASSERT_TRUE(peer.Kill(SIGKILL));
    peer.Wait();
    Forget(peer);
  }

  // Ends a process cleanly before the others.
  void EndProcess(PeerProcess& peer) {
    EXPECT_EQ("ok", peer.Command("exit"));
    EXPECT_EQ(0, peer.Wait(20000));
    Forget(peer);
  }

  // A token formatted as the module formats it, plugged in.
  SimTokenProcess& PlugToken() {
    tokens_.emplace_back(new SimTokenProcess);
    SimTokenProcess& token = *tokens_.back();
    const uint32_t location = SimTokenProcess::UniqueLocationId();
    const std::string state =
        sandbox_.Directory() + "/token-" + std::to_string(location) + ".state";
    EXPECT_TRUE(WriteSimTokenState(state, FormattedImage()));
    EXPECT_TRUE(token.Start(SIMTOKEN_PATH, sandbox_, location, {"--state", state}));
    return token;
  }

  void Forget(PeerProcess& peer) {
    for (auto it = peers_.begin(); it != peers_.end(); ++it) {
      if (it->get() == &peer) {
        peers_.erase(it);
        break;
      }
    }
  }

  IpcSandbox sandbox_;
  // For the processes started from now on.
  std::string windowProgram_;
  std::vector<std::string> extraEnvironment_;
  // Where the standard error of the processes started from now on goes;
  // empty: the test's own.
  std::string errorsFile_;
  std::vector<std::unique_ptr<PeerProcess>> peers_;
  std::vector<std::unique_ptr<SimTokenProcess>> tokens_;
};

#endif
