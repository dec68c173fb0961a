// Which plugging of a token a device is: the text CUsbDevice::PlugIdentity
// gives (the simulated token's number drawn at each plug; a USB token's bus,
// port path and device address), empty where it is not known. Every holder
// of a plugging (the shared slot table, the monitor's table, a slot, a
// token object) compares two with this one function.
#ifndef VO_DEVICE_PLUGGING_H
#define VO_DEVICE_PLUGGING_H

#include <string>

// Two pluggings are told apart only when both are known: a record written
// before pluggings were recorded, or a device that cannot say, is taken as
// the one expected.
inline bool MayBeSamePlugging(const std::string& one, const std::string& other) {
  return one.empty() || other.empty() || one == other;
}

#endif
