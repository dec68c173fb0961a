/*
 * Exercises the on-screen keyboard through a fake view that holds the key titles and a delegate
 * that logs what the keys pass on. Random deals new digit and letter layouts, CapsLk changes the
 * case, and a key press sends the character at that place to the delegate. A separate observer
 * counts notices, which arrive for presses that produce no input as well. The fixture connects
 * both before awakeFromNib prepares the keyboard.
 */
#include "soft_keyboard_view_controller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>

#include "fake_views.h"

namespace {

class RecordingDelegate : public PassValueDelegate {
 public:
  void passValue(const std::string& value) override { inputs.push_back(value); }
  void backspaceLastInput() override { inputs.push_back("<backspace>"); }
  std::vector<std::string> inputs;
};

std::string Joined(const std::vector<std::string>& list) {
  std::string text;
  for (const std::string& each : list) text += each;
  return text;
}

// Sorting removes the order, so equality with the full alphabet proves that no key is missing or
// doubled.
std::string Sorted(std::string text) {
  std::sort(text.begin(), text.end());
  return text;
}

class SoftKeyboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    keyboard_.setDelegate(&delegate_);
    keyboard_.setCountDidChangeObserver([this](SoftKeyboardViewController*) { ++notices_; });
    keyboard_.awakeFromNib();
  }

  FakeKeyboardView view_;
  // Takes the address of view_, so view_ must stay declared before it.
  SoftKeyboardViewController keyboard_{&view_};
  RecordingDelegate delegate_;
  int notices_ = 0;
};

TEST_F(SoftKeyboardTest, EveryShuffleIsAPermutationShownOnTheKeys) {
  for (int round = 0; round < 50; ++round) {
    keyboard_.Random();
    EXPECT_EQ("0123456789", Sorted(Joined(keyboard_.numberKeys())));
    EXPECT_EQ("abcdefghijklmnopqrstuvwxyz", Sorted(Joined(keyboard_.alphabetKeys())));
    EXPECT_EQ(keyboard_.numberKeys(), view_.digitTitles);
    EXPECT_EQ(keyboard_.alphabetKeys(), view_.letterTitles);
  }
}

TEST_F(SoftKeyboardTest, LayoutsDoNotRepeatWithinTheSameSecond) {
  std::set<std::string> layouts;
  for (int round = 0; round < 5; ++round) {
    keyboard_.Random();
    layouts.insert(Joined(keyboard_.numberKeys()) + Joined(keyboard_.alphabetKeys()));
  }
  // One differing layout in five is enough, because a shuffle may by chance repeat. A seed taken
  // from the time in whole seconds would give identical ones here.
  EXPECT_GT(layouts.size(), 1u);
}

TEST_F(SoftKeyboardTest, ShufflingLeavesTheHostsRandomSequenceAlone) {
  // Learns the first two values for this seed, then replays it with a shuffle in between. A
  // shuffle that drew from rand() or reseeded it would disturb the second value.
  srand(4242);
  const int first = rand();
  const int second = rand();
  srand(4242);
  EXPECT_EQ(first, rand());
  keyboard_.Random();
  EXPECT_EQ(second, rand());
}

TEST_F(SoftKeyboardTest, PunctuationKeysAlwaysPassTheirOwnCharacter) {
  std::string expected;
  for (const PunctuationKey& key : kPunctuationKeys) {
    keyboard_.Random();
    // Toggles at every second key: on before the first, off before the third, and so on.
    // Punctuation is thus pressed in both states.
    if (expected.size() % 2 == 0) keyboard_.CapsLk();
    keyboard_.PunctuationKeyPressed(key.code);
    expected += key.code;
  }
  EXPECT_EQ(expected, Joined(delegate_.inputs));
  // One notice per key for the 32 punctuation characters; shuffling and caps lock add none.
  EXPECT_EQ(32, notices_);
  std::string printable;
  // Builds the expected set from ASCII itself: everything from 0x21 to 0x7E that is neither letter
  // nor digit.
  for (char c = 0x21; c < 0x7F; ++c)
    if (!isalnum(static_cast<unsigned char>(c))) printable += c;
  EXPECT_EQ(Sorted(printable), Sorted(expected));
}

TEST_F(SoftKeyboardTest, CapsLockRetitlesLettersInPlaceAndSurvivesAShuffle) {
  const std::vector<std::string> lower = keyboard_.alphabetKeys();
  const std::vector<std::string> digits = view_.digitTitles;
  keyboard_.CapsLk();
  EXPECT_TRUE(keyboard_.getShift());
  // Each place keeps its letter and changes only its case, so no reshuffle took place.
  for (int place = 0; place < kLetterKeyCount; ++place)
    EXPECT_EQ(std::string(1, static_cast<char>(toupper(lower[place][0]))), view_.letterTitles[place]);
  EXPECT_EQ(digits, view_.digitTitles);
  // A key must pass what its title shows, here an upper-case letter.
  keyboard_.LetterKey(3);
  keyboard_.DigitKey(3);
  EXPECT_EQ((std::vector<std::string>{view_.letterTitles[3], view_.digitTitles[3]}),
            delegate_.inputs);

  keyboard_.Random();
  EXPECT_TRUE(keyboard_.getShift());
  for (const std::string& title : view_.letterTitles) EXPECT_TRUE(isupper(title[0])) << title;
  keyboard_.CapsLk();
  EXPECT_EQ(keyboard_.alphabetKeys(), view_.letterTitles);
  keyboard_.CapsLk();
  keyboard_.awakeFromNib();  // a freshly made keyboard starts in lower case
  EXPECT_FALSE(keyboard_.getShift());
}

TEST_F(SoftKeyboardTest, BackspaceAndStrayPlacesStillNotify) {
  keyboard_.Backspace();
  // Digit places run from 0 to 9, so 10 is outside, as is -1 for letters. Neither reaches the
  // delegate, yet both are counted.
  keyboard_.DigitKey(10);
  keyboard_.LetterKey(-1);
  EXPECT_EQ(std::vector<std::string>{"<backspace>"}, delegate_.inputs);
  EXPECT_EQ(3, notices_);
  // Without a delegate the press is dropped, but the observer still hears of it.
  keyboard_.setDelegate(nullptr);
  keyboard_.Backspace();
  EXPECT_EQ(4, notices_);
  EXPECT_FALSE(keyboard_.isInputLimited(100));
}

}  // namespace
