/*
 * Turns a slot event into a length-prefixed packet and back, and announces events over the life of
 * a scope. The builder and the parser share one layout: two 32-bit words for event and length, a
 * body of fixed numbers, then path, name and plugging as zero-terminated texts. A change to one
 * side needs the same change on the other. The scope object builds no packet itself; it hands its
 * events to the slot manager that EventPoster returns.
 */
#include "slot_events.h"

#include <cstring>

#include "byte_helpers.h"
#include "slot_manager.h"

namespace {
// Offsets within the body, after the header. Round and sequence take eight bytes each, so the
// texts begin at 24 + 8 = 32.
constexpr size_t kPacketSlotId = 0;
constexpr size_t kPacketEvent = 4;
constexpr size_t kPacketParameter = 8;
constexpr size_t kPacketKind = 12;
constexpr size_t kPacketRound = 16;
constexpr size_t kPacketSequence = 24;
constexpr size_t kPacketTexts = 32;

void StoreWide(unsigned char* at, uint64_t value) {
  // The low half goes first: 0x100000002 is stored as 2, then 1. LoadWide relies on that order.
  StoreUInt32(at, static_cast<uint32_t>(value));
  StoreUInt32(at + 4, static_cast<uint32_t>(value >> 32));
}

uint64_t LoadWide(const unsigned char* at) {
  // Each half is widened before the shift, as shifting a 32-bit value by 32 is undefined.
  return static_cast<uint64_t>(LoadUInt32(at)) | static_cast<uint64_t>(LoadUInt32(at + 4)) << 32;
}

// The text up to its terminator within room; false when none comes.
bool TakeText(const unsigned char** at, size_t* room, std::string* text) {
  // The search is bounded by room, so an unterminated text is never read past the packet's end. On
  // failure neither the position nor the room moves.
  const void* end = memchr(*at, 0, *room);
  if (end == nullptr) return false;
  const size_t length = static_cast<const unsigned char*>(end) - *at;
  text->assign(reinterpret_cast<const char*>(*at), length);
  *at += length + 1;
  *room -= length + 1;
  return true;
}
}  // namespace

size_t BuildSlotEventPacket(const SlotEvent& event, unsigned char* out) {
  // Clears the whole buffer, which must hold kSlotEventPacketMax bytes. The copies below write no
  // terminators and rely on these zeros.
  memset(out, 0, kSlotEventPacketMax);
  const size_t length = kSlotEventMinLength + event.devicePath.size() + event.slotName.size() +
                        event.plugging.Text().size();
  // An event too long for the buffer gives 0, not a shortened packet.
  if (length + kSlotEventPacketHeader > kSlotEventPacketMax) return 0;
  StoreUInt32(out, event.event);
  StoreUInt32(out + 4, static_cast<uint32_t>(length));
  unsigned char* body = out + kSlotEventPacketHeader;
  StoreUInt32(body + kPacketSlotId, event.slotId);
  StoreUInt32(body + kPacketEvent, event.event);
  StoreUInt32(body + kPacketParameter, event.parameter);
  StoreUInt32(body + kPacketKind, event.deviceKind);
  StoreWide(body + kPacketRound, event.round);
  StoreWide(body + kPacketSequence, event.sequence);
  unsigned char* text = body + kPacketTexts;
  memcpy(text, event.devicePath.data(), event.devicePath.size());
  text += event.devicePath.size() + 1;
  memcpy(text, event.slotName.data(), event.slotName.size());
  text += event.slotName.size() + 1;
  memcpy(text, event.plugging.Text().data(), event.plugging.Text().size());
  return length + kSlotEventPacketHeader;
}

bool ParseSlotEventPacket(const unsigned char* payload, size_t size, SlotEvent* event) {
  if (payload == nullptr || event == nullptr || size < kSlotEventPacketHeader) return false;
  const size_t length = LoadUInt32(payload + 4);
  // The size check above keeps this subtraction from wrapping. Bytes after the stated length are
  // tolerated, so a payload may be larger than its packet.
  if (length < kSlotEventMinLength || length > size - kSlotEventPacketHeader ||
      length > kSlotEventPacketMax - kSlotEventPacketHeader)
    return false;
  const unsigned char* body = payload + kSlotEventPacketHeader;
  const uint32_t slotId = LoadUInt32(body + kPacketSlotId);
  if (slotId == 0 || slotId > kMaxSlotId) return false;

  const unsigned char* text = body + kPacketTexts;
  size_t room = length - kPacketTexts;
  std::string path, name, plugging;
  // The three texts must use up the length exactly; a zero byte inside one would shift the rest
  // and leave room over.
  if (!TakeText(&text, &room, &path) || !TakeText(&text, &room, &name) ||
      !TakeText(&text, &room, &plugging) || room != 0)
    return false;
  // A text as long as its field is refused too, since its terminator would not fit.
  if (path.size() >= kDevicePathField || name.size() >= kSlotNameField ||
      plugging.size() >= kPluggingField)
    return false;

  // Written only after every check, so a refused packet leaves the caller's event untouched.
  event->slotId = slotId;
  event->event = LoadUInt32(body + kPacketEvent);
  event->parameter = LoadUInt32(body + kPacketParameter);
  event->deviceKind = LoadUInt32(body + kPacketKind);
  event->round = LoadWide(body + kPacketRound);
  event->sequence = LoadWide(body + kPacketSequence);
  event->devicePath = path;
  event->slotName = name;
  event->plugging = plugging;
  return true;
}

ScopedSlotEvent::ScopedSlotEvent(CK_SLOT_ID slotId, CK_ULONG event, CK_ULONG parameter,
                                 const std::string& devicePath, const std::string& slotName,
                                 CK_ULONG deviceKind)
    : slotId_(slotId),
      twoPhase_(false),
      okEvent_(0),
      okParameter_(0),
      watched_(nullptr),
      failureEvent_(0),
      failureParameter_(0),
      devicePath_(devicePath),
      slotName_(slotName),
      deviceKind_(deviceKind) {
  Post(event, parameter);
}

// Keeps the pointer, not the result: the watched variable must outlive this object, so declare it
// first.
ScopedSlotEvent::ScopedSlotEvent(CK_SLOT_ID slotId, CK_ULONG beginEvent, CK_ULONG beginParameter,
                                 const CK_RV* watched, CK_ULONG okEvent, CK_ULONG okParameter,
                                 CK_ULONG failureEvent, CK_ULONG failureParameter,
                                 const std::string& devicePath, const std::string& slotName,
                                 CK_ULONG deviceKind)
    : slotId_(slotId),
      twoPhase_(true),
      okEvent_(okEvent),
      okParameter_(okParameter),
      watched_(watched),
      failureEvent_(failureEvent),
      failureParameter_(failureParameter),
      devicePath_(devicePath),
      slotName_(slotName),
      deviceKind_(deviceKind) {
  Post(beginEvent, beginParameter);
}

ScopedSlotEvent::~ScopedSlotEvent() {
  if (!twoPhase_) return;
  try {
    // The result is read only now, at the scope's end. Without a watched variable the outcome
    // counts as success.
    if (watched_ != nullptr && *watched_ != CKR_OK) {
      Post(failureEvent_, failureParameter_);
    } else {
      Post(okEvent_, okParameter_);
    }
  } catch (...) {
    // A notice is only a notice: nothing may leave a destructor.
  }
}

void ScopedSlotEvent::Post(CK_ULONG event, CK_ULONG parameter) {
  // With no poster the event is dropped silently.
  if (CSlotManager* manager = CSlotManager::EventPoster())
    manager->PostSlotEvent(slotId_, event, parameter, devicePath_, slotName_, deviceKind_);
}
