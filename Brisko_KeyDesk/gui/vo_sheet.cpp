#include "gui/vo_sheet.h"

#include <QHBoxLayout>
#include <QMainWindow>
#include <QPushButton>

VOSheet::VOSheet(QMainWindow* window, const QString& objectName)
    : QDialog(window), m_window(window) {
  setObjectName(objectName);
  setWindowModality(Qt::WindowModal);
}

void VOSheet::beginSheet() {
  adjustSize();
  open();
}

void VOSheet::endSheet() {
  if (!isVisible()) return;
  ++m_endCount;
  // The dialog's own rejection, not ours: that would ask the controller.
  QDialog::done(QDialog::Rejected);
}

void VOSheet::setMainWindowTitle(const QString& title) {
  if (m_window != nullptr) m_window->setWindowTitle(title);
}

void VOSheet::reject() {
  if (m_cancel) m_cancel();
}

std::vector<QPushButton*> VOSheet::addButtonRow(QBoxLayout* layout,
                                                std::initializer_list<const char*> names) {
  auto* row = new QHBoxLayout;
  row->addStretch(1);
  std::vector<QPushButton*> buttons;
  for (const char* name : names) {
    auto* button = new QPushButton(this);
    button->setObjectName(QString::fromLatin1(name));
    if (buttons.empty())
      button->setDefault(true);
    else
      button->setAutoDefault(false);
    row->addWidget(button);
    buttons.push_back(button);
  }
  layout->addLayout(row);
  return buttons;
}
