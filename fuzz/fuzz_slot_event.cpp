// A slot-event packet, the payload of a notify frame from another process.
#include <cstring>

#include "fuzz_input.h"
#include "slot_events.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SlotEvent event;
  if (!ParseSlotEventPacket(data, size, &event)) return 0;
  // What the reader takes the writer builds again byte for byte (bar the
  // leading copy of the event code, which the reader does not look at):
  // nothing is accepted that a process of the module could not have sent.
  unsigned char packet[kSlotEventPacketMax];
  const size_t length = BuildSlotEventPacket(event, packet);
  FUZZ_CHECK(length > kSlotEventPacketHeader && length <= size);
  FUZZ_CHECK(memcmp(packet + 4, data + 4, length - 4) == 0);
  FUZZ_CHECK(event.devicePath.size() < kDevicePathField && event.slotName.size() < kSlotNameField &&
             event.plugging.Text().size() < kPluggingField);
  return 0;
}
