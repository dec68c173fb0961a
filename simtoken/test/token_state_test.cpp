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

const char kNotAlone[] =
    ", not this user's alone (others could read or replace the PINs and keys in the state file)";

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
// there and what is wrong with it, and left as it was.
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
    // The file or directory refused, what the message finds there and why
    // it is refused.
    bool directoryRefused;
    std::string found;
    std::string cause = kNotAlone;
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
  const std::string notDirectory = ", not a directory (a link is not followed)";
  const std::string linkNotFile = ", not a regular file (a link is not followed)";
  const std::string notFile = ", not a regular file";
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
       true, "a link of uid " + Uid() + ", mode 0777", notDirectory},
      {"a file others may read", [&](const std::string& d) { return writeState(d + "/s", 0644); },
       false, "a file of uid " + Uid() + ", mode 0644"},
      {"a file the group may write",
       [&](const std::string& d) { return writeState(d + "/s", 0620); }, false,
       "a file of uid " + Uid() + ", mode 0620"},
      {"a link to a good state file",
       [&](const std::string& d) {
         return symlink(goodState.c_str(), (d + "/s").c_str()) == 0 ? d + "/s" : std::string();
       },
       false, "a link of uid " + Uid() + ", mode 0777", linkNotFile},
      {"a directory",
       [](const std::string& d) {
         return mkdir((d + "/s").c_str(), 0700) == 0 ? d + "/s" : std::string();
       },
       false, "a directory of uid " + Uid() + ", mode 0700", notFile},
      {"a FIFO",
       [](const std::string& d) {
         return mkfifo((d + "/s").c_str(), 0600) == 0 ? d + "/s" : std::string();
       },
       false, "a FIFO of uid " + Uid() + ", mode 0600", notFile},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string directory = sandbox.Directory() + "/case" + std::to_string(n++);
    ASSERT_EQ(0, mkdir(directory.c_str(), 0700));
    const std::string path = c.make(directory);
    ASSERT_FALSE(path.empty()) << c.what;
    struct stat info;
    const bool isFifo = lstat(path.c_str(), &info) == 0 && S_ISFIFO(info.st_mode);
    const std::string before = isFifo ? "" : ReadFileText(path);
    CTokenState state;
    EXPECT_FALSE(state.Load(path)) << c.what;
    const std::string refused =
        c.directoryRefused ? "refused the state file's directory " + directory + ": "
                           : "refused the state file " + path + ": ";
    EXPECT_EQ(0u, state.Error().find(refused + c.found + c.cause + "; "))
        << c.what << ": " << state.Error();
    if (!isFifo) {
      EXPECT_EQ(before, ReadFileText(path)) << c.what;
    }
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

// What a save cut short or a cut file leaves is no whole state: refused,
// said where, and left as it was. A file of an earlier version, without
// the count, is read as before.
TEST(TokenStateFileTest, AFileThatIsNotWholeIsRefusedNamingItsLine) {
  IpcSandbox sandbox;
  const std::string path = sandbox.Directory() + "/token.state";
  const std::string notWhole = "the state file " + path + " is not whole: ";
  const struct {
    const char* text;
    std::string error;  // empty: read
  } cases[] = {
      {"", notWhole + "it is empty"},
      {"entries 00000002\nhardware-serial 0102\nuser-pin 31", notWhole + "line 3 is cut short"},
      {"entries 00000002\nhardware-serial 0102\n",
       notWhole + "line 1 counts 2 entries, it holds 1"},
      {"entries 00000001\nhardware-serial 0102\nuser-pin 31\n",
       notWhole + "line 1 counts 1 entries, it holds 2"},
      {"hardware-serial 0102\nentries 00000001\n",
       "the state file " + path + " is damaged at line 2"},
      {"entries 0001\nhardware-serial 0102\n", "the state file " + path + " is damaged at line 1"},
      {"hardware-serial 0102 03\n", "the state file " + path + " is damaged at line 1"},
      {"entries 00000002\nhardware-serial 0102\n\nuser-pin 31\n", ""},
      {"hardware-serial 0102\nuser-pin 31\n", ""},
  };
  for (const auto& c : cases) {
    {
      std::ofstream out(path, std::ios::trunc);
      out << c.text;
    }
    ASSERT_EQ(0, chmod(path.c_str(), 0600));
    CTokenState state;
    EXPECT_EQ(c.error.empty(), state.Load(path)) << c.text;
    EXPECT_EQ(c.error, state.Error()) << c.text;
    EXPECT_EQ(!c.error.empty(), state.IsDamaged()) << c.text;
    EXPECT_EQ(c.text, ReadFileText(path));
    if (c.error.empty()) {
      EXPECT_EQ(Bytes({0x31}), state.Get("user-pin")) << c.text;
      EXPECT_EQ(c.text[0] == 'e' ? 4 : 2, state.LineOf("user-pin")) << c.text;
    }
  }
}

// The file counts its entries on its first line; cut at any line end, it
// is refused.
TEST(TokenStateFileTest, ASavedFileCutAtAnyLineIsRefused) {
  IpcSandbox sandbox;
  const std::string path = SavedState(sandbox.Directory() + "/state");
  ASSERT_FALSE(path.empty());
  {
    CTokenState state;
    ASSERT_TRUE(state.Load(path)) << state.Error();
    ASSERT_TRUE(state.Set("so-pin", kPin)) << state.Error();
  }
  const std::string text = ReadFileText(path);
  EXPECT_EQ(0u, text.find("entries 00000002\n")) << text;
  for (size_t end = text.find('\n'); end + 1 < text.size(); end = text.find('\n', end + 1)) {
    {
      std::ofstream out(path, std::ios::trunc);
      out << text.substr(0, end + 1);
    }
    CTokenState state;
    EXPECT_FALSE(state.Load(path)) << end;
    EXPECT_TRUE(state.IsDamaged()) << end;
  }
}

// Changes within a Change reach the file in one save when it commits; one
// that ends without committing is undone and saves nothing.
TEST(TokenStateFileTest, AChangeIsSavedOnceWhenItCommits) {
  IpcSandbox sandbox;
  const std::string path = SavedState(sandbox.Directory() + "/state");
  ASSERT_FALSE(path.empty());
  CTokenState state;
  ASSERT_TRUE(state.Load(path)) << state.Error();
  const std::string before = ReadFileText(path);
  {
    CTokenState::Change abandoned(state);
    EXPECT_TRUE(state.Set("so-pin", kPin));
    EXPECT_TRUE(state.Erase("user-pin"));
  }
  EXPECT_EQ(before, ReadFileText(path));
  EXPECT_EQ(kPin, state.Get("user-pin"));
  EXPECT_FALSE(state.Has("so-pin"));

  const std::vector<std::vector<long>> stretches = SystemCallNumbersBetweenMarks([&] {
    MarkSystemCalls();
    CTokenState::Change outer(state);
    bool done = state.Set("so-pin", kPin);
    {
      CTokenState::Change inner(state);
      done = state.Erase("user-pin") && state.Set("user-pin-tries", {5}) && inner.Commit() && done;
    }
    // Nothing reached the file yet.
    done = ReadFileText(path) == before && done;
    MarkSystemCalls();
    done = outer.Commit() && done;
    MarkSystemCalls();
    CTokenState again;
    return done && again.Load(path) && again.Get("so-pin") == kPin && !again.Has("user-pin") &&
           again.Get("user-pin-tries") == Bytes{5};
  });
  ASSERT_EQ(2u, stretches.size());
  auto renames = [](const std::vector<long>& calls) {
    return std::count_if(calls.begin(), calls.end(), [](long call) {
      return call == SYS_rename || call == SYS_renameat || call == SYS_renameat2;
    });
  };
  EXPECT_EQ(0, renames(stretches[0]));
  EXPECT_EQ(1, renames(stretches[1]));
}

// What saves cut short by a crash left beside the state file goes at the
// next load: regular files of the user's named as its own temporary
// files, and nothing else.
TEST(TokenStateFileTest, TemporaryFilesLeftByACrashAreRemoved) {
  IpcSandbox sandbox;
  const std::string directory = sandbox.Directory() + "/state";
  const std::string path = SavedState(directory);
  ASSERT_FALSE(path.empty());
  const std::string precious = sandbox.Directory() + "/precious";
  std::ofstream(precious) << "the user's own\n";
  auto plant = [&](const std::string& name) {
    std::ofstream(directory + "/" + name) << "entries 00000000\n";
    return chmod((directory + "/" + name).c_str(), 0600) == 0;
  };
  // Left by crashes: gone after the load.
  for (const char* name : {".token.state.0123456789abcdef", ".token.state.fedcba9876543210"})
    ASSERT_TRUE(plant(name));
  // Not this file's temporary files, or not files: kept.
  std::set<std::string> kept = {"token.state", ".token.state.0123456789ABCDEF",
                                ".token.state.0123456789abcde", ".token.state.0123456789abcdef0",
                                ".other.state.0123456789abcdef", "token.state.0123456789abcdef",
                                ".token.state.link00000000000", ".token.state.1111111111111111",
                                ".token.state.2222222222222222", ".token.state.3333333333333333"};
  for (const char* name : {".token.state.0123456789ABCDEF", ".token.state.0123456789abcde",
                           ".token.state.0123456789abcdef0", ".other.state.0123456789abcdef",
                           "token.state.0123456789abcdef", ".token.state.link00000000000"})
    ASSERT_TRUE(plant(name));
  ASSERT_EQ(0, symlink(precious.c_str(), (directory + "/.token.state.1111111111111111").c_str()));
  ASSERT_EQ(0, mkdir((directory + "/.token.state.2222222222222222").c_str(), 0700));
  ASSERT_TRUE(plant(".token.state.3333333333333333"));
  if (OtherUser::Available()) {
    // Another user's file (root may make one here; nobody else could).
    ASSERT_EQ(0, chown((directory + "/.token.state.3333333333333333").c_str(), OtherUser::kId,
                       OtherUser::kId));
  } else {
    kept.erase(".token.state.3333333333333333");
  }
  CTokenState state;
  ASSERT_TRUE(state.Load(path)) << state.Error();
  EXPECT_EQ(kPin, state.Get("user-pin"));
  EXPECT_EQ(kept, Names(directory));
  EXPECT_EQ("the user's own\n", ReadFileText(precious));
}

// A save that fails is reported as it fails, with the reason.
TEST(TokenStateFileTest, AFailedSaveIsReported) {
  IpcSandbox sandbox;
  const std::string directory = sandbox.Directory() + "/state";
  const std::string path = SavedState(directory);
  ASSERT_FALSE(path.empty());
  CTokenState state;
  ASSERT_TRUE(state.Load(path)) << state.Error();
  std::vector<std::string> reports;
  state.OnSaveFailure([&](const std::string& error) { reports.push_back(error); });
  ASSERT_TRUE(state.Set("so-pin", kPin));
  EXPECT_TRUE(reports.empty());
  ASSERT_EQ(0, chmod(directory.c_str(), 0755));
  EXPECT_FALSE(state.Set("so-pin", {'9'}));
  ASSERT_EQ(1u, reports.size());
  EXPECT_EQ(state.Error(), reports[0]);
  EXPECT_EQ(0u, reports[0].find("refused the state file's directory " + directory)) << reports[0];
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
           PlantFile(d + "/theirs.state") ||
           // Named as the state files' temporary files that a crash leaves:
           // the other user's, not the user's to remove.
           PlantFile(d + "/.token.state.0123456789abcdef") ||
           symlink(precious_.c_str(), (d + "/.other.state.fedcba9876543210").c_str());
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
  ExpectPlanted(own + "/.token.state.0123456789abcdef");
  ExpectPlanted(own + "/.other.state.fedcba9876543210");
  EXPECT_EQ("the user's own\n", ReadFileText(precious_));
  EXPECT_EQ(std::set<std::string>({"token.state", "token.state.new", "other.state",
                                   "other.state.new", "linked.state", "theirs.state",
                                   ".token.state.0123456789abcdef",
                                   ".other.state.fedcba9876543210"}),
            Names(own));
}

}  // namespace
