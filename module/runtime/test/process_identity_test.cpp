#include "process_identity.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "ipc_sandbox.h"
#include "other_user.h"
#include "peer_process.h"

namespace {

// Clock ticks since boot, as the start times count them.
uint64_t TicksSinceBoot() {
  double seconds = 0;
  std::ifstream("/proc/uptime") >> seconds;
  return static_cast<uint64_t>(seconds * static_cast<double>(sysconf(_SC_CLK_TCK)));
}

// The command name comes before the start time in /proc/PID/stat and may
// hold spaces and parentheses of its own.
TEST(ProcessIdentity, TheStartTimeIsReadWhateverTheCommandName) {
  IpcSandbox sandbox;
  const uint64_t own = ProcessStartTime(getpid());
  ASSERT_NE(own, 0u);
  for (const char* name : {"sleep", "a) b (c", ") ) 1 2 3"}) {
    SCOPED_TRACE(name);
    const std::string program = sandbox.Directory() + "/" + name;
    ASSERT_EQ(symlink("/bin/sleep", program.c_str()), 0);
    PeerProcess process;
    ASSERT_TRUE(process.Spawn(program, {"600"}, {}));
    const uint64_t before = TicksSinceBoot();
    const uint64_t start = ProcessStartTime(process.Pid());
    EXPECT_GE(start, own);
    EXPECT_LE(start, before + 1);
  }
  EXPECT_EQ(ProcessStartTime(0), 0u);
}

// Seen by another user, whose kill(pid, 0) is refused (EPERM), the process
// is the one recorded only when its start time says so.
TEST(ProcessIdentity, AProcessOfAnotherUserIsTheOneRecordedOnlyWithItsStartTime) {
  if (!OtherUser::Available()) GTEST_SKIP() << "only root can act as another user";
  PeerProcess process;
  ASSERT_TRUE(process.Spawn("/bin/sleep", {"600"}, {}));
  const uint32_t pid = static_cast<uint32_t>(process.Pid());
  const uint64_t start = ProcessStartTime(process.Pid());
  ASSERT_NE(start, 0u);
  EXPECT_TRUE(IsSameLiveProcess(pid, start));
  EXPECT_FALSE(IsSameLiveProcess(pid, start + 1));
  OtherUser other;
  struct Case {
    uint64_t start;
    int same;
  };
  for (const Case& c : {Case{start, 1}, Case{start + 1, 0}, Case{start - 1, 0}}) {
    SCOPED_TRACE(c.start);
    EXPECT_EQ(other.Run([&] {
                if (kill(process.Pid(), 0) == 0 || errno != EPERM) return 2;
                return IsSameLiveProcess(pid, c.start) ? 1 : 0;
              }),
              c.same);
  }
  ASSERT_TRUE(process.Kill(SIGKILL));
  process.Wait();
  EXPECT_FALSE(IsSameLiveProcess(pid, start));
}

// A process that must be this user's: one of another user is never it,
// though root may signal it and its start time matches.
TEST(ProcessIdentity, AProcessThatMustBeThisUsersIsNeverAnotherUsers) {
  if (!OtherUser::Available()) GTEST_SKIP() << "only root can act as another user";
  PeerProcess own;
  ASSERT_TRUE(own.Spawn("/bin/sleep", {"600"}, {}));
  const uint64_t ownStart = ProcessStartTime(own.Pid());
  ASSERT_NE(ownStart, 0u);
  EXPECT_TRUE(IsThisUsersLiveProcess(static_cast<uint32_t>(own.Pid()), ownStart));
  EXPECT_FALSE(IsThisUsersLiveProcess(static_cast<uint32_t>(own.Pid()), ownStart + 1));

  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t other = fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    close(ready[0]);
    if (setgid(OtherUser::kId) != 0 || setuid(OtherUser::kId) != 0) _exit(1);
    (void)!write(ready[1], "x", 1);
    for (;;) pause();
  }
  close(ready[1]);
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);
  const uint64_t otherStart = ProcessStartTime(other);
  EXPECT_NE(otherStart, 0u);
  EXPECT_TRUE(IsSameLiveProcess(static_cast<uint32_t>(other), otherStart));
  EXPECT_FALSE(IsThisUsersLiveProcess(static_cast<uint32_t>(other), otherStart));
  EXPECT_FALSE(IsThisUsersLiveProcess(static_cast<uint32_t>(other), 0));
  // Seen by that user, this user's process is not its own either.
  OtherUser user;
  EXPECT_EQ(user.Run([&] {
              return IsThisUsersLiveProcess(static_cast<uint32_t>(own.Pid()), ownStart) ? 1 : 0;
            }),
            0);
  kill(other, SIGKILL);
  waitpid(other, nullptr, 0);
}

}  // namespace
