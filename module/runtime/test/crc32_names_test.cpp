#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "crc32.h"
#include "ipc_names.h"
#include "ipc_sandbox.h"
#include "ipc_test_seams.h"
#include "module_config.h"

TEST(Crc32, CheckValueAndKey) {
  CCRC32 crc;
  EXPECT_EQ(crc.Calculate(std::string("123456789")), 0xCBF43926u);
  EXPECT_EQ(crc.Calculate(std::string("The quick brown fox jumps over the lazy dog")),
            0x414FA339u);
  EXPECT_EQ(IpcKeyFromName("123456789"), static_cast<int32_t>(0xCBF43926u));
  EXPECT_LT(IpcKeyFromName("123456789"), 0);
}

TEST(Crc32, EmptyNameIsUnusable) {
  CCRC32 crc;
  EXPECT_EQ(crc.Calculate(std::string()), 0u);
  EXPECT_EQ(IpcKeyFromName(""), -1);
  EXPECT_EQ(IpcKeyForObject(""), -1);
}

TEST(IpcNames, FormatsUnderTheConfiguredPrefix) {
  const std::string p = ModuleConfig.IpcPrefix;
  ASSERT_EQ(p.size(), 36u);
  ASSERT_EQ(IpcPrefix(), p) << "no test may have replaced the prefix here";
  struct Row {
    std::string actual, expected;
  } rows[] = {
      {GlobalMutexName(), p + "_global_mtx"},
      {ProcessNotifyName(), p + "_process_notify"},
      {LockNameOf(ProcessNotifyName()), p + "_process_notify_mtx"},
      {SegmentNameOf(ProcessNotifyName()), p + "_process_notify_shm"},
      {LockNameOf(ShareSegmentName()), p + "_mtx"},
      {SegmentNameOf(ShareSegmentName()), p + "_shm"},
      {SlotManagerBlockName(), p + "_slotmgr"},
      {LockNameOf(SlotManagerBlockName()), p + "_slotmgr_mtx"},
      {StoreBlockName(12, 2), p + "_C_2"},
      {LockNameOf(StoreBlockName(1, 0)), p + "_1_0_mtx"},
      {SlotMutexName(12), p + "_slot_12_mtx"},
      {StoreChangeMarkName(12), p + "_slot_12_chg"},
      {MonitorStartMutexName(), p + "vo_monitor_start_mtx"},
      {MonitorRunCompleteMutexName(), p + "vo_monitor_run_complete_mtx"},
      {DeviceLockName(0x14100000), "14100000"},
      {DeviceLockName(0xfa1), "00000fa1"},
  };
  for (const Row& row : rows) EXPECT_EQ(row.actual, row.expected);
}

TEST(IpcNames, UserIdIsFoldedIntoEveryKey) {
  const std::string name = SlotMutexName(1);
  EXPECT_EQ(UserScopedIpcName(name, 1000), name + ".u1000");
  int32_t a = IpcKeyFromName(UserScopedIpcName(name, 1000));
  int32_t b = IpcKeyFromName(UserScopedIpcName(name, 1001));
  EXPECT_NE(a, b);
  EXPECT_EQ(IpcKeyForObject(name), IpcKeyFromName(UserScopedIpcName(name, geteuid())));
  EXPECT_NE(IpcKeyForObject(name), IpcKeyFromName(name));
  // The device lock carries the user too, although it has no prefix.
  EXPECT_NE(IpcKeyForObject(DeviceLockName(7)), IpcKeyFromName(DeviceLockName(7)));
}

TEST(IpcNames, TestPrefixReplacesTheConfiguredOneAndRefusesUnderscores) {
  IpcSandbox sandbox;
  EXPECT_EQ(IpcPrefix(), sandbox.Prefix());
  EXPECT_EQ(GlobalMutexName(), sandbox.Prefix() + "_global_mtx");
  EXPECT_FALSE(SetIpcPrefixForTests("has_underscore"));
  EXPECT_FALSE(SetIpcPrefixForTests(""));
  EXPECT_EQ(IpcPrefix(), sandbox.Prefix());
}

TEST(IpcNames, SandboxRestoresThePrefix) {
  { IpcSandbox sandbox; }
  EXPECT_EQ(IpcPrefix(), std::string(ModuleConfig.IpcPrefix));
}

// Where the helper application's FIFO lives without a test's places.
std::string InstalledHelperFifo(unsigned long slot) {
  const std::string own = UserRuntimeDirectory();
  return (own.empty() ? std::string("/tmp/") : own) + "T4200RUMA_" + std::to_string(slot);
}

// The helper application's FIFOs of a test stay in its own directory.
TEST(IpcNames, SandboxMovesTheHelperFifoAndGivesItBack) {
  {
    IpcSandbox sandbox;
    EXPECT_EQ(sandbox.Directory() + "/T4200RUMA_3", HelperFifoPath(3));
  }
  EXPECT_EQ(InstalledHelperFifo(3), HelperFifoPath(3));
}

namespace {

// Sets XDG_RUNTIME_DIR for one test and restores it after.
class RuntimeDirVariable {
 public:
  explicit RuntimeDirVariable(const char* value) {
    const char* old = getenv("XDG_RUNTIME_DIR");
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value)
      setenv("XDG_RUNTIME_DIR", value, 1);
    else
      unsetenv("XDG_RUNTIME_DIR");
  }
  ~RuntimeDirVariable() {
    if (had_)
      setenv("XDG_RUNTIME_DIR", old_.c_str(), 1);
    else
      unsetenv("XDG_RUNTIME_DIR");
  }

 private:
  bool had_ = false;
  std::string old_;
};

}  // namespace

TEST(UserRuntimeDirectory, TakesTheVariableOnlyWhenItNamesAPrivateDirectoryOfThisUser) {
  IpcSandbox sandbox;
  const std::string base = sandbox.Directory();
  const std::string good = base + "/rt";
  const std::string open = base + "/open";
  const std::string link = base + "/link";
  ASSERT_EQ(mkdir(good.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(open.c_str(), 0700), 0);
  ASSERT_EQ(chmod(open.c_str(), 0755), 0);
  ASSERT_EQ(symlink(good.c_str(), link.c_str()), 0);

  std::string standard = "/run/user/" + std::to_string(static_cast<unsigned long>(geteuid()));
  const std::string fallback = IsPrivateDirectory(standard) ? standard + "/" : std::string();

  struct Row {
    bool set;
    std::string value, expected;
  } rows[] = {
      {true, good, good + "/"},
      {true, good + "//", good + "/"},
      {true, open, fallback},
      {true, link, fallback},
      {true, "relative/dir", fallback},
      {true, "", fallback},
      {true, base + "/missing", fallback},
      {false, "", fallback},
  };
  for (const Row& row : rows) {
    RuntimeDirVariable variable(row.set ? row.value.c_str() : nullptr);
    EXPECT_EQ(UserRuntimeDirectory(), row.expected) << (row.set ? row.value : "(unset)");
  }
}

// The helper application's FIFO lives where only its user can create
// entries, and in /tmp only where there is no such place.
TEST(IpcNames, TheHelperFifoIsInTheUsersRuntimeDirectoryElseInTmp) {
  IpcSandbox sandbox;
  const std::string good = sandbox.Directory() + "/rt";
  const std::string open = sandbox.Directory() + "/open";
  const std::string link = sandbox.Directory() + "/link";
  ASSERT_EQ(mkdir(good.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(open.c_str(), 0755), 0);
  ASSERT_EQ(chmod(open.c_str(), 0755), 0);
  ASSERT_EQ(symlink(good.c_str(), link.c_str()), 0);

  // A test's places: its own directory when that is private, else its
  // shared one.
  struct Row {
    std::string own, expected;
  } rows[] = {
      {good, good + "/T4200RUMA_9"},
      {good + "/", good + "/T4200RUMA_9"},
      {open, sandbox.Directory() + "/T4200RUMA_9"},
      {link, sandbox.Directory() + "/T4200RUMA_9"},
      {"", sandbox.Directory() + "/T4200RUMA_9"},
  };
  for (const Row& row : rows) {
    SetHelperFifoUserDirectoryForTests(row.own);
    EXPECT_EQ(row.expected, HelperFifoPath(9)) << row.own;
  }
  SetHelperFifoUserDirectoryForTests("");

  // Outside a test's places: the user's runtime directory.
  SetHelperFifoDirectoryForTests("");
  {
    RuntimeDirVariable variable(good.c_str());
    EXPECT_EQ(good + "/T4200RUMA_9", HelperFifoPath(9));
  }
  {
    RuntimeDirVariable variable(open.c_str());
    EXPECT_EQ(InstalledHelperFifo(9), HelperFifoPath(9));
    EXPECT_NE(open + "/T4200RUMA_9", HelperFifoPath(9));
  }
  SetHelperFifoDirectoryForTests(sandbox.Directory());
}
