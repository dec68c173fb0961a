// The PIN helper program. Its test build takes what the user types from
// the test's control socket (VO_PINHELPER_CONTROL) and finds the FIFO in
// the test's directory; the shipped program reads no variable.
//
// Test build: it reports "launched <arguments>", then takes one line:
// "type <text>" (the text and Enter on the terminal), "eof" (end of input)
// or "quit" (it ends at once, exit status 0, without answering); last it
// reports "exit <status>".
#include <unistd.h>

#include <cstdio>

#include "pin_helper.h"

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
  LineChannel channel = LineChannel::Connect(control != nullptr ? control : "");
  if (!channel.IsOpen()) return 5;
  std::string report = "launched";
  for (int i = 1; i < argc; ++i) report += std::string(" ") + argv[i];
  channel.Send(report);
  std::string line;
  if (!channel.ReadLine(&line, kControlWaitMs)) return 5;
  int rc = 0;
  if (line != "quit") {
    const int terminal = ScriptedTerminal(line);
    if (terminal < 0) return 5;
    rc = RunPinHelper(argc, argv, terminal, stderr);
    close(terminal);
  }
  channel.Send("exit " + std::to_string(rc));
  return rc;
}
#else
int main(int argc, char** argv) { return RunPinHelper(argc, argv, STDIN_FILENO, stderr); }
#endif
