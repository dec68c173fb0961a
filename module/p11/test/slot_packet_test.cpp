// The slot-event packet byte by byte, as another process of the module
// reads it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "byte_helpers.h"
#include "slot_events.h"

namespace {

// Builds one event with every field set, checks each offset in the packet, then parses it back.
// The offsets are a contract between processes, so moving a field means changing the builder and
// the parser together.
TEST(SlotEventPacketTest, IsLaidOutAsTheOtherProcessesReadIt) {
  SlotEvent event;
  event.slotId = 3;
  event.event = kSlotEventInserted;
  event.parameter = 0x8002;
  event.deviceKind = 35;
  event.devicePath = "14100000";
  event.slotName = "VO SLOT 3";
  event.plugging = "sim:0123456789abcdef";
  // The two halves differ in each 64-bit number, so a swap shows: the low half comes first, 7 at
  // offset 24 and 5 at 28.
  event.round = 0x0000000500000007ull;
  event.sequence = 0x0000000900000011ull;
  unsigned char packet[kSlotEventPacketMax];
  const size_t length = BuildSlotEventPacket(event, packet);
  // The length leaves out the first 8 bytes, the code and the length itself. 35 is eight 4-byte
  // numbers plus three terminators, not the device kind above; with texts of 8, 9 and 20 it makes
  // 72, so the packet takes 80 bytes.
  const uint32_t l = 35 + 8 + 9 + 20;
  ASSERT_EQ(l + 8, length);
  EXPECT_EQ(kSlotEventInserted, LoadUInt32(packet));
  EXPECT_EQ(l, LoadUInt32(packet + 4));
  EXPECT_EQ(3u, LoadUInt32(packet + 8));
  // The event code stands twice, at offset 0 and again after the slot id.
  EXPECT_EQ(kSlotEventInserted, LoadUInt32(packet + 12));
  EXPECT_EQ(0x8002u, LoadUInt32(packet + 16));
  EXPECT_EQ(35u, LoadUInt32(packet + 20));
  EXPECT_EQ(7u, LoadUInt32(packet + 24));
  EXPECT_EQ(5u, LoadUInt32(packet + 28));
  EXPECT_EQ(0x11u, LoadUInt32(packet + 32));
  EXPECT_EQ(9u, LoadUInt32(packet + 36));
  // Each text starts right after the terminator of the one before: 40 + 8 + 1 = 49, then 49 + 9 +
  // 1 = 59.
  EXPECT_EQ(std::string("14100000"), reinterpret_cast<const char*>(packet + 40));
  EXPECT_EQ(std::string("VO SLOT 3"), reinterpret_cast<const char*>(packet + 49));
  EXPECT_EQ(std::string("sim:0123456789abcdef"), reinterpret_cast<const char*>(packet + 59));
  EXPECT_EQ(0, packet[length]);

  SlotEvent back;
  // The parser gets the size of the whole buffer, so it has to find the packet's end from the
  // length field.
  ASSERT_TRUE(ParseSlotEventPacket(packet, sizeof packet, &back));
  EXPECT_EQ(event.slotId, back.slotId);
  EXPECT_EQ(event.event, back.event);
  EXPECT_EQ(event.parameter, back.parameter);
  EXPECT_EQ(event.deviceKind, back.deviceKind);
  EXPECT_EQ(event.devicePath, back.devicePath);
  EXPECT_EQ(event.slotName, back.slotName);
  EXPECT_EQ(event.plugging.Text(), back.plugging.Text());
  EXPECT_EQ(event.round, back.round);
  EXPECT_EQ(event.sequence, back.sequence);
}

TEST(SlotEventPacketTest, EmptyTextsMakeTheShortestPacket) {
  SlotEvent event;
  event.slotId = 1;
  event.event = kSlotEventPinLocked;
  unsigned char packet[kSlotEventPacketMax];
  // 8 bytes of header, 32 of numbers and the three terminators, which stay even when the texts are
  // empty.
  ASSERT_EQ(43u, BuildSlotEventPacket(event, packet));
  SlotEvent back;
  ASSERT_TRUE(ParseSlotEventPacket(packet, sizeof packet, &back));
  EXPECT_EQ("", back.devicePath);
  EXPECT_EQ("", back.slotName);
  EXPECT_FALSE(back.plugging.IsKnown());
  EXPECT_EQ(kSlotEventPinLocked, back.event);
}

TEST(SlotEventPacketTest, APacketWhoseTextsDoNotFillItsLengthOrOverrunTheirFieldsIsRefused) {
  SlotEvent event;
  event.slotId = 2;
  event.event = kSlotEventRemoved;
  event.devicePath = "14100000";
  event.plugging = "sim:1";
  unsigned char packet[kSlotEventPacketMax];
  const size_t length = BuildSlotEventPacket(event, packet);
  ASSERT_NE(0u, length);
  SlotEvent back;
  // One byte more in the length than the texts take.
  StoreUInt32(packet + 4, LoadUInt32(packet + 4) + 1);
  EXPECT_FALSE(ParseSlotEventPacket(packet, sizeof packet, &back));
  // The plugging's terminator gone: it runs past the length.
  StoreUInt32(packet + 4, LoadUInt32(packet + 4) - 1);
  // With the length restored the packet parses, so the refusal above came from the length alone.
  ASSERT_TRUE(ParseSlotEventPacket(packet, sizeof packet, &back));
  packet[length - 1] = 'x';
  EXPECT_FALSE(ParseSlotEventPacket(packet, sizeof packet, &back));
  // A plugging longer than the table's field.
  event.plugging = std::string(kPluggingField, 'p');
  // The text fills the field and leaves no room for its terminator. The builder still accepts it;
  // the limit is enforced on parsing.
  ASSERT_NE(0u, BuildSlotEventPacket(event, packet));
  EXPECT_FALSE(ParseSlotEventPacket(packet, sizeof packet, &back));
}

// The path alone is as long as the largest packet, so numbers and terminators no longer fit. A
// result of 0 means there is no packet to send.
TEST(SlotEventPacketTest, AnEventThatDoesNotFitIsNotBuilt) {
  SlotEvent event;
  event.slotId = 1;
  event.devicePath.assign(kSlotEventPacketMax, 'p');
  unsigned char packet[kSlotEventPacketMax];
  EXPECT_EQ(0u, BuildSlotEventPacket(event, packet));
}

}  // namespace
