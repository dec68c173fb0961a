// The main queue: work that any thread hands to the main thread, run there
// later in the order it was posted. The application posts through Qt's
// queued calls; tests drain a queue of their own step by step.
#ifndef BRISKO_KEYDESK_UTILITIES_MAIN_QUEUE_H
#define BRISKO_KEYDESK_UTILITIES_MAIN_QUEUE_H

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

class QObject;

class VOMainQueue {
 public:
  virtual ~VOMainQueue() = default;
  // Safe from any thread; never runs the work before returning.
  virtual void post(std::function<void()> work) = 0;
  // The same for work on an object that may go before the work runs: the
  // work runs only while the object's life token still exists.
  void postGuarded(const std::shared_ptr<void>& alive, std::function<void()> work);
};

// Qt's event loop of the thread the context object lives in (the main
// thread's). The context must outlive every thread that posts; work still
// queued when it goes is dropped by Qt.
class VOQtMainQueue : public VOMainQueue {
 public:
  explicit VOQtMainQueue(QObject* context);
  void post(std::function<void()> work) override;

 private:
  QObject* m_context;
};

// A queue that the test's main thread drains itself.
class VOStepQueue : public VOMainQueue {
 public:
  void post(std::function<void()> work) override;
  // Runs the oldest work; false when there was none.
  bool runOne();
  // Runs work until the queue is empty, including work posted meanwhile;
  // answers how many ran.
  size_t runAll();
  // Waits until work is queued; false when the time ran out first.
  bool waitForWork(int timeoutMs);
  size_t pending() const;

 private:
  mutable std::mutex m_lock;
  std::condition_variable m_posted;
  std::deque<std::function<void()>> m_work;
};

#endif
