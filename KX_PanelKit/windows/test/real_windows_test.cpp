// The real window program on Qt's offscreen platform, reached through the
// library's exports: each dialog opens, takes typed and on-screen keyboard
// input, and answers through the exports; every window leaves a screenshot
// in Chinese and in English in the build tree.
#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "caller_script.h"
#include "ext_ui.h"
#include "ipc_sandbox.h"
#include "line_channel.h"

namespace {

// The window programs this process started (the library starts them as
// children of its host).
std::vector<pid_t> WindowPrograms() {
  std::vector<pid_t> found;
  DIR* processes = opendir("/proc");
  if (processes == nullptr) return found;
  while (struct dirent* entry = readdir(processes)) {
    const pid_t pid = static_cast<pid_t>(atoi(entry->d_name));
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (name) state ppid ...
    std::istringstream fields(line.substr(line.rfind(')') + 1));
    char state = 0;
    pid_t parent = 0;
    fields >> state >> parent;
    if (parent != getpid() || state == 'Z') continue;
    char exe[4096];
    const ssize_t length =
        readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe, sizeof exe - 1);
    if (length <= 0) continue;
    const std::string program(exe, static_cast<size_t>(length));
    if (program == DRIVEN_WINDOWS || program == SHIPPED_WINDOWS) found.push_back(pid);
  }
  closedir(processes);
  return found;
}

// Reaped by the library, which it does once it has seen the program's end
// of the channel close: the last of the program's threads is gone then.
bool Ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  return !std::getline(stat, line);
}

// The library keeps its window program for the life of the process; a test
// ends the one it used, so that the next test of the same process gets a
// program of its own at its first request.
void EndWindowPrograms() {
  for (pid_t pid : WindowPrograms()) {
    kill(pid, SIGKILL);
    for (int i = 0; i < kWaitMs / 10 && !Ended(pid); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(Ended(pid)) << "window program " << pid;
  }
}

class RealWindowsTest : public ::testing::Test {
 protected:
  RealWindowsTest() : server_(sandbox_.Directory() + "/driver.sock") {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("VO_PANELKIT_WINDOWS", DRIVEN_WINDOWS, 1);
    setenv("VO_PANELKIT_RESOURCES", SHIPPED_RESOURCES, 1);
    setenv("VO_PANELKIT_DRIVER", server_.Path().c_str(), 1);
  }
  void TearDown() override { EndWindowPrograms(); }
  // The program is started by the first request.
  void AcceptDriver() { ASSERT_TRUE(server_.Accept(&driver_, kWaitMs)); }
  std::string Ask(const std::string& command) { return driver_.Command(command, kWaitMs); }
  // Asks until the answer holds the text (the program works on its own time).
  ::testing::AssertionResult Shows(const std::string& query, const std::string& wanted) {
    return Until(query, wanted, [&](const std::string& answer) {
      return answer.find(wanted) != std::string::npos;
    });
  }
  // Asks until the answer is exactly the text.
  ::testing::AssertionResult Answers(const std::string& query, const std::string& wanted) {
    return Until(query, wanted, [&](const std::string& answer) { return answer == wanted; });
  }
  ::testing::AssertionResult Until(const std::string& query, const std::string& wanted,
                                   const std::function<bool(const std::string&)>& good) {
    std::string answer;
    for (int i = 0; i < kWaitMs / 20; ++i) {
      answer = Ask(query);
      if (good(answer)) return ::testing::AssertionSuccess();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return ::testing::AssertionFailure() << query << " answered \"" << answer << "\", not \"" << wanted
                                         << "\"";
  }
  // The on-screen key that carries the character now.
  void PressSoftKey(const std::string& window, char character) {
    EXPECT_EQ(Ask("softkey " + window + " " + std::string(1, character)), "ok");
  }

  IpcSandbox sandbox_;
  LineServer server_;
  LineChannel driver_;
};

TEST_F(RealWindowsTest, VerifyDialogTakesTypedAndSoftKeyInputAndShowsTheCallersAlert) {
  CallerScript caller;
  caller.onPin = [&] {
    if (caller.pins.size() == 1)
      FrmAlert(1, 2, 3);
    else
      FrmCloseWindow(1);
  };
  std::thread::id callingThread;
  auto verify = Async([&] {
    callingThread = std::this_thread::get_id();
    return FrmVerifyPin(1, 1033, &CallerScript::Verify, &caller, caller.first, 0);
  });
  AcceptDriver();
  ASSERT_TRUE(Shows("windows", "verify"));
  EXPECT_TRUE(Shows("state verify", "title=Verify password"));
  EXPECT_EQ(Ask("type verify user 1234567"), "ok");
  ASSERT_TRUE(Shows("state verify", "user=7"));
  EXPECT_TRUE(Shows("state verify", "ok=0"));
  EXPECT_EQ(Ask("click verify softkeys"), "ok");
  ASSERT_TRUE(Shows("state verify", "keyboard=1"));
  PressSoftKey("verify", '8');
  EXPECT_TRUE(Shows("state verify", "user=8"));
  EXPECT_TRUE(Shows("state verify", "ok=1"));
  EXPECT_EQ(Ask("click verify ok"), "ok");

  // The caller's alert is a sheet on the dialog itself.
  ASSERT_TRUE(Shows("alert", "on=verify Wrong ZAV-Idarur password you entered, you have 3 attempts left"));
  EXPECT_EQ(Ask("alert-ok"), "ok");
  EXPECT_TRUE(Shows("state verify", "user=0"));
  EXPECT_TRUE(Shows("state verify", "ok=0"));
  PressSoftKey("verify", 'q');
  EXPECT_EQ(Ask("type verify user wertyui"), "ok");
  EXPECT_TRUE(Shows("state verify", "user=8"));
  EXPECT_EQ(Ask("key verify Return"), "ok");
  EXPECT_TRUE(Shows("state verify", "ok=1"));
  EXPECT_EQ(Ask("click verify ok"), "ok");
  EXPECT_EQ(verify.get(), 0);
  EXPECT_EQ(caller.pins, (std::vector<std::string>{"12345678", "qwertyui"}));
  EXPECT_EQ(caller.thread, callingThread);
  EXPECT_TRUE(Answers("windows", "ok"));
}

TEST_F(RealWindowsTest, ChangeDialogChecksTheNewPinAndHandsBothPinsOver) {
  CallerScript caller;
  caller.onPin = [&] {
    // As the module does after a failed change: its buffers start clean.
    std::fill(caller.first, caller.first + kModuleBufferSize, kUntouched);
    std::fill(caller.second, caller.second + kModuleBufferSize, kUntouched);
    if (caller.pins.size() == 1)
      FrmAlert(1, 2, 4);
    else
      FrmCloseWindow(1);
  };
  auto change = Async(
      [&] { return FrmChangeUPin(1, 2052, &CallerScript::Change, &caller, caller.first, caller.second); });
  AcceptDriver();
  ASSERT_TRUE(Shows("windows", "change"));
  EXPECT_EQ(Ask("type change old oldpin12"), "ok");
  EXPECT_EQ(Ask("key change Tab"), "ok");
  ASSERT_TRUE(Shows("state change", "new=0*"));
  EXPECT_EQ(Ask("type change new newpin345"), "ok");
  EXPECT_EQ(Ask("type change confirm newpin346"), "ok");
  ASSERT_TRUE(Shows("state change", "ok=1"));
  EXPECT_EQ(Ask("click change ok"), "ok");
  // The confirmation differs: the dialog's own alert, in Chinese.
  ASSERT_TRUE(Shows("windows", "alert"));
  EXPECT_TRUE(Shows("alert", "on=change"));
  EXPECT_EQ(Ask("alert-ok"), "ok");
  ASSERT_TRUE(Shows("state change", "old=0"));
  EXPECT_TRUE(Shows("state change", "new=0 confirm=0"));
  EXPECT_TRUE(caller.pins.empty());

  EXPECT_EQ(Ask("type change old oldpin12"), "ok");
  EXPECT_EQ(Ask("type change new newpin345"), "ok");
  EXPECT_EQ(Ask("type change confirm newpin345"), "ok");
  ASSERT_TRUE(Shows("state change", "ok=1"));
  EXPECT_EQ(Ask("click change ok"), "ok");
  // The caller reports a wrong old PIN: the fields keep what was typed.
  ASSERT_TRUE(Shows("alert", "on=change"));
  EXPECT_EQ(Ask("alert-ok"), "ok");
  ASSERT_TRUE(Shows("state change", "old=8"));
  // A shorter new PIN reaches the caller without the tail of the first.
  EXPECT_EQ(Ask("type change new -"), "ok");
  EXPECT_EQ(Ask("key change Backspace"), "ok");
  EXPECT_EQ(Ask("type change confirm -"), "ok");
  EXPECT_EQ(Ask("key change Backspace"), "ok");
  ASSERT_TRUE(Shows("state change", "new=8 confirm=8"));
  EXPECT_EQ(Ask("click change ok"), "ok");
  EXPECT_EQ(change.get(), 0);
  EXPECT_EQ(caller.pins, (std::vector<std::string>{"oldpin12", "oldpin12"}));
  EXPECT_EQ(caller.newPins, (std::vector<std::string>{"newpin345", "newpin34"}));
}

TEST_F(RealWindowsTest, SetDialogFillsTheBufferOnOkAndAnswersCancelled) {
  unsigned char buffer[kModuleBufferSize];
  std::fill(buffer, buffer + kModuleBufferSize, 0);
  auto set = Async([&] { return FrmSetPin(1, 1033, buffer); });
  AcceptDriver();
  ASSERT_TRUE(Shows("windows", "set"));
  EXPECT_EQ(Ask("type set new initial8"), "ok");
  EXPECT_EQ(Ask("type set confirm initial8"), "ok");
  ASSERT_TRUE(Shows("state set", "ok=1"));
  EXPECT_EQ(Ask("click set ok"), "ok");
  EXPECT_EQ(set.get(), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer)), "initial8");

  std::fill(buffer, buffer + kModuleBufferSize, 0);
  auto cancelled = Async([&] { return FrmSetPin(1, 1033, buffer); });
  ASSERT_TRUE(Shows("windows", "set"));
  EXPECT_EQ(Ask("type set new initial9"), "ok");
  EXPECT_EQ(Ask("click set cancel"), "ok");
  EXPECT_EQ(cancelled.get(), 15);
  EXPECT_EQ(buffer[0], 0);
}

TEST_F(RealWindowsTest, ChangeAndSetDialogsTakeSoftKeyInputIntoTheFocusedField) {
  // On-screen keys go to the field that has the focus, one after the other.
  auto softType = [&](const std::string& window, const std::string& field,
                      const std::string& text) {
    EXPECT_EQ(Ask("type " + window + " " + field + " -"), "ok");
    for (char character : text) PressSoftKey(window, character);
    return Shows("state " + window, field + "=" + std::to_string(text.size()) + "*");
  };
  CallerScript caller;
  caller.onPin = [] { FrmCloseWindow(1); };
  auto change = Async(
      [&] { return FrmChangeUPin(1, 2052, &CallerScript::Change, &caller, caller.first, caller.second); });
  AcceptDriver();
  ASSERT_TRUE(Shows("windows", "change"));
  EXPECT_EQ(Ask("click change softkeys"), "ok");
  ASSERT_TRUE(Shows("state change", "keyboard=1"));
  EXPECT_TRUE(softType("change", "old", "oldpin12"));
  EXPECT_TRUE(softType("change", "new", "newpin34"));
  EXPECT_TRUE(softType("change", "confirm", "newpin34"));
  EXPECT_TRUE(Shows("state change", "old=8 new=8 confirm=8"));
  ASSERT_TRUE(Shows("state change", "ok=1"));
  EXPECT_EQ(Ask("click change ok"), "ok");
  EXPECT_EQ(change.get(), 0);
  EXPECT_EQ(caller.pins, std::vector<std::string>{"oldpin12"});
  EXPECT_EQ(caller.newPins, std::vector<std::string>{"newpin34"});

  unsigned char buffer[kModuleBufferSize] = {};
  auto set = Async([&] { return FrmSetPin(1, 1033, buffer); });
  ASSERT_TRUE(Shows("windows", "set"));
  EXPECT_EQ(Ask("click set softkeys"), "ok");
  ASSERT_TRUE(Shows("state set", "keyboard=1"));
  EXPECT_TRUE(softType("set", "new", "initial8"));
  EXPECT_TRUE(softType("set", "confirm", "initial8"));
  ASSERT_TRUE(Shows("state set", "ok=1"));
  EXPECT_EQ(Ask("click set ok"), "ok");
  EXPECT_EQ(set.get(), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer)), "initial8");
}

TEST_F(RealWindowsTest, PressTransactionAndWaitWindowsEndOnlyByTheirClose) {
  EXPECT_EQ(FrmWaitControll("busy", 1, 1033), 0);
  AcceptDriver();
  ASSERT_TRUE(Shows("windows", "wait"));
  EXPECT_TRUE(Shows("texts wait", "DO NOT remove the DOvo!"));
  // Titled in the request's language, not by the program's name.
  EXPECT_TRUE(Shows("state wait", "title=Please wait"));

  auto press = Async([] { return FrmPressConfirm("common sign", 1, 1033); });
  ASSERT_TRUE(Shows("windows", "press"));
  EXPECT_TRUE(Shows("texts press", "Please click 'OK' on keyboard"));
  EXPECT_TRUE(Shows("state press", "title=Confirm on the key"));
  std::thread([] { FrmCloseWindow(5); }).join();
  EXPECT_EQ(press.get(), 0);
  EXPECT_TRUE(Answers("windows", "ok wait"));

  auto trans = Async([] {
    return FrmTransInfo(1, 1033, "Payee:Alice\n\aAmount:100.00black\n\aNote:rent\n\a");
  });
  ASSERT_TRUE(Shows("windows", "trans"));
  EXPECT_TRUE(Shows("texts trans", "|row:Payee:|row:Alice|bold-row:Amount:|bold-row:100.00|row:Note:|row:rent"));
  std::thread([] { FrmCloseWindow(1); }).join();
  EXPECT_EQ(trans.get(), 0);
  EXPECT_TRUE(Answers("windows", "ok wait"));
  FrmCloseWindow(1);
  EXPECT_TRUE(Answers("windows", "ok"));
}

bool IsPng(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  char header[8] = {};
  file.read(header, sizeof header);
  return file && std::string(header, 8) == "\x89PNG\r\n\x1a\n";
}

class ScreenshotTest : public RealWindowsTest, public ::testing::WithParamInterface<int64_t> {
 protected:
  std::string Shot(const std::string& window) {
    const std::string directory = SCREENSHOT_DIR;
    mkdir(directory.c_str(), 0755);
    const std::string path =
        directory + "/" + window + "_" + std::to_string(GetParam()) + ".png";
    EXPECT_EQ(Ask("shot " + window + " " + path), "ok");
    EXPECT_TRUE(IsPng(path)) << path;
    return path;
  }
};

TEST_P(ScreenshotTest, EveryWindow) {
  const int64_t language = GetParam();
  CallerScript caller;
  caller.onPin = [] { FrmAlert(1, 2, 4); };
  auto verify = Async(
      [&] { return FrmVerifyPin(1, language, &CallerScript::Verify, &caller, caller.first, 0); });
  AcceptDriver();
  ASSERT_TRUE(Shows("windows", "verify"));
  EXPECT_EQ(Ask("type verify user 12345678"), "ok");
  EXPECT_EQ(Ask("click verify softkeys"), "ok");
  ASSERT_TRUE(Shows("state verify", "keyboard=1"));
  Shot("verify");
  EXPECT_EQ(Ask("click verify ok"), "ok");
  ASSERT_TRUE(Shows("windows", "alert"));
  Shot("alert");
  EXPECT_EQ(Ask("alert-ok"), "ok");
  EXPECT_EQ(Ask("click verify cancel"), "ok");
  EXPECT_EQ(verify.get(), 15);

  auto change = Async(
      [&] { return FrmChangeUPin(1, language, &CallerScript::Change, &caller, caller.first, caller.second); });
  ASSERT_TRUE(Shows("windows", "change"));
  EXPECT_EQ(Ask("type change old 1234"), "ok");
  ASSERT_TRUE(Shows("state change", "old=4"));
  Shot("change");
  EXPECT_EQ(Ask("click change cancel"), "ok");
  EXPECT_EQ(change.get(), 15);

  unsigned char buffer[kModuleBufferSize] = {};
  auto set = Async([&] { return FrmSetPin(1, language, buffer); });
  ASSERT_TRUE(Shows("windows", "set"));
  Shot("set");
  EXPECT_EQ(Ask("click set cancel"), "ok");
  EXPECT_EQ(set.get(), 15);

  auto trans = Async([&] {
    return FrmTransInfo(1, language,
                        "\xE6\x94\xB6\xE6\xAC\xBE\xE4\xBA\xBA:Alice\n\aAmount:100.00 CNYblack\n\a"
                        "Account:6222 0200 1234 5678 901black\n\aNote:monthly rent\n\a");
  });
  ASSERT_TRUE(Shows("windows", "trans"));
  Shot("trans");
  FrmCloseWindow(1);
  EXPECT_EQ(trans.get(), 0);

  auto press = Async([&] { return FrmPressConfirm("sign", 1, language); });
  ASSERT_TRUE(Shows("windows", "press"));
  Shot("press");
  FrmCloseWindow(1);
  EXPECT_EQ(press.get(), 0);

  FrmWaitControll("busy", 1, language);
  ASSERT_TRUE(Shows("windows", "wait"));
  Shot("wait");
  FrmCloseWindow(1);
}

INSTANTIATE_TEST_SUITE_P(Languages, ScreenshotTest, ::testing::Values(2052, 1033),
                         [](const ::testing::TestParamInfo<int64_t>& info) {
                           return info.param == 2052 ? std::string("Chinese") : std::string("English");
                         });

class ShippedProgramTest : public ::testing::Test {
 protected:
  ShippedProgramTest() { setenv("VO_PANELKIT_WINDOWS", SHIPPED_WINDOWS, 1); }
  void TearDown() override { EndWindowPrograms(); }
  IpcSandbox sandbox_;
};

TEST_F(ShippedProgramTest, WithoutADisplayPinRequestsAreCancelledAndPressStillWaitsForItsClose) {
  for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) unsetenv(name);
  CallerScript caller;
  EXPECT_EQ(FrmVerifyPin(1, 2052, &CallerScript::Verify, &caller, caller.first, 0), 15);
  EXPECT_TRUE(caller.pins.empty());
  auto press = Async([] { return FrmPressConfirm("sign", 1, 2052); });
  EXPECT_EQ(press.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  // The token's poll thread: its close may come before or after the window.
  std::thread([] { FrmCloseWindow(1); }).join();
  EXPECT_EQ(press.get(), 0);
}

TEST_F(ShippedProgramTest, OnTheOffscreenPlatformThePollThreadsCloseEndsThePressWindow) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  setenv("VO_PANELKIT_RESOURCES", SHIPPED_RESOURCES, 1);
  auto press = Async([] { return FrmPressConfirm("sign", 1, 2052); });
  // Before or after the window is shown, the close ends it.
  std::thread([] { FrmCloseWindow(1); }).join();
  EXPECT_EQ(press.get(), 0);
  EXPECT_EQ(FrmWaitControll("busy", 1, 2052), 0);
  // An alert meant for a PIN dialog is no matter for the wait window.
  EXPECT_EQ(FrmAlert(1, 2, 3), 0);
  EXPECT_EQ(FrmCloseWindow(1), 0);
}

}  // namespace
