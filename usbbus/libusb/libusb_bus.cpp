// The libusb backend. Every libusb call goes through the table of
// libusb_calls.h.
#include "libusb_bus.h"

#include <unistd.h>

#include <atomic>
#include <climits>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "crc32.h"
#include "libusb_calls.h"

namespace {

// libusb reports port paths of at most seven ports.
constexpr int kMaxPortPath = 7;
constexpr int kPortDigits = 6;
// How long the event loop waits for libusb before it looks at its queue
// again when nothing woke it, and, where libusb cannot report hot-plug
// events, how often it lists the devices.
constexpr long kEventWaitSeconds = 1;

UsbStatus StatusOf(int rc) {
  switch (rc) {
    case LIBUSB_SUCCESS: return UsbStatus::kOk;
    case LIBUSB_ERROR_TIMEOUT: return UsbStatus::kTimeout;
    case LIBUSB_ERROR_PIPE: return UsbStatus::kStall;
    case LIBUSB_ERROR_BUSY: return UsbStatus::kExclusiveAccess;
    case LIBUSB_ERROR_NO_DEVICE: return UsbStatus::kNoDevice;
    default: return UsbStatus::kError;
  }
}

// One libusb context per table of calls and process, kept for the life of
// the process: the monitor thread may still use it while the process
// exits. A forked child starts its own, as libusb's threads and event
// handling stayed with the parent.
struct Libusb {
  const LibusbCalls* calls;
  libusb_context* context;
  pid_t process;
};

// Null when libusb cannot start (no USB support here); it is tried again
// at the next call.
const Libusb* CurrentLibusb() {
  static std::mutex mutex;
  static std::vector<const Libusb*>& started = *new std::vector<const Libusb*>;
  const LibusbCalls& calls = CurrentLibusbCalls();
  const pid_t process = getpid();
  std::lock_guard<std::mutex> hold(mutex);
  for (const Libusb* usb : started)
    if (usb->calls == &calls && usb->process == process) return usb;
  libusb_context* context = nullptr;
  if (calls.init(&context) != LIBUSB_SUCCESS || context == nullptr) return nullptr;
  started.push_back(new Libusb{&calls, context, process});
  return started.back();
}

struct DeviceIds {
  uint16_t vendorId = 0;
  uint16_t productId = 0;
  uint32_t locationId = 0;
  // Bus, port path and address: a device plugged in again gets a new address.
  std::string plugging;
};

// Read from what libusb keeps of the device, so also for one that has just
// left.
bool ReadIds(const Libusb& usb, libusb_device* device, DeviceIds* ids) {
  struct libusb_device_descriptor descriptor;
  if (usb.calls->get_device_descriptor(device, &descriptor) != LIBUSB_SUCCESS) return false;
  uint8_t ports[kMaxPortPath];
  const int count = usb.calls->get_port_numbers(device, ports, kMaxPortPath);
  if (count < 0) return false;
  ids->vendorId = descriptor.idVendor;
  ids->productId = descriptor.idProduct;
  const uint8_t bus = usb.calls->get_bus_number(device);
  ids->locationId = LibusbLocationId(bus, ports, count);
  std::string plugging = "usb:" + std::to_string(bus) + "-";
  for (int i = 0; i < count; ++i) plugging += (i == 0 ? "" : ".") + std::to_string(ports[i]);
  ids->plugging = plugging + ":" + std::to_string(usb.calls->get_device_address(device));
  return true;
}

// The token's first interface. Its pipes are its endpoints in the order of
// their descriptors, numbered from 1. The device is opened with the claim
// and closed with its release.
class LibusbInterface : public CUsbInterface {
 public:
  LibusbInterface(const Libusb& usb, libusb_device* device, int number,
                  std::vector<unsigned char> endpoints)
      : usb_(usb), device_(device), number_(number), endpoints_(std::move(endpoints)) {}
  ~LibusbInterface() override {
    Drop();
    usb_.calls->unref_device(device_);
  }

  UsbStatus Open() override {
    std::lock_guard<std::mutex> hold(mutex_);
    if (claimed_) return UsbStatus::kOk;
    int rc = usb_.calls->open(device_, &handle_);
    if (rc != LIBUSB_SUCCESS) {
      handle_ = nullptr;
      return StatusOf(rc);
    }
    // The kernel's mass-storage driver takes the interface when the token
    // is plugged in. It is let go for good: the token keeps no storage for
    // the system, and binding it again at every release would only make
    // the kernel probe the token between two commands.
    if (usb_.calls->kernel_driver_active(handle_, number_) == 1) {
      rc = usb_.calls->detach_kernel_driver(handle_, number_);
      if (rc != LIBUSB_SUCCESS && rc != LIBUSB_ERROR_NOT_FOUND) {
        Drop();
        return StatusOf(rc);
      }
    }
    // Busy: another program, or another process of ours, holds the claim.
    rc = usb_.calls->claim_interface(handle_, number_);
    if (rc != LIBUSB_SUCCESS) {
      Drop();
      return StatusOf(rc);
    }
    claimed_ = true;
    return UsbStatus::kOk;
  }

  UsbStatus Close() override {
    std::lock_guard<std::mutex> hold(mutex_);
    Drop();
    return UsbStatus::kOk;
  }

  UsbStatus WritePipe(uint8_t pipe, const unsigned char* data, size_t length,
                      uint32_t timeoutMs) override {
    std::lock_guard<std::mutex> hold(mutex_);
    int transferred = 0;
    UsbStatus status = Transfer(pipe, false, const_cast<unsigned char*>(data), length,
                                timeoutMs, &transferred);
    if (status == UsbStatus::kOk && static_cast<size_t>(transferred) != length)
      return UsbStatus::kError;
    return status;
  }

  UsbStatus ReadPipe(uint8_t pipe, unsigned char* buffer, size_t* length,
                     uint32_t timeoutMs) override {
    std::lock_guard<std::mutex> hold(mutex_);
    const size_t room = *length;
    *length = 0;
    int transferred = 0;
    UsbStatus status = Transfer(pipe, true, buffer, room, timeoutMs, &transferred);
    if (status != UsbStatus::kOk) return status;
    if (transferred < 0 || static_cast<size_t>(transferred) > room) return UsbStatus::kError;
    *length = static_cast<size_t>(transferred);
    return UsbStatus::kOk;
  }

  // libusb's clear halt resets the host's side of the endpoint and asks the
  // device to clear its own.
  UsbStatus ClearPipeStallBothEnds(uint8_t pipe) override {
    std::lock_guard<std::mutex> hold(mutex_);
    unsigned char endpoint = 0;
    if (!claimed_ || !Endpoint(pipe, &endpoint)) return UsbStatus::kError;
    return Checked(usb_.calls->clear_halt(handle_, endpoint));
  }

 private:
  bool Endpoint(uint8_t pipe, unsigned char* endpoint) const {
    if (pipe == 0 || pipe > endpoints_.size()) return false;
    *endpoint = endpoints_[pipe - 1];
    return true;
  }

  UsbStatus Transfer(uint8_t pipe, bool in, unsigned char* data, size_t length, uint32_t timeoutMs,
                     int* transferred) {
    unsigned char endpoint = 0;
    if (!claimed_ || !Endpoint(pipe, &endpoint) || ((endpoint & LIBUSB_ENDPOINT_IN) != 0) != in ||
        length > static_cast<size_t>(INT_MAX))
      return UsbStatus::kError;
    return Checked(usb_.calls->bulk_transfer(handle_, endpoint, data, static_cast<int>(length),
                                             transferred, timeoutMs));
  }

  // A device that is gone takes the claim along; the next open finds out.
  UsbStatus Checked(int rc) {
    UsbStatus status = StatusOf(rc);
    if (status == UsbStatus::kNoDevice) Drop();
    return status;
  }

  void Drop() {
    if (claimed_) usb_.calls->release_interface(handle_, number_);
    claimed_ = false;
    if (handle_ != nullptr) usb_.calls->close(handle_);
    handle_ = nullptr;
  }

  std::mutex mutex_;
  const Libusb& usb_;
  libusb_device* const device_;
  const int number_;
  const std::vector<unsigned char> endpoints_;
  libusb_device_handle* handle_ = nullptr;
  bool claimed_ = false;
};

class ConfigHolder {
 public:
  ConfigHolder(const Libusb& usb, struct libusb_config_descriptor* config)
      : usb_(usb), config_(config) {}
  ~ConfigHolder() {
    if (config_ != nullptr) usb_.calls->free_config_descriptor(config_);
  }
  ConfigHolder(const ConfigHolder&) = delete;
  ConfigHolder& operator=(const ConfigHolder&) = delete;

 private:
  const Libusb& usb_;
  struct libusb_config_descriptor* config_;
};

class LibusbDevice : public CUsbDevice {
 public:
  // Takes over one reference to the device.
  LibusbDevice(const Libusb& usb, libusb_device* device, const DeviceIds& ids)
      : usb_(usb), device_(device), ids_(ids) {}
  ~LibusbDevice() override {
    CloseHandle();
    usb_.calls->unref_device(device_);
  }

  uint32_t LocationId() const override { return ids_.locationId; }
  uint16_t VendorId() const override { return ids_.vendorId; }
  uint16_t ProductId() const override { return ids_.productId; }
  PluggingId PlugIdentity() const override { return ids_.plugging; }

  // libusb has no exclusive claim of a whole device: opening it is all a
  // device claim can be here. The interface's claim is exclusive.
  UsbStatus Open() override {
    std::lock_guard<std::mutex> hold(mutex_);
    if (handle_ != nullptr) return UsbStatus::kOk;
    const int rc = usb_.calls->open(device_, &handle_);
    if (rc != LIBUSB_SUCCESS) handle_ = nullptr;
    return StatusOf(rc);
  }

  UsbStatus Close() override {
    CloseHandle();
    return UsbStatus::kOk;
  }

  // A port reset: the device comes back with its claims dropped, as a new
  // device when its descriptors changed.
  UsbStatus Reenumerate() override {
    std::lock_guard<std::mutex> hold(mutex_);
    libusb_device_handle* handle = handle_;
    if (handle == nullptr) {
      const int rc = usb_.calls->open(device_, &handle);
      if (rc != LIBUSB_SUCCESS) return StatusOf(rc);
    }
    const int rc = usb_.calls->reset_device(handle);
    // Not found: the device went and came back as a new one; the handle is spent.
    if (handle != handle_ || rc == LIBUSB_ERROR_NOT_FOUND || rc == LIBUSB_ERROR_NO_DEVICE) {
      usb_.calls->close(handle);
      handle_ = nullptr;
    }
    return rc == LIBUSB_ERROR_NOT_FOUND ? UsbStatus::kOk : StatusOf(rc);
  }

  std::unique_ptr<CUsbInterface> FirstInterface() override {
    struct libusb_config_descriptor* config = nullptr;
    if (usb_.calls->get_active_config_descriptor(device_, &config) != LIBUSB_SUCCESS ||
        config == nullptr)
      return nullptr;
    ConfigHolder free(usb_, config);
    if (config->bNumInterfaces == 0 || config->interface == nullptr ||
        config->interface[0].num_altsetting < 1 || config->interface[0].altsetting == nullptr)
      return nullptr;
    const struct libusb_interface_descriptor& first = config->interface[0].altsetting[0];
    std::vector<unsigned char> endpoints;
    for (uint8_t i = 0; i < first.bNumEndpoints && first.endpoint != nullptr; ++i)
      endpoints.push_back(first.endpoint[i].bEndpointAddress);
    return std::unique_ptr<CUsbInterface>(new LibusbInterface(
        usb_, usb_.calls->ref_device(device_), first.bInterfaceNumber, std::move(endpoints)));
  }

 private:
  void CloseHandle() {
    std::lock_guard<std::mutex> hold(mutex_);
    if (handle_ != nullptr) usb_.calls->close(handle_);
    handle_ = nullptr;
  }

  std::mutex mutex_;
  const Libusb& usb_;
  libusb_device* const device_;
  const DeviceIds ids_;
  libusb_device_handle* handle_ = nullptr;
};

std::vector<std::unique_ptr<LibusbDevice>> ListDevices(const Libusb& usb, uint16_t vendorId,
                                                       uint16_t productId) {
  std::vector<std::unique_ptr<LibusbDevice>> devices;
  libusb_device** list = nullptr;
  const ssize_t count = usb.calls->get_device_list(usb.context, &list);
  if (count < 0 || list == nullptr) return devices;
  for (ssize_t i = 0; i < count; ++i) {
    DeviceIds ids;
    if (!ReadIds(usb, list[i], &ids) || ids.vendorId != vendorId || ids.productId != productId)
      continue;
    devices.emplace_back(new LibusbDevice(usb, usb.calls->ref_device(list[i]), ids));
  }
  usb.calls->free_device_list(list, 1);
  return devices;
}

// What the hot-plug callback hands to its watcher's loop. libusb may run
// the callback on any thread that handles its events, and may still be in
// it just after it was deregistered, so a queue lives for the process.
struct HotplugQueue {
  struct Event {
    bool arrival;
    libusb_device* device;  // a reference, for an arrival
    DeviceIds ids;
  };
  explicit HotplugQueue(const Libusb& libusb) : usb(libusb) {}
  const Libusb& usb;
  std::mutex mutex;
  std::vector<Event> events;
};

HotplugQueue* NewHotplugQueue(const Libusb& usb) {
  static std::mutex mutex;
  static std::vector<HotplugQueue*>& queues = *new std::vector<HotplugQueue*>;
  std::lock_guard<std::mutex> hold(mutex);
  queues.push_back(new HotplugQueue(usb));
  return queues.back();
}

int LIBUSB_CALL OnHotplug(libusb_context* context, libusb_device* device,
                          libusb_hotplug_event event, void* user) {
  HotplugQueue* queue = static_cast<HotplugQueue*>(user);
  DeviceIds ids;
  if (!ReadIds(queue->usb, device, &ids)) return 0;
  const bool arrival = event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED;
  {
    std::lock_guard<std::mutex> hold(queue->mutex);
    queue->events.push_back({arrival, arrival ? queue->usb.calls->ref_device(device) : nullptr, ids});
  }
  // The loop hands it on: the monitor opens the device and talks to it,
  // which must not happen inside libusb's own event handling.
  queue->usb.calls->interrupt_event_handler(context);
  return 0;
}

class LibusbWatcher : public CUsbWatcher {
 public:
  LibusbWatcher(uint16_t vendorId, uint16_t productId)
      : vendorId_(vendorId), productId_(productId), usb_(CurrentLibusb()) {}
  ~LibusbWatcher() override {
    if (registered_) usb_->calls->hotplug_deregister_callback(usb_->context, callback_);
    if (queue_ != nullptr) {
      std::lock_guard<std::mutex> hold(queue_->mutex);
      for (const HotplugQueue::Event& event : queue_->events)
        if (event.device != nullptr) usb_->calls->unref_device(event.device);
      queue_->events.clear();
    }
  }

  bool Start(Handler* handler) override {
    if (handler == nullptr || usb_ == nullptr) return false;
    handler_ = handler;
    hotplug_ = usb_->calls->has_capability(LIBUSB_CAP_HAS_HOTPLUG) != 0;
    if (!hotplug_) {
      Rescan();
      ReportListed();
      return true;
    }
    queue_ = NewHotplugQueue(*usb_);
    // Enumerate: the devices already attached come as arrivals, queued
    // during the registration itself.
    if (usb_->calls->hotplug_register_callback(
            usb_->context, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT,
            LIBUSB_HOTPLUG_ENUMERATE, vendorId_, productId_, LIBUSB_HOTPLUG_MATCH_ANY, OnHotplug,
            queue_, &callback_) != LIBUSB_SUCCESS)
      return false;
    registered_ = true;
    Deliver();
    ReportListed();
    return true;
  }

  bool Run() override {
    if (usb_ == nullptr || handler_ == nullptr) return false;
    while (!stopped_.load()) {
      struct timeval wait = {kEventWaitSeconds, 0};
      const int rc = usb_->calls->handle_events_timeout_completed(usb_->context, &wait, nullptr);
      if (rc != LIBUSB_SUCCESS && rc != LIBUSB_ERROR_INTERRUPTED && rc != LIBUSB_ERROR_TIMEOUT)
        return false;
      if (stopped_.load()) break;
      if (hotplug_)
        Deliver();
      else
        Rescan();
    }
    return true;
  }

  void Stop() override {
    stopped_.store(true);
    if (usb_ != nullptr) usb_->calls->interrupt_event_handler(usb_->context);
  }

 private:
  void Arrive(LibusbDevice& device) {
    // libusb may report a device twice when it came during the
    // registration.
    if (reported_.insert(device.LocationId()).second) handler_->OnArrival(device);
  }

  void Remove(uint32_t locationId) {
    if (reported_.erase(locationId) != 0) handler_->OnRemoval(locationId);
  }

  void ReportListed() {
    handler_->OnListed(std::vector<uint32_t>(reported_.begin(), reported_.end()));
  }

  void Deliver() {
    std::vector<HotplugQueue::Event> events;
    {
      std::lock_guard<std::mutex> hold(queue_->mutex);
      events.swap(queue_->events);
    }
    for (const HotplugQueue::Event& event : events) {
      if (event.arrival) {
        LibusbDevice device(*usb_, event.device, event.ids);
        Arrive(device);
      } else {
        Remove(event.ids.locationId);
      }
    }
  }

  void Rescan() {
    std::set<uint32_t> present;
    for (auto& device : ListDevices(*usb_, vendorId_, productId_)) {
      present.insert(device->LocationId());
      Arrive(*device);
    }
    std::vector<uint32_t> gone;
    for (uint32_t location : reported_)
      if (present.count(location) == 0) gone.push_back(location);
    for (uint32_t location : gone) Remove(location);
  }

  const uint16_t vendorId_, productId_;
  const Libusb* const usb_;
  Handler* handler_ = nullptr;
  bool hotplug_ = false;
  HotplugQueue* queue_ = nullptr;
  bool registered_ = false;
  libusb_hotplug_callback_handle callback_ = 0;
  std::atomic<bool> stopped_{false};
  std::set<uint32_t> reported_;  // on the watching thread only
};

class LibusbBus : public CUsbBus {
 public:
  std::vector<std::unique_ptr<CUsbDevice>> FindDevices(uint16_t vendorId,
                                                       uint16_t productId) override {
    std::vector<std::unique_ptr<CUsbDevice>> devices;
    if (const Libusb* usb = CurrentLibusb())
      for (auto& device : ListDevices(*usb, vendorId, productId))
        devices.push_back(std::move(device));
    return devices;
  }

  std::unique_ptr<CUsbWatcher> CreateWatcher(uint16_t vendorId, uint16_t productId) override {
    return std::unique_ptr<CUsbWatcher>(new LibusbWatcher(vendorId, productId));
  }
};

}  // namespace

uint32_t LibusbLocationId(uint8_t busNumber, const uint8_t* ports, int portCount) {
  uint32_t location = static_cast<uint32_t>(busNumber) << 24;
  bool fits = portCount >= 0 && portCount <= kPortDigits;
  for (int i = 0; fits && i < portCount; ++i) fits = ports[i] >= 1 && ports[i] <= 15;
  if (fits) {
    for (int i = 0; i < portCount; ++i)
      location |= static_cast<uint32_t>(ports[i]) << (20 - 4 * i);
    return location;
  }
  const uint32_t digest = CCRC32().Calculate(ports, static_cast<size_t>(portCount)) & 0x000FFFFF;
  return location | (digest != 0 ? digest : 1);
}

CUsbBus& LibusbUsbBus() {
  // Never destroyed: the monitor thread may still watch it while the
  // process exits.
  static LibusbBus& bus = *new LibusbBus;
  return bus;
}
