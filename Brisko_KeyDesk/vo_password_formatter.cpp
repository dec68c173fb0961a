/*
 * Judges each edit of a PIN field by its whole length and by the characters it inserts, tells the
 * delegate how the length stands, and turns a secure field's selections into carets.
 */
#include "vo_password_formatter.h"

const QString& VOPasswordFormatter::acceptedCharacters() {
  static const QString characters =
      QStringLiteral("1234567890qwertyuiopasdfghjklzxcvbnmQWERTYUIOPASDFGHJKLZXCVBNM");
  return characters;
}

QString VOPasswordFormatter::characterError() {
  return QString::fromUtf8("\xE4\xB8\x8D\xE6\x98\xAF\xE6\x95\xB0\xE5\xAD\x97\xE5\x92\x8C\xE5\xAD"
                           "\x97\xE6\xAF\x8D");
}

bool VOPasswordFormatter::isLengthMet(const QString& text) const {
  return text.size() >= minlen && text.size() <= maxlen;
}

bool VOPasswordFormatter::isPartialStringValid(const QString& proposed,
                                               VORange proposedSelection,
                                               const QString& /*original*/,
                                               VORange originalSelection, QString* error) {
  // Empty text is taken and over-long text refused before the delegate is told anything, and
  // neither case touches *error.
  if (proposed.isEmpty()) return true;
  if (proposed.size() > maxlen) return false;
  if (m_delegate != nullptr) {
    if (proposed.size() < minlen)
      m_delegate->passwordLengthNotMeet(this);
    else
      m_delegate->passwordLengthMeet(this);
  }
  // What the edit inserted: from where the old selection began to the new
  // caret. A backspace leaves the caret before that place and inserts
  // nothing.
  QString inserted;
  const int64_t from = originalSelection.location;
  const int64_t to = proposedSelection.location;
  // With the old selection at 3 and the new caret at 5, mid(3, 2) is checked; characters already
  // in the field are not looked at again.
  if (from >= 0 && to > from) inserted = proposed.mid(from, to - from);
  for (const QChar c : inserted) {
    if (!acceptedCharacters().contains(c)) {
      if (error != nullptr) *error = characterError();
      return false;
    }
  }
  if (error != nullptr) error->clear();
  return true;
}

VORange VOSecureTextFieldSelection(const QString& text, VORange current, VORange proposed) {
  if (current.length > 0 && !text.isEmpty()) return VORange{text.size(), 0};
  // A proposed range at 2 of length 3 gives a caret at 5.
  return VORange{proposed.end(), 0};
}
