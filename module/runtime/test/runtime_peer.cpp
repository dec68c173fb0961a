// Peer process for the runtime tests: holds process mutexes and
// shared-memory blocks by name.
#include <cstring>
#include <map>
#include <memory>

#include "byte_helpers.h"
#include "peer_main.h"
#include "process_mutex.h"
#include "share_memory.h"

namespace {
std::map<std::string, std::unique_ptr<CProcessMutex>> g_mutexes;
std::map<std::string, std::unique_ptr<CShareMemory>> g_blocks;

CProcessMutex& MutexNamed(const std::string& name) {
  auto& slot = g_mutexes[name];
  if (!slot) slot.reset(new CProcessMutex);
  return *slot;
}

CShareMemory& BlockNamed(const std::string& name) {
  auto& slot = g_blocks[name];
  if (!slot) slot.reset(new CShareMemory);
  return *slot;
}

PeerHandler MutexCall(int (*call)(CProcessMutex&, const std::string&)) {
  return [call](std::istringstream& args) {
    std::string name;
    args >> name;
    return "ok " + std::to_string(call(MutexNamed(name), name));
  };
}

PeerHandler BlockCall(long (*call)(CShareMemory&)) {
  return [call](std::istringstream& args) {
    std::string name;
    args >> name;
    return "ok " + std::to_string(call(BlockNamed(name)));
  };
}

std::string Hex(const unsigned char* bytes, size_t length) {
  std::string text(2 * length + 1, '\0');
  size_t size = 2 * length;
  if (!BytesToHexUnsigned(bytes, length, &text[0], &size)) return "";
  text.resize(size);
  return text;
}

// shm-write <name> <offset> <text>: copies the text into the payload under
// the block lock and bumps the counter.
std::string WriteBlock(std::istringstream& args) {
  std::string name, text;
  size_t offset = 0;
  args >> name >> offset >> text;
  CShareMemory& block = BlockNamed(name);
  if (!block.IsOpen() || offset + text.size() > block.GetSize()) return "err range";
  if (block.Lock() != IPC_OK) return "err lock";
  ShareMemoryLockHolder hold(&block);
  memcpy(hold.GetData() + offset, text.data(), text.size());
  return "ok " + std::to_string(block.BumpCounter());
}

// shm-read <name> <offset> <length>: the payload bytes in hexadecimal.
std::string ReadBlock(std::istringstream& args) {
  std::string name;
  size_t offset = 0, length = 0;
  args >> name >> offset >> length;
  CShareMemory& block = BlockNamed(name);
  if (!block.IsOpen() || offset + length > block.GetSize()) return "err range";
  return "ok " + Hex(block.GetData() + offset, length);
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

      {"shm-create",
       [](std::istringstream& a) {
         std::string name;
         size_t size = 0;
         a >> name >> size;
         return "ok " + std::to_string(BlockNamed(name).Create(name, size));
       }},
      {"shm-open",
       [](std::istringstream& a) {
         std::string name;
         a >> name;
         return "ok " + std::to_string(BlockNamed(name).Open(name));
       }},
      {"shm-bump", BlockCall([](CShareMemory& b) -> long {
         if (b.Lock() != IPC_OK) return -1;
         ShareMemoryLockHolder hold(&b);
         return b.BumpCounter();
       })},
      {"shm-counter",
       BlockCall([](CShareMemory& b) -> long { return b.GetCounter(); })},
      {"shm-close", BlockCall([](CShareMemory& b) -> long { return b.Close(); })},
      {"shm-free", BlockCall([](CShareMemory& b) -> long { return b.Free(); })},
      {"shm-reset", BlockCall([](CShareMemory& b) -> long { return b.Reset(); })},
      {"shm-write", WriteBlock},
      {"shm-read", ReadBlock},

  };
  return RunPeer(commands);
}
