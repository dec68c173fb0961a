// The vendor function table as an application reaches it: the table read by
// byte offsets, each filled slot called against a simulated token with good
// and bad arguments, the explicit slot lock seen from another process, the
// extended slot-event wait fed by another process, and initialisation and
// erase, whose events the other processes see.
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "client_fixture.h"
#include "hex_text.h"
#include "line_channel.h"

namespace {

class VendorTableTest : public ClientTest {
 protected:
  // The next event of the extended wait, blocking.
  std::string NextEvent(PeerProcess& client) { return client.Command("aux-wait 0", 30000); }
};

// Device data, 32 bytes: the device id 07 81 00 00 opens it. A raw command
// writes a zero Lc before its Le.
const char kDeviceDataCommand[] = "80fc02000020";

TEST_F(VendorTableTest, EveryFilledSlotServesTheTokenAndRefusesBadArguments) {
  PlugToken();
  PeerProcess& client = Client();
  const std::string s = std::to_string(TokenSlot(client));
  const std::string rw = std::to_string(Open(client, TokenSlot(client), true));
  const std::string badSlot = Rv(CKR_SLOT_ID_INVALID);
  const std::string noToken = Rv(CKR_TOKEN_NOT_PRESENT);
  const std::string badArguments = Rv(CKR_ARGUMENTS_BAD);
  const std::string tokenInfo = client.Command("tokeninfo " + s);
  ASSERT_EQ(CKR_OK, RvOf(tokenInfo)) << tokenInfo;
  // The token's header flags: C_GetTokenInfo adds CKF_RNG, which the header
  // does not keep.
  const std::string flags = std::to_string(Second(tokenInfo) & ~CKF_RNG);
  RunTable(client,
           {
               {"aux-table-null", badArguments, false},
               {"aux-table", "ok 0 1.0 0 1 2 3 4 5 6 7 8 9 14 15 16 17 18 19 20 21 22", false},
               {"aux-unsupported", Rv(CKR_FUNCTION_NOT_SUPPORTED), false},
               {"aux-noop", Rv(CKR_OK), false},
               // Label.
               {"aux-label " + s + " null", badArguments, false},
               {"aux-label 99 Renamed", badSlot, false},
               {"aux-label " + s + " Renamed", Rv(CKR_OK), false},
               // Try counters and the flags the token information shows.
               {"aux-tokeninfo " + s + " null", badArguments},
               {"aux-tokeninfo 99", badSlot},
               {"aux-tokeninfo " + s, Rv(CKR_OK) + " 6 6 6 6 " + flags, false},
               // PIN tries of a session's token; no lock is kept by any of these.
               {"aux-retries " + rw + " 1", Rv(CKR_OK) + " 6", false},
               {"login " + rw + " 1 87654321", Rv(CKR_PIN_INCORRECT), false},
               {"aux-retries " + rw + " 1", Rv(CKR_OK) + " 5", false},
               {"aux-retries " + rw + " 0", Rv(CKR_OK) + " 6", false},
               {"aux-retries " + rw + " 1 null", badArguments},
               {"aux-retries 12345 1", Rv(CKR_SESSION_HANDLE_INVALID)},
               {"aux-tokeninfo " + s, Rv(CKR_OK) + " 6 6 6 5"},
               // Login time-out, and what the expiry query makes of it.
               {"aux-gettimeout " + s, Rv(CKR_OK) + " 0", false},
               {"aux-gettimeout " + s + " null", badArguments},
               {"aux-gettimeout 99", badSlot},
               {"aux-settimeout 99 1000", badSlot},
               {"aux-expiry " + s + " 1 8", Rv(CKR_OK) + " 2 8", false},
               {"aux-settimeout " + s + " 600000", Rv(CKR_OK), false},
               {"aux-gettimeout " + s, Rv(CKR_OK) + " 600000", false},
               {"login " + rw + " 1 12345678", Rv(CKR_OK), false},
               {"aux-expiry " + s + " 1 8", Rv(CKR_OK) + " 0 8", false},
               {"aux-expiry " + s + " 0 8", badArguments},
               {"aux-expiry 99 1 8", badSlot},
               {"aux-expiry " + s + " 1 4", Rv(CKR_BUFFER_TOO_SMALL) + " 99 8", false},
               {"aux-expiry " + s + " 1 0 null-state", Rv(CKR_OK) + " 99 8", false},
               {"aux-expiry " + s + " 1 null-length", badArguments},
               {"aux-settimeout " + s + " 0", Rv(CKR_OK), false},
               // A raw command and the device's own information.
               {"aux-apdu " + s + " 80fc", badArguments},
               {std::string("aux-apdu 99 ") + kDeviceDataCommand, noToken},
               {"aux-deviceinfo " + s + " null", badArguments},
               {"aux-deviceinfo 99", badSlot},
               {"aux-deviceword " + s + " null", badArguments},
               {"aux-deviceword 99", badSlot + " -1", false},
               // The id's four bytes as the int they are copied into.
               {"aux-deviceword " + s, Rv(CKR_OK) + " " + std::to_string(0x8107), false},
               {"aux-refresh 99", noToken, false},
               {"aux-release 99", noToken, false},
               {"aux-setpin 12345", Rv(CKR_SESSION_HANDLE_INVALID), false},
               {"aux-initdefaults 99 12345678 0", noToken, false},
               {"aux-initdefaults " + s + " null 0", badArguments, false},
               {"aux-init 99 label 88888888 12345678", noToken, false},
               {"aux-erase " + s + " null", badArguments, false},
               {"aux-erase " + s + " empty", badArguments, false},
               {"aux-erase 99 data", badSlot, false},
           });
  EXPECT_NE(std::string::npos, client.Command("tokeninfo " + s).find("|Renamed "));
  const std::string data = client.Command(std::string("aux-apdu ") + s + " " + kDeviceDataCommand);
  EXPECT_EQ("ok 0 07810000", data.substr(0, 13)) << data;
  EXPECT_EQ(5u + 64u, data.size()) << data;
  // The device information carries the token's own: its id after two
  // state bytes and the version.
  const std::string info = client.Command("aux-deviceinfo " + s);
  ASSERT_EQ(CKR_OK, RvOf(info)) << info;
  EXPECT_EQ("07810000", info.substr(5 + 12, 8)) << info;
}

TEST_F(VendorTableTest, TheSlotLockTakenThroughTheTableHoldsOtherProcessesUntilReleasedAsOften) {
  PlugToken();
  PeerProcess& holder = Client();
  PeerProcess& other = Client();
  const std::string s = std::to_string(TokenSlot(holder));
  ASSERT_EQ(Rv(CKR_OK), holder.Command("aux-refresh " + s));
  ASSERT_EQ(Rv(CKR_OK), holder.Command("aux-refresh " + s));
  ASSERT_EQ(Rv(CKR_OK), holder.Command("aux-release " + s));
  // The holder's own calls go on; the other process waits for the slot.
  EXPECT_EQ(CKR_OK, RvOf(holder.Command("tokeninfo " + s)));
  ASSERT_TRUE(other.Send("tokeninfo " + s));
  std::string reply;
  EXPECT_FALSE(other.ReadLine(&reply, 1500)) << reply;
  ASSERT_EQ(Rv(CKR_OK), holder.Command("aux-release " + s));
  ASSERT_TRUE(other.ReadLine(&reply, 30000));
  EXPECT_EQ(CKR_OK, RvOf(reply)) << reply;
}

TEST_F(VendorTableTest, TheExtendedWaitReportsWhatAnotherProcessSawAndDid) {
  SimTokenProcess& first = PlugToken();
  // The first process watches USB; the second hears of the token through it.
  PeerProcess& watching = Client();
  PeerProcess& waiting = Client();
  const std::string s = std::to_string(TokenSlot(waiting));
  RunTable(waiting, {
                        {"aux-wait 2", Rv(CKR_ARGUMENTS_BAD)},
                        {"aux-wait 0 null-slot", Rv(CKR_ARGUMENTS_BAD)},
                        {"aux-wait 0 null-event", Rv(CKR_ARGUMENTS_BAD)},
                        {"aux-wait 0 null-parameter", Rv(CKR_ARGUMENTS_BAD)},
                        {"aux-wait 0 reserved", Rv(CKR_ARGUMENTS_BAD)},
                        // The first call opens the queue.
                        {"aux-wait 1", Rv(CKR_NO_EVENT)},
                    });
  const std::string session = std::to_string(Open(watching, TokenSlot(watching), true));
  EXPECT_EQ(Rv(CKR_PIN_INCORRECT), watching.Command("login " + session + " 1 87654321"));
  EXPECT_EQ(Rv(CKR_OK) + " " + s + " 9 0", NextEvent(waiting));

  // A second token arrives, then the first leaves: each slot has one life
  // in this test.
  ASSERT_TRUE(waiting.Send("aux-wait 0"));
  PlugToken();
  std::string reply;
  ASSERT_TRUE(waiting.ReadLine(&reply, 30000));
  std::istringstream words(reply);
  std::string ok;
  CK_RV rv = 99;
  CK_ULONG second = 0, event = 0, parameter = 99;
  words >> ok >> rv >> second >> event >> parameter;
  EXPECT_EQ(CKR_OK, rv) << reply;
  EXPECT_NE(std::to_string(second), s) << reply;
  EXPECT_EQ(1u, event) << reply;
  EXPECT_EQ(0u, parameter) << reply;

  ASSERT_TRUE(waiting.Send("aux-wait 0"));
  ASSERT_EQ("ok", first.Control("unplug"));
  ASSERT_TRUE(waiting.ReadLine(&reply, 30000));
  EXPECT_EQ(Rv(CKR_OK) + " " + s + " 2 0", reply);
  EXPECT_EQ("ok 0 1 " + std::to_string(second), waiting.Command("slots 1"));

  PeerProcess& uninitialised = Client(false);
  EXPECT_EQ(Rv(CKR_CRYPTOKI_NOT_INITIALIZED) + " 0 0 0", uninitialised.Command("aux-wait 1"));
}

TEST_F(VendorTableTest, InitialisationAndEraseFormatTheTokenAndTellTheOtherProcesses) {
  PlugToken();
  PeerProcess& client = Client();
  PeerProcess& observer = Client();
  const std::string s = std::to_string(TokenSlot(client));
  ASSERT_EQ(Rv(CKR_NO_EVENT), observer.Command("aux-wait 1").substr(0, 4));
  const std::string rw = std::to_string(Open(client, TokenSlot(client), true));

  // From a record of the caller's.
  RunTable(client, {
                       {"aux-init " + s + " Branch-7 88888888 13572468", Rv(CKR_OK), false},
                       {"tokeninfo " + s, Rv(CKR_OK)},
                       {"login " + rw + " 1 13572468", Rv(CKR_OK), false},
                       {"logout " + rw, Rv(CKR_OK), false},
                   });
  EXPECT_NE(std::string::npos, client.Command("tokeninfo " + s).find("|Branch-7 "));
  EXPECT_EQ(Rv(CKR_OK) + " " + s + " 265 0", NextEvent(observer));
  EXPECT_EQ(Rv(CKR_OK) + " " + s + " 266 0", NextEvent(observer));

  // Erased: the token's application is gone.
  const std::string selectApplication = "aux-apdu " + s + " 00a4040010" +
                                        "564f535452454c4c452d564f504b0000";
  EXPECT_EQ(Rv(CKR_OK), client.Command(selectApplication).substr(0, 4));
  EXPECT_EQ(Rv(CKR_OK), client.Command("aux-erase " + s + " farewell"));
  EXPECT_EQ(Rv(CKR_DEVICE_ERROR), client.Command(selectApplication).substr(0, 5));
  EXPECT_EQ(Rv(CKR_OK) + " " + s + " 271 0", NextEvent(observer));
  EXPECT_EQ(Rv(CKR_OK) + " " + s + " 272 0", NextEvent(observer));

  // Formatted again with the defaults and the caller's user PIN.
  RunTable(client, {
                       {"aux-initdefaults " + s + " 24681357 0", Rv(CKR_OK), false},
                       {"login " + rw + " 1 24681357", Rv(CKR_OK), false},
                       {"logout " + rw, Rv(CKR_OK), false},
                   });
  EXPECT_NE(std::string::npos, client.Command("tokeninfo " + s).find("|Vostrelle USB Key "));
  EXPECT_EQ(Rv(CKR_OK) + " " + s + " 265 0", NextEvent(observer));
  EXPECT_EQ(Rv(CKR_OK) + " " + s + " 266 0", NextEvent(observer));

  // An empty PIN, or the flag, takes the default user PIN, too short for a
  // login with a PIN but verified through the window.
  for (const std::string& call : {"aux-initdefaults " + s + " empty 0",
                                  "aux-initdefaults " + s + " 24681357 1"}) {
    RunTable(client, {
                         {call, Rv(CKR_OK), false},
                         {"login " + rw + " 1 730582", Rv(CKR_PIN_LEN_RANGE), false},
                         {"login " + rw + " 1 24681357", Rv(CKR_PIN_INCORRECT), false},
                         {"dialog-type 730582", "ok", false},
                         {"login " + rw + " 1 null", Rv(CKR_OK), false},
                         {"logout " + rw, Rv(CKR_OK), false},
                     });
  }
}

TEST_F(VendorTableTest, ThePinIsChangedThroughTheChangeWindow) {
  PlugToken();
  PeerProcess& client = Client();
  const std::string s = std::to_string(TokenSlot(client));
  const std::string rw = std::to_string(Open(client, TokenSlot(client), true));
  RunTable(client, {
                       {"dialog-change 11111111/22222222 12345678/24681357", "ok", false},
                       {"aux-setpin " + rw, Rv(CKR_OK), false},
                       {"dialog-calls",
                        "ok change " + s + " 2052 zeroed;alert " + s + " 2 5;close " + s, false},
                       {"login " + rw + " 1 12345678", Rv(CKR_PIN_INCORRECT), false},
                       {"login " + rw + " 1 24681357", Rv(CKR_OK), false},
                       // The user cancels.
                       {"dialog-change", "ok", false},
                       {"aux-setpin " + rw, Rv(CKR_CANCEL), false},
                   });
}

// Slot 21 runs the outside helper program's PIN loop without the slot
// lock: the user types into the program (a test build reached through a
// control socket) and the slot logs in.
TEST_F(VendorTableTest, ThePinTypedIntoTheHelperProgramLogsIn) {
  PlugToken();
  LineServer control(sandbox_.Directory() + "/helper.sock");
  extraEnvironment_ = {std::string("VO_TEST_PINHELPER=") + PINHELPER_TESTIPC,
                       "VO_PINHELPER_CONTROL=" + control.Path()};
  PeerProcess& client = Client();
  const std::string s = std::to_string(TokenSlot(client));
  const std::string rw = std::to_string(Open(client, TokenSlot(client), true));
  EXPECT_EQ(Rv(CKR_SESSION_HANDLE_INVALID) + " -", client.Command("aux-helper 12345"));
  // What the loop prints when it ends.
  const std::string closed = " " + HexText(std::string("close UI\n"));

  ASSERT_TRUE(client.Send("aux-helper " + rw));
  LineChannel program;
  ASSERT_TRUE(control.Accept(&program, 30000));
  std::string line;
  ASSERT_TRUE(program.ReadLine(&line, 30000));
  EXPECT_EQ("launched " + s + " 2052", line);
  // Another process is not held while the user types.
  PeerProcess& other = Client();
  EXPECT_EQ(CKR_OK, RvOf(other.Command("tokeninfo " + s)));
  EXPECT_EQ("exit 0", program.Command("type 12345678", 30000));
  ASSERT_TRUE(client.ReadLine(&line, 30000));
  EXPECT_EQ(Rv(CKR_OK) + closed, line);
  EXPECT_EQ("ok 0 3 6", client.Command("sessinfo " + rw));

  // The user leaves the program without a PIN.
  ASSERT_EQ(Rv(CKR_OK), client.Command("logout " + rw));
  ASSERT_TRUE(client.Send("aux-helper " + rw));
  LineChannel again;
  ASSERT_TRUE(control.Accept(&again, 30000));
  ASSERT_TRUE(again.ReadLine(&line, 30000));
  EXPECT_EQ("exit 0", again.Command("eof", 30000));
  ASSERT_TRUE(client.ReadLine(&line, 30000));
  EXPECT_EQ(Rv(CKR_VO_HELPER_CANCELLED) + closed, line);
  EXPECT_EQ("ok 0 2 6", client.Command("sessinfo " + rw));
}

}  // namespace
