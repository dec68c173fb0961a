// The device against a simulated token in its own process: opening, the
// mechanism table, files across their whole length, initialisation and
// erasing, device information and raw commands.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>

#include "byte_helpers.h"
#include "device_config.h"
#include "sim_token_fixture.h"
#include "test_bytes.h"

namespace {

using Words = std::vector<std::string>;

// Runs of blanks count as one separator, so no word comes out empty. An empty line gives an empty
// vector, and callers have to test for that before they index.
Words Split(const std::string& line) {
  std::istringstream in(line);
  Words words;
  std::string word;
  while (in >> word) words.push_back(word);
  return words;
}

// The text is sized first, two characters for each byte, because the conversion writes in place.
// The size variable goes in as the room available.
std::string UpperHex(const Bytes& bytes) {
  std::string text(bytes.size() * 2, '\0');
  size_t size = text.size();
  BytesToHexUnsigned(bytes.data(), bytes.size(), &text[0], &size);
  return text;
}

// Takes the characters without a terminating zero, so "24681357" becomes eight bytes and compares
// directly with a decoded state entry.
Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

class TokenDeviceTest : public SimTokenDeviceTest {
 protected:
  // The journal is drained after opening, so the next Journal() call shows only what the test
  // itself caused. A failed assertion leaves this helper only; the calling test goes on.
  void OpenDevice() {
    ASSERT_EQ(CKR_OK, device_->Open());
    Journal();
  }

  // CLA INS P1 P2 P3 of every command the token read since the last call.
  Words Journal() {
    // The reply starts with a word that is not a command. It is there even when nothing was sent,
    // so a wholly empty reply means that the control channel failed, while an empty result means a
    // quiet token.
    Words words = Split(token_.Control("journal"));
    EXPECT_FALSE(words.empty());
    if (!words.empty()) words.erase(words.begin());
    return words;
  }

  // Counts by leading hex digits, so "84ee" matches whatever P1, P2 and P3 are. An entry shorter
  // than the prefix does not match.
  size_t CountCommands(const Words& journal, const std::string& prefix) {
    size_t count = 0;
    for (const std::string& entry : journal) count += entry.compare(0, prefix.size(), prefix) == 0;
    return count;
  }

  // One entry of the token's state file.
  bool StateEntry(const std::string& name, Bytes* value) {
    // The file is read anew on each call, so it shows the token's state at that moment. A name
    // without a value gives true and empty bytes. When the name or the file is missing the result
    // is false and *value keeps its old content.
    std::ifstream in(sandbox_.Directory() + "/token-" + token_.LocationText() + ".state");
    std::string line;
    while (std::getline(in, line)) {
      Words fields = Split(line);
      if (fields.empty() || fields[0] != name) continue;
      *value = fields.size() > 1 ? Hex(fields[1]) : Bytes();
      return true;
    }
    return false;
  }

  void SelectVendorApplication() {
    ASSERT_EQ(CKR_OK, device_->SelectApplication(kVendorApplicationName, 16));
  }

  // Besides returning the size this leaves the file selected, and the tests rely on that:
  // ReadBinary and UpdateBinary send no select of their own, as the journals below show. The size
  // starts at zero, so a file that reports none reads as 0.
  CK_ULONG FileSize(uint16_t fileId) {
    CK_ULONG size = 0;
    EXPECT_EQ(CKR_OK, device_->SelectFileWithSize(fileId, &size)) << std::hex << fileId;
    return size;
  }

  // Eight serial bytes become sixteen hex characters, the form in which the header file holds the
  // serial at offset 58.
  std::string SerialText() {
    unsigned char serial[8];
    EXPECT_EQ(CKR_OK, device_->GetHardwareSerial(serial));
    return UpperHex(Bytes(serial, serial + 8));
  }

};

TEST_F(TokenDeviceTest, OpensAndReportsItsVersionAndMechanisms) {
  StartToken();
  ASSERT_EQ(CKR_OK, device_->Open());
  EXPECT_EQ(0x0201, device_->Version());
  EXPECT_TRUE(device_->IsRsaWrappedPinMode());
  EXPECT_TRUE(device_->IsChannelOn());
  Journal();
  // Already open: nothing is sent.
  ASSERT_EQ(CKR_OK, device_->Open());
  EXPECT_TRUE(Journal().empty());

  // This token has neither vendor cipher: the probes find nothing.
  ASSERT_EQ(CKR_OK, device_->InitMechanisms());
  EXPECT_EQ(Words({"0040000001", "0042000001", "80fc030011"}), Journal());
  CK_ULONG count = 0;
  // A null list asks for the count alone. The call with ten slots must then fail and still report
  // 27, so that a caller can enlarge its buffer and try again.
  ASSERT_EQ(CKR_OK, device_->GetMechanismList(nullptr, &count));
  EXPECT_EQ(27u, count);
  std::vector<CK_MECHANISM_TYPE> types(10);
  count = 10;
  EXPECT_EQ(CKR_BUFFER_TOO_SMALL, device_->GetMechanismList(types.data(), &count));
  EXPECT_EQ(27u, count);
  types.resize(30);
  count = 30;
  ASSERT_EQ(CKR_OK, device_->GetMechanismList(types.data(), &count));
  ASSERT_EQ(27u, count);
  // Thirty slots were offered and 27 filled. The three left over are zeros and would break the
  // ascending order checked next.
  types.resize(count);
  EXPECT_TRUE(std::is_sorted(types.begin(), types.end()));
  // The casts give both sides the same unsigned type, since the mechanism constants are plain
  // integer literals.
  EXPECT_EQ(static_cast<CK_MECHANISM_TYPE>(CKM_RSA_PKCS_KEY_PAIR_GEN), types.front());
  EXPECT_EQ(static_cast<CK_MECHANISM_TYPE>(CKM_AES_CBC), types.back());
  EXPECT_EQ(CKR_ARGUMENTS_BAD, device_->GetMechanismList(types.data(), nullptr));

  struct Case {
    CK_MECHANISM_TYPE type;
    CK_RV rv;
    CK_ULONG min, max;
    CK_FLAGS flags;
  };
  // The flags are Cryptoki bits added up. 0x300 is encrypt and decrypt, and 0x60300 adds wrap
  // (0x20000) and unwrap (0x40000). 0x2801 is sign (0x800), verify (0x2000) and the hardware bit
  // 1, which in this table only the RSA rows carry.
  const Case cases[] = {
      // Key sizes in bytes for AES, DES and triple DES, their generators
      // as their ciphers; in bits for RSA, RC2, RC4 and generic secrets.
      {CKM_AES_KEY_GEN, CKR_OK, 16, 32, 0x8000},
      {CKM_AES_CBC, CKR_OK, 16, 32, 0x300},
      {CKM_DES_KEY_GEN, CKR_OK, 8, 8, 0x8000},
      {CKM_DES_CBC, CKR_OK, 8, 8, 0x60300},
      {CKM_DES3_KEY_GEN, CKR_OK, 24, 24, 0x8000},
      {CKM_DES3_ECB, CKR_OK, 24, 24, 0x60300},
      {CKM_RC2_KEY_GEN, CKR_OK, 8, 1024, 0x8000},
      {CKM_RC2_CBC, CKR_OK, 8, 1024, 0x60300},
      {CKM_RC4_KEY_GEN, CKR_OK, 8, 2048, 0x8000},
      {CKM_GENERIC_SECRET_KEY_GEN, CKR_OK, 8, 2048, 0x8000},
      {CKM_SHA_1, CKR_OK, 0, 0, 0x400},
      {CKM_RSA_PKCS, CKR_OK, 1024, 2048, 0x67B01},
      {CKM_SHA256_RSA_PKCS, CKR_OK, 1024, 2048, 0x2801},
      {CKM_RSA_PKCS_KEY_PAIR_GEN, CKR_OK, 1024, 2048, 0x10001},
      {CKM_SM2_SM3_SIGN_1, CKR_MECHANISM_INVALID, 0, 0, 0},
      {CKM_SSF33_ECB, CKR_MECHANISM_INVALID, 0, 0, 0},
  };
  for (const Case& c : cases) {
    // Cleared for every row, so the zeros expected for a refused mechanism cannot be left over
    // from the row before.
    CK_MECHANISM_INFO info = {0, 0, 0};
    EXPECT_EQ(c.rv, device_->GetMechanismInfo(c.type, &info)) << std::hex << c.type;
    EXPECT_EQ(c.min, info.ulMinKeySize) << std::hex << c.type;
    EXPECT_EQ(c.max, info.ulMaxKeySize) << std::hex << c.type;
    EXPECT_EQ(c.flags, info.flags) << std::hex << c.type;
  }
  EXPECT_EQ(CKR_ARGUMENTS_BAD, device_->GetMechanismInfo(CKM_SHA_1, nullptr));
  EXPECT_TRUE(device_->IsMechanismInHardware(CKM_RSA_PKCS));
  EXPECT_FALSE(device_->IsMechanismInHardware(CKM_SHA256));
}

TEST_F(TokenDeviceTest, OpeningDependsOnTheApplicationVersion) {
  struct Case {
    const char* version;
    CK_RV rv;
    uint16_t word;
    bool wrapped;
  };
  // The major number lands in the high byte and the minor in the low one, so "3.5" reads as
  // 0x0305. The default token's 0x0201 is in wrapped mode and 2.0 here is not, so these two rows
  // stand on either side of the change.
  const Case cases[] = {
      {"2.0", CKR_OK, 0x0200, false},
      {"3.5", CKR_OK, 0x0305, true},
      {"0.0", CKR_DEVICE_ERROR, 0, false},
  };
  for (const Case& c : cases) {
    // Each version gets its own process, location and device instead of the fixture's, and both
    // objects end with the loop pass.
    SimTokenProcess token;
    ASSERT_TRUE(token.Start(SIMTOKEN_PATH, sandbox_, SimTokenProcess::UniqueLocationId(),
                            {"--app-version", c.version}));
    CTestDevice device(nullptr, token.LocationText());
    // Not an assertion that stops the test, because the checks after it also describe a failed
    // opening: version 0, no wrapped mode and no USB interface kept.
    EXPECT_EQ(c.rv, device.Open()) << c.version;
    EXPECT_EQ(c.word, device.Version()) << c.version;
    EXPECT_EQ(c.wrapped, device.IsRsaWrappedPinMode()) << c.version;
    EXPECT_EQ(c.rv == CKR_OK, device.UsbInterface() != nullptr) << c.version;
  }
}

TEST_F(TokenDeviceTest, FilesAreReadAndWrittenAcrossTheirWholeLength) {
  // These options give a token that already has the application and its three files; without them
  // it starts blank.
  StartToken({"--fresh", "initialised"});
  OpenDevice();
  SelectVendorApplication();
  EXPECT_EQ(474u, FileSize(0xA001));
  EXPECT_EQ(10000u, FileSize(0xA003));
  ASSERT_EQ(15000u, FileSize(0xA002));
  Journal();

  Bytes data = Pattern(15000, 0x5C);
  ASSERT_EQ(CKR_OK, device_->UpdateBinary(0xA002, 0, data.data(), data.size()));
  Words written = Journal();
  ASSERT_EQ(65u, written.size());  // 64 pieces of 232 and one of 152
  // P1 and P2 hold the offset and P3 the length. 0xe8 is 232, so the second piece starts at
  // 0x00e8. The last starts at 0x3a00, which is 14848 or 64 times 232, and its 0x98 is the
  // remaining 152 bytes.
  EXPECT_EQ("80d60000e8", written[0]);
  EXPECT_EQ("80d600e8e8", written[1]);
  EXPECT_EQ("80d63a0098", written[64]);

  Bytes back(15000, 0);
  ASSERT_EQ(CKR_OK, device_->ReadBinary(0xA002, back.data(), 0, back.size()));
  EXPECT_EQ(data, back);
  Words read = Journal();
  ASSERT_EQ(65u, read.size());
  EXPECT_EQ("80b03a0098", read[64]);

  // A range in the middle, with a rest that goes in two reads.
  Bytes middle(232 + 190);
  ASSERT_EQ(CKR_OK, device_->ReadBinary(0xA002, middle.data(), 7000, middle.size()));
  EXPECT_EQ(Bytes(data.begin() + 7000, data.begin() + 7000 + 422), middle);
  // 0x1b58 is 7000. After one full piece the rest of 190 starts at 7232 (0x1c40) and is read as 24
  // (0x18) and then 166 (0xa6) bytes. The rest of 152 above still went in a single read.
  EXPECT_EQ(Words({"80b01b58e8", "80b01c4018", "80b01c58a6"}), Journal());

  // The other file is untouched, and the token kept what was written.
  Bytes other(10000, 0xFF);
  // The select is needed before the read. The buffer was filled with 0xFF, so the zeros compared
  // below must have come from the token.
  ASSERT_EQ(10000u, FileSize(0xA003));
  ASSERT_EQ(CKR_OK, device_->ReadBinary(0xA003, other.data(), 0, other.size()));
  EXPECT_EQ(Bytes(10000, 0), other);
  Bytes stored;
  ASSERT_TRUE(StateEntry("file-a002", &stored));
  EXPECT_EQ(data, stored);

  // Beyond the end of the file: the token refuses it.
  ASSERT_EQ(15000u, FileSize(0xA002));
  Bytes beyond(20);
  // 14990 plus 20 is 15010, ten bytes past the end. The range starts inside the file, so this
  // shows that a partly valid range fails as a whole.
  EXPECT_EQ(CKR_DEVICE_ERROR, device_->ReadBinary(0xA002, beyond.data(), 14990, 20));
  EXPECT_EQ(CKR_DEVICE_ERROR, device_->UpdateBinary(0xA002, 14990, beyond.data(), 20));
  Journal();
  // A length of zero succeeds without sending a command.
  EXPECT_EQ(CKR_OK, device_->UpdateBinary(0xA002, 0, data.data(), 0));
  EXPECT_TRUE(Journal().empty());
  // The master file answers without a size.
  EXPECT_EQ(0u, FileSize(0x3F00));
  // Selecting the master file above left the application, so its files can no longer be reached
  // until the application is selected again.
  EXPECT_EQ(CKR_DEVICE_ERROR, device_->SelectFile(0xA001));
}

TEST_F(TokenDeviceTest, HeaderReadCarriesTheTokensSerial) {
  StartToken({"--fresh", "initialised"});
  OpenDevice();
  std::string serial = SerialText();
  SelectVendorApplication();
  ASSERT_EQ(474u, FileSize(0xA001));
  // Something else in the file's serial field: the read shows the token's.
  Bytes header = Pattern(474, 0x3A);
  ASSERT_EQ(CKR_OK, device_->UpdateBinary(0xA001, 0, header.data(), header.size()));
  Journal();
  Bytes out(474);
  ASSERT_EQ(CKR_OK, device_->ReadBinary(0xA001, out.data(), 0, out.size()));
  // Two pieces of 232 reach 464 (0x1d0), the last ten bytes follow, and then one more command
  // fetches the serial that is laid over the data.
  EXPECT_EQ(Words({"80b00000e8", "80b000e8e8", "80b001d00a", "80fc020020"}), Journal());
  Bytes expected = header;
  // Sixteen characters replace bytes 58 to 73 of what was written; everything else has to come
  // back unchanged.
  std::copy(serial.begin(), serial.end(), expected.begin() + 58);
  EXPECT_EQ(expected, out);

  // Exactly whole pieces: no serial command.
  Bytes whole(464);
  ASSERT_EQ(CKR_OK, device_->ReadBinary(0xA001, whole.data(), 0, whole.size()));
  // The serial field lies inside these 464 bytes and still comes back as written. The replacement
  // therefore does not follow from the range covering the field.
  EXPECT_EQ(Bytes(header.begin(), header.begin() + 464), whole);
  EXPECT_EQ(Words({"80b00000e8", "80b000e8e8"}), Journal());

  // The first bytes only, as the file-system check reads them.
  unsigned char first[5];
  ASSERT_EQ(CKR_OK, device_->ReadBinary(0xA001, first, 0, sizeof first));
  EXPECT_EQ(Bytes(header.begin(), header.begin() + 5), Bytes(first, first + 5));
  EXPECT_EQ(Words({"80b0000005"}), Journal());
}

// One initialisation run: the application version the token reports, and whether the PINs are then
// expected to travel under a MAC or in the wrapped block.
struct InitCase {
  const char* version;
  bool macPath;
};

// Found by the test framework through the argument's namespace, so it must stay beside InitCase.
// Without it a failure would print the raw bytes of the struct.
void PrintTo(const InitCase& c, std::ostream* os) { *os << c.version; }

class TokenInitialisation : public TokenDeviceTest,
                            public ::testing::WithParamInterface<InitCase> {};

TEST_P(TokenInitialisation, CreatesTheThreeFilesAndEraseRemovesThem) {
  const InitCase& c = GetParam();
  StartToken({"--app-version", c.version});
  OpenDevice();
  EXPECT_EQ(!c.macPath, device_->IsRsaWrappedPinMode());
  // A blank token: no application, no files.
  EXPECT_EQ(CKR_TOKEN_NOT_RECOGNIZED, device_->SelectApplication(kVendorApplicationName, 16));
  EXPECT_EQ(0u, owner_.DetectFileSystem(0));

  std::string userPin = "24681357", soPin = "11223344";
  unsigned char record[kInitRecordSize] = {};
  const char* user = userPin.c_str();
  const char* so = soPin.c_str();
  // The record holds the addresses of the PIN strings, not their digits. Copying the pointer's
  // bytes works at any alignment, and both strings must outlive the InitToken call.
  memcpy(record + kInitRecordUserPin, &user, sizeof user);
  memcpy(record + kInitRecordSoPin, &so, sizeof so);
  Journal();
  ASSERT_EQ(CKR_OK, device_->InitToken(record, nullptr));
  EXPECT_EQ(0x20001u, LoadUInt32(record + kInitRecordStoreKind));
  Words journal = Journal();
  ASSERT_FALSE(journal.empty());
  auto init = std::find_if(journal.begin(), journal.end(),
                           [](const std::string& e) { return e.compare(0, 4, "843e") == 0; });
  // Guards the dereference below, which would be invalid at the end of the journal.
  ASSERT_NE(journal.end(), init);
  // Under the MAC: the name and both PINs (36 bytes) and the MAC; else the
  // 128-byte wrapped block.
  EXPECT_EQ(c.macPath ? "843e000028" : "843e000080", *init);
  // The last write goes to offset 0x3a, or 58, with 0x10 bytes: the serial is put into the header
  // after everything else.
  EXPECT_EQ("80d6003a10", journal.back());

  // The token keeps the PINs it was given: the SO PIN only under the MAC.
  Bytes stored;
  ASSERT_TRUE(StateEntry("user-pin", &stored));
  EXPECT_EQ(Text(userPin), stored);
  EXPECT_EQ(c.macPath, StateEntry("so-pin", &stored));
  // When the entry is missing, stored still holds the user PIN from above, so it may be compared
  // only on the MAC path.
  if (c.macPath) {
    EXPECT_EQ(Text(soPin), stored);
  }

  EXPECT_EQ(0x20000u, owner_.DetectFileSystem(0));
  EXPECT_EQ(474u, FileSize(0xA001));
  EXPECT_EQ(15000u, FileSize(0xA002));
  EXPECT_EQ(10000u, FileSize(0xA003));
  // The size checks left the last file selected, so the header must be selected again before it is
  // read.
  ASSERT_EQ(CKR_OK, device_->SelectFile(0xA001));
  Bytes header(474);
  ASSERT_EQ(CKR_OK, device_->ReadBinary(0xA001, header.data(), 0, header.size()));
  ASSERT_TRUE(StateEntry("file-a001", &stored));
  // The serial that the initialisation wrote is in the file itself.
  std::string serial = SerialText();
  EXPECT_EQ(Text(serial), Bytes(stored.begin() + 58, stored.begin() + 74));
  // The read lays the token's serial over the data, so both sides agree only because the file
  // holds that same serial.
  EXPECT_EQ(stored, header);

  // Erasing removes the application and its files.
  Journal();
  const unsigned char soPinBytes[] = "11223344";
  // The array also has a terminating zero; the length of 8 keeps it out of the digest.
  ASSERT_EQ(CKR_OK, device_->EraseWithDigest(soPinBytes, 8));
  journal = Journal();
  // The prefix stops one digit short of a whole entry and so leaves the low digit of P3 open.
  EXPECT_EQ(1u, CountCommands(journal, "84ee00000"));
  EXPECT_FALSE(StateEntry("file-a001", &stored));
  EXPECT_FALSE(StateEntry("user-pin", &stored));
  EXPECT_EQ(CKR_TOKEN_NOT_RECOGNIZED, device_->SelectApplication(kVendorApplicationName, 16));
  EXPECT_EQ(CKR_DEVICE_ERROR, device_->SelectFile(0xA001));

  // Nothing left to erase: only the information is read.
  Journal();
  ASSERT_EQ(CKR_OK, device_->EraseWithDigest(soPinBytes, 8));
  EXPECT_EQ(0u, CountCommands(Journal(), "84ee"));
  std::string stats = token_.Control("stats");
  // The erase is sent under a MAC on both paths. The MAC path adds the initialisation, which makes
  // two; the second erase sent none.
  EXPECT_NE(std::string::npos, stats.find(c.macPath ? "macs-accepted=2" : "macs-accepted=1"))
      << stats;
  EXPECT_NE(std::string::npos, stats.find("macs-rejected=0")) << stats;
}

INSTANTIATE_TEST_SUITE_P(Versions, TokenInitialisation,
                         ::testing::Values(InitCase{"2.1", false}, InitCase{"2.0", true}),
                         [](const ::testing::TestParamInfo<InitCase>& info) {
                           // Test names may hold only letters, digits and underscores, so the path
                           // names the case instead of the version with its dot.
                           return info.param.macPath ? std::string("MacPath")
                                                     : std::string("WrappedPath");
                         });

TEST_F(TokenDeviceTest, DeviceInformationRecord) {
  StartToken({"--fresh", "initialised"});
  OpenDevice();
  DeviceInfoRecord record;
  // A filler that differs from the values expected below, so bytes the call left alone can be
  // recognised.
  memset(record.bytes, 0xEE, sizeof record.bytes);
  ASSERT_EQ(CKR_OK, device_->GetDeviceInfo(&record));
  const unsigned char* r = record.bytes;
  EXPECT_EQ(1, r[DeviceInfoRecord::kApplicationState]);
  EXPECT_EQ(0x01, r[DeviceInfoRecord::kHardwareByte]);
  EXPECT_EQ(2, r[DeviceInfoRecord::kVersionMajor]);
  EXPECT_EQ(1, r[DeviceInfoRecord::kVersionMinor]);
  // The raw answer (17 bytes and the status word), then the block over it.
  EXPECT_EQ(19u, LoadUInt32(r + DeviceInfoRecord::kDeviceInfoLength));
  EXPECT_EQ(Bytes({0x07, 0x81, 0x00, 0x00}), Bytes(r + 6, r + 10));
  EXPECT_EQ(0x21, r[6 + 7]);
  EXPECT_EQ(Bytes({0x90, 0x00}), Bytes(r + 6 + 17, r + 6 + 19));
  unsigned char serial[8];
  ASSERT_EQ(CKR_OK, device_->GetHardwareSerial(serial));
  EXPECT_EQ(Bytes(serial, serial + 8), Bytes(r + 52, r + 60));
  EXPECT_EQ(Bytes(serial, serial + 8), Bytes(r + 6 + 8, r + 6 + 16));
  EXPECT_EQ(8u, LoadUInt32(r + DeviceInfoRecord::kHardwareSerialLength));
  EXPECT_EQ(0x00010000u, LoadUInt32(r + DeviceInfoRecord::kHardwareWord));
  // Bytes the record does not fill keep the caller's.
  EXPECT_EQ(Bytes({0xEE, 0xEE}), Bytes(r, r + 2));
  EXPECT_EQ(Bytes(6, 0xEE), Bytes(r + 46, r + 52));
  EXPECT_EQ(Bytes(8, 0xEE), Bytes(r + 60, r + 68));

  unsigned char id[4];
  ASSERT_EQ(CKR_OK, device_->GetDeviceId(id));
  EXPECT_EQ(Bytes({0x07, 0x81, 0x00, 0x00}), Bytes(id, id + 4));
  unsigned char raw[32];
  CK_ULONG rawLength = sizeof raw;
  ASSERT_EQ(CKR_OK, device_->ReadDeviceInfoRaw(raw, &rawLength));
  EXPECT_EQ(19u, rawLength);
  EXPECT_EQ(CKR_ARGUMENTS_BAD, device_->ReadDeviceInfoRaw(raw, nullptr));

  // Twenty random bytes in three challenges, different every time.
  Journal();
  Bytes first(20), second(20);
  ASSERT_EQ(CKR_OK, device_->GenerateRandom(first.data(), 20));
  EXPECT_EQ(Words({"0084000008", "0084000008", "0084000004"}), Journal());
  ASSERT_EQ(CKR_OK, device_->GenerateRandom(second.data(), 20));
  // Both buffers start as zeros, so this also fails if neither was filled.
  EXPECT_NE(first, second);
}

TEST_F(TokenDeviceTest, RawCommandsReachTheToken) {
  StartToken({"--fresh", "initialised"});
  OpenDevice();
  unsigned char answer[300];
  CK_ULONG answerLength = sizeof answer;
  Bytes challenge = Hex("008400000008");
  // The length goes in as the room in the buffer and comes back as the data received, without the
  // status word: 8, not 10. It is therefore set again before every later call. The two length
  // bytes 00 08 reach the token as a single P3 of 08.
  ASSERT_EQ(CKR_OK, device_->TransmitRaw(challenge.data(), challenge.size(), answer, &answerLength,
                                         0, nullptr, 0));
  EXPECT_EQ(8u, answerLength);
  EXPECT_EQ(Words({"0084000008"}), Journal());

  // An extended length field carries 300 bytes into the public file.
  SelectVendorApplication();
  ASSERT_EQ(15000u, FileSize(0xA002));
  // P1 and P2 are 0x0064, offset 100, where the data is read back below. The 00 after them marks
  // the extended length, and 0x012C is 300.
  Bytes update = Hex("80D6006400012C");
  Bytes data = Pattern(300, 0x77);
  update.insert(update.end(), data.begin(), data.end());
  answerLength = sizeof answer;
  ASSERT_EQ(CKR_OK, device_->TransmitRaw(update.data(), update.size(), answer, &answerLength, 0,
                                         nullptr, 0));
  EXPECT_EQ(0u, answerLength);
  Bytes back(300);
  ASSERT_EQ(CKR_OK, device_->ReadBinary(0xA002, back.data(), 100, back.size()));
  EXPECT_EQ(data, back);

  // A protected command under a caller's key: the erase MAC.
  Bytes erase = Hex("84EE0000023F00");
  answerLength = sizeof answer;
  EXPECT_EQ(CKR_OK, device_->TransmitRaw(erase.data(), erase.size(), answer, &answerLength, 1,
                                         kEraseMacKey, 8));
  // The application is gone, so the token accepted the MAC and carried out the erase; the result
  // of the call alone would not show that.
  EXPECT_EQ(CKR_TOKEN_NOT_RECOGNIZED, device_->SelectApplication(kVendorApplicationName, 16));

  Bytes unknownFile = Hex("00A40000020001");
  answerLength = sizeof answer;
  EXPECT_EQ(CKR_DEVICE_ERROR, device_->TransmitRaw(unknownFile.data(), unknownFile.size(), answer,
                                                   &answerLength, 0, nullptr, 0));
}

TEST_F(TokenDeviceTest, TokenStatusWordsBecomeResults) {
  StartToken({"--fresh", "initialised"});
  OpenDevice();
  SelectVendorApplication();
  Bytes out(474);
  // The fault text is the instruction byte and the status word the token is to answer. The call is
  // kept as a function so that it runs only once its fault is set.
  struct Case {
    const char* fault;
    std::function<CK_RV()> call;
    CK_RV rv;
  };
  // The same status gives the same result whichever command met it: 6f87 becomes the confirmation
  // timeout. The erase has to stay the last row, because it removes the application that the rows
  // before it use.
  const Case cases[] = {
      {"b0 6f87", [&] { return device_->ReadBinary(0xA002, out.data(), 0, 10); },
       CKR_VO_CONFIRM_TIMEOUT},
      {"d6 6f87", [&] { return device_->UpdateBinary(0xA002, 0, out.data(), 10); },
       CKR_VO_CONFIRM_TIMEOUT},
      {"a4 6f87", [&] { return device_->SelectFile(0xA001); }, CKR_VO_CONFIRM_TIMEOUT},
      // The serial of the header read answers a status, not a result.
      {"fc 6a82", [&] { return device_->ReadBinary(0xA001, out.data(), 0, 474); },
       CKR_DEVICE_ERROR},
      {"fc 6f87", [&] { return device_->GetDeviceId(out.data()); }, CKR_VO_CONFIRM_TIMEOUT},
      {"ea 6f87", [&] { return device_->GetHardwareSerial(out.data()); }, CKR_VO_CONFIRM_TIMEOUT},
      {"a4 6f87",
       [&] { return device_->SelectApplication(kVendorApplicationName, 16); },
       CKR_VO_CONFIRM_TIMEOUT},
      {"84 6f87", [&] { return device_->GenerateRandom(out.data(), 8); }, CKR_VO_CONFIRM_TIMEOUT},
      {"a4 6a82", [&] { return device_->EraseToken(out.data(), 16); }, CKR_OK},
  };
  for (const Case& c : cases) {
    ASSERT_EQ("ok", token_.Control(std::string("fault answer ") + c.fault)) << c.fault;
    EXPECT_EQ(c.rv, c.call()) << c.fault;
    // Cleared after each row, so that a fault cannot reach the next call.
    token_.Control("fault clear");
  }
  // The erase went through although its select was refused.
  EXPECT_EQ(CKR_TOKEN_NOT_RECOGNIZED, device_->SelectApplication(kVendorApplicationName, 16));

  // An application initialisation that the token refuses to start.
  unsigned char record[kInitRecordSize] = {};
  const char* pin = "12345678";
  memcpy(record + kInitRecordUserPin, &pin, sizeof pin);
  memcpy(record + kInitRecordSoPin, &pin, sizeof pin);
  ASSERT_EQ("ok", token_.Control("fault answer 3e 6f89"));
  EXPECT_EQ(CKR_CANCEL, device_->InitToken(record, nullptr));
  // The refusal came before the owner was asked to confirm anything.
  EXPECT_TRUE(owner_.confirmations.empty());
  token_.Control("fault clear");
  // The device data answer of the initialisation fails.
  ASSERT_EQ("ok", token_.Control("fault answer fc 6a82"));
  EXPECT_EQ(CKR_DEVICE_ERROR, device_->InitToken(record, nullptr));
}

TEST_F(TokenDeviceTest, DisplaySettingsAndTheShortCommand) {
  StartToken();
  OpenDevice();
  ASSERT_EQ(CKR_OK, device_->SetDisplayCharset("GB18030"));
  ASSERT_EQ(CKR_OK, device_->SetDisplayLanguage("ko_KR"));
  ASSERT_EQ(CKR_OK, device_->ReadDisplayInfo());
  // The setters are followed by ReadDisplayInfo, so the values checked here are what the token
  // reports back.
  EXPECT_EQ(2u, device_->GetDisplayCharset());
  // Korean is shown as American English.
  EXPECT_EQ(1033u, device_->DialogLanguageNow());
  ASSERT_EQ(CKR_OK, device_->SetDisplayLanguage("de_DE"));
  ASSERT_EQ(CKR_OK, device_->ReadDisplayInfo());
  EXPECT_EQ(1031u, device_->DialogLanguageNow());
  // GetDialogLanguage does not follow the token's setting: it gives 2052 while the display
  // language is German, 1031.
  EXPECT_EQ(2052u, device_->GetDialogLanguage());
  ASSERT_EQ("ok", token_.Control("fault answer fc 6a80"));
  EXPECT_EQ(CKR_ARGUMENTS_BAD, device_->SetDisplayCharset("UTF-8"));
  // A refused change leaves the character set read earlier in place.
  EXPECT_EQ(2u, device_->GetDisplayCharset());
  // The token does not know the short vendor command.
  EXPECT_EQ(0x6D00, device_->SendCommandFF());
}

}  // namespace
