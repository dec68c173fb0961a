// The two main queues: Qt's queued calls in the application, and the queue
// a test drains itself. Work posted from any thread runs later, on the
// main thread, in the order it was posted.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <QCoreApplication>

#include "Utilities/main_queue.h"

namespace {

TEST(MainQueueTest, QtQueuedCallsRunOnTheMainThreadInPostingOrder) {
  int argc = 1;
  char name[] = "main_queue_test";
  char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);
  VOQtMainQueue queue(&app);
  std::vector<int> ran;
  const std::thread::id main = std::this_thread::get_id();
  bool elsewhere = false;
  std::thread poster([&] {
    for (int i = 0; i < 50; ++i)
      queue.post([&, i] {
        ran.push_back(i);
        elsewhere = elsewhere || std::this_thread::get_id() != main;
      });
  });
  poster.join();
  // Nothing runs before the main thread's event loop does.
  EXPECT_TRUE(ran.empty());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (ran.size() < 50 && std::chrono::steady_clock::now() < deadline)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
  ASSERT_EQ(50u, ran.size());
  for (int i = 0; i < 50; ++i) EXPECT_EQ(i, ran[static_cast<size_t>(i)]);
  EXPECT_FALSE(elsewhere);
}

TEST(MainQueueTest, GuardedWorkOfAnOwnerThatWentDoesNotRun) {
  VOStepQueue queue;
  std::string ran;
  auto owner = std::make_shared<int>(1);
  queue.postGuarded(owner, [&] { ran += "kept;"; });
  queue.postGuarded(owner, [&] { ran += "dropped;"; });
  EXPECT_EQ(2u, queue.pending());
  EXPECT_TRUE(queue.runOne());
  owner.reset();
  EXPECT_EQ(1u, queue.runAll());
  EXPECT_EQ("kept;", ran);
  EXPECT_FALSE(queue.runOne());
  EXPECT_FALSE(queue.waitForWork(0));
  // Work that posts more: the drain runs that too.
  queue.post([&] { queue.post([&] { ran += "second;"; }); });
  EXPECT_EQ(2u, queue.runAll());
  EXPECT_EQ("kept;second;", ran);
}

}  // namespace
