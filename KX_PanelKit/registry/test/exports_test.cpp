// The shared library as its callers see it: exactly the eight functions leave
// it, and they reach one registry, callbacks included.
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "ext_ui.h"
#include "scripted_windows_fixture.h"

namespace {

std::set<std::string> ExportedFunctions(const std::string& library) {
  std::set<std::string> names;
  FILE* listing = popen(("nm -D --defined-only '" + library + "'").c_str(), "r");
  if (listing == nullptr) return names;
  char line[512];
  while (fgets(line, sizeof line, listing) != nullptr) {
    char address[64], type[8], name[400];
    if (sscanf(line, "%63s %7s %399s", address, type, name) == 3) names.insert(name);
  }
  pclose(listing);
  return names;
}

TEST(PanelExportsTest, ExactlyTheEightFunctionsLeaveTheLibrary) {
  EXPECT_EQ(ExportedFunctions(PANELKIT_LIBRARY),
            (std::set<std::string>{"FrmAlert", "FrmChangeUPin", "FrmCloseWindow", "FrmPressConfirm",
                                   "FrmSetPin", "FrmTransInfo", "FrmVerifyPin",
                                   "FrmWaitControll"}));
}

class ExportsThroughScriptedWindowsTest : public ScriptedWindowsTest {
 protected:
  ExportsThroughScriptedWindowsTest() { setenv("VO_PANELKIT_WINDOWS", SCRIPTED_WINDOWS, 1); }
};

TEST_F(ExportsThroughScriptedWindowsTest, CallbacksReachTheDialogThroughTheExports) {
  CallerScript caller;
  int tries = 0;
  caller.onPin = [&] {
    if (++tries == 1)
      FrmAlert(3, 2, 2);
    else
      FrmCloseWindow(3);
  };
  auto verify =
      Async([&] { return FrmVerifyPin(3, 2052, &CallerScript::Verify, &caller, caller.first, 0); });
  AcceptWindows();
  EXPECT_EQ(Next(), "open-verify 1 2052");
  windows_.Send("pin 1 " + Hex("wrongpin"));
  EXPECT_EQ(Next(), "alert 1 2 2");
  EXPECT_EQ(Next(), "resume 1");
  windows_.Send("pin 1 " + Hex("rightpin"));
  EXPECT_EQ(Next(), "front 1");
  EXPECT_EQ(Next(), "close 1");
  EXPECT_EQ(Next(), "resume 1");
  windows_.Send("ended 1 0");
  EXPECT_EQ(verify.get(), 0);
  EXPECT_EQ(caller.pins, (std::vector<std::string>{"wrongpin", "rightpin"}));

  // Text that is not UTF-8 is no text; the poll thread's close ends the
  // window.
  auto trans = Async([&] { return FrmTransInfo(3, 1033, "Payee:\xFF\xFE"); });
  EXPECT_EQ(Next(), "front 1");
  EXPECT_EQ(Next(), "open-trans 2 1033 -");
  std::thread([] { FrmCloseWindow(9); }).join();
  EXPECT_EQ(Next(), "front 1");
  EXPECT_EQ(Next(), "close 2");
  windows_.Send("ended 2 0");
  EXPECT_EQ(trans.get(), 0);
}

// A child forked while the parent's window program runs asks a registry and
// a window program of its own; nothing of it reaches the parent's program,
// whose windows stay the parent's.
TEST_F(ExportsThroughScriptedWindowsTest, AForkedChildAsksAWindowProgramOfItsOwn) {
  auto wait = Async([] { return FrmWaitControll("busy", 1, 2052); });
  AcceptWindows();
  const std::string opened = Next();
  ASSERT_EQ(opened.compare(0, 10, "open-wait "), 0) << opened;
  ASSERT_EQ(wait.get(), 0);
  const std::string window = opened.substr(10, opened.find(' ', 10) - 10);

  const pid_t child = fork();
  if (child == 0) _exit(FrmWaitControll("child", 4, 1033) == 0 ? 0 : 1);
  ASSERT_GT(child, 0);
  LineChannel childWindows;
  ASSERT_TRUE(server_.Accept(&childWindows, kWaitMs));
  childWindows.Send("ready");
  std::string line;
  ASSERT_TRUE(childWindows.ReadLine(&line, kWaitMs));
  // The child's registry is new: its first window.
  EXPECT_EQ(line, "open-wait 1 1033");
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // The parent's program heard nothing meanwhile; its window closes as before.
  FrmCloseWindow(1);
  EXPECT_EQ(Next(), "front 1");
  EXPECT_EQ(Next(), "close " + window);
}

}  // namespace
