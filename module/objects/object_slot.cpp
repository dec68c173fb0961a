#include "object_slot.h"

#include <atomic>

namespace {
std::atomic<CObjectEnvironment*> g_environment{nullptr};
}

void SetObjectEnvironment(CObjectEnvironment* environment) { g_environment.store(environment); }

CObjectSlot* FindObjectSlot(CK_SLOT_ID slotId) {
  CObjectEnvironment* environment = g_environment.load();
  return environment != nullptr ? environment->GetSlot(slotId) : nullptr;
}
