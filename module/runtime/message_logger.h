// Diagnostic logger of the runtime: time-stamped lines tagged with the
// process and thread, errors and warnings on standard error (inside a
// colour escape when that is a terminal), everything else on standard
// output; and a scoped marker that tracks how deeply traced functions are
// nested.
#ifndef VO_RUNTIME_MESSAGE_LOGGER_H
#define VO_RUNTIME_MESSAGE_LOGGER_H

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

#include "thread_mutex.h"

class MessageLogger {
 public:
  static constexpr int64_t kLevelError = 256;
  static constexpr int64_t kLevelWarning = 16;
  // Any other level writes plain lines; this one is the starting level.
  static constexpr int64_t kLevelPlain = 4096;
  // A line holds at most this many characters; longer messages are cut.
  static constexpr size_t kLineLength = 511;

  static MessageLogger& GetInstance();
  virtual ~MessageLogger();
  MessageLogger(const MessageLogger&) = delete;
  MessageLogger& operator=(const MessageLogger&) = delete;

  void SetOwner(const char* name, void* owner);
  void SetLevel(int64_t level);
  void SetOutputEnabled(bool enabled);

  // One line: "[pid-thread] ", "ERR: " or "WRN: " by level, the message.
  void Log(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // One warning line ("WRN: "), whatever the level: on standard error.
  void Warn(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Time stamp, text and a line feed to the stream the level selects.
  void Output(const char* text);
  void LogHex(const char* title, const unsigned char* bytes, size_t length);

 private:
  MessageLogger();
  void Write(const char* format, va_list args, const char* tag);
  void Emit(const char* text, bool error);

  std::atomic<int64_t> level_;
  ThreadMutex ownerLock_;
  std::string name_;
  void* owner_;
  std::atomic<bool> outputEnabled_;
};

// Rows of 16 bytes: hexadecimal digits (with "- " after the eighth byte),
// then the bytes as characters ('.' where not printable). The last, short
// row is padded so its characters line up; it has no line feed.
std::string FormatHexDump(const unsigned char* bytes, size_t length);

// Counts the nesting of traced functions in one process-wide counter.
class MessageLoggerFuncInOut {
 public:
  static constexpr size_t kNameSize = 128;
  static constexpr int64_t kMaxDepth = 4;

  // A nested marker does not count itself; names longer than kNameSize - 1
  // characters are cut.
  MessageLoggerFuncInOut(const char* functionName, bool nested);
  virtual ~MessageLoggerFuncInOut();
  MessageLoggerFuncInOut(const MessageLoggerFuncInOut&) = delete;
  MessageLoggerFuncInOut& operator=(const MessageLoggerFuncInOut&) = delete;

  int64_t Depth() const { return depth_; }
  const char* FunctionName() const { return functionName_; }

 private:
  int64_t depth_;
  char functionName_[kNameSize];
  bool nested_;
};

#endif
