#include "thread_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace std::chrono_literals;

TEST(ThreadMutex, RecursiveOwnerBlocksOthersUntilLastUnlock) {
  ThreadMutex mutex;
  mutex.Lock();
  mutex.Lock();
  mutex.Lock();
  std::atomic<bool> acquired{false};
  std::thread other([&] {
    mutex.Lock();
    acquired = true;
    mutex.Unlock();
  });
  mutex.Unlock();
  mutex.Unlock();
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(acquired.load()) << "released before the third unlock";
  mutex.Unlock();
  other.join();
  EXPECT_TRUE(acquired.load());
}

TEST(ThreadMutex, UnlockByNonOwnerChangesNothing) {
  ThreadMutex mutex;
  mutex.Lock();
  std::thread([&] { mutex.Unlock(); }).join();
  std::atomic<bool> acquired{false};
  std::thread other([&] {
    mutex.Lock();
    acquired = true;
    mutex.Unlock();
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(acquired.load());
  EXPECT_TRUE(mutex.IsOwnedByCaller());
  mutex.Unlock();
  other.join();
  EXPECT_TRUE(acquired.load());
}

TEST(ThreadMutex, InterlockedCountersAreExactUnderContention) {
  long counter = 0;
  std::thread a([&] {
    for (int i = 0; i < 10000; ++i) InterlockedIncrement(&counter);
  });
  std::thread b([&] {
    for (int i = 0; i < 10000; ++i) InterlockedIncrement(&counter);
  });
  for (int i = 0; i < 5000; ++i) InterlockedDecrement(&counter);
  a.join();
  b.join();
  EXPECT_EQ(counter, 15000);
  EXPECT_EQ(InterlockedDecrement(&counter), 14999);
}
