/*
 * Runs windows modally through nested Qt event loops and shows them in front, letting a settable
 * callback position a hidden window first.
 */
#include "modal_loop.h"

namespace {

std::function<void(QWidget*)>& Placement() {
  static std::function<void(QWidget*)> place;
  return place;
}

}  // namespace

void SetWindowPlacement(std::function<void(QWidget*)> place) { Placement() = std::move(place); }

void PrepareFloatingWindow(QWidget* window, bool modal) {
  // A dialog: the desktop may then keep it over the window it belongs to.
  window->setWindowFlags((window->windowFlags() & ~Qt::WindowType_Mask) | Qt::Dialog);
  window->setWindowFlag(Qt::WindowStaysOnTopHint, true);
  if (modal) window->setWindowModality(Qt::ApplicationModal);
}

void BringToFront(QWidget* window) {
  if (!window->isVisible() && Placement()) Placement()(window);
  window->show();
  window->raise();
  window->activateWindow();
}

void ModalLoop::Run(QWidget* window) {
  QEventLoop loop;
  // The enclosing run's loop is kept and put back afterwards, so End reaches the innermost run.
  QEventLoop* outer = m_loop;
  m_loop = &loop;
  m_ended = false;
  BringToFront(window);
  // Showing the window can already lead to End, and exit() on a loop not yet started has no
  // effect, so the flag is tested before exec.
  if (!m_ended) loop.exec();
  m_loop = outer;
}

void ModalLoop::End() {
  m_ended = true;
  if (m_loop != nullptr) m_loop->exit();
}
