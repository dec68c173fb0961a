// A process that exits while its threads still use the runtime's
// process-wide objects, as a host exits with the module's monitor and
// listener at work: nothing they use is destroyed under them.
#include <gtest/gtest.h>

#include "ipc_names.h"
#include "ipc_sandbox.h"
#include "peer_process.h"
#include "share_memory.h"

namespace {

// A lock, the segment or a name destroyed under a thread is a crash or a
// sanitizer's report at exit, and so an exit status other than 0.
TEST(ProcessExitTest, ThreadsUsingTheSegmentLocksAndNamesDoNotBreakTheExit) {
  IpcSandbox sandbox;
  CShareMemory table;
  ASSERT_EQ(IPC_OK, table.Create(SlotManagerBlockName(), 4096));
  for (int round = 0; round < 3; ++round) {
    PeerProcess peer;
    ASSERT_TRUE(peer.Spawn(RUNTIME_PEER_PATH, {}, sandbox.PeerEnvironment()));
    ASSERT_EQ("ok", peer.Command("busy 4", 30000));
    ASSERT_TRUE(peer.Send("exit"));
    EXPECT_EQ(0, peer.Wait(20000)) << "round " << round;
  }
}

}  // namespace
