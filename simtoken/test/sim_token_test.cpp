// The simulated token's framing, command reading and state file, in process.
#include "sim_token.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "byte_helpers.h"
#include "ipc_sandbox.h"
#include "rsa.h"
#include "sim_application.h"
#include "sim_commands.h"
#include "sim_transport_key.h"
#include "t4k_device.h"
#include "token_state.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Builds the 31-byte command wrapper of USB bulk-only transport, numbers least significant byte
// first, so the signature goes out as 55 53 42 43, "USBC". The length is what the next transfer
// may carry, and flag 0x80 means that it goes from token to host. Bytes not set here stay zero.
Bytes Wrapper(uint32_t tag, uint32_t length, uint8_t flags) {
  Bytes w(31, 0);
  StoreUInt32(&w[0], 0x43425355);
  StoreUInt32(&w[4], tag);
  StoreUInt32(&w[8], length);
  w[12] = flags;
  w[14] = 10;
  return w;
}

// Drives the token through the requests a host's connection makes, with no application attached
// and a state that is never loaded from a file.
class SimTokenTest : public ::testing::Test {
 protected:
  // Options() is static, so it can be called before token_ exists.
  SimTokenTest() : token_(Options(), &state_) {}

  static CSimToken::Options Options() {
    CSimToken::Options options;
    options.locationId = 0x01020304;
    options.vendorId = 0x1111;
    options.productId = 0x2222;
    return options;
  }

  // Sends one request as the given connection and expects the token to stay plugged in; a test
  // that pulls it out has to call HandleRequest itself. For a read, value is the most bytes the
  // host will take.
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

  // One field serves both ways: the code is the request's type going in and the result coming
  // back.
  static UsbStatus Status(const SimFrame& reply) { return static_cast<UsbStatus>(reply.code); }

  // Declared before token_, which keeps its address.
  CTokenState state_;
  CSimToken token_;
};

TEST_F(SimTokenTest, BulkOnlyExchangeEchoesTheTagWithAGoodStatus) {
  // The interface must be claimed before the pipes can be used. Writes go to pipe 2 and reads come
  // from pipe 1.
  ASSERT_EQ(UsbStatus::kOk, Status(Request(1, SimRequest::kInterfaceOpen)));
  const Bytes challenge = {0x00, 0x84, 0x00, 0x00, 0x08};
  // Announces the five bytes of the command that follows in a write of its own.
  ASSERT_EQ(UsbStatus::kOk,
            Status(Request(1, SimRequest::kWrite, 2, Wrapper(0xA1B2C3D4, 5, 0x00))));
  ASSERT_EQ(UsbStatus::kOk, Status(Request(1, SimRequest::kWrite, 2, challenge)));
  SimFrame status = Request(1, SimRequest::kRead, 1, {}, 13);
  ASSERT_EQ(UsbStatus::kOk, Status(status));
  // The status wrapper is 13 bytes: the signature "USBS", the tag 0xA1B2C3D4 least significant
  // byte first, four bytes of residue and a status of 0.
  EXPECT_EQ(status.payload, Bytes({0x55, 0x53, 0x42, 0x53, 0xD4, 0xC3, 0xB2, 0xA1, 0, 0, 0, 0, 0}));

  // The answer is collected by a second wrapper with its own tag and flag 0x80.
  ASSERT_EQ(UsbStatus::kOk,
            Status(Request(1, SimRequest::kWrite, 2, Wrapper(0x11223344, 4166, 0x80))));
  SimFrame data = Request(1, SimRequest::kRead, 1, {}, 4160);
  ASSERT_EQ(UsbStatus::kOk, Status(data));
  // Eight bytes of challenge and the two of the status word. The host asked for 4160, and a
  // shorter answer is no error.
  ASSERT_EQ(10u, data.payload.size());
  EXPECT_EQ(Bytes(data.payload.end() - 2, data.payload.end()), Bytes({0x90, 0x00}));
  EXPECT_EQ(Bytes(data.payload.begin(), data.payload.end() - 2), token_.LastChallenge());
  // Once the data have been read, the same read returns the status wrapper, now with the second
  // tag.
  SimFrame end = Request(1, SimRequest::kRead, 1, {}, 4160);
  EXPECT_EQ(end.payload,
            Bytes({0x55, 0x53, 0x42, 0x53, 0x44, 0x33, 0x22, 0x11, 0, 0, 0, 0, 0}));
}

TEST_F(SimTokenTest, ClaimsBelongToOneConnection) {
  EXPECT_EQ(UsbStatus::kOk, Status(Request(1, SimRequest::kInterfaceOpen)));
  EXPECT_EQ(UsbStatus::kExclusiveAccess, Status(Request(2, SimRequest::kInterfaceOpen)));
  // Without the claim a connection cannot read, even while the interface's owner is idle.
  EXPECT_EQ(UsbStatus::kError, Status(Request(2, SimRequest::kRead, 1, {}, 13)));
  // Closing the connection gives up its claim, which lets the second one in.
  token_.ConnectionClosed(1);
  EXPECT_EQ(UsbStatus::kOk, Status(Request(2, SimRequest::kInterfaceOpen)));
  token_.SetPluggingInstance(0x0A0B0C0D01020304ull);
  // Information needs no claim: connection 3 gets it while connection 2 holds the interface.
  SimFrame info = Request(3, SimRequest::kInfo);
  ASSERT_EQ(16u, info.payload.size());
  EXPECT_EQ(0x1111, LoadUInt16(&info.payload[0]));
  EXPECT_EQ(0x2222, LoadUInt16(&info.payload[2]));
  EXPECT_EQ(0x01020304u, LoadUInt32(&info.payload[4]));
  // The plugging's instance number, low word first.
  EXPECT_EQ(0x01020304u, LoadUInt32(&info.payload[8]));
  EXPECT_EQ(0x0A0B0C0Du, LoadUInt32(&info.payload[12]));
}

// Commands go straight to ExecuteCommand, without the USB framing. With nothing attached to the
// token, these are the answers it gives by itself.
TEST_F(SimTokenTest, CommandsItCannotReadOrDoesNotKnow) {
  struct Case {
    const char* name;
    Bytes command;
    uint16_t sw;
  };
  // In "data shorter than Lc" five bytes are promised and one is there. The MAC command carries
  // two bytes of data and four of MAC, and fails because no challenge was fetched before it.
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
    // The status word is the last two bytes, high byte first: 6D and 00 make 0x6D00. The ASSERT
    // above keeps this from reading before the start of a short answer.
    EXPECT_EQ(c.sw, answer[answer.size() - 2] << 8 | answer.back()) << c.name;
  }
  // The refused set-up must not leave the secure channel on.
  EXPECT_FALSE(token_.ChannelOn());
}

// The application's rules, driven command by command in this process.
class SimApplicationTest : public ::testing::Test {
 protected:
  // The serial number is set to known bytes before the token is made, so that the tests can
  // compare it, as text, with "0123456789ABCDEF".
  SimApplicationTest() {
    state_.Load(sandbox_.Directory() + "/token.state");
    state_.Set("hardware-serial", {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF});
    CSimToken::Options options;
    token_.reset(new CSimToken(options, &state_));
    application_.reset(new CSimApplication(*token_, CSimApplication::Options()));
  }

  uint16_t Run(const Bytes& command, Bytes* data = nullptr) {
    return RunCommand(*token_, command, data);
  }

  // The name is taken as 16 bytes by count, not as a terminated string.
  Bytes SelectName() {
    return Command({0x00, 0xA4, 0x04, 0x00},
                   Bytes(kVendorApplicationName, kVendorApplicationName + 16));
  }

  // Later members refer to earlier ones and are destroyed first, so the order must stay.
  IpcSandbox sandbox_;
  CTokenState state_;
  std::unique_ptr<CSimToken> token_;
  std::unique_ptr<CSimApplication> application_;
};

TEST_F(SimApplicationTest, FilesBelongToTheApplication) {
  const Bytes selectHeader = {0x00, 0xA4, 0x00, 0x00};
  // The application cannot be selected before it has been created.
  EXPECT_EQ(0x6A82, Run(SelectName()));
  ASSERT_TRUE(application_->Create({'1', '2', '3', '4'}, {'5', '6'}));
  // From the master file the application's files are not found.
  EXPECT_EQ(0x6A82, Run(Command(selectHeader, {0xA0, 0x01})));
  EXPECT_EQ(0x6986, Run(Command({0x80, 0xB0, 0x00, 0x00}, {}, 8)));
  // The whole name counts: a difference in its last byte alone is enough not to be found.
  Bytes other = Bytes(kVendorApplicationName, kVendorApplicationName + 16);
  other[15] = 1;
  EXPECT_EQ(0x6A82, Run(Command({0x00, 0xA4, 0x04, 0x00}, other)));
  ASSERT_EQ(0x9000, Run(SelectName()));
  Bytes fcp;
  ASSERT_EQ(0x9000, Run(Command(selectHeader, {0xA0, 0x01}), &fcp));
  // Tag 62 with four bytes inside: tag 80, length 2, and the file's size 0x01DA, which is 474.
  EXPECT_EQ(Bytes({0x62, 0x04, 0x80, 0x02, 0x01, 0xDA}), fcp);
  Bytes serial;
  // The offset is in P1 and P2: 0x003A is byte 58, where the serial number stands as 16
  // hexadecimal digits.
  ASSERT_EQ(0x9000, Run(Command({0x80, 0xB0, 0x00, 0x3A}, {}, 16), &serial));
  EXPECT_EQ(Bytes({'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'A', 'B', 'C', 'D', 'E', 'F'}),
            serial);
  // 0x01D0 is 464, and 11 bytes from there would end at 475, one past the file's 474. The refused
  // write ends at 475 as well (473 + 2); the one after it ends at 474 exactly and fits.
  EXPECT_EQ(0x6B00, Run(Command({0x80, 0xB0, 0x01, 0xD0}, {}, 11)));
  EXPECT_EQ(0x6B00, Run(Command({0x80, 0xD6, 0x01, 0xD9}, {1, 2})));
  EXPECT_EQ(0x9000, Run(Command({0x80, 0xD6, 0x01, 0xD8}, {1, 2})));
  EXPECT_EQ(0x6A82, Run(Command(selectHeader, {0xA0, 0x04})));
  // A power-up goes back to the master file.
  token_->PowerUp();
  EXPECT_EQ(0x6986, Run(Command({0x80, 0xB0, 0x00, 0x00}, {}, 8)));
  EXPECT_EQ(Bytes({'5', '6'}), state_.Get("so-pin"));
}

TEST_F(SimApplicationTest, InitialisationTakesAWrappedBlockAndEraseNeedsItsMac) {
  // The block the module builds: the data masked with the last challenge.
  Bytes data(kVendorApplicationName, kVendorApplicationName + 16);
  // After the application's name come the PIN's reference 0x11, its length 4 and the PIN "9876".
  data.insert(data.end(), {0x11, 0x04, '9', '8', '7', '6'});
  // The 22 bytes of data become one block of 128, whatever their length. It is kept in a variable
  // because the very same block is sent a second time below.
  Bytes cryptogram = WrapForToken(*token_, data);
  ASSERT_EQ(128u, cryptogram.size());
  Bytes command = {0x84, 0x3E, 0x00, 0x00, 0x80};
  command.insert(command.end(), cryptogram.begin(), cryptogram.end());
  ASSERT_EQ(0x9000, Run(command));
  EXPECT_EQ(Bytes({'9', '8', '7', '6'}), state_.Get("user-pin"));
  // The block named only the user PIN, so no entry is made for the other one.
  EXPECT_FALSE(state_.Has("so-pin"));
  EXPECT_TRUE(application_->Exists());
  // The challenge served once: the same block again is refused.
  EXPECT_EQ(0x6A80, Run(command));

  // Erasing without the MAC is refused and changes nothing.
  EXPECT_EQ(0x6982, Run(Command({0x80, 0xEE, 0x00, 0x00}, {0x3F, 0x00})));
  EXPECT_TRUE(application_->Exists());
  EXPECT_EQ(0x6988, Run(Command({0x84, 0xEE, 0x00, 0x00}, {0x3F, 0x00, 1, 2, 3, 4})));
  EXPECT_TRUE(application_->Exists());
}

TEST_F(SimApplicationTest, DeviceDataAndInformation) {
  Bytes answer;
  // No application is created in this test: the device data, and the transport key at the end, are
  // there without one.
  ASSERT_EQ(0x9000, Run({0x80, 0xFC, 0x02, 0x00, 0x20}, &answer));
  ASSERT_EQ(32u, answer.size());
  EXPECT_EQ(Bytes({0x07, 0x81, 0x00, 0x00}), Bytes(answer.begin(), answer.begin() + 4));
  // The serial number begins at byte 16, as text.
  EXPECT_EQ(Bytes({'0', '1', '2', '3'}), Bytes(answer.begin() + 16, answer.begin() + 20));
  // A shorter length gets the beginning of the 32 bytes, while 0x21, one more than there are, is
  // refused below.
  ASSERT_EQ(0x9000, Run({0x80, 0xFC, 0x02, 0x00, 0x04}, &answer));
  EXPECT_EQ(4u, answer.size());
  EXPECT_EQ(0x6700, Run({0x80, 0xFC, 0x02, 0x00, 0x21}));
  ASSERT_EQ(0x9000, Run({0x80, 0xFC, 0x03, 0x00, 0x11}, &answer));
  ASSERT_EQ(17u, answer.size());
  EXPECT_EQ(0x21, answer[7]);
  EXPECT_EQ(0x6A86, Run({0x80, 0xFC, 0x07, 0x00, 0x01}));
  // 0x03 is refused as a value, whereas an unknown P1 such as 07 answers 6A86.
  EXPECT_EQ(0x6A80, Run(Command({0x80, 0xFC, 0x19, 0x00}, {0x03})));
  ASSERT_EQ(0x9000, Run({0x80, 0xE6, 0x2F, 0x01}, &answer));
  EXPECT_EQ(TransportKeyAnswer(), answer);
}

TEST_F(SimApplicationTest, DisplayInformationFromTheStateFile) {
  Bytes answer;
  ASSERT_EQ(0x9000, Run({0x80, 0xFC, 0x20, 0x00, 0x08}, &answer));
  // What is reported before anything was set: 01 00 in the third and fourth bytes for the
  // language, 04 in the last for the character set.
  EXPECT_EQ(Bytes({0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x04}), answer);
  ASSERT_EQ(0x9000, Run(Command({0x80, 0xFC, 0x18, 0x00}, {0x12, 0x34})));
  ASSERT_EQ(0x9000, Run(Command({0x80, 0xFC, 0x19, 0x00}, {0x02})));
  ASSERT_EQ(0x9000, Run({0x80, 0xFC, 0x20, 0x00, 0x08}, &answer));
  // The language was sent as 12 34 and is reported as 34 12, low byte first.
  EXPECT_EQ(Bytes({0x00, 0x01, 0x34, 0x12, 0x00, 0x00, 0x00, 0x02}), answer);
  // Entries of another size in an edited state file are not read past
  // their end: the display reports what it shows until set.
  ASSERT_TRUE(state_.Set("display-language", {0x07}));
  ASSERT_TRUE(state_.Set("display-charset", {}));
  ASSERT_EQ(0x9000, Run({0x80, 0xFC, 0x20, 0x00, 0x08}, &answer));
  EXPECT_EQ(Bytes({0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x04}), answer);
}

TEST_F(SimApplicationTest, TheCountedWritePullsTheTokenOutBeforeItWrites) {
  ASSERT_TRUE(application_->Create({'1', '2', '3', '4'}, {}));
  ASSERT_EQ(0x9000, Run(SelectName()));
  ASSERT_EQ(0x9000, Run(Command({0x00, 0xA4, 0x00, 0x00}, {0xA0, 0x02})));
  // Set only after the application exists and the file is selected, so the count starts with the
  // writes below.
  token_->Faults().unplugAtWrite = 3;
  EXPECT_EQ(0x9000, Run(Command({0x80, 0xB0, 0x00, 0x00}, {}, 2))) << "reads do not count";
  EXPECT_EQ(0x9000, Run(Command({0x80, 0xD6, 0x00, 0x00}, {0x11})));
  EXPECT_EQ(0x9000, Run(Command({0x80, 0xD6, 0x00, 0x01}, {0x22})));

  // The third write, over the bus: the token goes without an answer.
  const Bytes third = Command({0x80, 0xD6, 0x00, 0x02}, {0x33});
  SimFrame frame;
  CSimToken::Action action = CSimToken::Action::kReply;
  frame.code = static_cast<uint8_t>(SimRequest::kInterfaceOpen);
  token_->HandleRequest(1, frame, &action);
  frame.code = static_cast<uint8_t>(SimRequest::kWrite);
  frame.pipe = 2;
  frame.payload = Wrapper(1, static_cast<uint32_t>(third.size()), 0x00);
  token_->HandleRequest(1, frame, &action);
  // The wrapper alone is still answered; the token goes when the command itself arrives.
  ASSERT_EQ(CSimToken::Action::kReply, action);
  frame.payload = third;
  token_->HandleRequest(1, frame, &action);
  EXPECT_EQ(CSimToken::Action::kUnplug, action);
  const Bytes file = state_.Get("file-a002");
  ASSERT_GE(file.size(), 3u);
  // The third byte is still zero, so the token went before storing 0x33.
  EXPECT_EQ(Bytes({0x11, 0x22, 0x00}), Bytes(file.begin(), file.begin() + 3));
  // The fault fires once and clears itself.
  EXPECT_EQ(0, token_->Faults().unplugAtWrite);
}

TEST(TokenStateTest, SurvivesAReloadAndRefusesDamage) {
  IpcSandbox sandbox;
  std::string path = sandbox.Directory() + "/token.state";
  CTokenState state;
  // A path with no file is not an error: the state loads and counts as fresh.
  ASSERT_TRUE(state.Load(path));
  EXPECT_TRUE(state.IsFresh());
  ASSERT_TRUE(state.Set("hardware-serial", {0x01, 0xAB, 0xFF}));
  // An empty value is still an entry: Has finds it after a reload, until it is erased.
  ASSERT_TRUE(state.Set("empty", {}));
  // A space separates name and value in the file, so a name cannot contain one.
  EXPECT_FALSE(state.Set("bad name", {1}));

  // Nothing was saved explicitly: a second object reads what each Set wrote at once.
  CTokenState again;
  ASSERT_TRUE(again.Load(path));
  EXPECT_FALSE(again.IsFresh());
  EXPECT_EQ(Bytes({0x01, 0xAB, 0xFF}), again.Get("hardware-serial"));
  EXPECT_TRUE(again.Has("empty"));
  ASSERT_TRUE(again.Erase("empty"));
  CTokenState third;
  ASSERT_TRUE(third.Load(path));
  EXPECT_FALSE(third.Has("empty"));

  // The temporary stream replaces the whole file and closes it at the end of the statement, before
  // Load reads it. "0g" is not a hexadecimal byte.
  std::ofstream(path) << "hardware-serial 0g\n";
  CTokenState damaged;
  EXPECT_FALSE(damaged.Load(path));
}

}  // namespace
