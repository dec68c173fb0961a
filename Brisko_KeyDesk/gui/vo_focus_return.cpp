#include "gui/vo_focus_return.h"

#include <QApplication>
#include <QEvent>

namespace {

bool TakesFocus(const QWidget* widget, const QWidget* window) {
  return widget != nullptr && widget->window() == window && widget->isEnabled() &&
         widget->isVisible() && (widget->focusPolicy() & Qt::TabFocus) != 0;
}

}  // namespace

VOFocusReturn::VOFocusReturn(QWidget* modal) : QObject(modal), m_modal(modal) {
  modal->installEventFilter(this);
}

bool VOFocusReturn::eventFilter(QObject* watched, QEvent* event) {
  // Only the application's own showing and hiding: a window manager's
  // minimising is no end.
  if (watched == m_modal && !event->spontaneous()) {
    if (event->type() == QEvent::Show)
      remember();
    else if (event->type() == QEvent::Hide)
      giveBack();
  }
  return false;
}

void VOFocusReturn::remember() {
  QWidget* parent = m_modal->parentWidget();
  m_window = parent != nullptr ? parent->window() : nullptr;
  m_focus = m_window != nullptr ? m_window->focusWidget() : nullptr;
}

void VOFocusReturn::giveBack() {
  QWidget* window = m_window;
  if (window == nullptr || !window->isVisible()) return;
  // The user works in another program, or another modal window is up over
  // the window: the focus is not ours to move. (The hiding itself has
  // already taken the active window away; the application stays active.)
  if (QGuiApplication::applicationState() != Qt::ApplicationActive) return;
  QWidget* modal = QApplication::activeModalWidget();
  if (modal != nullptr && modal != window) return;
  // The window's own focus, where it is still usable (the controllers may
  // have put it somewhere since), else the widget that had it.
  if (!TakesFocus(window->focusWidget(), window) && TakesFocus(m_focus, window))
    m_focus->setFocus(Qt::OtherFocusReason);
  window->activateWindow();
}
