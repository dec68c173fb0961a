// The PIN helper program's parts: reading the PIN on its terminal, and the
// answers it hands to the module through the slot's FIFO.
#include "pin_helper.h"

#include <gtest/gtest.h>
#include <errno.h>
#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "ipc_names.h"
#include "ipc_sandbox.h"
#include "openssl_fixtures.h"

namespace {

// A pipe that holds the bytes and then ends.
int InputOf(const std::string& bytes) {
  int ends[2];
  if (pipe(ends) != 0) return -1;
  if (write(ends[1], bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return -1;
  close(ends[1]);
  return ends[0];
}

TEST(ReadPinLine, TakesOneLineAndKeepsNoMoreThanOneMessageCarries) {
  struct Case {
    std::string input;
    bool complete;
    std::string line;
  } cases[] = {
      {"12345678\n", true, "12345678"},
      {"\n", true, ""},
      {"1234", false, ""},
      {"", false, ""},
      {std::string(120, '9') + "\n", true, std::string(kPinHelperAnswerMax, '9')},
  };
  for (const Case& c : cases) {
    const int fd = InputOf(c.complete ? c.input + "next\n" : c.input);
    ASSERT_GE(fd, 0);
    std::string line = "stale";
    EXPECT_EQ(c.complete, ReadPinLine(fd, &line)) << c.input;
    EXPECT_EQ(c.line, line) << c.input;
    if (c.complete) {
      // Nothing past the line is taken.
      EXPECT_TRUE(ReadPinLine(fd, &line));
      EXPECT_EQ("next", line);
    }
    close(fd);
  }
}

bool Echoes(int fd) {
  struct termios mode;
  return tcgetattr(fd, &mode) == 0 && (mode.c_lflag & ECHO) != 0;
}

TEST(ReadPinLine, ATerminalDoesNotEchoThePin) {
  int master = -1, terminal = -1;
  ASSERT_EQ(0, openpty(&master, &terminal, nullptr, nullptr, nullptr));
  ASSERT_TRUE(Echoes(terminal));
  std::string line;
  bool complete = false;
  std::thread reader([&] { complete = ReadPinLine(terminal, &line); });
  // Typed only once the echo is off, as a user answering the prompt would.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (Echoes(terminal) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(Echoes(terminal));
  ASSERT_EQ(7, write(master, "s3cret\n", 7));
  reader.join();
  EXPECT_TRUE(complete);
  EXPECT_EQ("s3cret", line);
  EXPECT_TRUE(Echoes(terminal));
  // Whatever the terminal echoed was queued before the line reached the reader.
  fcntl(master, F_SETFL, O_NONBLOCK);
  char echoed[64] = {};
  const ssize_t n = read(master, echoed, sizeof echoed - 1);
  EXPECT_EQ(std::string::npos, std::string(echoed, n > 0 ? n : 0).find("s3cret"));
  close(master);
  close(terminal);
}

// The program in a test's own directory, its module side played by the test.
class PinHelperRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fifo_ = HelperFifoPath(kSlot);
    ASSERT_EQ(sandbox_.Directory() + "/T4200RUMA_7", fifo_);
  }
  void TearDown() override {
    if (reader_ >= 0) close(reader_);
  }

  void MakeFifo(mode_t mode) {
    ASSERT_EQ(0, mkfifo(fifo_.c_str(), 0600));
    ASSERT_EQ(0, chmod(fifo_.c_str(), mode));
    reader_ = open(fifo_.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader_, 0);
  }

  // Runs the program with its arguments and the typed input; its exit
  // status, with what it told the user in *told.
  int Run(const std::string& slot, const std::string& status, const std::string& typed,
          std::string* told = nullptr) {
    std::string program = "vo_pinhelper";
    std::string first = slot, second = status;
    char* argv[] = {&program[0], &first[0], &second[0], nullptr};
    char* text = nullptr;
    size_t size = 0;
    FILE* prompt = open_memstream(&text, &size);
    const int input = InputOf(typed);
    const int rc = RunPinHelper(3, argv, input, prompt);
    close(input);
    fclose(prompt);
    if (told != nullptr) *told = std::string(text, size);
    free(text);
    return rc;
  }

  // One message the module would read; empty when there is none.
  Bytes Message() {
    Bytes message(kHelperMessageMax + 1);
    const ssize_t n = read(reader_, message.data(), message.size());
    message.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return message;
  }

  static Bytes Deciphered(const Bytes& message) {
    return OpenSslCipher("DES-EDE3-ECB",
                         Bytes(kHelperMessageKey, kHelperMessageKey + kHelperKeySize), {}, message,
                         false, false);
  }
  static Bytes Padded(const std::string& answer, size_t length) {
    Bytes plain(answer.begin(), answer.end());
    plain.resize(length, 0);
    return plain;
  }

  static constexpr unsigned long kSlot = 7;
  IpcSandbox sandbox_;
  std::string fifo_;
  int reader_ = -1;
};

TEST_F(PinHelperRunTest, TheTypedPinOrACancelReachesTheFifoEnciphered) {
  MakeFifo(0600);
  struct Case {
    std::string status;
    std::string typed;
    std::string answer;
    std::string told;
  } cases[] = {
      {"2052", "12345678\n", "12345678", "PIN of the token in slot 7: "},
      {"3", "87654321\n", "87654321", "Wrong PIN, 3 tries left. PIN of the token in slot 7: "},
      {"2050", "1234567890123456789012\n", "1234567890123456789012",
       "The PIN's length is not allowed. PIN of the token in slot 7: "},
      {"2051", "\n", "", "The PIN is not valid. PIN of the token in slot 7: "},
      {"2052", "", kHelperCancelAnswer, "PIN of the token in slot 7: "},
      {"2052", "1234", kHelperCancelAnswer, "PIN of the token in slot 7: "},
  };
  for (const Case& c : cases) {
    std::string told;
    EXPECT_EQ(0, Run("7", c.status, c.typed, &told)) << c.typed;
    EXPECT_EQ(c.told, told);
    const Bytes message = Message();
    const size_t blocks = c.answer.size() / kHelperBlockSize + 1;
    ASSERT_EQ(blocks * kHelperBlockSize, message.size()) << c.typed;
    EXPECT_EQ(Padded(c.answer, message.size()), Deciphered(message)) << c.typed;
  }
}

TEST_F(PinHelperRunTest, ALockedPinIsOnlyToldAndNothingIsAnswered) {
  MakeFifo(0600);
  for (const char* status : {"2048", "2049"}) {
    std::string told;
    EXPECT_EQ(0, Run("7", status, "12345678\n", &told));
    EXPECT_EQ("The PIN of the token in slot 7 is locked.\n", told);
    EXPECT_TRUE(Message().empty());
  }
}

TEST_F(PinHelperRunTest, ArgumentsItDoesNotServeAreRefused) {
  MakeFifo(0600);
  for (const auto& args : {std::make_pair("7", "2053"), std::make_pair("7", "0"),
                           std::make_pair("7", "16"), std::make_pair("x", "2052"),
                           std::make_pair("-1", "2052"), std::make_pair("7", "2052x")}) {
    std::string told;
    EXPECT_EQ(2, Run(args.first, args.second, "12345678\n", &told)) << args.first << args.second;
    EXPECT_EQ(0u, told.find("usage: "));
  }
  EXPECT_TRUE(Message().empty());
}

// The PIN goes only into a FIFO of this user's alone that the module reads.
TEST_F(PinHelperRunTest, NoAnswerGoesWhereAnotherUserCouldReadOrWrite) {
  EXPECT_EQ(ENOENT, WritePinAnswer(fifo_, "12345678"));
  for (mode_t mode : {0622, 0644, 0660}) {
    MakeFifo(mode);
    EXPECT_EQ(EPERM, WritePinAnswer(fifo_, "12345678")) << mode;
    EXPECT_TRUE(Message().empty());
    close(reader_);
    reader_ = -1;
    unlink(fifo_.c_str());
  }
  const std::string elsewhere = sandbox_.Directory() + "/elsewhere";
  ASSERT_EQ(0, mkfifo(elsewhere.c_str(), 0600));
  const int elsewhereReader = open(elsewhere.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_EQ(0, symlink(elsewhere.c_str(), fifo_.c_str()));
  EXPECT_EQ(EPERM, WritePinAnswer(fifo_, "12345678"));
  char byte;
  EXPECT_GE(0, read(elsewhereReader, &byte, 1));
  close(elsewhereReader);
  unlink(fifo_.c_str());

  // A FIFO nobody reads fails at once.
  ASSERT_EQ(0, mkfifo(fifo_.c_str(), 0600));
  EXPECT_EQ(ENXIO, WritePinAnswer(fifo_, "12345678"));
  std::string told;
  EXPECT_EQ(1, Run("7", "2052", "12345678\n", &told));
  EXPECT_NE(std::string::npos, told.find("could not be handed to the module"));
}

}  // namespace
