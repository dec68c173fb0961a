#include "gui/vo_alert.h"

#include <QApplication>
#include <QPushButton>
#include <QStyle>

VOAlert::~VOAlert() { close(); }

void VOAlert::show(QWidget* parent, const QString& message, const QString& button, int returnCode,
                   std::function<void(int)> ended) {
  close();
  auto* box = new QMessageBox(parent);
  box->setObjectName(QStringLiteral("m_alert"));
  box->setWindowModality(Qt::WindowModal);
  box->setText(message);
  // The application's own icon, as an alert without a style of its own has.
  const QIcon icon = QApplication::windowIcon();
  if (!icon.isNull()) {
    const int size = box->style()->pixelMetric(QStyle::PM_MessageBoxIconSize, nullptr, box);
    box->setIconPixmap(icon.pixmap(size, size));
  }
  QPushButton* only = box->addButton(button, QMessageBox::AcceptRole);
  only->setObjectName(QStringLiteral("m_alertButton"));
  box->setDefaultButton(only);
  box->setEscapeButton(only);
  m_box = box;
  QObject::connect(box, &QMessageBox::finished, box, [this, box, returnCode, ended] {
    if (m_box != box) return;
    // Reported once; the box goes once control is back in the event loop.
    box->disconnect();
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
  box->disconnect();
  box->close();
  box->deleteLater();
}
