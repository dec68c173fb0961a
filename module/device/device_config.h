// Values of the token that are ours to choose, in one place: its USB ids,
// the public half of the command channel's key pair, the MAC keys of the
// protected administration commands, the time-outs of the exchanges and
// the bounds on the transport's recovery.
#ifndef VO_DEVICE_DEVICE_CONFIG_H
#define VO_DEVICE_DEVICE_CONFIG_H

#include <cstddef>
#include <cstdint>

// Our own pair: no token of another maker answers to it.
constexpr uint16_t kTokenUsbVendorId = 0x3D5A;
constexpr uint16_t kTokenUsbProductId = 0x4200;

// RSA-1024 key pair generated once for this project; the token holds the
// private half (simtoken/channel_key.cpp). Big-endian numbers.
constexpr size_t kChannelModulusSize = 128;
extern const unsigned char kChannelPublicModulus[kChannelModulusSize];
extern const unsigned char kChannelPublicExponent[4];

// Application initialisation on tokens of application version 2.0
// (retail MAC) and the erase command (DES CBC-MAC).
extern const unsigned char kApplicationMacKey[16];
extern const unsigned char kEraseMacKey[8];

// Time-outs of one exchange, in milliseconds.
constexpr uint32_t kTimeoutDefaultMs = 100000;
constexpr uint32_t kTimeoutKeyGenerationMs = 120000;
constexpr uint32_t kTimeoutDeviceInfoRawMs = 20000;
constexpr uint32_t kTimeoutHardwareInfoMs = 10000;
constexpr uint32_t kTimeoutCommandFFMs = 500;

// A device that keeps failing must not hold its caller forever: an exchange
// starts again at most this often after a time-out or exclusive access,
// and a discovery re-enumerates the device at most this often.
constexpr int kMaxExchangeRestarts = 3;
constexpr int kMaxRediscoveries = 3;
// Pause after asking the bus to re-enumerate a device.
constexpr uint32_t kReenumeratePauseMs = 2000;

#endif
