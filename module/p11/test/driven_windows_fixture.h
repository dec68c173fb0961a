// Applications whose module starts the real window program on Qt's
// offscreen platform, with a hand for the test (VO_PANELKIT_DRIVER) that
// types, clicks and reads the windows.
#ifndef VO_P11_TEST_DRIVEN_WINDOWS_FIXTURE_H
#define VO_P11_TEST_DRIVEN_WINDOWS_FIXTURE_H

#include <chrono>
#include <string>
#include <thread>

#include "client_fixture.h"
#include "line_channel.h"

class DrivenWindowsTest : public ClientTest {
 protected:
  static constexpr int kDriverWaitMs = 30000;

  DrivenWindowsTest() : server_(sandbox_.Directory() + "/driver.sock") {
    windowProgram_ = DRIVEN_WINDOWS;
    extraEnvironment_ = {"QT_QPA_PLATFORM=offscreen", "VO_PANELKIT_RESOURCES=" PANELKIT_RESOURCES,
                         "VO_PANELKIT_DRIVER=" + server_.Path()};
  }
  std::string Ask(const std::string& command) { return driver_.Command(command, kDriverWaitMs); }
  // Asks until the answer holds the text (or, present false, no longer
  // does): the program works on its own time.
  ::testing::AssertionResult Shows(const std::string& query, const std::string& wanted,
                                   bool present = true) {
    std::string answer;
    for (int i = 0; i < kDriverWaitMs / 20; ++i) {
      answer = Ask(query);
      if ((answer.find(wanted) != std::string::npos) == present)
        return ::testing::AssertionSuccess();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return ::testing::AssertionFailure() << query << " answered \"" << answer << "\"";
  }

  LineServer server_;
  LineChannel driver_;
};

#endif
