// Recognising SignData documents and building the texts of transaction
// documents, whatever bytes an application hands over for signing.
#include "sign_data.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "test_device.h"

namespace {

// The size goes along with the pointer, so a zero byte inside the text does not cut it short.
bool IsSignData(const std::string& text) {
  return IsSignDataDocument(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

// The root counts as a level too: a depth of 2 gives <SignData><a><a></a></a></SignData>, three
// elements deep.
std::string Nested(const std::string& root, int depth) {
  std::string text = "<" + root + ">";
  for (int i = 0; i < depth; ++i) text += "<a>";
  for (int i = 0; i < depth; ++i) text += "</a>";
  return text + "</" + root + ">";
}

TEST(SignDataDocumentTest, OnlyWellFormedDocumentsWithTheExactRootAreRecognised) {
  struct Case {
    const char* name;
    std::string text;
    bool recognised;
  };
  // The zero-byte case needs its explicit length of 20 (11 + 1 + 8), as a plain literal would end
  // at the zero and leave a valid document. The last two cases nest 201 and 301 levels with the
  // root, so the accepted depth must end somewhere between them.
  const Case cases[] = {
      {"not XML", "plain message bytes", false},
      {"root in other letter case", "<signdata/>", false},
      {"other root", "<Transfer><Fields/></Transfer>", false},
      {"empty root", "<SignData/>", true},
      {"declaration first", "<?xml version=\"1.0\" encoding=\"UTF-8\"?><SignData><x/></SignData>",
       true},
      {"not closed", "<SignData><Fields>", false},
      {"zero byte inside", std::string("<SignData/>\0<Other/>", 20), false},
      {"moderate nesting", Nested("SignData", 200), true},
      {"more elements than the parser may nest", Nested("SignData", 300), false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.recognised, IsSignData(c.text)) << c.name;
  // A null pointer with a length and a valid text with length 0 are each refused.
  EXPECT_FALSE(IsSignDataDocument(nullptr, 5));
  EXPECT_FALSE(IsSignDataDocument(reinterpret_cast<const unsigned char*>("<SignData/>"), 0));
}

// The XML library steps over a UTF-8 sequence by its lead byte; data that
// end inside one once sent it past the end of the text it was given (a
// fuzzer's input, seen under AddressSanitizer).
TEST(SignDataDocumentTest, DataEndingInsideAUtf8SequenceAreRefused) {
  // Each text ends in a sequence whose lead byte promises more than follows: 0xe0 announces three
  // bytes and stands alone, 0xf0 0x9f is two bytes of four.
  const std::string cases[] = {
      "<T><D><M>,k/D,k/D>}\xca",
      "<SignData>\xe0",
      "<SignData>\xf0\x9f",
      "<SignData><F name=\"\xf4",
      "<SignData><\xe6\x97",
  };
  for (const std::string& text : cases) {
    // Each in a buffer of its own length, so a read behind it is a read
    // outside the caller's bytes.
    std::unique_ptr<unsigned char[]> exact(new unsigned char[text.size()]);
    // No terminating zero is copied, so nothing behind the last byte can stop a reader that runs
    // on.
    memcpy(exact.get(), text.data(), text.size());
    EXPECT_FALSE(IsSignDataDocument(exact.get(), text.size())) << text;
    std::string display;
    EXPECT_FALSE(SignDataDisplayText(exact.get(), text.size(), &display)) << text;
    std::string lines;
    EXPECT_FALSE(AppendTransactionLines(exact.get(), text.size(), &lines)) << text;
  }
}

TEST(SignDataDocumentTest, DeeplyNestedDataAreRefusedWithoutDescending) {
  // A parser that descended once per level would run out of stack here.
  std::string text = "<SignData>";
  // Makes 600,000 bytes of open tags. Running out of stack would end the whole test process, so
  // returning at all is part of what is checked.
  for (int i = 0; i < 200000; ++i) text += "<a>";
  EXPECT_FALSE(IsSignData(text));
}

// Inside Fields, a named F gives its name and text joined, then a line feed: Amount100.00.
// Elements elsewhere give only their name and CR LF, so Tail adds Amount without its 100.00. The F
// holding CDATA and those with an empty or absent name add nothing.
TEST(SignDataDocumentTest, DisplayTextNamesFieldsWithTheirValues) {
  const std::string document =
      "<?xml version=\"1.0\"?><SignData>"
      "<Title name=\"Transfer\"><Sub name=\"Outgoing\"/></Title>"
      "<Fields><F name=\"Amount\">100.00</F><F name=\"Payee\">Jo</F>"
      "<F name=\"Hidden\"><![CDATA[x]]></F><F name=\"\">unnamed</F><F>no name</F></Fields>"
      "<Tail name=\"Amount\">100.00</Tail></SignData>";
  // The old content must vanish on success, which shows that the result replaces the string rather
  // than being appended.
  std::string text = "left as it was";
  ASSERT_TRUE(SignDataDisplayText(reinterpret_cast<const unsigned char*>(document.data()),
                                  document.size(), &text));
  EXPECT_EQ("Transfer\r\nOutgoing\r\nAmount100.00\nPayeeJo\nAmount\r\n", text);

  const std::string other = "<T/>";
  // A refused document must leave the caller's string alone, so the text from the first call is
  // expected again.
  EXPECT_FALSE(SignDataDisplayText(reinterpret_cast<const unsigned char*>(other.data()),
                                   other.size(), &text));
  EXPECT_EQ("Transfer\r\nOutgoing\r\nAmount100.00\nPayeeJo\nAmount\r\n", text);
}

// Both calls write to the same string, so an addition by either the text node or the null pointer
// would show at the end.
TEST(SignDataDocumentTest, WalkingANodeThatIsNoElementAddsNothing) {
  XmlNode text;
  text.kind = XmlNode::Kind::kText;
  text.value = "loose";
  std::string out;
  WalkSignDataFields(&text, true, &out);
  WalkSignDataFields(nullptr, true, &out);
  EXPECT_EQ("", out);
}

// Parses through the device's general entry point with the type fixed to transaction text; the
// tests then read the lines back from the same device.
class TransactionTextTest : public ::testing::Test {
 protected:
  bool Parse(const std::string& text) {
    return device_.ParseDocument(kDocumentTransactionText,
                                 reinterpret_cast<const unsigned char*>(text.data()), text.size());
  }
  CTestDevice device_{nullptr, "00000001"};
};

// Only M elements under D count, and of their children only k and v, joined without a separator:
// Payee: and Jo become one line. Text before the first tag and after the closing root is ignored,
// even with a stray < in it.
TEST_F(TransactionTextTest, OneLinePerMessageElement) {
  ASSERT_TRUE(Parse("junk before <T><D><M><k>Payee:</k><v>Jo</v><x>skipped</x></M>"
                    "<M><k>Amount:</k><v>5</v></M></D><E><M><k>not in D</k></M></E></T>"
                    " trailing bytes < that would not parse"));
  EXPECT_EQ("Payee:Jo\nAmount:5\n", device_.TransactionText());
}

// A failed parse also clears the lines of the one before: the a from the good document must be
// gone after the first malformed text.
TEST_F(TransactionTextTest, MalformedTextLeavesNoLines) {
  ASSERT_TRUE(Parse("<T><D><M><k>a</k></M></D></T>"));
  ASSERT_EQ("a\n", device_.TransactionText());
  const char* malformed[] = {"no tag at all", "<T><D></D>", "<T><D></T", "<X></T>",
                             "<T><D><M></D></T>"};
  for (const char* text : malformed) {
    EXPECT_FALSE(Parse(text)) << text;
    EXPECT_EQ("", device_.TransactionText()) << text;
  }
  // Nothing to look at leaves the text as it was.
  ASSERT_TRUE(Parse("<T><D><M><v>b</v></M></D></T>"));
  // A null pointer is refused before the stored lines are cleared, unlike malformed text, so b is
  // still there. That line also shows that an M with v alone is enough, as k alone was above.
  EXPECT_FALSE(device_.ParseTransactionText(nullptr, 4));
  EXPECT_EQ("b\n", device_.TransactionText());
}

// The bytes are the same in all three calls, so the type passed in decides the outcome; it is not
// worked out from the content.
TEST_F(TransactionTextTest, OnlyTheTwoKnownTypesAreParsed) {
  const std::string document = "<SignData/>";
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(document.data());
  EXPECT_TRUE(device_.ParseDocument(kDocumentSignData, bytes, document.size()));
  EXPECT_FALSE(device_.ParseDocument(kDocumentTransactionText, bytes, document.size()));
  EXPECT_FALSE(device_.ParseDocument(3, bytes, document.size()));
}

}  // namespace
