// The slot-event packet byte by byte, as another process of the module
// reads it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "byte_helpers.h"
#include "slot_events.h"

namespace {

TEST(SlotEventPacketTest, IsLaidOutAsTheOtherProcessesReadIt) {
  SlotEvent event;
  event.slotId = 3;
  event.event = kSlotEventInserted;
  event.parameter = 0x8002;
  event.deviceKind = 35;
  event.devicePath = "14100000";
  event.slotName = "VO SLOT 3";
  unsigned char packet[kSlotEventPacketMax];
  const size_t length = BuildSlotEventPacket(event, packet);
  const uint32_t l = 18 + 8 + 9;
  ASSERT_EQ(l + 8, length);
  EXPECT_EQ(kSlotEventInserted, LoadUInt32(packet));
  EXPECT_EQ(l, LoadUInt32(packet + 4));
  EXPECT_EQ(3u, LoadUInt32(packet + 8));
  EXPECT_EQ(kSlotEventInserted, LoadUInt32(packet + 12));
  EXPECT_EQ(0x8002u, LoadUInt32(packet + 16));
  EXPECT_EQ(35u, LoadUInt32(packet + 20));
  EXPECT_EQ(std::string("14100000"), reinterpret_cast<const char*>(packet + 24));
  EXPECT_EQ(std::string("VO SLOT 3"), reinterpret_cast<const char*>(packet + 33));
  EXPECT_EQ(0, packet[length]);

  SlotEvent back;
  ASSERT_TRUE(ParseSlotEventPacket(packet, sizeof packet, &back));
  EXPECT_EQ(event.slotId, back.slotId);
  EXPECT_EQ(event.event, back.event);
  EXPECT_EQ(event.parameter, back.parameter);
  EXPECT_EQ(event.deviceKind, back.deviceKind);
  EXPECT_EQ(event.devicePath, back.devicePath);
  EXPECT_EQ(event.slotName, back.slotName);
}

TEST(SlotEventPacketTest, EmptyTextsMakeTheShortestPacket) {
  SlotEvent event;
  event.slotId = 1;
  event.event = kSlotEventPinLocked;
  unsigned char packet[kSlotEventPacketMax];
  ASSERT_EQ(26u, BuildSlotEventPacket(event, packet));
  SlotEvent back;
  ASSERT_TRUE(ParseSlotEventPacket(packet, sizeof packet, &back));
  EXPECT_EQ("", back.devicePath);
  EXPECT_EQ("", back.slotName);
  EXPECT_EQ(kSlotEventPinLocked, back.event);
}

TEST(SlotEventPacketTest, AnEventThatDoesNotFitIsNotBuilt) {
  SlotEvent event;
  event.slotId = 1;
  event.devicePath.assign(kSlotEventPacketMax, 'p');
  unsigned char packet[kSlotEventPacketMax];
  EXPECT_EQ(0u, BuildSlotEventPacket(event, packet));
}

}  // namespace
