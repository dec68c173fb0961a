/*
 * Connects the PIN and name formatters to Qt's line edits through validators, and keeps selections
 * out of the PIN field. The PIN formatter compares a proposed edit with the state before it, so a
 * VOFieldState follows the field's signals and holds the last accepted text and selection. A
 * refusal leaves its reason in the validator, where refusal() reads it.
 */
#include "gui/vo_secure_text_field.h"

#include <QCoreApplication>

namespace {

// With "bc" selected in "abcd" this gives {1, 2}; with no selection it gives the caret's position
// and length 0.
VORange SelectionOf(const QLineEdit* field) {
  if (field->hasSelectedText())
    return VORange{field->selectionStart(), static_cast<int64_t>(field->selectedText().size())};
  return VORange{field->cursorPosition(), 0};
}

}  // namespace

VOFieldState::VOFieldState(QLineEdit* field) : QObject(field), m_field(field) {
  // Each signal comes once an edit has been taken, so the state is always
  // the one the next edit starts from.
  connect(field, &QLineEdit::textChanged, this, &VOFieldState::update);
  connect(field, &QLineEdit::cursorPositionChanged, this, &VOFieldState::update);
  connect(field, &QLineEdit::selectionChanged, this, &VOFieldState::update);
  // Takes over what the field holds now, as no signal has come yet.
  update();
}

void VOFieldState::update() {
  m_text = m_field->text();
  m_selection = SelectionOf(m_field);
}

VOPasswordValidator::VOPasswordValidator(QLineEdit* field)
    : QValidator(field), m_state(new VOFieldState(field)) {}

QValidator::State VOPasswordValidator::validate(QString& input, int& pos) const {
  QString error;
  // The input is the text as it would become, while m_state still holds the text before the edit.
  // A refusal with an error text means a character that is not allowed; one without means too many
  // characters.
  const bool taken = m_formatter.isPartialStringValid(input, VORange{pos, 0}, m_state->text(),
                                                      m_state->selection(), &error);
  if (taken)
    m_error.clear();
  else if (!error.isEmpty())
    m_error = QCoreApplication::translate("KeyDesk", "Only letters (a-z, A-Z) and digits (0-9) can be typed.");
  else
    m_error = QCoreApplication::translate("KeyDesk", "A password has at most %1 characters.")
                  .arg(m_formatter.maxmumLength());
  // Invalid, not Intermediate, makes the line edit undo the change and emit inputRejected.
  return taken ? Acceptable : Invalid;
}

VONameValidator::VONameValidator(VONameFormatter* formatter, QObject* parent)
    : QValidator(parent), m_formatter(formatter) {}

QValidator::State VONameValidator::validate(QString& input, int& /*pos*/) const {
  return m_formatter->isPartialStringValid(input) ? Acceptable : Invalid;
}

VOSecureTextField::VOSecureTextField(QWidget* parent) : QLineEdit(parent) {
  setEchoMode(QLineEdit::Password);
  setContextMenuPolicy(Qt::NoContextMenu);
  setDragEnabled(false);
  setValidator(new VOPasswordValidator(this));
  connect(this, &QLineEdit::selectionChanged, this, &VOSecureTextField::keepCaretOnly);
  connect(this, &QLineEdit::cursorPositionChanged, this, [this] {
    // Recorded only while nothing is selected, so m_current keeps the caret from before a
    // selection began.
    if (!hasSelectedText()) m_current = VORange{cursorPosition(), 0};
  });
}

QString VOSecureTextField::refusal() const {
  const auto* checker = qobject_cast<const VOPasswordValidator*>(validator());
  // If another kind of validator has been set, the cast gives null and the reason is empty.
  return checker != nullptr ? checker->lastError() : QString();
}

void VOSecureTextField::keepCaretOnly() {
  if (!hasSelectedText()) return;
  const VORange proposed = SelectionOf(this);
  // Chooses the caret from the text, the last caret and the selection the user tried to make; only
  // the location of the result is applied.
  const VORange taken = VOSecureTextFieldSelection(text(), m_current, proposed);
  // Deselects; the selection change this makes finds nothing selected.
  setCursorPosition(static_cast<int>(taken.location));
  m_current = taken;
}
