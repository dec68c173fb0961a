/*
 * Captures a standard stream, logs, and matches or measures the text that arrived. The fixture
 * builds the expected pattern from a time stamp expression and the quoted tag of the current
 * process and thread. Level and output switch belong to the one logger of the process, so they
 * carry over between calls until the fixture resets them. The hex dump and the call-depth objects
 * are tested without the fixture; the depth objects share a count, so their order of creation and
 * destruction matters.
 */
#include "message_logger.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "captured_stream.h"

namespace {

// The logger is one per process: every test leaves it as it was built.
class MessageLoggerTest : public ::testing::Test {
 protected:
  // Runs after a failed ASSERT too, so a test that ends early still hands the next one the plain
  // level with output on.
  void TearDown() override {
    logger_.SetLevel(MessageLogger::kLevelPlain);
    logger_.SetOutputEnabled(true);
  }

  // The thread id is the caller's, so this must be called on the thread that logs. The brackets
  // need Quote before the text joins a pattern.
  static std::string Tag() {
    return "[" + std::to_string(getpid()) + "-" +
           std::to_string(static_cast<long>(pthread_self())) + "] ";
  }

  static const std::string& Stamp() {
    static const std::string stamp = "\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2} ";
    return stamp;
  }

  // Puts a backslash before each character that has a meaning in a pattern: "[12-34] " becomes
  // "\[12-34\] ". In the replacement, $& stands for the matched character and the backslash is
  // literal.
  static std::string Quote(const std::string& text) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(text, special, R"(\$&)");
  }

  MessageLogger& logger_ = MessageLogger::GetInstance();
};

TEST_F(MessageLoggerTest, LinesGoToTheStreamOfTheirLevel) {
  const struct {
    int64_t level;
    bool toStandardError;
    const char* tag;
  } cases[] = {
      {MessageLogger::kLevelPlain, false, ""},
      {1, false, ""},
      {MessageLogger::kLevelError, true, "ERR: "},
      {MessageLogger::kLevelWarning, true, "WRN: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    logger_.SetLevel(c.level);
    CapturedStream out(STDOUT_FILENO);
    CapturedStream err(STDERR_FILENO);
    logger_.Log("hello %d", 42);
    const std::string errText = err.Take();
    const std::string outText = out.Take();
    const std::string line = Stamp() + Quote(Tag() + c.tag + "hello 42");
    if (c.toStandardError) {
      EXPECT_EQ(outText, "");
      // A captured stream is no terminal: no colour codes.
      EXPECT_TRUE(std::regex_match(errText, std::regex(line + "\n"))) << errText;
    } else {
      EXPECT_EQ(errText, "");
      EXPECT_TRUE(std::regex_match(outText, std::regex(line + "\n"))) << outText;
    }
  }
}

// A warning goes to standard error with its tag whatever the level, and
// leaves the level as it was.
TEST_F(MessageLoggerTest, WarningsGoToStandardErrorAtEveryLevel) {
  for (int64_t level : {MessageLogger::kLevelPlain, int64_t{1}, MessageLogger::kLevelError}) {
    SCOPED_TRACE(level);
    logger_.SetLevel(level);
    CapturedStream out(STDOUT_FILENO);
    CapturedStream err(STDERR_FILENO);
    logger_.Warn("refused %s of uid %d", "it", 65534);
    logger_.Log("after");
    const std::string errText = err.Take();
    const std::string outText = out.Take();
    const std::string warning = Stamp() + Quote(Tag() + "WRN: refused it of uid 65534") + "\n";
    const bool error = level == MessageLogger::kLevelError;
    const std::string after = Stamp() + Quote(Tag() + (error ? "ERR: " : "") + "after");
    if (error) {
      // Both lines share standard error here, the warning first. regex_match takes the whole text,
      // so a lost, repeated or extra line fails.
      EXPECT_TRUE(std::regex_match(errText, std::regex(warning + after + "\n"))) << errText;
      EXPECT_EQ(outText, "");
    } else {
      EXPECT_TRUE(std::regex_match(errText, std::regex(warning))) << errText;
      EXPECT_TRUE(std::regex_match(outText, std::regex(after + "\n"))) << outText;
    }
  }
}

// Standard error on a terminal: there warnings and errors come in colour.
TEST_F(MessageLoggerTest, OnATerminalWarningsAndErrorsAreColoured) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  char name[128];
  ASSERT_EQ(0, grantpt(master));
  ASSERT_EQ(0, unlockpt(master));
  ASSERT_EQ(0, ptsname_r(master, name, sizeof name));
  const int terminal = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(terminal, 0);
  struct termios mode;
  ASSERT_EQ(0, tcgetattr(terminal, &mode));
  cfmakeraw(&mode);  // the lines as written, without \r added
  ASSERT_EQ(0, tcsetattr(terminal, TCSANOW, &mode));
  // Text still pending in stdio belongs to the old standard error and must leave before the
  // descriptor is replaced.
  fflush(stderr);
  const int saved = dup(STDERR_FILENO);
  ASSERT_EQ(STDERR_FILENO, dup2(terminal, STDERR_FILENO));
  // No assertion may stand between here and the dup2 that restores the descriptor: an early return
  // would leave standard error on the terminal for later tests.
  logger_.Warn("refused %s", "it");
  logger_.SetLevel(MessageLogger::kLevelError);
  logger_.Log("failed");
  dup2(saved, STDERR_FILENO);
  close(saved);
  std::string text;
  // One read may bring only part of the output, so reading goes on until two line ends have come.
  // The limit of 10 seconds on each poll turns a missing line into a failed match, not a hang.
  while (std::count(text.begin(), text.end(), '\n') < 2) {
    struct pollfd ready = {master, POLLIN, 0};
    char buffer[1024];
    if (poll(&ready, 1, 10000) != 1) break;
    const ssize_t n = read(master, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  close(terminal);
  close(master);
  // The colour comes before the time stamp and is switched off before the line end, for each line
  // anew.
  const std::string colour = "\x1b\\[1;33;41m";
  const std::string off = "\x1b\\[0m\n";
  EXPECT_TRUE(std::regex_match(
      text, std::regex(colour + Stamp() + Quote(Tag() + "WRN: refused it") + off + colour +
                       Stamp() + Quote(Tag() + "ERR: failed") + off)))
      << text;
}

TEST_F(MessageLoggerTest, PlainLineLayout) {
  CapturedStream out(STDOUT_FILENO);
  logger_.Log("%s=%d", "slots", 3);
  const std::string text = out.Take();
  EXPECT_TRUE(std::regex_match(text, std::regex(Stamp() + Quote(Tag()) + "slots=3\n"))) << text;
}

// One capture spans all four calls. The empty format is tried first, while output is still
// enabled; otherwise the switch would hide its effect.
TEST_F(MessageLoggerTest, NothingForAnEmptyFormatOrWhileDisabled) {
  const char* empty = "";
  CapturedStream out(STDOUT_FILENO);
  // The empty format is the case under test, not a literal by design.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
  logger_.Log(empty);
#pragma GCC diagnostic pop
  logger_.SetOutputEnabled(false);
  logger_.Log("muted");
  logger_.Output("muted");
  logger_.LogHex("muted", reinterpret_cast<const unsigned char*>("ab"), 2);
  EXPECT_EQ(out.Take(), "");
}

TEST_F(MessageLoggerTest, LongMessagesAreCutToTheLine) {
  const std::string longText(2000, 'x');
  for (int64_t level : {MessageLogger::kLevelPlain, MessageLogger::kLevelError}) {
    logger_.SetLevel(level);
    CapturedStream out(level == MessageLogger::kLevelError ? STDERR_FILENO : STDOUT_FILENO);
    logger_.Log("%s", longText.c_str());
    const std::string text = out.Take();
    const size_t start = text.find(Tag());
    const size_t end = text.find("x\n");
    ASSERT_NE(start, std::string::npos);
    ASSERT_NE(end, std::string::npos) << text;
    // The index of the last x is end, so end + 1 - start counts from the tag's bracket through
    // that x. The limit covers process tag, level tag and message, but neither time stamp nor line
    // end.
    EXPECT_EQ(end + 1 - start, MessageLogger::kLineLength) << level;
  }
}

TEST_F(MessageLoggerTest, HexLinesFollowTheirTitle) {
  const unsigned char bytes[3] = {0x41, 0x00, 0xFF};
  CapturedStream out(STDOUT_FILENO);
  logger_.LogHex("Block:", bytes, 3);
  const std::string text = out.Take();
  // The hex column is 50 wide: two groups of 8 bytes at 3 characters each, with "- " between them.
  // Three bytes fill 9, which leaves 41 blanks. Unlike Log's lines, these carry no process tag.
  const std::string row = "    41 00 FF " + std::string(39 + 2, ' ') + "    A..";
  EXPECT_TRUE(std::regex_match(text, std::regex(Stamp() + "Block:\n" + Stamp() + Quote(row) + "\n")))
      << text;
}

std::string Row(const std::string& hex, const std::string& chars) {
  return "    " + hex + "    " + chars;
}

TEST(FormatHexDump, RowsAndAlignment) {
  std::vector<unsigned char> bytes(20);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(0x41 + i);
  bytes[1] = 0x7F;
  bytes[2] = 0x80;
  bytes[3] = 0x20;
  bytes[4] = 0x09;
  const std::string whole =
      Row("41 7F 80 20 09 46 47 48 - 49 4A 4B 4C 4D 4E 4F 50 ", "A.. .FGHIJKLMNOP");
  // Only a whole row ends with a line feed: 16 bytes give one, while 20 give a whole row, a line
  // feed and a last row of four without one.
  const struct {
    size_t length;
    std::string dump;
  } cases[] = {
      {0, ""},
      {1, Row("41 " + std::string(45 + 2, ' '), "A")},
      {8, Row("41 7F 80 20 09 46 47 48 " + std::string(24 + 2, ' '), "A.. .FGH")},
      {9, Row("41 7F 80 20 09 46 47 48 - 49 " + std::string(21, ' '), "A.. .FGHI")},
      {16, whole + "\n"},
      {20, whole + "\n" + Row("51 52 53 54 " + std::string(36 + 2, ' '), "QRST")},
  };
  for (const auto& c : cases) {
    std::string dump = FormatHexDump(bytes.data(), c.length);
    EXPECT_EQ(dump, c.dump) << c.length;
    // The character column of the last row starts where a whole row's does.
    if (c.length > 0) {
      std::string rows = dump;
      if (rows.back() == '\n') rows.pop_back();
      const size_t lastRow = rows.rfind('\n') == std::string::npos ? 0 : rows.rfind('\n') + 1;
      const size_t characters = c.length % 16 ? c.length % 16 : 16;
      // For 20 bytes the last row is 62 long; less its 4 characters that leaves 58: indent, hex
      // column and gap.
      EXPECT_EQ(rows.size() - lastRow - characters, 4 + 50 + 4u) << c.length;
    }
  }
  EXPECT_EQ(FormatHexDump(nullptr, 5), "");
}

TEST(MessageLoggerFuncInOut, DepthsAndNames) {
  std::vector<std::unique_ptr<MessageLoggerFuncInOut>> outer;
  // The depth stops at 4: the fifth live object reports 4 again.
  const int64_t expected[] = {1, 2, 3, 4, 4};
  for (int64_t depth : expected) {
    outer.emplace_back(new MessageLoggerFuncInOut("C_Sign", false));
    EXPECT_EQ(outer.back()->Depth(), depth);
  }
  outer.resize(3);
  {
    MessageLoggerFuncInOut nested(nullptr, true);
    EXPECT_EQ(nested.Depth(), 4);
    EXPECT_STREQ(nested.FunctionName(), "Function_Name_Not_Define");
  }
  {
    // The nested object did not count itself.
    MessageLoggerFuncInOut next("", false);
    EXPECT_EQ(next.Depth(), 4);
    EXPECT_STREQ(next.FunctionName(), "Function_Name_Not_Define");
  }
  outer.resize(1);
  MessageLoggerFuncInOut nestedInOne("C_Login", true);
  EXPECT_EQ(nestedInOne.Depth(), 2);
  outer.clear();
  // Back at the start value.
  MessageLoggerFuncInOut first("C_Initialize", false);
  // The object nestedInOne is still alive here; had it been counted, this would be 2.
  EXPECT_EQ(first.Depth(), 1);
  EXPECT_STREQ(first.FunctionName(), "C_Initialize");
}

TEST(MessageLoggerFuncInOut, LongNamesAreCut) {
  // 127 is the longest name kept whole; from 128 on the rest is dropped.
  for (size_t length : {size_t{127}, size_t{128}, size_t{400}}) {
    const std::string name(length, 'n');
    MessageLoggerFuncInOut trace(name.c_str(), true);
    EXPECT_EQ(std::string(trace.FunctionName()), name.substr(0, 127)) << length;
  }
}

}  // namespace
