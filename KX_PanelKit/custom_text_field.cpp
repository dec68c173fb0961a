/*
 * Answers focus and selection events from two flags; setDelete must precede the selection change
 * it is meant to let through.
 */
#include "custom_text_field.h"

bool CustomTextField::becomeFirstResponder(bool accepted) {
  if (accepted) bFocused = true;
  return accepted;
}

TextRange CustomTextField::willChangeSelection(TextRange /*oldRange*/, TextRange proposed,
                                               size_t textLength) {
  if (m_bDelete) {
    m_bDelete = false;
    return proposed;
  }
  // With 6 characters the answer is {6, 0}: nothing selected.
  return TextRange{textLength, 0};
}
