/*
 * Finds the directory of the simulated bus, judges whether it may be used, and carries frames over
 * the sockets in it. A host takes the path from SimBusDirectory, has IsTrustedSimBusDirectory
 * check it, maps socket names to location ids and back, then connects, sends an encoded request
 * with WriteAllBytes and waits in ReadSimReply. A token gathers incoming bytes in a buffer and
 * takes requests off its front with DecodeSimRequest. Shared between calls are the directory
 * override, under its mutex, and the record of refusals already logged, kept through IsNewRefusal
 * and ForgetRefusal.
 */
#include "sim_wire.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "byte_helpers.h"
#include "ipc_names.h"
#include "message_logger.h"
#include "usb_bus_test_seams.h"

namespace {

// Guards g_directoryOverride, which a test may change while a watcher's thread reads it.
std::mutex g_directoryMutex;
// Never destroyed: the monitor thread may still look for tokens while the
// process exits.
std::string& g_directoryOverride = *new std::string;

// The monotonic clock keeps deadlines right when the system time is set during a wait.
long long NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// Zeroes the whole header, so the encoders need to store only the fields in use and the reserved
// bytes go out as zero.
void PutHeader(std::vector<unsigned char>* out, size_t size) { out->assign(size, 0); }

}  // namespace

void SetSimBusDirectoryForTests(const std::string& directory) {
  std::lock_guard<std::mutex> hold(g_directoryMutex);
  g_directoryOverride = directory;
}

std::string SimBusDirectory() {
  {
    std::lock_guard<std::mutex> hold(g_directoryMutex);
    if (!g_directoryOverride.empty()) return g_directoryOverride;
  }
  const char* fromEnvironment = getenv(kSimBusDirectoryVariable);
  if (fromEnvironment != nullptr && *fromEnvironment != '\0') return fromEnvironment;
  const std::string own = UserIpcDirectory();
  // No slash is added here, so the user's directory has to come with one at its end. An empty one
  // stays empty instead of turning into a relative name.
  return own.empty() ? std::string() : own + kSimBusDefaultName;
}

namespace {

// Why the path is no bus directory of this user's and what the user can do
// about it, as one line for the log; empty when it is one.
std::string BusDirectoryRefusal(const std::string& path) {
  if (IsPrivateDirectory(path)) return std::string();
  if (path.empty())
    return "refused simulated bus directory: none is named; set " +
           std::string(kSimBusDirectoryVariable) + " to a directory made with mkdir -m 700";
  if (path[0] != '/') {
    // Each program would look for it in its own working directory.
    std::string remedy = "name it by its absolute path";
    char here[4096];
    // In the root directory getcwd gives "/" alone, so no second slash is added: "/" and "bus"
    // make "/bus", "/home" and "bus" make "/home/bus". When getcwd fails, the advice goes without
    // an example.
    if (getcwd(here, sizeof here) != nullptr)
      remedy += std::string(", such as ") + here + (here[1] == '\0' ? "" : "/") + path;
    return "refused simulated bus directory " + path +
           ": a relative path, which each program would take from its own working directory; " +
           remedy;
  }
  const std::string refused = "refused simulated bus directory that is not this user's alone " + path;
  struct stat info;
  // lstat does not follow a link at the end of the path, so a link is judged as a link and not as
  // its target.
  if (lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT)
      return "no simulated bus directory " + path +
             " (not made yet, or removed), so no token is there; it is watched until it is "
             "made: a simulated token started with --bus " + path +
             " makes it, as mkdir -p -m 700 " + path + " does";
    // A directory on the way that this user may not enter, for one.
    return refused + ": " + strerror(errno) +
           "; name a directory that this user can reach, made with mkdir -m 700";
  }
  // Something else than a directory is refused for what it is.
  if (S_ISLNK(info.st_mode))
    return "refused simulated bus directory " + path + ": " + DescribePath(path) +
           ", not a directory; name the directory itself, not a link to it";
  if (!S_ISDIR(info.st_mode))
    return "refused simulated bus directory " + path + ": " + DescribePath(path) +
           ", not a directory; name a directory, made with mkdir -m 700";
  std::string remedy;
  // The owner is looked at before the mode, since chmod is no remedy for a directory that belongs
  // to somebody else.
  if (info.st_uid != geteuid()) {
    remedy = "it belongs to another user: name a directory of this user's own (uid " +
             std::to_string(static_cast<unsigned long>(geteuid())) + "), made with mkdir -m 700";
  } else {
    remedy = "others have access to it: make it this user's alone with chmod 700 " + path;
  }
  return refused + ": " + DescribePath(path) + "; " + remedy;
}

}  // namespace

bool IsTrustedSimBusDirectory(const std::string& directory) {
  // "/run/bus/" and "/run/bus" must count as one object in the refusal record. A trailing slash
  // would also make lstat follow a link. The root keeps its single slash.
  std::string path = directory;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const std::string object = "simulated bus directory " + path;
  const std::string refusal = BusDirectoryRefusal(path);
  if (refusal.empty()) {
    // Once accepted, the directory is logged anew if it is refused later, even for the same cause.
    ForgetRefusal(object);
    return true;
  }
  // Scans and the watcher meet a refused directory again and again: it is
  // named once for what is found there.
  if (IsNewRefusal(object, refusal)) MessageLogger::GetInstance().Warn("%s", refusal.c_str());
  return false;
}

bool SimBusNamed() {
  {
    std::lock_guard<std::mutex> hold(g_directoryMutex);
    if (!g_directoryOverride.empty()) return true;
  }
  // Reads the override and the variable just as SimBusDirectory does, an empty variable counting
  // as unset; the two must stay in step.
  const char* fromEnvironment = getenv(kSimBusDirectoryVariable);
  return fromEnvironment != nullptr && *fromEnvironment != '\0';
}

std::string SimSocketPath(const std::string& directory, uint32_t locationId) {
  char name[32];
  // Eight zero-padded lower-case digits are the form SimLocationIdFromName accepts: 0x2c gives
  // "0000002c.sock".
  snprintf(name, sizeof name, "%08lx%s", static_cast<unsigned long>(locationId), kSimSocketSuffix);
  return directory + "/" + name;
}

bool SimLocationIdFromName(const std::string& name, uint32_t* locationId) {
  const size_t suffixLength = strlen(kSimSocketSuffix);
  if (name.size() != 8 + suffixLength || name.compare(8, suffixLength, kSimSocketSuffix) != 0)
    return false;
  uint32_t value = 0;
  for (size_t i = 0; i < 8; ++i) {
    char c = name[i];
    int digit = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
    if (digit < 0) return false;  // the names are written in lower case
    // Each digit moves the earlier ones up four bits, so eight digits fill the 32 bits exactly and
    // nothing overflows.
    value = value << 4 | static_cast<uint32_t>(digit);
  }
  *locationId = value;
  return true;
}

std::vector<unsigned char> EncodeSimRequest(const SimFrame& frame) {
  std::vector<unsigned char> out;
  PutHeader(&out, kSimRequestHeaderSize);
  out[0] = frame.code;
  out[1] = frame.pipe;
  StoreUInt32(&out[4], frame.value);
  // The length is not checked here: a payload above kSimMaxPayload is turned down by the
  // receiver's decoder.
  StoreUInt32(&out[8], static_cast<uint32_t>(frame.payload.size()));
  out.insert(out.end(), frame.payload.begin(), frame.payload.end());
  return out;
}

std::vector<unsigned char> EncodeSimReply(const SimFrame& frame) {
  std::vector<unsigned char> out;
  PutHeader(&out, kSimReplyHeaderSize);
  out[0] = frame.code;
  StoreUInt32(&out[4], static_cast<uint32_t>(frame.payload.size()));
  out.insert(out.end(), frame.payload.begin(), frame.payload.end());
  return out;
}

int DecodeSimRequest(std::vector<unsigned char>* buffer, SimFrame* frame) {
  if (buffer->size() < kSimRequestHeaderSize) return 0;
  uint32_t length = LoadUInt32(buffer->data() + 8);
  // Checked before waiting for the payload, so an absurd length is not taken for an incomplete
  // frame. With 3 payload bytes the frame is 15 long: 14 bytes give 0, and 16 leave one for the
  // next call. On 0 and -1 buffer and frame stay untouched.
  if (length > kSimMaxPayload) return -1;
  if (buffer->size() < kSimRequestHeaderSize + length) return 0;
  frame->code = (*buffer)[0];
  frame->pipe = (*buffer)[1];
  frame->value = LoadUInt32(buffer->data() + 4);
  frame->payload.assign(buffer->begin() + kSimRequestHeaderSize,
                        buffer->begin() + kSimRequestHeaderSize + length);
  buffer->erase(buffer->begin(), buffer->begin() + kSimRequestHeaderSize + length);
  return 1;
}

// The caller owns the returned descriptor and has to close it.
int ConnectSimSocket(const std::string& path) {
  struct sockaddr_un address;
  memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  // The terminating zero must fit too. A longer path fails instead of being cut to a different
  // name.
  if (path.size() >= sizeof address.sun_path) return -1;
  memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int rc;
  do {
    rc = connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    close(fd);
    return -1;
  }
  struct ucred peer;
  socklen_t size = sizeof peer;
  const std::string object = "simulated token at " + path;
  // The kernel supplies the peer's uid, so the check rests on nothing the peer sends, and it comes
  // before any request is written.
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || size != sizeof peer ||
      peer.uid != geteuid()) {
    const long uid = size == sizeof peer ? static_cast<long>(peer.uid) : -1L;
    // A watcher tries a token that does not answer again and again.
    if (IsNewRefusal(object, std::to_string(uid)))
      MessageLogger::GetInstance().Warn("refused the %s: its process runs as uid %ld",
                                        object.c_str(), uid);
    close(fd);
    return -1;
  }
  ForgetRefusal(object);
  return fd;
}

bool WriteAllBytes(int fd, const unsigned char* data, size_t length) {
  while (length > 0) {
    // MSG_NOSIGNAL turns a peer that hung up into a false return; without it SIGPIPE could end the
    // process. After false, part of the frame may have gone out, so the connection cannot carry
    // another.
    ssize_t n = send(fd, data, length, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

namespace {

// Reads exactly n bytes before the deadline (negative: none). With
// readFirst the bytes are likely there already (the rest of a reply whose
// header came), and the wait is made only when they are not.
UsbStatus ReadExact(int fd, unsigned char* out, size_t n, long long deadline, bool readFirst) {
  while (n > 0) {
    if (!readFirst) {
      int wait = -1;
      if (deadline >= 0) {
        // Worked out anew each round, so interruptions and small pieces do not stretch the wait. A
        // time-out of zero ends here without looking for bytes.
        long long left = deadline - NowMs();
        if (left <= 0) return UsbStatus::kTimeout;
        wait = static_cast<int>(left);
      }
      struct pollfd pfd = {fd, POLLIN, 0};
      int ready = poll(&pfd, 1, wait);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return UsbStatus::kError;
      }
      if (ready == 0) return UsbStatus::kTimeout;
    }
    // Must not block: with readFirst nothing has been polled yet, and a blocking call would ignore
    // the deadline.
    ssize_t got = recv(fd, out, n, MSG_DONTWAIT);
    if (got < 0) {
      // From here on poll does the waiting; otherwise EAGAIN would make this loop spin.
      readFirst = false;
      if (errno == EINTR || errno == EAGAIN) continue;
      return errno == ECONNRESET ? UsbStatus::kNoDevice : UsbStatus::kError;
    }
    if (got == 0) return UsbStatus::kNoDevice;
    out += got;
    n -= static_cast<size_t>(got);
  }
  return UsbStatus::kOk;
}

}  // namespace

UsbStatus ReadSimReply(int fd, SimFrame* frame, int timeoutMs) {
  // One deadline covers header and payload together. After any status but kOk the stream may stand
  // in the middle of a reply, and a further read could take payload bytes for a header.
  long long deadline = timeoutMs < 0 ? -1 : NowMs() + timeoutMs;
  unsigned char header[kSimReplyHeaderSize];
  UsbStatus status = ReadExact(fd, header, sizeof header, deadline, false);
  if (status != UsbStatus::kOk) return status;
  uint32_t length = LoadUInt32(header + 4);
  // Both checks precede the allocation and the use of the status: a claimed length of 65537 is an
  // error, 65536 is still read.
  if (length > kSimMaxPayload || header[0] > static_cast<uint8_t>(UsbStatus::kError))
    return UsbStatus::kError;
  frame->code = header[0];
  frame->pipe = 0;
  frame->value = 0;
  // The frame is filled before the payload arrives, so its contents count only when kOk is
  // returned.
  frame->payload.assign(length, 0);
  if (length > 0) status = ReadExact(fd, frame->payload.data(), length, deadline, true);
  return status;
}
