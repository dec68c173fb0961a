// Seams through which tests put a bus of their own in place of the built-in
// backend and give the simulated bus a private directory. The shipped
// module exports none of this.
#ifndef VO_USBBUS_USB_BUS_TEST_SEAMS_H
#define VO_USBBUS_USB_BUS_TEST_SEAMS_H

#include <string>

class CUsbBus;

// Null restores the built-in backend.
void SetUsbBusForTests(CUsbBus* bus);
// Empty restores the directory from the environment or the default.
void SetSimBusDirectoryForTests(const std::string& directory);

#endif
