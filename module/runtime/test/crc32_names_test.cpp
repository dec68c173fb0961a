/*
 * Checks how the name of an IPC object becomes its key: the CRC and SipHash underneath, the name
 * formats, the secret and round files that enter the keyed hash, and the choice of the private
 * directory that holds them. Tests that touch files work inside an IpcSandbox, and one that points
 * the user's directory elsewhere sets it back at its end. Agreement between processes is tested
 * with PeerProcess children that answer commands line by line, and refusals are checked by the key
 * -1 and by the text captured from standard error.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <vector>

#include "captured_stream.h"
#include "crc32.h"
#include "ipc_names.h"
#include "ipc_sandbox.h"
#include "ipc_test_seams.h"
#include "module_config.h"
#include "peer_process.h"
#include "sip_hash.h"

TEST(Crc32, CheckValueAndKey) {
  CCRC32 crc;
  EXPECT_EQ(crc.Calculate(std::string("123456789")), 0xCBF43926u);
  EXPECT_EQ(crc.Calculate(std::string("The quick brown fox jumps over the lazy dog")),
            0x414FA339u);
  EXPECT_EQ(IpcKeyFromName("123456789"), static_cast<int32_t>(0xCBF43926u));
  // 0xCBF43926 has its top bit set, so a valid key can be negative. Failure is the one value -1,
  // and a caller must not test for it with "less than 0".
  EXPECT_LT(IpcKeyFromName("123456789"), 0);
}

// The reference vectors of SipHash-2-4: key 00..0f, message 00..(n-1).
TEST(SipHash, ReferenceVectors) {
  unsigned char key[kSipHashKeySize];
  unsigned char message[64];
  for (unsigned i = 0; i < sizeof key; ++i) key[i] = static_cast<unsigned char>(i);
  for (unsigned i = 0; i < sizeof message; ++i) message[i] = static_cast<unsigned char>(i);
  // The lengths sit around the 8-byte word: nothing, part of a word, one byte short of a word,
  // exactly one word, and 15 and 63, which leave seven bytes after one and after seven whole
  // words.
  const struct {
    size_t length;
    uint64_t hash;
  } rows[] = {
      {0, 0x726fdb47dd0e0e31ULL},  {1, 0x74f839c593dc67fdULL},  {7, 0xab0200f58b01d137ULL},
      {8, 0x93f5f5799a932462ULL},  {15, 0xa129ca6149be45e5ULL}, {63, 0x958a324ceb064572ULL},
  };
  for (const auto& row : rows)
    EXPECT_EQ(row.hash, SipHash24(key, message, row.length)) << row.length;
}

TEST(Crc32, EmptyNameIsUnusable) {
  CCRC32 crc;
  EXPECT_EQ(crc.Calculate(std::string()), 0u);
  // The CRC of an empty name is 0, which would pass for a key, so both name functions must turn
  // this case into -1.
  EXPECT_EQ(IpcKeyFromName(""), -1);
  EXPECT_EQ(IpcKeyForObject(""), -1);
}

TEST(IpcNames, FormatsUnderTheConfiguredPrefix) {
  const std::string p = ModuleConfig.IpcPrefix;
  ASSERT_EQ(p.size(), 36u);
  // The rows below are built from the configured prefix. If an earlier test in this process had
  // left its own prefix behind, every row with a prefix would fail, so the test stops here with
  // the real reason.
  ASSERT_EQ(IpcPrefix(), p) << "no test may have replaced the prefix here";
  // Number formats differ between the names: StoreBlockName writes 12 as the hex digit C,
  // SlotMutexName writes it as decimal 12, and DeviceLockName pads to eight lower-case hex digits
  // without any prefix, so 0xfa1 gives 00000fa1. LockNameOf and SegmentNameOf append "_mtx" and
  // "_shm" to the name they are given.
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

// The key of a name is a keyed hash under the user's secret: not the CRC
// of the name, with or without the user, and different for another user or
// another secret.
TEST(IpcNames, KeysAreKeyedByTheUsersSecret) {
  IpcSandbox sandbox;
  const std::string name = SlotMutexName(1);
  EXPECT_EQ(UserScopedIpcName(name, 1000), name + ".u1000");
  // Asking for a key makes the secret file when the directory has none, so this call has to come
  // before the file is examined.
  const int32_t key = IpcKeyForObject(name);
  ASSERT_NE(key, -1);

  const std::string secretPath = sandbox.Directory() + "/" + kIpcSecretFileName;
  struct stat info;
  // lstat does not follow links, so a link at this path would show as a link and fail the test for
  // a regular file.
  ASSERT_EQ(lstat(secretPath.c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  // The mask 07777 keeps the set-id and sticky bits besides the permissions, so an extra bit there
  // fails as well.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(info.st_uid, geteuid());
  const std::string secret = ReadFileText(secretPath);
  ASSERT_EQ(secret.size(), kIpcSecretSize);
  const auto* bytes = reinterpret_cast<const unsigned char*>(secret.data());
  // Computes the key again from the bytes on disk: the name, the user id and the secret determine
  // it completely as long as no round is on file for the name.
  EXPECT_EQ(key, IpcKeyWithSecret(name, geteuid(), bytes));

  std::string other = secret;
  // A single flipped bit is enough to make another secret.
  other[0] = static_cast<char>(other[0] ^ 1);
  struct Row {
    const char* what;
    int32_t key;
  } rows[] = {
      {"CRC of the name", IpcKeyFromName(name)},
      {"CRC of the user's name", IpcKeyFromName(UserScopedIpcName(name, geteuid()))},
      {"another user", IpcKeyWithSecret(name, geteuid() + 1, bytes)},
      {"another secret",
       IpcKeyWithSecret(name, geteuid(), reinterpret_cast<const unsigned char*>(other.data()))},
      {"another slot", IpcKeyForObject(SlotMutexName(2))},
  };
  for (const Row& row : rows) EXPECT_NE(key, row.key) << row.what;
  // The device lock is keyed too, although it has no prefix.
  EXPECT_NE(IpcKeyForObject(DeviceLockName(7)), IpcKeyFromName(DeviceLockName(7)));
  // Asking for the keys of other names in between must not change this one.
  EXPECT_EQ(IpcKeyForObject(name), key);
}

// Processes of the user that start at the same moment make one secret
// between them, and a process started later reads it.
TEST(IpcNames, ProcessesOfTheUserAgreeOnTheSecret) {
  IpcSandbox sandbox;
  const std::string name = GlobalMutexName();
  std::vector<std::unique_ptr<PeerProcess>> peers;
  for (int i = 0; i < 6; ++i) {
    peers.emplace_back(new PeerProcess);
    ASSERT_TRUE(peers.back()->Spawn(RUNTIME_PEER_PATH, {}, sandbox.PeerEnvironment()));
  }
  // The command goes to all six peers before any answer is read. Sending and reading in one loop
  // would let the first peer finish the secret before the second one began, and nothing would be
  // tested about a simultaneous start.
  for (auto& peer : peers) ASSERT_TRUE(peer->Send("key " + name));
  // Equal answers collapse into one entry, so six agreeing peers leave a set of exactly one line,
  // and a single deviating or failing peer adds a second.
  std::set<std::string> keys;
  for (auto& peer : peers) {
    std::string line;
    ASSERT_TRUE(peer->ReadLine(&line, 20000));
    keys.insert(line);
  }
  // This process asks last and so reads the secret the peers have made; its key has to be the same
  // as theirs.
  const std::string mine = "ok " + std::to_string(IpcKeyForObject(name));
  EXPECT_EQ(keys, std::set<std::string>{mine});
  for (auto& peer : peers) {
    peer->Command("exit");
    peer->Wait(20000);
  }
}

// A secret, or the round a name moved on to, that is not this user's
// alone gives no key: the log names what was found, its owner and mode.
// One of the user's alone that is damaged (a secret of another size, a
// round file that holds no round) gives none either, and the log names it
// as damaged.
TEST(IpcNames, ASecretOrRoundThatIsNotTheUsersAloneOrDamagedIsRefusedAndNamed) {
  IpcSandbox sandbox;
  // A valid secret outside the case directories, for the link case to point at. As the target is
  // good, only the link itself can be the reason for that refusal.
  const std::string good = sandbox.Directory() + "/good";
  ASSERT_EQ(mkdir(good.c_str(), 0700), 0);
  SetUserIpcDirectoryForTests(good);
  ASSERT_NE(IpcKeyForObject(GlobalMutexName()), -1);
  const std::string goodSecret = good + "/" + kIpcSecretFileName;
  const std::string uid = std::to_string(geteuid());

  enum File { kSecret, kRound };
  struct Case {
    const char* what;
    File file;
    // Puts the object of the case at the given path and returns 0 on success, like mkdir and
    // symlink; chained with ||, it is 0 only if each step succeeded.
    std::function<int(const std::string&)> plant;
    std::string logged;  // after the path
  };
  // Returns a function that makes a file with this content and mode. The content is captured by
  // value because the function runs long after this call. The temporary stream closes at the end
  // of its statement, so the text is written before chmod, which sets the mode exactly, whatever
  // the umask is.
  auto file = [](const std::string& content, mode_t mode) {
    return [content, mode](const std::string& path) {
      std::ofstream(path) << content;
      return chmod(path.c_str(), mode);
    };
  };
  // Right in size, so a case that uses it unchanged can be refused only for its mode or owner.
  const std::string secret(kIpcSecretSize, 'k');
  const std::string alone = "refused secret that is not this user's alone ";
  const std::string roundAlone = "refused round that is not this user's alone ";
  std::vector<Case> cases = {
      {"readable by others", kSecret, file(secret, 0644), ": a file of uid " + uid + ", mode 0644"},
      {"a link to a good secret", kSecret,
       [&](const std::string& path) { return symlink(goodSecret.c_str(), path.c_str()); },
       ": a link of uid " + uid},
      {"a directory", kSecret, [](const std::string& path) { return mkdir(path.c_str(), 0700); },
       ": a directory of uid " + uid},
      {"too short", kSecret, file("short", 0600), ": 5 bytes, not 16"},
      {"too long", kSecret, file(secret + "k", 0600), ": 17 bytes, not 16"},
      {"empty", kSecret, file("", 0600), ": 0 bytes, not 16"},
      {"a round others may write", kRound, file("3", 0622), ": a file of uid " + uid + ", mode 0622"},
      {"a link to a round", kRound,
       [&](const std::string& path) {
         // The file behind the link is a valid private round, so the link alone has to cause the
         // refusal.
         return file("3", 0600)(path + ".real") ||
                symlink((path + ".real").c_str(), path.c_str());
       },
       ": a link of uid " + uid},
      {"no number", kRound, file("three", 0600), ": it holds no round number (1 to 4294967295)"},
      {"an empty round", kRound, file("", 0600), ": it holds no round number (1 to 4294967295)"},
      {"round 0", kRound, file("0", 0600), ": it holds no round number (1 to 4294967295)"},
      {"beyond the last round", kRound, file("4294967296", 0600),
       ": it holds no round number (1 to 4294967295)"},
      {"a line feed after the number", kRound, file("3\n", 0600),
       ": it holds no round number (1 to 4294967295)"},
  };
  // Giving a file to another user takes privileges, so these two cases exist only when the tests
  // run as root.
  if (geteuid() == 0) {
    cases.push_back({"another user's", kSecret,
                     [&](const std::string& path) {
                       return file(secret, 0600)(path) || chown(path.c_str(), 65534, 65534);
                     },
                     ": a file of uid 65534, mode 0600"});
    cases.push_back({"another user's round", kRound,
                     [&](const std::string& path) {
                       return file("3", 0600)(path) || chown(path.c_str(), 65534, 65534);
                     },
                     ": a file of uid 65534, mode 0600"});
  }
  // Tells the two kinds of refusal apart by the expected text: one about owner or mode contains "
  // of uid ", one about damage does not. A new case has to keep to this wording, or the wrong
  // message will be expected for it.
  auto damaged = [](const Case& c) { return c.logged.find(" of uid ") == std::string::npos; };
  const std::string name = GlobalMutexName();
  int n = 0;
  for (const Case& c : cases) {
    // A new directory for each case, so no secret or round of an earlier case is found.
    const std::string directory = sandbox.Directory() + "/case" + std::to_string(n++);
    ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
    SetUserIpcDirectoryForTests(directory);
    std::string path = directory + "/" + kIpcSecretFileName;
    if (c.file == kRound) {
      // A good secret; the round kept for the name under its first key.
      ASSERT_NE(IpcKeyForObject(name), -1) << c.what;
      const std::string made = ReadFileText(path);
      ASSERT_EQ(made.size(), kIpcSecretSize) << c.what;
      // The key without a round; written in hex, it is the file name under which the round for
      // this name is looked up.
      const int32_t first = IpcKeyWithSecret(
          name, geteuid(), reinterpret_cast<const unsigned char*>(made.data()));
      char hex[16];
      // The cast makes a negative key print as its eight hex digits; -1, for example, would be
      // ffffffff.
      snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(first));
      const std::string rounds = directory + "/" + kIpcRoundsDirectoryName;
      ASSERT_EQ(mkdir(rounds.c_str(), 0700), 0);
      path = rounds + "/" + hex;
      // A round of the user's alone is taken as it stands.
      ASSERT_EQ(file("3", 0600)(path), 0);
      // Round 3 has to enter the key. This also proves that the path is the one really read: with
      // a wrong directory or file name, the refusals checked below would be about a file nobody
      // looks at.
      EXPECT_EQ(IpcKeyForObject(name),
                IpcKeyWithSecret(name, geteuid(),
                                 reinterpret_cast<const unsigned char*>(made.data()), 3))
          << c.what;
      // The good round must be gone before the case plants its own, as symlink fails when the name
      // is already taken.
      ASSERT_EQ(unlink(path.c_str()), 0);
    }
    ASSERT_EQ(c.plant(path), 0) << c.what;
    // Capturing starts after the planting and the good calls, so the text holds what this one
    // refused call logs.
    CapturedStream log(STDERR_FILENO);
    EXPECT_EQ(IpcKeyForObject(name), -1) << c.what;
    const std::string logged = log.Take();
    // The whole message is put together from the kind of refusal, the kind of file, the path and
    // the detail of the case, so the log has to name the exact file.
    const std::string expected =
        damaged(c) ? (c.file == kSecret ? "refused the damaged secret file "
                                        : "refused the damaged round file ")
                   : (c.file == kSecret ? alone : roundAlone);
    EXPECT_NE(logged.find(expected + path + c.logged), std::string::npos)
        << c.what << ": " << logged;
    // Damage is not told as somebody else's, nor the other way round.
    EXPECT_EQ(logged.find(damaged(c) ? "not this user's alone" : "damaged"), std::string::npos)
        << c.what << ": " << logged;
  }
  // The loop leaves the setting at the last case's directory.
  SetUserIpcDirectoryForTests(sandbox.Directory());
}

TEST(IpcNames, TestPrefixReplacesTheConfiguredOneAndRefusesUnderscores) {
  IpcSandbox sandbox;
  EXPECT_EQ(IpcPrefix(), sandbox.Prefix());
  EXPECT_EQ(GlobalMutexName(), sandbox.Prefix() + "_global_mtx");
  EXPECT_FALSE(SetIpcPrefixForTests("has_underscore"));
  EXPECT_FALSE(SetIpcPrefixForTests(""));
  // A refused prefix must leave the one in force unchanged.
  EXPECT_EQ(IpcPrefix(), sandbox.Prefix());
}

// The sandbox ends with its own block, so the comparison runs after its destructor.
TEST(IpcNames, SandboxRestoresThePrefix) {
  { IpcSandbox sandbox; }
  EXPECT_EQ(IpcPrefix(), std::string(ModuleConfig.IpcPrefix));
}

namespace {

// Sets (or, with null, unsets) a variable for one test and restores it
// after.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value) : name_(name) {
    const char* old = getenv(name);
    had_ = old != nullptr;
    // Copied at once, because the pointer from getenv may no longer be valid after the variable is
    // changed.
    if (had_) old_ = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~ScopedVariable() {
    if (had_)
      setenv(name_, old_.c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name has to outlive the object; the string literals passed
  // here do.
  const char* name_;
  // Tells a variable that was absent from one that was set but empty: the first has to be unset
  // again, the second set to an empty value.
  bool had_ = false;
  std::string old_;
};

class RuntimeDirVariable : public ScopedVariable {
 public:
  explicit RuntimeDirVariable(const char* value) : ScopedVariable("XDG_RUNTIME_DIR", value) {}
};

}  // namespace

// Processes of the user started in any session, or in none, take one
// directory and one secret: the runtime directory's variable, whatever it
// names, or its absence (cron, su, ssh without logind), changes neither,
// so their locks exclude each other.
TEST(IpcNames, ProcessesOfTheUserInAnySessionTakeOneDirectoryAndOneSecret) {
  IpcSandbox sandbox;
  const std::string base = sandbox.Directory();
  const std::string home = base + "/home";
  const std::string runtime = base + "/run";
  const std::string open = base + "/open";
  for (const std::string& directory : {home, runtime, open})
    ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
  ASSERT_EQ(chmod(open.c_str(), 0755), 0);
  const std::string standard = "/run/user/" + std::to_string(static_cast<unsigned long>(geteuid()));
  // An entry without an equals sign is the case of an absent variable, one that ends in it the
  // case of an empty value. One HOME carries a trailing slash and must still lead to the same
  // path, without a doubled slash.
  struct Row {
    const char* what;
    std::vector<std::string> environment;
  } rows[] = {
      {"the session's runtime directory", {"XDG_RUNTIME_DIR=" + runtime, "HOME=" + home}},
      {"the standard runtime directory", {"XDG_RUNTIME_DIR=" + standard, "HOME=" + home}},
      {"no runtime directory", {"XDG_RUNTIME_DIR", "HOME=" + home}},
      {"an empty variable", {"XDG_RUNTIME_DIR=", "HOME=" + home + "/"}},
      {"one others may enter", {"XDG_RUNTIME_DIR=" + open, "HOME=" + home}},
      {"a runtime directory gone", {"XDG_RUNTIME_DIR=" + base + "/gone", "HOME=" + home}},
  };
  std::vector<std::unique_ptr<PeerProcess>> peers;
  for (const Row& row : rows) {
    // The peers get the sandbox's prefix and log, but no entry here names its directory, so they
    // have to find the user's directory by themselves.
    std::vector<std::string> environment = {"VO_TEST_IPC_PREFIX=" + sandbox.Prefix(),
                                            "VO_TEST_IPC_LOG=" + sandbox.CreationLog()};
    environment.insert(environment.end(), row.environment.begin(), row.environment.end());
    peers.emplace_back(new PeerProcess);
    ASSERT_TRUE(peers.back()->Spawn(RUNTIME_PEER_PATH, {}, environment)) << row.what;
  }
  // All at once: the first ones make the secret between them.
  const std::string name = SlotMutexName(1);
  // The answer to "where" carries both the key and the directory, so one line shows whether a peer
  // agrees on both.
  for (auto& peer : peers) ASSERT_TRUE(peer->Send("where " + name));
  std::vector<std::string> answers;
  for (size_t i = 0; i < peers.size(); ++i) {
    std::string line;
    // Peers were added in the order of the rows, so index i names the same case in peers, answers
    // and rows.
    ASSERT_TRUE(peers[i]->ReadLine(&line, 20000)) << rows[i].what;
    answers.push_back(line);
  }
  const std::string secret = ReadFileText(home + "/.skavlon/" + kIpcSecretFileName);
  ASSERT_EQ(secret.size(), kIpcSecretSize);
  // Computed from the peers' secret file directly: IpcKeyForObject would use this process's own
  // directory, which is still the sandbox's and not the one under home.
  const int32_t key =
      IpcKeyWithSecret(name, geteuid(), reinterpret_cast<const unsigned char*>(secret.data()));
  const std::string expected = "ok " + std::to_string(key) + " " + home + "/.skavlon/";
  for (size_t i = 0; i < peers.size(); ++i) EXPECT_EQ(answers[i], expected) << rows[i].what;
  // Nothing was made in the runtime directory.
  EXPECT_EQ(ReadFileText(runtime + "/" + kIpcSecretFileName), "");
  for (auto& peer : peers) {
    peer->Command("exit");
    peer->Wait(20000);
  }
}

// The helper application's FIFOs of a test stay in its own directory.
TEST(IpcNames, SandboxMovesTheUsersDirectoryAndGivesItBack) {
  // Supplies the space for the test's own home. The inner sandbox has to give back the setting in
  // force when it began, which by then is the empty one and not this directory.
  IpcSandbox outer;
  const std::string home = outer.Directory() + "/home";
  ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
  // With an empty setting the directory is derived from HOME, as the last path check of this test
  // shows.
  SetUserIpcDirectoryForTests("");
  ScopedVariable variable("HOME", home.c_str());
  {
    IpcSandbox sandbox;
    EXPECT_EQ(sandbox.Directory() + "/", UserIpcDirectory());
    EXPECT_EQ(sandbox.Directory() + "/T4200RUMA_3", HelperFifoPath(3));
    EXPECT_EQ(sandbox.Directory() + "/skavlon_fifo/", NotifyFifoDirectory());
  }
  // The inner sandbox is gone, so the path has to lie under the home again.
  EXPECT_EQ(home + "/.skavlon/T4200RUMA_3", HelperFifoPath(3));
  SetUserIpcDirectoryForTests(outer.Directory());
}

// The user's directory (FIFOs, the secret of the keys) is ".skavlon" in
// the home directory, made private when missing, whatever the runtime
// directory is; never a place in /tmp. Anything else found at the name in
// the home is refused and named in the log with its owner.
TEST(IpcNames, TheUsersDirectoryIsOneInTheHome) {
  IpcSandbox sandbox;
  const std::string base = sandbox.Directory();
  const std::string good = base + "/rt";
  const std::string open = base + "/open";
  ASSERT_EQ(mkdir(good.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(open.c_str(), 0700), 0);
  ASSERT_EQ(chmod(open.c_str(), 0755), 0);
  // Turns the sandbox's setting off, so that the directory is looked for under HOME, which is what
  // the rows vary.
  SetUserIpcDirectoryForTests("");

  struct Row {
    const char* what;
    std::function<int(const std::string&)> plant;  // at home/.skavlon
    bool accepted;
    // For a refused row, the text expected in the log after the path and a colon; it may be just
    // the beginning of the description. Accepted rows must log nothing.
    std::string logged;
  };
  std::vector<Row> rows = {
      {"nothing yet", [](const std::string&) { return 0; }, true, ""},
      {"its own private directory", [](const std::string& p) { return mkdir(p.c_str(), 0700); },
       true, ""},
      {"a directory others may enter",
       [](const std::string& p) { return mkdir(p.c_str(), 0700) || chmod(p.c_str(), 0755); },
       false, "a directory of uid " + std::to_string(geteuid()) + ", mode 0755"},
      {"a link to a private directory",
       [&](const std::string& p) { return symlink(good.c_str(), p.c_str()); }, false,
       "a link of uid"},
      {"a file",
       [](const std::string& p) {
         std::ofstream(p) << "x";
         return chmod(p.c_str(), 0600);
       },
       false, "a file of uid"},
  };
  if (geteuid() == 0) {
    // The mode is the right one, so only the owner can be the reason for the refusal.
    rows.push_back({"another user's private directory",
                    [](const std::string& p) {
                      return mkdir(p.c_str(), 0700) || chown(p.c_str(), 65534, 65534);
                    },
                    false, "a directory of uid 65534, mode 0700"});
  }
  int n = 0;
  for (const Row& row : rows) {
    const std::string home = base + "/home" + std::to_string(n++);
    ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
    const std::string own = home + "/.skavlon";
    // Planted once for the three passes below. In the row "nothing yet" the first pass makes the
    // directory, and the other two have to accept the one they find.
    ASSERT_EQ(row.plant(own), 0) << row.what;
    // None set, one others may enter, or one of this user's own.
    for (const char* runtime : {static_cast<const char*>(nullptr), open.c_str(), good.c_str()}) {
      RuntimeDirVariable variable(runtime);
      // The added slash must not show in the results: the paths expected below have a single slash
      // before ".skavlon".
      ScopedVariable homeVariable("HOME", (home + "/").c_str());
      CapturedStream log(STDERR_FILENO);
      // The three calls depend on the same directory, so all must agree: two paths and a key when
      // it is accepted, two empty strings and -1 when it is refused.
      const std::string fifo = HelperFifoPath(9);
      const std::string notify = NotifyFifoDirectory();
      const int32_t key = IpcKeyForObject(GlobalMutexName());
      const std::string logged = log.Take();
      if (row.accepted) {
        EXPECT_EQ(own + "/T4200RUMA_9", fifo) << row.what;
        EXPECT_EQ(own + "/skavlon_fifo/", notify) << row.what;
        EXPECT_NE(-1, key) << row.what;
        // In the row where nothing was planted, this shows that the directory was really made, and
        // made private.
        EXPECT_TRUE(IsPrivateDirectory(own)) << row.what;
        EXPECT_EQ("", logged) << row.what;
      } else {
        EXPECT_EQ("", fifo) << row.what;
        EXPECT_EQ("", notify) << row.what;
        EXPECT_EQ(-1, key) << row.what;
        // The log names the path inside the home for each value of the runtime variable, so a
        // refusal is never answered by moving on to another directory.
        EXPECT_NE(logged.find("refused directory that is not this user's alone " + own + ": " +
                              row.logged),
                  std::string::npos)
            << row.what << ": " << logged;
      }
    }
  }
  // Ends the search under HOME and returns to the sandbox's directory.
  SetUserIpcDirectoryForTests(sandbox.Directory());
}
