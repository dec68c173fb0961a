/*
 * Builds the read-only certificate sheet and leaves its decisions to a VOCertInfoController, which
 * answers through the VOCertInfoView methods. The constructor lays out widgets without any text;
 * beginSheet() then fills in title, captions and values from one VOCertInfoTexts at every opening,
 * so the same object can show one certificate after another. The Close button and the sheet's
 * cancel action both end in the controller's closeWindow(), and an alert's result returns to it
 * through methodDidEnd().
 */
#include "gui/vo_cert_info_sheet.h"

#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// A value can be selected with the mouse for copying and wraps, so that a long subject name does
// not force the sheet wide; a caption gets neither.
QLabel* Label(QWidget* parent, const char* name, bool value) {
  auto* label = new QLabel(parent);
  label->setObjectName(QString::fromLatin1(name));
  if (value) {
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label->setWordWrap(true);
  }
  return label;
}

}  // namespace

VOCertInfoSheet::VOCertInfoSheet(QMainWindow* window, VOMainQueue* queue)
    : VOSheet(window, QStringLiteral("certView")) {
  auto* layout = new QVBoxLayout(this);
  m_certInfoBox = new QGroupBox(this);
  m_certInfoBox->setObjectName(QStringLiteral("m_certInfoBox"));
  auto* form = new QFormLayout(m_certInfoBox);
  m_snTextFieldCell = Label(m_certInfoBox, "m_snTextFieldCell", false);
  m_serialNumber = Label(m_certInfoBox, "m_serialNumber", true);
  m_issureTextFieldCell = Label(m_certInfoBox, "m_issureTextFieldCell", false);
  m_issureName = Label(m_certInfoBox, "m_issureName", true);
  m_subjectTextFieldCell = Label(m_certInfoBox, "m_subjectTextFieldCell", false);
  m_subjectName = Label(m_certInfoBox, "m_subjectName", true);
  m_usefulLifeTextFieldCell = Label(m_certInfoBox, "m_usefulLifeTextFieldCell", false);
  m_usefulLife = Label(m_certInfoBox, "m_usefulLife", true);
  form->addRow(m_snTextFieldCell, m_serialNumber);
  form->addRow(m_issureTextFieldCell, m_issureName);
  form->addRow(m_subjectTextFieldCell, m_subjectName);
  form->addRow(m_usefulLifeTextFieldCell, m_usefulLife);
  layout->addWidget(m_certInfoBox);

  m_closeButton = addButtonRow(layout, {"m_closeButton"})[0];

  // Created after the widgets, because the controller's calls to its view write to them.
  m_controller.reset(new VOCertInfoController(queue, this));
  connect(m_closeButton, &QPushButton::clicked, this, [this] { m_controller->closeWindow(); });
  setCancel([this] { m_controller->closeWindow(); });
}

VOCertInfoSheet::~VOCertInfoSheet() {
  // The alert's callback uses m_controller, so the alert is closed while the controller still
  // exists. The labels are child widgets that the QWidget base deletes later, so they outlive the
  // controller too.
  m_alert.close();
  m_controller.reset();
}

void VOCertInfoSheet::beginSheet(const VOCertInfoTexts& texts) {
  m_serialNumber->setText(texts.serialNumber);
  m_issureName->setText(texts.issuerName);
  m_subjectName->setText(texts.subjectName);
  m_usefulLife->setText(texts.usefulLife);
  setWindowTitle(texts.windowTitle);
  m_closeButton->setText(texts.closeButton);
  m_certInfoBox->setTitle(texts.box);
  m_snTextFieldCell->setText(texts.serialNumberLabel);
  m_issureTextFieldCell->setText(texts.issuerLabel);
  m_subjectTextFieldCell->setText(texts.subjectLabel);
  m_usefulLifeTextFieldCell->setText(texts.usefulLifeLabel);
  // The texts are set before the sheet opens and the focus after it. The base must be named, since
  // the one-argument beginSheet() here hides the base's.
  VOSheet::beginSheet();
  m_closeButton->setFocus();
}

void VOCertInfoSheet::showAlert(const VOAlertText& message, const QString& button) {
  // On the main window: no sheet is shown without a certificate.
  m_alert.show(mainWindow(), message, button, VOCertInfoController::kFirstButton,
               [this](int code) { m_controller->methodDidEnd(code); });
}
