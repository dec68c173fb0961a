// The simulated bus: a directory of UNIX stream sockets, one per attached
// token, named by the token's location id ("0a1b2c3d.sock"). A host speaks
// to a token in frames of our own:
//   request: type u8, pipe u8, 2 zero bytes, value u32, length u32, payload
//   reply:   status u8 (a UsbStatus), 3 zero bytes, length u32, payload
// Numbers are little-endian. `value` is the room of a read, else 0.
#ifndef VO_USBBUS_SIM_WIRE_H
#define VO_USBBUS_SIM_WIRE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "usb_bus.h"

enum class SimRequest : uint8_t {
  kInfo = 1,            // reply: vendor id u16, product id u16, location id u32,
                        // then the plugging's instance number u64 (new at every
                        // plug; a token without one sends the first 8 bytes)
  kDeviceOpen = 2,
  kDeviceClose = 3,
  kInterfaceOpen = 4,
  kInterfaceClose = 5,
  kWrite = 6,           // payload: the transfer
  kRead = 7,            // value: room; reply payload: the transfer
  kClearStall = 8,
  kReenumerate = 9,
  kWatch = 10,          // the connection stays open while the token is attached
};

constexpr size_t kSimRequestHeaderSize = 12;
constexpr size_t kSimReplyHeaderSize = 8;
// No transfer of the token's protocol comes near this; a larger length
// marks a broken peer.
constexpr uint32_t kSimMaxPayload = 64 * 1024;
constexpr const char kSimSocketSuffix[] = ".sock";
// The default bus directory's name in the user's own directory.
constexpr const char kSimBusDefaultName[] = "vostrelle-simbus";
constexpr const char kSimBusDirectoryVariable[] = "VO_SIMBUS_DIR";

struct SimFrame {
  uint8_t code = 0;  // request type or reply status
  uint8_t pipe = 0;
  uint32_t value = 0;
  std::vector<unsigned char> payload;
};

// The bus directory: the test override, else $VO_SIMBUS_DIR, else the
// default in the user's own directory (see UserIpcDirectory).
std::string SimBusDirectory();
// A bus is spoken to only in a directory of this user's alone (a real
// directory, owned by the user, no access for group or others), and only
// with tokens whose process runs as this user: anybody else could plant a
// token there that would take the PIN. What is refused is logged.
bool IsTrustedSimBusDirectory(const std::string& directory);
// True when a test or $VO_SIMBUS_DIR names the bus directory: the module
// then uses the simulated bus (which makes the directory when missing).
bool SimBusNamed();
std::string SimSocketPath(const std::string& directory, uint32_t locationId);
// "0a1b2c3d.sock" -> true and the id; anything else false.
bool SimLocationIdFromName(const std::string& name, uint32_t* locationId);

std::vector<unsigned char> EncodeSimRequest(const SimFrame& frame);
std::vector<unsigned char> EncodeSimReply(const SimFrame& frame);
// Takes one whole frame off the front of the buffer. 1 taken, 0 incomplete,
// -1 malformed.
int DecodeSimRequest(std::vector<unsigned char>* buffer, SimFrame* frame);

// Blocking socket helpers; a negative time-out waits without limit.
// A connection whose peer runs as another user is refused (logged).
int ConnectSimSocket(const std::string& path);  // fd, or -1
bool WriteAllBytes(int fd, const unsigned char* data, size_t length);
// kOk, kTimeout, kNoDevice (peer gone) or kError.
UsbStatus ReadSimReply(int fd, SimFrame* frame, int timeoutMs);

#endif
