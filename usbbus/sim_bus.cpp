// The simulated-bus backend: every token is a process that listens on a
// socket in the bus directory (see sim_wire.h).
#include <dirent.h>
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>

#include "byte_helpers.h"
#include "sim_bus.h"
#include "sim_wire.h"

namespace {

// Open, close and information requests are answered at once by a live token.
constexpr int kControlTimeoutMs = 10000;

// Bumped in a child after fork: a connection made before belongs to the
// parent, and a request of the child's on it would pass for the parent's.
std::atomic<unsigned> g_forkGeneration{0};

void CountFork() { g_forkGeneration.fetch_add(1); }

unsigned ForkGeneration() {
  static const bool registered = pthread_atfork(nullptr, nullptr, CountFork) == 0;
  (void)registered;
  return g_forkGeneration.load();
}

// One connection to a token; a connection whose exchange failed is dropped,
// since a late reply would otherwise answer the next request.
class SimConnection {
 public:
  ~SimConnection() { Drop(); }
  bool IsOpen() const { return fd_ >= 0; }
  UsbStatus Connect(const std::string& path) {
    Drop();
    fd_ = ConnectSimSocket(path);
    return fd_ >= 0 ? UsbStatus::kOk : UsbStatus::kNoDevice;
  }
  void Drop() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  void Adopt(int fd) {
    Drop();
    fd_ = fd;
  }
  // Hands the open socket over to the caller.
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

  // The transport status of the exchange, else the token's status.
  UsbStatus Call(SimRequest type, uint8_t pipe, uint32_t value, const unsigned char* data,
                 size_t length, int timeoutMs, SimFrame* reply) {
    if (fd_ < 0) return UsbStatus::kError;
    SimFrame request;
    request.code = static_cast<uint8_t>(type);
    request.pipe = pipe;
    request.value = value;
    if (length > 0) request.payload.assign(data, data + length);
    std::vector<unsigned char> bytes = EncodeSimRequest(request);
    if (!WriteAllBytes(fd_, bytes.data(), bytes.size())) {
      Drop();
      return UsbStatus::kNoDevice;
    }
    UsbStatus status = ReadSimReply(fd_, reply, timeoutMs);
    if (status != UsbStatus::kOk) {
      Drop();
      return status;
    }
    return static_cast<UsbStatus>(reply->code);
  }

 private:
  int fd_ = -1;
};

// The plugging's instance number from a token's answer to kInfo: 0 from a
// token that sends none. False for an answer of another length.
bool ReadInstance(const SimFrame& reply, uint64_t* instance) {
  *instance = 0;
  if (reply.payload.size() == 16) {
    *instance = static_cast<uint64_t>(LoadUInt32(reply.payload.data() + 8)) |
                static_cast<uint64_t>(LoadUInt32(reply.payload.data() + 12)) << 32;
    return true;
  }
  return reply.payload.size() == 8;
}

// A token that sends no instance number cannot say which plugging it is.
PluggingId SimPlugging(uint64_t instance) {
  if (instance == 0) return PluggingId();
  char text[24];
  snprintf(text, sizeof text, "sim:%016llx", static_cast<unsigned long long>(instance));
  return PluggingId(text);
}

int TransferTimeout(uint32_t timeoutMs) {
  return timeoutMs > static_cast<uint32_t>(INT_MAX) ? INT_MAX : static_cast<int>(timeoutMs);
}

// What a USB device handle is to a real device: one connection to the
// token, made at the first claim and kept across claims and releases, shared
// by the device object and its interfaces. Claims are requests on it; the
// token drops them with the connection.
class SimHandle {
 public:
  enum Claim { kDevice = 0, kInterface = 1 };

  // Takes over the connection that asked the token for its ids, if open.
  // The plugging the ids were read from binds the handle to it.
  SimHandle(std::string path, SimConnection* connection, PluggingId plugging)
      : path_(std::move(path)), plugging_(std::move(plugging)),
        forkGeneration_(ForkGeneration()) {
    connection_.Adopt(connection->Release());
  }

  UsbStatus Open(Claim claim) {
    std::lock_guard<std::mutex> hold(mutex_);
    LeaveInheritedConnection();
    if (claimed_[claim]) return UsbStatus::kOk;
    const SimRequest request = claim == kDevice ? SimRequest::kDeviceOpen : SimRequest::kInterfaceOpen;
    UsbStatus status = ControlRequest(request);
    if (status == UsbStatus::kOk) claimed_[claim] = true;
    return status;
  }

  UsbStatus Close(Claim claim) {
    std::lock_guard<std::mutex> hold(mutex_);
    LeaveInheritedConnection();
    if (!claimed_[claim]) return UsbStatus::kOk;
    claimed_[claim] = false;
    // Answered before the next claimant may ask; the connection stays.
    Request(claim == kDevice ? SimRequest::kDeviceClose : SimRequest::kInterfaceClose, 0, 0,
            nullptr, 0, kControlTimeoutMs);
    return UsbStatus::kOk;
  }

  UsbStatus Reenumerate() {
    std::lock_guard<std::mutex> hold(mutex_);
    LeaveInheritedConnection();
    UsbStatus status = ControlRequest(SimRequest::kReenumerate);
    // Enumerated anew, the token belongs to nobody.
    claimed_[kDevice] = claimed_[kInterface] = false;
    return status;
  }

  // A request of the interface's pipes; only its claimant may make one.
  UsbStatus Transfer(SimRequest type, uint8_t pipe, uint32_t value, const unsigned char* data,
                     size_t length, int timeoutMs, SimFrame* reply) {
    std::lock_guard<std::mutex> hold(mutex_);
    LeaveInheritedConnection();
    if (!claimed_[kInterface]) return UsbStatus::kError;
    return Request(type, pipe, value, data, length, timeoutMs, reply);
  }

  // A token that breaks the protocol is not spoken to on this connection again.
  void Drop() {
    std::lock_guard<std::mutex> hold(mutex_);
    connection_.Drop();
    claimed_[kDevice] = claimed_[kInterface] = false;
  }

 private:
  // A kept connection may lead to a token that was pulled out and plugged
  // in again since; it hung up, and the request goes again on a new one.
  UsbStatus ControlRequest(SimRequest type) {
    const bool reused = connection_.IsOpen();
    UsbStatus status = Request(type, 0, 0, nullptr, 0, kControlTimeoutMs);
    if (reused && status == UsbStatus::kNoDevice && !connection_.IsOpen())
      status = Request(type, 0, 0, nullptr, 0, kControlTimeoutMs);
    return status;
  }

  UsbStatus Request(SimRequest type, uint8_t pipe, uint32_t value, const unsigned char* data,
                    size_t length, int timeoutMs, SimFrame* reply = nullptr) {
    if (!connection_.IsOpen()) {
      if (connection_.Connect(path_) != UsbStatus::kOk || !SamePlugging()) {
        connection_.Drop();
        return UsbStatus::kNoDevice;
      }
      forkGeneration_ = ForkGeneration();
    }
    SimFrame ignored;
    UsbStatus status =
        connection_.Call(type, pipe, value, data, length, timeoutMs, reply ? reply : &ignored);
    // The token drops every claim with the connection.
    if (!connection_.IsOpen()) claimed_[kDevice] = claimed_[kInterface] = false;
    return status;
  }

  // A new connection at the path may reach another token, or this one
  // plugged in again: neither is the device this handle stands for. Only
  // a token that, like the one the handle was made for, cannot say which
  // plugging it is, is taken on the bus's word.
  bool SamePlugging() {
    SimFrame reply;
    uint64_t instance = 0;
    if (connection_.Call(SimRequest::kInfo, 0, 0, nullptr, 0, kControlTimeoutMs, &reply) !=
            UsbStatus::kOk ||
        !ReadInstance(reply, &instance))
      return false;
    return TakenForSame(plugging_, SimPlugging(instance));
  }

  // In a child after fork the connection is the parent's: the child lets go
  // of its copy without a word on it and holds no claim.
  void LeaveInheritedConnection() {
    if (!connection_.IsOpen() || forkGeneration_ == ForkGeneration()) return;
    connection_.Drop();
    claimed_[kDevice] = claimed_[kInterface] = false;
  }

  std::mutex mutex_;
  const std::string path_;
  const PluggingId plugging_;
  SimConnection connection_;
  unsigned forkGeneration_;
  bool claimed_[2] = {false, false};
};

class SimInterface : public CUsbInterface {
 public:
  explicit SimInterface(std::shared_ptr<SimHandle> handle) : handle_(std::move(handle)) {}

  UsbStatus Open() override { return handle_->Open(SimHandle::kInterface); }
  UsbStatus Close() override { return handle_->Close(SimHandle::kInterface); }

  UsbStatus WritePipe(uint8_t pipe, const unsigned char* data, size_t length,
                      uint32_t timeoutMs) override {
    if (length > kSimMaxPayload) return UsbStatus::kError;
    SimFrame reply;
    return handle_->Transfer(SimRequest::kWrite, pipe, 0, data, length,
                             TransferTimeout(timeoutMs), &reply);
  }

  UsbStatus ReadPipe(uint8_t pipe, unsigned char* buffer, size_t* length,
                     uint32_t timeoutMs) override {
    size_t room = *length;
    *length = 0;
    SimFrame reply;
    UsbStatus status = handle_->Transfer(
        SimRequest::kRead, pipe, static_cast<uint32_t>(std::min<size_t>(room, kSimMaxPayload)),
        nullptr, 0, TransferTimeout(timeoutMs), &reply);
    if (status != UsbStatus::kOk) return status;
    // A token that sends more than was asked for is broken, not trusted.
    if (reply.payload.size() > room) {
      handle_->Drop();
      return UsbStatus::kError;
    }
    std::copy(reply.payload.begin(), reply.payload.end(), buffer);
    *length = reply.payload.size();
    return UsbStatus::kOk;
  }

  UsbStatus ClearPipeStallBothEnds(uint8_t pipe) override {
    SimFrame reply;
    return handle_->Transfer(SimRequest::kClearStall, pipe, 0, nullptr, 0, kControlTimeoutMs,
                             &reply);
  }

 private:
  const std::shared_ptr<SimHandle> handle_;
};

class SimDevice : public CUsbDevice {
 public:
  SimDevice(std::string path, SimConnection* connection, uint32_t locationId, uint16_t vendorId,
            uint16_t productId, uint64_t instance)
      : handle_(std::make_shared<SimHandle>(std::move(path), connection, SimPlugging(instance))),
        locationId_(locationId), vendorId_(vendorId), productId_(productId),
        plugging_(SimPlugging(instance)) {}

  uint32_t LocationId() const override { return locationId_; }
  uint16_t VendorId() const override { return vendorId_; }
  uint16_t ProductId() const override { return productId_; }
  PluggingId PlugIdentity() const override { return plugging_; }

  UsbStatus Open() override { return handle_->Open(SimHandle::kDevice); }
  UsbStatus Close() override { return handle_->Close(SimHandle::kDevice); }
  UsbStatus Reenumerate() override { return handle_->Reenumerate(); }

  std::unique_ptr<CUsbInterface> FirstInterface() override {
    return std::unique_ptr<CUsbInterface>(new SimInterface(handle_));
  }

 private:
  const std::shared_ptr<SimHandle> handle_;
  const uint32_t locationId_;
  const uint16_t vendorId_, productId_;
  const PluggingId plugging_;
};

// Asks the token behind a socket for its ids. True when it answered.
bool QueryInfo(SimConnection& connection, const std::string& path, uint16_t* vendorId,
               uint16_t* productId, uint32_t* locationId, uint64_t* instance) {
  if (connection.Connect(path) != UsbStatus::kOk) return false;
  SimFrame reply;
  if (connection.Call(SimRequest::kInfo, 0, 0, nullptr, 0, kControlTimeoutMs, &reply) !=
          UsbStatus::kOk ||
      !ReadInstance(reply, instance))
    return false;
  *vendorId = LoadUInt16(reply.payload.data());
  *productId = LoadUInt16(reply.payload.data() + 2);
  *locationId = LoadUInt32(reply.payload.data() + 4);
  return true;
}

// The token at that socket name when it answers with the ids asked for;
// *answered says whether anybody answered at all.
std::unique_ptr<SimDevice> ProbeDevice(const std::string& directory, const std::string& name,
                                       uint16_t vendorId, uint16_t productId,
                                       bool* answered = nullptr) {
  if (answered != nullptr) *answered = false;
  uint32_t fromName = 0;
  if (!SimLocationIdFromName(name, &fromName) || !IsTrustedSimBusDirectory(directory))
    return nullptr;
  std::string path = directory + "/" + name;
  SimConnection connection;
  uint16_t vendor = 0, product = 0;
  uint32_t location = 0;
  uint64_t instance = 0;
  if (!QueryInfo(connection, path, &vendor, &product, &location, &instance)) return nullptr;
  if (answered != nullptr) *answered = true;
  if (vendor != vendorId || product != productId) return nullptr;
  // The name is the location id; a token that disagrees is not ours.
  if (location != fromName) return nullptr;
  return std::unique_ptr<SimDevice>(
      new SimDevice(path, &connection, location, vendor, product, instance));
}

std::vector<std::string> SocketNames(const std::string& directory) {
  std::vector<std::string> names;
  if (!IsTrustedSimBusDirectory(directory)) return names;
  DIR* dir = opendir(directory.c_str());
  if (dir == nullptr) return names;
  while (struct dirent* entry = readdir(dir)) {
    uint32_t ignored;
    if (SimLocationIdFromName(entry->d_name, &ignored)) names.emplace_back(entry->d_name);
  }
  closedir(dir);
  // In the order of their locations, as a hub lists its ports: tokens that
  // are in together take their slots in the same order every time.
  std::sort(names.begin(), names.end());
  return names;
}

// The parent of a bus directory and the directory's name in it ("/a/b/"
// -> "/a", "b"); false for a path with no parent to watch.
bool SplitBusDirectory(const std::string& directory, std::string* parent, std::string* name) {
  std::string path = directory;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const size_t slash = path.rfind('/');
  if (path.empty() || path[0] != '/' || slash == std::string::npos || slash + 1 >= path.size())
    return false;
  *parent = slash == 0 ? std::string("/") : path.substr(0, slash);
  *name = path.substr(slash + 1);
  return true;
}

class SimWatcher : public CUsbWatcher {
 public:
  SimWatcher(uint16_t vendorId, uint16_t productId)
      : vendorId_(vendorId), productId_(productId), directory_(SimBusDirectory()) {
    stopFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    hasParent_ = SplitBusDirectory(directory_, &parent_, &name_);
  }
  ~SimWatcher() override {
    for (auto& entry : watched_) close(entry.second);
    if (inotifyFd_ >= 0) close(inotifyFd_);
    if (stopFd_ >= 0) close(stopFd_);
  }

  // A bus directory that is missing or refused is no failure: the watch
  // waits for it to come or to be put right, and says why meanwhile.
  bool Start(Handler* handler) override {
    if (handler == nullptr || stopFd_ < 0) return false;
    handler_ = handler;
    inotifyFd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (inotifyFd_ < 0) return false;
    // A watcher may start before the first token made the bus directory:
    // it watches for it (and says so) rather than make one a mistyped name
    // asked for, where no token would ever come.
    WatchParent();
    std::vector<uint32_t> listed;
    WatchDirectory(&listed);
    nextRescan_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRescanMs);
    handler_->OnListed(listed);
    return true;
  }

  bool Run() override {
    if (inotifyFd_ < 0) return false;
    while (!stopped_.load()) {
      std::vector<struct pollfd> fds;
      fds.push_back({stopFd_, POLLIN, 0});
      fds.push_back({inotifyFd_, POLLIN, 0});
      std::vector<uint32_t> locations;
      for (auto& entry : watched_) {
        fds.push_back({entry.second, POLLIN, 0});
        locations.push_back(entry.first);
      }
      int ready = poll(fds.data(), fds.size(), TimeoutMs());
      if (ready < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (fds[0].revents != 0) break;
      const auto now = std::chrono::steady_clock::now();
      if (Rescanning() && now >= nextRescan_) {
        nextRescan_ = now + std::chrono::milliseconds(kRescanMs);
        Recheck();
        continue;
      }
      if (!retry_.empty() && now >= nextRetry_) {
        RetryArrivals();
        continue;
      }
      if (ready == 0) continue;
      if (fds[1].revents != 0) {
        // A token pulled out and plugged in again has a new watch
        // connection now, perhaps under the old one's number: the old
        // one's events were those of the token that left. What is still
        // pending on the connections shows again at the next poll.
        ReadDirectoryEvents();
        continue;
      }
      for (size_t i = 2; i < fds.size(); ++i)
        if (fds[i].revents != 0) {
          // The watch connection carries no traffic: any event means the
          // token went away.
          unsigned char byte;
          if (recv(fds[i].fd, &byte, 1, MSG_DONTWAIT) <= 0 || (fds[i].revents & POLLHUP))
            Remove(locations[i - 2], false);
        }
    }
    return true;
  }

  void Stop() override {
    stopped_.store(true);
    uint64_t one = 1;
    if (stopFd_ >= 0) (void)!write(stopFd_, &one, sizeof one);
  }

 private:
  // The directory's own changes: it went, was moved or replaced, or its
  // owner or mode changed.
  static constexpr uint32_t kSelfEvents = IN_DELETE_SELF | IN_MOVE_SELF | IN_ATTRIB;
  static constexpr uint32_t kEntryEvents =
      IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | IN_ATTRIB;

  // The parent tells when the bus directory is made, removed, replaced or
  // changes owner or mode, also while it is missing or refused.
  void WatchParent() {
    if (!hasParent_ || parentWatch_ >= 0) return;
    parentWatch_ =
        inotify_add_watch(inotifyFd_, parent_.c_str(), kEntryEvents | kSelfEvents | IN_ONLYDIR);
  }

  // Watches the bus directory when it is there and this user's alone, and
  // reports the tokens in it (or lists them, from Start); false otherwise.
  bool WatchDirectory(std::vector<uint32_t>* listed) {
    if (directoryWatch_ >= 0) return true;
    struct stat before, after;
    if (!IsTrustedSimBusDirectory(directory_) || lstat(directory_.c_str(), &before) != 0)
      return false;
    // Watch first, then list, so that nothing plugged in between is missed;
    // a token seen twice is reported once.
    const int watch = inotify_add_watch(inotifyFd_, directory_.c_str(),
                                        kEntryEvents | kSelfEvents | IN_ONLYDIR | IN_DONT_FOLLOW);
    if (watch < 0) return false;
    // The watch is on the directory that was looked at.
    if (lstat(directory_.c_str(), &after) != 0 || after.st_dev != before.st_dev ||
        after.st_ino != before.st_ino || !IsTrustedSimBusDirectory(directory_)) {
      inotify_rm_watch(inotifyFd_, watch);
      return false;
    }
    directoryWatch_ = watch;
    directoryDevice_ = after.st_dev;
    directoryInode_ = after.st_ino;
    for (const std::string& name : SocketNames(directory_)) {
      uint32_t location = 0;
      // One that does not answer yet is tried again; it counts as there.
      if (Arrive(name) != Arrival::kNotOurs && listed != nullptr &&
          SimLocationIdFromName(name, &location))
        listed->push_back(location);
    }
    return true;
  }

  // The bus directory went or is refused now: every token in it left.
  void LeaveDirectory() {
    if (directoryWatch_ >= 0) inotify_rm_watch(inotifyFd_, directoryWatch_);
    directoryWatch_ = -1;
    const std::set<std::string> trying = retry_;
    retry_.clear();
    for (const std::string& name : trying) {
      uint32_t location = 0;
      if (SimLocationIdFromName(name, &location)) Remove(location, true);
    }
    std::vector<uint32_t> locations;
    for (auto& entry : watched_) locations.push_back(entry.first);
    for (uint32_t location : locations) Remove(location, false);
  }

  // Looks at the bus directory again: the one watched must still be at its
  // path and this user's alone; else the one there now is watched when it
  // may be.
  void Recheck() {
    WatchParent();
    if (directoryWatch_ >= 0) {
      struct stat now;
      if (lstat(directory_.c_str(), &now) != 0 || now.st_dev != directoryDevice_ ||
          now.st_ino != directoryInode_ || !IsTrustedSimBusDirectory(directory_))
        LeaveDirectory();
    }
    WatchDirectory(nullptr);
  }

  // Without a watch on the directory or on its parent, nothing tells when
  // the directory comes back or is put right: it is looked at now and then.
  bool Rescanning() const {
    return hasParent_ && (directoryWatch_ < 0 || parentWatch_ < 0);
  }

  void ReadDirectoryEvents() {
    alignas(struct inotify_event) char buffer[4096];
    bool recheck = false;
    for (;;) {
      ssize_t n = read(inotifyFd_, buffer, sizeof buffer);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        auto* event = reinterpret_cast<struct inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
        const std::string name = event->len > 0 ? event->name : "";
        if (event->mask & IN_Q_OVERFLOW) {
          // Events were lost: what is in the directory now counts.
          recheck = true;
          Resynchronise();
        } else if (parentWatch_ >= 0 && event->wd == parentWatch_) {
          if (event->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
            // The parent itself went or moved: watched again at its path.
            if (!(event->mask & IN_IGNORED)) inotify_rm_watch(inotifyFd_, parentWatch_);
            parentWatch_ = -1;
            recheck = true;
          } else if (name == name_) {
            recheck = true;
          }
        } else if (directoryWatch_ >= 0 && event->wd == directoryWatch_) {
          if (event->mask & IN_IGNORED) {
            // The kernel dropped the watch: the directory is gone.
            directoryWatch_ = -1;
            LeaveDirectory();
            recheck = true;
          } else if (name.empty()) {
            recheck = recheck || (event->mask & kSelfEvents) != 0;
          } else {
            DirectoryEntryEvent(name, event->mask);
          }
        }
        // Anything else belongs to a directory no longer watched.
      }
    }
    if (recheck) Recheck();
  }

  void DirectoryEntryEvent(const std::string& name, uint32_t mask) {
    uint32_t location = 0;
    if (!SimLocationIdFromName(name, &location)) return;
    if (mask & (IN_CREATE | IN_MOVED_TO)) {
      Arrive(name);
    } else if (mask & IN_ATTRIB) {
      // A token refused for its socket's owner or mode is tried again now.
      if (retry_.count(name) != 0) Arrive(name);
    } else {
      Remove(location, retry_.erase(name) != 0);
    }
  }

  // After lost events: a token whose socket went is gone, one that came
  // is looked at.
  void Resynchronise() {
    if (directoryWatch_ < 0) return;
    std::vector<uint32_t> gone;
    for (auto& entry : watched_) {
      struct stat status;
      if (lstat(SimSocketPath(directory_, entry.first).c_str(), &status) != 0)
        gone.push_back(entry.first);
    }
    for (uint32_t location : gone) Remove(location, false);
    for (const std::string& name : SocketNames(directory_)) Arrive(name);
  }

  enum class Arrival { kWatched, kNotOurs, kTryAgain };

  // A token that does not answer or take the watch connection now (busy,
  // restarting, pulled meanwhile) is tried again while its socket is
  // there: its token may come back through its control line without a
  // new socket, which no directory event would tell.
  Arrival Arrive(const std::string& name) {
    uint32_t location = 0;
    if (!SimLocationIdFromName(name, &location)) return Arrival::kNotOurs;
    if (watched_.count(location) != 0) {
      retry_.erase(name);
      return Arrival::kWatched;
    }
    bool answered = false;
    std::unique_ptr<SimDevice> device =
        ProbeDevice(directory_, name, vendorId_, productId_, &answered);
    SimConnection watch;
    SimFrame reply;
    if (!device || watch.Connect(directory_ + "/" + name) != UsbStatus::kOk ||
        watch.Call(SimRequest::kWatch, 0, 0, nullptr, 0, kControlTimeoutMs, &reply) !=
            UsbStatus::kOk) {
      if (answered && !device) {
        retry_.erase(name);
        return Arrival::kNotOurs;
      }
      if (retry_.insert(name).second) {
        retryDelayMs_ = kFirstRetryMs;
        nextRetry_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(retryDelayMs_);
      }
      return Arrival::kTryAgain;
    }
    retry_.erase(name);
    watched_[location] = watch.Release();
    handler_->OnArrival(*device);
    return Arrival::kWatched;
  }

  // Tries the tokens that did not answer again, less often the longer
  // they keep silent; one whose socket went is forgotten.
  void RetryArrivals() {
    const std::set<std::string> names = retry_;
    for (const std::string& name : names) {
      struct stat status;
      uint32_t location = 0;
      if (lstat((directory_ + "/" + name).c_str(), &status) != 0 &&
          SimLocationIdFromName(name, &location)) {
        retry_.erase(name);
        Remove(location, true);
        continue;
      }
      Arrive(name);
    }
    retryDelayMs_ = std::min(retryDelayMs_ * 2, kLastRetryMs);
    nextRetry_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(retryDelayMs_);
  }

  // How long the event loop may wait for an event: for ever, or until
  // the next try or look at the directory.
  int TimeoutMs() const {
    const auto now = std::chrono::steady_clock::now();
    int64_t wait = -1;
    auto until = [&](std::chrono::steady_clock::time_point at) {
      const int64_t left = std::max<int64_t>(
          0, std::chrono::duration_cast<std::chrono::milliseconds>(at - now).count());
      wait = wait < 0 ? left : std::min(wait, left);
    };
    if (!retry_.empty()) until(nextRetry_);
    if (Rescanning()) until(nextRescan_);
    return static_cast<int>(std::min<int64_t>(wait, INT_MAX));
  }

  // Reported once for a token this watcher watched, and for one it was
  // still trying: the watcher before it may have reported that one, and
  // the handler drops a removal it knows no device for.
  void Remove(uint32_t location, bool tried) {
    auto found = watched_.find(location);
    if (found != watched_.end()) {
      close(found->second);
      watched_.erase(found);
    } else if (!tried) {
      return;
    }
    handler_->OnRemoval(location);
  }

  static constexpr int kFirstRetryMs = 50;
  static constexpr int kLastRetryMs = 1000;
  static constexpr int kRescanMs = 1000;

  const uint16_t vendorId_, productId_;
  const std::string directory_;
  std::string parent_, name_;  // of the bus directory
  bool hasParent_ = false;
  Handler* handler_ = nullptr;
  int inotifyFd_ = -1;
  int parentWatch_ = -1;
  int directoryWatch_ = -1;
  dev_t directoryDevice_ = 0;  // of the directory watched
  ino_t directoryInode_ = 0;
  std::chrono::steady_clock::time_point nextRescan_;
  int stopFd_ = -1;
  std::atomic<bool> stopped_{false};
  std::map<uint32_t, int> watched_;  // location id -> watch connection
  std::set<std::string> retry_;      // socket names to try again
  int retryDelayMs_ = kFirstRetryMs;
  std::chrono::steady_clock::time_point nextRetry_;
};

class SimBus : public CUsbBus {
 public:
  std::vector<std::unique_ptr<CUsbDevice>> FindDevices(uint16_t vendorId,
                                                       uint16_t productId) override {
    std::vector<std::unique_ptr<CUsbDevice>> devices;
    std::string directory = SimBusDirectory();
    for (const std::string& name : SocketNames(directory))
      if (auto device = ProbeDevice(directory, name, vendorId, productId))
        devices.push_back(std::move(device));
    return devices;
  }

  std::unique_ptr<CUsbWatcher> CreateWatcher(uint16_t vendorId, uint16_t productId) override {
    return std::unique_ptr<CUsbWatcher>(new SimWatcher(vendorId, productId));
  }
};

}  // namespace

CUsbBus& SimUsbBus() {
  // Never destroyed: the monitor thread may still watch it while the
  // process exits.
  static SimBus& bus = *new SimBus;
  return bus;
}
