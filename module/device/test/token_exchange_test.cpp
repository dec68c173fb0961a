// The device against a simulated token running as its own process.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "command_channel.h"
#include "device_config.h"
#include "bus_backends.h"
#include "sim_token_fixture.h"
#include "usb_transport.h"

namespace {

std::string StatField(const std::string& stats, const std::string& name) {
  size_t at = stats.find(" " + name + "=");
  if (at == std::string::npos) return "";
  at += name.size() + 2;
  return stats.substr(at, stats.find(' ', at) - at);
}

// Over the simulated bus, and over the libusb backend with a fake of
// libusb's calls that carries its transfers to the same token.
class TokenExchangeTest : public SimTokenDeviceTest,
                          public ::testing::WithParamInterface<BusBackend> {
 protected:
  void SetUp() override {
    SimTokenDeviceTest::SetUp();
    UseBusBackend(GetParam());
  }
  void TearDown() override {
    SimTokenDeviceTest::TearDown();
    UseBusBackend(BusBackend::kSimulated);
  }
  uint32_t NewLocation() override { return NewTokenLocation(GetParam()); }

  void OpenDevice() {
    ASSERT_EQ(CKR_OK, FindUsbDevice(*device_));
    ASSERT_EQ(CKR_OK, SetupChannel(*device_));
  }

  uint16_t Challenge(unsigned char out[8], CK_ULONG* length) {
    ApduCommand challenge(0x00, 0x84, 0x00, 0x00, 0, nullptr, 8);
    *length = 8;
    return device_->Transmit(challenge, out, length, nullptr, 0, kSmPlain, kTimeoutDefaultMs);
  }

  uint16_t Challenge() {
    unsigned char out[8];
    CK_ULONG length;
    return Challenge(out, &length);
  }

  long Executed() { return std::stol(StatField(token_.Control("stats"), "executed")); }

};

TEST_P(TokenExchangeTest, OpensTheChannelAndExchangesCommands) {
  StartToken();
  OpenDevice();
  EXPECT_TRUE(device_->IsChannelOn());
  unsigned char first[8], second[8];
  CK_ULONG length = 0;
  ASSERT_EQ(kSwSuccess, Challenge(first, &length));
  EXPECT_EQ(8u, length);
  ASSERT_EQ(kSwSuccess, Challenge(second, &length));
  EXPECT_NE(0, memcmp(first, second, 8));

  // The token read the enciphered command as it was built.
  ApduCommand unknown(0x80, 0x99, 0x01, 0x02, 0, nullptr, 0);
  EXPECT_EQ(kSwInsNotSupported,
            device_->Transmit(unknown, nullptr, nullptr, nullptr, 0, kSmPlain, kTimeoutDefaultMs));
  std::string stats = token_.Control("stats");
  EXPECT_EQ("on", StatField(stats, "channel"));
  EXPECT_EQ("8099010200", StatField(stats, "last"));
}

TEST_P(TokenExchangeTest, TokenWithoutChannelSetUpStaysPlain) {
  StartToken({"--no-channel"});
  OpenDevice();
  EXPECT_FALSE(device_->IsChannelOn());
  EXPECT_EQ(kSwSuccess, Challenge());
  EXPECT_EQ("off", StatField(token_.Control("stats"), "channel"));
}

TEST_P(TokenExchangeTest, AnotherProcessOpensItsOwnChannelToTheSameToken) {
  StartToken();
  OpenDevice();
  PeerProcess peer;
  std::vector<std::string> environment = sandbox_.PeerEnvironment();
  environment.push_back("VO_SIMBUS_DIR=" + SimTokenProcess::BusDirectory(sandbox_));
  ASSERT_TRUE(peer.Spawn(DEVICE_PEER_PATH, {}, environment));
  ASSERT_EQ("ok 0 on", peer.Command("open " + token_.LocationText()));
  // Both processes at once: the device lock keeps their exchanges apart.
  ASSERT_TRUE(peer.Send("challenges 40"));
  int failures = 0;
  for (int i = 0; i < 40; ++i) failures += Challenge() != kSwSuccess;
  EXPECT_EQ(0, failures);
  std::string reply;
  ASSERT_TRUE(peer.ReadLine(&reply, 60000));
  EXPECT_EQ("ok 0", reply);

  // While one process holds the device lock, the other's exchange waits.
  ASSERT_EQ("ok 0", peer.Command("lock"));
  ASSERT_TRUE(device_->TokenLock().TryLock() != IPC_OK);
  ASSERT_EQ("ok 0", peer.Command("unlock"));
  EXPECT_EQ(kSwSuccess, Challenge());
}

TEST_P(TokenExchangeTest, MacProtectedCommandIsCheckedByTheToken) {
  StartToken();
  OpenDevice();
  const unsigned char data[] = {0x3F, 0x00};
  ApduCommand erase(0x84, 0xEE, 0x00, 0x00, 2, data, 2);
  unsigned char wrongKey[8];
  memcpy(wrongKey, kEraseMacKey, 8);
  wrongKey[7] ^= 0x02;  // a bit that is not a parity bit
  EXPECT_EQ(0x6988, device_->Transmit(erase, nullptr, nullptr, wrongKey, 8, kSmMac,
                                      kTimeoutDefaultMs));
  EXPECT_NE(0x6988, device_->Transmit(erase, nullptr, nullptr, kEraseMacKey, 8, kSmMac,
                                      kTimeoutDefaultMs));
  std::string stats = token_.Control("stats");
  EXPECT_EQ("1", StatField(stats, "macs-accepted"));
  EXPECT_EQ("1", StatField(stats, "macs-rejected"));
}

TEST_P(TokenExchangeTest, FaultSwitchesTakeTheirErrorPaths) {
  StartToken();
  OpenDevice();
  struct Case {
    const char* fault;
    uint16_t sw;
    long executed;  // commands the token executed for the one sent
  };
  const Case cases[] = {
      {"stall 1", kSwTransportFailed, 1},          // the answer is lost
      {"timeout-send 1", kSwSuccess, 1},           // sent again after rediscovery
      {"timeout-answer 1", kSwTransportFailed, 1}, // executed, never sent twice
      {"exclusive 1", kSwSuccess, 1},
      {"bad-status 1", kSwTransportFailed, 0},
  };
  for (const auto& c : cases) {
    ASSERT_EQ("ok", token_.Control(std::string("fault ") + c.fault));
    long before = Executed();
    EXPECT_EQ(c.sw, Challenge()) << c.fault;
    EXPECT_EQ(c.executed, Executed() - before) << c.fault;
    EXPECT_EQ(kSwSuccess, Challenge()) << "the token works again after " << c.fault;
  }
}

TEST_P(TokenExchangeTest, LastingExclusiveAccessGivesUp) {
  StartToken();
  OpenDevice();
  ASSERT_EQ("ok", token_.Control("fault exclusive 100000"));
  EXPECT_EQ(kSwTransportFailed, Challenge());
  ASSERT_EQ("ok", token_.Control("fault clear"));
  // The re-enumerations closed the device; it is found again.
  if (device_->UsbInterface() == nullptr) {
    ASSERT_EQ(CKR_OK, FindUsbDevice(*device_));
  }
  EXPECT_EQ(kSwSuccess, Challenge());
}

TEST_P(TokenExchangeTest, RemovalDuringAnExchangeIsADeviceError) {
  StartToken();
  OpenDevice();
  ASSERT_EQ("ok", token_.Control("fault unplug-after-command"));
  EXPECT_EQ(kSwTransportFailed, Challenge());
  EXPECT_EQ(kSwTransportFailed, Challenge());
  EXPECT_EQ(static_cast<CK_RV>(CKR_DEVICE_ERROR), FindUsbDevice(*device_));
  // Plugged in again, the token is another plugging: the token object made
  // for the one that left never reaches it.
  const PluggingId left = device_->Plugging();
  ASSERT_TRUE(left.IsKnown());
  ASSERT_EQ("ok", token_.Control("plug"));
  EXPECT_EQ(static_cast<CK_RV>(CKR_DEVICE_ERROR), FindUsbDevice(*device_));
  // Made for the new plugging (as a slot makes one), it has a new power-up
  // and a new channel.
  device_->SetPlugging(PluggingId());
  OpenDevice();
  EXPECT_EQ(PluggingMatch::kOther, left.Match(device_->Plugging()));
  EXPECT_EQ(kSwSuccess, Challenge());
}

TEST_P(TokenExchangeTest, KilledTokenIsADeviceError) {
  StartToken();
  OpenDevice();
  ASSERT_TRUE(token_.Kill());
  EXPECT_EQ(kSwTransportFailed, Challenge());
  EXPECT_EQ(static_cast<CK_RV>(CKR_DEVICE_ERROR), FindUsbDevice(*device_));
}

VO_INSTANTIATE_FOR_BUS_BACKENDS(TokenExchangeTest);

}  // namespace
