// Peer process for the store tests: one more process of the module with
// its own slot, device and store on the simulated token, driven line by
// line. Every command holds the slot's lock across processes and brings the
// slot's objects up to date first, as a PKCS#11 call does.
#include <unistd.h>

#include <string>

#include "device_test_seams.h"
#include "ipc_names.h"
#include "peer_main.h"
#include "process_mutex.h"
#include "sim_store.h"
#include "usb_bus_test_seams.h"

namespace {

constexpr CK_SLOT_ID kSlotId = 1;

StoreEnvironment g_environment;
FakeStoreSlot g_slot(kSlotId);
SimStoreConnection g_connection(&g_slot);
CProcessMutex g_slotLock;
// The store's cache blocks, opened apart from the store to hold their locks.
CShareMemory g_heldBlocks[3];

// Runs the work under the slot's lock after the objects were brought up to
// date; "ok <result> <what the work answers>".
template <typename Work>
std::string Locked(Work work) {
  if (g_slot.Lock() != CKR_OK) return "err lock";
  CK_RV rv = g_slot.store != nullptr ? g_slot.store->LoadObjects() : CKR_TOKEN_NOT_PRESENT;
  std::string detail;
  if (rv == CKR_OK) rv = work(&detail);
  g_slot.Unlock();
  return "ok " + std::to_string(rv) + (detail.empty() ? "" : " " + detail);
}

// For the work that dies holding the slot's lock.
bool LockAndLoad() {
  return g_slot.Lock() == CKR_OK && g_slot.store != nullptr &&
         g_slot.store->LoadObjects() == CKR_OK;
}

}  // namespace

int main() {
  g_environment.Add(&g_slot);
  PeerCommandTable commands{
      // connect <bus directory> <location>
      {"connect",
       [](std::istringstream& args) {
         std::string bus, location;
         args >> bus >> location;
         SetSimBusDirectoryForTests(bus);
         SetReenumeratePauseForTests(0);
         if (OpenOrCreateProcessMutex(g_slotLock, SlotMutexName(kSlotId)) != 0)
           return std::string("err mutex");
         g_slot.processLock = &g_slotLock;
         if (g_slot.Lock() != CKR_OK) return std::string("err lock");
         CK_RV rv = g_connection.Connect(location);
         g_slot.Unlock();
         return "ok " + std::to_string(rv);
       }},
      // store <label> <value>: the new object's handle
      {"store",
       [](std::istringstream& args) {
         std::string label, value;
         args >> label >> value;
         return Locked([&](std::string* detail) {
           CK_OBJECT_HANDLE handle = 0;
           CK_RV rv = g_slot.Create(NewDataObject(label, value), &handle);
           *detail = std::to_string(handle);
           return rv;
         });
       }},
      // stage <label> <value>: places the object's record in the shared
      // caches and dies before the commit, holding the slot's lock.
      {"stage",
       [](std::istringstream& args) {
         std::string label, value;
         args >> label >> value;
         if (!LockAndLoad()) return std::string("err load");
         std::unique_ptr<CP11ObjBase> object = NewDataObject(label, value);
         CP11ObjBase* raw = object.get();
         if (!g_slot.AddObject(raw)) return std::string("err add");
         object.release();
         if (g_slot.store->WriteNewRecord(raw) != CKR_OK) return std::string("err write");
         _exit(3);
       }},
      // stage-change <label> <value>: gives the object the value in the
      // shared caches and dies before the commit, holding the slot's lock.
      {"stage-change",
       [](std::istringstream& args) {
         std::string label, value;
         args >> label >> value;
         if (!LockAndLoad()) return std::string("err load");
         CP11ObjBase* object = g_slot.FindObject(g_slot.FindByLabel(label));
         if (object == nullptr ||
             object->SetAttribute(CKA_VALUE, value.data(), value.size()) != CKR_OK ||
             g_slot.store->UpdateObject(object) != CKR_OK)
           return std::string("err change");
         _exit(3);
       }},
      // hold-blocks: takes the locks of the slot's cache blocks (not the
      // slot's lock) and keeps them until release-blocks
      {"hold-blocks",
       [](std::istringstream&) {
         for (unsigned index = 0; index < 3; ++index) {
           CShareMemory& block = g_heldBlocks[index];
           if (block.Open(StoreBlockName(kSlotId, index)) != IPC_OK) continue;
           if (block.Lock() != IPC_OK) return std::string("err lock");
         }
         return std::string("ok");
       }},
      {"release-blocks",
       [](std::istringstream&) {
         for (CShareMemory& block : g_heldBlocks) {
           if (!block.IsOpen()) continue;
           block.Unlock();
           block.Close();
         }
         return std::string("ok");
       }},
      // fill: public objects until the public area has no room left
      {"fill",
       [](std::istringstream&) {
         return Locked([](std::string*) { return FillPublicArea(g_slot, *g_slot.store); });
       }},
      // value <label>: the object's value as text
      {"value",
       [](std::istringstream& args) {
         std::string label;
         args >> label;
         return Locked([&](std::string* detail) {
           CP11ObjBase* object = g_slot.FindObject(g_slot.FindByLabel(label));
           const CP11ObjAttr* value = object != nullptr ? object->GetAttribute(CKA_VALUE) : nullptr;
           if (value == nullptr) return CKR_OBJECT_HANDLE_INVALID;
           detail->assign(reinterpret_cast<const char*>(value->GetValue()), value->GetLength());
           return CKR_OK;
         });
       }},
      {"destroy",
       [](std::istringstream& args) {
         std::string label;
         args >> label;
         return Locked([&](std::string*) { return g_slot.Destroy(g_slot.FindByLabel(label)); });
       }},
      // add-session <count>: session objects besides the token's
      {"add-session",
       [](std::istringstream& args) {
         size_t count = 0;
         args >> count;
         return std::string(g_slot.AddSessionObjects(count) ? "ok" : "err add");
       }},
      // sync: the objects brought up to date as a call does; how many
      // objects that visited, and how many the slot has
      {"sync",
       [](std::istringstream&) {
         g_slot.visits = 0;
         return Locked([](std::string* detail) {
           *detail = std::to_string(g_slot.visits) + " " + std::to_string(g_slot.Count());
           return CKR_OK;
         });
       }},
      // list: the labels of the slot's token objects in handle order
      {"list",
       [](std::istringstream&) {
         return Locked([](std::string* detail) {
           for (const std::string& label : g_slot.Labels())
             *detail += (detail->empty() ? "" : ",") + label;
           if (detail->empty()) *detail = "-";
           return CKR_OK;
         });
       }},
  };
  int status = RunPeer(commands);
  g_connection.Disconnect(false);
  return status;
}
