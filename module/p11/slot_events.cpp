#include "slot_events.h"

#include <cstring>

#include "byte_helpers.h"
#include "slot_manager.h"

namespace {
constexpr size_t kPacketSlotId = 0;
constexpr size_t kPacketEvent = 4;
constexpr size_t kPacketParameter = 8;
constexpr size_t kPacketKind = 12;
constexpr size_t kPacketTexts = 16;
}  // namespace

size_t BuildSlotEventPacket(const SlotEvent& event, unsigned char* out) {
  memset(out, 0, kSlotEventPacketMax);
  const size_t length = kSlotEventMinLength + event.devicePath.size() + event.slotName.size();
  if (length + kSlotEventPacketHeader > kSlotEventPacketMax) return 0;
  StoreUInt32(out, event.event);
  StoreUInt32(out + 4, static_cast<uint32_t>(length));
  unsigned char* body = out + kSlotEventPacketHeader;
  StoreUInt32(body + kPacketSlotId, event.slotId);
  StoreUInt32(body + kPacketEvent, event.event);
  StoreUInt32(body + kPacketParameter, event.parameter);
  StoreUInt32(body + kPacketKind, event.deviceKind);
  unsigned char* text = body + kPacketTexts;
  memcpy(text, event.devicePath.data(), event.devicePath.size());
  text += event.devicePath.size() + 1;
  memcpy(text, event.slotName.data(), event.slotName.size());
  return length + kSlotEventPacketHeader;
}

bool ParseSlotEventPacket(const unsigned char* payload, size_t size, SlotEvent* event) {
  if (payload == nullptr || event == nullptr || size < kSlotEventPacketHeader) return false;
  const size_t length = LoadUInt32(payload + 4);
  if (length < kSlotEventMinLength || length > size - kSlotEventPacketHeader ||
      length > kSlotEventPacketMax - kSlotEventPacketHeader)
    return false;
  const unsigned char* body = payload + kSlotEventPacketHeader;
  const uint32_t slotId = LoadUInt32(body + kPacketSlotId);
  if (slotId == 0 || slotId > kMaxSlotId) return false;

  const unsigned char* path = body + kPacketTexts;
  const size_t room = length - kPacketTexts;
  const void* pathEnd = memchr(path, 0, room);
  if (pathEnd == nullptr) return false;
  const size_t pathLength = static_cast<const unsigned char*>(pathEnd) - path;
  const unsigned char* name = path + pathLength + 1;
  const void* nameEnd = memchr(name, 0, room - pathLength - 1);
  if (nameEnd == nullptr) return false;
  const size_t nameLength = static_cast<const unsigned char*>(nameEnd) - name;
  if (kSlotEventMinLength + pathLength + nameLength != length) return false;
  if (pathLength >= kDevicePathField || nameLength >= kSlotNameField) return false;

  event->slotId = slotId;
  event->event = LoadUInt32(body + kPacketEvent);
  event->parameter = LoadUInt32(body + kPacketParameter);
  event->deviceKind = LoadUInt32(body + kPacketKind);
  event->devicePath.assign(reinterpret_cast<const char*>(path), pathLength);
  event->slotName.assign(reinterpret_cast<const char*>(name), nameLength);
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
  if (CSlotManager* manager = CSlotManager::EventPoster())
    manager->PostSlotEvent(slotId_, event, parameter, devicePath_, slotName_, deviceKind_);
}
