// OpenSC's pkcs11-tool tests of threads, fork and hot-plug run against the
// test build of the module, each in a namespace, on a bus and with a token
// of its own. The tool reports most failures in its output while its exit
// status stays 0, so the output is what is checked.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ostream>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "ipc_sandbox.h"
#include "peer_process.h"
#include "sim_token_process.h"
#include "token_image.h"

namespace {

constexpr char kLabel[] = "Tool check token";
constexpr char kUserPin[] = "12345678";
constexpr char kPrompt[] = "Please press return to continue, x to exit: ";
constexpr char kWaitCall[] = "Calling C_WaitForSlotEvent: ";
constexpr char kTokenLabelLine[] = "token label        : ";
constexpr char kTokenLine[] = "token label        : Tool check token";
constexpr char kEmptySlot[] = "(empty)";
// pkcs11-tool sleeps 30 s whenever a thread test is still running at its
// clean-up, up to four times.
constexpr int kToolTimeoutMs = 240000;
constexpr int kStepTimeoutMs = 30000;

size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

class OutsideToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    location_ = SimTokenProcess::UniqueLocationId();
    state_ = sandbox_.Directory() + "/tool-token.state";
    ASSERT_TRUE(WriteSimTokenState(state_, FormattedImage(15000, 10000, kLabel)));
    PlugToken();
  }

  void PlugToken() {
    token_.reset(new SimTokenProcess);
    ASSERT_TRUE(token_->Start(SIMTOKEN_PATH, sandbox_, location_, {"--state", state_}));
  }

  std::vector<std::string> Environment() const {
    std::vector<std::string> environment = sandbox_.PeerEnvironment();
    environment.push_back("VO_SIMBUS_DIR=" + SimTokenProcess::BusDirectory(sandbox_));
    environment.push_back("VO_TEST_MONITOR_PAUSE_MS=1000");
    // No dialog window may open from these runs.
    environment.push_back("VO_PANELKIT_WINDOWS=" + sandbox_.Directory() + "/no-window-program");
#ifdef P11_SANITIZER_RUNTIME
    // pkcs11-tool is not built with the sanitizers the module carries; the
    // C++ runtime comes first for the same reason as in the check script.
    environment.push_back(std::string("LD_PRELOAD=") + P11_SANITIZER_RUNTIME + " libstdc++.so.6");
    const char* options = getenv("ASAN_OPTIONS");
    environment.push_back(std::string("ASAN_OPTIONS=") + (options ? options : "") +
                          ":detect_leaks=0");
#endif
    return environment;
  }

  // The tool's errors come with its output, or, when errorsFile is named,
  // go to that file.
  void StartTool(PeerProcess& tool, const std::vector<std::string>& args,
                 const std::string& errorsFile = std::string()) const {
    std::vector<std::string> all = {"--module", P11_TEST_MODULE};
    all.insert(all.end(), args.begin(), args.end());
    if (errorsFile.empty())
      tool.MergeErrorsIntoOutput();
    else
      tool.ErrorsToFile(errorsFile);
    ASSERT_TRUE(tool.Spawn("/usr/bin/pkcs11-tool", all, Environment()));
  }

  // Runs pkcs11-tool to its end: its output, then its errors, and whether
  // it exited with status 0. The two are kept apart while it runs: its
  // output reaches the pipe a buffer at a time, cut anywhere, and an error
  // line written meanwhile would break a line of the output in two.
  std::string Tool(const std::vector<std::string>& args, bool* exitedCleanly) {
    PeerProcess tool;
    const std::string errorsFile = sandbox_.Directory() + "/tool-errors.txt";
    StartTool(tool, args, errorsFile);
    std::string output;
    EXPECT_TRUE(tool.ReadToEnd(&output, kToolTimeoutMs)) << "pkcs11-tool did not end:\n" << output;
    const int status = tool.Wait(kStepTimeoutMs);
    *exitedCleanly = status == 0;
    if (!output.empty() && output.back() != '\n') output += '\n';
    return output + ReadFileText(errorsFile);
  }

  std::string ToolSucceeding(const std::vector<std::string>& args) {
    bool clean = false;
    std::string output = Tool(args, &clean);
    EXPECT_TRUE(clean) << output;
    return output;
  }

  // The key pair that pkcs11-tool's own test signs, verifies and
  // deciphers with.
  void GenerateKeyPair() {
    std::string output = ToolSucceeding({"--login", "--pin", kUserPin, "--keypairgen",
                                         "--key-type", "rsa:1024", "--id", "01", "--label",
                                         "tool-key"});
    ASSERT_TRUE(Has(output, "Private Key Object; RSA")) << output;
  }

  IpcSandbox sandbox_;
  uint32_t location_ = 0;
  std::string state_;
  std::unique_ptr<SimTokenProcess> token_;
};

// pkcs11-tool --test after a key pair: everything passes but the two steps
// that ask for what the module does not offer (random data of length 0 and
// a multi-part signature with CKM_RSA_PKCS), as in the check script.
void ExpectOwnTestPassed(const std::string& output) {
  size_t errorLines = 0;
  for (const std::string& line : Lines(output)) {
    if (!Has(line, "ERR") && !Has(line, "error") && !Has(line, "failed") && !Has(line, "FAIL"))
      continue;
    if (Has(line, "C_GenerateRandom(buf1,0) failed: CKR_ARGUMENTS_BAD") ||
        Has(line, "C_SignUpdate failed: CKR_MECHANISM_INVALID") || line == "2 errors")
      continue;
    ++errorLines;
    ADD_FAILURE() << "unexpected: " << line;
  }
  EXPECT_EQ(0u, errorLines) << output;
  EXPECT_TRUE(Has(output, "\n2 errors")) << output;
  // A step's "OK" may reach the output apart from its name, with other
  // threads' lines in between: it then stands on a line of its own.
  size_t passed = 0;
  for (const std::string& line : Lines(output)) {
    const size_t first = line.find_first_not_of(" \t");
    if (Has(line, ": OK") || (first != std::string::npos && line.compare(first, std::string::npos, "OK") == 0))
      ++passed;
  }
  EXPECT_EQ(14u, passed) << output;
}

// One --test-threads specification per thread (two-letter steps joined by
// ':': IN C_Initialize(NULL), IL C_Initialize with CKF_OS_LOCKING_OK, GI
// C_GetInfo, SL C_GetSlotList, T0 C_GetTokenInfo of the first listed slot).
struct ThreadCase {
  const char* name;
  std::vector<std::string> threads;
  std::vector<std::string> mainArgs;  // besides the thread specifications
  int tokenInfos;                     // T0 steps in all threads
};

void PrintTo(const ThreadCase& c, std::ostream* out) { *out << c.name; }

class ToolThreadsTest : public OutsideToolTest, public ::testing::WithParamInterface<ThreadCase> {};

TEST_P(ToolThreadsTest, EveryThreadEndsWithCkrOkAndTheMainThreadStillWorks) {
  const ThreadCase& c = GetParam();
  const bool ownTest =
      std::find(c.mainArgs.begin(), c.mainArgs.end(), "--test") != c.mainArgs.end();
  if (ownTest) GenerateKeyPair();
  std::vector<std::string> args = c.mainArgs;
  for (const std::string& spec : c.threads) {
    args.push_back("--test-threads");
    args.push_back(spec);
  }
  const std::string output = ToolSucceeding(args);
  EXPECT_TRUE(Has(output, "test_threads all threads have ended with CKR_OK")) << output;
  EXPECT_FALSE(Has(output, "Unknown test")) << output;
  for (size_t i = 0; i < c.threads.size(); ++i)
    EXPECT_TRUE(Has(output, "Test thread " + std::to_string(i) + " returning rv = 0")) << output;
  // Every C_GetTokenInfo of the threads found the token, and so did the
  // main thread's listing when it made one. The tool converts the texts of
  // a token's information in one static buffer, so a label printed while
  // another thread converts may read as that thread's text: the lines are
  // counted, their texts are not compared.
  const bool listing = std::find(c.mainArgs.begin(), c.mainArgs.end(), "-L") != c.mainArgs.end();
  EXPECT_EQ(static_cast<size_t>(c.tokenInfos) + (listing ? 1 : 0),
            Count(output, kTokenLabelLine))
      << output;
  EXPECT_FALSE(Has(output, "slot not available")) << output;
  if (ownTest) ExpectOwnTestPassed(output);
}

const std::string kQueries = "GI:SL:T0:SL:T0:GI:SL:T0";

INSTANTIATE_TEST_SUITE_P(
    Variants, ToolThreadsTest,
    ::testing::Values(
        // Eight threads initialise without locking while the main thread
        // does the same, then list and read the token side by side.
        ThreadCase{"WithoutOsLocking",
                   std::vector<std::string>(8, "IN:" + kQueries),
                   {"-L"},
                   24},
        ThreadCase{"WithOsLocking",
                   std::vector<std::string>(8, "IL:" + kQueries),
                   {"--use-locking", "-L"},
                   24},
        // Threads that initialise in both ways, threads that call
        // C_Initialize again (with the other flag, or after their queries;
        // every thread initialises first, as only that is sure to find the
        // library started), and the main thread's own test afterwards.
        ThreadCase{"MixedThenOwnTest",
                   {"IN:" + kQueries, "IL:" + kQueries, "IL:IN:" + kQueries, "IN:IL:" + kQueries,
                    "IN:SL:T0:IN:GI:SL:T0"},
                   {"--use-locking", "--login", "--pin", kUserPin, "--test"},
                   14}),
    [](const ::testing::TestParamInfo<ThreadCase>& info) { return std::string(info.param.name); });

// A child forked after C_Initialize starts the module anew with its own
// C_Initialize; the parent then logs in and runs its own test on the same
// token, its state untouched by the child.
TEST_F(OutsideToolTest, ForkedChildInitialisesItsOwnModuleAndTheParentCarriesOn) {
  GenerateKeyPair();
  const std::string output =
      ToolSucceeding({"--test-fork", "--login", "--pin", kUserPin, "--test"});
  EXPECT_TRUE(Has(output, "*** Calling C_Initialize in forked child process ***")) << output;
  EXPECT_FALSE(Has(output, "error:")) << output;
  EXPECT_FALSE(Has(output, "Aborting")) << output;
  ExpectOwnTestPassed(output);
}

// A listing that found the token present in C_GetSlotInfo while it was
// being pulled out, and gone by the C_GetTokenInfo that followed.
constexpr char kRemovedBetweenCalls[] = "C_GetTokenInfo() failed: rv = CKR_TOKEN_NOT_PRESENT";

void ExpectNoFailureBut(const std::string& output, const std::string& allowed) {
  for (const std::string& line : Lines(output))
    EXPECT_TRUE(!Has(line, "failed") || Has(line, allowed)) << line << "\nin:\n" << output;
}

// Drives the interactive hot-plug test: one return per round, each round
// listing the slots (first after C_GetSlotList alone, then after
// C_WaitForSlotEvent).
class HotplugDriver {
 public:
  explicit HotplugDriver(PeerProcess& tool) : tool_(tool) {}

  // Output up to the next prompt, after a return unless first.
  std::string Round(bool pressReturn = true) {
    if (pressReturn) {
      EXPECT_TRUE(tool_.Send(""));
    }
    std::string output;
    EXPECT_TRUE(tool_.ReadUntil(kPrompt, &output, kStepTimeoutMs))
        << "no prompt from pkcs11-tool:\n" << output;
    log_ += output;
    return output;
  }

  // Rounds until a listing shows the token present or absent; answers how
  // many it took, or 0 when the state did not come within the bound.
  // With waits, every round must return from C_WaitForSlotEvent with an
  // event of the token's slot: a round whose wait never returns (a lost
  // event) fails on the prompt's time-out. Without, the rounds go on until
  // the module has noticed the change by itself, for at most 30 s.
  int RoundsUntil(bool present, bool withWait, int bound) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kStepTimeoutMs);
    for (int round = 1; withWait ? round <= bound : std::chrono::steady_clock::now() < deadline;
         ++round) {
      if (!withWait && round > 1) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      const std::string output = Round();
      if (withWait) {
        EXPECT_TRUE(Has(output, kWaitCall)) << output;
        EXPECT_TRUE(Has(output, "event on slot 0x1\n")) << output;
        ExpectNoFailureBut(output, kRemovedBetweenCalls);
      }
      if (present ? Has(output, kTokenLine) : Has(output, kEmptySlot)) return round;
    }
    return 0;
  }

  // Starts a wait: the tool is blocked in C_WaitForSlotEvent or has
  // returned from it with an event still held from before.
  void EnterWait() {
    EXPECT_TRUE(tool_.Send(""));
    std::string output;
    EXPECT_TRUE(tool_.ReadUntil(kWaitCall, &output, kStepTimeoutMs)) << output;
    log_ += output;
    pendingWait_ = true;
  }

  // The rest of a round begun by EnterWait, then rounds until the state.
  int WaitedRoundsUntil(bool present, int bound) {
    EXPECT_TRUE(pendingWait_);
    pendingWait_ = false;
    std::string output;
    EXPECT_TRUE(tool_.ReadUntil(kPrompt, &output, kStepTimeoutMs))
        << "C_WaitForSlotEvent did not return:\n" << output;
    log_ += output;
    EXPECT_TRUE(Has(output, "event on slot 0x1\n")) << output;
    if (present ? Has(output, kTokenLine) : Has(output, kEmptySlot)) return 1;
    const int more = RoundsUntil(present, true, bound - 1);
    return more == 0 ? 0 : more + 1;
  }

  const std::string& Log() const { return log_; }

 private:
  PeerProcess& tool_;
  std::string log_;
  bool pendingWait_ = false;
};

// The simulated token is pulled out and plugged in again, by its control
// line and by ending its program and starting it anew, while pkcs11-tool
// lists the slots and then waits for slot events.
TEST_F(OutsideToolTest, HotplugSeesEveryPullAndPlugByListingAndByWaiting) {
  PeerProcess tool;
  StartTool(tool, {"--test-hotplug"});
  HotplugDriver driver(tool);
  EXPECT_TRUE(Has(driver.Round(false), "Testing card detection using C_GetSlotList()"));
  EXPECT_EQ(1, driver.RoundsUntil(true, false, 1)) << driver.Log();

  // Listing alone: the module learns of the change by itself.
  ASSERT_EQ("ok", token_->Control("unplug"));
  EXPECT_NE(0, driver.RoundsUntil(false, false, 0)) << driver.Log();
  ASSERT_EQ("ok", token_->Control("plug"));
  EXPECT_NE(0, driver.RoundsUntil(true, false, 0)) << driver.Log();

  EXPECT_TRUE(tool.Send("x"));
  std::string output;
  ASSERT_TRUE(tool.ReadUntil(kPrompt, &output, kStepTimeoutMs)) << output;
  EXPECT_TRUE(Has(output, "Testing card detection using C_WaitForSlotEvent()")) << output;

  // The pull and plug above are one event still held for the slot, so the
  // first wait may return with it at once. The module coalesces the events
  // of a slot until the next wait, so one may stay held after any round
  // whose listing already showed the change; the next change then shows in
  // the second round at the latest.
  driver.EnterWait();
  ASSERT_TRUE(token_->Stop());
  EXPECT_NE(0, driver.WaitedRoundsUntil(false, 2)) << driver.Log();
  driver.EnterWait();
  PlugToken();
  EXPECT_NE(0, driver.WaitedRoundsUntil(true, 2)) << driver.Log();
  for (int cycle = 0; cycle < 2; ++cycle) {
    driver.EnterWait();
    ASSERT_EQ("ok", token_->Control("unplug"));
    EXPECT_NE(0, driver.WaitedRoundsUntil(false, 2)) << driver.Log();
    driver.EnterWait();
    ASSERT_EQ("ok", token_->Control("plug"));
    EXPECT_NE(0, driver.WaitedRoundsUntil(true, 2)) << driver.Log();
  }

  EXPECT_TRUE(tool.Send("x"));
  std::string rest;
  EXPECT_TRUE(tool.ReadToEnd(&rest, kStepTimeoutMs)) << rest;
  EXPECT_EQ(0, tool.Wait(kStepTimeoutMs)) << driver.Log() << rest;
  ExpectNoFailureBut(driver.Log() + rest, kRemovedBetweenCalls);
}

// The first five bytes of every UPDATE BINARY the token read since the
// journal was last taken.
std::vector<std::string> TokenWrites(SimTokenProcess& token) {
  std::vector<std::string> writes;
  const std::string journal = token.Control("journal");
  size_t start = journal.find(' ');
  while (start != std::string::npos) {
    const size_t end = journal.find(' ', start + 1);
    const std::string entry =
        journal.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
    if (entry.compare(2, 2, "d6") == 0) writes.push_back(entry);
    start = end;
  }
  return writes;
}

// A pair the tool makes on the token is cut off once the first of its
// directory entries went in: the public key is named, its private key and
// key container are not. The tool's listing and its search of the public
// objects, not logged in, write nothing to the token; its next search
// logged in frees the public key, and a new pair is made whole.
TEST_F(OutsideToolTest, AListingNotLoggedInWritesNothingToATokenCutInAPair) {
  // Undisturbed, the pair's first entry (public entry 0, at offset 114 of
  // the header file) is the write after the header's.
  TokenWrites(*token_);
  GenerateKeyPair();
  const std::vector<std::string> writes = TokenWrites(*token_);
  size_t firstEntry = 0;
  while (firstEntry < writes.size() && writes[firstEntry].compare(4, 4, "0072") != 0) ++firstEntry;
  ASSERT_LT(firstEntry + 1, writes.size());

  ASSERT_TRUE(token_->Stop());
  ASSERT_TRUE(WriteSimTokenState(state_, FormattedImage(15000, 10000, kLabel)));
  PlugToken();
  ASSERT_EQ("ok", token_->Control("fault unplug-at-write " + std::to_string(firstEntry + 2)));
  bool clean = false;
  Tool({"--login", "--pin", kUserPin, "--keypairgen", "--key-type", "rsa:1024", "--id", "02",
        "--label", "cut-key"},
       &clean);
  ASSERT_EQ("ok", token_->Control("fault clear"));
  ASSERT_EQ("ok", token_->Control("plug"));
  TokenImage cut;
  ASSERT_TRUE(ReadSimTokenState(state_, &cut));
  ASSERT_NE(Bytes(7, 0), PairNoteBytes(cut));
  ASSERT_EQ(1u, RecordsByHandle(cut, true).size());
  ASSERT_TRUE(RecordsByHandle(cut, false).empty());

  TokenWrites(*token_);
  ToolSucceeding({"-L"});
  const std::string objects = ToolSucceeding({"-O"});
  EXPECT_TRUE(Has(objects, "Public Key Object; RSA 1024 bits")) << objects;
  EXPECT_EQ(std::vector<std::string>(), TokenWrites(*token_));
  TokenImage read;
  ASSERT_TRUE(ReadSimTokenState(state_, &read));
  EXPECT_TRUE(SameFiles(cut, read));

  const std::string loggedIn = ToolSucceeding({"--login", "--pin", kUserPin, "-O"});
  EXPECT_FALSE(Has(loggedIn, "Key Object")) << loggedIn;
  EXPECT_FALSE(TokenWrites(*token_).empty());
  TokenImage settled;
  ASSERT_TRUE(ReadSimTokenState(state_, &settled));
  EXPECT_EQ(Bytes(7, 0), PairNoteBytes(settled));
  EXPECT_TRUE(RecordsByHandle(settled, true).empty());
  GenerateKeyPair();
}

}  // namespace
