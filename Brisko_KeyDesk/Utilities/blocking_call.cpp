#include "blocking_call.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <thread>
#include <utility>

#include <QEventLoop>
#include <QSocketNotifier>

int VOLocalLoopRunner::run(std::function<int()> call) {
  if (!call) return 0;
  // The worker tells its end through a descriptor that the loop watches:
  // nothing of Qt runs on the worker, and the end carries everything the
  // call wrote over to this thread.
  const int ended = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (ended < 0) return call();
  int result = 0;
  std::thread worker([&result, &call, ended] {
    result = call();
    const uint64_t one = 1;
    while (write(ended, &one, sizeof one) < 0 && errno == EINTR) {
    }
  });
  {
    QEventLoop loop;
    QSocketNotifier notifier(ended, QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &loop, [&loop, ended] {
      uint64_t count = 0;
      if (read(ended, &count, sizeof count) == static_cast<ssize_t>(sizeof count)) loop.quit();
    });
    loop.exec(QEventLoop::AllEvents);
  }
  // Also after a loop that the application's quit ended early.
  worker.join();
  close(ended);
  return result;
}
