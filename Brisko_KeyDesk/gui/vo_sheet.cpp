/*
 * Sizes windows to their screen and runs the window-modal sheets. beginSheet() fits the sheet and
 * opens it; Escape and the close button arrive in reject(), which only calls the callback given to
 * setCancel(). The sheet stays up until endSheet() is called, so a cancel callback has to lead
 * there.
 */
#include "gui/vo_sheet.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QScreen>

#include "gui/vo_focus_return.h"

void VOFitToScreen(QWidget* window, QSize preferred) {
  // A sheet is measured against the screen of the window it opens over, a window without a parent
  // against its own.
  QWidget* over = window->parentWidget() != nullptr ? window->parentWidget()->window() : window;
  QScreen* screen = over->screen();
  // Room for the window manager's frame around the window.
  const QSize room = screen != nullptr ? screen->availableGeometry().size() - QSize(32, 64)
                                       : QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
  // Brings the layout up to date first, so that texts set just before count in the size hint.
  if (window->layout() != nullptr) window->layout()->activate();
  // The room is applied last and wins over the preferred size: on an 800x600 area the room is
  // 768x536, so a wish for 960x520 becomes 768x520.
  QSize size = window->sizeHint().expandedTo(preferred).boundedTo(room);
  // A layout whose wrapped texts grow downward as the window narrows.
  if (window->hasHeightForWidth())
    size.setHeight(qMin(room.height(), qMax(size.height(), window->heightForWidth(size.width()))));
  window->resize(size.expandedTo(window->minimumSizeHint()).boundedTo(room));
}

VOSheet::VOSheet(QMainWindow* window, const QString& objectName)
    : QDialog(window), m_window(window) {
  setObjectName(objectName);
  setWindowModality(Qt::WindowModal);
  // The sheet is the parent of this object and deletes it, so no pointer is kept.
  new VOFocusReturn(this);
}

void VOSheet::beginSheet() {
  VOFitToScreen(this);
  open();
}

void VOSheet::endSheet() {
  // A second call finds the sheet hidden and does nothing, so m_endCount rises once per showing.
  if (!isVisible()) return;
  ++m_endCount;
  // The dialog's own rejection, not ours: that would ask the controller.
  QDialog::done(QDialog::Rejected);
}

void VOSheet::setMainWindowTitle(const QString& title) {
  if (m_window != nullptr) m_window->setWindowTitle(title);
}

// QDialog::reject() is deliberately not called, as it would hide the sheet before the controller
// has decided.
void VOSheet::reject() {
  if (m_cancel) m_cancel();
}

QLabel* VOSheet::hintLabel(const char* name) {
  auto* hint = new QLabel(this);
  hint->setObjectName(QString::fromLatin1(name));
  hint->setWordWrap(true);
  QPalette palette = hint->palette();
  palette.setColor(QPalette::WindowText, QColor(0xB0, 0x20, 0x20));
  hint->setPalette(palette);
  hint->hide();
  return hint;
}

void VOSheet::setHint(QLabel* hint, const QString& text) {
  // Skips the resizing below when neither the text nor the visibility would change, as on most
  // keystrokes.
  if (hint->text() == text && hint->isVisible() == !text.isEmpty()) return;
  hint->setText(text);
  hint->setVisible(!text.isEmpty());
  // The sheet grows for the line, if it must.
  if (QWidget* sheet = hint->window()) {
    if (sheet->layout() != nullptr) sheet->layout()->activate();
    QSize size = sheet->size();
    // The present height is the lower limit, so the sheet grows for a hint but does not shrink
    // when the hint goes.
    size.setHeight(qMax(size.height(), sheet->hasHeightForWidth()
                                           ? sheet->heightForWidth(size.width())
                                           : sheet->sizeHint().height()));
    sheet->resize(size.expandedTo(sheet->minimumSizeHint()));
  }
}

// The buttons come back in the order of the names, and callers pick them by index.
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
