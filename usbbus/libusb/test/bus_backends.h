// Tests that run against both backends of the bus: the simulated bus, and
// the libusb backend over the fake of libusb's calls, which reaches the
// same simulated tokens.
#ifndef VO_USBBUS_LIBUSB_TEST_BUS_BACKENDS_H
#define VO_USBBUS_LIBUSB_TEST_BUS_BACKENDS_H

#include <gtest/gtest.h>

#include <string>

#include "fake_libusb.h"
#include "sim_token_process.h"

enum class BusBackend { kSimulated, kLibusb };

// Puts the backend in use; the simulated bus is the tests' default.
inline void UseBusBackend(BusBackend backend) {
  SetLibusbCallsForTests(backend == BusBackend::kLibusb ? &FakeLibusbCalls() : nullptr);
}

// A location for a new token that the backend can reach.
inline uint32_t NewTokenLocation(BusBackend backend) {
  return backend == BusBackend::kLibusb ? FakeLibusbLocationId()
                                        : SimTokenProcess::UniqueLocationId();
}

#define VO_INSTANTIATE_FOR_BUS_BACKENDS(suite)                                         \
  INSTANTIATE_TEST_SUITE_P(Backends, suite,                                            \
                           ::testing::Values(BusBackend::kSimulated, BusBackend::kLibusb), \
                           [](const ::testing::TestParamInfo<BusBackend>& info) {      \
                             return std::string(info.param == BusBackend::kLibusb       \
                                                    ? "Libusb"                          \
                                                    : "Simulated");                     \
                           })

#endif
