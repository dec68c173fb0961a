// The browser command: started without a shell (the address reaches the
// program as one argument, as it stands) and not waited for; the
// program's end is collected all the same.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "ipc_sandbox.h"
#include "vo_browser_launcher.h"

namespace {

TEST(BrowserLauncherTest, TheAddressIsOneArgumentAndNobodyWaitsForTheBrowser) {
  IpcSandbox sandbox;
  const std::string dir = sandbox.Directory();
  const std::string fifo = dir + "/hold";
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  // The "browser" writes what it was given, then stays until the test lets it go.
  const std::string program = dir + "/browser";
  {
    std::ofstream script(program);
    script << "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > " << dir << "/args\nread line < " << fifo
           << "\n";
  }
  ASSERT_EQ(0, chmod(program.c_str(), 0700));
  const std::string address = "https://bank.example/a;b $(touch " + dir + "/ran) 'q'";
  VOSpawnBrowserLauncher launcher(QString::fromStdString(program), QString::fromStdString(address));

  auto launched = std::async(std::launch::async, [&] { launcher.openBankingSite(); });
  ASSERT_EQ(std::future_status::ready, launched.wait_for(std::chrono::minutes(1)))
      << "the launcher waited for the browser";
  const pid_t child = static_cast<pid_t>(launcher.lastProcess());
  ASSERT_GT(child, 0);
  for (int i = 0; i < 6000 && ReadFileText(dir + "/args").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ("1|" + address, ReadFileText(dir + "/args"));
  EXPECT_NE(0, access((dir + "/ran").c_str(), F_OK));

  // Let it go: its end is collected, so no zombie stays behind.
  std::ofstream(fifo) << "go\n";
  bool gone = false;
  for (int i = 0; i < 6000 && !gone; ++i) {
    gone = kill(child, 0) != 0 && errno == ESRCH;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);

  VOSpawnBrowserLauncher missing(QString::fromStdString(dir + "/no-such-browser"));
  missing.openBankingSite();
  EXPECT_EQ(-1, missing.lastProcess());
  EXPECT_EQ(QStringLiteral(VO_KEYDESK_BANKING_URL), VOSpawnBrowserLauncher::defaultAddress());
}

}  // namespace
