/*
 * Asks for a PIN or shows a message by running a pinentry program and speaking the line-based
 * Assuan protocol with it over two pipes. Each request uses a session of its own: Start spawns the
 * program and reads its greeting, Command sends one line and reads up to the closing OK or ERR,
 * and the destructor ends the process and reaps it. Commands must follow that order, with the
 * description set before the dialogue is opened. Texts are escaped on the way out and data lines
 * unescaped on the way in; buffers that may hold the PIN are reserved at full size and wiped.
 */
#include "pinentry_client.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "process_notify.h"
#include "spawn_attributes.h"

extern char** environ;

namespace {

// Assuan lines are at most 1000 bytes; a longer one is a broken peer.
constexpr size_t kMaxLine = 1000;
// gpg-error's codes for a cancel by the user (the source is in the upper
// bits).
constexpr unsigned long kErrorCodeMask = 0xFFFF;
constexpr unsigned long kCancelled = 99;
constexpr unsigned long kFullyCancelled = 198;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// One pinentry process, spoken to over two pipes.
class PinentrySession {
 public:
  PinentrySession() = default;
  ~PinentrySession() { End(); }
  PinentrySession(const PinentrySession&) = delete;
  PinentrySession& operator=(const PinentrySession&) = delete;

  // kUnavailable when the program could not be started; kFailed when it
  // did not greet.
  PinentryOutcome Start(const PinentrySettings& settings) {
    int toChild[2], fromChild[2];
    // O_CLOEXEC keeps the pipe ends out of programs that other threads start meanwhile; the dup2
    // actions below give the child its copies without that flag.
    if (pipe2(toChild, O_CLOEXEC) != 0) return PinentryOutcome::kUnavailable;
    if (pipe2(fromChild, O_CLOEXEC) != 0) {
      close(toChild[0]);
      close(toChild[1]);
      return PinentryOutcome::kUnavailable;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], STDOUT_FILENO);
    // The child keeps only standard input, output and error, whatever descriptors the host process
    // has open.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    posix_spawnattr_t attributes;
    InitCleanSpawnAttributes(&attributes);
    std::vector<char> program(settings.program.begin(), settings.program.end());
    program.push_back('\0');
    char* argv[] = {program.data(), nullptr};
    const int rc = posix_spawnp(&pid_, program.data(), &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // The child's ends are closed here so that a read reports end of file once the child is gone;
    // with fromChild[1] still open in this process it would block forever.
    close(toChild[0]);
    close(fromChild[1]);
    if (rc != 0) {
      // A failed spawn leaves the pid unspecified, and End would wait for whatever stood there.
      pid_ = -1;
      close(toChild[1]);
      close(fromChild[0]);
      return PinentryOutcome::kUnavailable;
    }
    to_ = toChild[1];
    from_ = fromChild[0];
    // The greeting has the form of a response, so it is read as one although no command was sent.
    if (!Response(nullptr, nullptr)) return PinentryOutcome::kFailed;
    // Options a pinentry does not know are no reason to give up.
    if (!settings.ttyName.empty()) Command("OPTION ttyname=" + settings.ttyName);
    if (!settings.ttyType.empty()) Command("OPTION ttytype=" + settings.ttyType);
    if (!settings.lcCtype.empty()) Command("OPTION lc-ctype=" + settings.lcCtype);
    return PinentryOutcome::kAnswered;
  }

  // True for OK; *code gets the code of an ERR, *data the data lines.
  bool Command(const std::string& line, std::string* data = nullptr,
               unsigned long* code = nullptr) {
    const std::string sent = line + "\n";
    // A failed or short write gives code 0, which ErrorOutcome turns into kFailed and not into a
    // cancel.
    if (to_ < 0 || WriteWithoutSigpipe(to_, sent.data(), sent.size()) !=
                       static_cast<ssize_t>(sent.size())) {
      if (code != nullptr) *code = 0;
      return false;
    }
    return Response(data, code);
  }

  // Can be called again, since each member is reset once it is dealt with. The pipes are closed
  // before waitpid: BYE and the end of its input tell the program to leave, and waiting first
  // could block both sides.
  void End() {
    if (to_ >= 0) {
      static const char kBye[] = "BYE\n";
      WriteWithoutSigpipe(to_, kBye, sizeof kBye - 1);
      close(to_);
      to_ = -1;
    }
    if (from_ >= 0) close(from_);
    from_ = -1;
    if (pid_ > 0) {
      int status = 0;
      while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
    pid_ = -1;
    explicit_bzero(&line_[0], line_.size());
    line_.clear();
  }

 private:
  // Reads lines up to the OK or ERR that ends the response.
  bool Response(std::string* data, unsigned long* code) {
    // Zero remains when the peer hangs up or sends a malformed line, so only a real ERR can count
    // as a cancel.
    if (code != nullptr) *code = 0;
    for (;;) {
      if (!ReadLine()) return false;
      if (line_ == "OK" || line_.compare(0, 3, "OK ") == 0) return true;
      if (line_.compare(0, 4, "ERR ") == 0) {
        // strtoul stops at the blank before the error's text, so only the number is taken.
        if (code != nullptr) *code = strtoul(line_.c_str() + 4, nullptr, 10);
        return false;
      }
      // The size test counts the whole line with its prefix, an upper bound for what unescaping
      // adds: with room for 1000 and 600 characters held, a line of 401 is refused.
      if (line_.compare(0, 2, "D ") == 0) {
        // The data never grows past its room, so no copy of it is left behind.
        if (data != nullptr &&
            (data->size() + line_.size() > data->capacity() || !AssuanUnescape(line_, data, 2)))
          return false;
      } else if (line_.compare(0, 8, "INQUIRE ") == 0) {
        // Nothing is offered beyond the commands sent.
        static const char kCancel[] = "CAN\n";
        // After the refusal the loop goes on, because the peer still has to finish the response
        // with OK or ERR.
        if (WriteWithoutSigpipe(to_, kCancel, sizeof kCancel - 1) < 0) return false;
      }
      // Status ("S ...") and comment ("# ...") lines say nothing we need.
    }
  }

  bool ReadLine() {
    // The previous line may have carried the PIN, so it is wiped before the buffer is reused.
    explicit_bzero(&line_[0], line_.size());
    line_.clear();
    line_.reserve(kMaxLine + 1);
    for (;;) {
      // Reading byte by byte takes nothing beyond the line feed, so no leftover has to be kept for
      // the next line.
      char c = 0;
      const ssize_t n = read(from_, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      if (c == '\n') return true;
      // A line of exactly 1000 characters passes; the 1001st character makes the read fail.
      if (line_.size() >= kMaxLine) return false;
      line_.push_back(c);
    }
  }

  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string line_;
};

// Only the low 16 bits are compared: 83886179 is 0x5000063, which leaves 0x63, or 99, and so
// counts as a cancel.
PinentryOutcome ErrorOutcome(unsigned long code) {
  const unsigned long reason = code & kErrorCodeMask;
  return reason == kCancelled || reason == kFullyCancelled ? PinentryOutcome::kCancelled
                                                           : PinentryOutcome::kFailed;
}

// An empty variable counts as unset, so the search moves on to the next name; the caller lists
// them in the order of locale precedence.
const char* FirstSet(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* value = getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return nullptr;
}

}  // namespace

PinentrySettings PinentrySettingsFromEnvironment() {
  PinentrySettings settings;
  // Without a terminal on standard input both names stay empty, and Start then sends no option for
  // them.
  if (isatty(STDIN_FILENO)) {
    char name[256];
    if (ttyname_r(STDIN_FILENO, name, sizeof name) == 0) settings.ttyName = name;
    if (const char* type = getenv("TERM")) settings.ttyType = type;
  }
  if (const char* ctype = FirstSet({"LC_ALL", "LC_CTYPE", "LANG"})) settings.lcCtype = ctype;
  return settings;
}

std::string AssuanEscape(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    // A raw line feed would end the command early, and a raw percent sign would be read as an
    // escape: "50%" becomes "50%25".
    if (c == '%' || c == '\r' || c == '\n') {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Appends to the output and starts at the given index, which lets the caller skip a prefix: "D
// 50%25" from 2 adds "50%". On a cut or non-hex escape it returns false and leaves what was
// already appended.
bool AssuanUnescape(const std::string& data, std::string* out, size_t from) {
  for (size_t i = from; i < data.size(); ++i) {
    if (data[i] != '%') {
      out->push_back(data[i]);
      continue;
    }
    if (i + 2 >= data.size()) return false;
    const int high = HexDigit(data[i + 1]);
    const int low = HexDigit(data[i + 2]);
    if (high < 0 || low < 0) return false;
    out->push_back(static_cast<char>(high << 4 | low));
    i += 2;
  }
  return true;
}

PinentryOutcome PinentryGetPin(const PinentrySettings& settings, const std::string& description,
                               const std::string& prompt, const std::string& error,
                               std::string* pin) {
  PinentrySession session;
  const PinentryOutcome started = session.Start(settings);
  if (started != PinentryOutcome::kAnswered) return started;
  if (!session.Command("SETDESC " + AssuanEscape(description)) ||
      !session.Command("SETPROMPT " + AssuanEscape(prompt)) ||
      (!error.empty() && !session.Command("SETERROR " + AssuanEscape(error))))
    return PinentryOutcome::kFailed;
  std::string entered;
  // Response refuses data beyond the string's capacity, so this reservation sets the longest PIN
  // that can be received.
  entered.reserve(kMaxLine);
  unsigned long code = 0;
  const bool answered = session.Command("GETPIN", &entered, &code);
  // An OK without a data line is an empty PIN and still counts as answered.
  if (answered) pin->assign(entered);
  explicit_bzero(&entered[0], entered.size());
  return answered ? PinentryOutcome::kAnswered : ErrorOutcome(code);
}

PinentryOutcome PinentryMessage(const PinentrySettings& settings, const std::string& text) {
  PinentrySession session;
  const PinentryOutcome started = session.Start(settings);
  if (started != PinentryOutcome::kAnswered) return started;
  if (!session.Command("SETDESC " + AssuanEscape(text))) return PinentryOutcome::kFailed;
  unsigned long code = 0;
  // The reply comes only when the user closes the message, so this call blocks until then.
  return session.Command("MESSAGE", nullptr, &code) ? PinentryOutcome::kAnswered
                                                    : ErrorOutcome(code);
}
