// What may be typed into a PIN field: at most 20 characters, ASCII letters
// and digits only. The formatter tells its delegate when an edit leaves the
// field at or above the minimum length, or below it.
#ifndef BRISKO_KEYDESK_VO_PASSWORD_FORMATTER_H
#define BRISKO_KEYDESK_VO_PASSWORD_FORMATTER_H

#include <cstdint>

#include <QString>

// A range of characters in a field's text, as the text editor reports a
// selection or a caret (an empty range).
struct VORange {
  int64_t location = 0;
  int64_t length = 0;
  int64_t end() const { return location + length; }
  bool operator==(const VORange& other) const {
    return location == other.location && length == other.length;
  }
};

class VOPasswordFormatter;

class VOPasswordFormatterDelegate {
 public:
  virtual ~VOPasswordFormatterDelegate() = default;
  virtual void passwordLengthMeet(VOPasswordFormatter* formatter) = 0;
  virtual void passwordLengthNotMeet(VOPasswordFormatter* formatter) = 0;
};

class VOPasswordFormatter {
 public:
  // The 62 characters a PIN may hold.
  static const QString& acceptedCharacters();
  // The error description of a refused character.
  static QString characterError();

  // Whether the edit from the original text and selection to the proposed
  // text and caret is taken; *error receives the reason of a character
  // refusal and is cleared when the edit is taken.
  bool isPartialStringValid(const QString& proposed, VORange proposedSelection,
                            const QString& original, VORange originalSelection, QString* error);

  // Whether a field's whole text is long enough and not too long: what the
  // OK button of the change-PIN sheet is computed from after every edit.
  bool isLengthMet(const QString& text) const;

  void setDelegate(VOPasswordFormatterDelegate* delegate) { m_delegate = delegate; }
  void setMaxmumLength(int64_t length) { maxlen = length; }
  int64_t maxmumLength() const { return maxlen; }
  void setMinmumLength(int64_t length) { minlen = length; }
  int64_t minmumLength() const { return minlen; }

 private:
  int64_t maxlen = 20;
  int64_t minlen = 8;
  VOPasswordFormatterDelegate* m_delegate = nullptr;
};

// The selection a secure PIN field takes instead of the proposed one: no
// text can ever be selected, only a caret placed. A non-empty selection of
// a non-empty text becomes a caret at the text's end; anything else a
// caret at the end of the proposed range.
VORange VOSecureTextFieldSelection(const QString& text, VORange current, VORange proposed);

#endif
