// The libusb backend of our USB bus interface: tokens on the machine's real
// USB buses, found by their vendor and product id.
#ifndef VO_USBBUS_LIBUSB_LIBUSB_BUS_H
#define VO_USBBUS_LIBUSB_LIBUSB_BUS_H

#include <cstdint>

#include "usb_bus.h"

CUsbBus& LibusbUsbBus();
// True while a test's fake stands in for libusb (libusb_calls.h).
bool LibusbCallsReplacedForTests();

// The location id of the device at a port: the bus number in the top byte,
// then the port path from the root hub down, one port number per 4-bit
// digit, zeros after the last, as the ids print elsewhere ("14100000": bus
// 0x14, port 1). A path that does not fit (a port above 15, more than six
// hubs deep) keeps the bus byte and takes a digest of the path below it,
// whose first digit is 0 so that it never meets a path written out.
uint32_t LibusbLocationId(uint8_t busNumber, const uint8_t* ports, int portCount);

#endif
