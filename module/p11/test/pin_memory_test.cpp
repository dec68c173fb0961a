// No PIN stays in memory once it is no longer needed: an application logs in
// through the real verify window (offscreen, typed as a user would, a wrong
// PIN first), and then the memory a core dump of the application and of the
// window program would hold is searched for both PINs, in UTF-8 and in
// UTF-16; after the logout and the window's end, all of their memory.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "driven_windows_fixture.h"
#include "hex_text.h"

namespace {

constexpr int kWaitMs = 30000;
// Texts no library holds of its own (a digit run like 12345678 is in many
// of their tables).
const char kWrongPin[] = "5m8v1z4r";
const char kRightPin[] = "7q3x9k2w";

// What a test looks for: a text in UTF-8 and in UTF-16 (little-endian).
std::vector<std::string> Encodings(const std::string& text) {
  std::string wide;
  for (char character : text) {
    wide += character;
    wide += '\0';
  }
  return {text, wide};
}

// Where in the process's memory one of the needles lies: "needle-index at
// mapping", one entry per find. dumpOnly: only the mappings a core dump
// takes (readable, not marked do-not-dump).
std::vector<std::string> FindInMemory(pid_t pid, const std::vector<std::string>& needles,
                                      bool dumpOnly) {
  std::vector<std::string> found;
  std::ifstream maps("/proc/" + std::to_string(pid) + "/smaps");
  const int memory = open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY);
  if (!maps || memory < 0) {
    found.push_back("cannot read the memory of " + std::to_string(pid));
    if (memory >= 0) close(memory);
    return found;
  }
  struct Mapping {
    unsigned long start = 0, end = 0;
    bool readable = false;
    std::string name;
    bool dontDump = false;
  };
  std::vector<Mapping> mappings;
  std::string line;
  while (std::getline(maps, line)) {
    if (line.compare(0, 8, "VmFlags:") == 0) {
      if (!mappings.empty()) mappings.back().dontDump = line.find(" dd") != std::string::npos;
      continue;
    }
    unsigned long start = 0, end = 0;
    char perms[8] = {};
    if (sscanf(line.c_str(), "%lx-%lx %7s", &start, &end, perms) != 3) continue;
    Mapping mapping;
    mapping.start = start;
    mapping.end = end;
    mapping.readable = perms[0] == 'r';
    const size_t slash = line.find_first_of("/[");
    mapping.name = slash != std::string::npos ? line.substr(slash) : "[anonymous]";
    mappings.push_back(mapping);
  }
  std::vector<char> chunk;
  for (const Mapping& mapping : mappings) {
    if (!mapping.readable || (dumpOnly && mapping.dontDump) || mapping.name == "[vvar]" ||
        mapping.name == "[vsyscall]")
      continue;
    // Overlapping reads, so that a needle across a chunk's end is seen.
    constexpr size_t kChunk = 1 << 20, kOverlap = 64;
    for (unsigned long at = mapping.start; at < mapping.end;) {
      const size_t want = std::min<unsigned long>(kChunk, mapping.end - at);
      chunk.resize(want);
      const ssize_t got = pread(memory, chunk.data(), want, static_cast<off_t>(at));
      if (got <= 0) break;
      for (size_t i = 0; i < needles.size(); ++i) {
        const char* data = chunk.data();
        size_t left = static_cast<size_t>(got);
        while (const void* hit = memmem(data, left, needles[i].data(), needles[i].size())) {
          found.push_back(std::to_string(i) + " at " + mapping.name);
          const size_t skip = static_cast<const char*>(hit) - data + 1;
          data += skip;
          left -= skip;
        }
      }
      if (static_cast<size_t>(got) < want || at + want >= mapping.end) break;
      at += want - kOverlap;
    }
  }
  close(memory);
  return found;
}

// Each character's byte XOR 0x5A, in hexadecimal: how the driver takes a
// text it must not hold whole.
std::string Masked(const std::string& text) {
  static const char kDigits[] = "0123456789abcdef";
  std::string masked;
  for (char character : text) {
    const unsigned char byte = static_cast<unsigned char>(character) ^ 0x5A;
    masked += kDigits[byte >> 4];
    masked += kDigits[byte & 15];
  }
  return masked;
}

class PinMemoryTest : public DrivenWindowsTest {
 protected:
  // A formatted token whose user PIN is that one, plugged in.
  void PlugTokenWithPin(const std::string& pin) {
    tokens_.emplace_back(new SimTokenProcess);
    SimTokenProcess& token = *tokens_.back();
    const uint32_t location = SimTokenProcess::UniqueLocationId();
    const std::string state =
        sandbox_.Directory() + "/token-" + std::to_string(location) + ".state";
    ASSERT_TRUE(WriteSimTokenState(state, FormattedImage()));
    std::string text = ReadFileText(state);
    const std::string formatted = "user-pin " + HexText("12345678");
    const size_t at = text.find(formatted);
    ASSERT_NE(std::string::npos, at);
    text.replace(at, formatted.size(), "user-pin " + HexText(pin));
    std::ofstream(state, std::ios::trunc) << text;
    ASSERT_TRUE(token.Start(SIMTOKEN_PATH, sandbox_, location, {"--state", state}));
  }
  static pid_t PidOf(const std::string& reply) {
    return reply.compare(0, 3, "ok ") == 0 ? static_cast<pid_t>(std::stol(reply.substr(3))) : 0;
  }
  // Both PINs in both encodings.
  static std::vector<std::string> Needles() {
    std::vector<std::string> needles = Encodings(kWrongPin);
    for (const std::string& each : Encodings(kRightPin)) needles.push_back(each);
    return needles;
  }
  static std::string Joined(const std::vector<std::string>& finds) {
    std::string all;
    for (const std::string& each : finds) all += each + "; ";
    return all;
  }
};

TEST_F(PinMemoryTest, NoPinIsLeftInTheApplicationOrTheWindowProgramAfterTheDialog) {
  if (geteuid() != 0) GTEST_SKIP() << "reading another process's memory needs root";
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer reserves terabytes of memory that reading it all would
  // map in; the application then no longer ends in time. The plain build
  // searches.
  GTEST_SKIP() << "AddressSanitizer: its reserved memory is too large to search";
#endif
  PlugTokenWithPin(kRightPin);
  PeerProcess& client = Client();
  const std::string rw = std::to_string(Open(client, TokenSlot(client), true));
  ASSERT_TRUE(client.Send("login " + rw + " 1 null"));
  ASSERT_TRUE(server_.Accept(&driver_, kWaitMs));
  ASSERT_TRUE(Shows("windows", "verify"));
  EXPECT_EQ("ok", Ask("type-masked verify user " + Masked(kWrongPin)));
  ASSERT_TRUE(Shows("state verify", "ok=1"));
  EXPECT_EQ("ok", Ask("click verify ok"));
  ASSERT_TRUE(Shows("alert", "on=verify"));
  EXPECT_EQ("ok", Ask("alert-ok"));
  ASSERT_TRUE(Shows("state verify", "user=0"));
  EXPECT_EQ("ok", Ask("type-masked verify user " + Masked(kRightPin)));
  ASSERT_TRUE(Shows("state verify", "ok=1"));
  EXPECT_EQ("ok", Ask("click verify ok"));
  std::string reply;
  ASSERT_TRUE(client.ReadLine(&reply, kWaitMs));
  ASSERT_EQ(Rv(CKR_OK), reply);
  ASSERT_TRUE(Shows("windows", "verify", false));

  const pid_t application = PidOf(client.Command("pid"));
  const pid_t windows = PidOf(Ask("pid"));
  ASSERT_NE(0, application);
  ASSERT_NE(0, windows);
  // Logged in: the module still keeps the PIN, but out of a dump's reach.
  EXPECT_EQ("", Joined(FindInMemory(application, Needles(), true))) << "application, logged in";
  EXPECT_EQ("", Joined(FindInMemory(windows, Needles(), false))) << "window program";

  ASSERT_EQ(Rv(CKR_OK), client.Command("logout " + rw));
  EXPECT_EQ("", Joined(FindInMemory(application, Needles(), false))) << "application, logged out";
}

}  // namespace
