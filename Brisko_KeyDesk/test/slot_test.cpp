// A slot as the module reports it, against a module played in the test's
// own process: what it reads of the slot and its token, and the one
// session it opens and closes.
#include <gtest/gtest.h>

#include "Utilities/PKCS11/vo_slot.h"
#include "fake_module.h"

namespace {

class SlotTest : public ::testing::Test {
 protected:
  FakeSlot& AddSlot(CK_SLOT_ID id) { return fake_.AddSlot(id); }
  FakeModule fake_;
};

TEST_F(SlotTest, TheSlotReadsItsTokenAndKeepsOneSession) {
  FakeSlot& fake = AddSlot(2);
  fake.label = "Vostrelle USB Key";
  fake.tokenFlags |= CKF_USER_PIN_TO_BE_CHANGED;
  {
    VOSlot slot(fake_.tables());
    slot.setSlotId(2);
    EXPECT_TRUE(slot.isTokenPresent());
    ASSERT_TRUE(slot.isTokenRecognized());
    // The padding goes, the blanks inside stay.
    EXPECT_EQ(QStringLiteral("Vostrelle USB Key"), slot.getTokenName());
    EXPECT_EQ(64, slot.getReaderName().size());
    EXPECT_TRUE(slot.isNeedChangePassword());
    EXPECT_EQ(512u, slot.getRsaKeyPairMinSize());
    EXPECT_EQ(2048u, slot.getRsaKeyPairMaxSize());
    EXPECT_EQ(static_cast<CK_RV>(CKR_ARGUMENTS_BAD), slot.getSessionHandle(nullptr));
    CK_SESSION_HANDLE first = 0, second = 0;
    ASSERT_EQ(static_cast<CK_RV>(CKR_OK), slot.getSessionHandle(&first));
    ASSERT_EQ(static_cast<CK_RV>(CKR_OK), slot.getSessionHandle(&second));
    EXPECT_EQ(first, second);
    EXPECT_EQ(1, fake_.SessionsOpened());
    EXPECT_EQ(1, fake_.OpenSessions(2));
  }
  // The slot object went, and its session with it.
  EXPECT_EQ(0, fake_.OpenSessions(2));

  fake.tokenInfoFails = true;
  VOSlot unreadable(fake_.tables());
  unreadable.setSlotId(2);
  EXPECT_TRUE(unreadable.isTokenPresent());
  EXPECT_FALSE(unreadable.isTokenRecognized());
  VOSlot absent(fake_.tables());
  absent.setSlotId(9);
  EXPECT_EQ(9u, absent.getSlotId());
  EXPECT_FALSE(absent.isTokenPresent());
  VOSlot unbound{VOP11Tables()};
  unbound.setSlotId(2);
  CK_SESSION_HANDLE none = 1;
  EXPECT_EQ(static_cast<CK_RV>(CKR_GENERAL_ERROR), unbound.getSessionHandle(&none));
  EXPECT_EQ(0u, none);

  const unsigned char padded[] = {'a', ' ', 'b', ' ', ' ', '\0'};
  EXPECT_EQ(3u, VOSlot::removeTrailingBlank(padded, sizeof padded));
  EXPECT_EQ(0u, VOSlot::removeTrailingBlank(padded + 3, 3));
}

}  // namespace
