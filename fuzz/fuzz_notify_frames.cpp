// The notify channel's listener: the bytes another process wrote into this
// process's FIFO, arriving in reads of any size, split into frames; each
// payload handed on as the listener does (zeros behind it) and read as the
// slot manager reads it.
#include <cstring>

#include "fuzz_input.h"
#include "process_notify.h"
#include "slot_events.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput input(data, size);
  // A FIFO hands frames over split or several in one read.
  const size_t readSize = static_cast<size_t>(input.Byte()) + 1;
  const std::vector<unsigned char> stream = input.Rest();
  std::vector<unsigned char> pending;
  for (size_t at = 0; at < stream.size(); at += readSize) {
    const size_t got = std::min(readSize, stream.size() - at);
    pending.insert(pending.end(), stream.begin() + at, stream.begin() + at + got);
    const size_t used = SplitNotifyFrames(
        pending.data(), pending.size(), [](const unsigned char* payload, size_t length) {
          FUZZ_CHECK(length != 0 && length <= kNotifyMaxPayload);
          unsigned char buffer[kNotifyMaxPayload] = {};
          memcpy(buffer, payload, length);
          SlotEvent event;
          ParseSlotEventPacket(buffer, kNotifyMaxPayload, &event);
          return true;
        });
    FUZZ_CHECK(used <= pending.size());
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(used));
  }
  return 0;
}
