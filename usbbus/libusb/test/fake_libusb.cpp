/*
 * Answers libusb's calls from the simulated bus: each attached token becomes a reference-counted
 * libusb_device, each open a handle with its own connection, and transfers go to that connection's
 * pipes, with the results turned into libusb's error codes. An interface can be claimed only once
 * the kernel driver at its location has been detached, and a reset brings the driver back and
 * drops the claim. A watcher thread queues arrivals and removals, and the thread that handles
 * events takes them from the queue and runs the callbacks. Call counts and detached locations
 * belong to the whole process and share one mutex.
 */
#include "fake_libusb.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "device_config.h"
#include "sim_bus.h"

namespace {

// Guards g_counts and g_detached. It is not recursive, so code that holds it must not call Count
// or DriverBound.
std::mutex g_stateMutex;
FakeLibusbCounts g_counts;
// Kept by location rather than by handle, so a detach outlives the handle that made it;
// FakeResetDevice is what takes a location out again.
std::set<uint32_t> g_detached;  // locations whose mass-storage driver was let go
std::atomic<bool> g_hotplug{true};

int ErrorOf(UsbStatus status) {
  switch (status) {
    case UsbStatus::kOk: return LIBUSB_SUCCESS;
    case UsbStatus::kTimeout: return LIBUSB_ERROR_TIMEOUT;
    case UsbStatus::kStall: return LIBUSB_ERROR_PIPE;
    case UsbStatus::kExclusiveAccess: return LIBUSB_ERROR_BUSY;
    case UsbStatus::kNoDevice: return LIBUSB_ERROR_NO_DEVICE;
    case UsbStatus::kError: break;
  }
  // Reached by kError, and by a value outside the enum as well, so the caller gets an error rather
  // than success.
  return LIBUSB_ERROR_IO;
}

// Reads the six digits below the bus byte from the top down. 0x14100000 gives the path {1};
// 0x14010000 is refused, because a digit follows a zero and no port path is written that way. All
// zeros give an empty path and true.
bool PortPath(uint32_t location, std::vector<uint8_t>* ports) {
  ports->clear();
  bool ended = false;
  for (int shift = 20; shift >= 0; shift -= 4) {
    const uint8_t digit = static_cast<uint8_t>(location >> shift & 0xF);
    if (digit == 0) {
      ended = true;
    } else if (ended) {
      return false;
    } else {
      ports->push_back(digit);
    }
  }
  return true;
}

// Takes the counter as a pointer to member, so that one function can lock and raise whichever
// count the caller names.
void Count(int FakeLibusbCounts::*counter) {
  std::lock_guard<std::mutex> hold(g_stateMutex);
  ++(g_counts.*counter);
}

// A driver counts as bound until a detach is recorded, so a location not seen before starts out
// bound.
bool DriverBound(uint32_t location) {
  std::lock_guard<std::mutex> hold(g_stateMutex);
  return g_detached.count(location) == 0;
}

constexpr unsigned char kEndpointIn = 0x81;
constexpr unsigned char kEndpointOut = 0x02;

}  // namespace

// libusb.h only declares this type, so the fake can give it a body. It must stand outside the
// unnamed namespace to be the same type the call signatures name. A new device starts with one
// reference, which belongs to whoever created it.
struct libusb_device {
  std::atomic<int> references{1};
  std::unique_ptr<CUsbDevice> token;
  uint32_t location = 0;
  std::vector<uint8_t> ports;
};

// Each open is a connection of its own to the token, as each open of a
// real device is a handle of its own.
struct libusb_device_handle {
  // Holds a reference from FakeOpen to FakeClose, so the device outlives its list and its removal
  // from the bus.
  libusb_device* device = nullptr;
  std::unique_ptr<CUsbDevice> token;
  std::unique_ptr<CUsbInterface> pipes;
  bool claimed = false;
};

namespace {

libusb_device* Ref(libusb_device* device) {
  device->references.fetch_add(1);
  return device;
}

// fetch_sub gives the count before the subtraction, so the caller that sees 1 held the last
// reference and deletes. Null is let through because OnArrival passes it for a location not yet in
// the map.
void Unref(libusb_device* device) {
  if (device != nullptr && device->references.fetch_sub(1) == 1) delete device;
}

// Takes over the token and returns a device with one reference, or null when the location is not a
// plain port path; the token is then dropped. The location is read before the token is moved from.
libusb_device* DeviceOf(std::unique_ptr<CUsbDevice> token) {
  std::vector<uint8_t> ports;
  if (!PortPath(token->LocationId(), &ports)) return nullptr;
  libusb_device* device = new libusb_device;
  device->location = token->LocationId();
  device->ports = ports;
  device->token = std::move(token);
  return device;
}

// Builds new objects at each call, and the caller owns one reference to each. The same token has a
// different pointer in two calls, so devices from separate calls must be matched by location, as
// OnArrival does.
std::vector<libusb_device*> AttachedTokens() {
  std::vector<libusb_device*> devices;
  for (auto& token : SimUsbBus().FindDevices(kTokenUsbVendorId, kTokenUsbProductId))
    if (libusb_device* device = DeviceOf(std::move(token))) devices.push_back(device);
  return devices;
}

}  // namespace

struct libusb_context {
  struct Callback {
    libusb_hotplug_callback_handle handle;
    int events;
    int vendorId, productId;
    libusb_hotplug_callback_fn function;
    void* user;
  };

  // The simulated bus's arrivals and removals, queued as libusb's events.
  class Watch : public CUsbWatcher::Handler {
   public:
    explicit Watch(libusb_context* context) : context_(context) {}
    void OnArrival(CUsbDevice& arrived) override {
      // The arrived token belongs to the bus's watcher, so a device of our own is looked up for
      // it. The others in the list are let go at once.
      libusb_device* found = nullptr;
      for (libusb_device* device : AttachedTokens()) {
        if (found == nullptr && device->location == arrived.LocationId())
          found = device;
        else
          Unref(device);
      }
      // The token may be gone again by now, or have a location that DeviceOf refuses.
      if (found == nullptr) return;
      std::lock_guard<std::mutex> hold(context_->mutex);
      // Drops the device of an earlier arrival at this location, if one is still held. With none,
      // operator[] makes a null entry, which Unref ignores.
      Unref(context_->attached[found->location]);
      context_->attached[found->location] = Ref(found);
      // The queue takes over the reference that came with the lookup, while the map got one of its
      // own above: two holders, count 2.
      context_->pending.emplace_back(found, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED);
      context_->wake.notify_all();
    }
    void OnRemoval(uint32_t location) override {
      std::lock_guard<std::mutex> hold(context_->mutex);
      auto at = context_->attached.find(location);
      if (at == context_->attached.end()) return;
      // The map's reference passes to the queue, so the count stays as it is. The event carries
      // the same pointer as the arrival did, and its token still answers for its ids after the
      // removal.
      context_->pending.emplace_back(at->second, LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT);
      context_->attached.erase(at);
      context_->wake.notify_all();
    }

   private:
    libusb_context* context_;
  };

  libusb_context() : watch(this) {}

  // Guards callbacks, pending, attached, interrupted and nextHandle. Where watchMutex is needed
  // too, it is taken first.
  std::mutex mutex;
  std::condition_variable wake;
  std::vector<Callback> callbacks;
  // Each entry holds a reference to its device.
  std::deque<std::pair<libusb_device*, libusb_hotplug_event>> pending;
  std::map<uint32_t, libusb_device*> attached;
  // Stays set until FakeHandleEvents has seen it, so an interrupt that comes before the wait still
  // ends that wait.
  bool interrupted = false;
  libusb_hotplug_callback_handle nextHandle = 1;

  // The simulated bus is watched while a callback is registered.
  std::mutex watchMutex;
  Watch watch;
  std::unique_ptr<CUsbWatcher> watcher;
  std::thread watching;
};

namespace {

// Does nothing if a watcher already runs, so further callbacks share it. If Start fails no watcher
// is kept, and the next registration tries again.
void StartWatching(libusb_context* context) {
  std::lock_guard<std::mutex> hold(context->watchMutex);
  if (context->watcher) return;
  std::unique_ptr<CUsbWatcher> watcher =
      SimUsbBus().CreateWatcher(kTokenUsbVendorId, kTokenUsbProductId);
  if (!watcher->Start(&context->watch)) return;
  CUsbWatcher* running = watcher.get();
  // The thread uses a bare pointer; it stays valid because StopWatching joins the thread before it
  // destroys the watcher.
  context->watching = std::thread([running] { running->Run(); });
  context->watcher = std::move(watcher);
}

void StopWatching(libusb_context* context) {
  std::lock_guard<std::mutex> hold(context->watchMutex);
  if (!context->watcher) return;
  context->watcher->Stop();
  // Joined before the context's mutex is taken: the thread may be in OnArrival or OnRemoval
  // waiting for that mutex, and would never end if we held it. Once it has ended, nothing more can
  // be queued behind the clean-up below.
  context->watching.join();
  context->watcher.reset();
  std::lock_guard<std::mutex> state(context->mutex);
  for (auto& event : context->pending) Unref(event.first);
  context->pending.clear();
  for (auto& entry : context->attached) Unref(entry.second);
  context->attached.clear();
}

bool Matches(const libusb_context::Callback& callback, libusb_device* device,
             libusb_hotplug_event event) {
  const uint16_t vendorId = device->token->VendorId();
  const uint16_t productId = device->token->ProductId();
  // events is a bit mask, so one callback can ask for arrivals and removals together. The
  // callback's ids are ints because the match-any value is -1, which no 16-bit id equals.
  return (callback.events & event) != 0 &&
         (callback.vendorId == LIBUSB_HOTPLUG_MATCH_ANY || callback.vendorId == vendorId) &&
         (callback.productId == LIBUSB_HOTPLUG_MATCH_ANY || callback.productId == productId);
}

// Calls the callback unless it was deregistered meanwhile; one that
// answers 1 is done.
void Dispatch(libusb_context* context, libusb_hotplug_callback_handle handle,
              libusb_device* device, libusb_hotplug_event event) {
  // Copied under the lock, since the entry in the vector may move or go once the lock is released.
  libusb_context::Callback callback = {};
  {
    std::lock_guard<std::mutex> hold(context->mutex);
    bool found = false;
    for (const auto& registered : context->callbacks)
      if (registered.handle == handle) {
        callback = registered;
        found = true;
      }
    if (!found || !Matches(callback, device, event)) return;
  }
  // Called with no lock held, because the callback may register or deregister, and both take the
  // context's mutex.
  if (callback.function(context, device, event, callback.user) == 1)
    FakeLibusbCalls().hotplug_deregister_callback(context, handle);
}

// context must not be null. The table has no exit call, so the context stays for the life of the
// process.
int FakeInit(libusb_context** context) {
  *context = new libusb_context;
  return LIBUSB_SUCCESS;
}

int FakeHasCapability(uint32_t capability) {
  if (capability == LIBUSB_CAP_HAS_HOTPLUG) return g_hotplug.load() ? 1 : 0;
  return capability == LIBUSB_CAP_HAS_CAPABILITY ? 1 : 0;
}

ssize_t FakeGetDeviceList(libusb_context*, libusb_device*** list) {
  std::vector<libusb_device*> devices = AttachedTokens();
  libusb_device** out = new libusb_device*[devices.size() + 1];
  std::copy(devices.begin(), devices.end(), out);
  // The closing null is what FakeFreeDeviceList walks to, as it is given no count.
  out[devices.size()] = nullptr;
  *list = out;
  return static_cast<ssize_t>(devices.size());
}

void FakeFreeDeviceList(libusb_device** list, int unrefDevices) {
  if (list == nullptr) return;
  // With 0 the references stay with the caller, who must then drop each one.
  if (unrefDevices != 0)
    for (libusb_device** at = list; *at != nullptr; ++at) Unref(*at);
  delete[] list;
}

libusb_device* FakeRefDevice(libusb_device* device) { return Ref(device); }
void FakeUnrefDevice(libusb_device* device) { Unref(device); }

int FakeGetDeviceDescriptor(libusb_device* device, struct libusb_device_descriptor* descriptor) {
  memset(descriptor, 0, sizeof *descriptor);
  descriptor->bLength = LIBUSB_DT_DEVICE_SIZE;
  descriptor->bDescriptorType = LIBUSB_DT_DEVICE;
  descriptor->bcdUSB = 0x0200;
  descriptor->idVendor = device->token->VendorId();
  descriptor->idProduct = device->token->ProductId();
  descriptor->bNumConfigurations = 1;
  return LIBUSB_SUCCESS;
}

uint8_t FakeGetBusNumber(libusb_device* device) {
  return static_cast<uint8_t>(device->location >> 24);
}

int FakeGetPortNumbers(libusb_device* device, uint8_t* ports, int room) {
  // Refused before anything is written, so a short buffer is left untouched.
  if (room < static_cast<int>(device->ports.size())) return LIBUSB_ERROR_OVERFLOW;
  std::copy(device->ports.begin(), device->ports.end(), ports);
  return static_cast<int>(device->ports.size());
}

// A device plugged in again gets the bus's next address, as a real bus
// gives it: each plugging of a simulated token its own, in turn.
uint8_t FakeGetDeviceAddress(libusb_device* device) {
  static std::mutex lock;
  static std::map<std::string, uint8_t> addresses;
  static unsigned next = 0;
  std::lock_guard<std::mutex> hold(lock);
  auto found = addresses.emplace(device->token->PlugIdentity().Text(), 0);
  // Addresses run from 1 to 127: the first plugging gets 1, the 127th gets 127, the 128th gets 1
  // again. A plugging seen before keeps its address, since emplace then inserts nothing.
  if (found.second) found.first->second = static_cast<uint8_t>(1 + next++ % 127);
  return found.first->second;
}

// A bulk-only mass-storage interface: IN endpoint first, then OUT.
struct ConfigBundle {
  // Must stay the first member: FakeFreeConfigDescriptor turns the pointer to it back into a
  // pointer to the bundle.
  struct libusb_config_descriptor config;
  struct libusb_interface interface;
  struct libusb_interface_descriptor setting;
  struct libusb_endpoint_descriptor endpoints[2];
};

int FakeGetActiveConfigDescriptor(libusb_device*, struct libusb_config_descriptor** config) {
  // One allocation holds all the descriptors, which point into each other, so the bundle must not
  // be copied or moved. The parentheses zero the fields not set below.
  ConfigBundle* bundle = new ConfigBundle();
  bundle->endpoints[0].bEndpointAddress = kEndpointIn;
  bundle->endpoints[1].bEndpointAddress = kEndpointOut;
  for (auto& endpoint : bundle->endpoints) {
    endpoint.bLength = LIBUSB_DT_ENDPOINT_SIZE;
    endpoint.bDescriptorType = LIBUSB_DT_ENDPOINT;
    endpoint.bmAttributes = LIBUSB_TRANSFER_TYPE_BULK;
    endpoint.wMaxPacketSize = 512;
  }
  bundle->setting.bLength = LIBUSB_DT_INTERFACE_SIZE;
  bundle->setting.bDescriptorType = LIBUSB_DT_INTERFACE;
  bundle->setting.bInterfaceNumber = 0;
  bundle->setting.bNumEndpoints = 2;
  bundle->setting.bInterfaceClass = LIBUSB_CLASS_MASS_STORAGE;
  bundle->setting.bInterfaceSubClass = 0x06;
  bundle->setting.bInterfaceProtocol = 0x50;
  bundle->setting.endpoint = bundle->endpoints;
  bundle->interface.altsetting = &bundle->setting;
  bundle->interface.num_altsetting = 1;
  bundle->config.bLength = LIBUSB_DT_CONFIG_SIZE;
  bundle->config.bDescriptorType = LIBUSB_DT_CONFIG;
  bundle->config.bNumInterfaces = 1;
  bundle->config.bConfigurationValue = 1;
  bundle->config.interface = &bundle->interface;
  *config = &bundle->config;
  return LIBUSB_SUCCESS;
}

void FakeFreeConfigDescriptor(struct libusb_config_descriptor* config) {
  delete reinterpret_cast<ConfigBundle*>(config);
}

int FakeOpen(libusb_device* device, libusb_device_handle** handle) {
  // Counted before the outcome is known, so failed opens are in the count too.
  Count(&FakeLibusbCounts::opens);
  std::unique_ptr<CUsbDevice> token;
  // Looks for the token anew by location instead of using the device's own, so a device kept from
  // before an unplugging gives kNoDevice's error while nothing is plugged in there.
  for (auto& found : SimUsbBus().FindDevices(kTokenUsbVendorId, kTokenUsbProductId))
    if (found->LocationId() == device->location) token = std::move(found);
  std::unique_ptr<CUsbInterface> pipes = token ? token->FirstInterface() : nullptr;
  if (!pipes) return LIBUSB_ERROR_NO_DEVICE;
  libusb_device_handle* opened = new libusb_device_handle;
  opened->device = Ref(device);
  opened->token = std::move(token);
  opened->pipes = std::move(pipes);
  *handle = opened;
  return LIBUSB_SUCCESS;
}

void FakeClose(libusb_device_handle* handle) {
  Count(&FakeLibusbCounts::closes);
  // The claim is given up first, then the pipes go before the token they came from, and the device
  // last.
  if (handle->claimed) handle->pipes->Close();
  handle->pipes.reset();
  handle->token.reset();
  Unref(handle->device);
  delete handle;
}

int FakeKernelDriverActive(libusb_device_handle* handle, int number) {
  if (number != 0) return LIBUSB_ERROR_NOT_FOUND;
  return DriverBound(handle->device->location) ? 1 : 0;
}

int FakeDetachKernelDriver(libusb_device_handle* handle, int number) {
  if (number != 0) return LIBUSB_ERROR_NOT_FOUND;
  std::lock_guard<std::mutex> hold(g_stateMutex);
  // insert reports false if the driver was already detached, and a second detach then fails as it
  // does when no driver is active.
  if (!g_detached.insert(handle->device->location).second) return LIBUSB_ERROR_NOT_FOUND;
  // Raised directly, as Count would lock the mutex already held here.
  ++g_counts.detaches;
  return LIBUSB_SUCCESS;
}

int FakeClaimInterface(libusb_device_handle* handle, int number) {
  if (number != 0) return LIBUSB_ERROR_NOT_FOUND;
  // The kernel's driver holds it.
  if (DriverBound(handle->device->location)) return LIBUSB_ERROR_BUSY;
  // Claiming again on the same handle succeeds without a new Open and without being counted.
  if (handle->claimed) return LIBUSB_SUCCESS;
  Count(&FakeLibusbCounts::claims);
  const int rc = ErrorOf(handle->pipes->Open());
  // Follows the result, so after a failed claim transfers and releases on this handle are refused.
  handle->claimed = rc == LIBUSB_SUCCESS;
  return rc;
}

int FakeReleaseInterface(libusb_device_handle* handle, int number) {
  if (number != 0 || !handle->claimed) return LIBUSB_ERROR_NOT_FOUND;
  Count(&FakeLibusbCounts::releases);
  // The driver is not bound again, so the next claim at this location needs no detach.
  handle->pipes->Close();
  handle->claimed = false;
  return LIBUSB_SUCCESS;
}

int FakeBulkTransfer(libusb_device_handle* handle, unsigned char endpoint, unsigned char* data,
                     int length, int* transferred, unsigned int timeoutMs) {
  *transferred = 0;
  if (!handle->claimed || length < 0) return LIBUSB_ERROR_IO;
  // libusb waits without limit on a time-out of 0.
  const uint32_t wait = timeoutMs == 0 ? UINT32_MAX : timeoutMs;
  if (endpoint == kEndpointOut) {
    const UsbStatus status =
        handle->pipes->WritePipe(2, data, static_cast<size_t>(length), wait);
    // A write is all or nothing: on a failure transferred stays 0.
    if (status == UsbStatus::kOk) *transferred = length;
    return ErrorOf(status);
  }
  if (endpoint == kEndpointIn) {
    // Goes in as the room in the buffer and comes back as the bytes read, which are reported
    // whatever the status.
    size_t got = static_cast<size_t>(length);
    const UsbStatus status = handle->pipes->ReadPipe(1, data, &got, wait);
    *transferred = static_cast<int>(got);
    return ErrorOf(status);
  }
  return LIBUSB_ERROR_NOT_FOUND;
}

int FakeClearHalt(libusb_device_handle* handle, unsigned char endpoint) {
  // Uses the same pipe numbers as FakeBulkTransfer, 1 for IN and 2 for OUT; 0 marks an endpoint
  // the interface does not have.
  const uint8_t pipe = endpoint == kEndpointIn ? 1 : endpoint == kEndpointOut ? 2 : 0;
  if (pipe == 0) return LIBUSB_ERROR_NOT_FOUND;
  return ErrorOf(handle->pipes->ClearPipeStallBothEnds(pipe));
}

int FakeResetDevice(libusb_device_handle* handle) {
  Count(&FakeLibusbCounts::resets);
  const UsbStatus status = handle->token->Reenumerate();
  {
    std::lock_guard<std::mutex> hold(g_stateMutex);
    // The driver is bound again whether or not the reset succeeded. To go on with the same handle,
    // the caller must detach and claim once more.
    g_detached.erase(handle->device->location);
  }
  // The token dropped every claim.
  if (handle->claimed) handle->pipes->Close();
  handle->claimed = false;
  return ErrorOf(status);
}

int FakeHotplugRegister(libusb_context* context, int events, int flags, int vendorId,
                        int productId, int, libusb_hotplug_callback_fn function, void* user,
                        libusb_hotplug_callback_handle* handle) {
  StartWatching(context);
  libusb_hotplug_callback_handle registered;
  std::vector<libusb_device*> present;
  {
    std::lock_guard<std::mutex> hold(context->mutex);
    registered = context->nextHandle++;
    context->callbacks.push_back({registered, events, vendorId, productId, function, user});
    if ((flags & LIBUSB_HOTPLUG_ENUMERATE) != 0)
      for (auto& entry : context->attached) present.push_back(Ref(entry.second));
  }
  // Set before the first call, so that the callback can already use its handle.
  if (handle != nullptr) *handle = registered;
  for (libusb_device* device : present) {
    Dispatch(context, registered, device, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED);
    Unref(device);
  }
  return LIBUSB_SUCCESS;
}

void FakeHotplugDeregister(libusb_context* context, libusb_hotplug_callback_handle handle) {
  bool none = false;
  {
    std::lock_guard<std::mutex> hold(context->mutex);
    auto& callbacks = context->callbacks;
    for (auto at = callbacks.begin(); at != callbacks.end(); ++at)
      if (at->handle == handle) {
        callbacks.erase(at);
        break;
      }
    none = callbacks.empty();
  }
  // Called after the mutex is released, since StopWatching takes it and joins a thread that may be
  // waiting for it. An unknown handle removes nothing.
  if (none) StopWatching(context);
}

int FakeHandleEvents(libusb_context* context, struct timeval* timeout, int* completed) {
  std::deque<std::pair<libusb_device*, libusb_hotplug_event>> events;
  std::vector<libusb_hotplug_callback_handle> handles;
  {
    std::unique_lock<std::mutex> hold(context->mutex);
    const auto wait = std::chrono::seconds(timeout != nullptr ? timeout->tv_sec : 60) +
                      std::chrono::microseconds(timeout != nullptr ? timeout->tv_usec : 0);
    // A change to completed does not wake the wait by itself; it is looked at on entry and
    // whenever an event or an interrupt notifies.
    context->wake.wait_for(hold, wait, [&] {
      return context->interrupted || !context->pending.empty() ||
             (completed != nullptr && *completed != 0);
    });
    context->interrupted = false;
    // The batch and its references move out of the context, so new arrivals can queue while
    // callbacks run. A callback registered during the batch is not in handles and starts with the
    // next one.
    events.swap(context->pending);
    for (const auto& callback : context->callbacks) handles.push_back(callback.handle);
  }
  for (auto& event : events) {
    for (libusb_hotplug_callback_handle handle : handles)
      Dispatch(context, handle, event.first, event.second);
    Unref(event.first);
  }
  return LIBUSB_SUCCESS;
}

void FakeInterruptEventHandler(libusb_context* context) {
  std::lock_guard<std::mutex> hold(context->mutex);
  context->interrupted = true;
  context->wake.notify_all();
}

}  // namespace

const LibusbCalls& FakeLibusbCalls() {
  // Filled by position, as the real table is, so each fake must stand at the place of the call it
  // answers.
  static const LibusbCalls calls = {
      FakeInit,
      FakeHasCapability,
      FakeGetDeviceList,
      FakeFreeDeviceList,
      FakeRefDevice,
      FakeUnrefDevice,
      FakeGetDeviceDescriptor,
      FakeGetBusNumber,
      FakeGetPortNumbers,
      FakeGetDeviceAddress,
      FakeGetActiveConfigDescriptor,
      FakeFreeConfigDescriptor,
      FakeOpen,
      FakeClose,
      FakeKernelDriverActive,
      FakeDetachKernelDriver,
      FakeClaimInterface,
      FakeReleaseInterface,
      FakeBulkTransfer,
      FakeClearHalt,
      FakeResetDevice,
      FakeHotplugRegister,
      FakeHotplugDeregister,
      FakeHandleEvents,
      FakeInterruptEventHandler,
  };
  return calls;
}

uint32_t FakeLibusbLocationId() {
  // Six port digits from the process id (1 to 15 each, so the path never
  // ends early), the bus number from a counter.
  static std::atomic<unsigned> counter{0};
  unsigned long value = static_cast<unsigned long>(getpid());
  uint32_t ports = 0;
  for (int digit = 0; digit < 6; ++digit) {
    // Process id 1000 gives remainders 10, 6, 4, 0, 0, 0, so the digits are B75111 and the first
    // location is 0x01B75111. Ids below 15 to the sixth power, 11390625, have paths of their own.
    ports = ports << 4 | static_cast<uint32_t>(value % 15 + 1);
    value /= 15;
  }
  // Runs from 1 to 255 and then starts over, so the 256th location in a process equals the first.
  const uint32_t bus = 1 + counter.fetch_add(1) % 255;
  return bus << 24 | ports;
}

// Returns a copy. Nothing sets the counts back to zero, so the calls of one stretch are the
// difference of two copies.
FakeLibusbCounts FakeLibusbCountsNow() {
  std::lock_guard<std::mutex> hold(g_stateMutex);
  return g_counts;
}

// Changes the answer of FakeHasCapability alone; FakeHotplugRegister works either way.
void SetFakeLibusbHotplug(bool available) { g_hotplug.store(available); }
