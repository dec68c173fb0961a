// The PIN entry field's own rules: its caret always stays at the end of the
// text, it tells the dialog whether it has the focus, and it lets exactly one
// selection change through after the dialog has removed a character.
#ifndef VO_PANELKIT_CUSTOM_TEXT_FIELD_H
#define VO_PANELKIT_CUSTOM_TEXT_FIELD_H

#include <cstddef>

struct TextRange {
  size_t location;
  size_t length;
  bool operator==(const TextRange& other) const {
    return location == other.location && length == other.length;
  }
};

// The window toolkit reports focus and selection events here and applies the
// range that willChangeSelection answers.
class CustomTextField {
 public:
  void setDelete() { m_bDelete = true; }
  bool beFocued() const { return bFocused; }

  // The toolkit's answer to taking the focus; the field keeps it.
  bool becomeFirstResponder(bool accepted);
  void textViewDidChangeSelection() { bFocused = true; }
  void textDidEndEditing() { bFocused = false; }
  TextRange willChangeSelection(TextRange oldRange, TextRange proposed, size_t textLength);

 private:
  bool bFocused = false;
  bool m_bDelete = false;
};

#endif
