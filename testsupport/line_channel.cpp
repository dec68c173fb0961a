/*
 * Carries lines over a UNIX stream socket: a LineServer binds a path and accepts, a LineChannel
 * connects to it or wraps an accepted descriptor. Received bytes gather in pending_, since one
 * recv may bring part of a line or several; ReadLine() and TakeBufferedLine() cut lines off its
 * front. Socket failures show as a closed channel, false or "<timeout>", not as exceptions.
 */
#include "line_channel.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

namespace {

// The monotonic clock keeps deadlines right when the wall clock is set.
long long NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

bool Address(const std::string& path, sockaddr_un* address) {
  memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  // The path must leave room for its terminating null: where sun_path has 108 bytes, 107
  // characters fit and 108 are refused.
  if (path.size() >= sizeof address->sun_path) return false;
  memcpy(address->sun_path, path.c_str(), path.size() + 1);
  return true;
}

}  // namespace

LineChannel::~LineChannel() {
  if (fd_ >= 0) close(fd_);
}

LineChannel::LineChannel(LineChannel&& other) noexcept
    : fd_(other.fd_), eof_(other.eof_), pending_(std::move(other.pending_)) {
  // The descriptor has one owner; without this the emptied channel's destructor would close it
  // too.
  other.fd_ = -1;
}

LineChannel& LineChannel::operator=(LineChannel&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = other.fd_;
    eof_ = other.eof_;
    pending_ = std::move(other.pending_);
    other.fd_ = -1;
  }
  return *this;
}

LineChannel LineChannel::Connect(const std::string& path) {
  sockaddr_un address;
  if (!Address(path, &address)) return LineChannel();
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return LineChannel();
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return LineChannel();
  }
  return LineChannel(fd);
}

bool LineChannel::Send(const std::string& line) {
  if (fd_ < 0) return false;
  const std::string framed = line + "\n";
  size_t sent = 0;
  while (sent < framed.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error here instead of a SIGPIPE, which
    // by default ends the process. A short send goes on from where it stopped.
    const ssize_t n = send(fd_, framed.data() + sent, framed.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

bool LineChannel::TakeBufferedLine(std::string* line) {
  const size_t end = pending_.find('\n');
  if (end == std::string::npos) return false;
  *line = pending_.substr(0, end);
  pending_.erase(0, end + 1);
  return true;
}

bool LineChannel::ReadLine(std::string* line, int timeoutMs) {
  const long long deadline = NowMs() + timeoutMs;
  for (;;) {
    // Buffered lines come first, so those received before the peer closed can still be read; a
    // partial line stays for the next call.
    if (TakeBufferedLine(line)) return true;
    if (fd_ < 0) return false;
    const long long left = deadline - NowMs();
    if (left < 0) return false;
    pollfd watch{fd_, POLLIN, 0};
    const int ready = poll(&watch, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char buffer[4096];
    const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) eof_ = true;
    if (n <= 0) return false;
    pending_.append(buffer, static_cast<size_t>(n));
  }
}

std::string LineChannel::Command(const std::string& line, int timeoutMs) {
  std::string reply;
  if (!Send(line) || !ReadLine(&reply, timeoutMs)) return "<timeout>";
  return reply;
}

std::string EscapeLineField(const std::string& field) {
  std::string escaped;
  for (char character : field) {
    if (character == '\\')
      escaped += "\\\\";
    else if (character == '\n')
      escaped += "\\n";
    else
      escaped += character;
  }
  return escaped;
}

std::string UnescapeLineField(const std::string& rest) {
  std::string field;
  for (size_t at = 0; at < rest.size(); ++at) {
    // Reading from the left takes a backslash together with the character after it: two
    // backslashes and an n give a backslash and an n, not a line feed. A lone backslash at the end
    // stays.
    if (rest[at] == '\\' && at + 1 < rest.size()) {
      ++at;
      field += rest[at] == 'n' ? '\n' : rest[at];
    } else {
      field += rest[at];
    }
  }
  return field;
}

LineServer::LineServer(const std::string& path) : path_(path) {
  sockaddr_un address;
  if (!Address(path, &address)) return;
  fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  // bind fails when the path exists, so a socket file left by an earlier run has to go first.
  unlink(path.c_str());
  if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd_, 4) != 0) {
    close(fd_);
    fd_ = -1;
  }
}

LineServer::~LineServer() {
  if (fd_ >= 0) {
    close(fd_);
    unlink(path_.c_str());
  }
}

bool LineServer::Accept(LineChannel* channel, int timeoutMs) {
  if (fd_ < 0) return false;
  pollfd watch{fd_, POLLIN, 0};
  int ready;
  do {
    ready = poll(&watch, 1, timeoutMs);
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return false;
  const int fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return false;
  *channel = LineChannel(fd);
  return true;
}
