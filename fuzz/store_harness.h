// What the store's targets run on: a slot, the environment that finds it
// and a token whose files are in memory. The store keeps its caches in the
// shared segment of all processes, so the harness makes an IPC namespace of
// its own (scripts/fuzz.sh removes what a crashed run leaves behind).
#ifndef VO_FUZZ_STORE_HARNESS_H
#define VO_FUZZ_STORE_HARNESS_H

#include <cstdlib>

#include "ipc_sandbox.h"
#include "store_fakes.h"
#include "store_input.h"
#include "t4k_device.h"

struct StoreHarness {
  static constexpr CK_SLOT_ID kSlotId = 1;

  StoreHarness() : slot(kSlotId) {
    environment.Add(&slot);
    slot.token = &device;
  }

  // Made at the target's start, ended at its exit.
  static void Start() {
    instance = new StoreHarness;
    atexit([] {
      delete instance;
      instance = nullptr;
    });
  }
  static StoreHarness& Get() { return *instance; }

  // The input's three files on the token, as the only ones it has.
  void Install(const StoreInput& input) {
    device.files.clear();
    device.files[kFileHeader] = input.header;
    device.files[kFilePublic] = input.publicArea;
    device.files[kFilePrivate] = input.privateArea;
  }

  IpcSandbox sandbox;
  StoreEnvironment environment;
  FakeStoreSlot slot;
  MemoryTokenDevice device;
  static inline StoreHarness* instance = nullptr;
};

#endif
