// The simulated token program's command line: a bad argument is named on
// standard error with exit status 2 and nothing plugged in; --help goes to
// standard output with status 0. A state file that is not its user's
// alone is named likewise, with status 1.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <string>
#include <vector>

#include "ipc_sandbox.h"
#include "peer_process.h"

namespace {

struct ProgramRun {
  int status = -1;
  std::vector<std::string> lines;  // standard output, or standard error for errorsOnly
};

// Runs the program with the arguments in the sandbox's bus directory,
// after the shell commands given.
ProgramRun RunProgram(const IpcSandbox& sandbox, const std::string& arguments, bool errorsOnly,
                      const std::string& first = "") {
  const std::string command = first + "exec '" + SIMTOKEN_PATH + "' --bus '" +
                              sandbox.Directory() + "/bus' " + arguments +
                              (errorsOnly ? " 2>&1 >/dev/null" : " 2>/dev/null");
  PeerProcess process;
  ProgramRun run;
  if (!process.Spawn("/bin/sh", {"-c", command}, {})) return run;
  std::string line;
  while (process.ReadLine(&line, 20000)) run.lines.push_back(line);
  run.status = process.Wait(20000);
  return run;
}

struct BadArguments {
  const char* arguments;
  const char* message;
};

void PrintTo(const BadArguments& bad, std::ostream* out) { *out << bad.arguments; }

class SimProgramArgumentsTest : public ::testing::TestWithParam<BadArguments> {
 protected:
  IpcSandbox sandbox_;
};

TEST_P(SimProgramArgumentsTest, ABadArgumentIsNamed) {
  const ProgramRun run = RunProgram(sandbox_, GetParam().arguments, true);
  ASSERT_TRUE(WIFEXITED(run.status)) << run.status;
  EXPECT_EQ(2, WEXITSTATUS(run.status));
  ASSERT_GE(run.lines.size(), 2u);
  EXPECT_EQ(std::string("vo_simtoken: ") + GetParam().message, run.lines[0]);
  EXPECT_EQ(0u, run.lines[1].find("usage: vo_simtoken")) << run.lines[1];
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, SimProgramArgumentsTest,
    ::testing::Values(
        BadArguments{"--fresh formatted", "--fresh: 'formatted' is none of blank, initialised, factory"},
        BadArguments{"--location 1410", "--location: '1410' is not eight hexadecimal digits"},
        BadArguments{"--location 1410000g", "--location: '1410000g' is not eight hexadecimal digits"},
        BadArguments{"--app-version 2", "--app-version: '2' is not M.m with both parts 0 to 15"},
        BadArguments{"--button-timeout 3601",
                     "--button-timeout: '3601' is not a number of seconds from 1 to 3600"},
        BadArguments{"--button-timeout 5s",
                     "--button-timeout: '5s' is not a number of seconds from 1 to 3600"},
        BadArguments{"--state", "--state: the option needs a value"},
        BadArguments{"--no-control=1", "--no-control=1: the option takes no value"},
        BadArguments{"--pres-at-once", "unknown option --pres-at-once"},
        BadArguments{"--no-control plug", "unexpected argument 'plug'"}),
    [](const ::testing::TestParamInfo<BadArguments>& info) {
      return "Case" + std::to_string(info.index);
    });

// Its state file made new by the program, with the widest umask there is
// and no bus directory yet: the user's alone, as is the bus directory that
// holds it by default.
TEST(SimProgramTest, AFreshStateFileIsTheUsersAlone) {
  IpcSandbox sandbox;
  const ProgramRun run =
      RunProgram(sandbox, "--location 0a0b0c0d --fresh initialised </dev/null", false, "umask 0; ");
  ASSERT_TRUE(WIFEXITED(run.status)) << run.status;
  EXPECT_EQ(0, WEXITSTATUS(run.status));
  EXPECT_EQ(std::vector<std::string>({"ready 0a0b0c0d"}), run.lines);
  for (const char* name : {"/bus", "/bus/0a0b0c0d.state"}) {
    struct stat info;
    ASSERT_EQ(0, lstat((sandbox.Directory() + name).c_str(), &info)) << name;
    EXPECT_EQ(geteuid(), info.st_uid) << name;
    EXPECT_EQ(0u, info.st_mode & 077) << name;
  }
}

TEST(SimProgramTest, AStateFileOthersMayUseIsNamedAndNothingIsPluggedIn) {
  IpcSandbox sandbox;
  const std::string open = sandbox.Directory() + "/open";
  ASSERT_EQ(0, mkdir(open.c_str(), 0700));
  ASSERT_EQ(0, chmod(open.c_str(), 0755));
  const std::string readable = sandbox.Directory() + "/readable.state";
  std::ofstream(readable) << "hardware-serial 0102030405060708\n";
  ASSERT_EQ(0, chmod(readable.c_str(), 0644));
  const std::string uid = std::to_string(static_cast<unsigned long>(geteuid()));
  const struct {
    std::string state;
    std::string message;
  } cases[] = {
      {open + "/token.state", "refused the state file's directory " + open +
                                  ": a directory of uid " + uid + ", mode 0755, not this user's "
                                  "alone (others could read or replace the PINs and keys in the "
                                  "state file); use a directory of this user's with mode 0700"},
      {readable, "refused the state file " + readable + ": a file of uid " + uid +
                     ", mode 0644, not this user's alone (others could read or replace the PINs "
                     "and keys in the state file); it must be a file of this user's with mode "
                     "0600"},
  };
  for (const auto& c : cases) {
    const ProgramRun run = RunProgram(sandbox, "--state '" + c.state + "' </dev/null", true);
    ASSERT_TRUE(WIFEXITED(run.status)) << run.status;
    EXPECT_EQ(1, WEXITSTATUS(run.status));
    EXPECT_EQ(std::vector<std::string>({"vo_simtoken: " + c.message}), run.lines);
  }
  EXPECT_EQ(-1, access((open + "/token.state").c_str(), F_OK));
  EXPECT_EQ("hardware-serial 0102030405060708\n", ReadFileText(readable));
  // Nothing was plugged in.
  EXPECT_EQ(-1, access((sandbox.Directory() + "/bus/14100000.sock").c_str(), F_OK));
}

// A bus directory it cannot plug into (here: its parent is missing, so
// that it cannot be made) is named with the cause and what to do.
TEST(SimProgramTest, ABusDirectoryItCannotPlugIntoIsNamed) {
  IpcSandbox sandbox;
  const std::string bus = sandbox.Directory() + "/missing/bus";
  const ProgramRun run = RunProgram(sandbox,
                                    "--bus '" + bus + "' --state '" + sandbox.Directory() +
                                        "/token.state' --fresh initialised </dev/null",
                                    true);
  ASSERT_TRUE(WIFEXITED(run.status)) << run.status;
  EXPECT_EQ(1, WEXITSTATUS(run.status));
  EXPECT_EQ(std::vector<std::string>({"vo_simtoken: cannot plug into the bus directory " + bus +
                                      ": No such file or directory; it must be a directory of "
                                      "this user's alone, made with mkdir -m 700"}),
            run.lines);
}

TEST(SimProgramTest, HelpGoesToStandardOutput) {
  IpcSandbox sandbox;
  const ProgramRun run = RunProgram(sandbox, "--help", false);
  ASSERT_TRUE(WIFEXITED(run.status)) << run.status;
  EXPECT_EQ(0, WEXITSTATUS(run.status));
  ASSERT_FALSE(run.lines.empty());
  EXPECT_EQ(0u, run.lines[0].find("usage: vo_simtoken")) << run.lines[0];
  std::string all;
  for (const std::string& line : run.lines) all += line + "\n";
  EXPECT_NE(std::string::npos, all.find("--fresh KIND")) << all;
  EXPECT_NE(std::string::npos, all.find("factory")) << all;
}

}  // namespace
