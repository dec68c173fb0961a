// Where the module picks its bus.
#include "usb_bus.h"

#include <atomic>

#include "libusb_bus.h"
#include "sim_bus.h"
#include "sim_wire.h"
#include "usb_bus_test_seams.h"

namespace {

std::atomic<CUsbBus*> g_testBus{nullptr};

}  // namespace

CUsbBus& UsbBus() {
  if (CUsbBus* replaced = g_testBus.load()) return *replaced;
  if (LibusbCallsReplacedForTests()) return LibusbUsbBus();
  // Whoever names a simulated bus wants its tokens, so that the system can
  // be tried without a token; real tokens otherwise.
  if (SimBusNamed()) return SimUsbBus();
  return LibusbUsbBus();
}

void SetUsbBusForTests(CUsbBus* bus) { g_testBus.store(bus); }
