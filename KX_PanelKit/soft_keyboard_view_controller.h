// The on-screen keyboard of the PIN dialogs. Its digit and letter keys carry
// characters drawn in a new order at every showing; its punctuation keys and
// its Backspace, Caps Lock and Random keys never move. A key press goes to
// the delegate (the dialog), never to a field directly.
#ifndef VO_PANELKIT_SOFT_KEYBOARD_VIEW_CONTROLLER_H
#define VO_PANELKIT_SOFT_KEYBOARD_VIEW_CONTROLLER_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class PassValueDelegate {
 public:
  // One character to append to the input.
  virtual void passValue(const std::string& value) = 0;
  virtual void backspaceLastInput() = 0;

 protected:
  ~PassValueDelegate() = default;
};

// The keyboard's window side: the titles of the 10 digit and 26 letter keys.
class SoftKeyboardView {
 public:
  virtual ~SoftKeyboardView() = default;
  virtual void SetDigitKeyTitle(int place, const std::string& title) = 0;
  virtual void SetLetterKeyTitle(int place, const std::string& title) = 0;
};

// The 32 fixed punctuation keys, in key order: every printable ASCII
// character that is neither a letter, a digit nor a space.
struct PunctuationKey {
  const char* name;
  char code;
};
extern const PunctuationKey kPunctuationKeys[32];

constexpr int kDigitKeyCount = 10;
constexpr int kLetterKeyCount = 26;
extern const char* const kCountDidChangeNotification;

class SoftKeyboardViewController {
 public:
  explicit SoftKeyboardViewController(SoftKeyboardView* view);

  void setDelegate(PassValueDelegate* delegate) { _delegate = delegate; }
  PassValueDelegate* delegate() const { return _delegate; }
  // Told after every character key and Backspace.
  void setCountDidChangeObserver(std::function<void(SoftKeyboardViewController*)> observer) {
    m_countObserver = std::move(observer);
  }

  // The keyboard's view has been made: Caps Lock off and a first layout.
  void awakeFromNib();
  void genRandomkeyboard();
  void initNumberKeys();
  void initAlphabetKeys();
  void setNumberKeys();
  void setAlphabetKeys();

  // Empty for a place outside the list.
  std::string getNumberKey(int32_t place) const;
  std::string getAlphabetKey(int32_t place) const;

  void setShift(bool shift) { m_bShift = shift; }
  bool getShift() const { return m_bShift; }
  // The hook through which a key press could be refused; this keyboard sets
  // no limit of its own, the dialogs apply their rules.
  bool isInputLimited(int64_t /*count*/) const { return false; }

  void Random() { genRandomkeyboard(); }
  void CapsLk();
  void Backspace();
  void DigitKey(int32_t place);
  void LetterKey(int32_t place);
  void PunctuationKeyPressed(char code);

  const std::vector<std::string>& numberKeys() const { return _numberKeys; }
  const std::vector<std::string>& alphabetKeys() const { return _alphabetKeys; }

 private:
  void PassCharacter(const std::string& character);
  void NotifyCountDidChange();

  SoftKeyboardView* m_view;
  bool m_bShift = false;
  std::vector<std::string> _numberKeys;
  std::vector<std::string> _alphabetKeys;
  PassValueDelegate* _delegate = nullptr;
  std::function<void(SoftKeyboardViewController*)> m_countObserver;
};

#endif
