// The registry against a scripted window program: where alerts and closes
// go, what the PIN runs answer, the caller's thread and buffers, one request
// at a time, and the press-the-button window's close from the poll thread.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include "scripted_windows_fixture.h"
#include "ui_wrap.h"

namespace {

// A registry that lets the test act at the steps of a request (between a
// window's entry on the stack and its request to the program; between a
// press or transaction request's arrival and its window's entry on the
// stack) and sets the clock that ages a close that came before its window.
class SteppedWrap : public UIWrap {
 public:
  using UIWrap::UIWrap;
  std::function<void()> beforeRequest;
  std::function<void()> beforeStack;
  // Time that has passed, as far as the registry knows.
  std::atomic<int64_t> agedMs{0};

 protected:
  static void RunOnce(std::function<void()>& step) {
    if (!step) return;
    std::function<void()> work = std::move(step);
    step = nullptr;
    work();
  }
  void beforeOpenRequest(uint32_t) override { RunOnce(beforeRequest); }
  void beforeStackEntry() override { RunOnce(beforeStack); }
  std::chrono::steady_clock::time_point now() const override {
    return kStart + std::chrono::milliseconds(agedMs.load());
  }
  const std::chrono::steady_clock::time_point kStart = std::chrono::steady_clock::now();
};

class RegistryTest : public ScriptedWindowsTest {
 protected:
  ~RegistryTest() override { wrap_.reset(); }
  std::unique_ptr<SteppedWrap> wrap_ = std::make_unique<SteppedWrap>(SCRIPTED_WINDOWS);
};

std::vector<unsigned char> Buffer(const unsigned char* bytes) {
  return std::vector<unsigned char>(bytes, bytes + kModuleBufferSize);
}

std::vector<unsigned char> Filled(const std::string& pin) {
  std::vector<unsigned char> expected(kModuleBufferSize, kUntouched);
  std::copy(pin.begin(), pin.end(), expected.begin());
  return expected;
}

bool WaitForOpenWindows(UIWrap& wrap, size_t count) {
  for (int i = 0; i < kWaitMs / 10; ++i) {
    if (wrap.openWindows().size() == count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST_F(RegistryTest, AlertGoesToTheOldestWindowAndCloseToTheNewest) {
  auto wait = Async([&] { wrap_->showWaitControll("busy", "1", 2052); });
  AcceptWindows();
  EXPECT_EQ(Next(), "open-wait 1 2052");
  wait.get();

  CallerScript caller;
  caller.onPin = [&] {
    // The oldest window is the wait window, which shows no alerts.
    wrap_->alertMsg("1", 2, 3);
    wrap_->closeWindow("7");
  };
  std::thread::id callingThread;
  auto verify = Async([&] {
    callingThread = std::this_thread::get_id();
    return wrap_->verifyPin("1", 2052, &CallerScript::Verify, &caller, caller.first, 0);
  });
  EXPECT_EQ(Next(), "open-verify 2 2052");
  windows_.Send("pin 2 " + Hex("12345678"));
  EXPECT_EQ(Next(), "front 0");
  EXPECT_EQ(Next(), "close 2");
  EXPECT_EQ(Next(), "resume 2");
  windows_.Send("ended 2 0");
  EXPECT_EQ(verify.get(), 0);
  EXPECT_EQ(caller.thread, callingThread);
  EXPECT_EQ(caller.lengths, std::vector<uint64_t>{8});
  EXPECT_EQ(Buffer(caller.first), Filled("12345678"));

  // The end of the PIN run leaves the still visible wait window closable.
  EXPECT_EQ(Next(), "front 0");
  ASSERT_EQ(wrap_->openWindows().size(), 1u);
  EXPECT_EQ(wrap_->openWindows()[0].kind, DialogKind::kWait);
  wrap_->closeWindow("3");
  EXPECT_EQ(Next(), "front 1");
  EXPECT_EQ(Next(), "close 1");
  EXPECT_TRUE(wrap_->openWindows().empty());
}

TEST_F(RegistryTest, PressWindowFromInsideTheCallbackEndsByThePollThreadAndTheAlertReachesThePinDialog) {
  CallerScript caller;
  caller.onPin = [&] {
    // The token wants its button pressed during the verification.
    wrap_->showPressConfirm("change user pin", "1", 2052);
    wrap_->alertMsg("1", 2, 5);
  };
  auto verify = Async(
      [&] { return wrap_->verifyPin("1", 2052, &CallerScript::Verify, &caller, caller.first, 0); });
  AcceptWindows();
  EXPECT_EQ(Next(), "open-verify 1 2052");
  windows_.Send("pin 1 " + Hex("87654321"));
  EXPECT_EQ(Next(), "open-press 2 2052");
  ASSERT_TRUE(WaitForOpenWindows(*wrap_, 2));

  std::thread pollThread([&] { wrap_->closeWindow("1"); });
  pollThread.join();
  EXPECT_EQ(Next(), "front 0");
  EXPECT_EQ(Next(), "close 2");
  windows_.Send("ended 2 0");
  EXPECT_EQ(Next(), "alert 1 2 5");
  EXPECT_EQ(Next(), "resume 1");

  wrap_->closeWindow("1");
  EXPECT_EQ(Next(), "front 1");
  EXPECT_EQ(Next(), "close 1");
  windows_.Send("ended 1 0");
  EXPECT_EQ(verify.get(), 0);
}

struct PinRunCase {
  const char* name;
  const char* windows;  // what the window program does once the dialog is open
  int64_t result;
};

class PinRunResultTest : public RegistryTest, public ::testing::WithParamInterface<PinRunCase> {};

TEST_P(PinRunResultTest, AnswersWhatTheDialogEndedWith) {
  CallerScript caller;
  auto verify = Async(
      [&] { return wrap_->verifyPin("4", 1033, &CallerScript::Verify, &caller, caller.first, 0); });
  AcceptWindows();
  EXPECT_EQ(Next(), "open-verify 1 1033");
  windows_.Send(GetParam().windows);
  EXPECT_EQ(verify.get(), GetParam().result);
  EXPECT_TRUE(wrap_->openWindows().empty());
  EXPECT_EQ(Buffer(caller.first), Filled(""));
}

INSTANTIATE_TEST_SUITE_P(
    Ends, PinRunResultTest,
    ::testing::Values(PinRunCase{"Done", "ended 1 0", 0}, PinRunCase{"Cancelled", "ended 1 15", 15},
                      PinRunCase{"OddResultIsDone", "ended 1 7", 0},
                      PinRunCase{"ProgramEnds", "exit", 15},
                      // A frame announcing fewer bytes than any body has.
                      PinRunCase{"BrokenFrame", "raw 05000000ff00000000", 15}),
    [](const ::testing::TestParamInfo<PinRunCase>& info) { return info.param.name; });

TEST_F(RegistryTest, DialogClosedByItsCallerEndsWellEvenWhenTheProgramThenGoes) {
  CallerScript caller;
  caller.onPin = [&] { wrap_->closeWindow("1"); };
  auto verify = Async(
      [&] { return wrap_->verifyPin("1", 2052, &CallerScript::Verify, &caller, caller.first, 0); });
  AcceptWindows();
  EXPECT_EQ(Next(), "open-verify 1 2052");
  windows_.Send("pin 1 " + Hex("abcdefgh"));
  EXPECT_EQ(Next(), "front 1");
  EXPECT_EQ(Next(), "close 1");
  EXPECT_EQ(Next(), "resume 1");
  windows_.Send("exit");
  EXPECT_EQ(verify.get(), 0);
}

TEST_F(RegistryTest, PinOverTheBuffersContractNeverReachesTheCaller) {
  CallerScript caller;
  auto verify = Async(
      [&] { return wrap_->verifyPin("1", 2052, &CallerScript::Verify, &caller, caller.first, 0); });
  AcceptWindows();
  EXPECT_EQ(Next(), "open-verify 1 2052");
  windows_.Send("pin 1 " + Hex(std::string(21, '7')));
  // The dialog takes input again, the caller heard nothing.
  EXPECT_EQ(Next(), "resume 1");
  windows_.Send("pin 1 " + Hex(std::string(20, '8')));
  EXPECT_EQ(Next(), "resume 1");
  windows_.Send("ended 1 15");
  EXPECT_EQ(verify.get(), 15);
  EXPECT_EQ(caller.lengths, std::vector<uint64_t>{20});
  EXPECT_EQ(Buffer(caller.first), Filled(std::string(20, '8')));
}

TEST_F(RegistryTest, ChangeHandsOldAndNewPinToTheCallerAndItsAlertToTheDialog) {
  CallerScript caller;
  int tries = 0;
  caller.onPin = [&] {
    if (++tries == 1)
      wrap_->alertMsg("1", 2, 4);
    else
      wrap_->closeWindow("1");
  };
  auto change = Async([&] {
    return wrap_->changeUPin("1", 2052, &CallerScript::Change, &caller, caller.first, caller.second);
  });
  AcceptWindows();
  EXPECT_EQ(Next(), "open-change 1 2052");
  windows_.Send("pin 1 " + Hex("oldpin12") + " " + Hex("newpin345"));
  EXPECT_EQ(Next(), "alert 1 2 4");
  EXPECT_EQ(Next(), "resume 1");
  windows_.Send("pin 1 " + Hex("oldpin12") + " " + Hex("newpin345"));
  EXPECT_EQ(Next(), "front 1");
  EXPECT_EQ(Next(), "close 1");
  EXPECT_EQ(Next(), "resume 1");
  windows_.Send("ended 1 0");
  EXPECT_EQ(change.get(), 0);
  EXPECT_EQ(caller.pins, (std::vector<std::string>{"oldpin12", "oldpin12"}));
  EXPECT_EQ(caller.newPins, (std::vector<std::string>{"newpin345", "newpin345"}));
}

TEST_F(RegistryTest, SetPinDialogIsOutOfReachOfAlertAndCloseAndFillsTheBufferOnOk) {
  unsigned char buffer[kModuleBufferSize];
  std::fill(buffer, buffer + kModuleBufferSize, kUntouched);
  auto set = Async([&] { return wrap_->setPin("1", 2052, buffer); });
  AcceptWindows();
  EXPECT_EQ(Next(), "open-set 1 2052");
  EXPECT_TRUE(wrap_->openWindows().empty());
  wrap_->closeWindow("1");
  // An alert from another thread waits for the running request.
  std::thread alert([&] { wrap_->alertMsg("1", 1, 6); });
  windows_.Send("pin 1 " + Hex("initial8"));
  windows_.Send("ended 1 0");
  EXPECT_EQ(set.get(), 0);
  alert.join();
  EXPECT_EQ(Buffer(buffer), Filled("initial8"));
  // Neither the alert nor the close was passed on.
  EXPECT_EQ(Next(), "front 1");

  std::fill(buffer, buffer + kModuleBufferSize, kUntouched);
  auto cancelled = Async([&] { return wrap_->setPin("1", 2052, buffer); });
  EXPECT_EQ(Next(), "open-set 2 2052");
  windows_.Send("ended 2 15");
  EXPECT_EQ(cancelled.get(), 15);
  EXPECT_EQ(Buffer(buffer), Filled(""));
}

TEST_F(RegistryTest, RequestsOfSeveralThreadsShowTheirWindowsOneAfterTheOther) {
  auto press = Async([&] { wrap_->showPressConfirm("common sign", "1", 2052); });
  AcceptWindows();
  EXPECT_EQ(Next(), "open-press 1 2052");
  std::promise<void> started;
  auto wait = Async([&] {
    started.set_value();
    wrap_->showWaitControll("busy", "2", 1033);
  });
  started.get_future().wait();
  // Time for the second request to reach the registry; it must wait there.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  wrap_->closeWindow("1");
  EXPECT_EQ(Next(), "front 1");
  EXPECT_EQ(Next(), "close 1");
  windows_.Send("ended 1 0");
  press.get();
  EXPECT_EQ(Next(), "open-wait 2 1033");
  wait.get();
}

TEST_F(RegistryTest, CloseThatCameBeforeThePressWindowEndsItAndNoOtherWindow) {
  // The token's poll ended before its caller reached the registry (the
  // registry's clock stands still here: no time passes for it).
  wrap_->closeWindow("1");
  CallerScript caller;
  auto verify = Async(
      [&] { return wrap_->verifyPin("1", 2052, &CallerScript::Verify, &caller, caller.first, 0); });
  AcceptWindows();
  EXPECT_EQ(Next(), "open-verify 1 2052");
  windows_.Send("ended 1 15");
  EXPECT_EQ(verify.get(), 15);
  EXPECT_EQ(Next(), "front 1");

  wrap_->showPressConfirm("common sign", "1", 2052);
  EXPECT_EQ(Next(), "front 1");
  // The press window was never asked for (nor numbered): the next request
  // is the next line.
  wrap_->showWaitControll("busy", "1", 2052);
  EXPECT_EQ(Next(), "open-wait 2 2052");
}

TEST_F(RegistryTest, TransactionTooLongToSendStillEndsByItsClose) {
  auto wait = Async([&] { wrap_->showWaitControll("busy", "1", 2052); });
  AcceptWindows();
  EXPECT_EQ(Next(), "open-wait 1 2052");
  wait.get();
  auto trans = Async([&] { wrap_->showTransInfo(std::string(kMaxFrameBytes, 'x'), "1", 2052); });
  ASSERT_TRUE(WaitForOpenWindows(*wrap_, 2));
  // Before or after its request failed, the close ends the window.
  wrap_->closeWindow("1");
  trans.get();
  EXPECT_EQ(Next(), "front 0");
  // The transaction window was never asked for, so the program hears of no
  // close for it, and the link still works.
  wrap_->closeWindow("1");
  EXPECT_EQ(Next(), "front 1");
  EXPECT_EQ(Next(), "close 1");
}

// However close the request, a close that came long before belongs to
// another wait: the window shows and waits for its own close.
TEST_F(RegistryTest, ACloseLongBeforeThePressWindowIsNotItsClose) {
  wrap_->closeWindow("1");
  wrap_->agedMs = std::chrono::duration_cast<std::chrono::milliseconds>(kEarlyCloseKept).count() + 1;
  auto press = Async([&] { wrap_->showPressConfirm("other signature", "1", 2052); });
  AcceptWindows();
  EXPECT_EQ(Next(), "open-press 1 2052");
  EXPECT_EQ(press.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  wrap_->closeWindow("1");
  EXPECT_EQ(Next(), "front 1");
  EXPECT_EQ(Next(), "close 1");
  windows_.Send("ended 1 0");
  press.get();
}

// The press window asked for from inside a PIN dialog's callback: its close
// may come while it is on its way (the program is being started, say), and
// it ends that window, however long that takes, never the PIN dialog
// beneath, which stays open for its alert.
TEST_F(RegistryTest, ACloseForAPressWindowOnItsWayEndsItAndNotThePinDialogBeneath) {
  CallerScript caller;
  caller.onPin = [&] {
    wrap_->beforeStack = [&] {
      wrap_->agedMs = 600000;
      std::thread([&] { wrap_->closeWindow("1"); }).join();
    };
    wrap_->showPressConfirm("change user pin", "1", 2052);
    wrap_->alertMsg("1", 2, 5);
  };
  auto verify = Async(
      [&] { return wrap_->verifyPin("1", 2052, &CallerScript::Verify, &caller, caller.first, 0); });
  AcceptWindows();
  EXPECT_EQ(Next(), "open-verify 1 2052");
  windows_.Send("pin 1 " + Hex("87654321"));
  EXPECT_EQ(Next(), "front 0");
  EXPECT_EQ(Next(), "alert 1 2 5");
  EXPECT_EQ(Next(), "resume 1");
  ASSERT_EQ(wrap_->openWindows().size(), 1u);
  EXPECT_EQ(wrap_->openWindows()[0].kind, DialogKind::kVerify);
  wrap_->closeWindow("1");
  EXPECT_EQ(Next(), "front 1");
  EXPECT_EQ(Next(), "close 1");
  windows_.Send("ended 1 0");
  EXPECT_EQ(verify.get(), 0);
}

TEST_F(RegistryTest, PressWindowOutlivesItsProgramUntilItsClose) {
  auto press = Async([&] { wrap_->showPressConfirm("sign", "1", 2052); });
  AcceptWindows();
  EXPECT_EQ(Next(), "open-press 1 2052");
  windows_.Send("exit");
  EXPECT_EQ(press.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  wrap_->closeWindow("1");
  press.get();
  EXPECT_TRUE(wrap_->openWindows().empty());
}

TEST_F(RegistryTest, ProgramThatEndsBeforeItIsReadyShowsNoWindow) {
  CallerScript caller;
  auto verify = Async(
      [&] { return wrap_->verifyPin("1", 2052, &CallerScript::Verify, &caller, caller.first, 0); });
  AcceptWindows(false);
  windows_.Send("exit");
  EXPECT_EQ(verify.get(), 15);
  EXPECT_TRUE(caller.pins.empty());
}

class CloseBeforeRequestTest : public ScriptedWindowsTest,
                               public ::testing::WithParamInterface<DialogKind> {
 protected:
  ~CloseBeforeRequestTest() override { wrap_.reset(); }
  std::unique_ptr<SteppedWrap> wrap_ = std::make_unique<SteppedWrap>(SCRIPTED_WINDOWS);
};

TEST_P(CloseBeforeRequestTest, ReachesTheProgramAfterTheWindowsRequest) {
  // The token's poll thread closes the window while its opener is between
  // the stack and the request.
  wrap_->beforeRequest = [&] { std::thread([&] { wrap_->closeWindow("1"); }).join(); };
  const DialogKind kind = GetParam();
  auto window = Async([&] {
    if (kind == DialogKind::kPress)
      wrap_->showPressConfirm("sign", "1", 2052);
    else if (kind == DialogKind::kTrans)
      wrap_->showTransInfo("Payee:Alice", "1", 2052);
    else
      wrap_->showWaitControll("busy", "1", 2052);
  });
  AcceptWindows();
  EXPECT_EQ(Next(), "front 1");
  const std::string request = kind == DialogKind::kPress   ? "open-press 1 2052"
                              : kind == DialogKind::kTrans ? "open-trans 1 2052 "
                                                           : "open-wait 1 2052";
  const std::string line = Next();
  EXPECT_EQ(line.compare(0, request.size(), request), 0) << line;
  EXPECT_EQ(Next(), "close 1");
  if (kind != DialogKind::kWait) windows_.Send("ended 1 0");
  window.get();
  EXPECT_TRUE(wrap_->openWindows().empty());
}

INSTANTIATE_TEST_SUITE_P(Windows, CloseBeforeRequestTest,
                         ::testing::Values(DialogKind::kPress, DialogKind::kTrans,
                                           DialogKind::kWait),
                         [](const ::testing::TestParamInfo<DialogKind>& info) {
                           return std::string(info.param == DialogKind::kPress   ? "Press"
                                              : info.param == DialogKind::kTrans ? "Trans"
                                                                                 : "Wait");
                         });

class NoWindowProgramTest : public ::testing::Test {
 protected:
  IpcSandbox sandbox_;
  UIWrap wrap_{sandbox_.Directory() + "/no-such-program"};
};

TEST_F(NoWindowProgramTest, PinRequestsAnswerCancelledAndTheOthersStillWaitForTheirClose) {
  CallerScript caller;
  EXPECT_EQ(wrap_.verifyPin("1", 2052, &CallerScript::Verify, &caller, caller.first, 0), 15);
  EXPECT_EQ(wrap_.changeUPin("1", 2052, &CallerScript::Change, &caller, caller.first, caller.second),
            15);
  EXPECT_EQ(wrap_.setPin("1", 2052, caller.first), 15);
  EXPECT_EQ(Buffer(caller.first), Filled(""));

  for (DialogKind kind : {DialogKind::kPress, DialogKind::kTrans}) {
    auto window = Async([&] {
      if (kind == DialogKind::kPress)
        wrap_.showPressConfirm("sign", "1", 2052);
      else
        wrap_.showTransInfo("Payee:Alice\n\aAmount:10black", "1", 2052);
    });
    ASSERT_TRUE(WaitForOpenWindows(wrap_, 1));
    std::thread alert([&] { wrap_.alertMsg("1", 2, 3); });
    EXPECT_EQ(window.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    std::thread([&] { wrap_.closeWindow("1"); }).join();
    window.get();
    alert.join();
    EXPECT_TRUE(wrap_.openWindows().empty());
  }
}

}  // namespace
