// Seams for tests of the device layer; the shipped module exports none.
#ifndef VO_DEVICE_DEVICE_TEST_SEAMS_H
#define VO_DEVICE_DEVICE_TEST_SEAMS_H

#include <cstdint>

// Replaces the pause after a re-enumeration.
void SetReenumeratePauseForTests(uint32_t milliseconds);
// Replaces the pause of the device monitor's start (3.4 seconds).
void SetMonitorStartPauseForTests(uint32_t milliseconds);

#endif
