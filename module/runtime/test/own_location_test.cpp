// Finding the shared library or program that holds some code, for the
// installed pieces that look for their companions beside themselves.
#include "own_location.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

namespace {

// Links are followed, so /proc/self/exe gives the program's real place. realpath allocates its
// result, hence the copy and the free. A path that cannot be resolved gives an empty string, and
// so does a file directly in the root directory.
std::string RealDirectoryOf(const char* path) {
  char* real = realpath(path, nullptr);
  std::string file = real != nullptr ? real : "";
  free(real);
  return file.substr(0, file.rfind('/'));
}

int CodeOfThisProgram() { return 1; }

TEST(OwnLocation, TheProgramOrTheLibraryThatHoldsTheCode) {
  std::string directory;
  bool program = false;
  ASSERT_TRUE(LocateObject(reinterpret_cast<const void*>(&CodeOfThisProgram), &directory, &program));
  EXPECT_TRUE(program);
  EXPECT_EQ(RealDirectoryOf("/proc/self/exe"), directory);

  // A function of the C library: the library's own directory.
  ASSERT_TRUE(LocateObject(reinterpret_cast<const void*>(&strlen), &directory, &program));
  // The flag still holds true from the first call, so this shows that it is written and not left
  // alone.
  EXPECT_FALSE(program);
  Dl_info info;
  ASSERT_NE(0, dladdr(reinterpret_cast<const void*>(&strlen), &info));
  EXPECT_EQ(RealDirectoryOf(info.dli_fname), directory);

  EXPECT_FALSE(LocateObject(nullptr, &directory, &program));
}

TEST(OwnLocation, PathsBesideItAsSeenFromALibraryOrAProgram) {
  const std::string here = RealDirectoryOf("/proc/self/exe");
  const void* code = reinterpret_cast<const void*>(&CodeOfThisProgram);
  // The ".." is joined on as it stands, not resolved.
  EXPECT_EQ(here + "/../libexec/x", PathBesideObject(code, "../libexec/x"));
  EXPECT_EQ("/opt/elsewhere", PathBesideObject(code, "/opt/elsewhere"));
  // With two paths, the first is for code in a library and the second for code in a program.
  EXPECT_EQ(here + "/from-program", PathBesideObject(code, "from-library", "from-program"));
  Dl_info info;
  ASSERT_NE(0, dladdr(reinterpret_cast<const void*>(&strlen), &info));
  EXPECT_EQ(RealDirectoryOf(info.dli_fname) + "/from-library",
            PathBesideObject(reinterpret_cast<const void*>(&strlen), "from-library", "from-program"));
  // When no object is found the result is empty, not the bare relative path.
  EXPECT_EQ("", PathBesideObject(nullptr, "x"));
}

}  // namespace
