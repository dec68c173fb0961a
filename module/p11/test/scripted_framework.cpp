/*
 * Answers the module's dialog calls from a script: static functions sit in a table and reach the
 * live object through instance_. The test queues PINs and reads the recorded lines while dialog
 * calls may run on other threads, so script, flags and records are touched under mutex_. A PIN
 * window takes one entry, runs the callback with the mutex free, then reads what Alert and
 * CloseWindow noted meanwhile to decide whether to go on. The script must be set before the dialog
 * opens, as an empty queue counts as a cancel.
 */
#include "scripted_framework.h"

#include <chrono>
#include <cstring>

namespace {

constexpr auto kPressWait = std::chrono::seconds(60);

bool AllZero(const unsigned char* buffer) {
  for (size_t i = 0; i < kDialogPinBufferSize; ++i)
    if (buffer[i] != 0) return false;
  return true;
}

// The PIN must fit in kDialogPinBufferSize bytes. No terminator is written; the callers zero the
// buffer first, so zeros follow a shorter PIN.
void Fill(unsigned char* buffer, const std::string& pin) {
  memcpy(buffer, pin.data(), pin.size());
}

}  // namespace

// The table's functions get no object argument, so this pointer is their only way to the state,
// and one object may live at a time.
ScriptedFramework* ScriptedFramework::instance_ = nullptr;

ScriptedFramework::ScriptedFramework()
    : table_{&ScriptedFramework::VerifyPin, &ScriptedFramework::ChangeUPin,
             &ScriptedFramework::PressConfirm, &ScriptedFramework::Alert,
             &ScriptedFramework::CloseWindow} {
  // Set before the table is installed, so that a call through it finds the object; the destructor
  // undoes both in reverse.
  instance_ = this;
  SetDialogFrameworkForTests(&table_);
}

ScriptedFramework::~ScriptedFramework() {
  SetDialogFrameworkForTests(nullptr);
  instance_ = nullptr;
}

void ScriptedFramework::Type(const std::vector<std::string>& pins) {
  std::lock_guard<std::mutex> hold(mutex_);
  // Entries left from an earlier script are dropped too. The second string stays empty, as the
  // verify window reads only the first.
  answerAtOnce_ = false;
  typed_.clear();
  for (const std::string& pin : pins) typed_.emplace_back(pin, std::string());
}

void ScriptedFramework::TypeChanges(const std::vector<Typed>& changes) {
  std::lock_guard<std::mutex> hold(mutex_);
  answerAtOnce_ = false;
  typed_.assign(changes.begin(), changes.end());
}

void ScriptedFramework::AnswerWithoutCallback(int64_t answer) {
  std::lock_guard<std::mutex> hold(mutex_);
  answerAtOnce_ = true;
  answer_ = answer;
}

void ScriptedFramework::EndPressWindowsAtOnce() {
  std::lock_guard<std::mutex> hold(mutex_);
  // Nothing sets this back, so it holds for the rest of the object's life.
  pressAtOnce_ = true;
}

std::vector<std::string> ScriptedFramework::Calls() {
  std::lock_guard<std::mutex> hold(mutex_);
  return calls_;
}

std::vector<std::string> ScriptedFramework::TakeCalls() {
  std::lock_guard<std::mutex> hold(mutex_);
  std::vector<std::string> calls;
  // Reading and emptying under one lock loses no line recorded in between.
  calls.swap(calls_);
  return calls;
}

std::vector<std::string> ScriptedFramework::Handed() {
  std::lock_guard<std::mutex> hold(mutex_);
  return handed_;
}

bool ScriptedFramework::WaitForPressWindow() {
  std::unique_lock<std::mutex> hold(mutex_);
  return changed_.wait_for(hold, std::chrono::seconds(20), [this] { return openPress_ > 0; });
}

void ScriptedFramework::Record(const std::string& line) {
  std::lock_guard<std::mutex> hold(mutex_);
  calls_.push_back(line);
}

ScriptedFramework::After ScriptedFramework::TakeOutcome() {
  std::lock_guard<std::mutex> hold(mutex_);
  // A close outranks a locked alert: both in one callback give kClosed. Both flags are cleared so
  // that the next PIN is judged by its own callback.
  const After after = closed_ ? After::kClosed : lockedAlert_ ? After::kLocked : After::kOpen;
  closed_ = false;
  lockedAlert_ = false;
  return after;
}

int64_t ScriptedFramework::RunPinWindow(const std::string& opened,
                                        const std::function<std::string(const Typed&)>& ok) {
  // Made before any lock is taken, since its constructor and destructor lock mutex_ themselves;
  // the inner scopes below free the mutex before it goes.
  PinWindow open(*this);
  Record(opened);
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (answerAtOnce_) return answer_;
  }
  for (;;) {
    Typed typed;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      if (typed_.empty()) {
        calls_.push_back("cancel");
        return kFrameworkCancelled;
      }
      typed = typed_.front();
      typed_.pop_front();
    }
    // Runs unlocked: the callback may call Alert or CloseWindow, which take the same non-recursive
    // mutex and would deadlock.
    const std::string handed = ok(typed);
    {
      std::lock_guard<std::mutex> hold(mutex_);
      handed_.push_back(handed);
    }
    if (TakeOutcome() != After::kOpen) return 0;
  }
}

int64_t ScriptedFramework::VerifyPin(int32_t key, int64_t lang, VerifyPinCallBack callback,
                                     void* args, unsigned char* pin, uint64_t /*length*/) {
  // Built before the first PIN is written, so it tells how the caller handed the buffer over.
  const std::string opened = "verify " + std::to_string(key) + " " + std::to_string(lang) + " " +
                             (AllZero(pin) ? "zeroed" : "dirty");
  return instance_->RunPinWindow(opened, [&](const Typed& typed) {
    // As the window writes it: the typed bytes over what it held.
    memset(pin, 0, kDialogPinBufferSize);
    Fill(pin, typed.first);
    callback(args, pin, typed.first.size());
    return typed.first;
  });
}

int64_t ScriptedFramework::ChangeUPin(int32_t key, int64_t lang, ChangeUserPinCallBack callback,
                                      void* args, unsigned char* oldPin, unsigned char* newPin) {
  const std::string opened = "change " + std::to_string(key) + " " + std::to_string(lang) + " " +
                             (AllZero(oldPin) && AllZero(newPin) ? "zeroed" : "dirty");
  return instance_->RunPinWindow(opened, [&](const Typed& typed) {
    memset(oldPin, 0, kDialogPinBufferSize);
    memset(newPin, 0, kDialogPinBufferSize);
    Fill(oldPin, typed.first);
    Fill(newPin, typed.second);
    callback(args, oldPin, newPin);
    return typed.first + " " + typed.second;
  });
}

int64_t ScriptedFramework::PressConfirm(const char* text, int32_t key, int64_t lang) {
  ScriptedFramework& self = *instance_;
  std::unique_lock<std::mutex> hold(self.mutex_);
  self.calls_.push_back("press " + std::to_string(key) + " " + std::to_string(lang) + " " +
                        (text != nullptr ? text : "-"));
  if (self.pressAtOnce_) return 0;
  if (self.pendingClose_) {
    self.pendingClose_ = false;
    return 0;
  }
  ++self.openPress_;
  // Clears an earlier close, which would otherwise end the wait below at once.
  self.closed_ = false;
  self.changed_.notify_all();
  // A close that never comes fails the test instead of hanging it.
  if (!self.changed_.wait_for(hold, kPressWait, [&] { return self.closed_; }))
    self.calls_.push_back("press never closed");
  self.closed_ = false;
  --self.openPress_;
  return 0;
}

int64_t ScriptedFramework::Alert(int32_t key, int32_t flag, int32_t tries) {
  ScriptedFramework& self = *instance_;
  std::lock_guard<std::mutex> hold(self.mutex_);
  self.calls_.push_back("alert " + std::to_string(key) + " " + std::to_string(flag) + " " +
                        std::to_string(tries));
  if (flag == 1) self.lockedAlert_ = true;
  return 0;
}

int64_t ScriptedFramework::CloseWindow(int32_t key) {
  ScriptedFramework& self = *instance_;
  std::lock_guard<std::mutex> hold(self.mutex_);
  self.calls_.push_back("close " + std::to_string(key));
  // A close with no window open is kept for the press-the-button window
  // about to open, as the library keeps it.
  if (self.openPress_ == 0 && !self.pinWindow_) self.pendingClose_ = true;
  self.closed_ = true;
  // WaitForPressWindow waits on the same condition variable, so waking a single thread could miss
  // the open window.
  self.changed_.notify_all();
  return 0;
}
