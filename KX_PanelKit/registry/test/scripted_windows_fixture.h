// A registry whose window program is the scripted one: the test accepts the
// program on its control socket, sees every request as a line and answers
// for the windows.
#ifndef VO_PANELKIT_TEST_SCRIPTED_WINDOWS_FIXTURE_H
#define VO_PANELKIT_TEST_SCRIPTED_WINDOWS_FIXTURE_H

#include <stdlib.h>

#include <string>

#include <gtest/gtest.h>

#include "caller_script.h"
#include "ipc_sandbox.h"
#include "line_channel.h"

class ScriptedWindowsTest : public ::testing::Test {
 protected:
  ScriptedWindowsTest() : server_(sandbox_.Directory() + "/windows.sock") {
    setenv("VO_SCRIPTED_WINDOWS_CONTROL", server_.Path().c_str(), 1);
  }
  // Takes the program the registry started; `ready` lets it report its
  // display.
  void AcceptWindows(bool ready = true) {
    ASSERT_TRUE(server_.Accept(&windows_, kWaitMs));
    if (ready) windows_.Send("ready");
  }
  std::string Next() {
    std::string line;
    return windows_.ReadLine(&line, kWaitMs) ? line : "<timeout>";
  }

  IpcSandbox sandbox_;
  LineServer server_;
  LineChannel windows_;
};

#endif
