// A bus with one scripted device, to drive the transport through exact
// sequences of transfers and failures.
#ifndef VO_DEVICE_TEST_FAKE_USB_BUS_H
#define VO_DEVICE_TEST_FAKE_USB_BUS_H

#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "usb_bus.h"

// Holds the scripted answers and the record of calls that the fake bus, its devices and their
// interfaces share through one shared pointer. A search on the bus makes a new device object,
// which in turn makes new interface objects, yet all of them draw on the same queues. A script
// therefore carries on where it stopped when the transport closes everything and opens it again. A
// test fills the queues first and reads the records and counters afterwards.
struct FakeScript {
  using Bytes = std::vector<unsigned char>;
  struct Read {
    UsbStatus status;
    Bytes data;
  };
  // Guards the queues, records and counters. Pop does not lock by itself, so its callers hold this
  // first.
  std::mutex mutex;
  // Popped in order; once empty, opens and writes succeed and reads fail.
  std::deque<UsbStatus> deviceOpens;
  std::deque<UsbStatus> interfaceOpens;
  std::deque<UsbStatus> writeResults;
  std::deque<Read> reads;
  // What the transport did.
  std::vector<Bytes> writes;
  // The buffer size offered at each read, noted even when no read is scripted.
  std::vector<size_t> readRooms;
  int reenumerations = 0;
  int stallClears = 0;
  // Counts failed opens too, because it goes up before the scripted result is taken.
  int interfaceOpenCalls = 0;
  int discoveries = 0;
};

class FakeUsbInterface : public CUsbInterface {
 public:
  explicit FakeUsbInterface(std::shared_ptr<FakeScript> script) : script_(std::move(script)) {}
  UsbStatus Open() override {
    std::lock_guard<std::mutex> hold(script_->mutex);
    ++script_->interfaceOpenCalls;
    return Pop(script_->interfaceOpens);
  }
  UsbStatus Close() override { return UsbStatus::kOk; }
  UsbStatus WritePipe(uint8_t, const unsigned char* data, size_t length, uint32_t) override {
    std::lock_guard<std::mutex> hold(script_->mutex);
    // Recorded before the result is popped, so a write scripted to fail still shows up in the
    // list.
    script_->writes.emplace_back(data, data + length);
    return Pop(script_->writeResults);
  }
  UsbStatus ReadPipe(uint8_t, unsigned char* buffer, size_t* length, uint32_t) override {
    std::lock_guard<std::mutex> hold(script_->mutex);
    script_->readRooms.push_back(*length);
    // Running out of reads is a failure, unlike the other queues: a success would need data that
    // nobody scripted.
    if (script_->reads.empty()) {
      *length = 0;
      return UsbStatus::kNoDevice;
    }
    FakeScript::Read read = script_->reads.front();
    script_->reads.pop_front();
    // A read never writes past the room offered. With 64 bytes scripted and room for 16, the
    // caller gets 16 and the other 48 are dropped, as the entry has already left the queue. The
    // data is delivered whatever the status is.
    size_t n = std::min(read.data.size(), *length);
    std::copy(read.data.begin(), read.data.begin() + static_cast<long>(n), buffer);
    *length = n;
    return read.status;
  }
  UsbStatus ClearPipeStallBothEnds(uint8_t) override {
    std::lock_guard<std::mutex> hold(script_->mutex);
    ++script_->stallClears;
    return UsbStatus::kOk;
  }

  // Public and static so that the device's Open can use it on its own queue.
  static UsbStatus Pop(std::deque<UsbStatus>& queue) {
    if (queue.empty()) return UsbStatus::kOk;
    UsbStatus status = queue.front();
    queue.pop_front();
    return status;
  }

 private:
  std::shared_ptr<FakeScript> script_;
};

class FakeUsbDevice : public CUsbDevice {
 public:
  FakeUsbDevice(std::shared_ptr<FakeScript> script, uint32_t locationId, uint16_t vendorId,
                uint16_t productId)
      : script_(std::move(script)), location_(locationId), vendor_(vendorId), product_(productId) {}
  uint32_t LocationId() const override { return location_; }
  uint16_t VendorId() const override { return vendor_; }
  uint16_t ProductId() const override { return product_; }
  UsbStatus Open() override {
    std::lock_guard<std::mutex> hold(script_->mutex);
    return FakeUsbInterface::Pop(script_->deviceOpens);
  }
  UsbStatus Close() override { return UsbStatus::kOk; }
  UsbStatus Reenumerate() override {
    std::lock_guard<std::mutex> hold(script_->mutex);
    // Only counted: the device keeps its location and stays on the bus.
    ++script_->reenumerations;
    return UsbStatus::kOk;
  }
  std::unique_ptr<CUsbInterface> FirstInterface() override {
    return std::unique_ptr<CUsbInterface>(new FakeUsbInterface(script_));
  }

 private:
  std::shared_ptr<FakeScript> script_;
  uint32_t location_;
  uint16_t vendor_, product_;
};

class FakeUsbBus : public CUsbBus {
 public:
  FakeUsbBus(std::shared_ptr<FakeScript> script, uint32_t locationId, uint16_t vendorId,
             uint16_t productId)
      : script_(std::move(script)), location_(locationId), vendor_(vendorId), product_(productId) {}
  std::vector<std::unique_ptr<CUsbDevice>> FindDevices(uint16_t vendorId,
                                                       uint16_t productId) override {
    std::vector<std::unique_ptr<CUsbDevice>> out;
    {
      std::lock_guard<std::mutex> hold(script_->mutex);
      // Counts each search, also one for ids that match nothing.
      ++script_->discoveries;
    }
    if (vendorId == vendor_ && productId == product_)
      out.emplace_back(new FakeUsbDevice(script_, location_, vendor_, product_));
    return out;
  }
  std::unique_ptr<CUsbWatcher> CreateWatcher(uint16_t, uint16_t) override { return nullptr; }

 private:
  std::shared_ptr<FakeScript> script_;
  uint32_t location_;
  uint16_t vendor_, product_;
};

#endif
