#include "blocking_call.h"

#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include <QEventLoop>
#include <QMetaObject>

int VOLocalLoopRunner::run(std::function<int()> call) {
  if (!call) return 0;
  struct Outcome {
    std::mutex lock;
    bool done = false;
    int result = 0;
  };
  auto outcome = std::make_shared<Outcome>();
  QEventLoop loop;
  std::thread worker([outcome, &loop, call = std::move(call)] {
    const int result = call();
    {
      std::lock_guard<std::mutex> hold(outcome->lock);
      outcome->result = result;
      outcome->done = true;
    }
    // Queued to the loop's thread; the loop outlives the worker, which is
    // joined before it goes.
    QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
  });
  bool done;
  {
    std::lock_guard<std::mutex> hold(outcome->lock);
    done = outcome->done;
  }
  if (!done) loop.exec(QEventLoop::AllEvents);
  worker.join();
  std::lock_guard<std::mutex> hold(outcome->lock);
  return outcome->result;
}
