/*
 * Exercises the device information record, the PIN digest, erasing by that digest and the base
 * defaults without a token, by overriding the commands that would reach one. Each test sets the
 * public fields of the device subclass, makes one call of the real code, and then reads the
 * record's bytes or the list of erase values. GetDeviceInfo draws on several of these overrides in
 * turn and lays their answers over one another in the record, so the fields hold different byte
 * values to show which answer a byte came from. The fake owner supplies the application state that
 * decides whether erasing goes ahead.
 */
#include "token_base.h"

#include <gtest/gtest.h>

#include <cstring>
#include <algorithm>
#include <deque>
#include <string>

#include "byte_helpers.h"
#include "digest.h"
#include "digest_test_seams.h"
#include "fake_token_owner.h"
#include "test_device.h"

namespace {

using Bytes = std::vector<unsigned char>;

// A device whose information commands answer from fields.
class InfoDevice : public CTestDevice {
 public:
  explicit InfoDevice(CTokenOwner* owner) : CTestDevice(owner, "00000001") {}

  Bytes raw = Bytes(20, 0x5A);
  CK_RV rawResult = CKR_OK;
  // Kept apart from raw.size() so that a test can report a length that does not match the bytes
  // delivered.
  CK_ULONG rawReportedLength = 20;
  CK_RV serialResult = CKR_OK;
  Bytes block = Bytes(17, 0xB1);
  // Split into its two halves on reading: 0x21 gives version bytes 2 and 1, which the record holds
  // at offsets 4 and 5.
  unsigned char versionByte = 0x21;
  uint16_t hardwareSw = kSwSuccess;
  Bytes hardwareAnswer = {0x07, 0x01, 0x02, 0x03, 0x04};
  std::vector<Bytes> erased;
  int transmits = 0;

  CK_RV ReadDeviceInfoRaw(unsigned char* out, CK_ULONG* length) override {
    if (rawResult != CKR_OK) return rawResult;
    // The copy is bounded by the room the caller passed in, but the length reported back is not,
    // so the caller has to cope with a length beyond its buffer.
    memcpy(out, raw.data(), std::min<size_t>(raw.size(), *length));
    *length = rawReportedLength;
    return CKR_OK;
  }
  CK_RV GetHardwareSerial(unsigned char serial[8]) override {
    for (int i = 0; i < 8; ++i) serial[i] = static_cast<unsigned char>(0xC0 + i);
    return serialResult;
  }
  CK_RV ReadDeviceInfoBlock(unsigned char version[2], unsigned char* out,
                            CK_ULONG room) override {
    version[0] = versionByte >> 4;
    version[1] = versionByte & 0x0F;
    // The block is copied whole or not at all, and the result is CKR_OK either way.
    if (out != nullptr && room >= block.size()) memcpy(out, block.data(), block.size());
    return CKR_OK;
  }
  CK_RV EraseToken(const unsigned char* value, CK_ULONG length) override {
    erased.emplace_back(value, value + length);
    return CKR_OK;
  }
  uint16_t Transmit(const ApduCommand& command, unsigned char* answer, CK_ULONG* answerLength,
                    const unsigned char*, CK_ULONG, uint8_t mode, uint32_t timeoutMs) override {
    ++transmits;
    EXPECT_EQ(command.CLA, 0x80u);
    EXPECT_EQ(command.INS, 0xEAu);
    EXPECT_EQ(command.P2, 0x02u);
    EXPECT_EQ(mode, kSmPlain);
    EXPECT_EQ(timeoutMs, 10000u);
    // Too small a buffer gets the needed length and no bytes, so the caller must look at the
    // status before it uses the answer.
    if (hardwareAnswer.size() > *answerLength) {
      *answerLength = hardwareAnswer.size();
      return kSwAnswerTooLong;
    }
    memcpy(answer, hardwareAnswer.data(), hardwareAnswer.size());
    *answerLength = hardwareAnswer.size();
    return hardwareSw;
  }
};

// Joins two 32-bit halves, the low one first. The cast comes before the shift because shifting a
// 32-bit value by 32 is undefined.
uint64_t Load64(const unsigned char* at) {
  return LoadUInt32(at) | static_cast<uint64_t>(LoadUInt32(at + 4)) << 32;
}

TEST(DeviceInfoTest, FillsTheRecordAndKeepsTheCallersBytes) {
  FakeTokenOwner owner;
  InfoDevice device(&owner);
  DeviceInfoRecord record;
  // A filler that none of the answers contains, so bytes that GetDeviceInfo leaves alone can be
  // told from bytes it writes.
  memset(record.bytes, 0x77, sizeof record.bytes);
  ASSERT_EQ(CKR_OK, device.GetDeviceInfo(&record));
  const unsigned char* r = record.bytes;
  EXPECT_EQ(5u, owner.lastKind);
  EXPECT_EQ(1, r[2]);
  EXPECT_EQ(0x07, r[3]);
  EXPECT_EQ(0x02, r[4]);
  EXPECT_EQ(0x01, r[5]);
  EXPECT_EQ(Bytes(r + 6, r + 23), device.block) << "the block overwrites the raw answer";
  EXPECT_EQ(Bytes(r + 23, r + 26), Bytes(3, 0x5A)) << "the raw answer's tail stays";
  EXPECT_EQ(20u, Load64(r + 38));
  EXPECT_EQ(Bytes(r + 52, r + 60), Bytes({0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7}));
  EXPECT_EQ(8u, Load64(r + 68));
  EXPECT_EQ(0x01020304u, Load64(r + 76));
  for (size_t at : {0u, 1u, 46u, 47u, 48u, 49u, 50u, 51u, 60u, 63u, 67u})
    EXPECT_EQ(0x77, r[at]) << "byte " << at << " is the caller's";
}

TEST(DeviceInfoTest, HardwareInformationOutcomes) {
  struct Case {
    const char* name;
    uint16_t sw;
    Bytes answer;
    unsigned char hardwareByte;
    uint64_t hardwareWord;
  };
  // A failed or oddly sized hardware answer does not fail the whole call: the record gets all ones
  // instead. With four bytes there is no leading byte, so offset 3 stays 0xFF while A1 B2 C3 D4
  // still becomes the word 0xA1B2C3D4.
  const Case cases[] = {
      {"five bytes", kSwSuccess, {0x07, 0xA1, 0xB2, 0xC3, 0xD4}, 0x07, 0xA1B2C3D4},
      {"four bytes", kSwSuccess, {0xA1, 0xB2, 0xC3, 0xD4}, 0xFF, 0xA1B2C3D4},
      {"other length", kSwSuccess, {0xA1, 0xB2}, 0xFF, 0xFFFFFFFF},
      {"failed", 0x6D00, {}, 0xFF, 0xFFFFFFFF},
      {"too long", kSwSuccess, Bytes(6, 1), 0xFF, 0xFFFFFFFF},
  };
  for (const auto& c : cases) {
    FakeTokenOwner owner;
    InfoDevice device(&owner);
    device.hardwareSw = c.sw;
    device.hardwareAnswer = c.answer;
    DeviceInfoRecord record;
    // Starting from zeros proves that the 0xFF values are written by the call and not left over.
    memset(&record, 0, sizeof record);
    EXPECT_EQ(CKR_OK, device.GetDeviceInfo(&record)) << c.name;
    EXPECT_EQ(c.hardwareByte, record.bytes[3]) << c.name;
    EXPECT_EQ(c.hardwareWord, Load64(record.bytes + 76)) << c.name;
  }
}

TEST(DeviceInfoTest, FailuresAndOverlongLengths) {
  FakeTokenOwner owner;
  InfoDevice device(&owner);
  EXPECT_EQ(static_cast<CK_RV>(CKR_ARGUMENTS_BAD), device.GetDeviceInfo(nullptr));
  DeviceInfoRecord record;
  device.rawResult = CKR_DEVICE_ERROR;
  EXPECT_EQ(static_cast<CK_RV>(CKR_DEVICE_ERROR), device.GetDeviceInfo(&record));
  device.rawResult = CKR_OK;
  // The serial number is read before the hardware command, so its failure must end the call with
  // no transmit counted.
  device.serialResult = CKR_VO_CONFIRM_TIMEOUT;
  EXPECT_EQ(static_cast<CK_RV>(CKR_VO_CONFIRM_TIMEOUT), device.GetDeviceInfo(&record));
  EXPECT_EQ(0, device.transmits);

  // A reported length beyond the 32-byte field must not let the block spill.
  device.serialResult = CKR_OK;
  device.rawReportedLength = 200;
  device.block = Bytes(40, 0xB2);
  memset(record.bytes, 0x77, sizeof record.bytes);
  EXPECT_EQ(CKR_OK, device.GetDeviceInfo(&record));
  EXPECT_EQ(200u, Load64(record.bytes + 38));
  EXPECT_EQ(0x5A, record.bytes[6]) << "a block larger than the field is not copied";
}

TEST(EraseWithDigestTest, ErasesOnlyATokenWithAnApplication) {
  FakeTokenOwner owner;
  InfoDevice device(&owner);
  const unsigned char pin[] = "12345678";
  ASSERT_EQ(CKR_OK, device.EraseWithDigest(pin, 8));
  ASSERT_EQ(1u, device.erased.size());
  EXPECT_EQ(device.erased[0], DigestPinValue(pin, 8));

  // With no file system the call still reports success, so the result code alone does not tell
  // that something was erased.
  owner.fileSystem = 0;
  ASSERT_EQ(CKR_OK, device.EraseWithDigest(pin, 8));
  EXPECT_EQ(1u, device.erased.size()) << "nothing erased without a known application";
}

TEST(EraseWithDigestTest, AHashTheLibraryRefusesErasesNothing) {
  FakeTokenOwner owner;
  InfoDevice device(&owner);
  const unsigned char pin[] = "12345678";
  SetHashRefusalForTests(true);
  // Both results are taken while hashing is refused and checked only after it is allowed again, so
  // the switch does not stay on for later tests.
  const CK_RV rv = device.EraseWithDigest(pin, 8);
  const Bytes digest = DigestPinValue(pin, 8);
  SetHashRefusalForTests(false);
  EXPECT_EQ(CKR_FUNCTION_FAILED, rv);
  EXPECT_TRUE(device.erased.empty());
  EXPECT_TRUE(digest.empty());
}

TEST(DigestPinValueTest, Md5WithoutFFBytes) {
  EXPECT_TRUE(DigestPinValue(nullptr, 4).empty());
  // Find inputs whose MD5 holds 0xFF bytes.
  int withFF = 0;
  // An MD5 has sixteen bytes, so about one input in sixteen holds an 0xFF; 400 inputs give some 24
  // candidates, well over the three needed.
  for (int i = 0; i < 400 && withFF < 3; ++i) {
    std::string data = "pin" + std::to_string(i);
    unsigned char md5[16];
    HashOnce(HashAlgorithm::kMd5, reinterpret_cast<const unsigned char*>(data.data()), data.size(), md5);
    if (std::find(md5, md5 + 16, 0xFF) == md5 + 16) continue;
    ++withFF;
    Bytes digest =
        DigestPinValue(reinterpret_cast<const unsigned char*>(data.data()), data.size());
    ASSERT_EQ(16u, digest.size());
    // Only 0xFF changes, to 0xFE; the other bytes must equal the plain MD5.
    for (int j = 0; j < 16; ++j) EXPECT_EQ(md5[j] == 0xFF ? 0xFE : md5[j], digest[j]);
  }
  EXPECT_EQ(3, withFF);
  // The MD5 of "abc" is well known.
  Bytes abc = DigestPinValue(reinterpret_cast<const unsigned char*>("abc"), 3);
  EXPECT_EQ(abc, Bytes({0x90, 0x01, 0x50, 0x98, 0x3C, 0xD2, 0x4F, 0xB0, 0xD6, 0x96, 0x3F, 0x7D,
                        0x28, 0xE1, 0x7F, 0x72}));
}

TEST(TokenBaseTest, DefaultsAndMechanismLookup) {
  InfoDevice device(nullptr);
  unsigned char pin[16];
  memset(pin, 0xAA, sizeof pin);
  EXPECT_EQ(CKR_OK, device.GetCachedPin(pin));
  EXPECT_EQ(Bytes(pin, pin + 16), Bytes(16, 0));
  EXPECT_EQ(0u, device.GetTokenFlags());
  EXPECT_EQ(0u, device.GetDeviceKind());
  // A type the table lacks.
  EXPECT_FALSE(device.IsMechanismInHardware(CKM_SM2_SM3_SIGN_1));
  // Being in the table is not enough: the answer follows CKF_HW, so the digest entry added without
  // that flag counts as software.
  device.AddMechanism(CKM_SM2_SM3_SIGN_1, CKF_HW | CKF_SIGN);
  device.AddMechanism(CKM_SHA_1, CKF_DIGEST);
  EXPECT_TRUE(device.IsMechanismInHardware(CKM_SM2_SM3_SIGN_1));
  EXPECT_FALSE(device.IsMechanismInHardware(CKM_SHA_1));
  // The base answers no tries when a device does not ask its token.
  CK_ULONG tries = 9;
  // Naming the base class bypasses virtual dispatch, so the base version runs even if the device
  // class overrides it.
  EXPECT_EQ(CKR_OK, device.CTokenBase::GetPinRetries(1, &tries));
  EXPECT_EQ(0u, tries);
  // No lock until the device was found on the bus.
  EXPECT_EQ(static_cast<CK_RV>(CKR_CANT_LOCK), device.Lock());
  // Without a known application the record says so.
  DeviceInfoRecord record;
  ASSERT_EQ(CKR_OK, device.GetDeviceInfo(&record));
  EXPECT_EQ(4, record.bytes[2]);
}

}  // namespace
