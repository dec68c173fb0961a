// A line-based control channel over a UNIX socket, for programs that a test
// does not start itself (a library under test starts them): the test
// listens at a path it hands down through the environment, the program
// connects, and each side sends one line per command or report.
#ifndef VO_TESTSUPPORT_LINE_CHANNEL_H
#define VO_TESTSUPPORT_LINE_CHANNEL_H

#include <string>

class LineChannel {
 public:
  LineChannel() = default;
  explicit LineChannel(int fd) : fd_(fd) {}
  ~LineChannel();
  LineChannel(LineChannel&& other) noexcept;
  LineChannel& operator=(LineChannel&& other) noexcept;
  LineChannel(const LineChannel&) = delete;
  LineChannel& operator=(const LineChannel&) = delete;

  // The program's side.
  static LineChannel Connect(const std::string& path);

  bool IsOpen() const { return fd_ >= 0; }
  // The other side closed its end.
  bool AtEnd() const { return eof_; }
  int Fd() const { return fd_; }
  bool Send(const std::string& line);
  // One line without its line feed; false on time-out or end of input.
  bool ReadLine(std::string* line, int timeoutMs);
  // A line already received, without waiting.
  bool TakeBufferedLine(std::string* line);
  // Send and read the reply; the reply, or "<timeout>".
  std::string Command(const std::string& line, int timeoutMs = 10000);

 private:
  int fd_ = -1;
  bool eof_ = false;
  std::string pending_;
};

// A field that may hold any byte (a path with spaces or line feeds), as
// the last field of a line: a backslash is sent as two, a line feed as a
// backslash and "n", everything else, spaces too, as it is.
std::string EscapeLineField(const std::string& field);
// The field back from the rest of a line, from its first character on.
std::string UnescapeLineField(const std::string& rest);

class LineServer {
 public:
  explicit LineServer(const std::string& path);
  ~LineServer();
  LineServer(const LineServer&) = delete;
  LineServer& operator=(const LineServer&) = delete;

  const std::string& Path() const { return path_; }
  // The next program that connects; false on time-out.
  bool Accept(LineChannel* channel, int timeoutMs);

 private:
  std::string path_;
  int fd_ = -1;
};

#endif
