// Main loop of a peer program: reads one command per line from standard
// input and answers one line on standard output ("ok ..." or "err ...").
#ifndef VO_TESTSUPPORT_PEER_MAIN_H
#define VO_TESTSUPPORT_PEER_MAIN_H

#include <chrono>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>

// A handler reads its arguments from the stream and answers the reply line.
using PeerHandler = std::function<std::string(std::istringstream& args)>;
using PeerCommandTable = std::map<std::string, PeerHandler>;

// Joins the sandbox named by the environment, then serves commands until
// "exit" or the end of input. "pid" is always known.
int RunPeer(const PeerCommandTable& commands);

// Looks at done() every few milliseconds until it holds (true) or the time
// is up (false).
template <typename Done>
bool WaitFor(int ms, Done done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

#endif
