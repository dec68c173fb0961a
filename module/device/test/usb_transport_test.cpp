/*
 * Drives the USB token transport against a fake bus that plays back scripted results for opens,
 * writes and reads. One shared FakeScript is both input and record: a test queues outcomes, runs
 * an exchange, then checks the logged writes and counters. A good exchange goes command wrapper,
 * command data, status read, answer wrapper, answer reads, final status read, and the queued reads
 * must follow that order. Later tests add the enciphered channel, commands protected by a MAC over
 * a fetched challenge, and an exchange made without the device lock.
 */
#include "usb_transport.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <cstring>

#include "byte_helpers.h"
#include "command_channel.h"
#include "des_mac.h"
#include "device_config.h"
#include "device_test_seams.h"
#include "fake_usb_bus.h"
#include "ipc_names.h"
#include "ipc_sandbox.h"
#include "test_device.h"
#include "usb_bus_test_seams.h"

namespace {

using Bytes = std::vector<unsigned char>;
using Read = FakeScript::Read;

// Location ids differ between the test processes that run side by side,
// since the device lock is named by the location id alone.
uint32_t UniqueLocation() {
  static std::atomic<uint32_t> counter{0};
  // The low 24 bits of the process id fill the upper three bytes and a counter the lowest: process
  // 0x1234 gets 0x123400, then 0x123401. The counter wraps after 256 calls, so ids are distinct
  // only within that many fixtures of one process.
  return (static_cast<uint32_t>(getpid()) & 0xFFFFFF) << 8 | (counter++ & 0xFF);
}

Bytes StatusWrapper(uint8_t status = 0) {
  Bytes csw(kGoodStatusWrapper, kGoodStatusWrapper + kStatusWrapperSize);
  // Byte 12 is the last of the 13 and carries the result: 0 for a good command, 1 for a failed one
  // in these tests.
  csw[12] = status;
  return csw;
}

Read Ok(const Bytes& data) { return {UsbStatus::kOk, data}; }
Read Failed(UsbStatus status) { return {status, {}}; }

// Gives each test a device already found on the fake bus. script_ is shared with the bus, so
// outcomes queued after SetUp still reach the open device.
class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    location_ = UniqueLocation();
    script_ = std::make_shared<FakeScript>();
    bus_.reset(new FakeUsbBus(script_, location_, kTokenUsbVendorId, kTokenUsbProductId));
    SetUsbBusForTests(bus_.get());
    SetReenumeratePauseForTests(0);
    device_.reset(new CTestDevice(nullptr, DeviceLockName(location_)));
    ASSERT_EQ(CKR_OK, FindUsbDevice(*device_));
    // Discovery in SetUp has already opened the interface, so its traces are dropped here.
    // readRooms is not reset: tests that index it from 0 rely on discovery making no reads.
    script_->writes.clear();
    script_->interfaceOpenCalls = 0;
    script_->discoveries = 0;
  }
  void TearDown() override {
    // The device goes first because it may still own an interface obtained from the bus that the
    // next line unhooks.
    device_.reset();
    SetUsbBusForTests(nullptr);
  }

  // The script of one good exchange with the given answer transfers.
  void ScriptAnswer(std::initializer_list<Bytes> transfers, bool endWithStatus = true) {
    // The first status wrapper answers the command phase and the last one closes the answer phase;
    // the transfers between them are joined into one answer.
    script_->reads.push_back(Ok(StatusWrapper()));
    for (const Bytes& t : transfers) script_->reads.push_back(Ok(t));
    if (endWithStatus) script_->reads.push_back(Ok(StatusWrapper()));
  }

  // Compares whole writes, so a wrapper or one piece of a split command does not count as the
  // command.
  size_t CountWrites(const Bytes& bytes) {
    size_t n = 0;
    for (const Bytes& w : script_->writes) n += w == bytes;
    return n;
  }

  IpcSandbox sandbox_;
  uint32_t location_ = 0;
  std::shared_ptr<FakeScript> script_;
  std::unique_ptr<FakeUsbBus> bus_;
  std::unique_ptr<CTestDevice> device_;
};

const Bytes kGetChallenge = {0x00, 0x84, 0x00, 0x00, 0x08};

TEST_F(TransportTest, WrappersAndDataPhasesHoldTheirBytes) {
  // Ten bytes come back: eight of data, then 90 00, which is split off as the status word and is
  // why outLength ends at 8.
  ScriptAnswer({{1, 2, 3, 4, 5, 6, 7, 8, 0x90, 0x00}});
  unsigned char out[8];
  CK_ULONG outLength = sizeof out;
  EXPECT_EQ(kSwSuccess, SendCommandSplitStatus(*device_, kGetChallenge.data(), 5, out, &outLength,
                                               kTimeoutDefaultMs));
  EXPECT_EQ(8u, outLength);
  EXPECT_EQ(Bytes(out, out + 8), Bytes({1, 2, 3, 4, 5, 6, 7, 8}));

  ASSERT_EQ(3u, script_->writes.size());
  // Bytes 8 to 11 carry the length of the data phase, low byte first: 05 00 00 00 for the five
  // bytes of kGetChallenge.
  const Bytes commandWrapper = {0x55, 0x53, 0x42, 0x43, 0x44, 0x33, 0x22, 0x11, 0x05, 0x00, 0x00,
                                0x00, 0x00, 0x00, 0x0A, 0xFF, 0x4E, 0x45, 0x4D, 0x52, 0x41, 0x00,
                                0x00, 0x00, 0x55, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(script_->writes[0], commandWrapper);
  EXPECT_EQ(script_->writes[1], kGetChallenge);
  // Starting from a copy pins down that the two wrappers differ only in the length and in byte 12;
  // everything else must stay the same within an exchange.
  Bytes answerWrapper = commandWrapper;
  StoreUInt32(&answerWrapper[8], kAnswerBufferSize);  // the room asked for
  answerWrapper[12] = 0x80;
  EXPECT_EQ(script_->writes[2], answerWrapper);
  // The status wrapper read asks for 13 bytes, the answer for the room.
  ASSERT_GE(script_->readRooms.size(), 3u);
  EXPECT_EQ(kStatusWrapperSize, script_->readRooms[0]);
  EXPECT_EQ(kRawAnswerRoom, script_->readRooms[1]);  // never more than the raw buffer
}

// 3000 bytes leave as 2048 and 952. The wrapper announces the total, not the size of a piece, and
// there is one wrapper for both, so the writes are wrapper, two pieces, answer wrapper.
TEST_F(TransportTest, LongCommandGoesOutInPiecesOfOneDataPhase) {
  Bytes command(3000, 0x5A);
  ScriptAnswer({{0x90, 0x00}});
  CK_ULONG length = 0;
  EXPECT_EQ(kSwSuccess, SendCommandSplitStatus(*device_, command.data(), command.size(), nullptr,
                                               &length, kTimeoutDefaultMs));
  ASSERT_EQ(4u, script_->writes.size());
  EXPECT_EQ(3000u, LoadUInt32(&script_->writes[0][8]));
  EXPECT_EQ(2048u, script_->writes[1].size());
  EXPECT_EQ(952u, script_->writes[2].size());
}

TEST_F(TransportTest, AnswerLongerThanTheRoomAcrossTransfersIsRefused) {
  // Two transfers of 10 bytes each fit the room of 16 one by one, not together.
  ScriptAnswer({Bytes(10, 0x11), Bytes(10, 0x22)});
  unsigned char answer[32];
  // The buffer is twice the room passed in, so the marked upper half shows any byte written past
  // the 16 allowed. The transfers add up to 20.
  memset(answer, 0xEE, sizeof answer);
  CK_ULONG length = 16;
  EXPECT_EQ(static_cast<CK_RV>(CKR_DATA_LEN_RANGE),
            TransceiveLocked(*device_, kGetChallenge.data(), 5, answer, &length,
                             kTimeoutDefaultMs));
  for (size_t i = 16; i < sizeof answer; ++i) ASSERT_EQ(0xEE, answer[i]) << i;
}

TEST_F(TransportTest, AnswerFillingTheRoomEndsAfterTheStatusWrapper) {
  // 6 and 10 bytes fill the room of 16 exactly. A full buffer must not end the exchange early, or
  // the closing status wrapper would be taken for the start of the next exchange.
  ScriptAnswer({Bytes(6, 0x11), Bytes(10, 0x22)});
  unsigned char answer[16];
  CK_ULONG length = sizeof answer;
  EXPECT_EQ(CKR_OK, TransceiveLocked(*device_, kGetChallenge.data(), 5, answer, &length,
                                     kTimeoutDefaultMs));
  EXPECT_EQ(16u, length);
  EXPECT_EQ(0x22, answer[15]);
  EXPECT_TRUE(script_->reads.empty()) << "the final status wrapper must be read";
}

TEST_F(TransportTest, StalledAnswerEndsWithWhatWasDelivered) {
  // A stall in the answer phase is not an error by itself: it is cleared once, the status wrapper
  // is still read, and that wrapper decides the result. Status 0 gives success with no data.
  script_->reads = {Ok(StatusWrapper()), Failed(UsbStatus::kStall), Ok(StatusWrapper())};
  unsigned char answer[16];
  CK_ULONG length = sizeof answer;
  EXPECT_EQ(CKR_OK, TransceiveLocked(*device_, kGetChallenge.data(), 5, answer, &length,
                                     kTimeoutDefaultMs));
  EXPECT_EQ(0u, length);
  EXPECT_EQ(1, script_->stallClears);

  // Split into a status word, an empty answer is a transport failure.
  script_->reads = {Ok(StatusWrapper()), Failed(UsbStatus::kStall), Ok(StatusWrapper())};
  EXPECT_EQ(kSwTransportFailed,
            SendCommandSplitStatus(*device_, kGetChallenge.data(), 5, nullptr, nullptr, 1000));

  // The same stall with status 1 in the closing wrapper turns the empty answer into a device
  // error.
  script_->reads = {Ok(StatusWrapper()), Failed(UsbStatus::kStall), Ok(StatusWrapper(1))};
  length = sizeof answer;
  EXPECT_EQ(static_cast<CK_RV>(CKR_DEVICE_ERROR),
            TransceiveLocked(*device_, kGetChallenge.data(), 5, answer, &length, 1000));
}

TEST_F(TransportTest, FailedCommandStatusStopsBeforeTheAnswer) {
  // Only one read is queued and only one may be made. The two writes are the command wrapper and
  // the command data.
  script_->reads = {Ok(StatusWrapper(1))};
  unsigned char answer[16];
  CK_ULONG length = sizeof answer;
  EXPECT_EQ(static_cast<CK_RV>(CKR_DEVICE_ERROR),
            TransceiveLocked(*device_, kGetChallenge.data(), 5, answer, &length, 1000));
  EXPECT_EQ(2u, script_->writes.size()) << "no answer wrapper after a failed command";
  EXPECT_EQ(1u, script_->readRooms.size());
}

TEST_F(TransportTest, TimeOutBeforeTheCommandWentOutSendsItAgain) {
  // The time-out hits the first write, the command wrapper, so the command itself has not reached
  // the token and may be sent again. The restart goes through one new discovery, and the log then
  // holds the command once.
  script_->writeResults = {UsbStatus::kTimeout};
  ScriptAnswer({{0x90, 0x00}});
  EXPECT_EQ(kSwSuccess,
            SendCommandSplitStatus(*device_, kGetChallenge.data(), 5, nullptr, nullptr, 1000));
  EXPECT_EQ(1, script_->discoveries);
  EXPECT_EQ(1u, CountWrites(kGetChallenge));
}

// Once the command data is out, the token may have carried it out, and a second sending would run
// it twice. The caller gets a transport failure instead, with no new discovery.
TEST_F(TransportTest, TimeOutAfterTheCommandWentOutIsNeverRepeated) {
  const std::vector<std::vector<Read>> scripts = {
      {Failed(UsbStatus::kTimeout)},                         // status wrapper
      {Ok(StatusWrapper()), Failed(UsbStatus::kTimeout)},    // answer
  };
  for (const auto& reads : scripts) {
    script_->writes.clear();
    script_->discoveries = 0;
    // Replaces the queue, which also drops the good answer left unread by the round before.
    script_->reads.assign(reads.begin(), reads.end());
    ScriptAnswer({{0x90, 0x00}});  // what a repeated command would get
    EXPECT_EQ(kSwTransportFailed,
              SendCommandSplitStatus(*device_, kGetChallenge.data(), 5, nullptr, nullptr, 1000));
    EXPECT_EQ(1u, CountWrites(kGetChallenge));
    EXPECT_EQ(0, script_->discoveries);
  }
  // A time-out on the last piece of a command may have delivered it.
  Bytes command(3000, 0x5A);
  script_->writes.clear();
  // The writes are wrapper, 2048 bytes and 952 bytes, and the third one times out. A log of
  // exactly three shows neither a repeat nor an answer wrapper after it.
  script_->writeResults = {UsbStatus::kOk, UsbStatus::kOk, UsbStatus::kTimeout};
  EXPECT_EQ(kSwTransportFailed,
            SendCommandSplitStatus(*device_, command.data(), command.size(), nullptr, nullptr,
                                   1000));
  EXPECT_EQ(3u, script_->writes.size());
}

TEST_F(TransportTest, RestartsAreBounded) {
  // Far more failures than the transport may use up, so the bound ends the loop and not the end of
  // the script. Each restart costs exactly one discovery.
  for (int i = 0; i < 50; ++i) script_->writeResults.push_back(UsbStatus::kTimeout);
  EXPECT_EQ(kSwTransportFailed,
            SendCommandSplitStatus(*device_, kGetChallenge.data(), 5, nullptr, nullptr, 1000));
  EXPECT_EQ(kMaxExchangeRestarts, script_->discoveries);

  // Unused time-outs must go, or they would mix with the open failures tested next.
  script_->writeResults.clear();
  script_->discoveries = 0;
  for (int i = 0; i < 200; ++i) {
    script_->interfaceOpens.push_back(UsbStatus::kExclusiveAccess);
    script_->deviceOpens.push_back(UsbStatus::kExclusiveAccess);
  }
  EXPECT_EQ(kSwTransportFailed,
            SendCommandSplitStatus(*device_, kGetChallenge.data(), 5, nullptr, nullptr, 1000));
  // Every restart may run one discovery with its own limited rounds, so the two limits multiply.
  // The 200 queued refusals keep each open failing throughout.
  EXPECT_LE(script_->reenumerations, (kMaxRediscoveries + 1) * kMaxExchangeRestarts);
  // The write log was not cleared between the halves, so this also shows that the first half never
  // got past its command wrapper.
  EXPECT_EQ(0u, CountWrites(kGetChallenge));
}

TEST_F(TransportTest, ExclusiveAccessOnceIsRecovered) {
  // Only the first interface open is refused; the exchange recovers through a single discovery and
  // then runs as usual.
  script_->interfaceOpens = {UsbStatus::kExclusiveAccess};
  ScriptAnswer({{0x90, 0x00}});
  EXPECT_EQ(kSwSuccess,
            SendCommandSplitStatus(*device_, kGetChallenge.data(), 5, nullptr, nullptr, 1000));
  EXPECT_EQ(1, script_->discoveries);
}

TEST_F(TransportTest, RemovedDeviceIsADeviceError) {
  // The device vanishes after the command was accepted. TransceiveLocked reports this as a device
  // error.
  script_->reads = {Ok(StatusWrapper()), Failed(UsbStatus::kNoDevice)};
  unsigned char answer[16];
  CK_ULONG length = sizeof answer;
  EXPECT_EQ(static_cast<CK_RV>(CKR_DEVICE_ERROR),
            TransceiveLocked(*device_, kGetChallenge.data(), 5, answer, &length, 1000));
}

TEST_F(TransportTest, NoRoomOrNoInterfaceSendsNothing) {
  unsigned char answer[16];
  // The room is judged by its low 16 bits, so 0x10000 counts as none and the call is refused
  // before the first write.
  CK_ULONG length = 0x10000;  // low 16 bits 0
  EXPECT_EQ(static_cast<CK_RV>(CKR_GENERAL_ERROR),
            TransceiveLocked(*device_, kGetChallenge.data(), 5, answer, &length, 1000));
  EXPECT_TRUE(script_->writes.empty());
  device_->Close();
  // A proper room again, so that the second refusal can come only from the closed interface.
  length = sizeof answer;
  EXPECT_EQ(static_cast<CK_RV>(CKR_GENERAL_ERROR),
            TransceiveLocked(*device_, kGetChallenge.data(), 5, answer, &length, 1000));
  EXPECT_TRUE(script_->writes.empty());
}

TEST_F(TransportTest, DiscoveryWithoutTheDeviceLeavesTheInterface) {
  // Flipping the lowest bit names a location the fake bus does not have, so the search fails and
  // the object stays without an interface.
  CTestDevice other(nullptr, DeviceLockName(location_ ^ 1));
  EXPECT_EQ(static_cast<CK_RV>(CKR_DEVICE_ERROR), FindUsbDevice(other));
  EXPECT_EQ(nullptr, other.UsbInterface());
  CUsbInterface* before = device_->UsbInterface();
  ASSERT_NE(nullptr, before);
  // One refused device open leads to one re-enumeration, after which the search succeeds and the
  // device again holds an interface and an open lock.
  script_->deviceOpens = {UsbStatus::kExclusiveAccess};
  EXPECT_EQ(CKR_OK, FindUsbDevice(*device_));
  EXPECT_EQ(1, script_->reenumerations);
  EXPECT_NE(nullptr, device_->UsbInterface());
  EXPECT_TRUE(device_->TokenLock().IsOpen());
}

TEST(SplitStatusWordTest, Cases) {
  // 18 data bytes followed by 90 00. Against a room of 10 the split fails but still reports the 18
  // bytes needed.
  Bytes answer(20, 0x41);
  answer[18] = 0x90;
  answer[19] = 0x00;
  unsigned char out[10];
  CK_ULONG length = sizeof out;
  EXPECT_EQ(kSwAnswerTooLong, SplitStatusWord(answer.data(), 20, out, &length));
  EXPECT_EQ(18u, length);
  length = 0;
  // With no output buffer the room is not checked: a length of 0 on entry still gives success and
  // returns 18.
  EXPECT_EQ(kSwSuccess, SplitStatusWord(answer.data(), 20, nullptr, &length));
  EXPECT_EQ(18u, length);
  EXPECT_EQ(kSwSuccess, SplitStatusWord(answer.data(), 20, nullptr, nullptr));
  // One byte cannot hold a two-byte status word, so it counts as a transport failure.
  EXPECT_EQ(kSwTransportFailed, SplitStatusWord(answer.data(), 1, nullptr, nullptr));
  Bytes sixF87 = {0x6F, 0x87};
  length = sizeof out;
  EXPECT_EQ(kSwConfirmTimedOut, SplitStatusWord(sixF87.data(), 2, out, &length));
  EXPECT_EQ(0u, length);
}

// The channel seen through the transport: commands go out padded and
// enciphered, answers come back deciphered.
TEST_F(TransportTest, ChannelWrapsCommandsAndUnwrapsAnswers) {
  const unsigned char key[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  device_->SetChannelKey(key);
  // Padding comes off from the end: the zeros, then the 80 marker, leaving DE AD 90 00. The status
  // word is then split off, and DE AD reaches the caller.
  Bytes plainAnswer = {0xDE, 0xAD, 0x90, 0x00, 0x80, 0x00, 0x00, 0x00};
  Bytes cipherAnswer(8);
  DesChainEncrypt(plainAnswer.data(), cipherAnswer.data(), key, 8);
  ScriptAnswer({cipherAnswer});
  Bytes command(64, 0x33);
  unsigned char out[8];
  CK_ULONG outLength = sizeof out;
  EXPECT_EQ(kSwSuccess, SendCommandSplitStatus(*device_, command.data(), command.size(), out,
                                               &outLength, 1000));
  EXPECT_EQ(Bytes(out, out + outLength), Bytes({0xDE, 0xAD}));
  ASSERT_EQ(3u, script_->writes.size());
  // The marker is added even when the command already fills its block, so 64 bytes grow to 65 and
  // are then filled with zeros to 128. The wrapper announces the padded length.
  EXPECT_EQ(128u, LoadUInt32(&script_->writes[0][8]));
  Bytes sent = script_->writes[1];
  ASSERT_EQ(128u, sent.size());
  DesChainDecrypt(sent.data(), sent.data(), key, sent.size());
  Bytes expected = command;
  expected.push_back(0x80);
  expected.resize(128, 0x00);
  EXPECT_EQ(sent, expected);

  // An answer that deciphers without its 80 marker is refused.
  Bytes badPlain = {0xDE, 0xAD, 0x90, 0x00, 0x00, 0x00, 0x00, 0x01};
  DesChainEncrypt(badPlain.data(), cipherAnswer.data(), key, 8);
  script_->writes.clear();
  ScriptAnswer({cipherAnswer});
  unsigned char raw[32];
  CK_ULONG rawLength = sizeof raw;
  EXPECT_EQ(static_cast<CK_RV>(CKR_GENERAL_ERROR),
            TransceiveLocked(*device_, command.data(), command.size(), raw, &rawLength, 1000));
}

}  // namespace

namespace {

TEST_F(TransportTest, ProtectedCommandFetchesAChallengeFirst) {
  // A key of 12 bytes cannot protect the command: only GET CHALLENGE goes out.
  ScriptAnswer({{1, 2, 3, 4, 5, 6, 7, 8, 0x90, 0x00}});
  Bytes key12(12, 1), data = {0x3F, 0x00};
  // The command carries two data bytes, 3F 00, and is reused for each Transmit below.
  ApduCommand erase(0x84, 0xEE, 0, 0, 2, data.data(), 2);
  EXPECT_EQ(kSwNotSerialisable,
            device_->Transmit(erase, nullptr, nullptr, key12.data(), 12, kSmMac, 1000));
  ASSERT_EQ(3u, script_->writes.size());
  EXPECT_EQ(script_->writes[1], kGetChallenge);

  // The challenge is the MAC's initial value.
  script_->writes.clear();
  // Two exchanges are queued because one protected Transmit makes two: the challenge, then the
  // command itself.
  ScriptAnswer({{1, 2, 3, 4, 5, 6, 7, 8, 0x90, 0x00}});
  ScriptAnswer({{0x90, 0x00}});
  Bytes key8(8, 0x42);
  EXPECT_EQ(kSwSuccess, device_->Transmit(erase, nullptr, nullptr, key8.data(), 8, kSmMac, 1000));
  ASSERT_EQ(6u, script_->writes.size());
  // Writes 0 to 2 belong to the challenge and 3 to 5 to the command, so index 4 is the command
  // data: five header bytes, two data bytes and a four-byte MAC. The MAC covers the first seven.
  const Bytes& sent = script_->writes[4];
  ASSERT_EQ(11u, sent.size());
  const unsigned char challenge[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  unsigned char mac[4];
  ASSERT_TRUE(DesCbcMac(key8.data(), challenge, sent.data(), mac, 7));
  EXPECT_EQ(Bytes(sent.begin() + 7, sent.end()), Bytes(mac, mac + 4));

  // A refused challenge stops the command.
  script_->writes.clear();
  ScriptAnswer({{0x6F, 0x87}});
  EXPECT_EQ(kSwConfirmTimedOut,
            device_->Transmit(erase, nullptr, nullptr, key8.data(), 8, kSmMac, 1000));
  // Unlike 6F 87, which is handed through, this refusal becomes a transport failure. The write log
  // is kept across both attempts: two challenges of three writes each make six.
  ScriptAnswer({{0x6A, 0x82}});
  EXPECT_EQ(kSwTransportFailed,
            device_->Transmit(erase, nullptr, nullptr, key8.data(), 8, kSmMac, 1000));
  EXPECT_EQ(6u, script_->writes.size()) << "only the two challenges went out";
}

TEST_F(TransportTest, UnlockedExchangeWorksWhileAnotherThreadHoldsTheLock) {
  ASSERT_EQ(CKR_OK, device_->Lock());
  // Only the last 90 00 is the status word. The 90 00 before it is data and must reach the caller
  // with the leading 01.
  ScriptAnswer({{0x01, 0x90, 0x00, 0x90, 0x00}});
  unsigned char status[3] = {};
  CK_ULONG length = sizeof status;
  // Were the poll to take the device lock it would wait for this thread.
  auto poll = std::async(std::launch::async, [&] {
    ApduCommand button(0x80, 0x36, 0, 0, 0, nullptr, 3);
    return device_->SendCommandUnlocked(button, status, &length, nullptr, 0, kSmPlain);
  });
  bool finished = poll.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  // The future from std::async waits for its thread when destroyed, so a poll stuck on the lock
  // would hang the test at the failing assertion. Releasing the lock first lets it end.
  if (!finished) device_->Unlock();
  ASSERT_TRUE(finished);
  EXPECT_EQ(kSwSuccess, poll.get());
  EXPECT_EQ(Bytes(status, status + 3), Bytes({0x01, 0x90, 0x00}));
  EXPECT_EQ(CKR_OK, device_->Unlock());
}

}  // namespace
