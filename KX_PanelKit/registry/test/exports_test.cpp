// The shared library as its callers see it: exactly the eight functions leave
// it, and they reach one registry, callbacks included.
#include <stdio.h>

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

}  // namespace
