/*
 * Checks the object layer from single attributes up to whole stored records: value buffers and
 * matching come first, then the template rules and attribute reads, then the records that
 * Serialize writes and Deserialize reads. A record is a two-byte handle followed by entries of a
 * four-byte type, a four-byte length and the value, with numbers little-endian. The tests start
 * from NewDataObject or a bare CP11ObjBase, apply entries through a TemplateBuilder, and compare
 * the outcome through ValueOf and Record. kExampleRecord is written out by hand and used in both
 * directions, so an error shared by writer and reader does not cancel out.
 */
#include "object_base.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "cert_object.h"
#include "data_objects.h"
#include "object_fakes.h"
#include "token_image.h"

namespace {

using Bytes = std::vector<unsigned char>;

// A base for vendor types; the attribute count test adds offsets to it to get distinct ones.
const CK_ATTRIBUTE_TYPE kVendorA = CKA_VENDOR_DEFINED + 0x100;

// The record of a public data object with handle 5, CKA_CLASS CKO_DATA,
// CKA_LABEL "abc" and CKA_MODIFIABLE true.
const Bytes kExampleRecord = {0x05, 0x00,                                            //
                              0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00,        //
                              0x00, 0x00, 0x00, 0x00,                                //
                              0x03, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00,        //
                              0x61, 0x62, 0x63,                                      //
                              0x70, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01};

// Gives a session object with the default attributes of a data object, among them an empty label
// and CKA_MODIFIABLE true. EXPECT_EQ is used because the ASSERT macros return without a value and
// do not compile in a function that returns one.
std::unique_ptr<CP11Obj_Data> NewDataObject() {
  std::unique_ptr<CP11Obj_Data> object(new CP11Obj_Data(1));
  EXPECT_EQ(object->ApplyDefaultTemplate(), CKR_OK);
  return object;
}

// Gives an empty vector when the object refuses to be written, so a test that compares two records
// first checks that one of them is not empty. The bytes are copied, which lets a test hold a
// record from before a change.
Bytes Record(CP11ObjBase& object) {
  const unsigned char* record = nullptr;
  CK_ULONG length = 0;
  if (!object.Serialize(&record, &length, 0)) return {};
  return Bytes(record, record + length);
}

TEST(ObjectAttr, BufferGrowsButNeverShrinks) {
  const unsigned char eight[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  CP11ObjAttr attribute(CKA_LABEL, eight, 8);
  const unsigned char* buffer = attribute.GetValue();
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(attribute.SetValue("xyz", 3), CKR_OK);
  // The same pointer shows that the shorter value went into the existing eight-byte buffer.
  EXPECT_EQ(attribute.GetValue(), buffer);
  EXPECT_EQ(attribute.GetLength(), 3u);
  EXPECT_EQ(memcmp(attribute.GetValue(), "xyz", 3), 0);
  // Null with length 0 is the regular way to empty a value; null with any other length is refused
  // below and leaves the value as it was.
  EXPECT_EQ(attribute.SetValue(nullptr, 0), CKR_OK);
  EXPECT_EQ(attribute.GetLength(), 0u);
  EXPECT_EQ(attribute.GetValue(), buffer);
  EXPECT_EQ(attribute.SetValue(nullptr, 4), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(attribute.GetLength(), 0u);
  // Sixteen bytes do not fit the eight-byte buffer, so the old pointer is not used after this
  // call.
  const Bytes sixteen(16, 0x42);
  EXPECT_EQ(attribute.SetValue(sixteen.data(), 16), CKR_OK);
  EXPECT_EQ(attribute.GetLength(), 16u);
  EXPECT_EQ(attribute.GetType(), CKA_LABEL);
}

// A value may be key material: what a shorter or empty value leaves of
// the buffer holds none of the old bytes.
TEST(ObjectAttr, AShorterOrEmptyValueLeavesNoneOfTheOldBytes) {
  // One repeated nonzero byte, so any leftover differs from the zeros expected later.
  const Bytes secret = {0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5};
  CP11ObjAttr attribute(CKA_VALUE, secret.data(), secret.size());
  const unsigned char* buffer = attribute.GetValue();
  ASSERT_EQ(attribute.SetValue("xyz", 3), CKR_OK);
  // The reads beyond the new length of 3 are valid only if the eight-byte buffer is still in use,
  // so this must hold before they run.
  ASSERT_EQ(attribute.GetValue(), buffer);
  EXPECT_EQ(Bytes(buffer + 3, buffer + 8), Bytes(5, 0));
  ASSERT_EQ(attribute.SetValue(nullptr, 0), CKR_OK);
  EXPECT_EQ(Bytes(buffer, buffer + 8), Bytes(8, 0));
  // A value that moves within its own buffer is copied, not smeared.
  ASSERT_EQ(attribute.SetValue("abcdefgh", 8), CKR_OK);
  // The source lies two bytes into the destination. Clearing the buffer before the copy would
  // destroy it; the expected result is "cdefgh" at the front and two zeros behind.
  ASSERT_EQ(attribute.SetValue(attribute.GetValue() + 2, 6), CKR_OK);
  EXPECT_EQ(Bytes(buffer, buffer + 8), (Bytes{'c', 'd', 'e', 'f', 'g', 'h', 0, 0}));
}

// Short values are read without touching bytes they do not have.
TEST(ObjectAttr, ShortValuesReadAsZeroExtended) {
  CP11ObjAttr empty(CKA_TOKEN, nullptr, 0);
  EXPECT_EQ(empty.GetByte(), 0);
  EXPECT_EQ(empty.GetUInt32(), 0u);
  // Low byte first: 0x34, 0x12 reads as 0x1234, with the two missing bytes taken as zero.
  const unsigned char two[2] = {0x34, 0x12};
  CP11ObjAttr shortValue(CKA_CLASS, two, 2);
  EXPECT_EQ(shortValue.GetUInt32(), 0x1234u);
  CK_ULONG number = 7;
  // GetULong is stricter than GetUInt32: two bytes are not a number to it.
  EXPECT_FALSE(shortValue.GetULong(&number));
  // These bytes make 0x8043544E, whose top bit is set. Widening to eight bytes must fill with
  // zeros; sign extension would give another number and miss the constant.
  const unsigned char four[4] = {0x4E, 0x54, 0x43, 0x80};
  CP11ObjAttr recordValue(CKA_CLASS, four, 4);
  EXPECT_TRUE(recordValue.GetULong(&number));
  EXPECT_EQ(number, CKO_KEY_CONTAINER);
}

// The sides are not interchangeable: stored is the object's value and wanted the search
// template's. A four-byte stored number matches its eight-byte form, but not the other way round.
struct MatchCase {
  const char* name;
  CK_ATTRIBUTE_TYPE storedType;
  Bytes stored;
  CK_ATTRIBUTE_TYPE wantedType;
  Bytes wanted;
  bool matches;
};
// Names the case in test listings instead of dumping its bytes.
void PrintTo(const MatchCase& c, std::ostream* os) { *os << c.name; }

// Objects loaded from records hold numbers in four bytes while applications ask with eight, so the
// first row must match. In the second row the upper half is not zero, and cutting it off would
// turn 0x100000001 into 1. The serial number row shows that this widening does not extend to byte
// strings, even when the extra bytes are zeros.
const MatchCase kMatchCases[] = {
    {"ULongFromApplicationAgainstRecord", CKA_CLASS, {1, 0, 0, 0}, CKA_CLASS, {1, 0, 0, 0, 0, 0, 0, 0}, true},
    {"ULongWithHighBitsIsAnotherNumber", CKA_CLASS, {1, 0, 0, 0}, CKA_CLASS, {1, 0, 0, 0, 1, 0, 0, 0}, false},
    {"ULongFourAgainstStoredEight", CKA_CLASS, {1, 0, 0, 0, 0, 0, 0, 0}, CKA_CLASS, {1, 0, 0, 0}, false},
    {"ULongOtherNumber", CKA_KEY_TYPE, {0, 0, 0, 0}, CKA_KEY_TYPE, {1, 0, 0, 0, 0, 0, 0, 0}, false},
    {"SerialNumberNeedsEqualLengths", CKA_SERIAL_NUMBER, {1, 2, 3, 4}, CKA_SERIAL_NUMBER, {1, 2, 3, 4, 0, 0, 0, 0}, false},
    // A label search must not find a label that is only a prefix.
    {"LabelPrefixIsNoMatch", CKA_LABEL, {'a', 'b', 'c', 'd'}, CKA_LABEL, {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'}, false},
    {"EqualLabels", CKA_LABEL, {'a', 'b'}, CKA_LABEL, {'a', 'b'}, true},
    {"OtherLabelOfSameLength", CKA_LABEL, {'a', 'b'}, CKA_LABEL, {'a', 'c'}, false},
    {"OtherType", CKA_LABEL, {'a'}, CKA_ID, {'a'}, false},
    {"BothEmpty", CKA_ID, {}, CKA_ID, {}, true},
    {"EmptyAgainstValue", CKA_ID, {}, CKA_ID, {'x'}, false},
};

class AttributeMatch : public ::testing::TestWithParam<MatchCase> {};

// The stored attribute is the one asked and the wanted one is the argument; swapping them would
// reverse the outcome of the rows with four and eight bytes.
TEST_P(AttributeMatch, FollowsTheLengthRules) {
  const MatchCase& c = GetParam();
  CP11ObjAttr stored(c.storedType, c.stored.data(), c.stored.size());
  CP11ObjAttr wanted(c.wantedType, c.wanted.data(), c.wanted.size());
  EXPECT_EQ(stored.Matches(wanted), c.matches);
}

// GoogleTest builds the test names from this suffix, so each case name must be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, AttributeMatch, ::testing::ValuesIn(kMatchCases),
                         [](const ::testing::TestParamInfo<MatchCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(ObjectMatch, TemplateRules) {
  auto loaded = NewDataObject();
  // After loading, the class is held in four bytes, while the search below gives it as an
  // eight-byte CK_ULONG.
  ASSERT_EQ(loaded->Deserialize(true, kExampleRecord.data(), kExampleRecord.size()), CKR_OK);

  CP11ObjBase search(0);
  EXPECT_TRUE(loaded->Match(search)) << "a template without attributes matches everything";

  TemplateBuilder byClass;
  byClass.ULong(CKA_CLASS, CKO_DATA).Text(CKA_LABEL, "abc");
  // SetAttributes replaces the previous set, so one search object serves all the templates in this
  // test.
  ASSERT_EQ(search.SetAttributes(byClass.data(), byClass.size()), CKR_OK);
  EXPECT_TRUE(loaded->Match(search));

  TemplateBuilder absent;
  // The class agrees, but the data object has no CKA_SUBJECT. One wanted attribute that is missing
  // is enough to fail the match.
  absent.ULong(CKA_CLASS, CKO_DATA).Text(CKA_SUBJECT, "x");
  ASSERT_EQ(search.SetAttributes(absent.data(), absent.size()), CKR_OK);
  EXPECT_FALSE(loaded->Match(search));

  // A certificate holds its category internally only: not matched.
  CP11Obj_Cert cert(1);
  ASSERT_EQ(cert.ApplyDefaultTemplate(), CKR_OK);
  // GetAttribute does find the category, so the failed match below comes from how it is held and
  // not from its absence.
  ASSERT_NE(cert.GetAttribute(CKA_CERTIFICATE_CATEGORY), nullptr);
  TemplateBuilder category;
  category.ULong(CKA_CERTIFICATE_CATEGORY, 0);
  ASSERT_EQ(search.SetAttributes(category.data(), category.size()), CKR_OK);
  EXPECT_FALSE(cert.Match(search));
}

TEST(ObjectBase, AddAttributesRefusesDuplicatesAndKeepsWhatCameBefore) {
  CP11ObjBase object(1);
  EXPECT_EQ(object.AddAttributes(nullptr, 1), CKR_ARGUMENTS_BAD);
  TemplateBuilder entries;
  // The middle entry claims five bytes at a null pointer, and the last repeats the label. Adding
  // stops at the repeat with an error, but the first two entries stay.
  entries.Text(CKA_LABEL, "one").Raw(CKA_ID, nullptr, 5).Text(CKA_LABEL, "two");
  EXPECT_EQ(object.AddAttributes(entries.data(), entries.size()), CKR_GENERAL_ERROR);
  EXPECT_EQ(ValueOf(object, CKA_LABEL), Bytes({'o', 'n', 'e'}));
  // A value that cannot be taken gives an empty attribute.
  ASSERT_NE(object.GetAttribute(CKA_ID), nullptr);
  EXPECT_EQ(object.GetAttribute(CKA_ID)->GetLength(), 0u);
}

TEST(ObjectBase, UpdateAttributesRules) {
  CP11ObjBase empty(1);
  TemplateBuilder label;
  label.Text(CKA_LABEL, "x");
  // An object without any attributes has nothing to update, which is reported differently from an
  // attribute that does not belong to it.
  EXPECT_EQ(empty.UpdateAttributes(label.data(), label.size()), CKR_TEMPLATE_INCOMPLETE);

  auto data = NewDataObject();
  TemplateBuilder vendor;
  vendor.Text(CKA_LABEL, "x").Text(CKA_CONTAINER_NAME, "box");
  EXPECT_EQ(data->UpdateAttributes(vendor.data(), vendor.size()), CKR_OK);
  EXPECT_EQ(ValueOf(*data, CKA_CONTAINER_NAME), Bytes({'b', 'o', 'x'}));

  TemplateBuilder foreign;
  // The label stands before the attribute that a data object refuses. Entries are applied in order
  // and not rolled back, so the label is "y" afterwards although the call fails.
  foreign.Text(CKA_LABEL, "y").Text(CKA_MODULUS, "n");
  EXPECT_EQ(data->UpdateAttributes(foreign.data(), foreign.size()), CKR_TEMPLATE_INCONSISTENT);
  EXPECT_EQ(ValueOf(*data, CKA_LABEL), Bytes({'y'}));
  // The refused type must not be left behind as a new attribute.
  EXPECT_EQ(data->GetAttribute(CKA_MODULUS), nullptr);

  TemplateBuilder broken;
  broken.Raw(CKA_LABEL, nullptr, 3);
  EXPECT_EQ(data->UpdateAttributes(broken.data(), broken.size()), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(data->UpdateAttributes(nullptr, 2), CKR_ARGUMENTS_BAD);

  TemplateBuilder token;
  // The two flags have to follow the attributes, since IsTokenObject and IsPrivate are what the
  // assertions ask.
  token.Bool(CKA_TOKEN, true).Bool(CKA_PRIVATE, true);
  EXPECT_EQ(data->UpdateAttributes(token.data(), token.size()), CKR_OK);
  EXPECT_TRUE(data->IsTokenObject());
  EXPECT_TRUE(data->IsPrivate());

  // A type the class holds internally becomes a public attribute.
  CP11Obj_Cert cert(1);
  ASSERT_EQ(cert.ApplyDefaultTemplate(), CKR_OK);
  TemplateBuilder check;
  check.Text(CKA_CHECK_VALUE, "abc");
  EXPECT_EQ(cert.UpdateAttributes(check.data(), check.size()), CKR_OK);
  EXPECT_EQ(ValueOf(cert, CKA_CHECK_VALUE), Bytes({'a', 'b', 'c'}));
}

// A template applied to an object names each attribute once, in either
// order and with equal or different values: the object is left as it was,
// as a rule that read one of the entries would otherwise pass what the
// other one sets.
TEST(ObjectBase, ATemplateThatNamesAnAttributeTwiceChangesNothing) {
  // All four pairs of values are tried, so equal repeats are refused just as contradictory ones
  // are.
  for (bool first : {false, true}) {
    for (bool second : {false, true}) {
      SCOPED_TRACE(std::to_string(first) + ", " + std::to_string(second));
      auto data = NewDataObject();
      const CK_BBOOL yes = CK_TRUE;
      // A session object gives no record, so the object becomes a token object first; otherwise
      // there would be nothing to compare.
      ASSERT_EQ(data->SetAttribute(CKA_TOKEN, &yes, 1), CKR_OK);
      ASSERT_EQ(data->SetHandle(5), CKR_OK);
      const Bytes before = Record(*data);
      ASSERT_FALSE(before.empty());
      TemplateBuilder twice;
      // The label comes before the repeated entries on purpose. If entries were applied one by one
      // until the repeat was met, the label would already read "changed".
      twice.Text(CKA_LABEL, "changed").Bool(CKA_MODIFIABLE, first).Bool(CKA_MODIFIABLE, second);
      EXPECT_EQ(data->UpdateAttributes(twice.data(), twice.size()), CKR_TEMPLATE_INCONSISTENT);
      // Both ways of applying a template must refuse it; the checks below then cover the two calls
      // together.
      EXPECT_EQ(data->SetAttributeValue(twice.data(), twice.size()), CKR_TEMPLATE_INCONSISTENT);
      EXPECT_EQ(ValueOf(*data, CKA_LABEL), Bytes());
      EXPECT_EQ(ValueOf(*data, CKA_MODIFIABLE), Bytes({1}));
      EXPECT_EQ(Record(*data), before);
    }
  }
  // The rule itself, for any template.
  TemplateBuilder once;
  once.Text(CKA_LABEL, "a").Bool(CKA_TOKEN, false).Text(CKA_VALUE, "b");
  EXPECT_EQ(RefuseRepeatedAttributes(once.data(), once.size()), CKR_OK);
  EXPECT_EQ(RefuseRepeatedAttributes(nullptr, 0), CKR_OK);
  // The new entry repeats both type and value, and is still refused.
  once.Text(CKA_VALUE, "b");
  EXPECT_EQ(RefuseRepeatedAttributes(once.data(), once.size()), CKR_TEMPLATE_INCONSISTENT);
}

TEST(ObjectBase, FlagsFollowTokenAndPrivate) {
  CP11ObjBase object(1);
  // Without attributes an object counts as private and as a session object.
  EXPECT_TRUE(object.IsPrivate());
  EXPECT_FALSE(object.IsTokenObject());
  TemplateBuilder flags;
  // SetAttribute changes attributes that exist and does not add new ones, so both flags are added
  // first. The label at the end of the test shows the refusal.
  flags.Bool(CKA_TOKEN, false).Bool(CKA_PRIVATE, true);
  ASSERT_EQ(object.AddAttributes(flags.data(), flags.size()), CKR_OK);
  const CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
  EXPECT_EQ(object.SetAttribute(CKA_TOKEN, &yes, 1), CKR_OK);
  EXPECT_TRUE(object.IsTokenObject());
  EXPECT_EQ(object.SetAttribute(CKA_PRIVATE, &no, 1), CKR_OK);
  EXPECT_FALSE(object.IsPrivate());
  // An empty value says nothing: the flag keeps its value.
  EXPECT_EQ(object.SetAttribute(CKA_TOKEN, nullptr, 0), CKR_OK);
  EXPECT_TRUE(object.IsTokenObject());
  EXPECT_EQ(object.SetAttribute(CKA_LABEL, "x", 1), CKR_TEMPLATE_INCOMPLETE);
}

TEST(GetAttributeValue, ULongFromRecordIsWidenedToEightBytes) {
  auto object = NewDataObject();
  ASSERT_EQ(object->Deserialize(true, kExampleRecord.data(), kExampleRecord.size()), CKR_OK);
  // Confirms the starting point: the stored form is four bytes, so the eight reported below come
  // from widening.
  ASSERT_EQ(object->GetAttribute(CKA_CLASS)->GetLength(), 4u);

  // A null pValue asks for the length alone. The answer must be the widened size, or the caller
  // would allocate four bytes too few.
  CK_ATTRIBUTE query = {CKA_CLASS, nullptr, 0};
  EXPECT_EQ(object->GetAttributeValue(&query, 1), CKR_OK);
  EXPECT_EQ(query.ulValueLen, 8u);

  unsigned char value[12];
  // CKO_DATA is 0, so the fill must be something else to show that all eight bytes were written.
  // The last four bytes serve as a guard.
  memset(value, 0xEE, sizeof(value));
  query = {CKA_CLASS, value, 8};
  EXPECT_EQ(object->GetAttributeValue(&query, 1), CKR_OK);
  EXPECT_EQ(query.ulValueLen, 8u);
  CK_ULONG number = 99;
  memcpy(&number, value, 8);
  EXPECT_EQ(number, CKO_DATA);
  EXPECT_EQ(value[8], 0xEE);

  // Four bytes would hold the stored form but not the widened one, so the call fails and reports
  // 8.
  query = {CKA_CLASS, value, 4};
  EXPECT_EQ(object->GetAttributeValue(&query, 1), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(query.ulValueLen, 8u);
}

// An application may give a CK_ULONG of any length; reading it back writes
// exactly one CK_ULONG.
TEST(GetAttributeValue, OverlongULongWritesOneULong) {
  auto object = NewDataObject();
  // Byte 0 lies inside the first CK_ULONG and byte 12 beyond it, so a copy of the whole value
  // would put 0x77 into the guard bytes.
  Bytes sixteen(16, 0);
  sixteen[0] = 0x2A;
  sixteen[12] = 0x77;
  TemplateBuilder odd;
  odd.Bytes(CKA_CLASS, sixteen);
  ASSERT_EQ(object->UpdateAttributes(odd.data(), odd.size()), CKR_OK);
  // Eight bytes of room followed by eight guard bytes. The query states the first eight only.
  std::vector<unsigned char> out(8 + 8, 0xEE);
  CK_ATTRIBUTE query = {CKA_CLASS, out.data(), 8};
  EXPECT_EQ(object->GetAttributeValue(&query, 1), CKR_OK);
  EXPECT_EQ(out[0], 0x2A);
  EXPECT_EQ(Bytes(out.begin() + 8, out.end()), Bytes(8, 0xEE));
}

TEST(GetAttributeValue, EveryEntryIsFilledAndTheWorstErrorWins) {
  CP11ObjBase object(1);
  TemplateBuilder attributes;
  attributes.Text(CKA_LABEL, "hello").Text(CKA_PRIVATE_EXPONENT, "dd").Text(CKA_VALUE, "v");
  ASSERT_EQ(object.AddAttributes(attributes.data(), attributes.size()), CKR_OK);

  unsigned char small[2];
  unsigned char exponent[8];
  // One entry for each kind of failure: a type the object lacks, a protected value, and a buffer
  // of two bytes for five.
  CK_ATTRIBUTE query[] = {
      {CKA_SUBJECT, nullptr, 0},
      {CKA_PRIVATE_EXPONENT, exponent, sizeof(exponent)},
      {CKA_LABEL, small, sizeof(small)},
  };
  // The missing type decides the result, yet the later entries are still processed: the label
  // reports its needed length of 5.
  EXPECT_EQ(object.GetAttributeValue(query, 3), CKR_ATTRIBUTE_TYPE_INVALID);
  EXPECT_EQ(query[0].ulValueLen, CK_UNAVAILABLE_INFORMATION);
  EXPECT_EQ(query[1].ulValueLen, CK_UNAVAILABLE_INFORMATION);
  EXPECT_EQ(query[2].ulValueLen, 5u);

  // The lengths are overwritten by each call, so they must be set again before the query can be
  // reused.
  query[1].ulValueLen = sizeof(exponent);
  query[2].ulValueLen = sizeof(small);
  // Without the missing type, the protected value outranks the short buffer. The exponent is
  // refused although this object has no CKA_SENSITIVE attribute at all.
  EXPECT_EQ(object.GetAttributeValue(query + 1, 2), CKR_ATTRIBUTE_SENSITIVE);
  query[2].ulValueLen = sizeof(small);
  EXPECT_EQ(object.GetAttributeValue(query + 2, 1), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(query[2].ulValueLen, 5u);

  unsigned char label[5];
  // A real read and a length query may share one call; each entry is answered by its own pValue.
  CK_ATTRIBUTE good[] = {{CKA_LABEL, label, sizeof(label)}, {CKA_VALUE, nullptr, 0}};
  EXPECT_EQ(object.GetAttributeValue(good, 2), CKR_OK);
  EXPECT_EQ(memcmp(label, "hello", 5), 0);
  EXPECT_EQ(good[1].ulValueLen, 1u);
  EXPECT_EQ(object.GetAttributeValue(nullptr, 1), CKR_ARGUMENTS_BAD);
}

TEST(GetAttributeValue, ValueOfUnextractableObjectIsRefused) {
  CP11ObjBase object(1);
  TemplateBuilder attributes;
  // CKA_SENSITIVE is false, so the refusal rests on CKA_EXTRACTABLE alone. The previous test reads
  // the length of CKA_VALUE from an object that has neither attribute.
  attributes.Text(CKA_VALUE, "secret").Bool(CKA_EXTRACTABLE, false).Bool(CKA_SENSITIVE, false);
  ASSERT_EQ(object.AddAttributes(attributes.data(), attributes.size()), CKR_OK);
  unsigned char out[16];
  CK_ATTRIBUTE query = {CKA_VALUE, out, sizeof(out)};
  EXPECT_EQ(object.GetAttributeValue(&query, 1), CKR_ATTRIBUTE_SENSITIVE);
  EXPECT_EQ(query.ulValueLen, CK_UNAVAILABLE_INFORMATION);
}

TEST(SetAttributeValue, CategoryIsReadOnlyAfterEarlierEntriesApplied) {
  CP11Obj_Cert cert(1);
  ASSERT_EQ(cert.ApplyDefaultTemplate(), CKR_OK);
  TemplateBuilder change;
  // The label stands before the read-only category. As in UpdateAttributes, what was applied
  // before the refusal stays.
  change.Text(CKA_LABEL, "new").ULong(CKA_CERTIFICATE_CATEGORY, 1);
  EXPECT_EQ(cert.SetAttributeValue(change.data(), change.size()), CKR_ATTRIBUTE_READ_ONLY);
  EXPECT_EQ(ValueOf(cert, CKA_LABEL), Bytes({'n', 'e', 'w'}));
  EXPECT_EQ(cert.SetAttributeValue(nullptr, 0), CKR_ARGUMENTS_BAD);
  TemplateBuilder missing;
  missing.Text(CKA_MODULUS, "n");
  // A type the object lacks gives CKR_TEMPLATE_INCOMPLETE here, where UpdateAttributes answers
  // CKR_TEMPLATE_INCONSISTENT.
  EXPECT_EQ(cert.SetAttributeValue(missing.data(), missing.size()), CKR_TEMPLATE_INCOMPLETE);
}

TEST(Serialize, ExampleDataObjectGivesTheDocumentedBytes) {
  auto object = NewDataObject();
  TemplateBuilder entries;
  entries.Bool(CKA_TOKEN, true).Text(CKA_LABEL, "abc");
  ASSERT_EQ(object->UpdateAttributes(entries.data(), entries.size()), CKR_OK);
  ASSERT_EQ(object->SetHandle(5), CKR_OK);
  // The expected 34 bytes are 2 for the handle, 12 for the class, 11 for the label and 9 for
  // CKA_MODIFIABLE. CKA_TOKEN was set but has no entry in the record.
  EXPECT_EQ(Record(*object), kExampleRecord);
}

TEST(Serialize, SessionObjectsAndBadArgumentsGiveNoRecord) {
  auto object = NewDataObject();
  const unsigned char* record = nullptr;
  CK_ULONG length = 0;
  // A fresh object is a session object, so it is refused even with good arguments.
  EXPECT_FALSE(object->Serialize(&record, &length, 0));
  const CK_BBOOL yes = CK_TRUE;
  // With CKA_TOKEN set, the null pointers are the only reason left for the next two refusals, as
  // the last call confirms.
  ASSERT_EQ(object->SetAttribute(CKA_TOKEN, &yes, 1), CKR_OK);
  EXPECT_FALSE(object->Serialize(nullptr, &length, 0));
  EXPECT_FALSE(object->Serialize(&record, nullptr, 0));
  EXPECT_TRUE(object->Serialize(&record, &length, 0));
}

TEST(Serialize, AttributeCountLimit) {
  CP11ObjBase object(1);
  TemplateBuilder entries;
  entries.Bool(CKA_TOKEN, true);
  // CKA_TOKEN and 253 vendor attributes make 254, the largest count that is accepted.
  for (int i = 1; i < 254; ++i) entries.Text(kVendorA + i, "v");
  ASSERT_EQ(object.AddAttributes(entries.data(), entries.size()), CKR_OK);
  const unsigned char* record = nullptr;
  CK_ULONG length = 0;
  EXPECT_TRUE(object.Serialize(&record, &length, 0)) << "254 attributes";
  TemplateBuilder one;
  // The offset lies outside the range the loop used, so this is a 255th attribute and not a
  // refused duplicate.
  one.Text(kVendorA + 1000, "v");
  ASSERT_EQ(object.AddAttributes(one.data(), one.size()), CKR_OK);
  EXPECT_FALSE(object.Serialize(&record, &length, 0)) << "255 attributes";
}

TEST(Serialize, SizeLimitIsTheEstimate) {
  // Estimate: 2 + (8 + 1) for CKA_TOKEN + (8 + n) for the value.
  for (CK_ULONG n : {CK_ULONG(0xFFFF - 19), CK_ULONG(0x10000 - 19)}) {
    CP11ObjBase object(1);
    TemplateBuilder entries;
    entries.Bool(CKA_TOKEN, true).Bytes(kVendorA, Bytes(n, 0x5A));
    ASSERT_EQ(object.AddAttributes(entries.data(), entries.size()), CKR_OK);
    const unsigned char* record = nullptr;
    CK_ULONG length = 0;
    // The first n is 65516 and brings the estimate to 65535, which fits; the second is one larger
    // and brings it to 65536, which does not.
    const bool fits = 2 + 9 + 8 + n <= 0xFFFF;
    EXPECT_EQ(object.Serialize(&record, &length, 0), fits) << n;
    if (fits) {
      // The record is nine bytes shorter than the estimate, because CKA_TOKEN is counted but not
      // written. An object can therefore be refused although its record would still be below
      // 0xFFFF.
      EXPECT_EQ(length, 2 + 8 + n);
    }
  }
}

// The record has 32 bits for a type: a wider vendor type would be read back
// as another attribute, so such an object is not written.
TEST(Serialize, TypeWiderThanTheRecordIsRefused) {
  CP11ObjBase object(1);
  TemplateBuilder entries;
  // Cut to 32 bits, this type would become 0x80000000.
  entries.Bool(CKA_TOKEN, true).Text(0x180000000UL, "wide");
  ASSERT_EQ(object.AddAttributes(entries.data(), entries.size()), CKR_OK);
  const unsigned char* record = nullptr;
  CK_ULONG length = 0;
  EXPECT_FALSE(object.Serialize(&record, &length, 0));
}

TEST(Serialize, ULongsAreWrittenAsFourBytesWhateverTheirStoredWidth) {
  CP11ObjBase object(1);
  TemplateBuilder entries;
  // One number is stored in a single byte and one in eight; both must come out as four.
  entries.Bool(CKA_TOKEN, true).Bytes(CKA_CLASS, {0x03}).ULong(CKA_KEY_TYPE, 0x11223344);
  ASSERT_EQ(object.AddAttributes(entries.data(), entries.size()), CKR_OK);
  // The handle was never set and is written as 0. CKA_TOKEN is expected nowhere in the record.
  Bytes expected = {0x00, 0x00};
  AppendEntry(&expected, CKA_CLASS, {0x03, 0, 0, 0});
  AppendEntry(&expected, CKA_KEY_TYPE, {0x44, 0x33, 0x22, 0x11});
  EXPECT_EQ(Record(object), expected);
}

TEST(Deserialize, ExampleRecordGivesAPublicTokenObject) {
  auto object = NewDataObject();
  // The first argument says whether the record comes from the public side; true gives a public
  // object.
  ASSERT_EQ(object->Deserialize(true, kExampleRecord.data(), kExampleRecord.size()), CKR_OK);
  EXPECT_TRUE(object->IsTokenObject());
  EXPECT_FALSE(object->IsPrivate());
  EXPECT_EQ(object->GetHandle(), 5u);
  // Neither attribute has an entry in the example record, so loading itself must set both values.
  EXPECT_EQ(ValueOf(*object, CKA_TOKEN), Bytes({1}));
  EXPECT_EQ(ValueOf(*object, CKA_PRIVATE), Bytes({0}));
  EXPECT_EQ(ValueOf(*object, CKA_CLASS), Bytes({0, 0, 0, 0}));
  EXPECT_EQ(ValueOf(*object, CKA_LABEL), Bytes({'a', 'b', 'c'}));
  EXPECT_EQ(ValueOf(*object, CKA_MODIFIABLE), Bytes({1}));
}

TEST(Deserialize, RoundTripKeepsEveryAttribute) {
  auto original = NewDataObject();
  TemplateBuilder entries;
  entries.Bool(CKA_TOKEN, true)
      .Bool(CKA_PRIVATE, true)
      .Text(CKA_LABEL, "label")
      .Bool(CKA_MODIFIABLE, false)
      .Text(CKA_APPLICATION, "app")
      .Bytes(CKA_VALUE, Bytes(300, 0x9C))
      .Bytes(CKA_OBJECT_ID, {0x06, 0x03, 0x2A, 0x03, 0x04})
      .Text(CKA_CONTAINER_NAME, "vendor");
  ASSERT_EQ(original->UpdateAttributes(entries.data(), entries.size()), CKR_OK);
  // A handle with its high bit set, so a signed 16-bit read on the way back would show.
  ASSERT_EQ(original->SetHandle(0x8003), CKR_OK);
  const Bytes record = Record(*original);
  ASSERT_FALSE(record.empty());

  auto loaded = NewDataObject();
  // The record is loaded as a private one; the caller supplies that fact, as the record does not
  // carry it.
  ASSERT_EQ(loaded->Deserialize(false, record.data(), record.size()), CKR_OK);
  EXPECT_EQ(loaded->GetHandle(), 0x8003u);
  EXPECT_TRUE(loaded->IsPrivate());
  EXPECT_TRUE(loaded->IsTokenObject());
  for (CK_ATTRIBUTE_TYPE type : {CKA_LABEL, CKA_MODIFIABLE, CKA_APPLICATION, CKA_VALUE,
                                 CKA_OBJECT_ID, CKA_CONTAINER_NAME, CKA_TOKEN, CKA_PRIVATE}) {
    EXPECT_EQ(ValueOf(*loaded, type), ValueOf(*original, type)) << std::hex << type;
  }
  // The class is compared as a number, since the loaded object holds it in four bytes whatever
  // width the original has. The different starting values keep two untouched variables from
  // looking equal.
  CK_ULONG before = 1, after = 2;
  ASSERT_TRUE(original->GetAttribute(CKA_CLASS)->GetULong(&before));
  ASSERT_TRUE(loaded->GetAttribute(CKA_CLASS)->GetULong(&after));
  EXPECT_EQ(before, after);
  EXPECT_EQ(loaded->GetAttribute(CKA_CLASS)->GetLength(), 4u);
  // Written again, the loaded object gives the same record.
  EXPECT_EQ(Record(*loaded), record);
}

// Another writer's record may hold an empty entry; the module writes none,
// so the object it reads must come out the same when stored and read again.
TEST(Deserialize, AnEmptyEntryLeavesTheDefaultAsAMissingOneDoes) {
  Bytes record = {0x09, 0x00};
  AppendEntry(&record, CKA_CLASS, {0, 0, 0, 0});
  AppendEntry(&record, CKA_LABEL, {'x'});
  // The entry has a header and no value, so the default of 1 must survive it.
  AppendEntry(&record, CKA_MODIFIABLE, {});
  auto object = NewDataObject();
  ASSERT_EQ(object->Deserialize(true, record.data(), record.size()), CKR_OK);
  EXPECT_EQ(ValueOf(*object, CKA_MODIFIABLE), Bytes({1}));
  const Bytes stored = Record(*object);
  auto again = NewDataObject();
  ASSERT_EQ(again->Deserialize(true, stored.data(), stored.size()), CKR_OK);
  // The comparison is with the first stored record and not with the input, whose empty entry is
  // not written back.
  EXPECT_EQ(Record(*again), stored);
  EXPECT_EQ(ValueOf(*again, CKA_MODIFIABLE), Bytes({1}));
}

// The store makes the object by the record's first class entry; no entry
// may make it claim another class than the kind it was made as.
TEST(Deserialize, AClassEntryOtherThanTheObjectsOwnIsRefused) {
  // The rows cover both orders of a right and a wrong class, so neither the first nor the last
  // entry may decide alone. A repeated right class, an empty one and none at all are accepted.
  const Bytes data = {0, 0, 0, 0};  // CKO_DATA
  const Bytes publicKey = {2, 0, 0, 0};
  const struct {
    const char* what;
    std::vector<Bytes> classes;
    CK_RV expected;
  } cases[] = {
      {"another class", {publicKey}, CKR_DEVICE_ERROR},
      {"its own, then another", {data, publicKey}, CKR_DEVICE_ERROR},
      {"another, then its own", {publicKey, data}, CKR_DEVICE_ERROR},
      {"its own twice", {data, data}, CKR_OK},
      {"an empty one and its own", {Bytes{}, data}, CKR_OK},
      {"none", {}, CKR_OK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes record = {0x09, 0x00};
    for (const Bytes& value : c.classes) AppendEntry(&record, CKA_CLASS, value);
    AppendEntry(&record, CKA_LABEL, {'x'});
    auto object = NewDataObject();
    EXPECT_EQ(object->Deserialize(true, record.data(), record.size()), c.expected);
    // Holds for refused and accepted rows alike: the class the object was made with is still
    // there.
    EXPECT_TRUE(object->HasULongValue(CKA_CLASS, CKO_DATA));
  }
}

TEST(Deserialize, HandleFFFFIsRefused) {
  Bytes record = kExampleRecord;
  // The first two bytes are the handle. The rest of the record is good, so the refusal rests on
  // the value 0xFFFF.
  record[0] = 0xFF;
  record[1] = 0xFF;
  auto object = NewDataObject();
  EXPECT_EQ(object->Deserialize(true, record.data(), record.size()), CKR_ARGUMENTS_BAD);
}

TEST(Deserialize, ObjectWithoutTokenOrPrivateIsRefused) {
  CP11ObjBase object(1);
  TemplateBuilder entries;
  // The label is there so that the object is not empty; what it lacks is a CKA_TOKEN and a
  // CKA_PRIVATE to fill.
  entries.Text(CKA_LABEL, "");
  ASSERT_EQ(object.AddAttributes(entries.data(), entries.size()), CKR_OK);
  EXPECT_EQ(object.Deserialize(true, kExampleRecord.data(), kExampleRecord.size()),
            CKR_TEMPLATE_INCOMPLETE);
  EXPECT_EQ(object.Deserialize(true, nullptr, 4), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(object.Deserialize(true, kExampleRecord.data(), 0), CKR_ARGUMENTS_BAD);
}

// The file decides whether an object is private; entries in the record
// cannot make a private object public or a token object a session one.
TEST(Deserialize, RecordCannotOverrideTokenAndPrivate) {
  Bytes record = {0x07, 0x00};
  // Both entries contradict what loading from the private side implies, and neither may win.
  AppendEntry(&record, CKA_TOKEN, {0});
  AppendEntry(&record, CKA_PRIVATE, {0});
  AppendEntry(&record, CKA_LABEL, {'p'});
  auto object = NewDataObject();
  ASSERT_EQ(object->Deserialize(false, record.data(), record.size()), CKR_OK);
  EXPECT_TRUE(object->IsPrivate());
  EXPECT_TRUE(object->IsTokenObject());
  EXPECT_EQ(ValueOf(*object, CKA_PRIVATE), Bytes({1}));
}

TEST(Deserialize, UnknownTypesAreAddedAndWideULongsKeptAsFourBytes) {
  Bytes record = {0x09, 0x00};
  // Eight bytes are an accepted width for a number in a record, but the value is stored in four.
  // ImportTlv, tested further down, keeps all eight.
  AppendEntry(&record, CKA_CLASS, {0, 0, 0, 0, 0, 0, 0, 0});
  AppendEntry(&record, static_cast<uint32_t>(kVendorA), {'z'});
  auto object = NewDataObject();
  ASSERT_EQ(object->Deserialize(true, record.data(), record.size()), CKR_OK);
  // Deserialize adds a type the object did not have, where UpdateAttributes and ImportTlv refuse a
  // CKA_MODULUS.
  EXPECT_EQ(ValueOf(*object, kVendorA), Bytes({'z'}));
  EXPECT_EQ(ValueOf(*object, CKA_CLASS), Bytes({0, 0, 0, 0}));
}

struct DamagedRecord {
  const char* name;
  Bytes record;
  bool entriesRunPastTheEnd;  // else only a CK_ULONG is of a length no writer gives
};
// Names the case in test listings instead of dumping its bytes.
void PrintTo(const DamagedRecord& c, std::ostream* os) { *os << c.name; }

// Builds well-formed entries and then drops cut bytes from the end, so the damage sits in the last
// entry and the ones before it stay good.
Bytes WithEntries(std::initializer_list<std::pair<uint32_t, Bytes>> entries, size_t cut = 0) {
  Bytes record = {0x05, 0x00};
  for (const auto& entry : entries) AppendEntry(&record, entry.first, entry.second);
  record.resize(record.size() - cut);
  return record;
}

// Writes a header whose length need not agree with the bytes that follow, low byte first: a length
// of 10 becomes 0A 00 00 00.
Bytes WithHeader(uint32_t type, uint32_t length, const Bytes& tail) {
  Bytes record = {0x05, 0x00};
  for (int i = 0; i < 4; ++i) record.push_back(static_cast<unsigned char>(type >> (8 * i)));
  for (int i = 0; i < 4; ++i) record.push_back(static_cast<unsigned char>(length >> (8 * i)));
  record.insert(record.end(), tail.begin(), tail.end());
  return record;
}

// In the wrapping row the value starts at offset 10, and 10 + 0xFFFFFFF8 is 2 in 32 bits, so an
// end offset computed that way would seem to lie inside the record. The cut rows end two bytes
// into a four-byte value and seven bytes into an eight-byte header. The last row has a sound
// layout, but its class is neither four nor eight bytes long.
const DamagedRecord kDamagedRecords[] = {
    {"OneByte", {0x05}, true},
    {"HeaderCutAfterThreeBytes", {0x05, 0x00, 0x03, 0x00, 0x00}, true},
    {"HeaderCutAfterSevenBytes", {0x05, 0x00, 0x03, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00}, true},
    {"ValueRunsPastTheEnd", WithHeader(CKA_LABEL, 10, {'a', 'b', 'c'}), true},
    {"ValueLengthAllOnes", WithHeader(CKA_LABEL, 0xFFFFFFFFu, {'a', 'b', 'c'}), true},
    {"ValueLengthWrapsTheOffset", WithHeader(CKA_LABEL, 0xFFFFFFF8u, Bytes(16, 'a')), true},
    {"GoodEntryThenCutEntry", WithEntries({{CKA_LABEL, {'g', 'o', 'o', 'd'}}, {CKA_VALUE, {1, 2, 3, 4}}}, 2), true},
    {"GoodEntryThenStrayBytes", WithEntries({{CKA_LABEL, {'g', 'o', 'o', 'd'}}, {CKA_VALUE, {}}}, 1), true},
    {"ClassOfTwoBytes", WithEntries({{CKA_LABEL, {'g'}}, {CKA_CLASS, {0, 0}}}), false},
};

class DamagedRecordTest : public ::testing::TestWithParam<DamagedRecord> {};

// Each record sits in a heap buffer of exactly its size, so a read past it
// is caught by AddressSanitizer.
TEST_P(DamagedRecordTest, IsRefusedWithoutChangingTheObject) {
  const Bytes& bytes = GetParam().record;
  std::unique_ptr<unsigned char[]> exact(new unsigned char[bytes.size()]);
  memcpy(exact.get(), bytes.data(), bytes.size());

  auto object = NewDataObject();
  EXPECT_EQ(object->Deserialize(true, exact.get(), bytes.size()), CKR_DEVICE_ERROR);
  // The records of two or more bytes carry handle 5, so a 0 here shows that not even the handle
  // was taken over.
  EXPECT_EQ(object->GetHandle(), 0u);
  EXPECT_FALSE(object->IsTokenObject());
  // Some rows hold a good label before the damage. It must not arrive, so the whole record has to
  // be checked before any entry is applied.
  EXPECT_EQ(ValueOf(*object, CKA_LABEL), Bytes());

  // Filled with nonzero values so that the clearing of the result can be seen.
  CK_ATTRIBUTE found = {1, nullptr, 1};
  EXPECT_FALSE(LocateRecordAttribute(exact.get(), bytes.size(), CKA_VALUE, &found));
  // The one-byte record is too short for a handle, and what happens to the result then is left
  // open.
  if (bytes.size() >= 2) {
    EXPECT_EQ(found.type, 0u);
    EXPECT_EQ(found.pValue, nullptr);
    EXPECT_EQ(found.ulValueLen, 0u);
  }

  // ImportTlv takes entries without a handle, hence the offset of 2. It reports CKR_ARGUMENTS_BAD
  // where Deserialize reports CKR_DEVICE_ERROR. The row with the short class is left out, as its
  // entries end where the record does.
  if (GetParam().entriesRunPastTheEnd && bytes.size() > 2) {
    EXPECT_EQ(object->ImportTlv(exact.get() + 2, bytes.size() - 2), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(ValueOf(*object, CKA_LABEL), Bytes());
  }
}

INSTANTIATE_TEST_SUITE_P(Table, DamagedRecordTest, ::testing::ValuesIn(kDamagedRecords),
                         [](const ::testing::TestParamInfo<DamagedRecord>& info) {
                           return std::string(info.param.name);
                         });

TEST(RecordReaders, HandleAndAttributeWithoutBuildingAnObject) {
  CK_ULONG handle = 0;
  EXPECT_TRUE(ReadRecordHandle(kExampleRecord.data(), kExampleRecord.size(), &handle));
  EXPECT_EQ(handle, 5u);
  // One byte is too short for a handle; 34 in the next calls is the full length of the example
  // record.
  EXPECT_FALSE(ReadRecordHandle(kExampleRecord.data(), 1, &handle));
  EXPECT_FALSE(ReadRecordHandle(nullptr, 34, &handle));
  EXPECT_FALSE(ReadRecordHandle(kExampleRecord.data(), 34, nullptr));

  CK_ATTRIBUTE found = {};
  ASSERT_TRUE(LocateRecordAttribute(kExampleRecord.data(), kExampleRecord.size(), CKA_LABEL, &found));
  EXPECT_EQ(found.type, CKA_LABEL);
  // The result points into the record and is no copy, so it lasts as long as the record does.
  // Offset 22 is 2 for the handle, 12 for the class entry and 8 for the label's header.
  EXPECT_EQ(found.pValue, kExampleRecord.data() + 22);
  EXPECT_EQ(found.ulValueLen, 3u);
  ASSERT_TRUE(LocateRecordAttribute(kExampleRecord.data(), kExampleRecord.size(), CKA_CLASS, &found));
  EXPECT_EQ(found.ulValueLen, 4u);
  // The result still holds the class from the call before, and a miss must clear it.
  EXPECT_FALSE(LocateRecordAttribute(kExampleRecord.data(), kExampleRecord.size(), CKA_KEY_TYPE, &found));
  EXPECT_EQ(found.pValue, nullptr);
  EXPECT_FALSE(LocateRecordAttribute(kExampleRecord.data(), 1, CKA_LABEL, &found));
}

TEST(ImportTlv, FillsExistingAttributesOnly) {
  auto object = NewDataObject();
  // The list starts directly with an entry, without the two handle bytes of a record.
  Bytes list;
  AppendEntry(&list, CKA_LABEL, {'t', 'l', 'v'});
  AppendEntry(&list, CKA_CLASS, {0, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(object->ImportTlv(list.data(), list.size()), CKR_OK);
  EXPECT_EQ(ValueOf(*object, CKA_LABEL), Bytes({'t', 'l', 'v'}));
  EXPECT_EQ(object->GetAttribute(CKA_CLASS)->GetLength(), 8u);
  // The object began as a session object; importing makes it a public token object.
  EXPECT_TRUE(object->IsTokenObject());
  EXPECT_FALSE(object->IsPrivate());

  AppendEntry(&list, CKA_MODULUS, {1});
  EXPECT_EQ(object->ImportTlv(list.data(), list.size()), CKR_TEMPLATE_INCONSISTENT);
  EXPECT_EQ(object->ImportTlv(nullptr, 3), CKR_ARGUMENTS_BAD);
  CP11ObjBase bare(1);
  TemplateBuilder label;
  label.Text(CKA_LABEL, "");
  ASSERT_EQ(bare.AddAttributes(label.data(), label.size()), CKR_OK);
  // The first 11 bytes are the label entry alone, 8 of header and 3 of value. The label exists
  // here, so the refusal comes from the missing CKA_TOKEN and CKA_PRIVATE.
  EXPECT_EQ(bare.ImportTlv(list.data(), 11), CKR_TEMPLATE_INCOMPLETE);
}

TEST(TemplateHelpers, FindTemplateValueTakesTheFirstEntry) {
  TemplateBuilder entries;
  entries.Text(CKA_LABEL, "first").Bool(CKA_TOKEN, true).Text(CKA_LABEL, "second");
  CK_ATTRIBUTE out = {};
  ASSERT_TRUE(FindTemplateValue(entries.data(), entries.size(), CKA_LABEL, &out));
  // Equal pointers show that the result refers to the first entry's own value and was not copied.
  EXPECT_EQ(out.pValue, entries.data()[0].pValue);
  EXPECT_EQ(out.ulValueLen, 5u);
  EXPECT_FALSE(FindTemplateValue(entries.data(), entries.size(), CKA_ID, &out));
  EXPECT_FALSE(FindTemplateValue(entries.data(), 0, CKA_LABEL, &out));
  EXPECT_FALSE(FindTemplateValue(nullptr, 3, CKA_LABEL, &out));
  EXPECT_FALSE(FindTemplateValue(entries.data(), entries.size(), CKA_LABEL, nullptr));
}

TEST(ObjectBase, HandleRules) {
  CP11ObjBase empty(1);
  // A handle needs an object that already has attributes.
  EXPECT_EQ(empty.SetHandle(3), CKR_GENERAL_ERROR);
  auto object = NewDataObject();
  EXPECT_EQ(object->SetHandle(0x60000001), CKR_OK) << "session objects take any handle";
  const CK_BBOOL yes = CK_TRUE;
  ASSERT_EQ(object->SetAttribute(CKA_TOKEN, &yes, 1), CKR_OK);
  // The largest handle a token object may take, since a record has 16 bits for it and 0xFFFF is
  // refused. The last check shows that the refused value did not replace this one.
  EXPECT_EQ(object->SetHandle(0xFFFE), CKR_OK);
  EXPECT_EQ(object->SetHandle(0xFFFF), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(object->GetHandle(), 0xFFFEu);
}

// Numbers may be four or eight bytes long and booleans exactly one, while a label may have any
// length. The entries carry a null pValue, so the length is judged without a value.
TEST(ObjectBase, CheckAttributeLength) {
  struct Row {
    CK_ATTRIBUTE_TYPE type;
    CK_ULONG length;
    bool ok;
  } rows[] = {{CKA_CLASS, 8, true},  {CKA_CLASS, 4, true},          {CKA_CLASS, 1, false},
              {CKA_CERTIFICATE_TYPE, 16, false}, {CKA_TOKEN, 1, true}, {CKA_PRIVATE, 2, false},
              {CKA_TRUSTED, 0, false}, {CKA_MODIFIABLE, 1, true},   {CKA_LABEL, 77, true}};
  for (const Row& row : rows) {
    CK_ATTRIBUTE entry = {row.type, nullptr, row.length};
    EXPECT_EQ(CP11ObjBase::CheckAttributeLength(&entry), row.ok) << std::hex << row.type;
  }
  EXPECT_FALSE(CP11ObjBase::CheckAttributeLength(nullptr));
}

TEST(ObjectBase, StoreLocationIsOwnedAndClearedWithTheAttributes) {
  auto object = NewDataObject();
  EXPECT_EQ(object->GetPath(), nullptr);
  // The object takes ownership of the location, so the test does not delete it.
  CBuddyPath* first = new CBuddyPath(10, 34);
  object->SetPath(first);
  // Releasing the old location before storing the new one would leave a dangling pointer here, as
  // both are the same.
  object->SetPath(first);  // the same location again changes nothing
  EXPECT_EQ(object->GetPath(), first);
  object->SetPath(new CBuddyPath(44, 34));  // the first is released, not leaked
  EXPECT_EQ(object->GetPath()->GetOffset(), 44u);
  TemplateBuilder search;
  search.Text(CKA_LABEL, "x");
  // Replacing the attributes also drops the location, since the object no longer describes what is
  // stored there. The name at the end belongs to the kind of object and stays.
  EXPECT_EQ(object->SetAttributes(search.data(), search.size()), CKR_OK);
  EXPECT_EQ(object->GetPath(), nullptr);
  EXPECT_EQ(object->GetAttribute(CKA_CLASS), nullptr);
  EXPECT_EQ(object->GetName(), "Data Object");
}

}  // namespace
