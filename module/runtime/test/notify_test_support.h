// Shared by the notify tests and their peer: a log of received frames that
// a channel's callback fills, and recognisable payloads.
#ifndef VO_RUNTIME_TEST_NOTIFY_TEST_SUPPORT_H
#define VO_RUNTIME_TEST_NOTIFY_TEST_SUPPORT_H

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "process_notify.h"

// Frames are logged as text: the payload up to its first zero byte (test
// payloads carry none), at most the channel's maximum.
class FrameLog {
 public:
  static void Record(void* user, const unsigned char* payload) {
    auto* log = static_cast<FrameLog*>(user);
    const char* text = reinterpret_cast<const char*>(payload);
    std::string frame(text, strnlen(text, kNotifyMaxPayload));
    // Notified under the lock: a waiter that saw its frame may let the log
    // go at once, and this call must be done with it by then.
    std::lock_guard<std::mutex> lock(log->mutex_);
    log->frames_.push_back(frame);
    log->changed_.notify_all();
  }

  bool WaitFor(size_t count, int timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return frames_.size() >= count; });
  }

  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_.size();
  }

  bool Get(size_t k, std::string* frame) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (k >= frames_.size()) return false;
    *frame = frames_[k];
    return true;
  }

  std::vector<std::string> All() {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> frames_;
};

// Printable bytes that differ with position and seed, so a frame that lost,
// gained or moved bytes does not compare equal.
inline std::string PatternPayload(size_t length, unsigned seed) {
  std::string payload(length, ' ');
  for (size_t i = 0; i < length; ++i)
    payload[i] = static_cast<char>('a' + (i * 7 + seed + i / 26) % 26);
  return payload;
}

#endif
