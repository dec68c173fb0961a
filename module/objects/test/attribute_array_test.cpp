// Attribute arrays (CKA_WRAP_TEMPLATE, CKA_UNWRAP_TEMPLATE): what an
// object keeps of an application's CK_ATTRIBUTE records, how it hands
// them back, and how they travel in a stored record.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "object_attr.h"
#include "secret_key_objects.h"

namespace {

using Bytes = std::vector<unsigned char>;

CK_BBOOL kTrue = CK_TRUE;

// Builds the key in two steps so that a test can name the result it expects from UpdateAttributes;
// the key is returned even when the entries were refused.
std::unique_ptr<CAESKeyObj> NewKey(const CK_ATTRIBUTE* entries, CK_ULONG count,
                                   CK_RV expected = CKR_OK) {
  std::unique_ptr<CAESKeyObj> key(new CAESKeyObj(1));
  EXPECT_EQ(CKR_OK, key->ApplyDefaultTemplate());
  EXPECT_EQ(expected, key->UpdateAttributes(entries, count));
  return key;
}

// The entries an object holds in an attribute array, as (type, value).
std::vector<std::pair<CK_ATTRIBUTE_TYPE, Bytes>> Entries(const CP11ObjBase& object,
                                                         CK_ATTRIBUTE_TYPE type) {
  std::vector<std::pair<CK_ATTRIBUTE_TYPE, Bytes>> out;
  std::vector<AttributeEntry> entries;
  const CP11ObjAttr* attribute = object.GetAttribute(type);
  EXPECT_NE(nullptr, attribute);
  if (attribute == nullptr || !attribute->GetArrayEntries(&entries)) return out;
  // The entries point at values elsewhere, so the bytes are copied out and the result can outlive
  // the object.
  for (const AttributeEntry& entry : entries)
    out.emplace_back(entry.type, Bytes(entry.value, entry.value + entry.length));
  return out;
}

class AttributeArrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    label_ = {'o', 'n', 'e'};
    keyType_ = CKK_DES3;
    asks_[0] = {CKA_KEY_TYPE, &keyType_, sizeof keyType_};
    asks_[1] = {CKA_LABEL, label_.data(), label_.size()};
    asks_[2] = {CKA_ID, nullptr, 0};
  }
  // Uses its own constant rather than keyType_, which a test overwrites to show that the object
  // does not follow it.
  Bytes KeyTypeBytes() const {
    CK_KEY_TYPE value = CKK_DES3;
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&value);
    return Bytes(bytes, bytes + sizeof value);
  }

  Bytes label_;
  CK_KEY_TYPE keyType_ = 0;
  CK_ATTRIBUTE asks_[3];
};

TEST_F(AttributeArrayTest, AnObjectKeepsTheEntriesWithTheirValuesNotTheApplicationsPointers) {
  CK_ATTRIBUTE entry = {CKA_WRAP_TEMPLATE, asks_, sizeof asks_};
  auto key = NewKey(&entry, 1);
  // The application reuses its memory.
  keyType_ = CKK_AES;
  // Three characters fit the storage the vector already has, so the very bytes that asks_[1]
  // points at are overwritten.
  label_.assign(3, 'x');
  memset(asks_, 0xEE, sizeof asks_);

  const auto entries = Entries(*key, CKA_WRAP_TEMPLATE);
  ASSERT_EQ(3u, entries.size());
  EXPECT_EQ(CKA_KEY_TYPE, entries[0].first);
  EXPECT_EQ(KeyTypeBytes(), entries[0].second);
  EXPECT_EQ(CKA_LABEL, entries[1].first);
  EXPECT_EQ((Bytes{'o', 'n', 'e'}), entries[1].second);
  // An entry with a null pointer and length 0 is kept as an entry with an empty value, not
  // dropped.
  EXPECT_EQ(CKA_ID, entries[2].first);
  EXPECT_TRUE(entries[2].second.empty());
}

TEST_F(AttributeArrayTest, ReadingBackFollowsTheStandardForArrays) {
  CK_ATTRIBUTE entry = {CKA_UNWRAP_TEMPLATE, asks_, sizeof asks_};
  auto key = NewKey(&entry, 1);

  // A null pValue asks for the size only, which is counted in whole CK_ATTRIBUTE records, without
  // the bytes of their values.
  CK_ATTRIBUTE query = {CKA_UNWRAP_TEMPLATE, nullptr, 0};
  ASSERT_EQ(CKR_OK, key->GetAttributeValue(&query, 1));
  EXPECT_EQ(3 * sizeof(CK_ATTRIBUTE), query.ulValueLen);

  CK_ATTRIBUTE records[3];
  query.pValue = records;
  // Room for two of the three records is refused as a whole.
  query.ulValueLen = 2 * sizeof(CK_ATTRIBUTE);
  EXPECT_EQ(CKR_BUFFER_TOO_SMALL, key->GetAttributeValue(&query, 1));

  // Records without buffers learn their types and lengths.
  memset(records, 0, sizeof records);
  query.ulValueLen = sizeof records;
  ASSERT_EQ(CKR_OK, key->GetAttributeValue(&query, 1));
  EXPECT_EQ(CKA_KEY_TYPE, records[0].type);
  EXPECT_EQ(sizeof(CK_KEY_TYPE), records[0].ulValueLen);
  EXPECT_EQ(CKA_LABEL, records[1].type);
  EXPECT_EQ(3u, records[1].ulValueLen);
  EXPECT_EQ(0u, records[2].ulValueLen);

  // Then the values, each into its own room; one too short is marked.
  CK_KEY_TYPE type = 0;
  unsigned char shortRoom[2];
  // The length in records[0] is still the one the previous call wrote, and it now serves as the
  // size of the room. records[2] keeps its null pointer, which does no harm as its value is empty.
  records[0].pValue = &type;
  records[1].pValue = shortRoom;
  records[1].ulValueLen = sizeof shortRoom;
  EXPECT_EQ(CKR_BUFFER_TOO_SMALL, key->GetAttributeValue(&query, 1));
  // The first value is delivered although the second did not fit, so one short record does not
  // stop the others.
  EXPECT_EQ(static_cast<CK_KEY_TYPE>(CKK_DES3), type);
  EXPECT_EQ(CK_UNAVAILABLE_INFORMATION, records[1].ulValueLen);
  unsigned char room[8] = {};
  // Only this record is set up again. The query keeps its length from before, so a refusal inside
  // the array must leave the outer length usable.
  records[1].pValue = room;
  records[1].ulValueLen = sizeof room;
  ASSERT_EQ(CKR_OK, key->GetAttributeValue(&query, 1));
  EXPECT_EQ(0, memcmp(room, "one", 3));
  EXPECT_EQ(3u, records[1].ulValueLen);
}

TEST_F(AttributeArrayTest, AnArrayThatIsNoListOfRecordsIsRefused) {
  // One byte less than three records is no multiple of the record size.
  CK_ATTRIBUTE ragged = {CKA_WRAP_TEMPLATE, asks_, sizeof asks_ - 1};
  NewKey(&ragged, 1, CKR_ATTRIBUTE_VALUE_INVALID);
  CK_ATTRIBUTE inner = {CKA_WRAP_TEMPLATE, asks_, sizeof asks_};
  // The inner array is valid by itself; what is refused is an array attribute as an entry of
  // another array.
  CK_ATTRIBUTE nested = {CKA_WRAP_TEMPLATE, &inner, sizeof inner};
  NewKey(&nested, 1, CKR_ATTRIBUTE_VALUE_INVALID);
  CK_ATTRIBUTE missingValue = {CKA_LABEL, nullptr, 4};
  CK_ATTRIBUTE pointsNowhere = {CKA_WRAP_TEMPLATE, &missingValue, sizeof missingValue};
  NewKey(&pointsNowhere, 1, CKR_ATTRIBUTE_VALUE_INVALID);
  // A null pointer with a length is answered differently by level: CKR_ARGUMENTS_BAD for the array
  // itself, CKR_ATTRIBUTE_VALUE_INVALID for an entry inside it.
  CK_ATTRIBUTE nullArray = {CKA_WRAP_TEMPLATE, nullptr, sizeof asks_};
  NewKey(&nullArray, 1, CKR_ARGUMENTS_BAD);
  // An empty array asks nothing and is kept empty.
  CK_ATTRIBUTE empty = {CKA_WRAP_TEMPLATE, nullptr, 0};
  auto key = NewKey(&empty, 1);
  EXPECT_EQ(0u, key->GetAttribute(CKA_WRAP_TEMPLATE)->GetLength());
}

TEST_F(AttributeArrayTest, AChangedArrayAndOneFromAStoredRecordKeepTheirEntriesToo) {
  auto changed = NewKey(nullptr, 0);
  CK_ATTRIBUTE entry = {CKA_UNWRAP_TEMPLATE, asks_, sizeof asks_};
  // Takes the route of a later change, SetAttributeValue, where the other tests go through
  // UpdateAttributes.
  ASSERT_EQ(CKR_OK, changed->SetAttributeValue(&entry, 1));
  EXPECT_EQ(3u, Entries(*changed, CKA_UNWRAP_TEMPLATE).size());

  CK_ATTRIBUTE created[] = {{CKA_TOKEN, &kTrue, 1}, {CKA_WRAP_TEMPLATE, asks_, sizeof asks_}};
  auto key = NewKey(created, 2);
  ASSERT_EQ(CKR_OK, key->SetHandle(0x8003));
  const unsigned char* record = nullptr;
  CK_ULONG length = 0;
  ASSERT_TRUE(key->Serialize(&record, &length, 0));
  // The record is copied before the key that produced it is deleted. With asks_ zeroed as well,
  // the loaded key can get its entries from these bytes alone.
  const Bytes bytes(record, record + length);
  key.reset();
  memset(asks_, 0, sizeof asks_);

  std::unique_ptr<CAESKeyObj> loaded(new CAESKeyObj(1));
  ASSERT_EQ(CKR_OK, loaded->ApplyDefaultTemplate());
  ASSERT_EQ(CKR_OK, loaded->Deserialize(false, bytes.data(), bytes.size()));
  const auto entries = Entries(*loaded, CKA_WRAP_TEMPLATE);
  ASSERT_EQ(3u, entries.size());
  EXPECT_EQ(KeyTypeBytes(), entries[0].second);
  EXPECT_EQ((Bytes{'o', 'n', 'e'}), entries[1].second);
}

}  // namespace
