// Peer process for the device tests: a second process that opens its own
// channel to the same simulated token and sends commands through it.
#include <cstdio>
#include <memory>

#include "command_channel.h"
#include "peer_main.h"
#include "test_device.h"
#include "usb_transport.h"

namespace {
// Keeps one device object for the process and works on it as commands ask: main hands RunPeer a
// table whose handlers share this pointer and answer with a line of text. The open command creates
// the object and has to come first, since the others use the pointer directly. Each handler's
// answer starts with "ok" even when the token call failed; what follows carries the result.
std::unique_ptr<CTestDevice> g_device;

std::string Hex(unsigned value) {
  char text[16];
  snprintf(text, sizeof text, "%04x", value);
  return text;
}
}  // namespace

int main() {
  PeerCommandTable commands{
      {"open",
       [](std::istringstream& args) {
         std::string path;
         args >> path;
         g_device.reset(new CTestDevice(nullptr, path));
         CK_RV rv = FindUsbDevice(*g_device);
         // Setup runs only once the token was found, so the number sent back is the first failure
         // or the result of the setup.
         if (rv == CKR_OK) rv = SetupChannel(*g_device);
         return "ok " + std::to_string(rv) + (g_device->IsChannelOn() ? " on" : " off");
       }},
      {"challenges",
       [](std::istringstream& args) {
         int count = 0;
         args >> count;
         int failures = 0;
         for (int i = 0; i < count; ++i) {
           ApduCommand challenge(0x00, 0x84, 0, 0, 0, nullptr, 8);
           unsigned char out[8];
           // Transmit takes the length by pointer, so each pass sets it back to the 8 bytes the
           // buffer holds.
           CK_ULONG length = sizeof out;
           uint16_t sw = g_device->Transmit(challenge, out, &length, nullptr, 0, kSmPlain, 10000);
           if (sw != kSwSuccess || length != 8) ++failures;
         }
         return "ok " + std::to_string(failures);
       }},
      {"lock",
       [](std::istringstream&) { return "ok " + std::to_string(g_device->Lock()); }},
      {"unlock",
       [](std::istringstream&) { return "ok " + std::to_string(g_device->Unlock()); }},
      {"sw",
       [](std::istringstream&) {
         ApduCommand challenge(0x00, 0x84, 0, 0, 0, nullptr, 8);
         unsigned char out[8];
         CK_ULONG length = sizeof out;
         return "ok " + Hex(g_device->Transmit(challenge, out, &length, nullptr, 0, kSmPlain,
                                               10000));
       }},
  };
  return RunPeer(commands);
}
