// The PIN rules, the PIN field's formatter and selection rule, and what the
// change-PIN sheet decides without drawing, on tables of cases.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Utilities/check_password.h"
#include "vo_change_pin_rules.h"
#include "vo_password_formatter.h"

namespace {

struct IntensityCase {
  std::string pin;
  int expected;
};

TEST(IntensityCheckTest, EachRuleAndTheirOrderHoldOnATable) {
  const std::vector<IntensityCase> cases = {
      {"11223344", kPinDuplicated},
      {"11111111", kPinDuplicated},  // duplicated is looked at first
      {"aAbBcCdD", kPinAcceptable},  // case matters: no pair is equal
      {"12345678", kPinSequential},
      {"87654321", kPinSequential},
      {"abcdefghi", kPinSequential},
      {"12345679", kPinAcceptable},  // the step breaks once, at the end
      {"23456781", kPinAcceptable},
      {"12344567", kPinAcceptable},  // a pair inside is no duplicated PIN
      {"1212121212", kPinFewerThanThreeDifferent},
      {"121212121", kPinFewerThanThreeDifferent},  // odd: never duplicated
      {"aaaaaaaaa", kPinFewerThanThreeDifferent},
      {"a1b2c3d4", kPinAcceptable},
      {"13572468", kPinAcceptable},
      {"Qw3rtY7u90zXcVbN5m2k", kPinAcceptable},
      // Shorter than the minimum: refused, whatever the other rules say.
      {"", kPinTooShort},
      {"a1b2c3d", kPinTooShort},
      {"1234567", kPinTooShort},
  };
  for (const IntensityCase& c : cases)
    EXPECT_EQ(c.expected, IntensityCheck(c.pin.data(), c.pin.size())) << '"' << c.pin << '"';
  EXPECT_EQ(kPinTooShort, IntensityCheck(nullptr, 0));
  EXPECT_EQ(kPinTooShort, IntensityCheck(nullptr, 8));
}

TEST(IntensityCheckTest, TheRulesReadSignedBytesAndNothingPastTheLength) {
  // 0x7F then 0x80 is a step of -255 as signed bytes, not +1.
  const char wrapping[] = {0x7C, 0x7D, 0x7E, 0x7F, char(0x80), char(0x81), char(0x82), char(0x83)};
  EXPECT_FALSE(IsSequentialPwd(wrapping, sizeof wrapping));
  EXPECT_EQ(kPinAcceptable, IntensityCheck(wrapping, sizeof wrapping));
  const char falling[] = {char(0x83), char(0x82), char(0x81), char(0x80)};
  EXPECT_TRUE(IsSequentialPwd(falling, sizeof falling));

  // Only the length given is read: what follows would change every answer.
  const std::string longer = "a1b2c3d4" "4444";
  EXPECT_EQ(kPinAcceptable, IntensityCheck(longer.data(), 8));
  EXPECT_TRUE(IsSequentialPwd("a", 1));
  EXPECT_TRUE(IsDuplicatedPwd("aabb", 4));
  EXPECT_FALSE(IsDuplicatedPwd("aab", 3));
  EXPECT_TRUE(IsLessThreeDiffPwd("abab", 4));
  EXPECT_FALSE(IsLessThreeDiffPwd("abc", 3));
}

class RecordingDelegate : public VOPasswordFormatterDelegate {
 public:
  void passwordLengthMeet(VOPasswordFormatter*) override { calls += "meet;"; }
  void passwordLengthNotMeet(VOPasswordFormatter*) override { calls += "notmeet;"; }
  std::string calls;
};

struct EditCase {
  const char* what;
  QString original;
  VORange originalSelection;
  QString proposed;
  VORange proposedSelection;
  bool accepted;
  std::string calls;
  bool characterError;
};

TEST(PasswordFormatterTest, EditsAreTakenOrRefusedAndTheLengthIsReported) {
  const QString twenty = QStringLiteral("a1b2c3d4e5f6g7h8i9j0");
  const std::vector<EditCase> cases = {
      {"first character", "", {0, 0}, "a", {1, 0}, true, "notmeet;", false},
      {"eighth character", "abcdefg", {7, 0}, "abcdefgh", {8, 0}, true, "meet;", false},
      {"back to seven", "abcdefgh", {8, 0}, "abcdefg", {7, 0}, true, "notmeet;", false},
      {"emptied in one edit", "abcdefgh", {0, 8}, "", {0, 0}, true, "", false},
      {"twenty-first character", twenty, {20, 0}, twenty + "k", {21, 0}, false, "", false},
      {"twentieth character", twenty.left(19), {19, 0}, twenty, {20, 0}, true, "meet;", false},
      {"not a letter or digit", "abc", {3, 0}, "abc#", {4, 0}, false, "notmeet;", true},
      {"a Chinese character", "abcdefgh", {8, 0}, QString::fromUtf8("abcdefgh\xE4\xB8\xAD"),
       {9, 0}, false, "meet;", true},
      {"a paste over a selection", "abcdefgh", {2, 3}, "ab12#4fgh", {6, 0}, false, "meet;", true},
      {"a paste of digits", "abcdefgh", {2, 3}, "ab1234fgh", {6, 0}, true, "meet;", false},
      // The caret of a backspace lies before the old caret: nothing was
      // inserted, whatever stands behind it.
      {"backspace", QString::fromUtf8("abcdefghi\xE4\xB8\xAD"), {4, 0},
       QString::fromUtf8("abcefghi\xE4\xB8\xAD"), {3, 0}, true, "meet;", false},
      {"backspace over a selection", "abcdefghij", {2, 4}, "abghij", {2, 0}, true, "notmeet;",
       false},
  };
  for (const EditCase& c : cases) {
    VOPasswordFormatter formatter;
    RecordingDelegate delegate;
    formatter.setDelegate(&delegate);
    QString error = QStringLiteral("left from before");
    const bool accepted = formatter.isPartialStringValid(c.proposed, c.proposedSelection,
                                                         c.original, c.originalSelection, &error);
    EXPECT_EQ(c.accepted, accepted) << c.what;
    EXPECT_EQ(c.calls, delegate.calls) << c.what;
    if (c.characterError) {
      EXPECT_EQ(QString::fromUtf8("\xE4\xB8\x8D\xE6\x98\xAF\xE6\x95\xB0\xE5\xAD\x97\xE5\x92\x8C"
                                  "\xE5\xAD\x97\xE6\xAF\x8D"),
                error)
          << c.what;
    } else if (accepted && !c.proposed.isEmpty()) {
      EXPECT_TRUE(error.isEmpty()) << c.what;
    } else {
      EXPECT_EQ(QStringLiteral("left from before"), error) << c.what;
    }
  }
  // Without a delegate or an error holder the edits are judged alike.
  VOPasswordFormatter alone;
  EXPECT_FALSE(alone.isPartialStringValid("ab cd", {3, 0}, "abcd", {2, 0}, nullptr));
  EXPECT_TRUE(alone.isPartialStringValid("abXcd", {3, 0}, "abcd", {2, 0}, nullptr));
}

TEST(PasswordFormatterTest, TheAcceptedCharactersAreTheAsciiLettersAndDigits) {
  const QString& accepted = VOPasswordFormatter::acceptedCharacters();
  EXPECT_EQ(62, accepted.size());
  for (int c = 0; c < 128; ++c) {
    const bool alphanumeric = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
                              (c >= 'A' && c <= 'Z');
    EXPECT_EQ(alphanumeric, accepted.contains(QChar(c))) << c;
  }
}

struct SelectionCase {
  QString text;
  VORange current;
  VORange proposed;
  VORange expected;
};

TEST(SecureTextFieldTest, NoSelectionStandsOnlyACaret) {
  const std::vector<SelectionCase> cases = {
      {"abcd", {1, 2}, {0, 4}, {4, 0}},  // a selection is there: caret at the end
      {"abcd", {2, 0}, {1, 2}, {3, 0}},  // a drag from a caret: caret at its end
      {"abcd", {2, 0}, {0, 0}, {0, 0}},  // a click
      {"", {0, 0}, {0, 0}, {0, 0}},
      {"", {0, 1}, {0, 0}, {0, 0}},  // a selection of no text counts as none
  };
  for (const SelectionCase& c : cases) {
    const VORange chosen = VOSecureTextFieldSelection(c.text, c.current, c.proposed);
    EXPECT_TRUE(chosen == c.expected)
        << c.text.toStdString() << " " << c.proposed.location << "+" << c.proposed.length << " → "
        << chosen.location << "+" << chosen.length;
  }
}

TEST(ChangePinRulesTest, OkFollowsTheFieldsRealContentsAfterEveryEdit) {
  VOPasswordFormatter formatter;
  RecordingDelegate delegate;
  formatter.setDelegate(&delegate);
  const QString pin = QStringLiteral("a1b2c3d4");
  const QString old = QStringLiteral("12345678");
  const QString empty;
  EXPECT_TRUE(VOChangePinRules::okEnabled(formatter, &old, pin, pin));
  // The forced sheet has no old-PIN field.
  EXPECT_TRUE(VOChangePinRules::okEnabled(formatter, nullptr, pin, pin));
  EXPECT_FALSE(VOChangePinRules::okEnabled(formatter, nullptr, pin, pin.left(7)));
  EXPECT_FALSE(VOChangePinRules::okEnabled(formatter, &old, pin, pin + "1234567890123"));

  // The old PIN field emptied in one edit: the formatter says nothing, yet
  // OK goes off, and an attempt would not put the initial PIN in its place.
  ASSERT_TRUE(formatter.isPartialStringValid("", {0, 0}, old, {0, 8}, nullptr));
  EXPECT_EQ("", delegate.calls);
  EXPECT_FALSE(VOChangePinRules::okEnabled(formatter, &empty, pin, pin));
  EXPECT_FALSE(VOChangePinRules::okEnabled(formatter, &old, empty, empty));
  EXPECT_EQ(QString(""), VOChangePinRules::oldPinForAttempt(true, ""));
  EXPECT_EQ(old, VOChangePinRules::oldPinForAttempt(true, old));
  EXPECT_EQ(QStringLiteral("46190735"), VOChangePinRules::oldPinForAttempt(false, old));
}

TEST(ChangePinRulesTest, TheChecksBeforeTheTokenRefuseWeakAndDifferingPins) {
  const QString weak = QStringLiteral("New password is not secure, please enter again.");
  const QString differ = QStringLiteral("Please ensure the new USB Key password is consistent!");
  EXPECT_EQ(weak, VOChangePinRules::precheck("12345678", "12345678"));
  EXPECT_EQ(weak, VOChangePinRules::precheck("11223344", "11223344"));
  EXPECT_EQ(weak, VOChangePinRules::precheck("", ""));
  EXPECT_EQ(weak, VOChangePinRules::precheck("a1b2c3", "a1b2c3"));
  EXPECT_EQ(differ, VOChangePinRules::precheck("a1b2c3d4", "a1b2c3d5"));
  EXPECT_TRUE(VOChangePinRules::precheck("a1b2c3d4", "a1b2c3d4").isEmpty());
}

struct MessageCase {
  int code;
  int64_t retries;
  CK_RV rv;
  bool reachedToken;
  bool answer;
  QString message;
  QString details;
};

TEST(ChangePinRulesTest, EveryResultCodeHasItsMessage) {
  const QString untouched = QStringLiteral("untouched");
  const std::vector<MessageCase> cases = {
      {0x8000, 6, CKR_OK, true, true, "Change USB Key password successfully!", ""},
      {0x8001, 0, CKR_PIN_INCORRECT, true, true, "USB Key password locked.", ""},
      {0x8001, 1, CKR_PIN_INCORRECT, true, false,
       "Incorrect password. \r\nNow is't the last chance to try.\r\n"
       "If the password is still incorrect, the token will be blocked.", ""},
      {0x8001, 2, CKR_PIN_INCORRECT, true, false,
       "USB Key password is wrong, you can try 2 times.", ""},
      {0x8001, 10, CKR_PIN_INCORRECT, true, false,
       "USB Key password is wrong, you can try 10 times.", ""},
      // The token refusing the new PIN reads as a weak PIN; another
      // refusal is no fault of the PIN, its result only in the details.
      {0x8002, 6, CKR_PIN_LEN_RANGE, true, false,
       "Password is too weak! Click \"OK\" to  re-enter new password.", ""},
      {0x8002, 6, CKR_PIN_INVALID, true, false,
       "Password is too weak! Click \"OK\" to  re-enter new password.", ""},
      {0x8002, 6, CKR_TOKEN_NOT_RECOGNIZED, true, false,
       "The USB Key did not change the password.",
       "CKR_TOKEN_NOT_RECOGNIZED (0x000000E1)"},
      {0x8002, 6, CKR_TOKEN_NOT_RECOGNIZED, false, false,
       "The USB Key could not be reached. Check that it is plugged in, then try again.",
       "CKR_TOKEN_NOT_RECOGNIZED (0x000000E1)"},
      {0x8003, 6, CKR_ARGUMENTS_BAD, true, false, "Input password has something error!", ""},
      {0x8004, 6, CKR_CANCEL, true, true, "", ""},
      {0x8005, 6, CKR_PIN_LOCKED, true, true, "USB Key password locked.", ""},
      {0x8006, 6, 0x80466F87, true, false,
       "change password time out, please re-enter your password", ""},
      // A device error is told too, and the sheet stays for another try:
      // from a token that answered, as an answer; only one that could not
      // be reached is said to be perhaps unplugged.
      {0x8007, 6, CKR_DEVICE_ERROR, true, false,
       "The USB Key answered with an error and did not change the password.",
       "CKR_DEVICE_ERROR (0x00000030)"},
      {0x8007, 6, CKR_DEVICE_ERROR, false, false,
       "The USB Key could not be reached. Check that it is plugged in, then try again.",
       "CKR_DEVICE_ERROR (0x00000030)"},
      {0x8009, 6, CKR_OK, true, false, untouched, ""},
  };
  for (const MessageCase& c : cases) {
    QString message = untouched;
    QString details = untouched;
    EXPECT_EQ(c.answer, VOChangePinRules::getChangeErr(c.code, c.retries, c.rv, c.reachedToken,
                                                       &message, &details))
        << std::hex << c.code;
    EXPECT_EQ(c.message, message) << std::hex << c.code;
    EXPECT_EQ(c.details, details) << std::hex << c.code;
  }
}

}  // namespace
