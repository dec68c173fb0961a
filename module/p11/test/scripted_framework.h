// A dialog framework scripted by the test, put in the library's place
// through the dialog bridge's seam. It behaves as a user at the windows
// would: the PIN windows take the PINs the test gave, one per OK, hand each
// to the module's callback and end when the callback closes them, when the
// user dismisses a locked alert (which ends the dialog) or, with no PIN
// left, by the user's cancel (15). The press-the-button window waits for
// its close like the real one; a close that comes first is kept for it.
// Every call is recorded as a line: "verify <key> <lang> <zeroed>",
// "change <key> <lang> <zeroed>", "alert <key> <flag> <tries>",
// "close <key>", "press <key> <lang> <text>", "cancel".
#ifndef VO_P11_TEST_SCRIPTED_FRAMEWORK_H
#define VO_P11_TEST_SCRIPTED_FRAMEWORK_H

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "dialog_bridge.h"

class ScriptedFramework {
 public:
  // Installs itself; the destructor brings the library back.
  ScriptedFramework();
  ~ScriptedFramework();
  ScriptedFramework(const ScriptedFramework&) = delete;
  ScriptedFramework& operator=(const ScriptedFramework&) = delete;

  using Typed = std::pair<std::string, std::string>;
  // The PINs the user types into the verify window, in order.
  void Type(const std::vector<std::string>& pins);
  // Old and new PIN pairs for the change window.
  void TypeChanges(const std::vector<Typed>& changes);
  // The PIN windows answer at once, without calling back: 0 or 15; until
  // the next PINs to type are given.
  void AnswerWithoutCallback(int64_t answer);
  // The press-the-button window returns at once, without its close.
  void EndPressWindowsAtOnce();

  std::vector<std::string> Calls();
  // The calls, forgotten after.
  std::vector<std::string> TakeCalls();
  // The PINs the callback was handed ("old new" for a change).
  std::vector<std::string> Handed();
  // Waits until a press-the-button window is open; false after 20 s.
  bool WaitForPressWindow();

 private:
  static ScriptedFramework* instance_;
  static int64_t VerifyPin(int32_t key, int64_t lang, VerifyPinCallBack callback, void* args,
                           unsigned char* pin, uint64_t length);
  static int64_t ChangeUPin(int32_t key, int64_t lang, ChangeUserPinCallBack callback, void* args,
                            unsigned char* oldPin, unsigned char* newPin);
  static int64_t PressConfirm(const char* text, int32_t key, int64_t lang);
  static int64_t Alert(int32_t key, int32_t flag, int32_t tries);
  static int64_t CloseWindow(int32_t key);

  void Record(const std::string& line);
  // Marks a PIN window open for its whole run.
  struct PinWindow {
    explicit PinWindow(ScriptedFramework& self) : self_(self) { Set(true); }
    ~PinWindow() { Set(false); }
    void Set(bool open) {
      std::lock_guard<std::mutex> hold(self_.mutex_);
      self_.pinWindow_ = open;
    }
    ScriptedFramework& self_;
  };
  // After a callback: how the PIN window goes on.
  enum class After { kClosed, kLocked, kOpen };
  After TakeOutcome();
  // A PIN window: one entry of typed_ per OK, handed over by ok(), until
  // the window is closed or nothing is left to type.
  int64_t RunPinWindow(const std::string& opened,
                       const std::function<std::string(const Typed&)>& ok);

  DialogFramework table_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> calls_;
  std::vector<std::string> handed_;
  // What the user types next: a PIN, or an old and a new one.
  std::deque<Typed> typed_;
  bool answerAtOnce_ = false;
  int64_t answer_ = 0;
  bool pressAtOnce_ = false;
  int openPress_ = 0;
  bool pendingClose_ = false;
  bool pinWindow_ = false;
  bool closed_ = false;
  bool lockedAlert_ = false;
};

#endif
