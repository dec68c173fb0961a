// Slot events between the processes that use the module: the codes, the
// packet one process sends the others, and the scoped notice with which
// every part of the module raises events.
//
// Packet (the payload of one notify frame, host byte order):
//     0  4  event code (a copy; the receiver does not read it)
//     4  4  L = 35 + the lengths of the three texts
//     8  4  slot id          12  4  event code
//    16  4  parameter        20  4  device kind
//    24  8  round of the watch (0: none)
//    32  8  sequence number within the round
//    40     device path, NUL; the slot name, NUL; the plugging, NUL
// L + 8 bytes in all, at most 2048.
#ifndef VO_P11_SLOT_EVENTS_H
#define VO_P11_SLOT_EVENTS_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "monitor.h"
#include "vo_cryptoki.h"

// Event codes beyond the monitor's insertion (1) and removal (2) and the
// store's (3, 4, 259 to 261).
constexpr CK_ULONG kSlotEventPinChanged = 6;
constexpr CK_ULONG kSlotEventPinLocked = 7;
constexpr CK_ULONG kSlotEventLoginFailed = 9;
constexpr CK_ULONG kSlotEventKeyGenBegun = 262;
constexpr CK_ULONG kSlotEventKeyGenDone = 263;
constexpr CK_ULONG kSlotEventKeyGenFailed = 264;
constexpr CK_ULONG kSlotEventInitBegun = 265;
constexpr CK_ULONG kSlotEventInitDone = 266;
constexpr CK_ULONG kSlotEventInitFailed = 267;
constexpr CK_ULONG kSlotEventInitTokenBegun = 268;
constexpr CK_ULONG kSlotEventInitTokenDone = 269;
constexpr CK_ULONG kSlotEventInitTokenFailed = 270;
constexpr CK_ULONG kSlotEventEraseBegun = 271;
constexpr CK_ULONG kSlotEventEraseDone = 272;
constexpr CK_ULONG kSlotEventEraseFailed = 273;
constexpr CK_ULONG kSlotEventInitBegunOther = 274;

constexpr size_t kSlotEventPacketMax = 2048;
constexpr size_t kSlotEventPacketHeader = 8;
// The six numbers and the three terminators.
constexpr size_t kSlotEventMinLength = 35;
// The widths the shared slot table gives the two texts, terminator included.
constexpr size_t kSlotNameField = 33;
constexpr size_t kDevicePathField = 270;
// The width the shared slot table gives a plugging, terminator included.
constexpr size_t kPluggingField = 48;

// Writes the packet into out (kSlotEventPacketMax bytes, zeroed first) and
// answers its length; 0 when the event does not fit.
size_t BuildSlotEventPacket(const SlotEvent& event, unsigned char* out);

// Reads a received packet back. The payload has `size` readable bytes.
// False for anything that is not exactly a packet as built above: a length
// out of range, texts that do not end within it or are longer than the
// slot table can hold, a slot id no slot can have.
bool ParseSlotEventPacket(const unsigned char* payload, size_t size, SlotEvent* event);

// Tells the other processes about an event of a slot: at once, or, in the
// two-phase form, a begin event at once and, when the notice goes out of
// scope, the ok event when the watched result is 0, else the failure event.
class ScopedSlotEvent {
 public:
  ScopedSlotEvent(CK_SLOT_ID slotId, CK_ULONG event, CK_ULONG parameter,
                  const std::string& devicePath = std::string(),
                  const std::string& slotName = std::string(), CK_ULONG deviceKind = 0);
  ScopedSlotEvent(CK_SLOT_ID slotId, CK_ULONG beginEvent, CK_ULONG beginParameter,
                  const CK_RV* watched, CK_ULONG okEvent, CK_ULONG okParameter,
                  CK_ULONG failureEvent, CK_ULONG failureParameter,
                  const std::string& devicePath = std::string(),
                  const std::string& slotName = std::string(), CK_ULONG deviceKind = 0);
  ~ScopedSlotEvent();
  ScopedSlotEvent(const ScopedSlotEvent&) = delete;
  ScopedSlotEvent& operator=(const ScopedSlotEvent&) = delete;

  void Post(CK_ULONG event, CK_ULONG parameter);

 private:
  CK_SLOT_ID slotId_;
  bool twoPhase_;
  CK_ULONG okEvent_;
  CK_ULONG okParameter_;
  const CK_RV* watched_;
  CK_ULONG failureEvent_;
  CK_ULONG failureParameter_;
  std::string devicePath_;
  std::string slotName_;
  CK_ULONG deviceKind_;
};

#endif
