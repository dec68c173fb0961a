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
#include "other_user.h"
#include "peer_process.h"
#include "sim_token_process.h"

namespace {

struct ProgramRun {
  int status = -1;
  std::vector<std::string> lines;  // standard output, or standard error for errorsOnly
};

// Runs the program with the arguments in the sandbox's bus directory,
// after the shell commands given.
ProgramRun RunProgram(const IpcSandbox& sandbox, const std::string& arguments, bool errorsOnly,
                      const std::string& first = "") {
  // The program's path as an argument of its own: the build tree's path
  // may hold any character.
  const std::string command = first + "exec \"$0\" --bus '" + sandbox.Directory() + "/bus' " +
                              arguments + (errorsOnly ? " 2>&1 >/dev/null" : " 2>/dev/null");
  PeerProcess process;
  ProgramRun run;
  if (!process.Spawn("/bin/sh", {"-c", command, SIMTOKEN_PATH}, {})) return run;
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
        BadArguments{"--no-control plug", "unexpected argument 'plug'"},
        BadArguments{"--bus relative/bus",
                     "the bus directory relative/bus is a relative path; name it by its absolute "
                     "path"}),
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
  const std::string file = sandbox.Directory() + "/file";
  std::ofstream(file) << "not a directory\n";
  ASSERT_EQ(0, chmod(file.c_str(), 0600));
  const std::string uid = std::to_string(static_cast<unsigned long>(geteuid()));
  const std::string othersMay =
      ", not this user's alone (others could read or replace the PINs and keys in the state "
      "file); use a directory of this user's with mode 0700";
  const struct {
    std::string arguments;
    std::string message;
  } cases[] = {
      {"--state '" + open + "/token.state'", "refused the state file's directory " + open +
                                                 ": a directory of uid " + uid + ", mode 0755" +
                                                 othersMay},
      {"--state '" + readable + "'",
       "refused the state file " + readable + ": a file of uid " + uid +
           ", mode 0644, not this user's alone (others could read or replace the PINs "
           "and keys in the state file); it must be a file of this user's with mode "
           "0600"},
      // The bus directory holds the state file by default, and is named as
      // what it is.
      {"--bus '" + open + "'",
       "refused the bus directory " + open + ": a directory of uid " + uid + ", mode 0755" +
           othersMay},
      {"--bus '" + open + "/' --state '" + open + "/token.state'",
       "refused the bus directory " + open + ": a directory of uid " + uid + ", mode 0755" +
           othersMay},
      {"--bus '" + file + "'", "refused the bus directory " + file + ": a file of uid " + uid +
                                   ", mode 0600, not a directory; use a directory of this "
                                   "user's with mode 0700"},
  };
  for (const auto& c : cases) {
    const ProgramRun run = RunProgram(sandbox, c.arguments + " </dev/null", true);
    ASSERT_TRUE(WIFEXITED(run.status)) << run.status;
    EXPECT_EQ(1, WEXITSTATUS(run.status)) << c.arguments;
    EXPECT_EQ(std::vector<std::string>({"vo_simtoken: " + c.message}), run.lines) << c.arguments;
  }
  EXPECT_EQ(-1, access((open + "/token.state").c_str(), F_OK));
  EXPECT_EQ(-1, access((open + "/14100000.state").c_str(), F_OK));
  EXPECT_EQ("not a directory\n", ReadFileText(file));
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

// A bus directory of the user's alone that the token still cannot plug
// into is named with the cause, and with no mkdir it does not need: one
// on a read-only file system, one the user may not write in.
TEST(SimProgramTest, APrivateBusDirectoryItCannotPlugIntoIsNamedWithTheCause) {
  if (geteuid() != 0) GTEST_SKIP() << "only root mounts a file system and acts as another user";
  IpcSandbox sandbox;
  const std::string mounted = sandbox.Directory() + "/read-only";
  ASSERT_EQ(0, mkdir(mounted.c_str(), 0700));
  const std::string errors = sandbox.Directory() + "/errors";
  {
    // A file system of its own, in a mount namespace of its own that ends
    // with the program.
    PeerProcess process;
    process.ErrorsToFile(errors);
    ASSERT_TRUE(process.Spawn(
        "/usr/bin/unshare",
        {"--mount", "/bin/sh", "-c",
         "mount -t tmpfs tmpfs \"$1\" && mkdir -m 700 \"$1/bus\" && mount -o remount,ro \"$1\" && "
         "exec \"$0\" --bus \"$1/bus\" --state \"$2\" --fresh initialised --no-control </dev/null",
         SIMTOKEN_PATH, mounted, sandbox.Directory() + "/token.state"},
        {}));
    const int status = process.Wait(20000);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(1, WEXITSTATUS(status));
    EXPECT_EQ("vo_simtoken: cannot plug into the bus directory " + mounted +
                  "/bus: Read-only file system; name a bus directory on a file system that can "
                  "be written\n",
              ReadFileText(errors));
  }
  {
    // The user's own directories: the bus directory read-only to the user,
    // the state file in another.
    OtherUser user;
    const std::string bus = user.Directory() + "/bus";
    const std::string own = user.Directory() + "/own";
    ASSERT_EQ(0, user.Run([&] {
      return mkdir(bus.c_str(), 0500) == 0 && mkdir(own.c_str(), 0700) == 0 ? 0 : 1;
    }));
    PeerProcess process;
    process.ErrorsToFile(errors);
    ASSERT_TRUE(user.Spawn(&process, SIMTOKEN_PATH,
                           {"--bus", bus, "--state", own + "/token.state", "--fresh", "initialised",
                            "--no-control"},
                           {}));
    const int status = process.Wait(20000);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(1, WEXITSTATUS(status));
    EXPECT_EQ("vo_simtoken: cannot plug into the bus directory " + bus +
                  ": Permission denied; let this user write in it with chmod 700 " + bus + "\n",
              ReadFileText(errors));
  }
}

// A state file that holds no whole state (cut short, or what a program
// stopped between the saves of one change left) stops the program, which
// names the file, the line and how to start over; --fresh does not
// overwrite it.
TEST(SimProgramTest, AStateThatIsNotWholeIsRefusedWithWhatToDo) {
  IpcSandbox sandbox;
  const std::string path = sandbox.Directory() + "/token.state";
  const std::string serial = "hardware-serial 0102030405060708\n";
  const std::string files = "file-2001 00\nfile-a001 00\nfile-a002 00\nfile-a003 00\n";
  std::string key;
  for (const char* part : {"modulus", "prime1", "prime2", "private-exponent", "public-exponent"})
    key += std::string("key-03-") + part + " 01\n";
  const std::string application = "application 01\n" + files + serial;
  const std::string notWhole = "vo_simtoken: the state file " + path + " is not whole: ";
  const struct {
    std::string text;
    std::string cause;  // empty: a whole state, the token runs
  } cases[] = {
      {"", "it is empty"},
      {serial.substr(0, 20), "line 1 is cut short"},
      {"entries 00000002\n" + serial, "line 1 counts 2 entries, it holds 1"},
      {"file-2001 00\nfile-a001 00\n" + serial,
       "line 1 'file-2001' is there but not 'application'"},
      {serial + "user-pin 31\n", "line 2 'user-pin' is there but not 'application'"},
      {application, "line 1 'application' is there but not 'user-pin'"},
      {"application 01\n" + serial + "user-pin 31\n",
       "line 1 'application' is there but not 'file-a001'"},
      {application + key.substr(0, key.rfind("key-03-public")) + "user-pin 31\n",
       "line 7 'key-03-modulus' is there but not 'key-03-public-exponent'"},
      {serial + key, "line 2 'key-03-modulus' is there but not 'application'"},
      {"file-a001 00\n", "there is no line 'hardware-serial' of 8 bytes"},
      {serial, ""},
      {application + key + "user-pin 31\n", ""},
  };
  for (const auto& c : cases) {
    for (const char* fresh : {"", "--fresh initialised "}) {
      {
        std::ofstream out(path, std::ios::trunc);
        out << c.text;
      }
      ASSERT_EQ(0, chmod(path.c_str(), 0600));
      // A token that runs ends at the end of its input.
      const ProgramRun run =
          RunProgram(sandbox, std::string(fresh) + "--state '" + path + "' </dev/null", true);
      SCOPED_TRACE(c.text + fresh);
      ASSERT_TRUE(WIFEXITED(run.status)) << run.status;
      EXPECT_EQ(c.text, ReadFileText(path));
      if (c.cause.empty()) {
        EXPECT_EQ(0, WEXITSTATUS(run.status));
        EXPECT_TRUE(run.lines.empty()) << run.lines[0];
        continue;
      }
      EXPECT_EQ(1, WEXITSTATUS(run.status));
      const std::string what =
          *fresh != '\0' ? "; --fresh initialised makes a token only where there is no state "
                           "file and will not overwrite it"
                         : "; it was left as it is";
      EXPECT_EQ(std::vector<std::string>(
                    {notWhole + c.cause +
                     " (a program stopped while writing it, or it was cut short)" + what +
                     ". To start over with a new token, remove the file (its PINs and keys go "
                     "with it) and start vo_simtoken again"}),
                run.lines);
      // Nothing was plugged in.
      EXPECT_EQ(-1, access((sandbox.Directory() + "/bus/14100000.sock").c_str(), F_OK));
    }
  }
}

// A change the token cannot save is named on standard error as it fails.
TEST(SimProgramTest, AFailedSaveIsPrinted) {
  IpcSandbox sandbox;
  const std::string directory = sandbox.Directory() + "/own";
  ASSERT_EQ(0, mkdir(directory.c_str(), 0700));
  const std::string errors = sandbox.Directory() + "/errors";
  SimTokenProcess token;
  token.Process().ErrorsToFile(errors);
  ASSERT_TRUE(token.Start(SIMTOKEN_PATH, sandbox, SimTokenProcess::UniqueLocationId(),
                          {"--state", directory + "/token.state", "--fresh", "initialised"}));
  EXPECT_EQ("", ReadFileText(errors));
  ASSERT_EQ(0, chmod(directory.c_str(), 0750));
  EXPECT_EQ("err not saved", token.Control("pin expire"));
  const std::string uid = std::to_string(static_cast<unsigned long>(geteuid()));
  EXPECT_EQ("vo_simtoken: could not save the token's state: refused the state file's directory " +
                directory + ": a directory of uid " + uid + ", mode 0750, not this user's alone "
                "(others could read or replace the PINs and keys in the state file); use a "
                "directory of this user's with mode 0700\n",
            ReadFileText(errors));
  ASSERT_EQ(0, chmod(directory.c_str(), 0700));
  EXPECT_EQ("ok", token.Control("pin expire"));
  EXPECT_TRUE(token.Stop());
}

// A second program at the place of a token that runs stops before it
// reads the state file or removes what looks like a save's temporary
// file: the token that runs may be saving.
TEST(SimProgramTest, ASecondTokenAtAPlaceInUseLeavesTheStateAlone) {
  IpcSandbox sandbox;
  const std::string directory = sandbox.Directory() + "/own";
  ASSERT_EQ(0, mkdir(directory.c_str(), 0700));
  const std::string path = directory + "/token.state";
  SimTokenProcess token;
  ASSERT_TRUE(token.Start(SIMTOKEN_PATH, sandbox, SimTokenProcess::UniqueLocationId(),
                          {"--state", path, "--fresh", "initialised"}));
  const std::string saving = directory + "/.token.state.0123456789abcdef";
  std::ofstream(saving) << "entries 00000000\n";
  ASSERT_EQ(0, chmod(saving.c_str(), 0600));
  const std::string before = ReadFileText(path);
  const ProgramRun run = RunProgram(
      sandbox, "--location " + token.LocationText() + " --state '" + path + "' </dev/null", true);
  ASSERT_TRUE(WIFEXITED(run.status)) << run.status;
  EXPECT_EQ(1, WEXITSTATUS(run.status));
  EXPECT_EQ(std::vector<std::string>({"vo_simtoken: " + sandbox.Directory() + "/bus/" +
                                      token.LocationText() + ".sock is already plugged in"}),
            run.lines);
  EXPECT_EQ("entries 00000000\n", ReadFileText(saving));
  EXPECT_EQ(before, ReadFileText(path));
  EXPECT_EQ("ok", token.Control("pin expire"));
  EXPECT_TRUE(token.Stop());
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
