// A fake of the libusb calls the libusb backend makes, for machines without
// the token. Its USB devices are the tokens of the simulated bus, reached
// through the simulated bus's own backend: claims, transfers, stall
// clearing and resets travel to a simulated token over its socket, and the
// token's fault switches come back as libusb's errors. Hot-plug events come
// from the simulated bus's watcher and are handed out, as libusb does, by
// whoever handles events; an enumerating registration may see a device
// twice.
//
// A token's location id is read as its bus number (high byte) and port
// path (one port per 4-bit digit, up to the first zero digit); a token
// whose id is no such path is not on this bus. The first interface of each
// device has the kernel's mass-storage driver bound until it is detached,
// and again after a reset.
#ifndef VO_USBBUS_LIBUSB_TEST_FAKE_LIBUSB_H
#define VO_USBBUS_LIBUSB_TEST_FAKE_LIBUSB_H

#include <cstdint>

#include "libusb_calls.h"

const LibusbCalls& FakeLibusbCalls();

// A location id that the fake carries and that no other test process uses
// at the same time.
uint32_t FakeLibusbLocationId();

// What was done through the fake since the process started.
struct FakeLibusbCounts {
  int opens = 0;
  int closes = 0;
  int detaches = 0;
  int claims = 0;
  int releases = 0;
  int resets = 0;
};
FakeLibusbCounts FakeLibusbCountsNow();

// Without hot-plug support the backend has to look at the device list.
void SetFakeLibusbHotplug(bool available);

#endif
