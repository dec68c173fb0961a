/*
 * Runs the verify-PIN dialog against a fake window and a callback that records what it receives.
 * Each Run installs a script of user actions and then opens the dialog; okBtn passes the PIN to
 * the callback, whose reaction plays the caller by closing the dialog or raising an alert. Alerts
 * raised there wait until RunLater, and methodDidEnd stands for the user dismissing them. The
 * callback and its buffer are registered before Run. The tests watch the buffer, the field, the OK
 * state and the window events to see that the PIN goes where it should and the dialog ends when it
 * should.
 */
#include "verify_pin_controller.h"

#include <gtest/gtest.h>

#include "fake_views.h"
#include "pin_test_support.h"

namespace {

int64_t RecordVerify(void* args, unsigned char* pin, uint64_t length) {
  auto* log = static_cast<CallbackLog*>(args);
  // Copies the whole buffer, not just length bytes, so a write past the PIN would show up. The
  // pointer must therefore refer to at least kModuleBufferSize bytes.
  log->calls.push_back({std::vector<unsigned char>(pin, pin + kModuleBufferSize), {}, length});
  // Runs after the entry is stored and still inside okBtn, as a real caller's answer would.
  if (log->reaction) log->reaction();
  return 0;
}

class VerifyPinTest : public PinDialogFixture<VerifyPinController> {
 protected:
  // Registers the fixture's log and buffer; a test that needs fresh ones calls callBack again
  // before Run.
  void SetUp() override { dialog_.callBack(RecordVerify, &log_, buffer_.data(), 0); }
  void Type(const std::string& characters) { view_.UserTypes(PinField::kUserPin, characters); }

  CallbackLog log_;
  std::vector<unsigned char> buffer_ = Buffer();
};

TEST_F(VerifyPinTest, OkNeedsEightCharactersAndBackspaceOnEmptyChangesNothing) {
  Run([&] {
    EXPECT_FALSE(view_.okEnabled);
    // On an empty field the command counts as handled, yet the field is not written at all.
    EXPECT_TRUE(dialog_.doCommandBySelector(PinField::kUserPin, EditCommand::kDeleteBackward));
    EXPECT_TRUE(view_.fieldLog.empty());
    Type("1234567");
    EXPECT_FALSE(view_.okEnabled);
    EXPECT_FALSE(dialog_.isOkEnabled());
    Type("8");
    EXPECT_TRUE(view_.okEnabled);
    // Going from 8 characters back to 7 has to disable OK again.
    EXPECT_TRUE(dialog_.doCommandBySelector(PinField::kUserPin, EditCommand::kDeleteBackward));
    EXPECT_FALSE(view_.okEnabled);
    EXPECT_EQ("1234567", view_.fields[PinField::kUserPin]);
    dialog_.cancelBtn(Sender::kCancelButton);
  });
}

TEST_F(VerifyPinTest, ExactlyThePinBytesReachTheCallersBuffer) {
  const struct {
    const char* typed;
    const char* pin;
  } cases[] = {
      {"12345678", "12345678"},
      {"abcdefghij0123456789", "abcdefghij0123456789"},  // 20 characters
      {"p\xC3\xA4sswort", "p\xC3\xA4sswort"},            // 8 characters, 9 bytes
      {"\xE4\xB8\xAD" "1234567", "\xE4\xB8\xAD" "1234567"},
  };
  for (const auto& c : cases) {
    CallbackLog log;
    std::vector<unsigned char> buffer = Buffer();
    // Replaces the fixture's registration, so each case starts with an empty log and an untouched
    // buffer.
    dialog_.callBack(RecordVerify, &log, buffer.data(), 0);
    log.reaction = [&] { dialog_.closeWindow(); };
    EXPECT_EQ(0, Run([&] {
                Type(c.typed);
                // A failed ASSERT leaves just this lambda; the checks after Run still execute.
                ASSERT_TRUE(view_.okEnabled) << c.typed;
                dialog_.okBtn();
              }));
    ASSERT_EQ(1u, log.calls.size()) << c.typed;
    // The length is in bytes while the OK rule counts characters: the second-to-last case has 8
    // characters but reports 9.
    EXPECT_EQ(strlen(c.pin), log.calls[0].length) << c.typed;
    EXPECT_EQ(Filled(c.pin), log.calls[0].first) << c.typed;
    EXPECT_EQ(strlen(c.pin), dialog_.pinLength());
    EXPECT_TRUE(view_.Contains("AbortModal"));
    EXPECT_EQ("", view_.fields[PinField::kUserPin]);
  }
}

TEST_F(VerifyPinTest, OverlongPinShowsTheLengthAlertWithoutCallingBack) {
  // The first exceeds 20 characters. The second has just 8, enough to enable OK, and is refused
  // for its size in bytes.
  const char* cases[] = {
      "abcdefghij0123456789X",          // 21 characters
      "\xE4\xB8\xAD\xE6\x96\x87\xE5\xAF\x86\xE7\xA0\x81\xE4\xB8\xAD\xE6\x96\x87\xE5\xAF\x86"
      "\xE7\xA0\x81",  // 8 characters of 24 bytes: more than a buffer takes
  };
  for (const char* typed : cases) {
    view_.sheets.clear();
    view_.events.clear();
    Run([&] {
      Type(typed);
      dialog_.okBtn();
      EXPECT_FALSE(view_.okEnabled);
      EXPECT_EQ("", view_.fields[PinField::kUserPin]);
      // This sheet comes straight from okBtn, so no RunLater is needed, unlike alerts raised in
      // the callback.
      ASSERT_EQ(1u, view_.sheets.size());
      EXPECT_EQ("Enter ZAV-Idarur password of 8 - 20 characters", view_.sheets[0].message);
      EXPECT_EQ(ShippedResources() + "/info.png", view_.sheets[0].iconPath);
      // Dismissing the length alert leaves the dialog open for another try, so the script cancels
      // it afterwards.
      dialog_.methodDidEnd(kAlertFirstButton);
      EXPECT_FALSE(view_.Contains("StopModal"));
      dialog_.cancelBtn(Sender::kCancelButton);
    });
    EXPECT_TRUE(log_.calls.empty());
    EXPECT_EQ(Buffer(), buffer_);
  }
}

TEST_F(VerifyPinTest, CancelAnswersFifteenAndLeavesTheBufferAlone) {
  EXPECT_EQ(kDialogCancelled, Run([&] {
              Type("12345678");
              dialog_.cancelBtn(Sender::kCancelButton);
            }));
  EXPECT_TRUE(log_.calls.empty());
  EXPECT_EQ(Buffer(), buffer_);
  EXPECT_TRUE(view_.Contains("StopModal"));
  EXPECT_TRUE(view_.Contains("CloseWindow"));
  EXPECT_EQ("", view_.fields[PinField::kUserPin]);
}

TEST_F(VerifyPinTest, WrongPinAlertComesAfterTheCallbackAndKeepsTheDialogOpen) {
  // The alert is requested while okBtn is still on the stack; showing it there would nest it
  // inside the callback.
  log_.reaction = [&] {
    dialog_.alertMsg(2, 3);
    EXPECT_TRUE(view_.sheets.empty());  // queued, not shown inside the callback
  };
  Run([&] {
    Type("wrongpin");
    dialog_.okBtn();
    // The rejected PIN stays in the field until the alert is dismissed, which empties it further
    // down.
    EXPECT_EQ("wrongpin", view_.fields[PinField::kUserPin]);
    view_.RunLater();
    ASSERT_EQ(1u, view_.sheets.size());
    EXPECT_EQ("Wrong ZAV-Idarur password you entered, you have 3 attempts left. Check and enter again.",
              view_.sheets[0].message);
    EXPECT_EQ(ShippedResources() + "/info.png", view_.sheets[0].iconPath);
    EXPECT_EQ(std::vector<std::string>{"OK"}, view_.sheets[0].buttons);
    dialog_.methodDidEnd(kAlertFirstButton);
    EXPECT_EQ("", view_.fields[PinField::kUserPin]);
    EXPECT_FALSE(view_.Contains("StopModal"));
    EXPECT_FALSE(view_.okEnabled);
    // Swaps the caller's answer for the second attempt: the next PIN is accepted and closes the
    // dialog.
    log_.reaction = [&] { dialog_.closeWindow(); };
    Type("rightpin");
    dialog_.okBtn();
  });
  ASSERT_EQ(2u, log_.calls.size());
  EXPECT_EQ(Filled("rightpin"), log_.calls[1].first);
}

TEST_F(VerifyPinTest, LockedAlertShowsTheCountItIsGivenAndEndsTheDialog) {
  // Two different counts show that the message uses the number passed in, not a fixed limit.
  for (int32_t count : {6, 15}) {
    // The fixture's log and window are reused, so leftovers from the first count would break the
    // size check.
    log_.calls.clear();
    view_.sheets.clear();
    log_.reaction = [&] { dialog_.alertMsg(1, count); };
    EXPECT_EQ(kDialogDone, Run([&] {
                Type("lastpin1");
                dialog_.okBtn();
                view_.RunLater();
                ASSERT_EQ(1u, view_.sheets.size());
                EXPECT_EQ("You have wrongly entered ZAV-Idarur password for " +
                              std::to_string(count) +
                              " times, it is now frozen. Please go to the bank to reset it.",
                          view_.sheets[0].message);
                EXPECT_EQ(ShippedResources() + "/locked.png", view_.sheets[0].iconPath);
                // Unlike the wrong-PIN alert, dismissing this one stops the modal run, so the
                // script needs no close or cancel.
                dialog_.methodDidEnd(kAlertFirstButton);
              }));
    EXPECT_TRUE(view_.Contains("StopModal"));
    // The flag is back to 0 afterwards, so the locked state does not carry over into a later
    // request.
    EXPECT_EQ(0, dialog_.alertFlag());
  }
}

TEST_F(VerifyPinTest, CapsLockUpperCasesTypedLettersInThePin) {
  log_.reaction = [&] { dialog_.closeWindow(); };
  Run([&] {
    dialog_.keyboardViewController()->CapsLk();
    // Letters are changed, while '-' and the digits stay as typed: caps lock does not act like a
    // held shift key.
    Type("abc-1234");
    EXPECT_EQ("ABC-1234", view_.fields[PinField::kUserPin]);  // the field shows the PIN itself
    dialog_.okBtn();
  });
  ASSERT_EQ(1u, log_.calls.size());
  EXPECT_EQ(Filled("ABC-1234"), log_.calls[0].first);
}

TEST_F(VerifyPinTest, PastedTextIsCachedWhole) {
  log_.reaction = [&] { dialog_.closeWindow(); };
  Run([&] {
    // UserEdits gives the field's whole new text. The second edit adds five characters in one
    // step, and all of them must reach the PIN.
    view_.UserEdits(PinField::kUserPin, "abc");
    view_.UserEdits(PinField::kUserPin, "abc12345");
    EXPECT_TRUE(view_.okEnabled);
    dialog_.okBtn();
  });
  ASSERT_EQ(1u, log_.calls.size());
  EXPECT_EQ(Filled("abc12345"), log_.calls[0].first);
}

TEST_F(VerifyPinTest, SoftKeyboardKeysAndBackspaceEditThePin) {
  log_.reaction = [&] { dialog_.closeWindow(); };
  Run([&] {
    SoftKeyboardViewController* keyboard = dialog_.keyboardViewController();
    ASSERT_NE(nullptr, keyboard);
    // The layout is shuffled, so the expected PIN is read back from the keys pressed.
    std::string expected;
    for (int place = 0; place < 9; ++place) {
      keyboard->DigitKey(place);
      expected += keyboard->getNumberKey(place);
    }
    // The '#' and the backspace cancel out, leaving 9 digits and one letter, 10 characters in all.
    keyboard->PunctuationKeyPressed('#');
    keyboard->Backspace();
    keyboard->LetterKey(0);
    expected += keyboard->getAlphabetKey(0);
    EXPECT_EQ(expected, view_.fields[PinField::kUserPin]);
    dialog_.okBtn();
    ASSERT_EQ(1u, log_.calls.size());
    EXPECT_EQ(Filled(expected), log_.calls[0].first);
  });
}

TEST_F(VerifyPinTest, TabAndReturnAreLeftToTheField) {
  Run([&] {
    Type("12345678");
    // False hands the command back to the field. The dialog does not submit on Return here,
    // although 8 characters are typed.
    EXPECT_FALSE(dialog_.doCommandBySelector(PinField::kUserPin, EditCommand::kInsertTab));
    EXPECT_FALSE(dialog_.doCommandBySelector(PinField::kUserPin, EditCommand::kInsertNewline));
    EXPECT_FALSE(dialog_.doCommandBySelector(PinField::kUserPin, EditCommand::kOther));
    EXPECT_TRUE(log_.calls.empty());
    EXPECT_EQ("12345678", view_.fields[PinField::kUserPin]);
    dialog_.cancelBtn(Sender::kCancelButton);
  });
}

TEST_F(VerifyPinTest, ASecondRequestStartsAfreshInItsLanguage) {
  Run([&] {
    // Leaves traces on purpose: the toggle on, the keyboard expanded and 7 characters typed. All
    // of these must be gone for the next request.
    view_.SetKeyToggleState(1);
    dialog_.showKeyBoard(1);
    Type("1234567");
    dialog_.cancelBtn(Sender::kCancelButton);
  });
  // Already reset when the first run has ended, before the second request begins.
  EXPECT_EQ(0, view_.toggle);
  EXPECT_FALSE(dialog_.isExpanded());
  EXPECT_EQ("Verify password", view_.texts[PinText::kTitle]);
  EXPECT_EQ(0, Run([&] {
              EXPECT_FALSE(view_.okEnabled);
              EXPECT_EQ("", view_.fields[PinField::kUserPin]);
              dialog_.closeWindow();
            },
            2052));
  EXPECT_EQ("\xE9\xAA\x8C\xE8\xAF\x81\xE5\xAF\x86\xE7\xA0\x81", view_.texts[PinText::kTitle]);
  EXPECT_EQ("\xE7\xA1\xAE\xE5\xAE\x9A", view_.texts[PinText::kOkButton]);
  EXPECT_EQ(1, view_.keyboardAdded);  // the window was loaded once
}

TEST(VerifyPinTextTest, LanguageTextsAreNeverFormatsAndBadBytesFallBack) {
  ScratchResources resources;
  // The scratch file is written for 2052, so the dialog has to be opened in that language to read
  // it.
  resources.WriteLanguage(
      "20001=\xFF\xFE title\n20003=%s then %d and %n %x %%d\n1=Fine\n");
  FakePinDialogView view;
  VerifyPinController dialog(&view);
  view.Attach(&dialog);
  view.modalScript = [&] {
    dialog.alertMsg(2, 4);
    view.RunLater();
    dialog.closeWindow();
  };
  dialog.rezaZU(2052);
  // The title in the file is invalid UTF-8, so this one text falls back to the built-in English,
  // while the valid id 1 is still taken from the file.
  EXPECT_EQ("Verify password", view.texts[PinText::kTitle]);
  EXPECT_EQ("Fine", view.texts[PinText::kOkButton]);
  ASSERT_EQ(1u, view.sheets.size());
  // Only the plain %d takes the 4. %s, %n and %x stay as text and "%%d" becomes "%d", so a
  // language file cannot make the dialog read arguments that were not passed.
  EXPECT_EQ("%s then 4 and %n %x %d", view.sheets[0].message);
}

}  // namespace
