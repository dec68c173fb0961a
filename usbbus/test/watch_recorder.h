// A watcher's handler that records what it is told, for the bus tests.
#ifndef VO_USBBUS_TEST_WATCH_RECORDER_H
#define VO_USBBUS_TEST_WATCH_RECORDER_H

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "sim_token_process.h"
#include "usb_bus.h"

class RecordingHandler : public CUsbWatcher::Handler {
 public:
  void OnArrival(CUsbDevice& device) override { Add("+" + std::to_string(device.LocationId())); }
  void OnRemoval(uint32_t locationId) override { Add("-" + std::to_string(locationId)); }
  void OnListed(const std::vector<uint32_t>& locationIds) override {
    std::lock_guard<std::mutex> hold(mutex_);
    listed_ = locationIds;
  }
  // What the last Start listed as attached.
  std::vector<uint32_t> Listed() {
    std::lock_guard<std::mutex> hold(mutex_);
    return listed_;
  }
  // Waits until the events reach the count; the events so far. The bound
  // only ends a test whose event never comes: a loaded machine may take
  // many seconds to run a token that was stopped and its watcher's tries.
  std::vector<std::string> WaitFor(size_t count) {
    std::unique_lock<std::mutex> hold(mutex_);
    changed_.wait_for(hold, std::chrono::seconds(60), [&] { return events_.size() >= count; });
    return events_;
  }

 private:
  void Add(const std::string& event) {
    std::lock_guard<std::mutex> hold(mutex_);
    events_.push_back(event);
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
  std::vector<uint32_t> listed_;
};

inline std::string Plus(const SimTokenProcess& t) { return "+" + std::to_string(t.LocationId()); }
inline std::string Minus(const SimTokenProcess& t) { return "-" + std::to_string(t.LocationId()); }

#endif
