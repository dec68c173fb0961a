// The real window program on Qt's offscreen platform, reached through the
// library's exports: each dialog opens, takes typed and on-screen keyboard
// input, and answers through the exports; every window leaves a screenshot
// in Chinese and in English in the build tree.
#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "caller_script.h"
#include "ext_ui.h"
#include "ipc_sandbox.h"
#include "line_channel.h"
#include "x_test_desktop.h"

namespace {

// The window programs this process started (the library starts them as
// children of its host).
std::vector<pid_t> WindowPrograms() {
  std::vector<pid_t> found;
  DIR* processes = opendir("/proc");
  if (processes == nullptr) return found;
  while (struct dirent* entry = readdir(processes)) {
    // Entries that are not processes, such as "self" or "..", give 0 here and are passed by.
    const pid_t pid = static_cast<pid_t>(atoi(entry->d_name));
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    // A process may end between the listing and this read; it then has no line to give and is
    // skipped.
    if (!std::getline(stat, line)) continue;
    // pid (name) state ppid ...
    std::istringstream fields(line.substr(line.rfind(')') + 1));
    // The name may itself hold spaces and brackets, so reading starts behind the last ')': "12 (a)
    // b) S 7" gives state S and parent 7.
    char state = 0;
    pid_t parent = 0;
    fields >> state >> parent;
    // A zombie has already ended and only waits to be reaped, so it does not count as a running
    // program.
    if (parent != getpid() || state == 'Z') continue;
    // readlink writes no terminating zero; the string below is therefore built from the returned
    // length.
    char exe[4096];
    const ssize_t length =
        readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe, sizeof exe - 1);
    if (length <= 0) continue;
    const std::string program(exe, static_cast<size_t>(length));
    // The link gives the resolved path of the executable, so both macros must hold the full path
    // in that same form for a match.
    if (program == DRIVEN_WINDOWS || program == SHIPPED_WINDOWS) found.push_back(pid);
  }
  closedir(processes);
  return found;
}

// Reaped by the library, which it does once it has seen the program's end
// of the channel close: the last of the program's threads is gone then.
bool Ended(pid_t pid) {
  // The stat file of a killed process stays readable while it is a zombie, so this turns true only
  // once the process has been reaped, not at its death.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  return !std::getline(stat, line);
}

// The library keeps its window program for the life of the process; a test
// ends the one it used, so that the next test of the same process gets a
// program of its own at its first request.
void EndWindowPrograms() {
  for (pid_t pid : WindowPrograms()) {
    // Only the signal is sent here. The reaping is left to the library, and a waitpid in the test
    // would take the exit status away from it.
    kill(pid, SIGKILL);
    // Polls in steps of 10 ms for about kWaitMs in total, and stops at the first look that finds
    // the process gone.
    for (int i = 0; i < kWaitMs / 10 && !Ended(pid); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(Ended(pid)) << "window program " << pid;
  }
}

// Gives each test a window program of its own, with a line to the driver inside it. The
// constructor prepares the environment, the first request of the test starts the program,
// AcceptDriver then takes its connection, and only after that can Ask and the helpers built on it
// be used. TearDown ends the program while the socket and the sandbox still exist.
class RealWindowsTest : public ::testing::Test {
 protected:
  RealWindowsTest() : server_(sandbox_.Directory() + "/driver.sock") {
    // These variables must stand before the first request: the program inherits them when it
    // starts, and a later change would not reach it.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("VO_PANELKIT_WINDOWS", DRIVEN_WINDOWS, 1);
    setenv("VO_PANELKIT_RESOURCES", SHIPPED_RESOURCES, 1);
    // The driver reads this path once at its start and connects to it, so the server has to be
    // listening already; it is, being a member built before this body runs.
    setenv("VO_PANELKIT_DRIVER", server_.Path().c_str(), 1);
  }
  void TearDown() override { EndWindowPrograms(); }
  // The program is started by the first request.
  void AcceptDriver() { ASSERT_TRUE(server_.Accept(&driver_, kWaitMs)); }
  // For an action the answer "ok" means only that it is queued in the program's event loop. Its
  // effect has to be awaited with Shows or Answers, not read from a single further Ask.
  std::string Ask(const std::string& command) { return driver_.Command(command, kWaitMs); }
  // Asks until the answer holds the text (the program works on its own time).
  ::testing::AssertionResult Shows(const std::string& query, const std::string& wanted) {
    // A plain substring search: "user=1" would also be found in "user=12". Where that matters the
    // callers add what follows the number, as in "=8*" or "=0* ".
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
    // One look every 20 ms, so the tries span at least about kWaitMs. The last answer is kept for
    // the failure message.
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
    // The driver looks for the key by its present title, so this works wherever the character
    // lies, but only for a character that some key shows at this moment; else it answers "err no
    // key".
    EXPECT_EQ(Ask("softkey " + window + " " + std::string(1, character)), "ok");
  }

  // The order of these members matters: server_ puts its socket into the sandbox's directory, so
  // sandbox_ is built before it and destroyed after it.
  IpcSandbox sandbox_;
  LineServer server_;
  LineChannel driver_;
};

TEST_F(RealWindowsTest, VerifyDialogTakesTypedAndSoftKeyInputAndShowsTheCallersAlert) {
  CallerScript caller;
  caller.onPin = [&] {
    // The first PIN is answered with an alert, which leaves the dialog open for another try; the
    // second closes the dialog and so ends the request.
    if (caller.pins.size() == 1)
      FrmAlert(1, 2, 3);
    else
      FrmCloseWindow(1);
  };
  // Written by the request's thread and read here only after verify.get(), which orders the two
  // accesses.
  std::thread::id callingThread;
  auto verify = Async([&] {
    callingThread = std::this_thread::get_id();
    return FrmVerifyPin(1, 1033, &CallerScript::Verify, &caller, caller.first, 0);
  });
  AcceptDriver();
  ASSERT_TRUE(Shows("windows", "verify"));
  EXPECT_TRUE(Shows("state verify", "title=Verify password"));
  // Seven characters, one short of what OK asks for here: the eighth comes from the on-screen
  // keyboard and must count like a typed one.
  EXPECT_EQ(Ask("type verify user 1234567"), "ok");
  // Waiting for all seven first makes the next check mean something: OK is also disabled while the
  // typing is still on its way.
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
  // Dismissing this alert empties the field, which takes OK back to disabled, so the second PIN
  // starts from nothing.
  EXPECT_TRUE(Shows("state verify", "user=0"));
  EXPECT_TRUE(Shows("state verify", "ok=0"));
  // The other order this time: the on-screen key comes first and the typed characters follow, 1 +
  // 7 = 8 in the same field.
  PressSoftKey("verify", 'q');
  EXPECT_EQ(Ask("type verify user wertyui"), "ok");
  EXPECT_TRUE(Shows("state verify", "user=8"));
  EXPECT_TRUE(Shows("state verify", "ok=1"));
  // Enter in the field presses OK, the default button.
  EXPECT_EQ(Ask("key verify Return"), "ok");
  EXPECT_EQ(verify.get(), 0);
  EXPECT_EQ(caller.pins, (std::vector<std::string>{"12345678", "qwertyui"}));
  // The callback has to run on the thread that called the export, not on some thread of the
  // library.
  EXPECT_EQ(caller.thread, callingThread);
  // A bare "ok" lists no window at all, so neither the dialog nor an alert is left on the screen.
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
  // The "*" marks the field with the focus; Tab has moved it from the old PIN to the new one.
  ASSERT_TRUE(Shows("state change", "new=0*"));
  EXPECT_EQ(Ask("type change new newpin345"), "ok");
  EXPECT_EQ(Ask("type change confirm newpin346"), "ok");
  // OK is enabled although the two new PINs differ in their last character, 345 against 346: they
  // are compared only after the click.
  ASSERT_TRUE(Shows("state change", "ok=1"));
  EXPECT_EQ(Ask("click change ok"), "ok");
  // The confirmation differs: the dialog's own alert, in Chinese.
  ASSERT_TRUE(Shows("windows", "alert"));
  EXPECT_TRUE(Shows("alert", "on=change"));
  EXPECT_EQ(Ask("alert-ok"), "ok");
  // After the mismatch all three fields are empty, the old PIN included, and the caller has not
  // been called.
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
  // Backspace takes one character from the field just clicked: "newpin345", 9 characters, becomes
  // "newpin34", 8. The same is done to the confirmation so that both still agree.
  EXPECT_EQ(Ask("key change Backspace"), "ok");
  EXPECT_EQ(Ask("type change confirm -"), "ok");
  EXPECT_EQ(Ask("key change Backspace"), "ok");
  ASSERT_TRUE(Shows("state change", "new=8 confirm=8"));
  EXPECT_EQ(Ask("click change ok"), "ok");
  EXPECT_EQ(change.get(), 0);
  // Two entries, not three: the attempt with the differing confirmation does not appear.
  EXPECT_EQ(caller.pins, (std::vector<std::string>{"oldpin12", "oldpin12"}));
  EXPECT_EQ(caller.newPins, (std::vector<std::string>{"newpin345", "newpin34"}));
}

TEST_F(RealWindowsTest, SetDialogFillsTheBufferOnOkAndAnswersCancelled) {
  unsigned char buffer[kModuleBufferSize];
  // The zeros end the string read back further down, and let the cancelled request show that it
  // wrote nothing.
  std::fill(buffer, buffer + kModuleBufferSize, 0);
  auto set = Async([&] { return FrmSetPin(1, 1033, buffer); });
  AcceptDriver();
  ASSERT_TRUE(Shows("windows", "set"));
  EXPECT_EQ(Ask("type set new initial8"), "ok");
  EXPECT_EQ(Ask("type set confirm initial8"), "ok");
  ASSERT_TRUE(Shows("state set", "ok=1"));
  EXPECT_EQ(Ask("click set ok"), "ok");
  EXPECT_EQ(set.get(), 0);
  // Read as a C string up to its first zero, so leftover bytes straight after the PIN would fail
  // the comparison.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer)), "initial8");

  std::fill(buffer, buffer + kModuleBufferSize, 0);
  // No second AcceptDriver: the same window program serves this request, over the connection
  // already taken.
  auto cancelled = Async([&] { return FrmSetPin(1, 1033, buffer); });
  ASSERT_TRUE(Shows("windows", "set"));
  EXPECT_EQ(Ask("type set new initial9"), "ok");
  EXPECT_EQ(Ask("click set cancel"), "ok");
  // 15 is the answer these tests expect of a PIN request that was cancelled; 0 stands for one that
  // ended normally.
  EXPECT_EQ(cancelled.get(), 15);
  // Something was typed before the cancel, yet not even the first byte may reach the caller's
  // buffer.
  EXPECT_EQ(buffer[0], 0);
}

TEST_F(RealWindowsTest, ChangeAndSetDialogsTakeSoftKeyInputIntoTheFocusedField) {
  // On-screen keys go to the field that has the focus, one after the other.
  auto softType = [&](const std::string& window, const std::string& field,
                      const std::string& text) {
    // The text "-" makes the driver click into the field without typing, which only moves the
    // focus there.
    EXPECT_EQ(Ask("type " + window + " " + field + " -"), "ok");
    for (char character : text) PressSoftKey(window, character);
    // The count shows that every key arrived in this field, and the "*" that clicking the
    // on-screen keys did not take the focus from it.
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
  // All three at once: no character has gone astray into a field filled earlier.
  EXPECT_TRUE(Shows("state change", "old=8 new=8 confirm=8"));
  ASSERT_TRUE(Shows("state change", "ok=1"));
  EXPECT_EQ(Ask("click change ok"), "ok");
  EXPECT_EQ(change.get(), 0);
  EXPECT_EQ(caller.pins, std::vector<std::string>{"oldpin12"});
  EXPECT_EQ(caller.newPins, std::vector<std::string>{"newpin34"});

  unsigned char buffer[kModuleBufferSize] = {};
  // The second dialog runs in the same program but starts with its keyboard closed, so softkeys is
  // clicked again.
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
  // Called directly, without Async: this request returns at once and leaves its window open, while
  // the press and transaction requests below block until a close.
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
  // Closed from a thread of its own, neither the one blocked in the request nor the test's. Only
  // the press window goes; the wait window opened before it stays.
  std::thread([] { FrmCloseWindow(5); }).join();
  EXPECT_EQ(press.get(), 0);
  EXPECT_TRUE(Answers("windows", "ok wait"));

  // Each row ends in "\n\a". A row whose value ends in "black" is drawn bold and loses that word:
  // "Amount:100.00black" becomes the labels "Amount:" and "100.00", both named bold-row.
  auto trans = Async([] {
    return FrmTransInfo(1, 1033, "Payee:Alice\n\aAmount:100.00black\n\aNote:rent\n\a");
  });
  ASSERT_TRUE(Shows("windows", "trans"));
  EXPECT_TRUE(Shows("texts trans", "|row:Payee:|row:Alice|bold-row:Amount:|bold-row:100.00|row:Note:|row:rent"));
  std::thread([] { FrmCloseWindow(1); }).join();
  EXPECT_EQ(trans.get(), 0);
  EXPECT_TRUE(Answers("windows", "ok wait"));
  // The same call as a moment ago, now with no other window over the wait window, so this time it
  // ends the wait window.
  FrmCloseWindow(1);
  EXPECT_TRUE(Answers("windows", "ok"));
}

bool IsPng(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  char header[8] = {};
  // A file shorter than 8 bytes, or one that cannot be opened, puts the stream into its fail
  // state, and the return below is then false.
  file.read(header, sizeof header);
  return file && std::string(header, 8) == "\x89PNG\r\n\x1a\n";
}

// Runs the window tests once for each language id, which is also the number written into the
// picture's file name.
class ScreenshotTest : public RealWindowsTest, public ::testing::WithParamInterface<int64_t> {
 protected:
  // The driver answers "shot" only after the picture is saved and renamed into place, so the file
  // can be checked at once, without polling. For the window "verify" and language 2052 the name is
  // verify_2052.png.
  std::string Shot(const std::string& window) {
    const std::string directory = SCREENSHOT_DIR;
    // The result is not looked at, since the directory usually exists from an earlier picture. A
    // real failure shows in the checks below.
    mkdir(directory.c_str(), 0755);
    const std::string path =
        directory + "/" + window + "_" + std::to_string(GetParam()) + ".png";
    // The command is a single line, so a path with a line break must be escaped; the driver undoes
    // it before saving.
    EXPECT_EQ(Ask("shot " + window + " " + EscapeLineField(path)), "ok");
    EXPECT_TRUE(IsPng(path)) << path;
    return path;
  }
};

// The names in a directory, but for "." and "..".
std::vector<std::string> Names(const std::string& directory) {
  // A directory that cannot be opened gives an empty list, not an error.
  std::vector<std::string> names;
  if (DIR* entries = opendir(directory.c_str())) {
    while (struct dirent* entry = readdir(entries))
      if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..")
        names.push_back(entry->d_name);
    closedir(entries);
  }
  // readdir promises no order, so both sides of a comparison are sorted.
  std::sort(names.begin(), names.end());
  return names;
}

// A screenshot goes to the path it is asked for, whatever characters a
// file name holds (a clone's path may hold spaces), and nowhere else.
TEST_F(RealWindowsTest, ScreenshotGoesToItsPathWhole) {
  // The space in the directory's own name would cut the path at "shots" if the driver read it as a
  // single word.
  const std::string directory = sandbox_.Directory() + "/shots here";
  ASSERT_EQ(0, mkdir(directory.c_str(), 0700));
  FrmWaitControll("busy", 1, 1033);
  AcceptDriver();
  ASSERT_TRUE(Shows("windows", "wait"));
  // The third name holds a backslash followed by the letter n, the fourth a real line break.
  // Escaping has to keep the two apart on their way through the line.
  const std::vector<std::string> odd = {"wait window.png", " leading and trailing ",
                                        "back\\slash\\n.png", "two\nlines.png", "tab\there.png"};
  for (const std::string& name : odd) {
    const std::string path = directory + "/" + name;
    EXPECT_EQ(Ask("shot wait " + EscapeLineField(path)), "ok") << name;
    EXPECT_TRUE(IsPng(path)) << name;
  }
  std::vector<std::string> expected = odd;
  std::sort(expected.begin(), expected.end());
  // The whole listing must match, so a temporary ".part-" file left beside a picture would fail
  // here too.
  EXPECT_EQ(Names(directory), expected);
  // Nothing at the path cut at its first space.
  EXPECT_NE(0, access((sandbox_.Directory() + "/shots").c_str(), F_OK));
  EXPECT_EQ(Ask("shot wait"), "err no path");
  FrmCloseWindow(1);
  // rmdir removes only an empty directory, so the pictures go first.
  for (const std::string& name : odd) unlink((directory + "/" + name).c_str());
  rmdir(directory.c_str());
}

// Opens the windows one after another in a single program. Each request is finished before the
// next begins, so every picture is taken with its own window open.
TEST_P(ScreenshotTest, EveryWindow) {
  const int64_t language = GetParam();
  CallerScript caller;
  // The callback only raises an alert and does not close the dialog, so the request below can end
  // only by the click on cancel.
  caller.onPin = [] { FrmAlert(1, 2, 4); };
  auto verify = Async(
      [&] { return FrmVerifyPin(1, language, &CallerScript::Verify, &caller, caller.first, 0); });
  AcceptDriver();
  ASSERT_TRUE(Shows("windows", "verify"));
  EXPECT_EQ(Ask("type verify user 12345678"), "ok");
  EXPECT_EQ(Ask("click verify softkeys"), "ok");
  // Clicks and typing are queued, so the picture waits until their last effect is reported; taken
  // earlier it could show the dialog without its keyboard.
  ASSERT_TRUE(Shows("state verify", "keyboard=1"));
  Shot("verify");
  EXPECT_EQ(Ask("click verify ok"), "ok");
  ASSERT_TRUE(Shows("windows", "alert"));
  // "alert" is no dialog's name: the driver takes it for whichever message box is visible.
  Shot("alert");
  EXPECT_EQ(Ask("alert-ok"), "ok");
  EXPECT_EQ(Ask("click verify cancel"), "ok");
  EXPECT_EQ(verify.get(), 15);

  auto change = Async(
      [&] { return FrmChangeUPin(1, language, &CallerScript::Change, &caller, caller.first, caller.second); });
  ASSERT_TRUE(Shows("windows", "change"));
  EXPECT_EQ(Ask("type change old 1234"), "ok");
  // Four characters are enough for the picture; this dialog is cancelled, so OK is never needed.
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

  // The wait request returns at once, so there is no future to collect, only the close afterwards.
  FrmWaitControll("busy", 1, language);
  ASSERT_TRUE(Shows("windows", "wait"));
  Shot("wait");
  FrmCloseWindow(1);
}

INSTANTIATE_TEST_SUITE_P(Languages, ScreenshotTest, ::testing::Values(2052, 1033),
                         [](const ::testing::TestParamInfo<int64_t>& info) {
                           // The name becomes part of the test's own, where GoogleTest takes
                           // letters, digits and underscores and wants each one different.
                           return info.param == 2052 ? std::string("Chinese") : std::string("English");
                         });

// One language id with the title expected for each window. The window names are those the driver
// uses, and the test opens them in the order listed.
struct WindowTitles {
  int64_t language;
  std::vector<std::pair<std::string, std::string>> titles;  // window, title
};

class TitleTest : public RealWindowsTest, public ::testing::WithParamInterface<WindowTitles> {};

// Goes through all windows of one language in one program, so a title left over from the window
// before would show as well.
TEST_P(TitleTest, EveryWindowIsTitledInTheRequestsLanguage) {
  const int64_t language = GetParam().language;
  CallerScript caller;
  // Declared outside the loop together with caller, since the requests write to them from another
  // thread.
  unsigned char buffer[kModuleBufferSize] = {};
  bool accepted = false;
  for (const auto& [window, title] : GetParam().titles) {
    SCOPED_TRACE(window);
    std::future<int64_t> request;
    if (window == "verify")
      request = Async([&] { return FrmVerifyPin(1, language, &CallerScript::Verify, &caller, caller.first, 0); });
    else if (window == "change")
      request = Async([&] {
        return FrmChangeUPin(1, language, &CallerScript::Change, &caller, caller.first, caller.second);
      });
    else if (window == "set")
      request = Async([&] { return FrmSetPin(1, language, buffer); });
    else if (window == "trans")
      request = Async([&] { return FrmTransInfo(1, language, "Payee:Alice\n\a"); });
    else if (window == "press")
      request = Async([&] { return FrmPressConfirm("sign", 1, language); });
    else
      request = Async([&] { return FrmWaitControll("busy", 1, language); });
    // The program connects once, after the first request has started it; the later windows come
    // over that same connection.
    if (!accepted) AcceptDriver();
    accepted = true;
    ASSERT_TRUE(Shows("windows", window));
    // The driver writes the title last because it may hold spaces. Only its beginning is pinned
    // here: text after the wanted title would go unnoticed.
    EXPECT_TRUE(Shows("state " + window, " title=" + title)) << title;
    // The three PIN dialogs have a cancel button; the others are ended by the close call.
    if (window == "verify" || window == "change" || window == "set")
      EXPECT_EQ(Ask("click " + window + " cancel"), "ok");
    else
      FrmCloseWindow(1);
    // Waits for the request's own end first. The check that follows makes sure that its window has
    // gone too, so that the next round starts with none.
    request.get();
    ASSERT_TRUE(Answers("windows", "ok"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Languages, TitleTest,
    ::testing::Values(
        WindowTitles{1033,
                     {{"verify", "Verify password"},
                      {"change", "ZAV-Idarur password"},
                      {"set", "ZAV-Idarur initialization-Set new password"},
                      {"trans", "Please verify transaction details input."},
                      {"press", "Confirm on the key"},
                      {"wait", "Please wait"}}},
        WindowTitles{2052,
                     {{"verify", "\xE9\xAA\x8C\xE8\xAF\x81\xE5\xAF\x86\xE7\xA0\x81"},
                      {"change", "ZAV-Idarur\xE5\xAF\x86\xE7\xA0\x81"},
                      {"set", "ZAV-Idarur\xE5\x88\x9D\xE5\xA7\x8B\xE5\x8C\x96-"
                              "\xE8\xAE\xBE\xE7\xBD\xAE\xE6\x96\xB0\xE5\xAF\x86\xE7\xA0\x81"},
                      {"trans", "\xE8\xAF\xB7\xE6\xA0\xB8\xE5\xAF\xB9\xE4\xBA\xA4\xE6\x98\x93"
                                "\xE8\xAF\xA6\xE6\x83\x85\xE3\x80\x82"},
                      {"press", "\xE8\xAF\xB7\xE5\x9C\xA8\xE8\xAE\xBE\xE5\xA4\x87\xE4\xB8\x8A"
                                "\xE7\xA1\xAE\xE8\xAE\xA4"},
                      {"wait", "\xE8\xAF\xB7\xE7\xA8\x8D\xE5\x80\x99"}}}),
    [](const ::testing::TestParamInfo<WindowTitles>& info) {
      return info.param.language == 2052 ? std::string("Chinese") : std::string("English");
    });

// A PIN dialog by its driver name, with the object names of its input fields.
struct KeyboardCase {
  std::string window;
  std::vector<std::string> fields;  // in tab order
};

// The PIN dialogs by keyboard alone: the first field has the focus, Tab
// goes round every control, Enter presses OK from a field and the focused
// button, Escape cancels from any control.
class KeyboardTest : public RealWindowsTest, public ::testing::WithParamInterface<KeyboardCase> {
 protected:
  // Starts a request for the window under test and returns its future; a name other than verify or
  // change opens the set dialog. The requests use members of the fixture, so their memory outlives
  // any single step of the test.
  std::future<int64_t> Open() {
    const std::string& window = GetParam().window;
    if (window == "verify")
      return Async([this] { return FrmVerifyPin(1, 1033, &CallerScript::Verify, &caller_, caller_.first, 0); });
    if (window == "change")
      return Async([this] {
        return FrmChangeUPin(1, 1033, &CallerScript::Change, &caller_, caller_.first, caller_.second);
      });
    return Async([this] { return FrmSetPin(1, 1033, buffer_); });
  }
  // Every field filled, the old PIN other than the new one.
  void Fill() {
    // Each field is awaited with its 8 characters and the focus before the next is typed, so the
    // focus ends in the last field, which the Enter and Tab checks rely on.
    for (const std::string& field : GetParam().fields) {
      EXPECT_EQ(Ask("type " + window() + " " + field + " " + (field == "old" ? "old12345" : "new12345")),
                "ok");
      ASSERT_TRUE(Shows("state " + window(), field + "=8*"));
    }
    // A failed ASSERT leaves only this helper, not the test that called it; the test goes on and
    // fails further down.
    ASSERT_TRUE(Shows("state " + window(), "ok=1"));
  }
  ::testing::AssertionResult FocusAfter(const std::string& key, const std::string& control) {
    // The blanks around the name make the match exact. If the control already has the focus, the
    // wait is met at once and does not prove that the key was handled.
    const std::string sent = Ask("key " + window() + " " + key);
    if (sent != "ok") return ::testing::AssertionFailure() << key << ": " << sent;
    return Shows("state " + window(), " focus=" + control + " ");
  }
  const std::string& window() const { return GetParam().window; }
  // A request that does not end fails the test, and its window program is
  // ended so that the request returns.
  int64_t Result(std::future<int64_t>& request) {
    // A plain get() would hang the whole run if a key did not end the dialog; with this limit it
    // becomes an ordinary failure.
    if (request.wait_for(std::chrono::milliseconds(kWaitMs)) != std::future_status::ready) {
      ADD_FAILURE() << "the " << window() << " dialog did not end";
      EndWindowPrograms();
    }
    return request.get();
  }

  // Shared by all requests of one test, so the PINs of several dialogs gather in caller_.
  CallerScript caller_;
  unsigned char buffer_[kModuleBufferSize] = {};
};

TEST_P(KeyboardTest, TabGoesRoundEnterConfirmsEscapeCancels) {
  // Closing at the first PIN makes a confirmed request end with 0. The set dialog has no callback
  // and ends by OK itself.
  caller_.onPin = [] { FrmCloseWindow(1); };
  const std::vector<std::string>& fields = GetParam().fields;
  auto cancelled = Open();
  AcceptDriver();
  ASSERT_TRUE(Shows("windows", window()));
  EXPECT_TRUE(Shows("state " + window(), fields.front() + "=0* "));
  EXPECT_TRUE(Shows("state " + window(), " focus=" + fields.front() + " "));
  // For verify, with its single field, this loop does nothing and the next Tab already leaves the
  // field.
  for (size_t i = 1; i < fields.size(); ++i) EXPECT_TRUE(FocusAfter("Tab", fields[i]));
  // OK is disabled while the fields are empty: Cancel comes next.
  EXPECT_TRUE(FocusAfter("Tab", "cancel"));
  EXPECT_TRUE(FocusAfter("Tab", "softkeys"));
  // The circle is closed: for the change dialog it runs old, new, confirm, cancel, softkeys and
  // back to old.
  EXPECT_TRUE(FocusAfter("Tab", fields.front()));
  EXPECT_TRUE(FocusAfter("Backtab", "softkeys"));
  // Space presses the focused button, which keeps the focus, so the proof that the key worked is
  // the keyboard shown on the next line.
  EXPECT_TRUE(FocusAfter("Space", "softkeys"));
  EXPECT_TRUE(Shows("state " + window(), "keyboard=1"));
  // Escape is sent with the focus on a button and the on-screen keyboard open, and has to cancel
  // all the same.
  EXPECT_EQ(Ask("key " + window() + " Escape"), "ok");
  EXPECT_EQ(Result(cancelled), 15);

  // Escape from a field.
  auto escaped = Open();
  ASSERT_TRUE(Shows("windows", window()));
  EXPECT_EQ(Ask("type " + window() + " " + fields.front() + " x"), "ok");
  ASSERT_TRUE(Shows("state " + window(), fields.front() + "=1*"));
  EXPECT_EQ(Ask("key " + window() + " Escape"), "ok");
  EXPECT_EQ(Result(escaped), 15);

  // Enter in the last field is OK.
  auto entered = Open();
  ASSERT_TRUE(Shows("windows", window()));
  Fill();
  EXPECT_EQ(Ask("key " + window() + " Return"), "ok");
  EXPECT_EQ(Result(entered), 0);

  // Enter on the focused button presses it.
  auto onCancel = Open();
  ASSERT_TRUE(Shows("windows", window()));
  Fill();
  // With the fields filled OK is enabled and takes its place in the circle, between the last field
  // and cancel.
  EXPECT_TRUE(FocusAfter("Tab", "ok"));
  EXPECT_TRUE(FocusAfter("Tab", "cancel"));
  // Enter goes to the focused button even though OK is the default one; a result of 0 here would
  // mean that OK had been pressed.
  EXPECT_EQ(Ask("key " + window() + " Return"), "ok");
  EXPECT_EQ(Result(onCancel), 15);
  auto onOk = Open();
  ASSERT_TRUE(Shows("windows", window()));
  Fill();
  EXPECT_TRUE(FocusAfter("Tab", "ok"));
  EXPECT_EQ(Ask("key " + window() + " Return"), "ok");
  EXPECT_EQ(Result(onOk), 0);
  if (window() == "set") {
    // Both confirmed runs typed the same PIN, so the buffer reads the same after either of them.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer_)), "new12345");
  } else if (window() == "verify") {
    // Five dialogs were opened but only two were confirmed, so exactly two PINs have arrived.
    EXPECT_EQ(caller_.pins, (std::vector<std::string>{"new12345", "new12345"}));
  }
}

INSTANTIATE_TEST_SUITE_P(PinDialogs, KeyboardTest,
                         ::testing::Values(KeyboardCase{"verify", {"user"}},
                                           KeyboardCase{"change", {"old", "new", "confirm"}},
                                           KeyboardCase{"set", {"new", "confirm"}}),
                         [](const ::testing::TestParamInfo<KeyboardCase>& info) { return info.param.window; });

// Runs the program as it is shipped, without the driver. There is nothing to ask it, so these
// tests judge it only by what the exports return.
class ShippedProgramTest : public ::testing::Test {
 protected:
  ShippedProgramTest() { setenv("VO_PANELKIT_WINDOWS", SHIPPED_WINDOWS, 1); }
  void TearDown() override { EndWindowPrograms(); }
  IpcSandbox sandbox_;
};

TEST_F(ShippedProgramTest, WithoutADisplayPinRequestsAreCancelledAndPressStillWaitsForItsClose) {
  // All tests of a run share one environment, and an earlier one may have set the offscreen
  // platform; with all three gone Qt finds no display.
  for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) unsetenv(name);
  CallerScript caller;
  // Called on the test's own thread: with no window to show, the request has to come back as
  // cancelled by itself.
  EXPECT_EQ(FrmVerifyPin(1, 2052, &CallerScript::Verify, &caller, caller.first, 0), 15);
  EXPECT_TRUE(caller.pins.empty());
  auto press = Async([] { return FrmPressConfirm("sign", 1, 2052); });
  // The timeout is the wanted outcome: 100 ms on, the press request is still waiting although no
  // window can be shown.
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
  // The alert has neither closed the wait window nor ended the program, so the close still finds
  // its work to do.
  EXPECT_EQ(FrmCloseWindow(1), 0);
}

}  // namespace

namespace {

// The windows of the host (this process) and of other programs on a private
// X server: the framework's windows open over the host's own window.
class HostWindowTest : public RealWindowsTest {
 protected:
  // Runs after the base constructor, so xcb replaces the offscreen setting before any request
  // starts the program. When the X server program is missing, the test body is skipped.
  void SetUp() override {
    if (!XTestDesktop::Available()) GTEST_SKIP() << "Xvfb is not installed";
    std::string failure;
    ASSERT_TRUE(desktop_.Start(1280, 800, &failure)) << failure;
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    setenv("DISPLAY", desktop_.Display().c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
  }

  // A window that states this process as its owner, in one fixed colour that ShownWindow is later
  // given as the ground to look past.
  XTestDesktop::WindowSpec Hosts(int x, int y, int width, int height) {
    return {x, y, width, height, 0x3868a8, getpid(), ThisMachine()};
  }
  // The parent process serves as the other owner: a real process id that is certain to differ from
  // the host's.
  XTestDesktop::WindowSpec Others(int x, int y, int width, int height) {
    return {x, y, width, height, 0xb04040, getppid(), ThisMachine()};
  }

  // Turns the answer "ok 1234" into 1234, and anything else into -1.
  pid_t ProgramPid() {
    const std::string answer = Ask("pid");
    return answer.rfind("ok ", 0) == 0 ? static_cast<pid_t>(atoi(answer.c_str() + 3)) : -1;
  }

  // The framework's one shown window, once the server maps it and the
  // program has painted it (its centre no longer shows what lay below).
  xcb_window_t ShownWindow(pid_t program, uint32_t below) {
    for (int i = 0; i < kWaitMs / 20; ++i) {
      // Exactly one window must be shown; with two, or none yet, it looks again until the time is
      // up.
      const std::vector<xcb_window_t> shown = desktop_.ShownWindowsOf(program);
      X11Frame frame;
      if (shown.size() == 1 && ShownWindowFrame(desktop_.Connection(), shown.front(), &frame)) {
        // Read from the screen, not from the window, so it tells what is visible at that point.
        const uint32_t pixel =
            desktop_.PixelAt(frame.x + frame.width / 2, frame.y + frame.height / 2);
        // Black counts as not yet painted. Callers pass the colour that lies under the dialog's
        // expected centre.
        if (pixel != below && pixel != 0) return shown.front();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "no window of the program is shown";
    return XCB_WINDOW_NONE;
  }

  static ::testing::AssertionResult CentredOver(const X11Frame& inner, const X11Frame& outer) {
    // Halves are rounded down, so one pixel of difference is allowed: over a host at 560 and 640
    // wide, centre 880, a window 301 wide may start at 729, 730 or 731.
    const int dx = (inner.x + inner.width / 2) - (outer.x + outer.width / 2);
    const int dy = (inner.y + inner.height / 2) - (outer.y + outer.height / 2);
    if (std::abs(dx) <= 1 && std::abs(dy) <= 1) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << inner.width << "x" << inner.height << "+" << inner.x << "+" << inner.y << " is not centred over "
           << outer.width << "x" << outer.height << "+" << outer.x << "+" << outer.y;
  }

  X11Frame FrameOf(xcb_window_t window) {
    X11Frame frame;
    EXPECT_TRUE(ShownWindowFrame(desktop_.Connection(), window, &frame));
    return frame;
  }

  // Saves the whole screen, so the dialog is seen together with the window below it; the driver's
  // "shot" takes a single window.
  void Screenshot(const std::string& name) {
    mkdir(SCREENSHOT_DIR, 0755);
    const std::string path = std::string(SCREENSHOT_DIR) + "/" + name + ".png";
    EXPECT_TRUE(desktop_.SaveScreen(path)) << path;
  }

  // Destroyed after TearDown, so the window program has ended before its X server goes.
  XTestDesktop desktop_;
};

TEST_F(HostWindowTest, PressAndPinWindowsOpenOverTheHostsWindowNotOverTheActiveOne) {
  // The host's centre lies at 880, 470 and the other window's at 250, 190, far enough apart that a
  // dialog centred over the wrong one cannot pass.
  const xcb_window_t host = desktop_.AddWindow(Hosts(560, 260, 640, 420));
  // Another program's window lies on top and is the active one.
  const xcb_window_t other = desktop_.AddWindow(Others(40, 40, 420, 300));
  desktop_.SetActive(other);

  auto press = Async([] { return FrmPressConfirm("sign", 1, 1033); });
  AcceptDriver();
  ASSERT_TRUE(Shows("windows", "press"));
  const pid_t program = ProgramPid();
  // The dialog is expected over the host's window, so it counts as painted once the host's colour
  // no longer shows at its centre.
  const xcb_window_t pressWindow = ShownWindow(program, 0x3868a8);
  ASSERT_NE(pressWindow, XCB_WINDOW_NONE);
  EXPECT_EQ(desktop_.TransientFor(pressWindow), host);
  EXPECT_TRUE(CentredOver(FrameOf(pressWindow), FrameOf(host)));
  EXPECT_EQ(desktop_.TitleOf(pressWindow), "Confirm on the key");
  // A Qt program's window names its process and machine as a host's must.
  EXPECT_EQ(FindHostWindow(desktop_.Connection(), desktop_.Root(), program, ThisMachine()), pressWindow);
  Screenshot("press_over_host");
  FrmCloseWindow(1);
  EXPECT_EQ(press.get(), 0);

  // The host moved its window meanwhile: the next dialog follows it.
  desktop_.Destroy(host);
  // A new window with a new id, centred at 450, 580: neither the old id nor the old position may
  // be used again.
  const xcb_window_t moved = desktop_.AddWindow(Hosts(100, 380, 700, 400));
  CallerScript caller;
  auto verify = Async(
      [&] { return FrmVerifyPin(1, 2052, &CallerScript::Verify, &caller, caller.first, 0); });
  ASSERT_TRUE(Shows("windows", "verify"));
  // The process id from before still holds, since one program serves all requests of this test.
  const xcb_window_t pinWindow = ShownWindow(program, 0x3868a8);
  ASSERT_NE(pinWindow, XCB_WINDOW_NONE);
  EXPECT_EQ(desktop_.TransientFor(pinWindow), moved);
  EXPECT_TRUE(CentredOver(FrameOf(pinWindow), FrameOf(moved)));
  EXPECT_TRUE(Shows("state verify", "user=0*"));
  Screenshot("verify_over_host");
  EXPECT_EQ(Ask("click verify cancel"), "ok");
  EXPECT_EQ(verify.get(), 15);

  // Sized by its layout only as it is shown: centred across the host's
  // window, taller than it and kept whole on the 800 px screen.
  auto trans = Async([] { return FrmTransInfo(1, 1033, "Payee:Alice\n\aAmount:100.00black\n\a"); });
  ASSERT_TRUE(Shows("windows", "trans"));
  const xcb_window_t transWindow = ShownWindow(program, 0x3868a8);
  ASSERT_NE(transWindow, XCB_WINDOW_NONE);
  EXPECT_EQ(desktop_.TransientFor(transWindow), moved);
  const X11Frame transFrame = FrameOf(transWindow);
  const X11Frame hostFrame = FrameOf(moved);
  // Only the horizontal centre is compared; the height leaves no room for the vertical one.
  EXPECT_NEAR(transFrame.x + transFrame.width / 2, hostFrame.x + hostFrame.width / 2, 1);
  EXPECT_GT(transFrame.height, hostFrame.height);
  // The host's window is centred at 380 + 200 = 580, with 220 px below that down to the screen's
  // edge. A dialog more than 440 px high would reach past it and is moved up until its bottom is
  // at 800.
  EXPECT_EQ(transFrame.y + transFrame.height, 800);
  FrmCloseWindow(1);
  EXPECT_EQ(trans.get(), 0);
}

TEST_F(HostWindowTest, AHostWithoutAWindowLeavesThePlacementToTheDesktop) {
  // A terminal's program: the only window, and the active one, is another
  // program's.
  const xcb_window_t other = desktop_.AddWindow(Others(700, 400, 400, 300));
  desktop_.SetActive(other);
  auto press = Async([] { return FrmPressConfirm("sign", 1, 1033); });
  AcceptDriver();
  ASSERT_TRUE(Shows("windows", "press"));
  // Where the dialog will open is not known here, so no ground colour is given and any pixel that
  // is not black counts as painted.
  const xcb_window_t pressWindow = ShownWindow(ProgramPid(), 0);
  ASSERT_NE(pressWindow, XCB_WINDOW_NONE);
  // Being active is no reason to be chosen: the dialog may neither belong to this window nor be
  // centred over it.
  EXPECT_NE(desktop_.TransientFor(pressWindow), other);
  EXPECT_FALSE(CentredOver(FrameOf(pressWindow), FrameOf(other)));
  FrmCloseWindow(1);
  EXPECT_EQ(press.get(), 0);
}

TEST_F(HostWindowTest, AHostWindowThatGoesAtAnyMomentEndsNothing) {
  const xcb_window_t host = desktop_.AddWindow(Hosts(300, 200, 600, 400));
  auto press = Async([] { return FrmPressConfirm("sign", 1, 1033); });
  AcceptDriver();
  ASSERT_TRUE(Shows("windows", "press"));
  const pid_t program = ProgramPid();
  const xcb_window_t first = ShownWindow(program, 0x3868a8);
  EXPECT_EQ(desktop_.TransientFor(first), host);
  // Gone while the dialog belongs to it.
  desktop_.Destroy(host);
  // The request still has to end by its own close, although the window that the dialog belonged to
  // is gone.
  FrmCloseWindow(1);
  EXPECT_EQ(press.get(), 0);
  // Gone at some moment of the next request's look-up.
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    // Each round has its own position and a new window id, so no round can live on what the one
    // before found.
    const xcb_window_t fleeting = desktop_.AddWindow(Hosts(40 * round, 30 * round, 500, 300));
    auto again = Async([] { return FrmPressConfirm("sign", 1, 1033); });
    // Rounds 0, 3, 6 and 9 destroy the window at once; the others wait from 0.5 ms in round 1 up
    // to 5.5 ms in round 11, which spreads the loss over the request's start.
    if (round % 3 != 0) std::this_thread::sleep_for(std::chrono::microseconds(round * 500));
    desktop_.Destroy(fleeting);
    ASSERT_TRUE(Shows("windows", "press"));
    FrmCloseWindow(1);
    EXPECT_EQ(again.get(), 0);
    // The old press window must be gone, or the next round would take it for its own.
    ASSERT_TRUE(Answers("windows", "ok"));
  }
  // The same process id as at the start: the program has lived through all rounds and was not
  // quietly started anew.
  EXPECT_EQ(ProgramPid(), program);
}

// One window of a lookup case, described by what the search can go by: owner, machine, visibility
// and nesting.
struct LookupWindow {
  char owner;  // 'H' the host, 'O' another process, 'F' a frame without owner
  bool mapped;
  std::string machine;  // "=" this machine
  // The parent is looked up among the windows already made, so it has to stand earlier in the list
  // than its child.
  int parent;           // index of the window it lies in; -1 the root
};

// One arrangement of windows and the one to be found; active and expected are indexes into the
// list.
struct LookupCase {
  const char* name;
  std::vector<LookupWindow> windows;  // bottom to top
  int active;                         // -1 none
  int expected;                       // -1 none
};

// Tests the search itself on a bare X server, with no window program running.
TEST(HostWindowLookupTest, FindsTheHostsShownWindowOnly) {
  if (!XTestDesktop::Available()) GTEST_SKIP() << "Xvfb is not installed";
  XTestDesktop desktop;
  std::string failure;
  ASSERT_TRUE(desktop.Start(1024, 768, &failure)) << failure;
  // A number that the windows merely carry as their owner; the test starts no process for it.
  constexpr int64_t kHost = 4242;
  const LookupWindow host{'H', true, "=", -1};
  const LookupWindow other{'O', true, "=", -1};
  const std::vector<LookupCase> cases = {
      {"the one window", {host}, -1, 0},
      {"under another program's window", {host, other}, -1, 0},
      {"the top-most of two", {host, host}, -1, 1},
      {"the active one before the top-most", {host, host}, 0, 0},
      {"another program's active window", {host, other}, 1, 0},
      {"a hidden active window", {host, {'H', false, "=", -1}}, 1, 0},
      {"only hidden", {{'H', false, "=", -1}}, -1, -1},
      {"another machine's process", {{'H', true, "elsewhere", -1}}, -1, -1},
      {"no machine named", {{'H', true, "", -1}}, -1, -1},
      {"inside a window manager's frame", {{'F', true, "", -1}, {'H', true, "=", 0}}, -1, 1},
      {"inside a frame, under another's", {{'F', true, "", -1}, {'H', true, "=", 0}, other}, -1, 1},
      {"no window of the host", {other}, 0, -1},
  };
  for (const LookupCase& each : cases) {
    SCOPED_TRACE(each.name);
    // Filled in the order of the case's list, so that the case's indexes also fit here.
    std::vector<xcb_window_t> made;
    for (const LookupWindow& window : each.windows) {
      // Each window is set 20 px further right than the one before, 10, 30, 50, so they overlap at
      // a width of 300 and the later one lies on top.
      XTestDesktop::WindowSpec spec{10 + 20 * static_cast<int>(made.size()), 10, 300, 200, 0x808080,
                                    window.owner == 'H' ? kHost : window.owner == 'O' ? kHost + 1 : 0,
                                    window.machine == "=" ? ThisMachine() : window.machine};
      spec.parent = window.parent >= 0 ? made[static_cast<size_t>(window.parent)] : xcb_window_t{XCB_WINDOW_NONE};
      // X counts a child's position from its parent's corner, so the window inside a frame gets a
      // small offset of its own.
      if (window.parent >= 0) spec.x = spec.y = 4;
      spec.mapped = window.mapped;
      made.push_back(desktop.AddWindow(spec));
    }
    // Set for every case, also to none, so that the active window of the case before does not
    // linger.
    desktop.SetActive(each.active >= 0 ? made[static_cast<size_t>(each.active)] : xcb_window_t{XCB_WINDOW_NONE});
    const xcb_window_t expected =
        each.expected >= 0 ? made[static_cast<size_t>(each.expected)] : xcb_window_t{XCB_WINDOW_NONE};
    EXPECT_EQ(FindHostWindow(desktop.Connection(), desktop.Root(), kHost, ThisMachine()), expected);
    // From top to bottom, and only the windows directly on the root: X destroys a child along with
    // its parent. With three windows the index runs 2, 1, 0.
    for (auto window = made.rbegin(); window != made.rend(); ++window)
      if (each.windows[static_cast<size_t>(made.rend() - window - 1)].parent < 0) desktop.Destroy(*window);
  }
  // A window that went: no frame, and as the active window it is passed by.
  const xcb_window_t gone = desktop.AddWindow({10, 10, 300, 200, 0x808080, kHost, ThisMachine()});
  const xcb_window_t stays = desktop.AddWindow({400, 10, 300, 200, 0x808080, kHost, ThisMachine()});
  // Made active first and destroyed after, so that the desktop still names a window that no longer
  // exists.
  desktop.SetActive(gone);
  desktop.Destroy(gone);
  X11Frame frame;
  EXPECT_FALSE(ShownWindowFrame(desktop.Connection(), gone, &frame));
  EXPECT_TRUE(ShownWindowFrame(desktop.Connection(), stays, &frame));
  EXPECT_EQ(frame.x, 400);
  EXPECT_EQ(FindHostWindow(desktop.Connection(), desktop.Root(), kHost, ThisMachine()), stays);
}

}  // namespace
