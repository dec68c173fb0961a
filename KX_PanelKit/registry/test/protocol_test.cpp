// Frames between the library and its window program: what one side writes
// the other reads back whole, however the bytes arrive, and a frame that
// does not add up ends the conversation.
#include <gtest/gtest.h>

#include "byte_helpers.h"
#include "panel_protocol.h"

namespace {

// The values would expose a lossy encoding: a window number with its top bit set, a negative
// number, the largest 64-bit one, a zero byte inside a text. The body is 29 fixed bytes plus texts
// of 7 and 6, so 42 after the 4-byte length; the offsets used to spoil frames below depend on
// this.
PanelMessage Sample() {
  PanelMessage message;
  message.type = PanelMessageType::kPin;
  message.window = 0xA1B2C3D4;
  message.first = -15;
  message.second = INT64_MAX;
  // The explicit length keeps the zero byte and what follows; from the bare literal the string
  // would end at "old".
  message.firstText = std::string("old\0pin", 7);
  message.secondText = "\xE5\xAF\x86\xE7\xA0\x81";
  return message;
}

void ExpectSame(const PanelMessage& read, const PanelMessage& written) {
  EXPECT_EQ(read.type, written.type);
  EXPECT_EQ(read.window, written.window);
  EXPECT_EQ(read.first, written.first);
  EXPECT_EQ(read.second, written.second);
  EXPECT_EQ(read.firstText, written.firstText);
  EXPECT_EQ(read.secondText, written.secondText);
}

TEST(PanelProtocolTest, MessagesArriveWholeWhicheverWayTheBytesAreCut) {
  const std::vector<unsigned char> first = EncodePanelMessage(Sample());
  PanelMessage close;
  close.type = PanelMessageType::kClose;
  close.window = 7;
  const std::vector<unsigned char> second = EncodePanelMessage(close);
  std::vector<unsigned char> stream = first;
  stream.insert(stream.end(), second.begin(), second.end());

  // The frames take 46 and 33 bytes, 79 together. Cut by 29, the first piece completes nothing,
  // the second completes the first frame and brings 12 bytes of the next, and the last 21 finish
  // it. The single piece of 79 holds both, so Next is asked until it has no message left.
  for (size_t piece : {size_t{1}, size_t{3}, size_t{29}, stream.size()}) {
    PanelFrameReader reader;
    std::vector<PanelMessage> read;
    for (size_t at = 0; at < stream.size(); at += piece) {
      reader.Append(stream.data() + at, std::min(piece, stream.size() - at));
      PanelMessage message;
      while (reader.Next(&message) == PanelFrameReader::kMessage) read.push_back(message);
    }
    // Stops here on a wrong count, since both entries are indexed below.
    ASSERT_EQ(read.size(), 2u) << "pieces of " << piece;
    ExpectSame(read[0], Sample());
    ExpectSame(read[1], close);
  }
}

struct BadFrame {
  const char* name;
  std::function<void(std::vector<unsigned char>&)> spoil;
};

class BrokenFrameTest : public ::testing::TestWithParam<BadFrame> {};

TEST_P(BrokenFrameTest, EndsTheConversation) {
  std::vector<unsigned char> frame = EncodePanelMessage(Sample());
  GetParam().spoil(frame);
  PanelFrameReader reader;
  reader.Append(frame.data(), frame.size());
  PanelMessage message;
  EXPECT_EQ(reader.Next(&message), PanelFrameReader::kBroken);
  // Nothing after a broken frame is trusted, a good one included.
  const std::vector<unsigned char> good = EncodePanelMessage(Sample());
  reader.Append(good.data(), good.size());
  EXPECT_EQ(reader.Next(&message), PanelFrameReader::kBroken);
}

// An oversized length must be refused from the prefix alone, as that body never arrives in full.
// The huge first text length would wrap in 32-bit arithmetic: 0xFFFFFFF0 + 25 gives 9, which looks
// inside the body. The trailing byte is counted in the prefix, so only the texts' lengths can
// reveal it.
INSTANTIATE_TEST_SUITE_P(
    Frames, BrokenFrameTest,
    ::testing::Values(
        BadFrame{"UnknownType", [](std::vector<unsigned char>& f) { f[4] = 200; }},
        BadFrame{"BodyShorterThanItsFields", [](std::vector<unsigned char>& f) { StoreUInt32(f.data(), 28); f.resize(4 + 28); }},
        BadFrame{"BodyOverTheLimit", [](std::vector<unsigned char>& f) { StoreUInt32(f.data(), kMaxFrameBytes + 1); }},
        BadFrame{"FirstTextPastTheBody", [](std::vector<unsigned char>& f) { StoreUInt32(f.data() + 4 + 21, 0xFFFFFFF0u); }},
        BadFrame{"SecondTextLengthDisagrees", [](std::vector<unsigned char>& f) { StoreUInt32(f.data() + 4 + 25 + 7, 5); }},
        BadFrame{"TrailingByteInTheBody", [](std::vector<unsigned char>& f) {
          f.push_back(0);
          StoreUInt32(f.data(), static_cast<uint32_t>(f.size() - 4));
        }}),
    [](const ::testing::TestParamInfo<BadFrame>& info) { return info.param.name; });

TEST(PanelProtocolTest, TextsOverTheFrameLimitAreNotSent) {
  PanelMessage message;
  message.type = PanelMessageType::kOpenTrans;
  message.firstText.assign(kMaxFrameBytes, 'x');
  EXPECT_TRUE(EncodePanelMessage(message).empty());
  // Text plus fixed bytes now equal the limit exactly, which is still allowed.
  message.firstText.resize(kMaxFrameBytes - kFrameFixedBytes);
  const std::vector<unsigned char> frame = EncodePanelMessage(message);
  PanelFrameReader reader;
  reader.Append(frame.data(), frame.size());
  PanelMessage read;
  ASSERT_EQ(reader.Next(&read), PanelFrameReader::kMessage);
  EXPECT_EQ(read.firstText.size(), kMaxFrameBytes - kFrameFixedBytes);
}

}  // namespace
