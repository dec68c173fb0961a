/*
 * Builds the About sheet's widgets once and fills in the texts each time the sheet is begun. The
 * OK button and the sheet's cancel action both call the controller's ok(), so either way of
 * closing takes the same path. The controller is created after the widgets, and it receives this
 * object as the view it drives.
 */
#include "gui/vo_about_sheet.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

VOAboutSheet::VOAboutSheet(QMainWindow* window)
    : VOSheet(window, QStringLiteral("VOAboutWindowController")) {
  auto* layout = new QHBoxLayout(this);
  m_icon = new QLabel(this);
  m_icon->setObjectName(QStringLiteral("m_icon"));
  m_icon->setAlignment(Qt::AlignTop);
  layout->addWidget(m_icon);
  auto* texts = new QVBoxLayout;
  m_name = new QLabel(this);
  m_name->setObjectName(QStringLiteral("m_name"));
  QFont bold = m_name->font();
  bold.setBold(true);
  bold.setPointSizeF(bold.pointSizeF() * 1.3);
  m_name->setFont(bold);
  m_version = new QLabel(this);
  m_version->setObjectName(QStringLiteral("m_version"));
  m_description = new QLabel(this);
  m_description->setObjectName(QStringLiteral("m_description"));
  m_description->setWordWrap(true);
  texts->addWidget(m_name);
  texts->addWidget(m_version);
  texts->addWidget(m_description);
  texts->addStretch(1);
  m_btnOk = addButtonRow(texts, {"m_btnOk"})[0];
  layout->addLayout(texts, 1);

  m_controller.reset(new VOAboutWindowController(this));
  connect(m_btnOk, &QPushButton::clicked, this, [this] { m_controller->ok(); });
  setCancel([this] { m_controller->ok(); });
}

// The controller goes first, while this object and its child widgets are still whole.
VOAboutSheet::~VOAboutSheet() { m_controller.reset(); }

void VOAboutSheet::beginSheet(const VOAboutTexts& texts) {
  setWindowTitle(texts.windowTitle);
  // Twice the style's large icon size: 32 would give a 64-pixel picture.
  const int size = style()->pixelMetric(QStyle::PM_LargeIconSize, nullptr, this) * 2;
  m_icon->setPixmap(QApplication::windowIcon().pixmap(size, size));
  m_name->setText(texts.name);
  m_version->setText(texts.version);
  m_description->setText(texts.description);
  m_btnOk->setText(texts.okButton);
  VOSheet::beginSheet();
  m_btnOk->setFocus();
}
