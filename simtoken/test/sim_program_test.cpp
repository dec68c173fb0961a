// The simulated token program's command line: a bad argument is named on
// standard error with exit status 2 and nothing plugged in; --help goes to
// standard output with status 0.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "ipc_sandbox.h"
#include "peer_process.h"

namespace {

struct ProgramRun {
  int status = -1;
  std::vector<std::string> lines;  // standard output, or standard error for errorsOnly
};

// Runs the program with the arguments in the sandbox's bus directory.
ProgramRun RunProgram(const IpcSandbox& sandbox, const std::string& arguments, bool errorsOnly) {
  const std::string command = std::string("exec '") + SIMTOKEN_PATH + "' --bus '" +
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
