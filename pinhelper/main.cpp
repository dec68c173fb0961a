// The PIN helper program. It asks through pinentry and, where no pinentry
// program can be started, on its terminal. Its test build joins the test's
// sandbox (the FIFO in the test's directory) and, when the test hands it a
// control socket (VO_PINHELPER_CONTROL), takes what the user types from
// there instead; the shipped program reads no variable of its own.
//
// Test build with a control socket: it reports "launched <arguments>",
// then takes one line: "type <text>" (the text and Enter on the terminal),
// "eof" (end of input) or "quit" (it ends at once, exit status 0, without
// answering); last it reports "exit <status>".
#include <unistd.h>

#include <cstdio>

#include "pin_helper.h"

namespace {

int AskTheUser(int argc, char** argv) {
  CPinentryAsker pinentry(PinentrySettingsFromEnvironment());
  CTerminalAsker terminal(STDIN_FILENO, stderr, false);
  return RunPinHelper(argc, argv, {&pinentry, &terminal}, stderr);
}

}  // namespace

#ifdef VO_PINHELPER_TEST_SEAMS
#include <cstdlib>
#include <string>

#include "ipc_sandbox.h"
#include "line_channel.h"

namespace {

// A test that stopped talking ends the program through its socket closing.
constexpr int kControlWaitMs = 10 * 60 * 1000;

// The terminal as the test scripts it: a pipe holding what was typed.
int ScriptedTerminal(const std::string& line) {
  int terminal[2];
  if (pipe(terminal) != 0) return -1;
  if (line.compare(0, 5, "type ") == 0) {
    const std::string typed = line.substr(5) + "\n";
    if (write(terminal[1], typed.data(), typed.size()) != static_cast<ssize_t>(typed.size())) {
      close(terminal[0]);
      terminal[0] = -1;
    }
  }
  close(terminal[1]);
  return terminal[0];
}

}  // namespace

int main(int argc, char** argv) {
  JoinSandboxFromEnvironment();
  const char* control = getenv("VO_PINHELPER_CONTROL");
  if (control == nullptr) return AskTheUser(argc, argv);
  LineChannel channel = LineChannel::Connect(control);
  if (!channel.IsOpen()) return 5;
  std::string report = "launched";
  for (int i = 1; i < argc; ++i) report += std::string(" ") + argv[i];
  channel.Send(report);
  std::string line;
  if (!channel.ReadLine(&line, kControlWaitMs)) return 5;
  int rc = 0;
  if (line != "quit") {
    const int input = ScriptedTerminal(line);
    if (input < 0) return 5;
    CTerminalAsker scripted(input, stderr, true);
    rc = RunPinHelper(argc, argv, {&scripted}, stderr);
    close(input);
  }
  channel.Send("exit " + std::to_string(rc));
  return rc;
}
#else
int main(int argc, char** argv) { return AskTheUser(argc, argv); }
#endif
