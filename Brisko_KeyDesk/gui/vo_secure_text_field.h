// The sheets' text fields: the secure PIN field, in which no text can be
// selected and whose edits the PIN formatter checks, and the validators
// that put the formatters behind Qt's line edits.
#ifndef BRISKO_KEYDESK_GUI_VO_SECURE_TEXT_FIELD_H
#define BRISKO_KEYDESK_GUI_VO_SECURE_TEXT_FIELD_H

#include <QLineEdit>
#include <QString>
#include <QValidator>

#include "vo_change_token_name_controller.h"
#include "vo_password_formatter.h"

// Remembers a line edit's text and selection as they stood before an edit,
// which a formatter compares with what the edit proposes.
class VOFieldState : public QObject {
  Q_OBJECT

 public:
  explicit VOFieldState(QLineEdit* field);
  const QString& text() const { return m_text; }
  VORange selection() const { return m_selection; }
  void update();

 private:
  QLineEdit* m_field;
  QString m_text;
  VORange m_selection;
};

// The PIN formatter behind a line edit: at most 20 letters and digits.
class VOPasswordValidator : public QValidator {
  Q_OBJECT

 public:
  explicit VOPasswordValidator(QLineEdit* field);
  State validate(QString& input, int& pos) const override;
  VOPasswordFormatter& formatter() const { return m_formatter; }
  // Why the last edit was refused, in words for the user; empty after an
  // accepted one.
  const QString& lastError() const { return m_error; }

 private:
  VOFieldState* m_state;
  mutable VOPasswordFormatter m_formatter;
  mutable QString m_error;
};

// The name formatter behind a line edit: at most 32 characters.
class VONameValidator : public QValidator {
  Q_OBJECT

 public:
  VONameValidator(VONameFormatter* formatter, QObject* parent);
  State validate(QString& input, int& pos) const override;

 private:
  VONameFormatter* m_formatter;
};

// A PIN field: its characters hidden, and never a selection, only a caret.
class VOSecureTextField : public QLineEdit {
  Q_OBJECT

 public:
  explicit VOSecureTextField(QWidget* parent = nullptr);
  // Why the last refused edit was refused.
  QString refusal() const;

 private:
  void keepCaretOnly();
  VORange m_current;
};

#endif
