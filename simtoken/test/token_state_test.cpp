// The state file holds the PINs and the private keys: it is made the
// user's alone, replaced through a file of a new random name synced before
// and after its rename, and a file or directory that others may use is
// refused; what another user (nobody) planted is never written through.
#include "token_state.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ipc_sandbox.h"
#include "other_user.h"
#include "system_calls.h"

namespace {

using Bytes = std::vector<unsigned char>;

const Bytes kPin = {'1', '2', '3', '4', '5', '6', '7', '8'};

std::string Uid() { return std::to_string(static_cast<unsigned long>(geteuid())); }

std::set<std::string> Names(const std::string& directory) {
  std::set<std::string> names;
  DIR* dir = opendir(directory.c_str());
  if (dir == nullptr) return names;
  while (struct dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.insert(name);
  }
  closedir(dir);
  return names;
}

// A state saved in a new directory of the user's alone: its path.
std::string SavedState(const std::string& directory) {
  CTokenState state;
  const std::string path = directory + "/token.state";
  if (mkdir(directory.c_str(), 0700) != 0 || !state.Load(path) || !state.Set("user-pin", kPin))
    return std::string();
  return path;
}

// Made with the widest umask there is, the file is still the user's alone,
// and nothing else is left in the directory.
TEST(TokenStateFileTest, IsMadeTheUsersAloneWhateverTheUmask) {
  IpcSandbox sandbox;
  const std::string directory = sandbox.Directory() + "/state";
  ASSERT_EQ(0, mkdir(directory.c_str(), 0700));
  const std::string path = directory + "/token.state";
  const mode_t previous = umask(0);
  CTokenState state;
  const bool loaded = state.Load(path);
  const bool set = state.Set("user-pin", kPin) && state.Set("so-pin", kPin);
  umask(previous);
  ASSERT_TRUE(loaded) << state.Error();
  ASSERT_TRUE(set) << state.Error();
  struct stat info;
  ASSERT_EQ(0, lstat(path.c_str(), &info));
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(0600u, info.st_mode & 07777);
  EXPECT_EQ(geteuid(), info.st_uid);
  EXPECT_EQ(std::set<std::string>({"token.state"}), Names(directory));
  CTokenState again;
  ASSERT_TRUE(again.Load(path)) << again.Error();
  EXPECT_EQ(kPin, again.Get("so-pin"));
}

// The new file reaches the disk before it takes the old one's name, and
// the directory after, so that a crash leaves the old state or the new.
TEST(TokenStateFileTest, TheNewFileIsSyncedBeforeItsRenameAndTheDirectoryAfter) {
  IpcSandbox sandbox;
  const std::string path = sandbox.Directory() + "/token.state";
  const std::vector<std::vector<long>> stretches = SystemCallNumbersBetweenMarks([&] {
    CTokenState state;
    if (!state.Load(path)) return false;
    MarkSystemCalls();
    const bool set = state.Set("user-pin", kPin);
    MarkSystemCalls();
    return set;
  });
  ASSERT_EQ(1u, stretches.size());
  const std::vector<long>& calls = stretches[0];
  auto isRename = [](long call) {
    return call == SYS_rename || call == SYS_renameat || call == SYS_renameat2;
  };
  size_t rename = calls.size();
  for (size_t i = 0; i < calls.size() && rename == calls.size(); ++i)
    if (isRename(calls[i])) rename = i;
  ASSERT_LT(rename, calls.size()) << "no rename";
  const auto fsyncBefore = std::find(calls.begin(), calls.begin() + rename, SYS_fsync);
  const auto fsyncAfter = std::find(calls.begin() + rename, calls.end(), SYS_fsync);
  EXPECT_NE(calls.begin() + rename, fsyncBefore) << "the new file is not synced";
  EXPECT_NE(calls.end(), fsyncAfter) << "the directory is not synced";
}

// A file or directory of the user's that others may use, a link in the
// place of either, and what is no file: refused, named with what is
// there, and left as it was.
TEST(TokenStateFileTest, AFileOrDirectoryThatIsNotTheUsersAloneIsRefused) {
  IpcSandbox sandbox;
  const std::string good = sandbox.Directory() + "/good";
  const std::string goodState = SavedState(good);
  ASSERT_FALSE(goodState.empty());
  const std::string goodText = ReadFileText(goodState);
  ASSERT_FALSE(goodText.empty());

  struct Case {
    const char* what;
    // Makes the case in the directory: the path the token is given.
    std::function<std::string(const std::string&)> make;
    // The file or directory refused, and what the message finds there.
    bool directoryRefused;
    std::string found;
  };
  auto writeState = [&](const std::string& path, mode_t mode) {
    std::ofstream(path) << goodText;
    return chmod(path.c_str(), mode) == 0 ? path : std::string();
  };
  auto openDirectory = [](mode_t mode) {
    return [mode](const std::string& d) {
      return chmod(d.c_str(), mode) == 0 ? d + "/token.state" : std::string();
    };
  };
  const std::vector<Case> cases = {
      {"a directory others may read", openDirectory(0755), true,
       "a directory of uid " + Uid() + ", mode 0755"},
      {"a directory the group may write", openDirectory(0770), true,
       "a directory of uid " + Uid() + ", mode 0770"},
      {"a directory shared like /tmp", openDirectory(01777), true,
       "a directory of uid " + Uid() + ", mode 1777"},
      {"a link to a private directory",
       [&](const std::string& d) {
         RemoveTree(d);
         return symlink(good.c_str(), d.c_str()) == 0 ? d + "/token.state" : std::string();
       },
       true, "a link of uid " + Uid() + ", mode 0777"},
      {"a file others may read", [&](const std::string& d) { return writeState(d + "/s", 0644); },
       false, "a file of uid " + Uid() + ", mode 0644"},
      {"a file the group may write",
       [&](const std::string& d) { return writeState(d + "/s", 0620); }, false,
       "a file of uid " + Uid() + ", mode 0620"},
      {"a link to a good state file",
       [&](const std::string& d) {
         return symlink(goodState.c_str(), (d + "/s").c_str()) == 0 ? d + "/s" : std::string();
       },
       false, "a link of uid " + Uid() + ", mode 0777"},
      {"a directory",
       [](const std::string& d) {
         return mkdir((d + "/s").c_str(), 0700) == 0 ? d + "/s" : std::string();
       },
       false, "a directory of uid " + Uid() + ", mode 0700"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string directory = sandbox.Directory() + "/case" + std::to_string(n++);
    ASSERT_EQ(0, mkdir(directory.c_str(), 0700));
    const std::string path = c.make(directory);
    ASSERT_FALSE(path.empty()) << c.what;
    const std::string before = ReadFileText(path);
    CTokenState state;
    EXPECT_FALSE(state.Load(path)) << c.what;
    const std::string refused =
        c.directoryRefused ? "refused the state file's directory " + directory + ": "
                           : "refused the state file " + path + ": ";
    EXPECT_EQ(0u, state.Error().find(refused + c.found + ", not this user's alone"))
        << c.what << ": " << state.Error();
    EXPECT_EQ(before, ReadFileText(path)) << c.what;
  }
  // Nothing that was refused reached the good file behind a link.
  EXPECT_EQ(goodText, ReadFileText(goodState));
  EXPECT_EQ(std::set<std::string>({"token.state"}), Names(good));
}

// A directory opened to others while the token runs: the next change is
// refused, and the file stays as it was.
TEST(TokenStateFileTest, ADirectoryOpenedLaterTakesNoChange) {
  IpcSandbox sandbox;
  const std::string directory = sandbox.Directory() + "/state";
  const std::string path = SavedState(directory);
  ASSERT_FALSE(path.empty());
  CTokenState state;
  ASSERT_TRUE(state.Load(path)) << state.Error();
  const std::string before = ReadFileText(path);
  ASSERT_EQ(0, chmod(directory.c_str(), 0777));
  EXPECT_FALSE(state.Set("user-pin", {'9'}));
  EXPECT_EQ(0u, state.Error().find("refused the state file's directory " + directory +
                                   ": a directory of uid " + Uid() + ", mode 0777"))
      << state.Error();
  EXPECT_EQ(before, ReadFileText(path));
  EXPECT_EQ(std::set<std::string>({"token.state"}), Names(directory));
}

TEST(TokenStateFileTest, ADamagedFileIsNamedWithItsLine) {
  IpcSandbox sandbox;
  const std::string path = sandbox.Directory() + "/token.state";
  std::ofstream(path) << "hardware-serial 0102\nuser-pin 3x\n";
  ASSERT_EQ(0, chmod(path.c_str(), 0600));
  CTokenState state;
  EXPECT_FALSE(state.Load(path));
  EXPECT_EQ("the state file " + path + " is damaged at line 2", state.Error());
}

TEST(TokenStateFileTest, APathThatNamesNoFileIsRefused) {
  IpcSandbox sandbox;
  const std::string directory = sandbox.Directory() + "/state";
  ASSERT_EQ(0, mkdir(directory.c_str(), 0700));
  for (const std::string& path : {directory + "/", directory + "/.", directory + "/.."}) {
    CTokenState state;
    EXPECT_FALSE(state.Load(path)) << path;
    EXPECT_EQ("the state file " + path + " names no file", state.Error());
    EXPECT_FALSE(state.Set("user-pin", kPin)) << path;
  }
  EXPECT_TRUE(Names(directory).empty());
}

// Another user (nobody) plants a file or link at the names the token used
// to write through. Where it could plant them (a directory it may write),
// the token refuses the directory; where the user made the directory its
// own since, the token writes its state past them. Either way nothing
// planted is written, and no file of the user's behind a link changes.
class TokenStatePlantedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!OtherUser::Available()) GTEST_SKIP() << "only root can act as another user";
    other_.reset(new OtherUser);
    // The other user may pass through to the directories it plants in.
    ASSERT_EQ(0, chmod(sandbox_.Directory().c_str(), 0711));
    // A file of the user's that a planted link points at.
    precious_ = sandbox_.Directory() + "/precious";
    std::ofstream(precious_) << "the user's own\n";
    ASSERT_EQ(0, chmod(precious_.c_str(), 0600));
  }

  // A directory of the user's that nobody may write while the other user
  // plants in it, then gets the mode given.
  std::string PlantIn(const char* name, mode_t mode,
                      const std::function<int(const std::string&)>& plant) {
    const std::string directory = sandbox_.Directory() + "/" + name;
    EXPECT_EQ(0, mkdir(directory.c_str(), 0700));
    EXPECT_EQ(0, chmod(directory.c_str(), 01777));
    EXPECT_EQ(0, other_->Run([&] { return plant(directory); }));
    EXPECT_EQ(0, chmod(directory.c_str(), mode));
    return directory;
  }

  static int PlantFile(const std::string& path) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (fd < 0) return 1;
    const bool written = write(fd, "planted\n", 8) == 8 && fchmod(fd, 0666) == 0;
    return close(fd) == 0 && written ? 0 : 1;
  }

  // The file is still the other user's, as it planted it.
  static void ExpectPlanted(const std::string& path) {
    struct stat info;
    ASSERT_EQ(0, lstat(path.c_str(), &info)) << path;
    EXPECT_EQ(OtherUser::kId, info.st_uid) << path;
    if (S_ISREG(info.st_mode)) {
      EXPECT_EQ("planted\n", ReadFileText(path)) << path;
    }
  }

  IpcSandbox sandbox_;
  std::unique_ptr<OtherUser> other_;
  std::string precious_;
};

TEST_F(TokenStatePlantedTest, InADirectoryOthersMayWriteNothingIsWritten) {
  const std::string shared = PlantIn("shared", 01777, [&](const std::string& d) {
    return PlantFile(d + "/token.state.new") ||
           symlink(precious_.c_str(), (d + "/other.state.new").c_str()) ||
           symlink(precious_.c_str(), (d + "/linked.state").c_str());
  });
  for (const char* name : {"token.state", "other.state", "linked.state"}) {
    CTokenState state;
    EXPECT_FALSE(state.Load(shared + "/" + name)) << name;
    EXPECT_EQ(0u, state.Error().find("refused the state file's directory " + shared +
                                     ": a directory of uid " + Uid() + ", mode 1777"))
        << state.Error();
    EXPECT_FALSE(state.Set("user-pin", kPin)) << name;
  }
  ExpectPlanted(shared + "/token.state.new");
  ExpectPlanted(shared + "/other.state.new");
  ExpectPlanted(shared + "/linked.state");
  EXPECT_EQ("the user's own\n", ReadFileText(precious_));
  EXPECT_EQ(std::set<std::string>({"token.state.new", "other.state.new", "linked.state"}),
            Names(shared));
}

TEST_F(TokenStatePlantedTest, InTheUsersOwnDirectoryThePlantedNamesAreNotUsed) {
  const std::string own = PlantIn("own", 0700, [&](const std::string& d) {
    return PlantFile(d + "/token.state.new") ||
           symlink(precious_.c_str(), (d + "/other.state.new").c_str()) ||
           symlink(precious_.c_str(), (d + "/linked.state").c_str()) ||
           PlantFile(d + "/theirs.state");
  });
  // The state goes past what was planted beside it.
  for (const char* name : {"token.state", "other.state"}) {
    const std::string path = own + "/" + name;
    CTokenState state;
    ASSERT_TRUE(state.Load(path)) << state.Error();
    EXPECT_TRUE(state.IsFresh());
    ASSERT_TRUE(state.Set("user-pin", kPin)) << state.Error();
    ASSERT_TRUE(state.Set("so-pin", kPin)) << state.Error();
    struct stat info;
    ASSERT_EQ(0, lstat(path.c_str(), &info));
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(0600u, info.st_mode & 07777);
    EXPECT_EQ(geteuid(), info.st_uid);
    CTokenState again;
    ASSERT_TRUE(again.Load(path)) << again.Error();
    EXPECT_EQ(kPin, again.Get("so-pin"));
  }
  // A state file that is a link or another user's file is refused.
  const struct {
    const char* name;
    std::string found;
  } refused[] = {{"linked.state", "a link of uid 65534, mode 0777"},
                 {"theirs.state", "a file of uid 65534, mode 0666"}};
  for (const auto& each : refused) {
    const std::string path = own + "/" + each.name;
    CTokenState state;
    EXPECT_FALSE(state.Load(path)) << each.name;
    EXPECT_EQ(0u, state.Error().find("refused the state file " + path + ": " + each.found +
                                     ", not this user's alone"))
        << state.Error();
  }
  ExpectPlanted(own + "/token.state.new");
  ExpectPlanted(own + "/other.state.new");
  ExpectPlanted(own + "/linked.state");
  ExpectPlanted(own + "/theirs.state");
  EXPECT_EQ("the user's own\n", ReadFileText(precious_));
  EXPECT_EQ(std::set<std::string>({"token.state", "token.state.new", "other.state",
                                   "other.state.new", "linked.state", "theirs.state"}),
            Names(own));
}

}  // namespace
