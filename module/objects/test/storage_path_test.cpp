/*
 * Checks that a path object keeps its offset and length, and that its concrete type shows both
 * through dynamic_cast and through its kind.
 */
#include "storage_path.h"

#include <gtest/gtest.h>

#include <memory>

TEST(StoragePath, OffsetZeroIsAValidOffsetAndMovesAreSeen) {
  std::unique_ptr<CPath> path(new CBuddyPath(0, 37));
  auto* buddy = dynamic_cast<CBuddyPath*>(path.get());
  ASSERT_NE(buddy, nullptr);
  EXPECT_EQ(buddy->GetOffset(), 0u);
  EXPECT_EQ(buddy->GetLength(), 37u);
  EXPECT_EQ(path->GetKind(), CPath::kBuddy);
  // Moving changes only the offset; the length stays 37.
  buddy->SetOffset(0x1F4);
  EXPECT_EQ(buddy->GetOffset(), 0x1F4u);
  EXPECT_EQ(buddy->GetLength(), 37u);
}

TEST(StoragePath, P15PathIsNotABuddyPath) {
  std::unique_ptr<CPath> path(new CP15Path());
  EXPECT_EQ(dynamic_cast<CBuddyPath*>(path.get()), nullptr);
  EXPECT_EQ(path->GetKind(), CPath::kP15);
}
