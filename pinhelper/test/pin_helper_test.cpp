// The PIN helper program's parts: reading the PIN on its terminal, and the
// answers it hands to the module through the slot's FIFO.
#include "pin_helper.h"

#include <gtest/gtest.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <sys/ioctl.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include "ipc_names.h"
#include "ipc_sandbox.h"
#include "openssl_fixtures.h"

namespace {

// A pipe that holds the bytes and then ends.
int InputOf(const std::string& bytes) {
  // The bytes are written before anyone reads, so they must fit into the pipe's buffer. Closing
  // the write end makes the reader see the end of input after them. The caller closes the returned
  // read end; -1 means the pipe could not be made or filled.
  int ends[2];
  if (pipe(ends) != 0) return -1;
  if (write(ends[1], bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return -1;
  close(ends[1]);
  return ends[0];
}

// A line counts as complete only with its newline: "\n" is a complete empty line, while "1234"
// without one yields false and an empty string. Of 120 nines only the first kPinHelperAnswerMax
// are kept.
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
    // Only complete cases get a second line. The others must meet the end of the input where their
    // own bytes stop.
    const int fd = InputOf(c.complete ? c.input + "next\n" : c.input);
    ASSERT_GE(fd, 0);
    // The old content shows that the result replaces the string and that a failed read empties it.
    std::string line = "stale";
    EXPECT_EQ(c.complete, ReadPinLine(fd, &line)) << c.input;
    EXPECT_EQ(c.line, line) << c.input;
    if (c.complete) {
      // Nothing past the line is taken.
      EXPECT_TRUE(ReadPinLine(fd, &line));
      // For the 120 nines this also proves that the cut-off rest of the line was consumed and does
      // not turn up as the next line.
      EXPECT_EQ("next", line);
    }
    close(fd);
  }
}

// False also when the descriptor is no terminal, so a test first asserts that echo is on before it
// takes a false result for echo switched off.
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
  // ReadPinLine blocks until a line arrives, so it runs in a thread of its own while this one
  // plays the user at the master side.
  std::thread reader([&] { complete = ReadPinLine(terminal, &line); });
  // Typed only once the echo is off, as a user answering the prompt would.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (Echoes(terminal) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // An EXPECT and not an ASSERT: the line must still be typed so that the reader can end and be
  // joined. Destroying a thread that is still joinable would terminate the whole test program.
  EXPECT_FALSE(Echoes(terminal));
  ASSERT_EQ(7, write(master, "s3cret\n", 7));
  reader.join();
  EXPECT_TRUE(complete);
  EXPECT_EQ("s3cret", line);
  // The echo must be back after the read, or the user's shell would stay silent once the program
  // has ended.
  EXPECT_TRUE(Echoes(terminal));
  // Whatever the terminal echoed was queued before the line reached the reader.
  fcntl(master, F_SETFL, O_NONBLOCK);
  char echoed[64] = {};
  // Reading the master gives what the terminal echoed. With nothing queued, the non-blocking read
  // returns -1, which counts as empty text below.
  const ssize_t n = read(master, echoed, sizeof echoed - 1);
  EXPECT_EQ(std::string::npos, std::string(echoed, n > 0 ? n : 0).find("s3cret"));
  close(master);
  close(terminal);
}

// The program in a test's own directory, its module side played by the test.
class PinHelperRunTest : public ::testing::Test {
 protected:
  // The path must lie in the sandbox before a test creates or unlinks anything there; otherwise
  // the tests could touch the FIFO of a real slot.
  void SetUp() override {
    fifo_ = HelperFifoPath(kSlot);
    ASSERT_EQ(sandbox_.Directory() + "/T4200RUMA_7", fifo_);
  }
  void TearDown() override {
    if (reader_ >= 0) close(reader_);
  }

  void MakeFifo(mode_t mode) {
    ASSERT_EQ(0, mkfifo(fifo_.c_str(), 0600));
    // The umask takes bits away from mkfifo's mode, so chmod sets the exact one; 0622 could
    // otherwise end up as 0600.
    ASSERT_EQ(0, chmod(fifo_.c_str(), mode));
    // Without O_NONBLOCK this open would wait for a writer. The reader has to be open before the
    // program runs, because a FIFO without one is refused, and it keeps the written bytes in the
    // FIFO after the program has closed its end.
    reader_ = open(fifo_.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader_, 0);
  }

  // Runs the program with its arguments and the typed input; its exit
  // status, with what it told the user in *told.
  int Run(const std::string& slot, const std::string& status, const std::string& typed,
          std::string* told = nullptr) {
    std::string program = "vo_pinhelper";
    // argv needs writable characters, so the arguments are copied into strings that outlive the
    // call.
    std::string first = slot, second = status;
    char* argv[] = {&program[0], &first[0], &second[0], nullptr};
    char* text = nullptr;
    size_t size = 0;
    FILE* prompt = open_memstream(&text, &size);
    const int input = InputOf(typed);
    // With true the asker accepts a pipe as its input; with false it asks only a real terminal, as
    // WithoutPinentryOnlyATerminalIsAsked shows.
    CTerminalAsker terminal(input, prompt, true);
    const int rc = RunPinHelper(3, argv, {&terminal}, prompt);
    close(input);
    // The memory stream sets text and size for good only when it is closed, so this comes before
    // the copy. The buffer is then the caller's to free.
    fclose(prompt);
    if (told != nullptr) *told = std::string(text, size);
    free(text);
    return rc;
  }

  // One message the module would read; empty when there is none.
  Bytes Message() {
    // One byte more than the longest message, so that a longer one would show in the size.
    Bytes message(kHelperMessageMax + 1);
    // An empty FIFO gives 0 when no writer has it open and -1 when one does; both become an empty
    // message.
    const ssize_t n = read(reader_, message.data(), message.size());
    message.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return message;
  }

  // The filling stays on the result, so callers compare it with Padded() and thereby check the
  // zero bytes as well as the answer.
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

// An empty line is an empty PIN and is delivered as such, while input that ends before a newline,
// with or without digits, is a cancel. Status 3 is shown as the number of tries left, 2050 and
// 2051 as a reason, and 2052 adds nothing to the prompt.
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
    // There is always at least one zero byte after the answer, so a full last block brings another
    // one. With DES's 8-byte blocks, 8 characters give 8 / 8 + 1 = 2 blocks or 16 bytes, 22 give 3
    // blocks or 24 bytes, and an empty answer gives one block.
    const size_t blocks = c.answer.size() / kHelperBlockSize + 1;
    ASSERT_EQ(blocks * kHelperBlockSize, message.size()) << c.typed;
    EXPECT_EQ(Padded(c.answer, message.size()), Deciphered(message)) << c.typed;
  }
}

// A PIN is waiting on the input, yet nothing may reach the FIFO. The exit status is still 0, since
// telling the user is all there is to do.
TEST_F(PinHelperRunTest, ALockedPinIsOnlyToldAndNothingIsAnswered) {
  MakeFifo(0600);
  for (const char* status : {"2048", "2049"}) {
    std::string told;
    EXPECT_EQ(0, Run("7", status, "12345678\n", &told));
    EXPECT_EQ("The PIN of the token in slot 7 is locked.\n", told);
    EXPECT_TRUE(Message().empty());
  }
}

// The bad arguments are statuses outside the served values (2053, 0, 16), slots that are not plain
// numbers (x, -1) and a number with something after it (2052x). Each ends with status 2 and the
// usage text before any PIN is read into the FIFO.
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
  // The FIFO is never created by the writer: where there is none, the answer fails.
  EXPECT_EQ(ENOENT, WritePinAnswer(fifo_, "12345678"));
  // 0622 lets others write, 0644 lets them read, and 0660 opens it to the group for both.
  for (mode_t mode : {0622, 0644, 0660}) {
    MakeFifo(mode);
    EXPECT_EQ(EPERM, WritePinAnswer(fifo_, "12345678")) << mode;
    EXPECT_TRUE(Message().empty());
    close(reader_);
    // Marks the descriptor as closed, so that TearDown does not close it a second time. The name
    // is unlinked too, since the next mkfifo fails on an existing one.
    reader_ = -1;
    unlink(fifo_.c_str());
  }
  const std::string elsewhere = sandbox_.Directory() + "/elsewhere";
  // The link's target has the right mode and a reader, so only the link itself can be the reason
  // for the refusal.
  ASSERT_EQ(0, mkfifo(elsewhere.c_str(), 0600));
  const int elsewhereReader = open(elsewhere.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_EQ(0, symlink(elsewhere.c_str(), fifo_.c_str()));
  EXPECT_EQ(EPERM, WritePinAnswer(fifo_, "12345678"));
  char byte;
  // 0 is an empty FIFO without a writer and -1 an error; only a positive count would mean that a
  // byte got through the link.
  EXPECT_GE(0, read(elsewhereReader, &byte, 1));
  close(elsewhereReader);
  unlink(fifo_.c_str());

  // A FIFO nobody reads fails at once.
  ASSERT_EQ(0, mkfifo(fifo_.c_str(), 0600));
  EXPECT_EQ(ENXIO, WritePinAnswer(fifo_, "12345678"));
  std::string told;
  // The same failure through the whole program: the PIN was typed, but the exit status is 1 and
  // the user is told.
  EXPECT_EQ(1, Run("7", "2052", "12345678\n", &told));
  EXPECT_NE(std::string::npos, told.find("could not be handed to the module"));
}

// Spaces pass unchanged in both directions, and hex digits count in either case. An escape that is
// cut short or not hexadecimal fails; what the output holds then is not checked.
TEST(AssuanText, ParametersAreEscapedAndDataUnescaped) {
  EXPECT_EQ("50%25 off%0Anext%0D", AssuanEscape("50% off\nnext\r"));
  EXPECT_EQ("PIN of the token in slot 7", AssuanEscape("PIN of the token in slot 7"));
  struct Case {
    std::string data;
    bool good;
    std::string text;
  } cases[] = {
      {"1234", true, "1234"},          {"a%25b c", true, "a%b c"}, {"%41%62", true, "Ab"},
      {"%e4%B6", true, "\xe4\xb6"}, {"12%", false, ""},          {"12%4", false, ""},
      {"%zz", false, ""},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(c.good, AssuanUnescape(c.data, &out)) << c.data;
    if (c.good) {
      EXPECT_EQ(c.text, out) << c.data;
    }
  }
  std::string tail = "x";
  // Reading starts after "D " and appends to what is there. %25 becomes '%' and the 2 after it
  // stays, so the result is 1%2: unescaped data is not unescaped again.
  EXPECT_TRUE(AssuanUnescape("D 1%252", &tail, 2));
  EXPECT_EQ("x1%2", tail);
}

// The program asking through a scripted pinentry that logs what it is told.
class PinentryRunTest : public PinHelperRunTest {
 protected:
  void SetUp() override {
    PinHelperRunTest::SetUp();
    log_ = sandbox_.Directory() + "/pinentry.log";
    answers_ = sandbox_.Directory() + "/pinentry.answers";
    // The scripted pinentry is a child process and inherits these variables, which tell it where
    // to log and where to find its answer.
    setenv("VO_PINENTRY_LOG", log_.c_str(), 1);
    setenv("VO_PINENTRY_ANSWERS", answers_.c_str(), 1);
    settings_.program = SCRIPTED_PINENTRY;
  }
  void TearDown() override {
    unsetenv("VO_PINENTRY_LOG");
    unsetenv("VO_PINENTRY_ANSWERS");
    PinHelperRunTest::TearDown();
  }

  // Runs the program with pinentry's next answer; the commands pinentry
  // received, without the OPTION lines.
  int RunWith(const std::string& status, const std::string& answer, std::string* told,
              std::vector<std::string>* commands) {
    // Both temporary streams close at the end of their statements, so the files are complete
    // before pinentry starts. Each run replaces the answer and empties the log, so the commands
    // found are from this run alone.
    std::ofstream(answers_) << answer << "\n";
    std::ofstream(log_, std::ios::trunc).close();
    std::string program = "vo_pinhelper", slot = "7", code = status;
    char* argv[] = {&program[0], &slot[0], &code[0], nullptr};
    char* text = nullptr;
    size_t size = 0;
    FILE* report = open_memstream(&text, &size);
    CPinentryAsker pinentry(settings_);
    const int rc = RunPinHelper(3, argv, {&pinentry}, report);
    fclose(report);
    *told = std::string(text, size);
    free(text);
    commands->clear();
    std::ifstream log(log_);
    std::string line;
    while (std::getline(log, line))
      if (line.compare(0, 7, "OPTION ") != 0) commands->push_back(line);
    return rc;
  }

  std::string log_, answers_;
  PinentrySettings settings_;
};

// Unlike on the terminal, description, prompt and error go as separate commands, and SETERROR is
// left out when there is no error. The answer is unescaped before delivery (a%25b c arrives as a%b
// c), and an overlong one is cut to kPinHelperAnswerMax.
TEST_F(PinentryRunTest, TheHelpersTextsGoToPinentryAndItsAnswerToTheFifo) {
  MakeFifo(0600);
  const std::string desc = "SETDESC PIN of the token in slot 7";
  struct Case {
    std::string status;
    std::string answer;       // pinentry's
    std::string delivered;    // what reaches the module
    std::vector<std::string> commands;
  } cases[] = {
      {"2052", "pin 12345678", "12345678", {desc, "SETPROMPT PIN:", "GETPIN", "BYE"}},
      {"3", "pin 87654321", "87654321",
       {desc, "SETPROMPT PIN:", "SETERROR Wrong PIN, 3 tries left.", "GETPIN", "BYE"}},
      {"2050", "pin 1234", "1234",
       {desc, "SETPROMPT PIN:", "SETERROR The PIN's length is not allowed.", "GETPIN", "BYE"}},
      {"2051", "pin a%25b c", "a%b c",
       {desc, "SETPROMPT PIN:", "SETERROR The PIN is not valid.", "GETPIN", "BYE"}},
      {"2052", "pin ", "", {desc, "SETPROMPT PIN:", "GETPIN", "BYE"}},
      {"2052", "pin " + std::string(120, '9'), std::string(kPinHelperAnswerMax, '9'),
       {desc, "SETPROMPT PIN:", "GETPIN", "BYE"}},
      {"2052", "cancel", kHelperCancelAnswer, {desc, "SETPROMPT PIN:", "GETPIN", "BYE"}},
  };
  for (const Case& c : cases) {
    std::string told;
    std::vector<std::string> commands;
    EXPECT_EQ(0, RunWith(c.status, c.answer, &told, &commands)) << c.answer << told;
    EXPECT_EQ(c.commands, commands) << c.answer;
    const Bytes message = Message();
    ASSERT_EQ((c.delivered.size() / kHelperBlockSize + 1) * kHelperBlockSize, message.size())
        << c.answer;
    EXPECT_EQ(Padded(c.delivered, message.size()), Deciphered(message)) << c.answer;
  }
}

TEST_F(PinentryRunTest, ALockedPinIsShownAsAMessageAndNothingIsAnswered) {
  MakeFifo(0600);
  std::string told;
  std::vector<std::string> commands;
  EXPECT_EQ(0, RunWith("2048", "ok", &told, &commands));
  EXPECT_EQ(std::vector<std::string>({"SETDESC The PIN of the token in slot 7 is locked.",
                                      "MESSAGE", "BYE"}),
            commands);
  EXPECT_TRUE(Message().empty());
}

// A pinentry that cannot ask (no display, no terminal) answers nothing:
// the module then sees the program end without an answer.
TEST_F(PinentryRunTest, APinentryThatCannotAskAnswersNothing) {
  MakeFifo(0600);
  std::string told;
  std::vector<std::string> commands;
  // Pinentry is the only asker given here. Its failure is reported with exit status 1, not passed
  // to the module as a cancel.
  EXPECT_EQ(1, RunWith("2052", "fail", &told, &commands));
  EXPECT_EQ("pinentry could not ask for the PIN.\n", told);
  EXPECT_TRUE(Message().empty());
}

// The terminal the program runs on, its type and the character set are
// handed to pinentry; an option it does not know is no reason to stop.
TEST_F(PinentryRunTest, TheTerminalAndCharacterSetGoAsOptions) {
  MakeFifo(0600);
  settings_.ttyName = "/dev/pts/77";
  settings_.ttyType = "xterm-256color";
  settings_.lcCtype = "C.UTF-8";
  std::string told;
  std::vector<std::string> commands;
  EXPECT_EQ(0, RunWith("2052", "pin 12345678", &told, &commands));
  // RunWith leaves the OPTION lines out of its commands, so the log is read again for them.
  std::ifstream log(log_);
  std::vector<std::string> options;
  std::string line;
  while (std::getline(log, line))
    if (line.compare(0, 7, "OPTION ") == 0) options.push_back(line);
  EXPECT_EQ(std::vector<std::string>({"OPTION ttyname=/dev/pts/77", "OPTION ttytype=xterm-256color",
                                      "OPTION lc-ctype=C.UTF-8"}),
            options);
  EXPECT_EQ(Padded("12345678", 16), Deciphered(Message()));
}

// Without a pinentry program the terminal asks, and only a terminal: what
// a host pipes into its standard input is never taken for the PIN.
TEST_F(PinentryRunTest, WithoutPinentryOnlyATerminalIsAsked) {
  MakeFifo(0600);
  // A name with a '/' is not looked for on PATH, so a pinentry installed on the machine cannot
  // step in.
  settings_.program = sandbox_.Directory() + "/no-such-pinentry";
  std::string program = "vo_pinhelper", slot = "7", code = "2052";
  char* argv[] = {&program[0], &slot[0], &code[0], nullptr};
  char* text = nullptr;
  size_t size = 0;
  FILE* report = open_memstream(&text, &size);
  const int piped = InputOf("12345678\n");
  CPinentryAsker pinentry(settings_);
  CTerminalAsker terminal(piped, report, false);
  // The askers are tried in order: pinentry cannot be started, and the second one refuses the pipe
  // although a full PIN line waits in it.
  EXPECT_EQ(1, RunPinHelper(3, argv, {&pinentry, &terminal}, report));
  fclose(report);
  EXPECT_EQ("Nobody could be asked for the PIN: no pinentry program and no terminal.\n",
            std::string(text, size));
  free(text);
  close(piped);
  EXPECT_TRUE(Message().empty());

  // A terminal is asked; typed once the echo is off, as a user would.
  int master = -1, tty = -1;
  ASSERT_EQ(0, openpty(&master, &tty, nullptr, nullptr, nullptr));
  // The stream gets its own duplicate, because fclose closes its descriptor while tty is still
  // needed.
  FILE* prompt = fdopen(dup(tty), "w");
  CTerminalAsker onTerminal(tty, prompt, false);
  auto asked = std::async(std::launch::async,
                          [&] { return RunPinHelper(3, argv, {&pinentry, &onTerminal}, prompt); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (Echoes(tty) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(9, write(master, "12345678\n", 9));
  EXPECT_EQ(0, asked.get());
  fclose(prompt);
  close(master);
  close(tty);
  EXPECT_EQ(Padded("12345678", 16), Deciphered(Message()));
}

// Debian's pinentry-curses, on a terminal of the test's own: it draws the
// request there and takes what is typed.
TEST(RealPinentryTest, PinentryCursesAsksOnTheTerminalItIsGiven) {
  const char* program = "/usr/bin/pinentry-curses";
  if (access(program, X_OK) != 0) GTEST_SKIP() << "pinentry-curses is not installed";
  int master = -1, tty = -1;
  // A new pseudo-terminal has a size of 0 by 0 unless told otherwise, and the dialog needs room to
  // be drawn.
  struct winsize size = {};
  size.ws_row = 24;
  size.ws_col = 80;
  ASSERT_EQ(0, openpty(&master, &tty, nullptr, nullptr, &size));
  char name[64];
  ASSERT_EQ(0, ttyname_r(tty, name, sizeof name));
  PinentrySettings settings;
  settings.program = program;
  settings.ttyName = name;
  settings.ttyType = "xterm";
  std::string pin;
  auto asked = std::async(std::launch::async, [&] {
    return PinentryGetPin(settings, "PIN of the token in slot 7", "PIN:", "Wrong PIN, 3 tries left.",
                          &pin);
  });
  // Whichever way the test ends, pinentry loses its terminal and ends too.
  struct Hangup {
    int fds[2];
    ~Hangup() {
      for (int fd : fds) close(fd);
    }
  } hangup{{master, tty}};
  // Typed once the request is on the screen.
  std::string screen;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The output is gathered raw, control sequences included, so both texts must have arrived before
  // the typing starts.
  while (screen.find("slot 7") == std::string::npos || screen.find("3 tries left") == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << screen;
    struct pollfd ready = {master, POLLIN, 0};
    if (poll(&ready, 1, 100) <= 0) continue;
    char buffer[4096];
    const ssize_t n = read(master, buffer, sizeof buffer);
    if (n > 0) screen.append(buffer, static_cast<size_t>(n));
  }
  // The carriage return is what the Enter key sends.
  ASSERT_EQ(9, write(master, "24681357\r", 9));
  // pinentry keeps drawing until it ends; its output is drained meanwhile.
  std::future_status status;
  // If nobody read the master, its buffer could fill up and block pinentry in a write, and the
  // answer would never come.
  while ((status = asked.wait_for(std::chrono::milliseconds(50))) != std::future_status::ready) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    char buffer[4096];
    struct pollfd ready = {master, POLLIN, 0};
    if (poll(&ready, 1, 0) > 0) (void)!read(master, buffer, sizeof buffer);
  }
  EXPECT_EQ(PinentryOutcome::kAnswered, asked.get());
  EXPECT_EQ("24681357", pin);
}

}  // namespace
