// The simulated token's framing, command reading and state file, in process.
#include "sim_token.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "byte_helpers.h"
#include "ipc_sandbox.h"
#include "token_state.h"

namespace {

using Bytes = std::vector<unsigned char>;

class SimTokenTest : public ::testing::Test {
 protected:
  SimTokenTest() : token_(Options(), &state_) {}

  static CSimToken::Options Options() {
    CSimToken::Options options;
    options.locationId = 0x01020304;
    options.vendorId = 0x1111;
    options.productId = 0x2222;
    return options;
  }

  SimFrame Request(int connection, SimRequest type, uint8_t pipe = 0, const Bytes& payload = {},
                   uint32_t value = 0) {
    SimFrame frame;
    frame.code = static_cast<uint8_t>(type);
    frame.pipe = pipe;
    frame.value = value;
    frame.payload = payload;
    CSimToken::Action action;
    SimFrame reply = token_.HandleRequest(connection, frame, &action);
    EXPECT_EQ(CSimToken::Action::kReply, action);
    return reply;
  }

  static Bytes Wrapper(uint32_t tag, uint32_t length, uint8_t flags) {
    Bytes w(31, 0);
    StoreUInt32(&w[0], 0x43425355);
    StoreUInt32(&w[4], tag);
    StoreUInt32(&w[8], length);
    w[12] = flags;
    w[14] = 10;
    return w;
  }

  static UsbStatus Status(const SimFrame& reply) { return static_cast<UsbStatus>(reply.code); }

  CTokenState state_;
  CSimToken token_;
};

TEST_F(SimTokenTest, BulkOnlyExchangeEchoesTheTagWithAGoodStatus) {
  ASSERT_EQ(UsbStatus::kOk, Status(Request(1, SimRequest::kInterfaceOpen)));
  const Bytes challenge = {0x00, 0x84, 0x00, 0x00, 0x08};
  ASSERT_EQ(UsbStatus::kOk,
            Status(Request(1, SimRequest::kWrite, 2, Wrapper(0xA1B2C3D4, 5, 0x00))));
  ASSERT_EQ(UsbStatus::kOk, Status(Request(1, SimRequest::kWrite, 2, challenge)));
  SimFrame status = Request(1, SimRequest::kRead, 1, {}, 13);
  ASSERT_EQ(UsbStatus::kOk, Status(status));
  EXPECT_EQ(status.payload, Bytes({0x55, 0x53, 0x42, 0x53, 0xD4, 0xC3, 0xB2, 0xA1, 0, 0, 0, 0, 0}));

  ASSERT_EQ(UsbStatus::kOk,
            Status(Request(1, SimRequest::kWrite, 2, Wrapper(0x11223344, 4166, 0x80))));
  SimFrame data = Request(1, SimRequest::kRead, 1, {}, 4160);
  ASSERT_EQ(UsbStatus::kOk, Status(data));
  ASSERT_EQ(10u, data.payload.size());
  EXPECT_EQ(Bytes(data.payload.end() - 2, data.payload.end()), Bytes({0x90, 0x00}));
  EXPECT_EQ(Bytes(data.payload.begin(), data.payload.end() - 2), token_.LastChallenge());
  SimFrame end = Request(1, SimRequest::kRead, 1, {}, 4160);
  EXPECT_EQ(end.payload,
            Bytes({0x55, 0x53, 0x42, 0x53, 0x44, 0x33, 0x22, 0x11, 0, 0, 0, 0, 0}));
}

TEST_F(SimTokenTest, ClaimsBelongToOneConnection) {
  EXPECT_EQ(UsbStatus::kOk, Status(Request(1, SimRequest::kInterfaceOpen)));
  EXPECT_EQ(UsbStatus::kExclusiveAccess, Status(Request(2, SimRequest::kInterfaceOpen)));
  EXPECT_EQ(UsbStatus::kError, Status(Request(2, SimRequest::kRead, 1, {}, 13)));
  token_.ConnectionClosed(1);
  EXPECT_EQ(UsbStatus::kOk, Status(Request(2, SimRequest::kInterfaceOpen)));
  SimFrame info = Request(3, SimRequest::kInfo);
  ASSERT_EQ(8u, info.payload.size());
  EXPECT_EQ(0x1111, LoadUInt16(&info.payload[0]));
  EXPECT_EQ(0x2222, LoadUInt16(&info.payload[2]));
  EXPECT_EQ(0x01020304u, LoadUInt32(&info.payload[4]));
}

TEST_F(SimTokenTest, CommandsItCannotReadOrDoesNotKnow) {
  struct Case {
    const char* name;
    Bytes command;
    uint16_t sw;
  };
  const Case cases[] = {
      {"unknown instruction", {0x80, 0x99, 0x00, 0x00, 0x00}, 0x6D00},
      {"header only", {0x80, 0x99, 0x00, 0x00}, 0x6D00},
      {"too short", {0x80, 0x99}, 0x6700},
      {"data shorter than Lc", {0x00, 0xA4, 0x00, 0x00, 0x05, 0x3F}, 0x6700},
      {"challenge of 9", {0x00, 0x84, 0x00, 0x00, 0x09}, 0x6700},
      {"challenge without Le", {0x00, 0x84, 0x00, 0x00, 0x00}, 0x6700},
      {"MAC command without challenge", {0x84, 0xEE, 0x00, 0x00, 0x06, 0x3F, 0x00, 1, 2, 3, 4},
       0x6988},
      {"set-up with wrong Le", {0x00, 0x47, 0x47, 0x4B, 0x10}, 0x6700},
  };
  for (const auto& c : cases) {
    Bytes answer = token_.ExecuteCommand(c.command);
    ASSERT_GE(answer.size(), 2u) << c.name;
    EXPECT_EQ(c.sw, answer[answer.size() - 2] << 8 | answer.back()) << c.name;
  }
  EXPECT_FALSE(token_.ChannelOn());
}

TEST(TokenStateTest, SurvivesAReloadAndRefusesDamage) {
  IpcSandbox sandbox;
  std::string path = sandbox.Directory() + "/token.state";
  CTokenState state;
  ASSERT_TRUE(state.Load(path));
  EXPECT_TRUE(state.IsFresh());
  ASSERT_TRUE(state.Set("hardware-serial", {0x01, 0xAB, 0xFF}));
  ASSERT_TRUE(state.Set("empty", {}));
  EXPECT_FALSE(state.Set("bad name", {1}));

  CTokenState again;
  ASSERT_TRUE(again.Load(path));
  EXPECT_FALSE(again.IsFresh());
  EXPECT_EQ(Bytes({0x01, 0xAB, 0xFF}), again.Get("hardware-serial"));
  EXPECT_TRUE(again.Has("empty"));
  ASSERT_TRUE(again.Erase("empty"));
  CTokenState third;
  ASSERT_TRUE(third.Load(path));
  EXPECT_FALSE(third.Has("empty"));

  std::ofstream(path) << "hardware-serial 0g\n";
  CTokenState damaged;
  EXPECT_FALSE(damaged.Load(path));
}

}  // namespace
