/*
 * Joins the sandbox, then answers each input line with one reply, found by its first word in the
 * command table; "exit" and "pid" are handled before the table is looked at.
 */
#include "peer_main.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "ipc_sandbox.h"

int RunPeer(const PeerCommandTable& commands) {
  JoinSandboxFromEnvironment();
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream args(line);
    std::string verb;
    args >> verb;
    std::string reply;
    if (verb == "exit") {
      std::cout << "ok" << std::endl;
      return 0;
    } else if (verb == "pid") {
      reply = "ok " + std::to_string(getpid());
    } else {
      auto found = commands.find(verb);
      reply = found == commands.end() ? "err unknown-command " + verb : found->second(args);
    }
    // std::endl flushes, so the reply does not sit in a buffer while the other side waits.
    std::cout << reply << std::endl;
  }
  return 0;
}
