// The application's own counting semaphores.
#include <gtest/gtest.h>

#include "Utilities/semaphore.h"

namespace {

TEST(SemaphoreTest, CountsAndAnswersAsTheApplicationUsesThem) {
  EXPECT_EQ(-1, keydesk::sem_getvalue(nullptr, nullptr));
  EXPECT_EQ(-1, keydesk::sem_wait(nullptr));
  keydesk::sem_t sem;
  ASSERT_EQ(0, keydesk::sem_init(&sem, 1, 1));
  // 99 is a value the semaphore never has here, so the 0 read below must have been stored by the
  // call.
  int value = 99;
  EXPECT_EQ(1, keydesk::sem_getvalue(&sem, &value));
  EXPECT_EQ(0, keydesk::sem_wait(&sem));
  EXPECT_EQ(0, keydesk::sem_getvalue(&sem, &value));
  EXPECT_EQ(0, value);
  EXPECT_NE(0, keydesk::sem_trywait(&sem));
  EXPECT_EQ(0, keydesk::sem_getvalue(&sem, nullptr));
  EXPECT_EQ(0, keydesk::sem_post(&sem));
  EXPECT_EQ(0, keydesk::sem_post(&sem));
  // The count so far: 1 at the start, 0 after the wait, still 0 after the refused trywait, 2 after
  // two posts.
  EXPECT_EQ(2, keydesk::sem_getvalue(&sem, &value));
  EXPECT_EQ(0, keydesk::sem_trywait(&sem));
  EXPECT_EQ(0, keydesk::sem_destroy(&sem));
  EXPECT_EQ(-1, keydesk::sem_getvalue(&sem, &value));
}

}  // namespace
