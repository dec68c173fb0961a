// A module call run off the main thread while the main thread waits in a
// local event loop: the call runs on a thread of its own, the main thread
// keeps handling its events until the call has returned, and a call that
// returns at once needs no event at all.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <QCoreApplication>
#include <QTimer>

#include "Utilities/blocking_call.h"

namespace {

TEST(LocalLoopRunnerTest, TheMainThreadHandlesEventsWhileTheCallWaits) {
  int argc = 1;
  char name[] = "blocking_call_test";
  char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);
  VOLocalLoopRunner runner;
  std::atomic<bool> ticked{false};
  std::atomic<int> ticks{0};
  // Fires only if the main thread handles events during the call.
  QTimer timer;
  QObject::connect(&timer, &QTimer::timeout, [&] {
    ++ticks;
    ticked = true;
  });
  timer.start(1);
  const std::thread::id caller = std::this_thread::get_id();
  std::thread::id ranOn;
  const int result = runner.run([&] {
    ranOn = std::this_thread::get_id();
    // The token's wait for its button: until the main thread has shown it
    // still runs (or a minute, to fail instead of hanging).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!ticked && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return ticked ? 0x8000 : -1;
  });
  EXPECT_EQ(0x8000, result);
  EXPECT_NE(caller, ranOn);
  EXPECT_GT(ticks.load(), 0);

  // A call that is over before the loop would start.
  EXPECT_EQ(7, runner.run([] { return 7; }));
}

}  // namespace
