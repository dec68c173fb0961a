/*
 * Runs Thread and ThreadSemaphore with real threads and checks what their callers can rely on. The
 * Thread tests share one cooperative entry, which polls for a stop request or for a flag set by
 * the stop callback, and reports back through the atomics of a Worker owned by the test. Loops on
 * those atomics wait for a state that must come, while fixed sleeps give a wrong wake-up time to
 * show. The last test covers the clock that semaphore names are made from.
 */
#include "thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace std::chrono_literals;

namespace {

struct Worker {
  std::atomic<int> loops{0};
  std::atomic<bool> ended{false};
  std::atomic<bool> callbackStops{false};
  std::atomic<bool> startGate{true};
};

// Without a user pointer it returns before MarkRunning, so the exit code stays at the -1 that
// Start set. Otherwise it ends with code 7 soon after a stop.
void* CooperativeEntry(Thread::ParameterBlock* params) {
  if (params == nullptr || params->thread == nullptr || params->user == nullptr) return nullptr;
  auto* worker = static_cast<Worker*>(params->user);
  while (!worker->startGate) std::this_thread::sleep_for(1ms);
  params->thread->MarkRunning();
  while (!params->thread->StopRequested() && !worker->callbackStops) {
    ++worker->loops;
    std::this_thread::sleep_for(1ms);
  }
  worker->ended = true;
  params->thread->MarkFinished(7);
  return nullptr;
}

// Answering true tells Stop neither to wait nor to join, so the entry may still be in its loop
// when Stop returns.
bool StopByCallback(void* user) {
  static_cast<Worker*>(user)->callbackStops = true;
  return true;
}

TEST(Thread, StopBeforeTheThreadMarkedItselfRunningStillStopsIt) {
  Worker worker;
  // The closed gate holds the entry back for about 50 ms, so the stop request is made before
  // MarkRunning. Start clears the request only before it creates the thread, so it is still there
  // when the loop tests it.
  worker.startGate = false;
  Thread thread;
  ASSERT_EQ(thread.Start(CooperativeEntry, nullptr, &worker), 0);
  EXPECT_FALSE(thread.IsRunning());
  std::thread opener([&] {
    std::this_thread::sleep_for(50ms);
    worker.startGate = true;
  });
  thread.Stop(Thread::kNoTimeout);
  opener.join();
  EXPECT_TRUE(worker.ended.load());
  EXPECT_FALSE(thread.IsRunning());
  EXPECT_EQ(thread.ExitCode(), 7);
}

TEST(Thread, StopCallbackThatAnswersTrueReturnsAtOnceAndTheDestructorJoins) {
  auto worker = std::make_unique<Worker>();
  {
    // The worker outlives this block, because the entry uses it until the destructor has joined.
    Thread thread;
    ASSERT_EQ(thread.Start(CooperativeEntry, StopByCallback, worker.get()), 0);
    while (worker->loops == 0) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(thread.IsRunning());
    thread.Stop(100000);
    EXPECT_FALSE(thread.IsRunning());
    EXPECT_TRUE(worker->callbackStops.load());
  }
  // The destructor joined: the entry has run to its end.
  EXPECT_TRUE(worker->ended.load());
}

TEST(Thread, WaitTimesOutWhileTheThreadRuns) {
  Worker worker;
  worker.callbackStops = false;
  Thread thread;
  ASSERT_EQ(thread.Start(CooperativeEntry, nullptr, &worker), 0);
  EXPECT_FALSE(thread.Wait(100));
  EXPECT_FALSE(worker.ended.load());
  thread.Stop(Thread::kNoTimeout);
  // The end flag stays set after the join, so even a wait of zero milliseconds succeeds.
  EXPECT_TRUE(thread.Wait(0));
  EXPECT_TRUE(worker.ended.load());
}

TEST(Thread, EntryWithoutUserPointerReturnsAndStartCanBeRepeated) {
  Thread thread;
  ASSERT_EQ(thread.Start(CooperativeEntry, nullptr, nullptr), 0);
  EXPECT_TRUE(thread.Wait(5000));
  EXPECT_EQ(thread.ExitCode(), -1);
  Worker worker;
  ASSERT_EQ(thread.Start(CooperativeEntry, nullptr, &worker), 0);
  thread.Stop(Thread::kNoTimeout);
  EXPECT_TRUE(worker.ended.load());
  uint32_t id = 1;
  EXPECT_EQ(thread.GetThreadId(nullptr), 2);
  EXPECT_EQ(thread.GetThreadId(&id), 0);
  // MarkFinished put the id back to 0.
  EXPECT_EQ(id, 0u);
}

TEST(ThreadSemaphore, PostBeforeWaitAndOneWakeUpPerPost) {
  ThreadSemaphore semaphore;
  ASSERT_EQ(semaphore.Create(), 0);
  EXPECT_EQ(semaphore.Post(), 0);
  EXPECT_EQ(semaphore.Wait(), 0);
  std::atomic<int> woken{0};
  std::thread waiter([&] {
    semaphore.Wait();
    ++woken;
    semaphore.Wait();
    ++woken;
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(woken.load(), 0);
  semaphore.Post();
  while (woken.load() < 1) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(woken.load(), 1);
  semaphore.Post();
  waiter.join();
  EXPECT_EQ(woken.load(), 2);
  EXPECT_EQ(semaphore.Close(), 0);
  // Close dropped the handle, so posting reports that nothing is open.
  EXPECT_EQ(semaphore.Post(), 4);
}

TEST(ThreadSemaphore, CreationsInOneClockTickAreDistinct) {
  ThreadSemaphore a, b;
  ASSERT_EQ(a.Create(), 0);
  ASSERT_EQ(b.Create(), 0);
  EXPECT_EQ(a.Post(), 0);
  // b must not see a's post.
  std::atomic<bool> bWoke{false};
  std::thread waiter([&] {
    b.Wait();
    bWoke = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(bWoke.load());
  b.Post();
  waiter.join();
  // The post made before b was tested is still there for a to take.
  EXPECT_EQ(a.Wait(), 0);
  a.Close();
  b.Close();
}

TEST(Clock, OnlyClockOneIsRead) {
  ClockValue value{123, 456};
  EXPECT_EQ(ClockGetTime(&value, 2), 0);
  EXPECT_EQ(value.seconds, 123u);
  EXPECT_EQ(value.nanoseconds, 456u);
  EXPECT_EQ(ClockGetTime(&value, 1), 1);
  EXPECT_GT(value.seconds, 1600000000u);
  EXPECT_LT(value.nanoseconds, 1000000000u);
}

}  // namespace
