/*
 * Drives the set-PIN dialog through a fake window: a script types into the new and confirm fields,
 * then presses OK, cancels or sends key commands. SetUp hands the dialog a caller buffer filled
 * with a marker byte, and the tests compare all of it afterwards. An accepted PIN overwrites just
 * its own bytes, while a rejected or cancelled one leaves the marker everywhere. The buffer has to
 * be handed over before Run, because the dialog writes to it during the modal run.
 */
#include "set_pin_controller.h"

#include <gtest/gtest.h>

#include "fake_views.h"
#include "pin_test_support.h"

namespace {

class SetPinTest : public PinDialogFixture<SetPinController> {
 protected:
  void SetUp() override { dialog_.newPin(buffer_.data()); }

  std::vector<unsigned char> buffer_ = Buffer();
};

TEST_F(SetPinTest, AcceptedPinFillsTheBufferAndClosesTheDialog) {
  const std::string pin = "abcdefghij0123456789";
  EXPECT_EQ(kDialogDone, Run([&] {
              Enter(PinField::kNewPin, pin);
              // One filled field is not enough; OK becomes available once the confirmation is
              // typed too.
              EXPECT_FALSE(view_.okEnabled);
              Enter(PinField::kConfirmPin, pin);
              EXPECT_TRUE(view_.okEnabled);
              dialog_.okBtn();
            }));
  EXPECT_EQ(Filled(pin), buffer_);
  EXPECT_TRUE(view_.Contains("StopModal"));
  EXPECT_TRUE(view_.Contains("CloseWindow"));
  EXPECT_TRUE(view_.modalAlerts.empty());
  // The PIN must not stay in the window after it has been accepted.
  EXPECT_EQ("", view_.fields[PinField::kNewPin]);
  EXPECT_EQ("ZAV-Idarur initialization-Set new password", view_.texts[PinText::kTitle]);
}

TEST_F(SetPinTest, RejectedPinsShowTheirAlertAndEmptyBothFields) {
  // The first PIN fails on length, 21 characters against a limit of 20. The second pair has a
  // valid length of 8 and differs in the last character, so it reaches the comparison.
  const struct {
    std::string newPin;
    std::string confirm;
    const char* message;
  } cases[] = {
      {Repeat("7", 21), Repeat("7", 21), "Enter ZAV-Idarur password of 8 - 20 characters"},
      {"abcdefgh", "abcdefgX", "Two new ZAV-Idarur passwords are entered differently, please check"},
  };
  for (const auto& c : cases) {
    // The same window serves both cases, so alerts and events of the previous one would spoil the
    // counts below.
    view_.modalAlerts.clear();
    view_.events.clear();
    Run([&] {
      Enter(PinField::kNewPin, c.newPin);
      Enter(PinField::kConfirmPin, c.confirm);
      dialog_.okBtn();
      ASSERT_EQ(1u, view_.modalAlerts.size());
      EXPECT_EQ(c.message, view_.modalAlerts[0].message);
      EXPECT_EQ("", view_.fields[PinField::kNewPin]);
      EXPECT_EQ("", view_.fields[PinField::kConfirmPin]);
      // After a rejection the user starts over, so the focus returns to the first field.
      EXPECT_EQ("new", view_.focus);
      EXPECT_FALSE(view_.okEnabled);
      EXPECT_FALSE(view_.Contains("StopModal"));
      // A rejection keeps the dialog open, so the script has to end it itself.
      dialog_.cancelBtn(Sender::kNone);
    });
    EXPECT_EQ(Buffer(), buffer_);
  }
}

TEST_F(SetPinTest, AnyCancelAnswersFifteenAndLeavesTheBufferAlone) {
  // Both senders must give the same answer, even with two matching, valid PINs already typed.
  for (Sender sender : {Sender::kCancelButton, Sender::kNone}) {
    EXPECT_EQ(kDialogCancelled, Run([&] {
                Enter(PinField::kNewPin, "abcdefgh");
                Enter(PinField::kConfirmPin, "abcdefgh");
                dialog_.cancelBtn(sender);
              }));
    EXPECT_EQ(Buffer(), buffer_);
  }
}

TEST_F(SetPinTest, TabAndReturnWalkToOk) {
  Run([&] {
    EXPECT_EQ("new", view_.focus);
    EXPECT_TRUE(dialog_.doCommandBySelector(PinField::kNewPin, EditCommand::kInsertTab));
    EXPECT_EQ("confirm", view_.focus);
    EXPECT_TRUE(dialog_.doCommandBySelector(PinField::kConfirmPin, EditCommand::kInsertTab));
    EXPECT_EQ("ok", view_.focus);
    Enter(PinField::kNewPin, "abcdefgh");
    // Return in the first field is handled but does not submit; in the confirm field, below, it
    // acts as OK.
    EXPECT_TRUE(dialog_.doCommandBySelector(PinField::kNewPin, EditCommand::kInsertNewline));
    EXPECT_FALSE(view_.Contains("StopModal"));
    Enter(PinField::kConfirmPin, "abcdefgh");
    EXPECT_TRUE(dialog_.doCommandBySelector(PinField::kConfirmPin, EditCommand::kInsertNewline));
  });
  EXPECT_EQ(Filled("abcdefgh"), buffer_);
}

}  // namespace

namespace {

TEST_F(SetPinTest, CapsLockUpperCasesBothEntries) {
  Run([&] {
    // Caps lock goes on before typing, as it changes characters on entry. Both entries are changed
    // alike and therefore still match.
    dialog_.keyboardViewController()->CapsLk();
    Enter(PinField::kNewPin, "abcd1234");
    Enter(PinField::kConfirmPin, "abcd1234");
    dialog_.okBtn();
  });
  EXPECT_TRUE(view_.modalAlerts.empty());
  EXPECT_EQ(Filled("ABCD1234"), buffer_);
}

}  // namespace
