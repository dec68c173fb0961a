/*
 * Hands callables from any thread to one place that runs them, either Qt's event queue or a locked
 * deque drained by hand.
 */
#include "main_queue.h"

#include <chrono>
#include <utility>

#include <QMetaObject>
#include <QObject>

void VOMainQueue::postGuarded(const std::shared_ptr<void>& alive, std::function<void()> work) {
  std::weak_ptr<void> life = alive;
  // The weak reference does not prolong the object's life. The token is tested but not held during
  // the work, so it must be reset on the thread that runs the queue.
  post([life, work = std::move(work)] {
    if (life.lock() != nullptr) work();
  });
}

VOQtMainQueue::VOQtMainQueue(QObject* context) : m_context(context) {}

void VOQtMainQueue::post(std::function<void()> work) {
  QMetaObject::invokeMethod(m_context, std::move(work), Qt::QueuedConnection);
}

void VOStepQueue::post(std::function<void()> work) {
  {
    std::lock_guard<std::mutex> hold(m_lock);
    m_work.push_back(std::move(work));
  }
  m_posted.notify_all();
}

bool VOStepQueue::runOne() {
  std::function<void()> work;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_work.empty()) return false;
    work = std::move(m_work.front());
    m_work.pop_front();
  }
  // Outside the lock: the work may post more.
  work();
  return true;
}

size_t VOStepQueue::runAll() {
  size_t ran = 0;
  while (runOne()) ++ran;
  return ran;
}

bool VOStepQueue::waitForWork(int timeoutMs) {
  std::unique_lock<std::mutex> hold(m_lock);
  // The condition is tested before the first wait, so work already queued answers at once and a
  // spurious wake-up goes on waiting.
  return m_posted.wait_for(hold, std::chrono::milliseconds(timeoutMs),
                           [this] { return !m_work.empty(); });
}

size_t VOStepQueue::pending() const {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_work.size();
}
