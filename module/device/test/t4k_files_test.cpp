// File commands against a scripted token: the pieces each range goes in,
// the header's serial field, and what a failing or short answer does.
#include <gtest/gtest.h>

#include <cstring>

#include "scripted_device.h"

namespace {

using Headers = std::vector<std::string>;

// Answers each read with the file's bytes at the offset and length it
// names; the serial command with 16 bytes of 'x' and then the serial.
void AnswerReads(CScriptedDevice& device, const Bytes& file, const std::vector<size_t>& lengths,
                 size_t offset, bool serial, const Bytes& serialText) {
  // Answers are queued in the order the commands will ask for them, and offset moves on by each
  // length. The lengths together must stay within the file, as the iterators are not checked.
  for (size_t length : lengths) {
    device.Answer(0x9000, Bytes(file.begin() + static_cast<long>(offset),
                                file.begin() + static_cast<long>(offset + length)));
    offset += length;
  }
  if (serial) {
    // The 'x' bytes stand for the half of the 32-byte answer that must not reach the output; if
    // the wrong half were copied, the comparison would show them.
    Bytes answer(16, 'x');
    answer.insert(answer.end(), serialText.begin(), serialText.end());
    device.Answer(0x9000, answer);
  }
}

// Sixteen different characters, one for each file byte from 58 to 73, so a shifted copy is
// noticed.
const Bytes kSerialText = {'0', '1', '2', '3', '4', '5', '6', '7',
                           '8', '9', 'A', 'B', 'C', 'D', 'E', 'F'};

// The pieces are the answer lengths to script and must add up to length. The serial flag says
// whether the extra serial command is expected after them.
struct ReadCase {
  const char* name;
  uint16_t fileId;
  CK_ULONG offset;
  CK_ULONG length;
  Headers headers;
  std::vector<size_t> pieces;
  bool serial;
};

// The test framework finds this function by its signature and prints the case name instead of the
// raw bytes of the struct.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class ReadBinaryPieces : public ::testing::TestWithParam<ReadCase> {};

// A piece has at most 232 bytes, and two status bytes follow the data in an answer. A rest of 62
// would make 62 + 2 = 64, so it is split into 24 and 38, giving answers of 26 and 40 bytes. Rests
// of 126 and 190 are split the same way, with 24 bytes first.
TEST_P(ReadBinaryPieces, GoInPiecesWhoseAnswersAreNeverAMultipleOf64) {
  const ReadCase& c = GetParam();
  CScriptedDevice device;
  Bytes file = Pattern(1000, 0x11);
  AnswerReads(device, file, c.pieces, c.offset, c.serial, kSerialText);
  Bytes out(c.length + 8, 0xEE);  // 8 guard bytes
  ASSERT_EQ(CKR_OK, device.ReadBinary(c.fileId, out.data(), c.offset, c.length));
  EXPECT_EQ(c.headers, device.Headers());
  for (const auto& sent : device.sent) {
    // The room is exactly what the output has left for the piece.
    if (sent.command.INS == 0xB0) {
      EXPECT_EQ(sent.command.Le, sent.room);
    }
    EXPECT_EQ(0u, sent.mode);
    EXPECT_EQ(100000u, sent.timeoutMs);
  }
  Bytes expected(file.begin() + static_cast<long>(c.offset),
                 file.begin() + static_cast<long>(c.offset + c.length));
  if (c.serial) {
    // The token's serial lands on the file's bytes 58 to 73 that the read covers.
    for (CK_ULONG at = std::max<CK_ULONG>(c.offset, 58); at < std::min<CK_ULONG>(c.offset + c.length, 74); ++at)
      expected[at - c.offset] = kSerialText[at - 58];
  }
  EXPECT_EQ(expected, Bytes(out.begin(), out.begin() + static_cast<long>(c.length)));
  // The guard bytes show that neither the pieces nor the serial were written past the requested
  // length.
  EXPECT_EQ(Bytes(8, 0xEE), Bytes(out.begin() + static_cast<long>(c.length), out.end()));
}

// P1 and P2 hold the file offset, so after 100 + 232 the next piece starts at 332 = 014C. Covering
// bytes 58 to 73 of A001 is not enough for the serial command: reads of 232 and 464 bytes, whole
// numbers of full pieces, end without it, while those of 474 and 20 bytes send it. A read of 5
// bytes stops short of the field.
INSTANTIATE_TEST_SUITE_P(
    Table, ReadBinaryPieces,
    ::testing::Values(
        ReadCase{"WholeHeader", 0xA001, 0, 474,
                 {"80B00000 Lc0 Le232", "80B000E8 Lc0 Le232", "80B001D0 Lc0 Le10",
                  "80FC0200 Lc0 Le32"},
                 {232, 232, 10}, true},
        ReadCase{"Rest62", 0xA002, 0, 62, {"80B00000 Lc0 Le24", "80B00018 Lc0 Le38"}, {24, 38}, false},
        ReadCase{"Rest126", 0xA002, 0, 126, {"80B00000 Lc0 Le24", "80B00018 Lc0 Le102"}, {24, 102},
                 false},
        ReadCase{"Rest190AfterAPiece", 0xA003, 100, 422,
                 {"80B00064 Lc0 Le232", "80B0014C Lc0 Le24", "80B00164 Lc0 Le166"},
                 {232, 24, 166}, false},
        ReadCase{"HeaderOfOnePiece", 0xA001, 0, 232, {"80B00000 Lc0 Le232"}, {232}, false},
        ReadCase{"HeaderOfTwoPieces", 0xA001, 0, 464, {"80B00000 Lc0 Le232", "80B000E8 Lc0 Le232"},
                 {232, 232}, false},
        ReadCase{"HeaderPartOfTheSerial", 0xA001, 50, 20, {"80B00032 Lc0 Le20", "80FC0200 Lc0 Le32"},
                 {20}, true},
        ReadCase{"HeaderStartOnly", 0xA001, 0, 5, {"80B00000 Lc0 Le5"}, {5}, false}),
    [](const ::testing::TestParamInfo<ReadCase>& info) { return info.param.name; });

// The first piece succeeds and the second fails, so exactly two commands show that the remaining
// bytes are not asked for.
TEST(ReadBinaryTest, FailingPiecesStopTheRead) {
  struct Case {
    const char* name;
    uint16_t sw;
    size_t secondPieceLength;
    CK_RV rv;
  };
  // With 0x6F87 the full 232 bytes arrive and are still no success, as the status decides first.
  // With 0x9000 a single missing byte, 231 of 232, is already an error.
  const Case cases[] = {
      {"token gave up waiting", 0x6F87, 232, CKR_VO_CONFIRM_TIMEOUT},
      {"out of the file", 0x6B00, 0, CKR_DEVICE_ERROR},
      {"answer too short", 0x9000, 231, CKR_DEVICE_ERROR},
      {"transport failed", 0xFFFF, 0, CKR_DEVICE_ERROR},
  };
  for (const Case& c : cases) {
    CScriptedDevice device;
    Bytes file = Pattern(700, 0x21);
    device.Answer(0x9000, Bytes(file.begin(), file.begin() + 232));
    device.Answer(c.sw, Bytes(file.begin() + 232, file.begin() + 232 + static_cast<long>(c.secondPieceLength)));
    Bytes out(700, 0);
    EXPECT_EQ(c.rv, device.ReadBinary(0xA002, out.data(), 0, 700)) << c.name;
    EXPECT_EQ(2u, device.sent.size()) << c.name;
    // What was read stays in the output.
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 232), Bytes(out.begin(), out.begin() + 232))
        << c.name;
  }
}

// The serial is fetched after the file's pieces, so a failure at that point turns a complete read
// into an error although the output is already filled.
TEST(ReadBinaryTest, SerialCommandFailuresAreResultsNotStatusWords) {
  struct Case {
    const char* name;
    uint16_t sw;
    Bytes answer;
    CK_RV rv;
  };
  Bytes shortSerial(16, 'S');
  const Case cases[] = {
      {"file not found", 0x6A82, {}, CKR_DEVICE_ERROR},
      {"token gave up waiting", 0x6F87, {}, CKR_VO_CONFIRM_TIMEOUT},
      {"answer of 16 bytes", 0x9000, shortSerial, CKR_DEVICE_ERROR},
  };
  for (const Case& c : cases) {
    CScriptedDevice device;
    Bytes file = Pattern(474, 0x31);
    // The serial answer is not scripted here, because each case supplies its own on the next line.
    AnswerReads(device, file, {232, 232, 10}, 0, false, {});
    device.Answer(c.sw, c.answer);
    Bytes out(474, 0);
    EXPECT_EQ(c.rv, device.ReadBinary(0xA001, out.data(), 0, 474)) << c.name;
    // The output keeps the file's own bytes.
    EXPECT_EQ(file, out) << c.name;
  }
}

TEST(ReadBinaryTest, RangesBeyondWhatTheOffsetFieldAddressesAreRefused) {
  CScriptedDevice device;
  Bytes out(0x40);
  // 0xFFF0 + 0x20 = 0x10010 goes beyond the 0x10000 bytes that a 16-bit offset can address.
  EXPECT_EQ(CKR_ARGUMENTS_BAD, device.ReadBinary(0xA002, out.data(), 0xFFF0, 0x20));
  EXPECT_EQ(CKR_ARGUMENTS_BAD, device.ReadBinary(0xA002, nullptr, 0, 0x20));
  // A null output is accepted when nothing is to be read, and no command is sent.
  EXPECT_EQ(CKR_OK, device.ReadBinary(0xA002, nullptr, 0, 0));
  EXPECT_TRUE(device.sent.empty());
}

// The offset advances by the bytes written: 10 = 000A, 10 + 232 = 00F2, 10 + 464 = 01DA, and the
// last piece has 500 - 464 = 36 bytes.
TEST(UpdateBinaryTest, WritesInPiecesAndStopsAtTheFirstFailure) {
  CScriptedDevice device;
  Bytes data = Pattern(500, 0x41);
  for (int i = 0; i < 3; ++i) device.Answer(0x9000);
  ASSERT_EQ(CKR_OK, device.UpdateBinary(0xA002, 10, data.data(), data.size()));
  EXPECT_EQ(Headers({"80D6000A Lc232 Le0", "80D600F2 Lc232 Le0", "80D601DA Lc36 Le0"}),
            device.Headers());
  Bytes sentData;
  for (const auto& sent : device.sent) sentData.insert(sentData.end(), sent.command.data.begin(), sent.command.data.end());
  // Joining the pieces in sending order must give back the data, so no byte is lost, doubled or
  // moved at a border.
  EXPECT_EQ(data, sentData);

  struct Case {
    uint16_t sw;
    CK_RV rv;
  };
  for (const Case& c : {Case{0x6A82, CKR_DEVICE_ERROR}, Case{0x6F87, CKR_VO_CONFIRM_TIMEOUT}}) {
    CScriptedDevice failing;
    failing.Answer(0x9000);
    failing.Answer(c.sw);
    EXPECT_EQ(c.rv, failing.UpdateBinary(0xA002, 0, data.data(), data.size()));
    // 500 bytes need three commands; two show that writing ended at the failure. The first piece
    // has been accepted by then, so a failed update can leave the file partly written.
    EXPECT_EQ(2u, failing.sent.size());
  }

  CScriptedDevice nothing;
  EXPECT_EQ(CKR_OK, nothing.UpdateBinary(0xA002, 0, data.data(), 0));
  // The range would end at 0xFFFC + 8 = 0x10004, four bytes beyond the addressable end.
  EXPECT_EQ(CKR_ARGUMENTS_BAD, nothing.UpdateBinary(0xA002, 0x10000 - 4, data.data(), 8));
  EXPECT_TRUE(nothing.sent.empty());
}

TEST(SelectFileTest, SizeIsTheLastTwoAnswerBytes) {
  struct Case {
    const char* name;
    uint16_t sw;
    Bytes answer;
    CK_RV rv;
    CK_ULONG size;
  };
  // The size is read with its high byte first: 01 F4 = 500. An answer of one byte cannot hold a
  // size and counts as success with size 0.
  const Case cases[] = {
      {"size 500", 0x9000, {0x62, 0x04, 0x80, 0x02, 0x01, 0xF4}, CKR_OK, 500},
      {"no size field", 0x9000, {0x01}, CKR_OK, 0},
      {"absent", 0x6A82, {}, CKR_DEVICE_ERROR, 77},
      {"token gave up waiting", 0x6F87, {}, CKR_VO_CONFIRM_TIMEOUT, 77},
  };
  for (const Case& c : cases) {
    CScriptedDevice device;
    device.Answer(c.sw, c.answer);
    // 77 is a marker: finding it again after a failure shows that the caller's variable was not
    // touched.
    CK_ULONG size = 77;
    EXPECT_EQ(c.rv, device.SelectFileWithSize(0xA001, &size)) << c.name;
    EXPECT_EQ(c.size, size) << c.name;
    ASSERT_EQ(1u, device.sent.size());
    EXPECT_EQ("00A40000 Lc2 Le0", device.sent[0].Header());
    EXPECT_EQ(Bytes({0xA0, 0x01}), device.sent[0].command.data);
  }
  CScriptedDevice device;
  EXPECT_EQ(0xA001, device.GetFileIdForKind(0));
  EXPECT_EQ(0xA002, device.GetFileIdForKind(1));
  EXPECT_EQ(0xA003, device.GetFileIdForKind(2));
  // A kind without a file yields 0xFFFF, not an error code, so callers have to compare with that
  // value.
  EXPECT_EQ(0xFFFF, device.GetFileIdForKind(3));
}

}  // namespace
