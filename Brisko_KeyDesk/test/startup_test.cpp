// The program's start when the module cannot be bound: it says what failed
// on standard error and ends with a failure status; a module that was
// initialised is finalized before the end.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "ipc_sandbox.h"
#include "module_tokens.h"
#include "program_run.h"

namespace {

// Runs the built program as a child process with a chosen module and environment, and judges it by
// its exit status and by what it wrote. The fake modules write a line when they are called, so the
// error output also tells how far the start came and in which order. This helper serves the runs
// that need no display and no tokens; the other tests call RunProgram themselves, because they
// need an offscreen window or the environment of prepared tokens.
ProgramResult Start(const std::string& module, const std::vector<std::string>& args = {}) {
  std::vector<std::string> argv = {KEYDESK_PROGRAM};
  argv.insert(argv.end(), args.begin(), args.end());
  // No display: the message goes to standard error only. The C locale
  // reads the English texts.
  return RunProgram(argv,
                    {{"VO_TEST_KEYDESK_MODULE", module},
                     {"DISPLAY", ""},
                     {"WAYLAND_DISPLAY", ""},
                     {"QT_QPA_PLATFORM", ""},
                     {"LANG", "C"},
                     {"LC_ALL", "C"},
                     {"LANGUAGE", ""}},
                    60000);
}

struct FailureCase {
  const char* what;
  std::string module;
  std::vector<std::string> said;  // in this order
  std::vector<std::string> unsaid;
};

TEST(StartupTest, EachBindingFailureSaysWhatFailedAndEndsWithAFailureStatus) {
  const std::string missing = std::string(KEYDESK_SCRATCH) + "/no-such-module.so";
  // The rows fail one step later each: loading, the first symbol, C_Initialize, the vendor table.
  // The texts in unsaid are steps that must not be reached: without C_GetFunctionList nothing is
  // initialised, and a C_Initialize that failed is not followed by C_Finalize.
  const std::vector<FailureCase> cases = {
      {"missing module",
       missing,
       {"Brisko_KeyDesk: Cannot load the PKCS#11 module " + missing + ": ",
        "No such file or directory"},
       {}},
      {"no C_GetFunctionList",
       FAKE_NO_FUNCTION_LIST,
       {std::string("The PKCS#11 module ") + FAKE_NO_FUNCTION_LIST + " has no C_GetFunctionList",
        "undefined symbol: C_GetFunctionList"},
       {"fake module: C_Initialize"}},
      {"C_Initialize fails",
       FAKE_INIT_FAILS,
       {"fake module: C_Initialize",
        std::string("C_Initialize of the PKCS#11 module ") + FAKE_INIT_FAILS +
            " failed: CKR_DEVICE_ERROR (0x00000030)"},
       {"fake module: C_Finalize"}},
      // Initialised, then finalized before the end.
      {"no E_GetAuxFunctionList",
       FAKE_NO_VENDOR_TABLE,
       {"fake module: C_Initialize", "fake module: C_Finalize",
        std::string("The PKCS#11 module ") + FAKE_NO_VENDOR_TABLE + " has no E_GetAuxFunctionList",
        "undefined symbol: E_GetAuxFunctionList"},
       {}},
  };
  for (const FailureCase& c : cases) {
    const ProgramResult result = Start(c.module);
    // -1 is ruled out before WIFEXITED takes the value apart as a wait status.
    ASSERT_NE(-1, result.status) << c.what;
    EXPECT_TRUE(WIFEXITED(result.status)) << c.what << ": " << result.errors;
    EXPECT_TRUE(result.Exited(1)) << c.what << ": " << result.errors;
    // Each search starts behind the previous match, which is what checks the order: C_Finalize
    // counts only after C_Initialize. A text that is not found leaves the position alone, so the
    // later ones are still looked for. The unsaid texts are searched for in the whole output.
    size_t from = 0;
    for (const std::string& text : c.said) {
      const size_t at = result.errors.find(text, from);
      EXPECT_NE(std::string::npos, at) << c.what << ": " << text << " in\n" << result.errors;
      if (at != std::string::npos) from = at + text.size();
    }
    for (const std::string& text : c.unsaid)
      EXPECT_EQ(std::string::npos, result.errors.find(text)) << c.what << ": " << result.errors;
  }
}

// The window shows, saying that it looks for USB Keys, while the module
// still starts: the module's start here waits for the window's first paint.
TEST(StartupTest, TheWindowShowsWhileTheModuleStarts) {
  // The program and the module both get this path, under two variables. The process id keeps test
  // runs at the same time apart, and the unlink clears what an earlier run with the same id may
  // have left.
  const std::string shown = std::string(KEYDESK_SCRATCH) + "/window-shown-" + std::to_string(getpid());
  unlink(shown.c_str());
  const ProgramResult result = RunProgram({KEYDESK_PROGRAM},
                                          {{"VO_TEST_KEYDESK_MODULE", FAKE_INIT_WAITS_FOR_WINDOW},
                                           {"VO_TEST_KEYDESK_WINDOW_SHOWN", shown},
                                           {"FAKE_WINDOW_SHOWN", shown},
                                           {"QT_QPA_PLATFORM", "offscreen"},
                                           {"LANG", "C"},
                                           {"LC_ALL", "C"},
                                           {"LANGUAGE", ""}},
                                          120000);
  unlink(shown.c_str());
  EXPECT_TRUE(result.Exited(1)) << result.errors;
  const std::string said = "fake module: the window showed while the module started: ";
  const size_t at = result.errors.find(said);
  // The search has to succeed before its position is used in the arithmetic below.
  ASSERT_NE(std::string::npos, at) << result.errors;
  // The rest of the line after the prefix. With the prefix of 57 characters at 100 and the line's
  // end at 200, the length is 200 - 100 - 57 = 43. Without a line end the length is huge and
  // substr stops at the end of the text.
  const std::string line = result.errors.substr(at + said.size(), result.errors.find('\n', at) - at - said.size());
  EXPECT_NE(std::string::npos, line.find("|USB Key Manager|Looking for USB Keys\xE2\x80\xA6")) << line;
  // How long the window took, for the log: a loaded machine may take longer.
  printf("first paint after %s\n", line.substr(0, line.find('|')).c_str());
  EXPECT_NE(std::string::npos, result.errors.find("C_Initialize of the PKCS#11 module")) << result.errors;
}

TEST(StartupTest, HelpAndVersionAnswerWithoutTheModuleAndABadOptionIsRefused) {
  const std::string missing = std::string(KEYDESK_SCRATCH) + "/no-such-module.so";
  const ProgramResult help = Start(missing, {"--help"});
  EXPECT_TRUE(help.Exited(0)) << help.errors;
  EXPECT_NE(std::string::npos, help.output.find("Usage:")) << help.output;
  EXPECT_NE(std::string::npos, help.output.find("--version")) << help.output;
  const ProgramResult version = Start(missing, {"--version"});
  EXPECT_TRUE(version.Exited(0)) << version.errors;
  EXPECT_NE(std::string::npos, version.output.find("Brisko_KeyDesk 1.0")) << version.output;
  const ProgramResult bad = Start(missing, {"--no-such-option"});
  EXPECT_TRUE(bad.Exited(1)) << bad.errors;
  EXPECT_NE(std::string::npos, bad.errors.find("no-such-option")) << bad.errors;
  // A missing module ends with status 1 as well, so the status alone does not show that the option
  // was refused. The absent load message shows that the options are read before the module is
  // loaded.
  EXPECT_EQ(std::string::npos, bad.errors.find("Cannot load")) << bad.errors;
}

TEST(StartupTest, WithoutAWindowSystemTheBoundModuleIsLetGoAndTheProgramSaysWhy) {
  IpcSandbox sandbox;
  ModuleTokens tokens(sandbox);
  std::map<std::string, std::string> changes = {{"VO_TEST_KEYDESK_MODULE", P11_TEST_MODULE},
                                                {"DISPLAY", ""},
                                                {"WAYLAND_DISPLAY", ""},
                                                {"QT_QPA_PLATFORM", ""},
                                                {"LANG", "C"},
                                                {"LC_ALL", "C"},
                                                {"LANGUAGE", ""}};
  // Splits at the first "=", so a value may hold more of them: "A=b=c" gives the name A and the
  // value "b=c". An entry of the same name as one above replaces it.
  for (const std::string& entry : tokens.Environment())
    changes[entry.substr(0, entry.find('='))] = entry.substr(entry.find('=') + 1);
  const ProgramResult result = RunProgram({KEYDESK_PROGRAM}, changes, 60000);
  EXPECT_TRUE(result.Exited(1)) << result.errors;
  EXPECT_NE(std::string::npos,
            result.errors.find("Brisko_KeyDesk: No display: set DISPLAY or WAYLAND_DISPLAY"))
      << result.errors;
  // Shows that the module was loaded and the missing display alone ended the start.
  EXPECT_EQ(std::string::npos, result.errors.find("Cannot load")) << result.errors;
}

}  // namespace
