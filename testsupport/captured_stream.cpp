/*
 * Sends what the process writes to one descriptor into an unlinked temporary file, keeping a
 * duplicate of the old target to put back. Restoring clears that duplicate, so Take() followed by
 * destruction restores once.
 */
#include "captured_stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <vector>

CapturedStream::CapturedStream(int fd) : fd_(fd) {
  const char* base = getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/vo-capture-XXXXXX";
  std::vector<char> path(pattern.begin(), pattern.end());
  path.push_back('\0');
  file_ = mkstemp(path.data());
  if (file_ < 0) throw std::runtime_error("mkstemp failed");
  unlink(path.data());
  // Text still buffered from before would otherwise land in the capture.
  fflush(stdout);
  fflush(stderr);
  saved_ = dup(fd_);
  if (saved_ < 0 || dup2(file_, fd_) < 0) {
    close(file_);
    if (saved_ >= 0) close(saved_);
    throw std::runtime_error("cannot redirect the stream");
  }
}

CapturedStream::~CapturedStream() {
  Restore();
  if (file_ >= 0) close(file_);
}

void CapturedStream::Restore() {
  if (saved_ < 0) return;
  fflush(stdout);
  fflush(stderr);
  dup2(saved_, fd_);
  close(saved_);
  saved_ = -1;
}

std::string CapturedStream::Take() {
  Restore();
  std::string text;
  char buffer[4096];
  ssize_t n;
  // pread with its own offset starts at the beginning, wherever the writes left the file's
  // position.
  off_t offset = 0;
  while ((n = pread(file_, buffer, sizeof buffer, offset)) > 0) {
    text.append(buffer, static_cast<size_t>(n));
    offset += n;
  }
  return text;
}
