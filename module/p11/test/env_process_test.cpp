// The library's start and end in a process of its own: C_Initialize and
// C_Finalize, their arguments and count, the start made once for many
// threads, and the wake-up of every waiting thread at the end.
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include "ipc_names.h"
#include "p11_env.h"
#include "process_fixture.h"

namespace {

using EnvProcessTest = ProcessTest;

TEST_F(EnvProcessTest, SimultaneousFirstCallsStartTheEnvironmentOnce) {
  PeerProcess& process = StartProcess(false);
  EXPECT_EQ("ok 1 7", process.Command("first-calls 8", 30000));
  EXPECT_EQ("ok 1", process.Command("processes"));
  EXPECT_EQ("ok 0 1", process.Command("slots 0"));
}

TEST_F(EnvProcessTest, InitialiseArgumentsAreCheckedOnEveryCall) {
  PeerProcess& process = StartProcess(false);
  struct Step {
    const char* command;
    const char* reply;
  };
  const Step steps[] = {
      {"init reserved", "ok 7"},
      {"init flags4", "ok 7"},
      {"init two-callbacks", "ok 7"},
      {"finalize", "ok 400"},  // nothing was counted
      {"init flags6", "ok 0"},
      {"init four-callbacks-os", "ok 401"},
      {"finalize", "ok 0"},
      {"finalize", "ok 0"},
      {"finalize", "ok 400"},
      {"init four-callbacks", "ok 0"},
      {"finalize", "ok 0"},
      // A check that passed before says nothing about this call.
      {"init reserved", "ok 7"},
      {"finalize", "ok 400"},
      {"init", "ok 0"},
      {"init reserved", "ok 7"},
      {"finalize", "ok 0"},
      {"finalize", "ok 400"},
  };
  for (const Step& step : steps)
    EXPECT_EQ(step.reply, process.Command(step.command, 30000)) << step.command;
}

TEST_F(EnvProcessTest, EachInitialiseNeedsItsFinalize) {
  PeerProcess& process = StartProcess();
  EXPECT_EQ("ok 401", process.Command("init"));
  EXPECT_EQ("ok 0", process.Command("finalize"));
  EXPECT_EQ("ok 0 1", process.Command("slots 0"));
  // Still initialised: both waits work, and C_Initialize still counts.
  EXPECT_EQ("ok 8 0", process.Command("poll"));
  EXPECT_EQ("ok 8 0 0 0", process.Command("poll-ex"));
  EXPECT_EQ("ok 401", process.Command("init"));
  EXPECT_EQ("ok 0", process.Command("finalize"));
  EXPECT_EQ("ok 0", process.Command("finalize"));
  EXPECT_EQ("ok 400", process.Command("slots 0"));
  EXPECT_EQ("ok 400 0", process.Command("poll"));
  EXPECT_EQ("ok 400", process.Command("finalize"));
}

TEST_F(EnvProcessTest, FinalizeWakesEveryThreadInEitherWait) {
  PeerProcess& process = StartProcess();
  ASSERT_EQ("ok", process.Command("waiters 1 slot"));
  ASSERT_EQ("ok", process.Command("waiters 2 vendor"));
  ASSERT_EQ("ok", process.Command("blocked 3 20000", 30000));
  EXPECT_EQ("ok 0", process.Command("finalize"));
  EXPECT_EQ("ok 400 400 400", process.Command("results 3 20000", 30000));
  // After a new start the waits work again.
  EXPECT_EQ("ok 0", process.Command("init"));
  EXPECT_EQ("ok 8 0", process.Command("poll"));
  EXPECT_EQ("ok 8 0 0 0", process.Command("poll-ex"));
}

// A segment under the shared segment's key that is not ours to trust makes
// the first start fail; once it is gone the next call starts the rest.
TEST_F(EnvProcessTest, AStartThatFailedIsCompletedByTheNextCall) {
  const int32_t key = IpcKeyForObject(SegmentNameOf(ShareSegmentName()));
  const int obstacle = shmget(key, 4096, IPC_CREAT | IPC_EXCL | 0644);
  ASSERT_NE(-1, obstacle);
  PeerProcess& process = StartProcess(false);
  EXPECT_EQ("ok 5", process.Command("init", 30000));
  ASSERT_EQ(0, shmctl(obstacle, IPC_RMID, nullptr));
  EXPECT_EQ("ok 0", process.Command("init", 30000));
  EXPECT_EQ("ok 1", process.Command("processes"));
  EXPECT_EQ("ok 0 1", process.Command("slots 0"));
}

// With the system's table of shared memory segments full the start fails,
// and the log says so and names the limit to raise. The process runs in
// an IPC namespace of its own whose table holds no segment at all.
TEST_F(EnvProcessTest, AFullTableOfSegmentsIsNamedWithTheLimitToRaise) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can make an IPC namespace and set its limits";
  const std::string log = sandbox_.Directory() + "/full-table.log";
  std::vector<std::string> environment = sandbox_.PeerEnvironment();
  environment.push_back("VO_SIMBUS_DIR=" + SimTokenProcess::BusDirectory(sandbox_));
  environment.push_back("VO_PANELKIT_WINDOWS=" + sandbox_.Directory() + "/no-window-program");
  PeerProcess process;
  process.ErrorsToFile(log);
  ASSERT_TRUE(process.Spawn("/usr/bin/unshare",
                            {"unshare", "--ipc", "/bin/sh", "-c",
                             "echo 0 >/proc/sys/kernel/shmmni && exec \"$0\"",
                             P11_CLIENT_PEER_PATH},
                            environment));
  EXPECT_EQ("ok " + std::to_string(CKR_GENERAL_ERROR), process.Command("init", 30000));
  EXPECT_EQ("ok", process.Command("exit"));
  EXPECT_EQ(0, process.Wait(20000));
  const std::string logged = ReadFileText(log);
  EXPECT_NE(std::string::npos,
            logged.find("could not make a shared memory segment: the system's table of shared "
                        "memory segments is full (0 segments, the limit kernel.shmmni); raise "
                        "kernel.shmmni"))
      << logged;
}

// Refused before the environment is reached: nothing starts in this
// process.
TEST(LibraryCallTest, BadArgumentsOfTheWaitsAndTheEndAreRefused) {
  CK_SLOT_ID slot = 0;
  CK_ULONG event = 0, parameter = 0;
  EXPECT_EQ(CKR_ARGUMENTS_BAD, P11WaitForSlotEvent(2, &slot, nullptr));
  EXPECT_EQ(CKR_ARGUMENTS_BAD, P11WaitForSlotEvent(0, nullptr, nullptr));
  EXPECT_EQ(CKR_ARGUMENTS_BAD, P11WaitForSlotEvent(CKF_DONT_BLOCK, &slot, &slot));
  EXPECT_EQ(CKR_ARGUMENTS_BAD, P11WaitForSlotEventEx(3, &slot, &event, &parameter, nullptr));
  EXPECT_EQ(CKR_ARGUMENTS_BAD, P11WaitForSlotEventEx(0, &slot, nullptr, &parameter, nullptr));
  EXPECT_EQ(CKR_ARGUMENTS_BAD, P11WaitForSlotEventEx(0, &slot, &event, nullptr, nullptr));
  EXPECT_EQ(CKR_ARGUMENTS_BAD, P11Finalize(&slot));
}

}  // namespace
