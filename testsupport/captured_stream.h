// Captures what the process writes to one of its standard streams (by file
// descriptor, so printf, iostreams and fwrite are all caught) until Take().
#ifndef VO_TESTSUPPORT_CAPTURED_STREAM_H
#define VO_TESTSUPPORT_CAPTURED_STREAM_H

#include <string>

class CapturedStream {
 public:
  explicit CapturedStream(int fd);  // STDOUT_FILENO or STDERR_FILENO
  ~CapturedStream();                // restores the stream if Take() was not called
  CapturedStream(const CapturedStream&) = delete;
  CapturedStream& operator=(const CapturedStream&) = delete;

  // Restores the stream and answers everything written since construction.
  std::string Take();

 private:
  void Restore();

  int fd_;
  int saved_ = -1;
  int file_ = -1;
};

#endif
