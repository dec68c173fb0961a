#include "gui/vo_focus_return.h"

#include <QApplication>
#include <QEvent>
#include <QTimer>

namespace {

// Set while what the user's close of a modal window through the window
// manager ([X], Alt+F4) sets off runs: the alert's end, and the sheet that
// ends with it. Cleared when control is back in the event loop.
bool g_closedByUser = false;

bool TakesFocus(const QWidget* widget, const QWidget* window) {
  return widget != nullptr && widget->window() == window && widget->isEnabled() &&
         widget->isVisible() && (widget->focusPolicy() & Qt::TabFocus) != 0;
}

}  // namespace

VOFocusReturn::VOFocusReturn(QWidget* modal) : QObject(modal), m_modal(modal) {
  modal->installEventFilter(this);
}

bool VOFocusReturn::eventFilter(QObject* watched, QEvent* event) {
  // A close the window system delivers is the user's ([X], Alt+F4).
  if (watched == m_modal && event->type() == QEvent::Close && event->spontaneous() &&
      m_modal->isVisible()) {
    if (!g_closedByUser) QTimer::singleShot(0, qApp, [] { g_closedByUser = false; });
    g_closedByUser = true;
  }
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
  // A window manager may take the activation away from a window before it
  // delivers the user's close of it: that close was the user's act on this
  // application, and the focus is ours to give back.
  if (!g_closedByUser && QGuiApplication::applicationState() != Qt::ApplicationActive) return;
  QWidget* modal = QApplication::activeModalWidget();
  if (modal != nullptr && modal != window) return;
  // The window's own focus, where it is still usable (the controllers may
  // have put it somewhere since), else the widget that had it.
  if (!TakesFocus(window->focusWidget(), window) && TakesFocus(m_focus, window))
    m_focus->setFocus(Qt::OtherFocusReason);
  window->activateWindow();
}
