// Peer process for the runtime tests: holds process mutexes by name.
#include <map>
#include <memory>

#include "peer_main.h"
#include "process_mutex.h"

namespace {
std::map<std::string, std::unique_ptr<CProcessMutex>> g_mutexes;

CProcessMutex& MutexNamed(const std::string& name) {
  auto& slot = g_mutexes[name];
  if (!slot) slot.reset(new CProcessMutex);
  return *slot;
}

PeerHandler MutexCall(int (*call)(CProcessMutex&, const std::string&)) {
  return [call](std::istringstream& args) {
    std::string name;
    args >> name;
    return "ok " + std::to_string(call(MutexNamed(name), name));
  };
}
}  // namespace

int main() {
  PeerCommandTable commands{
      {"mutex-open", MutexCall([](CProcessMutex& m, const std::string& n) { return m.Open(n); })},
      {"mutex-create",
       MutexCall([](CProcessMutex& m, const std::string& n) { return m.Create(n); })},
      {"mutex-lock", MutexCall([](CProcessMutex& m, const std::string&) { return m.Lock(); })},
      {"mutex-trylock",
       MutexCall([](CProcessMutex& m, const std::string&) { return m.TryLock(); })},
      {"mutex-unlock",
       MutexCall([](CProcessMutex& m, const std::string&) { return m.Unlock(); })},
  };
  return RunPeer(commands);
}
