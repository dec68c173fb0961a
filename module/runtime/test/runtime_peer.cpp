// Peer process for the runtime tests: holds process mutexes, shared-memory
// blocks and a notify channel by name, and records the frames it receives.
#include <atomic>
#include <chrono>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <thread>

#include "ipc_names.h"
#include "notify_test_support.h"
#include "byte_helpers.h"
#include "peer_main.h"
#include "process_mutex.h"
#include "process_notify.h"
#include "process_value.h"
#include "share_memory.h"
#include "thread_mutex.h"

namespace {
std::map<std::string, std::unique_ptr<CProcessMutex>> g_mutexes;
std::map<std::string, std::unique_ptr<CShareMemory>> g_blocks;
FrameLog g_frames;
std::unique_ptr<CProcessNotify> g_channel;
std::atomic<long> g_busyRounds{0};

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

CProcessNotify& Channel() {
  if (!g_channel) g_channel.reset(new CProcessNotify);
  return *g_channel;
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

// notify-send <pid> <text> or notify-send-pattern <pid> <length> <seed>.
std::string SendText(std::istringstream& args) {
  long pid = 0;
  std::string text;
  args >> pid >> text;
  return "ok " + std::to_string(Channel().Send(static_cast<pid_t>(pid), text.data(), text.size()));
}

std::string SendPattern(std::istringstream& args) {
  long pid = 0;
  size_t length = 0;
  unsigned seed = 0;
  args >> pid >> length >> seed;
  std::string payload = PatternPayload(length, seed);
  return "ok " +
         std::to_string(Channel().Send(static_cast<pid_t>(pid), payload.data(), payload.size()));
}

// notify-wait <count> <timeout ms>: how many frames arrived by then.
std::string WaitFrames(std::istringstream& args) {
  size_t count = 0;
  int timeoutMs = 0;
  args >> count >> timeoutMs;
  g_frames.WaitFor(count, timeoutMs);
  return "ok " + std::to_string(g_frames.Count());
}

// notify-frame <k>: the k-th frame received (0-based) as text.
std::string FrameAt(std::istringstream& args) {
  size_t k = 0;
  args >> k;
  std::string frame;
  if (!g_frames.Get(k, &frame)) return "err none";
  return "ok " + frame;
}

// mutex-count <lock> <value> <times> [<k>]: adds one to the shared value,
// read and written apart, under the lock, that many times; with k, every
// k-th round removes the lock while holding it and opens it (made anew)
// again. "ok 0" when every round had the lock.
std::string CountUnderLock(std::istringstream& args) {
  std::string lockName, valueName;
  long times = 0, removeEvery = 0;
  args >> lockName >> valueName >> times >> removeEvery;
  CProcessMutex& lock = MutexNamed(lockName);
  CProcessValue value;
  const int opened = OpenOrCreateProcessMutex(lock, lockName);
  const int valueOpened = value.OpenOrCreate(valueName);
  if (opened != IPC_OK || valueOpened != IPC_OK)
    return "err open " + std::to_string(opened) + " " + std::to_string(valueOpened);
  for (long i = 0; i < times; ++i) {
    const int rc = lock.Lock();
    if (rc != IPC_OK) return "ok " + std::to_string(rc);
    const uint32_t seen = value.Get();
    // Now and then the holder is off the processor between its read and
    // its write, where another holder would show.
    if (i % 64 == 0) std::this_thread::yield();
    value.Set(seen + 1);
    if (removeEvery > 0 && i % removeEvery == removeEvery - 1) {
      if (lock.Destroy() != IPC_OK) return "err destroy";
      if (OpenOrCreateProcessMutex(lock, lockName) != IPC_OK) return "err reopen";
    } else {
      lock.Unlock();
    }
  }
  return "ok 0";
}

// mutex-hammer <lock> <value>: says "hammering" once it holds the lock,
// then releases it and takes it again and again until the shared value
// reads 2 ("ok stopped") or for at most a minute ("ok timeout").
std::string HammerLock(std::istringstream& args) {
  std::string lockName, valueName;
  args >> lockName >> valueName;
  CProcessMutex& lock = MutexNamed(lockName);
  CProcessValue value;
  if (OpenOrCreateProcessMutex(lock, lockName) != IPC_OK ||
      value.OpenOrCreate(valueName) != IPC_OK)
    return "err open";
  value.Set(0);
  int rc = lock.Lock();
  if (rc != IPC_OK) return "ok " + std::to_string(rc);
  std::cout << "hammering" << std::endl;
  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  for (;;) {
    lock.Unlock();
    if (value.Get() == 2) return "ok stopped";
    if (std::chrono::steady_clock::now() > end) return "ok timeout";
    rc = lock.Lock();
    if (rc != IPC_OK) return "ok " + std::to_string(rc);
  }
}

// busy <n>: n threads use the runtime's process-wide objects (the shared
// segment and its attach lock, the counter lock, the IPC names) without
// end, as the module's threads do while a host exits; each on objects of
// its own, never on this program's. The slot table must exist.
std::string StartBusyThreads(std::istringstream& args) {
  int n = 0;
  args >> n;
  const long before = g_busyRounds.load();
  for (int i = 0; i < n; ++i)
    std::thread([] {
      long counter = 0;
      for (;;) {
        CShareMemory block;
        if (block.Open(SlotManagerBlockName()) == IPC_OK && block.Lock() == IPC_OK) {
          ShareMemoryLockHolder hold(&block);
          InterlockedIncrement(&counter);
          if (block.GetSize() > 0 && hold.GetData()[0] == 0xFF) ++counter;
        }
        if (StoreBlockName(1, 0).empty()) ++counter;
        ++g_busyRounds;
      }
    }).detach();
  WaitFor(20000, [&] { return g_busyRounds.load() >= before + 10 * n; });
  return g_busyRounds.load() >= before + 10 * n ? "ok" : "err not-going";
}

}  // namespace

int main() {
  PeerCommandTable commands{
      // key NAME: the System V key of the name for this process's user.
      {"key",
       [](std::istringstream& args) {
         std::string name;
         args >> name;
         return "ok " + std::to_string(IpcKeyForObject(name));
       }},
      // where NAME: the key and the user's directory, as this process finds them.
      {"where",
       [](std::istringstream& args) {
         std::string name;
         args >> name;
         return "ok " + std::to_string(IpcKeyForObject(name)) + " " + UserIpcDirectory();
       }},
      {"mutex-open", MutexCall([](CProcessMutex& m, const std::string& n) { return m.Open(n); })},
      {"mutex-create",
       MutexCall([](CProcessMutex& m, const std::string& n) { return m.Create(n); })},
      {"mutex-lock", MutexCall([](CProcessMutex& m, const std::string&) { return m.Lock(); })},
      {"mutex-trylock",
       MutexCall([](CProcessMutex& m, const std::string&) { return m.TryLock(); })},
      {"mutex-unlock",
       MutexCall([](CProcessMutex& m, const std::string&) { return m.Unlock(); })},
      {"mutex-count", CountUnderLock},
      {"mutex-hammer", HammerLock},
      {"mutex-destroy",
       MutexCall([](CProcessMutex& m, const std::string&) { return m.Destroy(); })},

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

      {"notify-open",
       [](std::istringstream&) {
         int rc = Channel().Open(ProcessNotifyName().c_str());
         Channel().SetCallback(&FrameLog::Record, &g_frames);
         return "ok " + std::to_string(rc);
       }},
      {"notify-register",
       [](std::istringstream&) { return "ok " + std::to_string(Channel().Register()); }},
      {"notify-unregister",
       [](std::istringstream& a) {
         long pid = 0;
         a >> pid;
         return "ok " + std::to_string(Channel().Unregister(static_cast<pid_t>(pid)));
       }},
      {"notify-count",
       [](std::istringstream&) {
         uint32_t live = 0;
         int rc = Channel().CountLiveProcesses(&live);
         return "ok " + std::to_string(rc) + " " + std::to_string(live);
       }},
      {"notify-close", [](std::istringstream&) { return "ok " + std::to_string(Channel().Close()); }},
      {"notify-send", SendText},
      {"notify-send-pattern", SendPattern},
      {"notify-wait", WaitFrames},
      {"notify-frame", FrameAt},
      {"busy", StartBusyThreads},
  };
  int rc = RunPeer(commands);
  // The channel goes before the frame log its callback writes to.
  g_channel.reset();
  return rc;
}
