/*
 * Resolves slot ids through one atomic, process-wide environment pointer and picks the token
 * objects out of a full walk.
 */
#include "object_slot.h"

#include <atomic>

#include "object_base.h"

namespace {
std::atomic<CObjectEnvironment*> g_environment{nullptr};
}

void SetObjectEnvironment(CObjectEnvironment* environment) { g_environment.store(environment); }

CObjectSlot* FindObjectSlot(CK_SLOT_ID slotId) {
  CObjectEnvironment* environment = g_environment.load();
  return environment != nullptr ? environment->GetSlot(slotId) : nullptr;
}

void CObjectSlot::ForEachTokenObject(const std::function<bool(CP11ObjBase&)>& visit) {
  // Session objects answer true unvisited, so the walk goes on past them.
  ForEachObject([&visit](CP11ObjBase& object) { return !object.IsTokenObject() || visit(object); });
}
