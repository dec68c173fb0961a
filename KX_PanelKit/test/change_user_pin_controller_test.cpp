/*
 * Runs the change-PIN dialog against a recording fake view and checks what the user sees and what
 * the callback receives. Each script given to Run plays the user: it enters PINs, presses keys or
 * buttons and brings the dialog to its end. A press of OK that passes the checks reaches
 * RecordChange, which logs both buffers and then runs the reaction, standing for the caller's
 * answer: close the dialog or show an alert. The reaction must therefore be set before the press
 * that needs it.
 */
#include "change_user_pin_controller.h"

#include <gtest/gtest.h>

#include "fake_views.h"
#include "pin_test_support.h"

namespace {

// Copies kModuleBufferSize bytes from each buffer instead of stopping at the PIN's end, so the
// tests can also check the bytes behind it and compare one call with the next.
int64_t RecordChange(void* args, unsigned char* oldPin, unsigned char* newPin) {
  auto* log = static_cast<CallbackLog*>(args);
  log->calls.push_back({std::vector<unsigned char>(oldPin, oldPin + kModuleBufferSize),
                        std::vector<unsigned char>(newPin, newPin + kModuleBufferSize), 0});
  // The answer is given while the dialog is still inside its callback, so closeWindow and alertMsg
  // run nested in the OK press.
  if (log->reaction) log->reaction();
  return 0;
}

const char kLengthRule[] = "Enter ZAV-Idarur password of 8 - 20 characters";
const char kSameAsOld[] = "New ZAV-Idarur passwords should not be the same as the old, enter again";
const char kDiffer[] = "Two new ZAV-Idarur passwords are entered differently, please check";

class ChangePinTest : public PinDialogFixture<ChangeUserPinController> {
 protected:
  // The dialog gets bare pointers into the two vectors, so a test must not resize old_ or new_
  // afterwards: that could move the bytes away.
  void SetUp() override { dialog_.callBack(RecordChange, &log_, old_.data(), new_.data()); }
  void EnterAll(const std::string& oldPin, const std::string& newPin, const std::string& confirm) {
    Enter(PinField::kOldPin, oldPin);
    Enter(PinField::kNewPin, newPin);
    Enter(PinField::kConfirmPin, confirm);
  }
  // A field that was never given text counts as empty too, because the map lookup creates an empty
  // string for it.
  bool AllFieldsEmpty() {
    return view_.fields[PinField::kOldPin].empty() && view_.fields[PinField::kNewPin].empty() &&
           view_.fields[PinField::kConfirmPin].empty();
  }

  CallbackLog log_;
  std::vector<unsigned char> old_ = Buffer();
  std::vector<unsigned char> new_ = Buffer();
};

TEST_F(ChangePinTest, OkNeedsEightCharactersInEveryField) {
  // The first three rows leave one field each at seven characters. In the last row the new PINs
  // differ (abcdefgh, abcdefgX), yet OK is enabled: the button depends on length, and the
  // comparison waits for the press.
  const struct {
    const char* oldPin;
    const char* newPin;
    const char* confirm;
    bool enabled;
  } cases[] = {
      {"1234567", "abcdefgh", "abcdefgh", false},
      {"12345678", "abcdefg", "abcdefgh", false},
      {"12345678", "abcdefgh", "abcdefg", false},
      {"12345678", "abcdefgh", "abcdefgX", true},
  };
  for (const auto& c : cases) {
    Run([&] {
      EnterAll(c.oldPin, c.newPin, c.confirm);
      EXPECT_EQ(c.enabled, view_.okEnabled) << c.oldPin << " " << c.newPin << " " << c.confirm;
      dialog_.cancelBtn(Sender::kCancelButton);
    });
  }
}

TEST_F(ChangePinTest, ChecksRunInOrderAndTheFirstFailureEmptiesEveryField) {
  const std::string long21 = Repeat("x", 21);
  // Rows that break several rules pin the order. The first has equal PINs of 21 bytes and gets the
  // length message, not the same-as-old one. The last has eight characters of three bytes each, 24
  // bytes in all, and is refused because the limit of 20 counts bytes.
  const struct {
    std::string oldPin;
    std::string newPin;
    std::string confirm;
    const char* message;
  } cases[] = {
      {long21, long21, long21, kLengthRule},  // the old PIN's length comes first
      {"samesame", "samesame", "samesame", kSameAsOld},
      {"oldpin12", "newpin12", "newpin1X", kDiffer},
      {"oldpin12", "newpin1A", "newpin1a", kDiffer},  // case counts
      {"oldpin12", long21, long21, kLengthRule},
      {"oldpin12", Repeat("\xE4\xB8\xAD", 8), Repeat("\xE4\xB8\xAD", 8), kLengthRule},
  };
  for (const auto& c : cases) {
    // The view is shared by the cases, so an alert left from the row before would spoil the count
    // of one below.
    view_.modalAlerts.clear();
    Run([&] {
      EnterAll(c.oldPin, c.newPin, c.confirm);
      dialog_.okBtn();
      // A failed ASSERT leaves only this lambda: the rest of the script, with its Cancel press, is
      // skipped and the loop goes on.
      ASSERT_EQ(1u, view_.modalAlerts.size()) << c.message;
      EXPECT_EQ(c.message, view_.modalAlerts[0].message);
      EXPECT_EQ(ShippedResources() + "/info.png", view_.modalAlerts[0].iconPath);
      EXPECT_TRUE(AllFieldsEmpty()) << c.message;
      EXPECT_EQ("old", view_.focus);
      EXPECT_FALSE(view_.okEnabled);
      dialog_.cancelBtn(Sender::kCancelButton);
    });
    EXPECT_TRUE(log_.calls.empty()) << c.message;
  }
  // After six refusals both buffers still equal fresh ones, so a refused PIN is not written even
  // in part.
  EXPECT_EQ(Buffer(), old_);
  EXPECT_EQ(Buffer(), new_);
}

TEST_F(ChangePinTest, AcceptedPinsReachBothBuffersWithoutTerminator) {
  log_.reaction = [&] { dialog_.closeWindow(); };
  EXPECT_EQ(kDialogDone, Run([&] {
              // The new PIN has nine characters but ten bytes, as the second character takes two.
              // The comparisons below cover the full buffers, so a changed byte behind the PIN
              // would show as well.
              EnterAll("oldpin12", "n\xC3\xABwpin123", "n\xC3\xABwpin123");
              dialog_.okBtn();
            }));
  ASSERT_EQ(1u, log_.calls.size());
  EXPECT_EQ(Filled("oldpin12"), log_.calls[0].first);
  EXPECT_EQ(Filled("n\xC3\xABwpin123"), log_.calls[0].second);
  EXPECT_TRUE(view_.Contains("AbortModal"));
  EXPECT_TRUE(AllFieldsEmpty());
}

TEST_F(ChangePinTest, NewPinIsShownOnlyInItsMaskedFields) {
  log_.reaction = [&] { dialog_.closeWindow(); };
  Run([&] {
    EnterAll("oldpin12", "secretPIN9", "secretPIN9");
    dialog_.okBtn();
  });
  ASSERT_EQ(1u, log_.calls.size());
  // texts holds the latest text of each element, while fieldLog below holds each text set through
  // SetFieldText, earlier ones included.
  for (const auto& text : view_.texts)
    EXPECT_EQ(std::string::npos, text.second.find("secretPIN")) << text.second;
  for (const std::string& entry : view_.fieldLog) {
    if (entry.find("secretPIN") != std::string::npos) {
      // rfind with position 0 matches only at the start, so this asks whether the entry begins
      // with the field's name.
      EXPECT_TRUE(entry.rfind("new:", 0) == 0 || entry.rfind("confirm:", 0) == 0) << entry;
    }
  }
}

TEST_F(ChangePinTest, TabWalksTheFieldsAndReturnPressesAnEnabledOk) {
  Run([&] {
    view_.MakeFirstResponder(PinField::kOldPin);
    EXPECT_TRUE(dialog_.doCommandBySelector(PinField::kOldPin, EditCommand::kInsertTab));
    EXPECT_EQ("new", view_.focus);
    EXPECT_TRUE(dialog_.doCommandBySelector(PinField::kNewPin, EditCommand::kInsertTab));
    EXPECT_EQ("confirm", view_.focus);
    EXPECT_TRUE(dialog_.doCommandBySelector(PinField::kConfirmPin, EditCommand::kInsertTab));
    EXPECT_EQ("ok", view_.focus);

    // With seven characters in the last field OK is disabled. Return is still reported as handled,
    // but it leads to neither an alert nor a callback.
    EnterAll("oldpin12", "newpin12", "newpin1");
    EXPECT_TRUE(dialog_.doCommandBySelector(PinField::kConfirmPin, EditCommand::kInsertNewline));
    EXPECT_TRUE(view_.modalAlerts.empty());
    EXPECT_TRUE(log_.calls.empty());
    EXPECT_TRUE(dialog_.doCommandBySelector(PinField::kConfirmPin, EditCommand::kOther));
    EXPECT_EQ("newpin1", view_.fields[PinField::kConfirmPin]);
    // The eighth character completes newpin12 and enables OK. Return is then pressed in the new
    // PIN's field, showing that it works outside the last field too.
    view_.UserTypes(PinField::kConfirmPin, "2");
    log_.reaction = [&] { dialog_.closeWindow(); };
    EXPECT_TRUE(dialog_.doCommandBySelector(PinField::kNewPin, EditCommand::kInsertNewline));
  });
  ASSERT_EQ(1u, log_.calls.size());
  EXPECT_EQ(Filled("newpin12"), log_.calls[0].second);
}

TEST_F(ChangePinTest, InputGoesToTheFocusedFieldOnly) {
  Run([&] {
    SoftKeyboardViewController* keyboard = dialog_.keyboardViewController();
    view_.MakeFirstResponder(PinField::kNewPin);
    keyboard->PunctuationKeyPressed('!');
    keyboard->PunctuationKeyPressed('?');
    EXPECT_EQ("!?", view_.fields[PinField::kNewPin]);
    // The physical Backspace arrives as an edit command and takes one character from the same
    // field that the on-screen keys filled.
    EXPECT_TRUE(dialog_.doCommandBySelector(PinField::kNewPin, EditCommand::kDeleteBackward));
    EXPECT_EQ("!", view_.fields[PinField::kNewPin]);
    EXPECT_EQ("", view_.fields[PinField::kOldPin]);
    view_.FocusOkButton();
    keyboard->PunctuationKeyPressed('#');  // no field has the focus: dropped
    EXPECT_EQ("!", view_.fields[PinField::kNewPin]);
    dialog_.cancelBtn(Sender::kCancelButton);
  });
}

TEST_F(ChangePinTest, WrongOldPinAlertKeepsThePinsForAnotherTry) {
  log_.reaction = [&] { dialog_.alertMsg(2, 4); };
  Run([&] {
    EnterAll("oldpin12", "newpin12", "newpin12");
    dialog_.okBtn();
    EXPECT_EQ("old", view_.focus);
    // Runs the work queued through PerformLater, so the sheet is looked for only after this. The
    // focus is already back on the old PIN before it.
    view_.RunLater();
    ASSERT_EQ(1u, view_.sheets.size());
    EXPECT_EQ("Wrong ZAV-Idarur password you entered, you have 4 attempts left. Check and enter again.",
              view_.sheets[0].message);
    dialog_.methodDidEnd(kAlertFirstButton);
    EXPECT_EQ("newpin12", view_.fields[PinField::kNewPin]);
    EXPECT_TRUE(view_.okEnabled);
    // Replaces the alerting reaction before the second press; otherwise the dialog would be told
    // of a wrong PIN again instead of closing.
    log_.reaction = [&] { dialog_.closeWindow(); };
    dialog_.okBtn();
  });
  ASSERT_EQ(2u, log_.calls.size());
  EXPECT_EQ(log_.calls[0].first, log_.calls[1].first);
  EXPECT_EQ(log_.calls[0].second, log_.calls[1].second);
}

TEST_F(ChangePinTest, LockedAlertShowsTheCountItIsGivenAndEndsTheDialog) {
  // Code 1 selects the locked message and 10 is the number it must show. Dismissing that sheet
  // ends the dialog with kDialogDone, unlike code 2 above, which lets the user try again.
  log_.reaction = [&] { dialog_.alertMsg(1, 10); };
  EXPECT_EQ(kDialogDone, Run([&] {
              EnterAll("oldpin12", "newpin12", "newpin12");
              dialog_.okBtn();
              view_.RunLater();
              ASSERT_EQ(1u, view_.sheets.size());
              EXPECT_EQ("You have wrongly entered ZAV-Idarur password for 10 times, it is now "
                        "frozen. Please go to the bank to reset it.",
                        view_.sheets[0].message);
              EXPECT_EQ(ShippedResources() + "/locked.png", view_.sheets[0].iconPath);
              dialog_.methodDidEnd(kAlertFirstButton);
            }));
  EXPECT_TRUE(view_.Contains("OrderOut"));
  EXPECT_TRUE(view_.Contains("StopModal"));
  EXPECT_TRUE(AllFieldsEmpty());
}

TEST_F(ChangePinTest, CancelAnswersFifteenAndLeavesTheBuffersAlone) {
  EXPECT_EQ(kDialogCancelled, Run([&] {
              EnterAll("oldpin12", "newpin12", "newpin12");
              dialog_.cancelBtn(Sender::kCancelButton);
            }));
  // Valid PINs were entered, but without an OK press nothing may reach the buffers.
  EXPECT_EQ(Buffer(), old_);
  EXPECT_EQ(Buffer(), new_);
  EXPECT_TRUE(AllFieldsEmpty());
  EXPECT_EQ("ZAV-Idarur password", view_.texts[PinText::kTitle]);
  EXPECT_EQ(kLengthRule, view_.texts[PinText::kHint]);
}

}  // namespace
