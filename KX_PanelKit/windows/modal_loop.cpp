#include "modal_loop.h"

void PrepareFloatingWindow(QWidget* window, bool modal) {
  window->setWindowFlag(Qt::WindowStaysOnTopHint, true);
  if (modal) window->setWindowModality(Qt::ApplicationModal);
}

void BringToFront(QWidget* window) {
  window->show();
  window->raise();
  window->activateWindow();
}

void ModalLoop::Run(QWidget* window) {
  QEventLoop loop;
  QEventLoop* outer = m_loop;
  m_loop = &loop;
  m_ended = false;
  BringToFront(window);
  if (!m_ended) loop.exec();
  m_loop = outer;
}

void ModalLoop::End() {
  m_ended = true;
  if (m_loop != nullptr) m_loop->exit();
}
