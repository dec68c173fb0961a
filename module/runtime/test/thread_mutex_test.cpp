#include "thread_mutex.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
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

// Another thread holds a lifelong mutex when a thread forks: the fork waits
// for it, and the child finds it free (it could never be unlocked there, its
// holder being a thread the child does not have).
TEST(ThreadMutex, ALifelongMutexIsFreeInAForkedChild) {
  ThreadMutex& mutex = *NewLifelongMutex();
  std::promise<void> held;
  std::thread holder([&] {
    mutex.Lock();
    held.set_value();
    std::this_thread::sleep_for(200ms);
    mutex.Unlock();
  });
  held.get_future().wait();
  const pid_t child = fork();
  if (child == 0) {
    mutex.Lock();
    mutex.Unlock();
    // Leaves without the exit checks of a sanitizer, which would count the
    // parent's threads as the child's.
    execl("/bin/true", "true", static_cast<char*>(nullptr));
    _exit(1);
  }
  ASSERT_GT(child, 0);
  int status = -1;
  bool ended = false;
  for (int i = 0; i < 1000 && !ended; ++i) {
    ended = waitpid(child, &status, WNOHANG) == child;
    if (!ended) std::this_thread::sleep_for(10ms);
  }
  if (!ended) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
  holder.join();
  EXPECT_TRUE(ended) << "the child waits for a mutex its parent's thread held";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The parent's side is free again too.
  mutex.Lock();
  EXPECT_TRUE(mutex.IsOwnedByCaller());
  mutex.Unlock();
}
