#include "message_logger.h"

#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <sstream>

namespace {

long g_callDepth = 0;

const char kErrorColour[] = "\x1b[1;33;41m";
const char kColourOff[] = "\x1b[0m";

std::string TimeStamp() {
  time_t now = time(nullptr);
  struct tm local;
  char stamp[25];
  if (localtime_r(&now, &local) == nullptr ||
      strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S ", &local) == 0)
    return std::string();
  return stamp;
}

void HexColumn(std::ostringstream& out, const unsigned char* row, size_t n) {
  static const char kDigits[] = "0123456789ABCDEF";
  for (size_t i = 0; i < n; ++i) {
    out << kDigits[row[i] >> 4] << kDigits[row[i] & 0x0F] << ' ';
    if (i == 7 && n > 8) out << "- ";
  }
}

void CharColumn(std::ostringstream& out, const unsigned char* row, size_t n) {
  for (size_t i = 0; i < n; ++i) out << (isprint(row[i]) ? static_cast<char>(row[i]) : '.');
}

}  // namespace

MessageLogger::MessageLogger()
    : level_(kLevelPlain), owner_(nullptr), outputEnabled_(true) {}

MessageLogger::~MessageLogger() = default;

MessageLogger& MessageLogger::GetInstance() {
  // Never destroyed: threads may still log while the process exits.
  static MessageLogger& instance = *new MessageLogger;
  return instance;
}

void MessageLogger::SetOwner(const char* name, void* owner) {
  ThreadMutexHolder hold(ownerLock_);
  name_ = name ? name : "";
  owner_ = owner;
}

void MessageLogger::SetLevel(int64_t level) { level_.store(level); }

void MessageLogger::SetOutputEnabled(bool enabled) { outputEnabled_.store(enabled); }

void MessageLogger::Log(const char* format, ...) {
  const int64_t level = level_.load();
  const char* tag = level == kLevelError ? "ERR: " : level == kLevelWarning ? "WRN: " : "";
  va_list args;
  va_start(args, format);
  Write(format, args, tag);
  va_end(args);
}

void MessageLogger::Warn(const char* format, ...) {
  va_list args;
  va_start(args, format);
  Write(format, args, nullptr);
  va_end(args);
}

// tag null: a warning whatever the level.
void MessageLogger::Write(const char* format, va_list args, const char* tag) {
  if (format == nullptr || format[0] == '\0') return;
  // One buffer per call, so threads that log at once never share a line.
  char line[kLineLength + 1];
  int used = snprintf(line, sizeof line, "[%d-%ld] %s", static_cast<int>(getpid()),
                      static_cast<long>(pthread_self()), tag != nullptr ? tag : "WRN: ");
  if (used < 0) return;
  if (static_cast<size_t>(used) < sizeof line)
    vsnprintf(line + used, sizeof line - static_cast<size_t>(used), format, args);
  if (tag == nullptr) {
    Emit(line, true);
  } else {
    Output(line);
  }
}

void MessageLogger::Output(const char* text) {
  const int64_t level = level_.load();
  // Warnings join the errors: both are meant to be seen apart from the
  // ordinary trace.
  Emit(text, level == kLevelError || level == kLevelWarning);
}

void MessageLogger::Emit(const char* text, bool error) {
  if (!outputEnabled_.load()) return;
  FILE* stream = error ? stderr : stdout;
  // Colour only for someone reading a terminal: in a file, a pipe or the
  // journal the codes would only be noise.
  const bool colour = error && isatty(fileno(stream)) == 1;
  std::string line;
  if (colour) line += kErrorColour;
  line += TimeStamp();
  line += text ? text : "";
  if (colour) line += kColourOff;
  line += '\n';
  // One write per line keeps lines of different threads apart.
  fwrite(line.data(), 1, line.size(), stream);
  fflush(stream);
}

void MessageLogger::LogHex(const char* title, const unsigned char* bytes, size_t length) {
  Output(title);
  Output(FormatHexDump(bytes, length).c_str());
}

std::string FormatHexDump(const unsigned char* bytes, size_t length) {
  if (bytes == nullptr) return std::string();
  std::ostringstream out;
  size_t offset = 0;
  for (; length - offset >= 16; offset += 16) {
    out << "    ";
    HexColumn(out, bytes + offset, 16);
    out << "    ";
    CharColumn(out, bytes + offset, 16);
    out << '\n';
  }
  const size_t n = length - offset;
  if (n > 0) {
    out << "    ";
    HexColumn(out, bytes + offset, n);
    // Pad to where the character column of a whole row begins.
    out << std::string(3 * (16 - n) + (n <= 8 ? 2 : 0), ' ');
    out << "    ";
    CharColumn(out, bytes + offset, n);
  }
  return out.str();
}

MessageLoggerFuncInOut::MessageLoggerFuncInOut(const char* functionName, bool nested)
    : depth_(0), nested_(nested) {
  long counter;
  if (!nested_) {
    counter = InterlockedIncrement(&g_callDepth);
  } else {
    ThreadMutexHolder hold(GlobalCounterMutex());
    counter = g_callDepth;
  }
  depth_ = counter + (nested_ ? 1 : 0);
  if (depth_ > kMaxDepth) depth_ = kMaxDepth;
  if (functionName == nullptr || functionName[0] == '\0') functionName = "Function_Name_Not_Define";
  // Longer names are cut to fit the field.
  strncpy(functionName_, functionName, kNameSize - 1);
  functionName_[kNameSize - 1] = '\0';
}

MessageLoggerFuncInOut::~MessageLoggerFuncInOut() {
  if (!nested_) InterlockedDecrement(&g_callDepth);
}
