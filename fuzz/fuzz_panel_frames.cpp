// The dialog framework's frames between the library and its window
// program, arriving in reads of any size: each message the reader hands
// out is encoded again byte for byte as the frame it came from.
#include <cstring>

#include "fuzz_input.h"
#include "panel_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput input(data, size);
  const size_t readSize = static_cast<size_t>(input.Word()) + 1;
  const std::vector<unsigned char> stream = input.Rest();
  PanelFrameReader reader;
  size_t consumed = 0;
  bool broken = false;
  for (size_t at = 0; at < stream.size(); at += readSize) {
    const size_t got = std::min(readSize, stream.size() - at);
    reader.Append(stream.data() + at, got);
    PanelMessage message;
    PanelFrameReader::Result result;
    while ((result = reader.Next(&message)) == PanelFrameReader::kMessage) {
      FUZZ_CHECK(!broken);
      const std::vector<unsigned char> frame = EncodePanelMessage(message);
      FUZZ_CHECK(!frame.empty() && consumed + frame.size() <= at + got);
      FUZZ_CHECK(memcmp(frame.data(), stream.data() + consumed, frame.size()) == 0);
      consumed += frame.size();
    }
    if (result == PanelFrameReader::kBroken) broken = true;
  }
  return 0;
}
