/*
 * Checks container, data and mechanism objects through their attributes. A container keeps object
 * handles as a 24-byte table in CKA_VALUE, six positions counted from 1 with four little-endian
 * bytes each, and its accessors, record form and slot lookups are compared with those raw bytes.
 * NewContainer supplies a container with an empty table, while tests of missing or odd state build
 * theirs by hand. Lookups across objects go through a FakeEnvironment, because an object is
 * constructed with just a slot number. The last tests map keys to table positions and derive
 * container names from a modulus or an ID.
 */
#include "container_object.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "data_objects.h"
#include "object_fakes.h"

namespace {

using Bytes = std::vector<unsigned char>;

// EXPECT is used instead of ASSERT because gtest's fatal assertions need a function that returns
// void. A failed step is therefore reported, but the container is still returned to the caller,
// who owns it.
std::unique_ptr<CP11Obj_Container> NewContainer(CK_SLOT_ID slot, const std::string& name) {
  std::unique_ptr<CP11Obj_Container> container(new CP11Obj_Container(slot));
  EXPECT_EQ(container->ApplyDefaultTemplate(), CKR_OK);
  // The table has to exist at full length before SetHandleAt can write into it; all zeros means
  // six empty positions.
  const Bytes table(kContainerTableSize, 0);
  EXPECT_EQ(container->SetAttribute(CKA_VALUE, table.data(), table.size()), CKR_OK);
  // The stored length includes the terminating zero, so the name "N" takes two bytes in a record.
  EXPECT_EQ(container->SetAttribute(CKA_CONTAINER_NAME, name.c_str(), name.size() + 1), CKR_OK);
  return container;
}

TEST(Container, TableLayoutAndLookups) {
  auto container = NewContainer(1, "ABC");
  EXPECT_EQ(container->GetName(), "Container Object");
  EXPECT_TRUE(container->IsTokenObject());
  EXPECT_FALSE(container->IsPrivate());
  ASSERT_EQ(container->SetHandleAt(2, 0x0005), CKR_OK);
  ASSERT_EQ(container->SetHandleAt(3, 0x0007), CKR_OK);
  Bytes expected(kContainerTableSize, 0);
  // Position p starts at byte 4 * (p - 1), low byte first: position 2 lands at byte 4 and position
  // 3 at byte 8.
  expected[4] = 0x05;
  expected[8] = 0x07;
  EXPECT_EQ(ValueOf(*container, CKA_VALUE), expected);
  EXPECT_EQ(container->FindHandle(7), 3);
  // Since positions count from 1, a result of 0 can stand for "not found".
  EXPECT_EQ(container->FindHandle(9), 0);
  EXPECT_EQ(container->FindHandle(0), 1) << "handle 0 finds the first empty position";
  EXPECT_EQ(container->GetHandleAt(2), 5u);
  EXPECT_EQ(container->GetHandleAt(6), 0u);
  // Writing outside 1 to 6 is refused, but reading there gives 0, the same answer as an empty
  // position, so a reader cannot tell the two apart.
  EXPECT_EQ(container->SetHandleAt(7, 1), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(container->GetHandleAt(0), 0u);

  unsigned char copy[kContainerTableSize];
  CK_ULONG length = 0;
  ASSERT_TRUE(container->CopyHandles(copy, &length));
  EXPECT_EQ(length, kContainerTableSize);
  EXPECT_EQ(Bytes(copy, copy + length), expected);
}

TEST(Container, RecordHoldsClassTableAndName) {
  auto container = NewContainer(1, "N");
  ASSERT_EQ(container->SetHandleAt(1, 0x12), CKR_OK);
  // This sets the container's own handle, not a table entry. It adds nothing to the record, whose
  // length is fully accounted for by the three attributes below.
  ASSERT_EQ(container->SetHandle(0x21), CKR_OK);
  const unsigned char* record = nullptr;
  CK_ULONG length = 0;
  ASSERT_TRUE(container->Serialize(&record, &length, 0));
  // Two leading bytes, then eight bytes of overhead per attribute plus its value: 2 + 12 + 32 + 10
  // = 56.
  EXPECT_EQ(length, 2u + (8 + 4) + (8 + 24) + (8 + 2));
  CK_ATTRIBUTE found = {};
  ASSERT_TRUE(LocateRecordAttribute(record, length, CKA_CLASS, &found));
  // The class takes four bytes in the record even where CK_ULONG is eight bytes wide in memory.
  // After loading, HasULongValue must still match it, as checked at the end.
  EXPECT_EQ(found.ulValueLen, 4u);
  ASSERT_TRUE(LocateRecordAttribute(record, length, CKA_VALUE, &found));
  EXPECT_EQ(found.ulValueLen, 24u);

  CP11Obj_Container loaded(1);
  ASSERT_EQ(loaded.ApplyDefaultTemplate(), CKR_OK);
  ASSERT_EQ(loaded.Deserialize(true, record, length), CKR_OK);
  EXPECT_EQ(loaded.GetHandleAt(1), 0x12u);
  EXPECT_EQ(loaded.GetContainerName(), "N");
  EXPECT_TRUE(loaded.HasULongValue(CKA_CLASS, CKO_KEY_CONTAINER));
}

TEST(Container, TableOfAnyOtherLengthCountsAsNone) {
  CP11Obj_Container bare(1);
  // With no table at all the error differs from the one for a table of the wrong length below.
  EXPECT_EQ(bare.SetHandleAt(1, 5), CKR_TEMPLATE_INCOMPLETE);
  auto container = NewContainer(1, "X");
  // Every entry would read as 0x01010101 if the length were ignored, so the zero and "not found"
  // results below prove that the table is rejected as a whole instead of being read up to 24
  // bytes.
  const Bytes wide(48, 0x01);
  ASSERT_EQ(container->SetAttribute(CKA_VALUE, wide.data(), wide.size()), CKR_OK);
  EXPECT_EQ(container->SetHandleAt(2, 5), CKR_TEMPLATE_INCONSISTENT);
  EXPECT_EQ(container->GetHandleAt(1), 0u);
  EXPECT_FALSE(container->IsNonEmpty());
  EXPECT_EQ(container->FindHandle(0x01010101), 0);
  unsigned char copy[kContainerTableSize];
  CK_ULONG length = 0;
  EXPECT_FALSE(container->CopyHandles(copy, &length));
}

TEST(Container, NonEmptyWhileAnyHandleIsSet) {
  auto container = NewContainer(1, "X");
  EXPECT_FALSE(container->IsNonEmpty());
  // The last position is used so that a scan stopping short of the sixth entry would fail.
  ASSERT_EQ(container->SetHandleAt(6, 0x8001), CKR_OK);
  EXPECT_TRUE(container->IsNonEmpty());
  ASSERT_EQ(container->SetHandleAt(6, 0), CKR_OK);
  EXPECT_FALSE(container->IsNonEmpty());
}

TEST(Container, NameUpToItsFirstZeroByte) {
  CP11Obj_Container container(1);
  ASSERT_EQ(container.ApplyDefaultTemplate(), CKR_OK);
  EXPECT_EQ(container.GetContainerName(), "");
  ASSERT_EQ(container.SetAttribute(CKA_CONTAINER_NAME, "Z", 1), CKR_OK);
  EXPECT_EQ(container.GetContainerName(), "") << "one byte is no name";
  // The explicit length 5 carries the embedded zero and the bytes behind it into the attribute;
  // reading the name then stops at the zero.
  ASSERT_EQ(container.SetAttribute(CKA_CONTAINER_NAME, "AB\0CD", 5), CKR_OK);
  EXPECT_EQ(container.GetContainerName(), "AB");
  // Six bytes without a terminator: the attribute's length bounds the name when no zero is found.
  ASSERT_EQ(container.SetAttribute(CKA_CONTAINER_NAME, "NOZERO", 6), CKR_OK);
  EXPECT_EQ(container.GetContainerName(), "NOZERO");
}

TEST(Container, ObjectsFoundThroughTheSlot) {
  FakeEnvironment environment;
  FakeSlot& slot = environment.Slot(3);
  std::unique_ptr<CP11Obj_Data> newData(new CP11Obj_Data(3));
  ASSERT_EQ(newData->ApplyDefaultTemplate(), CKR_OK);
  // The slot takes ownership; the raw pointers it returns serve for identity checks and later
  // changes.
  auto* data = slot.Add(0x10, std::move(newData));
  auto* low = slot.Add(0x20, NewContainer(3, "LOW"));
  auto* high = slot.Add(0x30, NewContainer(3, "HIGH"));
  // The higher container is filled first, so finding the lower one shows that handle order
  // decides, not the order of assignment.
  ASSERT_EQ(high->SetHandleAt(2, 0x10), CKR_OK);
  ASSERT_EQ(low->SetHandleAt(5, 0x10), CKR_OK);
  EXPECT_EQ(FindContainerOfObject(slot, 0x10), low) << "ascending handle order";
  EXPECT_EQ(FindContainerOfObject(slot, 0x99), nullptr);
  EXPECT_EQ(low->GetObjectAt(5), data);
  EXPECT_EQ(low->GetObjectAt(1), nullptr);

  // A data object holding a table-shaped value is no container.
  Bytes table(kContainerTableSize, 0);
  // Read as a table, this would put handle 0x44 at position 1, so only the object's class keeps it
  // from matching.
  table[0] = 0x44;
  ASSERT_EQ(data->SetAttribute(CKA_VALUE, table.data(), table.size()), CKR_OK);
  EXPECT_EQ(FindContainerOfObject(slot, 0x44), nullptr);

  CP11Obj_Container elsewhere(9);
  ASSERT_EQ(elsewhere.ApplyDefaultTemplate(), CKR_OK);
  Bytes one(kContainerTableSize, 0);
  // The entry is nonzero, so the null result comes from the slot lookup and not from an empty
  // position.
  one[0] = 0x10;
  ASSERT_EQ(elsewhere.SetAttribute(CKA_VALUE, one.data(), one.size()), CKR_OK);
  EXPECT_EQ(elsewhere.GetObjectAt(1), nullptr) << "no slot 9";
}

TEST(DataObject, CreatedFromATemplate) {
  CP11Obj_Data data(1);
  EXPECT_EQ(data.GetName(), "Data Object");
  ASSERT_EQ(data.ApplyDefaultTemplate(), CKR_OK);
  EXPECT_FALSE(data.IsTokenObject());
  EXPECT_FALSE(data.IsPrivate());
  TemplateBuilder entries;
  entries.ULong(CKA_CLASS, CKO_DATA).Bool(CKA_TOKEN, true).Text(CKA_LABEL, "x");
  ASSERT_EQ(data.UpdateAttributes(entries.data(), entries.size()), CKR_OK);
  EXPECT_TRUE(data.IsTokenObject());
  EXPECT_FALSE(data.IsPrivate());
  EXPECT_EQ(ValueOf(data, CKA_MODIFIABLE), Bytes({1}));
  // These attributes are present but empty after the defaults, which is different from
  // GetAttribute returning null.
  for (CK_ATTRIBUTE_TYPE type : {CKA_APPLICATION, CKA_VALUE, CKA_OBJECT_ID}) {
    ASSERT_NE(data.GetAttribute(type), nullptr);
    EXPECT_EQ(data.GetAttribute(type)->GetLength(), 0u);
  }
  EXPECT_EQ(data.ApplyDefaultTemplate(), CKR_GENERAL_ERROR) << "defaults cannot be added twice";
}

TEST(MechanismObject, HoldsOnlyAnEmptyMechanismType) {
  CP11Obj_Mech mech(1);
  EXPECT_EQ(mech.GetName(), "Mech Object");
  ASSERT_EQ(mech.ApplyDefaultTemplate(), CKR_OK);
  ASSERT_NE(mech.GetAttribute(CKA_MECHANISM_TYPE), nullptr);
  EXPECT_EQ(mech.GetAttribute(CKA_MECHANISM_TYPE)->GetLength(), 0u);
  EXPECT_EQ(mech.GetAttribute(CKA_CLASS), nullptr);
  EXPECT_TRUE(mech.IsPrivate());
  EXPECT_FALSE(mech.IsTokenObject());
  TemplateBuilder withClass;
  withClass.ULong(CKA_CLASS, CKO_MECHANISM);
  // Even the class that fits the object is refused, since this object carries no CKA_CLASS to
  // update.
  EXPECT_EQ(mech.UpdateAttributes(withClass.data(), withClass.size()), CKR_TEMPLATE_INCONSISTENT);
  // Just the two leading bytes of a record, with no attribute after them.
  const Bytes record = {0x01, 0x00};
  EXPECT_EQ(mech.Deserialize(true, record.data(), record.size()), CKR_TEMPLATE_INCOMPLETE);
  CP11ObjBase base(1);
  EXPECT_EQ(base.ApplyDefaultTemplate(), CKR_FUNCTION_NOT_SUPPORTED);
}

// One key described by its class and a single use attribute, with the table position expected for
// it; position 0 means the key has no place.
struct PositionCase {
  const char* name;
  CK_OBJECT_CLASS objectClass;
  CK_ATTRIBUTE_TYPE use;
  Bytes value;
  int position;
};
// Names the case in test listings instead of dumping its bytes.
void PrintTo(const PositionCase& c, std::ostream* os) { *os << c.name; }

// The use attribute must be exactly one byte: 1 selects the exchange position (1 public, 2
// private) and 0 the signature position (4 public, 5 private). A missing, empty or two-byte use
// gives 0, and so does a class that is not a key.
const PositionCase kPositionCases[] = {
    {"ExchangePublic", CKO_PUBLIC_KEY, CKA_ENCRYPT, {1}, 1},
    {"SignaturePublic", CKO_PUBLIC_KEY, CKA_ENCRYPT, {0}, 4},
    {"ExchangePrivate", CKO_PRIVATE_KEY, CKA_DECRYPT, {1}, 2},
    {"SignaturePrivate", CKO_PRIVATE_KEY, CKA_DECRYPT, {0}, 5},
    {"PublicJudgedByEncryptOnly", CKO_PUBLIC_KEY, CKA_DECRYPT, {1}, 0},
    {"UseOfTwoBytes", CKO_PRIVATE_KEY, CKA_DECRYPT, {1, 0}, 0},
    {"EmptyUse", CKO_PUBLIC_KEY, CKA_ENCRYPT, {}, 0},
    {"Certificate", CKO_CERTIFICATE, CKA_ENCRYPT, {1}, 0},
};

class KeyPosition : public ::testing::TestWithParam<PositionCase> {};

TEST_P(KeyPosition, FollowsClassAndUse) {
  const PositionCase& c = GetParam();
  // Each case runs with the class as a CK_ULONG and as the four bytes a record holds, because a
  // key loaded from a record must get the same position as one made from a template.
  for (bool recordWidth : {false, true}) {
    CP11ObjBase key(1);
    TemplateBuilder entries;
    if (recordWidth) {
      // The cast loses nothing, as the standard class values used here fit in one byte; the rest
      // of the little-endian value is zero.
      entries.Bytes(CKA_CLASS, {static_cast<unsigned char>(c.objectClass), 0, 0, 0});
    } else {
      entries.ULong(CKA_CLASS, c.objectClass);
    }
    entries.Bytes(c.use, c.value);
    ASSERT_EQ(key.AddAttributes(entries.data(), entries.size()), CKR_OK);
    EXPECT_EQ(KeyContainerPosition(key), c.position) << "record width " << recordWidth;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, KeyPosition, ::testing::ValuesIn(kPositionCases),
                         [](const ::testing::TestParamInfo<PositionCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(ContainerNames, FromModulusAndFromId) {
  Bytes name;
  const unsigned char abc[] = {'a', 'b', 'c'};
  ASSERT_EQ(DefaultContainerName(abc, 3, &name), CKR_OK);
  // The default name is the SHA-1 of the modulus in uppercase hex plus a zero byte, 40 + 1 = 41
  // bytes.
  const std::string sha1 = "A9993E364706816ABA3E25717850C26C9CD0D89D";
  Bytes expected(sha1.begin(), sha1.end());
  expected.push_back(0);
  EXPECT_EQ(name, expected);
  EXPECT_EQ(name.size(), kDefaultContainerNameSize);

  // Printable ID bytes are taken over as they are, with a zero appended.
  const unsigned char plain[] = {0x30, 0x31};
  ASSERT_EQ(ContainerNameFromId(plain, 2, &name), CKR_OK);
  EXPECT_EQ(name, Bytes({0x30, 0x31, 0x00}));
  // An ID with unprintable bytes is written as hex instead, so two bytes become four characters
  // and a zero.
  const unsigned char binary[] = {0x00, 0xA1};
  ASSERT_EQ(ContainerNameFromId(binary, 2, &name), CKR_OK);
  EXPECT_EQ(name, Bytes({'0', '0', 'A', '1', 0x00}));
  EXPECT_EQ(ContainerNameFromId(plain, 0, &name), CKR_ARGUMENTS_BAD);
}

}  // namespace
