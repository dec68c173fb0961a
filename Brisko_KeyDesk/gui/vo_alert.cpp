/*
 * Shows one message box at a time without blocking and reports its end through a callback. m_box
 * names the box now up, and is cleared before a box is let go, so a signal from an older box is
 * ignored.
 */
#include "gui/vo_alert.h"

#include <QApplication>
#include <QPushButton>
#include <QStyle>

#include "gui/vo_focus_return.h"

VOAlert::~VOAlert() { close(); }

void VOAlert::show(QWidget* parent, const VOAlertText& text, const QString& button, int returnCode,
                   std::function<void(int)> ended) {
  close();
  auto* box = new QMessageBox(parent);
  box->setObjectName(QStringLiteral("m_alert"));
  box->setWindowModality(Qt::WindowModal);
  new VOFocusReturn(box);
  box->setWindowTitle(text.title);
  box->setText(text.message);
  switch (text.kind) {
    case VOAlertKind::kInformation: box->setIcon(QMessageBox::Information); break;
    case VOAlertKind::kWarning: box->setIcon(QMessageBox::Warning); break;
    case VOAlertKind::kCritical: box->setIcon(QMessageBox::Critical); break;
  }
  if (!text.details.isEmpty()) box->setDetailedText(text.details);
  QPushButton* only = box->addButton(button, QMessageBox::AcceptRole);
  only->setObjectName(QStringLiteral("m_alertButton"));
  box->setDefaultButton(only);
  box->setEscapeButton(only);
  m_box = box;
  QObject::connect(box, &QMessageBox::finished, box, [this, box, returnCode, ended] {
    if (m_box != box) return;
    // Reported once; the box goes once control is back in the event loop.
    box->disconnect();
    // Cleared before the callback runs, so that the callback can show another alert.
    m_box = nullptr;
    box->deleteLater();
    if (ended) ended(returnCode);
  });
  box->open();
}

void VOAlert::close() {
  QMessageBox* box = m_box;
  m_box = nullptr;
  if (box == nullptr) return;
  // Disconnected first, because close() would otherwise emit finished and report an end.
  box->disconnect();
  box->close();
  box->deleteLater();
}
