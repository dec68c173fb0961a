// The dialog bridge against a scripted framework and a device whose PIN
// commands and button poll answer what the test says: which answer closes
// a window and which shows which alert, the framework's cancel, a window
// that ended without any answer, and the poll thread's ways to end.
#include "dialog_bridge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "scripted_framework.h"
#include "test_device.h"

namespace {

constexpr CK_SLOT_ID kSlot = 4;
constexpr CK_ULONG kLanguage = 2052;

struct PinAnswer {
  CK_RV rv;
  uint16_t statusWord;
};

struct PollAnswer {
  CK_RV rv;
  std::array<unsigned char, 3> status;
};

// A device whose PIN commands and button poll answer from the test's lists.
class AnswerDevice : public CTestDevice {
 public:
  AnswerDevice() : CTestDevice(nullptr, "00000001") {}

  std::deque<PinAnswer> pinAnswers;
  std::vector<std::string> verified;
  std::vector<std::string> changed;

  CK_RV VerifyPin(bool, uint64_t mode, const unsigned char* pin, CK_ULONG length,
                  uint16_t* statusWord) override {
    if (mode != 1) return CKR_FUNCTION_NOT_SUPPORTED;
    verified.emplace_back(reinterpret_cast<const char*>(pin), length);
    return Next(statusWord);
  }
  CK_RV ChangePin(uint64_t userType, const unsigned char* oldPin, CK_ULONG oldLength,
                  const unsigned char* newPin, CK_ULONG newLength, uint16_t* statusWord) override {
    if (userType != CKU_USER) return CKR_FUNCTION_NOT_SUPPORTED;
    // Both texts arrive terminated right after their length.
    if (oldPin[oldLength] != 0 || newPin[newLength] != 0) return CKR_ARGUMENTS_BAD;
    changed.push_back(std::string(reinterpret_cast<const char*>(oldPin), oldLength) + " " +
                      std::string(reinterpret_cast<const char*>(newPin), newLength));
    return Next(statusWord);
  }

  CK_RV GetPinInfo(PinInfoRecord* info) override {
    info->userMaxTries = 6;
    return CKR_OK;
  }

  // The last answer repeats once the list is used up.
  void Polls(std::vector<PollAnswer> answers) {
    std::lock_guard<std::mutex> hold(pollMutex_);
    polls_.assign(answers.begin(), answers.end());
  }
  int PollCount() const { return pollCount_.load(); }
  CK_RV PollConfirmStatus(unsigned char status[3]) override {
    ++pollCount_;
    std::lock_guard<std::mutex> hold(pollMutex_);
    if (polls_.empty()) return CKR_DEVICE_ERROR;
    const PollAnswer answer = polls_.front();
    if (polls_.size() > 1) polls_.pop_front();
    memcpy(status, answer.status.data(), 3);
    return answer.rv;
  }

 private:
  CK_RV Next(uint16_t* statusWord) {
    if (pinAnswers.empty()) return CKR_GENERAL_ERROR;
    const PinAnswer answer = pinAnswers.front();
    pinAnswers.pop_front();
    *statusWord = answer.statusWord;
    return answer.rv;
  }

  std::mutex pollMutex_;
  std::deque<PollAnswer> polls_;
  std::atomic<int> pollCount_{0};
};

std::vector<std::string> Lines(std::initializer_list<std::string> lines) { return lines; }

bool AllZero(const unsigned char* buffer) {
  for (size_t i = 0; i < kDialogPinBufferSize; ++i)
    if (buffer[i] != 0) return false;
  return true;
}

// One typed PIN and the device's answer to it: what the dialog call
// answers and what the window saw. A window left open gets the user's
// cancel (the script has nothing more to type).
struct AnswerCase {
  const char* name;
  PinAnswer device;
  CK_RV verifyResult;
  CK_RV changeResult;
  std::vector<std::string> after;  // the calls after the window opened
};

class PinAnswerTest : public ::testing::TestWithParam<AnswerCase> {
 protected:
  ScriptedFramework framework_;
  AnswerDevice device_;
};

const std::string kClose = "close 4";

TEST_P(PinAnswerTest, TheDevicesAnswerClosesTheVerifyWindowOrShowsItsAlert) {
  const AnswerCase& row = GetParam();
  device_.pinAnswers = {row.device};
  framework_.Type({"12345678"});
  PinDialogContext context(kSlot, &device_);
  EXPECT_EQ(row.verifyResult, VerifyPinByDialog(&context, kLanguage));
  std::vector<std::string> expected = {"verify 4 2052 zeroed"};
  expected.insert(expected.end(), row.after.begin(), row.after.end());
  EXPECT_EQ(expected, framework_.Calls());
  EXPECT_EQ(Lines({"12345678"}), device_.verified);
  EXPECT_TRUE(AllZero(context.pinBuffer));
}

TEST_P(PinAnswerTest, TheDevicesAnswerClosesTheChangeWindowOrShowsItsAlert) {
  const AnswerCase& row = GetParam();
  device_.pinAnswers = {row.device};
  framework_.TypeChanges({{"12345678", "87654321"}});
  PinDialogContext context(kSlot, &device_);
  EXPECT_EQ(row.changeResult, ChangePinByDialog(&context, kLanguage));
  std::vector<std::string> expected = {"change 4 2052 zeroed"};
  expected.insert(expected.end(), row.after.begin(), row.after.end());
  EXPECT_EQ(expected, framework_.Calls());
  EXPECT_EQ(Lines({"12345678 87654321"}), device_.changed);
}

INSTANTIATE_TEST_SUITE_P(
    DeviceAnswers, PinAnswerTest,
    ::testing::Values(
        AnswerCase{"Verified", {CKR_OK, 0x9000}, CKR_OK, CKR_OK, {kClose}},
        AnswerCase{"CancelledOnTheToken", {CKR_CANCEL, 0x9000}, CKR_CANCEL, CKR_CANCEL, {kClose}},
        AnswerCase{"TheTokenGaveUp",
                   {CKR_VO_CONFIRM_TIMEOUT, 0x6F87},
                   CKR_VO_CONFIRM_TIMEOUT,
                   CKR_VO_CONFIRM_TIMEOUT,
                   {kClose}},
        AnswerCase{"Locked", {CKR_PIN_LOCKED, 0x6983}, CKR_PIN_LOCKED, CKR_PIN_LOCKED, {"alert 4 1 6"}},
        AnswerCase{"LastTryWrong",
                   {CKR_PIN_INCORRECT, 0x63C0},
                   CKR_PIN_INCORRECT,
                   CKR_PIN_INCORRECT,
                   {"alert 4 1 6"}},
        // The alert leaves the window open; the user then cancels, and 15 wins.
        AnswerCase{"WrongWithThreeTriesLeft",
                   {CKR_PIN_INCORRECT, 0x63C3},
                   CKR_CANCEL,
                   CKR_CANCEL,
                   {"alert 4 2 3", "cancel"}},
        AnswerCase{"WrongWithoutATryCount",
                   {CKR_PIN_INCORRECT, 0x6A80},
                   CKR_CANCEL,
                   CKR_CANCEL,
                   {"cancel"}},
        AnswerCase{"WrongWithMoreThanNineTries",
                   {CKR_PIN_INCORRECT, 0x63CA},
                   CKR_CANCEL,
                   CKR_CANCEL,
                   {"cancel"}},
        // Verification turns a device error into a general one; a change keeps it.
        AnswerCase{"DeviceError",
                   {CKR_DEVICE_ERROR, 0},
                   CKR_GENERAL_ERROR,
                   CKR_DEVICE_ERROR,
                   {kClose}},
        AnswerCase{"AnyOtherFailure",
                   {CKR_FUNCTION_FAILED, 0},
                   CKR_GENERAL_ERROR,
                   CKR_GENERAL_ERROR,
                   {kClose}}),
    [](const ::testing::TestParamInfo<AnswerCase>& info) { return std::string(info.param.name); });

class DialogBridgeTest : public ::testing::Test {
 protected:
  ScriptedFramework framework_;
  AnswerDevice device_;
};

TEST_F(DialogBridgeTest, AWrongPinKeepsTheWindowOpenUntilTheRightOneCloses) {
  device_.pinAnswers = {{CKR_PIN_INCORRECT, 0x63C5}, {CKR_PIN_INCORRECT, 0x63C4}, {CKR_OK, 0x9000}};
  framework_.Type({"11111111", "2222", "12345678", "unused"});
  PinDialogContext context(kSlot, &device_);
  EXPECT_EQ(CKR_OK, VerifyPinByDialog(&context, kLanguage));
  EXPECT_EQ(Lines({"verify 4 2052 zeroed", "alert 4 2 5", "alert 4 2 4", kClose}),
            framework_.Calls());
  // Each PIN reached the device with its own length, the longer one's tail
  // not behind the shorter.
  EXPECT_EQ(Lines({"11111111", "2222", "12345678"}), device_.verified);
  EXPECT_EQ(2052u, context.languageId);
}

// A window that ends with 0 although no callback ever ran verified
// nothing, also when the same context verified a PIN before.
TEST_F(DialogBridgeTest, AFrameworkAnsweringDoneWithoutACallbackVerifiedNothing) {
  PinDialogContext context(kSlot, &device_);
  device_.pinAnswers = {{CKR_OK, 0x9000}};
  framework_.Type({"12345678"});
  ASSERT_EQ(CKR_OK, VerifyPinByDialog(&context, kLanguage));
  ASSERT_EQ(CKR_OK, context.result);

  framework_.AnswerWithoutCallback(0);
  EXPECT_NE(CKR_OK, VerifyPinByDialog(&context, kLanguage));
  EXPECT_NE(CKR_OK, ChangePinByDialog(&context, kLanguage));
  framework_.AnswerWithoutCallback(kFrameworkCancelled);
  EXPECT_EQ(CKR_CANCEL, VerifyPinByDialog(&context, kLanguage));
  EXPECT_EQ(Lines({"12345678"}), device_.verified);
  EXPECT_TRUE(device_.changed.empty());
}

TEST_F(DialogBridgeTest, TheCallbacksWithoutADeviceAnswerNotPresentAndShowNothing) {
  PinDialogContext context(kSlot, nullptr);
  unsigned char pin[] = "12345678";
  EXPECT_EQ(static_cast<int64_t>(CKR_TOKEN_NOT_PRESENT), OnPinEntered(&context, pin, 8));
  EXPECT_EQ(static_cast<int64_t>(CKR_TOKEN_NOT_PRESENT), OnPinChangeEntered(&context, pin, pin));
  EXPECT_EQ(kDialogNotAnswered, context.result);
  EXPECT_TRUE(framework_.Calls().empty());
}

TEST_F(DialogBridgeTest, AChangeWithoutTheOldPinTriesNothingAndAFailedOneWipesBothBuffers) {
  PinDialogContext context(kSlot, &device_);
  memcpy(context.newPinBuffer, "87654321", 8);
  EXPECT_EQ(static_cast<int64_t>(kDialogNotAnswered),
            OnPinChangeEntered(&context, context.oldPinBuffer, context.newPinBuffer));
  EXPECT_TRUE(device_.changed.empty());
  EXPECT_TRUE(framework_.Calls().empty());

  // A buffer the framework filled to its last byte is read no further.
  memset(context.oldPinBuffer, 'o', kDialogPinBufferSize);
  device_.pinAnswers = {{CKR_PIN_INCORRECT, 0x63C2}};
  EXPECT_EQ(static_cast<int64_t>(CKR_PIN_INCORRECT),
            OnPinChangeEntered(&context, context.oldPinBuffer, context.newPinBuffer));
  EXPECT_EQ(Lines({std::string(kDialogPinBufferSize, 'o') + " 87654321"}), device_.changed);
  EXPECT_TRUE(AllZero(context.oldPinBuffer));
  EXPECT_TRUE(AllZero(context.newPinBuffer));
  EXPECT_EQ(Lines({"alert 4 2 2"}), framework_.Calls());
}

TEST_F(DialogBridgeTest, APinLongerThanItsBufferIsNeverSent) {
  PinDialogContext context(kSlot, &device_);
  unsigned char pin[64];
  memset(pin, '1', sizeof pin);
  EXPECT_EQ(static_cast<int64_t>(CKR_GENERAL_ERROR), OnPinEntered(&context, pin, sizeof pin));
  EXPECT_TRUE(device_.verified.empty());
  EXPECT_EQ(Lines({kClose}), framework_.Calls());
}

// How the token ended its wait for the button, as the poll thread reads
// the answer's flags, and the status word the caller gets back.
struct PollCase {
  const char* name;
  std::vector<PollAnswer> polls;
  CK_RV result;
  uint16_t statusWord;
  int pollsMade;
};

class PressConfirmTest : public ::testing::TestWithParam<PollCase> {
 protected:
  ScriptedFramework framework_;
  AnswerDevice device_;
};

TEST_P(PressConfirmTest, ThePollThreadEndsTheWaitWithTheTokensAnswerAndClosesTheWindow) {
  const PollCase& row = GetParam();
  device_.Polls(row.polls);
  PinDialogContext context(kSlot, &device_);
  uint16_t statusWord = 0;
  EXPECT_EQ(row.result, PressConfirm(&context, "common sign", kLanguage, &statusWord));
  EXPECT_EQ(row.statusWord, statusWord);
  EXPECT_EQ(row.pollsMade, device_.PollCount());
  // The first answer may close the window before it was asked for; the
  // close is kept for it then.
  std::vector<std::string> calls = framework_.Calls();
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(Lines({"close 1", "press 1 2052 common sign"}), calls);
  EXPECT_EQ(1u, context.windowKey);
}

INSTANTIATE_TEST_SUITE_P(
    TokenAnswers, PressConfirmTest,
    ::testing::Values(
        PollCase{"Pressed", {{CKR_OK, {0x01, 0x69, 0x85}}}, CKR_OK, 0x6985, 1},
        // A pressed button is all that counts.
        PollCase{"PressedAndCancelled", {{CKR_OK, {0x09, 0x90, 0x00}}}, CKR_OK, 0x9000, 1},
        PollCase{"CancelledOnTheToken", {{CKR_OK, {0x08, 0x00, 0x00}}}, CKR_CANCEL, 0x0000, 1},
        PollCase{"TheTokenGaveUp",
                 {{CKR_OK, {0x04, 0x6F, 0x87}}},
                 CKR_VO_CONFIRM_TIMEOUT,
                 0x6F87,
                 1},
        PollCase{"WrongPin", {{CKR_OK, {0x02, 0x63, 0xC2}}}, CKR_PIN_INCORRECT, 0x63C2, 1},
        PollCase{"ThePollFails", {{CKR_DEVICE_ERROR, {0, 0, 0}}}, CKR_DEVICE_ERROR, 0x9000, 1},
        // Two waits of the poll interval before the third question.
        PollCase{"PressedAtTheThirdPoll",
                 {{CKR_OK, {0, 0, 0}}, {CKR_OK, {0, 0, 0}}, {CKR_OK, {0x01, 0x90, 0x00}}},
                 CKR_OK,
                 0x9000,
                 3}),
    [](const ::testing::TestParamInfo<PollCase>& info) { return std::string(info.param.name); });

// The window ended without the poll thread's close: the thread is stopped
// and joined, and the wait answers a failure, not the success the token
// never gave.
TEST_F(DialogBridgeTest, AWindowThatEndedWithoutTheTokensAnswerStopsThePollAndFails) {
  device_.Polls({{CKR_OK, {0, 0, 0}}});
  framework_.EndPressWindowsAtOnce();
  PinDialogContext context(kSlot, &device_);
  uint16_t statusWord = 0;
  EXPECT_EQ(kDialogNotAnswered, PressConfirm(&context, "sign", kLanguage, &statusWord));
  EXPECT_EQ(0x9000, statusWord);
  const int polls = device_.PollCount();
  EXPECT_LE(polls, 1);
  EXPECT_EQ(Lines({"press 1 2052 sign"}), framework_.Calls());

  // The next wait of the same context starts afresh.
  ScriptedFramework second;
  device_.Polls({{CKR_OK, {0x01, 0x90, 0x00}}});
  EXPECT_EQ(CKR_OK, PressConfirm(&context, "sign", kLanguage, &statusWord));
  std::vector<std::string> calls = second.Calls();
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(Lines({"close 1", "press 1 2052 sign"}), calls);
}

TEST_F(DialogBridgeTest, TheDevicesDialogLanguageIs2052) {
  EXPECT_EQ(2052u, DialogLanguageOf(&device_));
  EXPECT_EQ(2052u, DialogLanguageOf(nullptr));
}

}  // namespace
