/*
 * Builds the PIN sheet in either of two forms and connects it to a VOChangePasswordController,
 * which decides what happens. Text changes and button clicks go to the controller; it reads the
 * PINs back through the view's getters and drives the sheet by clearing fields, enabling OK,
 * showing work in progress or raising an alert. The form is fixed at construction: without an old
 * password the old field and its caption are never created and stay null, so code that touches
 * them checks first. Each field also has a hint label that explains refused input, independently
 * of the controller.
 */
#include "gui/vo_change_password_sheet.h"

#include <QFormLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "gui/vo_secure_text_field.h"

namespace {

QLabel* Label(QWidget* parent, const char* name) {
  auto* label = new QLabel(parent);
  label->setObjectName(QString::fromLatin1(name));
  return label;
}

VOSecureTextField* Field(QWidget* parent, const char* name) {
  auto* field = new VOSecureTextField(parent);
  field->setObjectName(QString::fromLatin1(name));
  return field;
}

}  // namespace

// The sheet's name and the description label's object name both depend on the form, so the two
// sheets can be told apart when they share a window.
VOChangePasswordSheet::VOChangePasswordSheet(QMainWindow* window, VOMainQueue* queue,
                                             VOBlockingCallRunner* runner, bool hasOldPassword)
    : VOSheet(window, hasOldPassword ? QStringLiteral("changePassword")
                                     : QStringLiteral("forceChangePassword")) {
  auto* layout = new QVBoxLayout(this);
  m_infoTextFieldCell = Label(this, hasOldPassword ? "m_infoTextFieldCell"
                                                   : "m_infoTextFieldCell_INIT");
  m_infoTextFieldCell->setWordWrap(true);
  layout->addWidget(m_infoTextFieldCell);

  auto* form = new QFormLayout;
  if (hasOldPassword) {
    m_oldInfoTextFieldCell = Label(this, "m_oldInfoTextFieldCell");
    m_oldPassword = Field(this, "m_oldPassword");
    form->addRow(m_oldInfoTextFieldCell, m_oldPassword);
    addHint(form, m_oldPassword, "m_oldPasswordHint");
  }
  m_newInfoTextFieldCell = Label(this, "m_newInfoTextFieldCell");
  m_newPassword = Field(this, "m_newPassword");
  form->addRow(m_newInfoTextFieldCell, m_newPassword);
  addHint(form, m_newPassword, "m_newPasswordHint");
  m_reNewInfoTextFieldCell = Label(this, "m_reNewInfoTextFieldCell");
  m_reNewPassword = Field(this, "m_reNewPassword");
  form->addRow(m_reNewInfoTextFieldCell, m_reNewPassword);
  addHint(form, m_reNewPassword, "m_reNewPasswordHint");
  layout->addLayout(form);
  // The topmost field of the chosen form, which gets the focus on opening and after clearing.
  m_firstSecureTextField = hasOldPassword ? m_oldPassword : m_newPassword;

  const std::vector<QPushButton*> buttons = addButtonRow(layout, {"m_okBtn", "m_cancel"});
  m_okBtn = buttons[0];
  m_cancel = buttons[1];

  // The fields and buttons must exist by now, since the controller reaches them through the view.
  m_controller.reset(new VOChangePasswordController(queue, this, runner, hasOldPassword));
  for (QLineEdit* field : {static_cast<QLineEdit*>(m_oldPassword),
                           static_cast<QLineEdit*>(m_newPassword),
                           static_cast<QLineEdit*>(m_reNewPassword)}) {
    // The old field is null in the forced form. textChanged also fires for changes made by code,
    // so the controller hears of fields being cleared as well as of typing.
    if (field != nullptr)
      connect(field, &QLineEdit::textChanged, this, [this] { m_controller->fieldsEdited(); });
  }
  // The lambdas look up m_controller when they run, so they rely on it living as long as the
  // buttons can be clicked.
  connect(m_okBtn, &QPushButton::clicked, this, [this] { m_controller->ok(); });
  connect(m_cancel, &QPushButton::clicked, this, [this] { m_controller->cancel(); });
  setCancel([this] { m_controller->cancel(); });
}

void VOChangePasswordSheet::addHint(QFormLayout* form, VOSecureTextField* field, const char* name) {
  QLabel* hint = hintLabel(name);
  form->addRow(QString(), hint);
  m_hints.push_back(hint);
  // A refused key says why under its field; the next taken edit clears it.
  connect(field, &QLineEdit::inputRejected, hint, [field, hint] { setHint(hint, field->refusal()); });
  // textEdited fires only for the user's edits, so clearing a field from code leaves its hint
  // standing; clearFields() empties the hints itself. With the label as context, both connections
  // end when it is destroyed.
  connect(field, &QLineEdit::textEdited, hint, [hint] { setHint(hint, QString()); });
}

VOChangePasswordSheet::~VOChangePasswordSheet() {
  // An alert still open would report to the controller through its callback, so it is closed
  // before the controller goes.
  m_alert.close();
  // The controller goes first: it may still speak to the fields.
  m_controller.reset();
}

void VOChangePasswordSheet::beginSheet(const VOChangePasswordTexts& texts) {
  setWindowTitle(texts.windowTitle);
  m_infoTextFieldCell->setText(texts.description);
  if (m_oldInfoTextFieldCell != nullptr) m_oldInfoTextFieldCell->setText(texts.oldLabel);
  m_newInfoTextFieldCell->setText(texts.newLabel);
  m_reNewInfoTextFieldCell->setText(texts.reNewLabel);
  m_okBtn->setText(texts.okButton);
  m_cancel->setText(texts.cancelButton);
  VOSheet::beginSheet();
  // Set once the sheet has been opened, so that typing starts in the first field.
  m_firstSecureTextField->setFocus();
}

QString VOChangePasswordSheet::oldPassword() const {
  // The forced form has no old PIN to read and reports an empty string.
  return m_oldPassword != nullptr ? m_oldPassword->text() : QString();
}

QString VOChangePasswordSheet::newPassword() const { return m_newPassword->text(); }

QString VOChangePasswordSheet::reNewPassword() const { return m_reNewPassword->text(); }

void VOChangePasswordSheet::clearFields() {
  for (QLineEdit* field : {static_cast<QLineEdit*>(m_oldPassword),
                           static_cast<QLineEdit*>(m_newPassword),
                           static_cast<QLineEdit*>(m_reNewPassword)}) {
    // Clearing a field that holds text emits textChanged at once, so the controller's
    // fieldsEdited() runs inside this loop, when later fields may still hold their text. With all
    // three filled it runs three times, and only the last call sees every field empty.
    if (field != nullptr) field->clear();
  }
  for (QLabel* hint : m_hints) setHint(hint, QString());
  m_firstSecureTextField->setFocus();
}

void VOChangePasswordSheet::setOkEnabled(bool enabled) { m_okBtn->setEnabled(enabled); }

void VOChangePasswordSheet::setWorking(bool working) {
  // Disabling the sheet disables its children too, so neither the fields nor OK and Cancel respond
  // during the work. Qt remembers a child disabled on its own: if setOkEnabled(false) was called,
  // OK stays disabled when the sheet is enabled again.
  setEnabled(!working);
  if (working)
    setCursor(Qt::BusyCursor);
  else
    unsetCursor();
}

void VOChangePasswordSheet::showAlert(const VOAlertText& message, const QString& button,
                                      int returnCode) {
  // The alert belongs to this sheet, not the main window. The caller's returnCode is handed to the
  // alert, whose callback passes the resulting code to methodDidEnd(), where the controller
  // continues.
  m_alert.show(this, message, button, returnCode,
               [this](int code) { m_controller->methodDidEnd(code); });
}
