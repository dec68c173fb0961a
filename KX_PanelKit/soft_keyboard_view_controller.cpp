/*
 * Runs an on-screen keyboard whose digits and letters sit in random places. Each layout is drawn
 * into two lists, and the view's titles and the key presses both read those lists by place, so a
 * press yields the character shown there. Characters go to the delegate one at a time, and the
 * observer is then told that the count may have changed. Punctuation keys are not shuffled and
 * carry their own code.
 */
#include "soft_keyboard_view_controller.h"

#include <sys/random.h>

#include <cerrno>
#include <random>

const char* const kCountDidChangeNotification = "CountDidChangeNotification";

// Rising ASCII order in four runs around the digits and letters: 15, 7, 6 and 4 entries make the
// 32. The space is not among them.
const PunctuationKey kPunctuationKeys[32] = {
    {"ExclamationMark", 0x21},   {"DoubleQuotation", 0x22},    {"NumberSign", 0x23},
    {"DollarSign", 0x24},        {"PercentSign", 0x25},        {"Ampersand", 0x26},
    {"Apostrophe", 0x27},        {"LeftParenthesis", 0x28},    {"RightParenthesis", 0x29},
    {"Asterisk", 0x2A},          {"PlusSign", 0x2B},           {"Comma", 0x2C},
    {"Dash", 0x2D},              {"Period", 0x2E},             {"Slash", 0x2F},
    {"Colon", 0x3A},             {"Semicolon", 0x3B},          {"LeftAngleQuote", 0x3C},
    {"EqualSign", 0x3D},         {"RightAngleQuote", 0x3E},    {"QuestionMark", 0x3F},
    {"At", 0x40},                {"LeftSquareBracket", 0x5B},  {"Backslash", 0x5C},
    {"RightSquareBracket", 0x5D}, {"Caret", 0x5E},             {"Underscore", 0x5F},
    {"GraveAccent", 0x60},       {"LeftCurlyBrace", 0x7B},     {"VerticalBar", 0x7C},
    {"RightCurlyBrace", 0x7D},   {"Tilde", 0x7E},
};

namespace {

// The layout must not follow from the clock or from the host's rand(): the
// kernel's generator, with std::random_device where getrandom is missing.
uint32_t RandomWord() {
  uint32_t word = 0;
  for (;;) {
    const ssize_t got = getrandom(&word, sizeof word, 0);
    if (got == static_cast<ssize_t>(sizeof word)) return word;
    if (got < 0 && errno == EINTR) continue;
    // A short read or an error other than an interruption ends the loop and falls through to
    // std::random_device.
    break;
  }
  static thread_local std::random_device device;
  return device();
}

// Uniform in [0, bound): draws above the last whole multiple of bound are
// thrown back, so no place is favoured.
uint32_t RandomBelow(uint32_t bound) {
  // For bound 10 the remainder is 5 and limit is 4294967290, so the six highest words are drawn
  // again. A bound of zero would divide by zero.
  const uint32_t limit = UINT32_MAX - UINT32_MAX % bound;
  for (;;) {
    const uint32_t word = RandomWord();
    if (word < limit) return word % bound;
  }
}

// Draws without putting back: for ten digits the bounds run from 10 down to 1, so each character
// appears exactly once. The loop ends on an empty string, which keeps the bound above zero.
std::vector<std::string> Shuffled(const std::string& characters) {
  std::string remaining = characters;
  std::vector<std::string> list;
  while (!remaining.empty()) {
    const uint32_t place = RandomBelow(static_cast<uint32_t>(remaining.size()));
    list.emplace_back(1, remaining[place]);
    remaining.erase(place, 1);
  }
  return list;
}

}  // namespace

SoftKeyboardViewController::SoftKeyboardViewController(SoftKeyboardView* view) : m_view(view) {}

void SoftKeyboardViewController::awakeFromNib() {
  // Shift is settled first because the letter titles set by the next call depend on it.
  setShift(false);
  genRandomkeyboard();
}

void SoftKeyboardViewController::genRandomkeyboard() {
  initNumberKeys();
  initAlphabetKeys();
  // Titles are read from the lists, so both lists must be refilled before this point or the view
  // would show the old layout.
  setNumberKeys();
  setAlphabetKeys();
}

void SoftKeyboardViewController::initNumberKeys() { _numberKeys = Shuffled("0123456789"); }

void SoftKeyboardViewController::initAlphabetKeys() {
  _alphabetKeys = Shuffled("abcdefghijklmnopqrstuvwxyz");
}

void SoftKeyboardViewController::setNumberKeys() {
  for (int place = 0; place < kDigitKeyCount; ++place)
    m_view->SetDigitKeyTitle(place, getNumberKey(place));
}

void SoftKeyboardViewController::setAlphabetKeys() {
  for (int place = 0; place < kLetterKeyCount; ++place)
    m_view->SetLetterKeyTitle(place, getAlphabetKey(place));
}

std::string SoftKeyboardViewController::getNumberKey(int32_t place) const {
  if (place < 0 || static_cast<size_t>(place) >= _numberKeys.size()) return std::string();
  return _numberKeys[place];
}

std::string SoftKeyboardViewController::getAlphabetKey(int32_t place) const {
  if (place < 0 || static_cast<size_t>(place) >= _alphabetKeys.size()) return std::string();
  const std::string& letter = _alphabetKeys[place];
  if (!m_bShift) return letter;
  // Lower and upper case lie 32 apart in ASCII, so 'a' (97) becomes 'A' (65). This holds only
  // while the list contains nothing but a to z.
  return std::string(1, static_cast<char>(letter[0] - 32));
}

// Only the letter titles are set again. The order stays, so a place keeps its letter in the other
// case.
void SoftKeyboardViewController::CapsLk() {
  setShift(!m_bShift);
  setAlphabetKeys();
}

// Skips the input limit that the other keys ask about, so a full field can still be shortened.
void SoftKeyboardViewController::Backspace() {
  if (_delegate != nullptr) _delegate->backspaceLastInput();
  NotifyCountDidChange();
}

void SoftKeyboardViewController::DigitKey(int32_t place) {
  if (isInputLimited(1)) return;
  PassCharacter(getNumberKey(place));
}

void SoftKeyboardViewController::LetterKey(int32_t place) {
  if (isInputLimited(1)) return;
  PassCharacter(getAlphabetKey(place));
}

// The code goes out as given, without a look at kPunctuationKeys or shift.
void SoftKeyboardViewController::PunctuationKeyPressed(char code) {
  if (isInputLimited(1)) return;
  PassCharacter(std::string(1, code));
}

void SoftKeyboardViewController::PassCharacter(const std::string& character) {
  // A place outside the lists carries no character; nothing is passed.
  if (!character.empty() && _delegate != nullptr) _delegate->passValue(character);
  NotifyCountDidChange();
}

void SoftKeyboardViewController::NotifyCountDidChange() {
  if (m_countObserver) m_countObserver(this);
}
