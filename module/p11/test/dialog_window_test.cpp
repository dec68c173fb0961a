// C_Login's verify-PIN window through the whole chain: an application
// process whose module calls the dialog framework library, the library's
// window program (a scripted one, whose user the test plays, or the real
// Qt windows on the offscreen platform, driven as a user would), and the
// simulated token that verifies every PIN typed.
#include <chrono>
#include <string>
#include <thread>

#include "client_fixture.h"
#include "driven_windows_fixture.h"
#include "line_channel.h"
#include "hex_text.h"

namespace {

constexpr int kWaitMs = 30000;

class WindowProgramTest : public ClientTest {
 protected:
  WindowProgramTest() : server_(sandbox_.Directory() + "/windows.sock") {
    windowProgram_ = SCRIPTED_WINDOWS;
    extraEnvironment_.push_back("VO_SCRIPTED_WINDOWS_CONTROL=" + server_.Path());
  }
  // What the window program was asked to do next.
  std::string Next() {
    std::string line;
    return windows_.ReadLine(&line, kWaitMs) ? line : "<timeout>";
  }
  std::string Reply(PeerProcess& client) {
    std::string line;
    return client.ReadLine(&line, kWaitMs) ? line : "<timeout>";
  }

  LineServer server_;
  LineChannel windows_;
};

TEST_F(WindowProgramTest, AnEmptyPinOpensTheVerifyWindowWhichShowsTheTokensTriesLeft) {
  PlugToken();
  PeerProcess& client = Client();
  const std::string rw = std::to_string(Open(client, TokenSlot(client), true));

  ASSERT_TRUE(client.Send("login " + rw + " 1 empty"));
  // The library starts its window program on this first request.
  ASSERT_TRUE(server_.Accept(&windows_, kWaitMs));
  windows_.Send("ready");
  EXPECT_EQ("open-verify 1 2052", Next());
  windows_.Send("pin 1 " + HexText("87654321"));
  // The token's own count: six tries, one used.
  EXPECT_EQ("alert 1 2 5", Next());
  EXPECT_EQ("resume 1", Next());
  windows_.Send("pin 1 " + HexText("12345678"));
  EXPECT_EQ("front 1", Next());
  EXPECT_EQ("close 1", Next());
  EXPECT_EQ("resume 1", Next());
  windows_.Send("ended 1 0");
  EXPECT_EQ(Rv(CKR_OK), Reply(client));
  EXPECT_EQ("front 1", Next());
  EXPECT_EQ("ok 0 3 6", client.Command("sessinfo " + rw));

  // The same window again; the user cancels it.
  ASSERT_EQ(Rv(CKR_OK), client.Command("logout " + rw));
  ASSERT_TRUE(client.Send("login " + rw + " 1 quibel"));
  EXPECT_EQ("open-verify 2 2052", Next());
  windows_.Send("ended 2 15");
  EXPECT_EQ(Rv(CKR_CANCEL), Reply(client));
  EXPECT_EQ("ok 0 2 6", client.Command("sessinfo " + rw));
}

// The real window program on Qt's offscreen platform, driven as a user
// would.
using RealWindowProgramTest = DrivenWindowsTest;

TEST_F(RealWindowProgramTest, TheTokensTriesLeftShowInTheRealWindowsAlert) {
  PlugToken();
  PeerProcess& client = Client();
  const std::string rw = std::to_string(Open(client, TokenSlot(client), true));
  ASSERT_TRUE(client.Send("login " + rw + " 1 null"));
  ASSERT_TRUE(server_.Accept(&driver_, kWaitMs));
  ASSERT_TRUE(Shows("windows", "verify"));
  EXPECT_EQ("ok", Ask("type verify user 87654321"));
  EXPECT_TRUE(Shows("state verify", "ok=1"));
  EXPECT_EQ("ok", Ask("click verify ok"));
  // The module's language: "wrong password, 5 more chances".
  EXPECT_TRUE(Shows("alert", "on=verify ZAV-Idarur\xE5\xAF\x86\xE7\xA0\x81\xE9\x94\x99\xE8\xAF\xAF"
                             "\xEF\xBC\x8C\xE6\x82\xA8\xE8\xBF\x98\xE6\x9C\x89" "5"));
  EXPECT_EQ("ok", Ask("alert-ok"));
  EXPECT_TRUE(Shows("state verify", "user=0"));
  EXPECT_EQ("ok", Ask("type verify user 12345678"));
  EXPECT_TRUE(Shows("state verify", "ok=1"));
  EXPECT_EQ("ok", Ask("click verify ok"));
  std::string reply;
  ASSERT_TRUE(client.ReadLine(&reply, kWaitMs));
  EXPECT_EQ(Rv(CKR_OK), reply);
  EXPECT_EQ("ok 0 3 6", client.Command("sessinfo " + rw));
}

}  // namespace
