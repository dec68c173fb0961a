// Peer process for the monitor tests: one process of the module with its
// own device monitor, driven line by line.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "device_config.h"
#include "device_test_seams.h"
#include "ipc_names.h"
#include "monitor.h"
#include "peer_main.h"
#include "process_mutex.h"

namespace {

std::unique_ptr<CMonitor> g_monitor;
std::mutex g_mutex;
std::condition_variable g_signal;
std::vector<SlotEvent> g_events;

long Record(void*, SlotEvent* event) {
  // The call to line the slots up with the shared table is the slot
  // manager's; these tests look at the bus's changes.
  if (event->event == kSlotEventWatchSync) return 0;
  {
    std::lock_guard<std::mutex> hold(g_mutex);
    g_events.push_back(*event);
  }
  g_signal.notify_all();
  return 0;
}

// "slot:event:path" for each event.
std::string Events() {
  std::string line = "ok";
  for (const SlotEvent& e : g_events)
    line += " " + std::to_string(e.slotId) + ":" + std::to_string(e.event) + ":" + e.devicePath;
  return line;
}

bool Watching() { return g_monitor && g_monitor->IsRunning(); }

}  // namespace

int main() {
  PeerCommandTable commands{
      {"start",
       [](std::istringstream&) {
         SetMonitorStartPauseForTests(0);
         g_monitor.reset(new CMonitor);
         int started = g_monitor->Start(&Record, nullptr);
         int thread = g_monitor->StartThread();
         return "ok " + std::to_string(started) + " " + std::to_string(thread);
       }},
      {"watching", [](std::istringstream&) { return std::string("ok ") + (Watching() ? "1" : "0"); }},
      // Waits up to the given milliseconds for this process to watch.
      {"wait-watching",
       [](std::istringstream& args) {
         int ms = 0;
         args >> ms;
         auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
         while (!Watching() && std::chrono::steady_clock::now() < deadline)
           std::this_thread::sleep_for(std::chrono::milliseconds(5));
         return std::string("ok ") + (Watching() ? "1" : "0");
       }},
      // What the module's initialisation does: wait for a first scan.
      {"sync",
       [](std::istringstream&) {
         CProcessMutex runComplete;
         int rc = runComplete.Open(MonitorRunCompleteMutexName());
         if (rc == 0) rc = runComplete.Lock();
         if (rc == 0) rc = runComplete.Unlock();
         return "ok " + std::to_string(rc);
       }},
      {"events",
       [](std::istringstream&) {
         std::lock_guard<std::mutex> hold(g_mutex);
         return Events();
       }},
      {"wait-events",
       [](std::istringstream& args) {
         size_t count = 0;
         int ms = 0;
         args >> count >> ms;
         std::unique_lock<std::mutex> hold(g_mutex);
         g_signal.wait_for(hold, std::chrono::milliseconds(ms),
                           [&] { return g_events.size() >= count; });
         return Events();
       }},
      // What the notify listener does for an event another process forwarded,
      // which names the plugging the watcher saw: the one on the bus now.
      {"record",
       [](std::istringstream& args) {
         std::string path;
         uint64_t mode = 0, slotId = 0;
         unsigned kind = 0;
         args >> path >> mode >> slotId >> kind;
         PluggingId plugging;
         for (auto& device : UsbBus().FindDevices(kTokenUsbVendorId, kTokenUsbProductId))
           if (DeviceLockName(device->LocationId()) == path) plugging = device->PlugIdentity();
         g_monitor->SetSlotRecord(path, mode, slotId, static_cast<uint8_t>(kind), plugging);
         return std::string("ok");
       }},
      {"stop",
       [](std::istringstream&) {
         g_monitor->StopThreads();
         return std::string("ok");
       }},
  };
  int rc = RunPeer(commands);
  // The monitor goes before the process-wide table it clears.
  g_monitor.reset();
  return rc;
}
