/*
 * Builds the rename sheet's widgets and connects them to the controller the sheet owns. Edits and
 * button presses go to that controller, which drives the sheet back through the
 * VOChangeTokenNameView overrides. What the user types passes the controller's formatter first:
 * accepted text reaches the controller through textChanged, while a refused edit leaves the text
 * alone and only changes the hint.
 */
#include "gui/vo_change_token_name_sheet.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "gui/vo_secure_text_field.h"

VOChangeTokenNameSheet::VOChangeTokenNameSheet(QMainWindow* window, VOMainQueue* queue)
    : VOSheet(window, QStringLiteral("VOChangeTokenNameController")) {
  m_controller.reset(new VOChangeTokenNameController(queue, this));
  auto* layout = new QVBoxLayout(this);
  m_newTokenLabel = new QLabel(this);
  m_newTokenLabel->setObjectName(QStringLiteral("m_newTokenLabel"));
  layout->addWidget(m_newTokenLabel);
  m_newTokenName = new QLineEdit(this);
  m_newTokenName->setObjectName(QStringLiteral("m_newTokenName"));
  m_controller->formatter().setDelegate(m_controller.get());
  // The validator keeps a bare pointer to the formatter reached through the controller, so the
  // controller has to exist before the field is set up.
  m_newTokenName->setValidator(new VONameValidator(&m_controller->formatter(), m_newTokenName));
  layout->addWidget(m_newTokenName);
  m_nameHint = hintLabel("m_newTokenNameHint");
  layout->addWidget(m_nameHint);

  const std::vector<QPushButton*> buttons = addButtonRow(layout, {"m_okBtn", "m_cancelBtn"});
  m_okBtn = buttons[0];
  m_cancelBtn = buttons[1];

  // This also runs when clearName() empties a filled field, so the controller hears of that change
  // too.
  connect(m_newTokenName, &QLineEdit::textChanged, this, [this] {
    m_controller->controlTextDidChange();
    setHint(m_nameHint, VOChangeTokenNameController::nameProblem(m_newTokenName->text()));
  });
  connect(m_newTokenName, &QLineEdit::inputRejected, this, [this] {
    setHint(m_nameHint, VOChangeTokenNameController::tooLong());
  });
  connect(m_okBtn, &QPushButton::clicked, this, [this] { m_controller->ok(); });
  connect(m_cancelBtn, &QPushButton::clicked, this, [this] { m_controller->cancel(); });
  setCancel([this] { m_controller->cancel(); });
}

VOChangeTokenNameSheet::~VOChangeTokenNameSheet() {
  // The alert's callback uses m_controller, so the alert is closed while the controller still
  // exists.
  m_alert.close();
  // The controller holds this sheet as its view; ending it here lets it go while the overrides and
  // the widgets are still there.
  m_controller.reset();
}

void VOChangeTokenNameSheet::beginSheet(const VOChangeTokenNameTexts& texts) {
  setWindowTitle(texts.windowTitle);
  m_newTokenLabel->setText(texts.label);
  m_okBtn->setText(texts.okButton);
  m_cancelBtn->setText(texts.cancelButton);
  // The texts are set before this call because it sizes the sheet from its layout.
  VOSheet::beginSheet();
  m_newTokenName->setFocus();
}

QString VOChangeTokenNameSheet::tokenName() const { return m_newTokenName->text(); }

void VOChangeTokenNameSheet::clearName() { m_newTokenName->clear(); }

void VOChangeTokenNameSheet::setOkEnabled(bool enabled) { m_okBtn->setEnabled(enabled); }

void VOChangeTokenNameSheet::showAlert(const VOAlertText& message, const QString& button) {
  // The code the alert ends with goes back to the controller, which decides what follows.
  m_alert.show(this, message, button, VOChangeTokenNameController::kRefreshRequested,
               [this](int code) { m_controller->methodDidEnd(code); });
}
