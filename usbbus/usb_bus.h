// Our interface to the USB bus: the few things the token's transport and the
// device monitor need. Devices are found by vendor and product id and named
// by their location id; a device's first interface is opened with an
// exclusive claim and carries bulk transfers. The module has two backends,
// the simulated bus and libusb; UsbBus() picks one.
#ifndef VO_USBBUS_USB_BUS_H
#define VO_USBBUS_USB_BUS_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "plugging.h"

enum class UsbStatus : uint8_t {
  kOk = 0,
  kTimeout = 1,
  kStall = 2,
  kExclusiveAccess = 3,  // another claimant holds the device or interface
  kNoDevice = 4,         // the device is gone
  kError = 5,
};

// The device's first interface. Pipe 1 reads from the device, pipe 2
// writes to it. Operations on one object may come from several threads.
class CUsbInterface {
 public:
  virtual ~CUsbInterface() = default;
  virtual UsbStatus Open() = 0;   // exclusive claim; kOk when already open
  virtual UsbStatus Close() = 0;  // releases the claim; kOk when not open
  virtual UsbStatus WritePipe(uint8_t pipe, const unsigned char* data, size_t length,
                              uint32_t timeoutMs) = 0;
  // *length: the room on entry, the bytes of the transfer on return.
  virtual UsbStatus ReadPipe(uint8_t pipe, unsigned char* buffer, size_t* length,
                             uint32_t timeoutMs) = 0;
  virtual UsbStatus ClearPipeStallBothEnds(uint8_t pipe) = 0;
};

class CUsbDevice {
 public:
  virtual ~CUsbDevice() = default;
  virtual uint32_t LocationId() const = 0;
  virtual uint16_t VendorId() const = 0;
  virtual uint16_t ProductId() const = 0;
  // Names this plugging of the device: it differs for a device plugged in
  // again, or another device, at the same location. Unknown when the bus
  // cannot tell.
  virtual PluggingId PlugIdentity() const { return PluggingId(); }
  virtual UsbStatus Open() = 0;   // exclusive claim of the device
  virtual UsbStatus Close() = 0;  // kOk when not open
  // Asks the bus to enumerate the device anew; other claims are dropped.
  virtual UsbStatus Reenumerate() = 0;
  // Null when the device has no interface (or is gone).
  virtual std::unique_ptr<CUsbInterface> FirstInterface() = 0;
};

// Arrivals and removals of devices with one vendor and product id. The
// handler runs on the thread that calls Start and Run.
class CUsbWatcher {
 public:
  class Handler {
   public:
    virtual ~Handler() = default;
    virtual void OnArrival(CUsbDevice& device) = 0;
    virtual void OnRemoval(uint32_t locationId) = 0;
    // After Start's report: the devices attached when the watch began. One
    // the handler knows of that is not among them left while nobody
    // watched.
    virtual void OnListed(const std::vector<uint32_t>& /*locationIds*/) {}
  };

  virtual ~CUsbWatcher() = default;
  // Registers for changes, then reports every device already attached.
  virtual bool Start(Handler* handler) = 0;
  // The event loop: delivers changes until Stop; false when it failed.
  virtual bool Run() = 0;
  // Ends Run (at once, or as soon as it is called); any thread may call it.
  virtual void Stop() = 0;
};

class CUsbBus {
 public:
  virtual ~CUsbBus() = default;
  virtual std::vector<std::unique_ptr<CUsbDevice>> FindDevices(uint16_t vendorId,
                                                               uint16_t productId) = 0;
  virtual std::unique_ptr<CUsbWatcher> CreateWatcher(uint16_t vendorId, uint16_t productId) = 0;
};

// The simulated bus when a test or $VO_SIMBUS_DIR names its directory,
// else libusb (or a bus a test put in place).
CUsbBus& UsbBus();

#endif
