// The bridge to the outside PIN helper program: the messages it deciphers,
// and the PIN loop in a process that loaded the module, against a
// simulated token, with the test build of the helper program doing what
// the test scripts.
#include "helper_bridge.h"

#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "captured_stream.h"
#include "helper_message.h"
#include "hex_text.h"
#include "ipc_names.h"
#include "line_channel.h"
#include "openssl_fixtures.h"
#include "process_fixture.h"
#include "process_mutex.h"

namespace {

constexpr int kWaitMs = 30000;

Bytes HelperKey() { return Bytes(kHelperMessageKey, kHelperMessageKey + kHelperKeySize); }

Bytes FromText(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Whole blocks enciphered by OpenSSL, as the helper program sends them.
Bytes OpenSslMessage(const Bytes& plain) {
  return OpenSslCipher("DES-EDE3-ECB", HelperKey(), {}, plain, true, false);
}

TEST(HelperMessage, AnAnswerIsEncipheredAndDecipheredAsOpenSslDoesIt) {
  // openssl enc -des-ede3 -nopad -K 3C7D19E2A5408BF61D92C04E7B35A8E16F0B4D279AC3E851
  // over "12345678" and eight zero bytes.
  const Bytes vector = BytesOfHex("911e04da0a03e3a2dccee10b5f24603d");
  EXPECT_EQ(vector, EncipherHelperAnswer("12345678"));

  Bytes plain(16, 0xEE);
  CapturedStream printed(STDOUT_FILENO);
  {
    HelperPinBridge bridge(3);
    DecryptHelperMessage(&bridge, vector.data(), plain.data(), vector.size());
  }
  EXPECT_EQ("close UI\n", printed.Take());
  Bytes expected = FromText("12345678");
  expected.resize(16, 0);
  EXPECT_EQ(expected, plain);
}

TEST(HelperMessage, OnlyWholeBlocksAreDeciphered) {
  Bytes plain(kHelperMessageMax);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<unsigned char>('a' + i % 26);
  Bytes message = OpenSslMessage(Bytes(plain.begin(), plain.begin() + 96));
  message.resize(kHelperMessageMax, 0x5A);
  HelperPinBridge bridge(1);
  for (size_t count : {0, 7, 8, 13, 16, 95, 96, 100}) {
    Bytes out(kHelperMessageMax + 8, 0xEE);
    DecryptHelperMessage(&bridge, message.data(), out.data(), count);
    const size_t whole = count / 8 * 8;
    EXPECT_EQ(Bytes(plain.begin(), plain.begin() + whole), Bytes(out.begin(), out.begin() + whole))
        << count;
    EXPECT_EQ(Bytes(out.size() - whole, 0xEE), Bytes(out.begin() + whole, out.end())) << count;
  }
}

TEST(HelperMessage, AnswersEndWithTheirNulInWholeBlocks) {
  for (const std::string& answer :
       {std::string(), std::string("1234567"), std::string("12345678"),
        std::string(kHelperCancelAnswer), std::string(95, '7')}) {
    const Bytes message = EncipherHelperAnswer(answer);
    ASSERT_EQ((answer.size() / 8 + 1) * 8, message.size()) << answer;
    Bytes expected = FromText(answer);
    expected.resize(message.size(), 0);
    EXPECT_EQ(expected, OpenSslCipher("DES-EDE3-ECB", HelperKey(), {}, message, false, false));
  }
  // Beyond one read of the FIFO.
  EXPECT_TRUE(EncipherHelperAnswer(std::string(96, '7')).empty());
}

// The state letters of the processes whose parent is that process.
std::string ChildStates(pid_t parent) {
  std::string states;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return "<no /proc>";
  while (struct dirent* entry = readdir(proc)) {
    std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // "pid (name) S ppid ...": the name may hold blanks and parentheses.
    std::istringstream fields(line.substr(line.rfind(')') + 1));
    std::string state;
    pid_t ppid = 0;
    if (fields >> state >> ppid && ppid == parent) states += state;
  }
  closedir(proc);
  return states;
}

// Every helper program started is waited for: none stays behind as a zombie.
bool AllChildrenReaped(pid_t parent) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!ChildStates(parent).empty()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A process that loaded the module and runs the PIN loop on command; the
// helper program it starts connects to the test's control socket.
class HelperLoopTest : public ProcessTest {
 protected:
  struct LoopEnd {
    CK_RV rv = 0xFFFFFFFF;
    std::string login;
    std::string printed;
  };

  HelperLoopTest() : control_(sandbox_.Directory() + "/helper.sock") {}

  // The program asks what the test scripts through the control socket, or,
  // with an environment of its own, as the shipped one does.
  PeerProcess& HelperPeer(const std::string& program = PINHELPER_TESTIPC,
                          const std::vector<std::string>& environment = {},
                          bool scripted = true) {
    std::vector<std::string> settings = {"VO_TEST_PINHELPER=" + program};
    if (scripted) settings.push_back("VO_PINHELPER_CONTROL=" + control_.Path());
    settings.insert(settings.end(), environment.begin(), environment.end());
    PeerProcess& peer = StartProcess(true, P11_PEER_PATH, settings);
    // The one token plugged in: "ok 0 <slot id>".
    const std::string reply = peer.Command("slots 1");
    EXPECT_EQ(0u, reply.compare(0, 5, "ok 0 ")) << reply;
    slot_ = reply.size() > 5 ? reply.substr(5) : "0";
    fifo_ = sandbox_.Directory() + "/T4200RUMA_" + slot_;
    return peer;
  }

  void StartLoop(PeerProcess& peer) { ASSERT_TRUE(peer.Send("helper-pin " + slot_)); }

  // How the next start of the helper program was called.
  std::string NextLaunch(LineChannel* program) {
    if (!control_.Accept(program, kWaitMs)) return "<no launch>";
    std::string line;
    return program->ReadLine(&line, kWaitMs) ? line : "<silent>";
  }
  std::string Launched(const std::string& status) { return "launched " + slot_ + " " + status; }

  // What the user does in the program, and how the program ended.
  std::string Do(LineChannel& program, const std::string& line) {
    return program.Command(line, kWaitMs);
  }

  LoopEnd Finish(PeerProcess& peer) {
    LoopEnd end;
    std::string reply;
    if (!peer.ReadLine(&reply, kWaitMs)) return end;
    std::istringstream words(reply);
    std::string ok, hex;
    words >> ok >> end.rv >> end.login >> hex;
    if (hex != "-") {
      const Bytes bytes = BytesOfHex(hex);
      end.printed.assign(bytes.begin(), bytes.end());
    }
    return end;
  }

  bool FifoIsPrivate() {
    struct stat info;
    return lstat(fifo_.c_str(), &info) == 0 && S_ISFIFO(info.st_mode) &&
           (info.st_mode & 0777) == 0600 && info.st_uid == geteuid();
  }
  bool FifoExists() {
    struct stat info;
    return lstat(fifo_.c_str(), &info) == 0;
  }

  // Bytes the test itself writes into the loop's FIFO.
  void WriteToFifo(const Bytes& message) {
    const int fd = open(fifo_.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(static_cast<ssize_t>(message.size()), write(fd, message.data(), message.size()));
    close(fd);
  }

  // Whether any helper program starts in the next second.
  bool AnotherLaunch() {
    LineChannel program;
    return control_.Accept(&program, 1000);
  }

  LineServer control_;
  std::string slot_;
  std::string fifo_;
};

const std::string kUser = std::to_string(15);
const std::string kNobody = std::to_string(10);

TEST_F(HelperLoopTest, TheRightPinLogsInAndRemovesTheFifo) {
  PlugToken();
  PeerProcess& peer = HelperPeer();
  StartLoop(peer);
  LineChannel program;
  EXPECT_EQ(Launched("2052"), NextLaunch(&program));
  EXPECT_TRUE(FifoIsPrivate());
  EXPECT_EQ("exit 0", Do(program, "type 12345678"));
  const LoopEnd end = Finish(peer);
  EXPECT_EQ(CKR_OK, end.rv);
  EXPECT_EQ(kUser, end.login);
  EXPECT_EQ("close UI\n", end.printed);
  EXPECT_FALSE(FifoExists());
}

// Each rejected answer starts the program again, with the tries left or
// with the length code; an answer too long for the answer buffer is never
// cut short and tried on the token.
TEST_F(HelperLoopTest, RejectedAnswersStartTheProgramAgainWithWhatWentWrong) {
  SimTokenProcess& token = PlugToken();
  PeerProcess& peer = HelperPeer();
  StartLoop(peer);
  struct Step {
    std::string typed;
    std::string nextStatus;
    std::string tries;
  } steps[] = {
      {"87654321", "5", "ok user=5"},
      {"1234567", "2050", "ok user=5"},
      {"12345678901234567890", "2050", "ok user=5"},
      {"1234567890123456789", "4", "ok user=4"},
  };
  LineChannel program;
  ASSERT_EQ(Launched("2052"), NextLaunch(&program));
  for (const Step& step : steps) {
    EXPECT_EQ("exit 0", Do(program, "type " + step.typed)) << step.typed;
    ASSERT_EQ(Launched(step.nextStatus), NextLaunch(&program)) << step.typed;
    EXPECT_EQ(0u, token.Control("pin tries").compare(0, step.tries.size(), step.tries))
        << step.typed;
  }
  EXPECT_EQ("exit 0", Do(program, "type 12345678"));
  const LoopEnd end = Finish(peer);
  EXPECT_EQ(CKR_OK, end.rv);
  EXPECT_EQ(kUser, end.login);
  EXPECT_TRUE(AllChildrenReaped(peer.Pid())) << ChildStates(peer.Pid());
}

TEST_F(HelperLoopTest, ALockedPinStartsTheProgramWithTheLockedCodeAndEndsTheLoop) {
  PlugToken();
  PeerProcess& peer = HelperPeer();
  StartLoop(peer);
  LineChannel program;
  ASSERT_EQ(Launched("2052"), NextLaunch(&program));
  for (const std::string next : {"5", "4", "3", "2", "1", "2048"}) {
    EXPECT_EQ("exit 0", Do(program, "type 87654321"));
    ASSERT_EQ(Launched(next), NextLaunch(&program));
  }
  // The program only tells the user; nobody reads an answer any more.
  EXPECT_EQ("exit 0", Do(program, "eof"));
  LoopEnd end = Finish(peer);
  EXPECT_EQ(CKR_PIN_LOCKED, end.rv);
  EXPECT_EQ(kNobody, end.login);
  EXPECT_FALSE(FifoExists());

  // The next loop makes its FIFO anew; the token refuses even the right PIN.
  StartLoop(peer);
  ASSERT_EQ(Launched("2052"), NextLaunch(&program));
  EXPECT_EQ("exit 0", Do(program, "type 12345678"));
  ASSERT_EQ(Launched("2048"), NextLaunch(&program));
  EXPECT_EQ("exit 0", Do(program, "eof"));
  end = Finish(peer);
  EXPECT_EQ(CKR_PIN_LOCKED, end.rv);
  EXPECT_EQ(kNobody, end.login);
}

TEST_F(HelperLoopTest, EndOfInputInTheProgramCancels) {
  PlugToken();
  PeerProcess& peer = HelperPeer();
  StartLoop(peer);
  LineChannel program;
  ASSERT_EQ(Launched("2052"), NextLaunch(&program));
  EXPECT_EQ("exit 0", Do(program, "eof"));
  const LoopEnd end = Finish(peer);
  EXPECT_EQ(CKR_VO_HELPER_CANCELLED, end.rv);
  EXPECT_EQ(kNobody, end.login);
  EXPECT_FALSE(FifoExists());
}

TEST_F(HelperLoopTest, AFailedVerificationThatIsNoPinAnswerIsReportedAndNobodyLogsIn) {
  SimTokenProcess& token = PlugToken();
  PeerProcess& peer = HelperPeer();
  ASSERT_EQ("ok", token.Control("fault answer 20 6F00 1"));
  StartLoop(peer);
  LineChannel program;
  ASSERT_EQ(Launched("2052"), NextLaunch(&program));
  EXPECT_EQ("exit 0", Do(program, "type 12345678"));
  const LoopEnd end = Finish(peer);
  EXPECT_EQ(CKR_DEVICE_ERROR, end.rv);
  EXPECT_EQ(kNobody, end.login);
  EXPECT_FALSE(AnotherLaunch());
}

// The PIN is verified under the slot lock: while another process holds it,
// the token is not asked and nobody is logged in.
TEST_F(HelperLoopTest, TheVerificationWaitsForTheSlotLock) {
  SimTokenProcess& token = PlugToken();
  PeerProcess& peer = HelperPeer();
  CProcessMutex slotLock;
  ASSERT_EQ(0, slotLock.Open(SlotMutexName(std::stoul(slot_))));
  StartLoop(peer);
  LineChannel program;
  ASSERT_EQ(Launched("2052"), NextLaunch(&program));
  ASSERT_EQ(0, slotLock.Lock());
  token.Control("journal");
  EXPECT_EQ("exit 0", Do(program, "type 12345678"));
  std::string reply;
  EXPECT_FALSE(peer.ReadLine(&reply, 1000)) << reply;
  const std::string journal = token.Control("journal");
  EXPECT_EQ(std::string::npos, journal.find(" 8420")) << journal;
  ASSERT_EQ(0, slotLock.Unlock());
  const LoopEnd end = Finish(peer);
  EXPECT_EQ(CKR_OK, end.rv);
  EXPECT_EQ(kUser, end.login);
}

// Nothing but whole blocks is deciphered, and the answer ends with them
// when no NUL came: 13 bytes carry the 8-character PIN of their first block.
TEST_F(HelperLoopTest, MessagesOfTheirOwnAreReadInWholeBlocksAndBounded) {
  SimTokenProcess& token = PlugToken();
  PeerProcess& peer = HelperPeer();
  StartLoop(peer);
  LineChannel program;
  ASSERT_EQ(Launched("2052"), NextLaunch(&program));
  // Three blocks without a NUL: longer than any answer, never tried.
  WriteToFifo(OpenSslMessage(FromText("123456781234567812345678")));
  EXPECT_EQ("exit 0", Do(program, "quit"));
  ASSERT_EQ(Launched("2050"), NextLaunch(&program));
  EXPECT_EQ(0u, token.Control("pin tries").compare(0, 9, "ok user=6"));

  Bytes message = OpenSslMessage(FromText("12345678"));
  const Bytes tail = OpenSslMessage(FromText("99999999"));
  message.insert(message.end(), tail.begin(), tail.begin() + 5);
  ASSERT_EQ(13u, message.size());
  WriteToFifo(message);
  EXPECT_EQ("exit 0", Do(program, "quit"));
  const LoopEnd end = Finish(peer);
  EXPECT_EQ(CKR_OK, end.rv);
  EXPECT_EQ(kUser, end.login);
}

// A program that ends without answering ends the loop instead of leaving
// the caller waiting for ever; one that failed is reported on the output.
TEST_F(HelperLoopTest, AProgramThatEndsWithoutAnAnswerEndsTheLoop) {
  PlugToken();
  PeerProcess& peer = HelperPeer();
  StartLoop(peer);
  LineChannel program;
  ASSERT_EQ(Launched("2052"), NextLaunch(&program));
  EXPECT_EQ("exit 0", Do(program, "quit"));
  LoopEnd end = Finish(peer);
  EXPECT_EQ(CKR_FUNCTION_FAILED, end.rv);
  EXPECT_EQ(kNobody, end.login);
  EXPECT_EQ("close UI\n", end.printed);
  EXPECT_FALSE(FifoExists()) << "a failed run leaves no FIFO behind";

  PeerProcess& failing = HelperPeer("/bin/false");
  StartLoop(failing);
  end = Finish(failing);
  EXPECT_EQ(CKR_FUNCTION_FAILED, end.rv);
  EXPECT_EQ(
      "\nThe operation requires you to confirm by pressing the \"OK\" button on DOVO or cancel "
      "the operation by pressing the \"Cancel\" button.\n---------ret:256\nclose UI\n",
      end.printed);
}

// The FIFO lives in the user's own directory: whatever another user
// planted at the same name in another directory changes nothing, and the
// FIFO goes with the loop.
TEST_F(HelperLoopTest, WhatOthersPlantAtTheNameElsewhereChangesNothing) {
  PlugToken();
  const std::string own = sandbox_.Directory() + "/run";
  ASSERT_EQ(0, mkdir(own.c_str(), 0700));
  PeerProcess& peer = HelperPeer(PINHELPER_TESTIPC, {"VO_TEST_DIR=" + own});
  const std::string ownFifo = own + "/T4200RUMA_" + slot_;
  const std::string shared = fifo_;
  const std::string elsewhere = sandbox_.Directory() + "/elsewhere";
  ASSERT_EQ(0, mkfifo(elsewhere.c_str(), 0666));
  struct Case {
    const char* name;
    std::function<int()> plant;
  } cases[] = {
      {"file",
       [&] {
         const int fd = creat(shared.c_str(), 0644);
         return fd < 0 ? -1 : close(fd);
       }},
      {"FIFO everybody may use",
       [&] { return mkfifo(shared.c_str(), 0600) || chmod(shared.c_str(), 0666); }},
      {"link", [&] { return symlink(elsewhere.c_str(), shared.c_str()); }},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(0, c.plant()) << c.name;
    // Planted by another user, where the test may give it away.
    if (geteuid() == 0) {
      ASSERT_EQ(0, lchown(shared.c_str(), 65534, 65534)) << c.name;
    }
    struct stat before;
    ASSERT_EQ(0, lstat(shared.c_str(), &before));

    StartLoop(peer);
    LineChannel program;
    ASSERT_EQ(Launched("2052"), NextLaunch(&program)) << c.name;
    struct stat info;
    ASSERT_EQ(0, lstat(ownFifo.c_str(), &info)) << c.name;
    EXPECT_TRUE(S_ISFIFO(info.st_mode) && (info.st_mode & 0777) == 0600 &&
                info.st_uid == geteuid())
        << c.name;
    EXPECT_EQ("exit 0", Do(program, "type 12345678")) << c.name;
    const LoopEnd end = Finish(peer);
    EXPECT_EQ(CKR_OK, end.rv) << c.name;
    EXPECT_EQ(kUser, end.login) << c.name;
    EXPECT_NE(0, lstat(ownFifo.c_str(), &info)) << c.name;

    struct stat after;
    ASSERT_EQ(0, lstat(shared.c_str(), &after)) << c.name;
    EXPECT_EQ(before.st_ino, after.st_ino) << c.name;
    EXPECT_EQ(before.st_mode, after.st_mode) << c.name;
    EXPECT_EQ(before.st_uid, after.st_uid) << c.name;
    ASSERT_EQ(0, unlink(shared.c_str()));
  }
  unlink(elsewhere.c_str());
}

// The program as it is shipped asks through pinentry: the texts of each
// start reach it, the tries left after a wrong PIN as its error.
TEST_F(HelperLoopTest, TheProgramAsksThroughPinentry) {
  PlugToken();
  const std::string bin = sandbox_.Directory() + "/bin";
  const std::string log = sandbox_.Directory() + "/pinentry.log";
  const std::string answers = sandbox_.Directory() + "/pinentry.answers";
  ASSERT_EQ(0, mkdir(bin.c_str(), 0700));
  ASSERT_EQ(0, symlink(SCRIPTED_PINENTRY, (bin + "/pinentry").c_str()));
  std::ofstream(answers) << "pin 87654321\npin 12345678\n";
  const char* path = getenv("PATH");
  PeerProcess& peer = HelperPeer(PINHELPER_TESTIPC,
                                 {"PATH=" + bin + ":" + (path != nullptr ? path : "/usr/bin:/bin"),
                                  "VO_PINENTRY_LOG=" + log, "VO_PINENTRY_ANSWERS=" + answers},
                                 false);
  StartLoop(peer);
  const LoopEnd end = Finish(peer);
  EXPECT_EQ(CKR_OK, end.rv);
  EXPECT_EQ(kUser, end.login);
  std::vector<std::string> asked;
  std::ifstream received(log);
  for (std::string line; std::getline(received, line);)
    if (line.compare(0, 7, "SETDESC") == 0 || line.compare(0, 8, "SETERROR") == 0 || line == "GETPIN")
      asked.push_back(line);
  const std::string desc = "SETDESC PIN of the token in slot " + slot_;
  EXPECT_EQ(std::vector<std::string>(
                {desc, "GETPIN", desc, "SETERROR Wrong PIN, 5 tries left.", "GETPIN"}),
            asked);
  EXPECT_TRUE(AllChildrenReaped(peer.Pid())) << ChildStates(peer.Pid());
}

// Whatever sits at the FIFO's name must be this user's own FIFO, closed to
// everybody else; otherwise nothing is read from it and no program starts.
TEST_F(HelperLoopTest, AFifoThatIsNotThisUsersAloneIsRefusedUnread) {
  PlugToken();
  PeerProcess& peer = HelperPeer();
  const Bytes rightPin = EncipherHelperAnswer("12345678");
  const std::string elsewhere = sandbox_.Directory() + "/elsewhere";
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  std::vector<Case> cases = {
      {"regular file",
       [&] {
         std::ofstream(fifo_, std::ios::binary)
             .write(reinterpret_cast<const char*>(rightPin.data()), rightPin.size());
         chmod(fifo_.c_str(), 0600);
       }},
      {"link to a private FIFO",
       [&] {
         ASSERT_EQ(0, mkfifo(elsewhere.c_str(), 0600));
         ASSERT_EQ(0, symlink(elsewhere.c_str(), fifo_.c_str()));
       }},
      {"FIFO others may write",
       [&] {
         ASSERT_EQ(0, mkfifo(fifo_.c_str(), 0600));
         ASSERT_EQ(0, chmod(fifo_.c_str(), 0622));
       }},
      {"FIFO others may read",
       [&] {
         ASSERT_EQ(0, mkfifo(fifo_.c_str(), 0600));
         ASSERT_EQ(0, chmod(fifo_.c_str(), 0644));
       }},
  };
  // Only a test run as root can give a file away.
  if (geteuid() == 0) {
    cases.push_back({"FIFO of another user", [&] {
                       ASSERT_EQ(0, mkfifo(fifo_.c_str(), 0600));
                       ASSERT_EQ(0, lchown(fifo_.c_str(), 65534, 65534));
                     }});
  }
  for (const Case& c : cases) {
    c.make();
    struct stat before;
    ASSERT_EQ(0, lstat(fifo_.c_str(), &before)) << c.name;
    StartLoop(peer);
    const LoopEnd end = Finish(peer);
    EXPECT_EQ(CKR_FUNCTION_FAILED, end.rv) << c.name;
    EXPECT_EQ(kNobody, end.login) << c.name;
    struct stat after;
    ASSERT_EQ(0, lstat(fifo_.c_str(), &after)) << c.name;
    EXPECT_EQ(before.st_ino, after.st_ino) << c.name;
    EXPECT_EQ(before.st_mode, after.st_mode) << c.name;
    EXPECT_EQ(before.st_uid, after.st_uid) << c.name;
    EXPECT_EQ(before.st_size, after.st_size) << c.name;
    unlink(fifo_.c_str());
    unlink(elsewhere.c_str());
  }
  EXPECT_FALSE(AnotherLaunch());
}

}  // namespace
