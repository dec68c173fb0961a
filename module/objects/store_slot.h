// What the token store asks of the slot that owns it, beyond what every
// object may ask. The slot layer implements it; the store reaches no
// further up.
#ifndef VO_OBJECTS_STORE_SLOT_H
#define VO_OBJECTS_STORE_SLOT_H

#include <vector>

#include "object_slot.h"
#include "vo_cryptoki.h"

// Slot events the store raises; the other processes only take them as a
// notice, the shared caches carry the change itself.
constexpr CK_ULONG kSlotEventObjectStored = 3;
constexpr CK_ULONG kSlotEventObjectDestroyed = 4;
constexpr CK_ULONG kSlotEventStoreWriteBegun = 259;
constexpr CK_ULONG kSlotEventStoreWriteDone = 260;
constexpr CK_ULONG kSlotEventStoreWriteFailed = 261;

class CStoreSlot : public CObjectSlot {
 public:
  virtual CK_SLOT_ID GetSlotId() = 0;
  // Enters the object in the slot's objects. A token object without a
  // handle first gets one from the store. True: the slot owns the object
  // now; false (no handle, or the handle is taken): the caller keeps it.
  virtual bool AddObject(CP11ObjBase* object) = 0;
  // Removes the object of that handle from the slot's objects and deletes it.
  virtual void EraseObject(CK_OBJECT_HANDLE handle) = 0;
  // The slot's lock across processes; recursive for the thread that holds it.
  virtual CK_RV Lock() = 0;
  virtual CK_RV Unlock() = 0;
  // Logs the slot out; the store's private objects are reloaded after the
  // next login.
  virtual CK_RV Logout() = 0;
  // The always empty context that the device's PIN initialisation takes.
  virtual std::vector<unsigned char>* GetInitPinContext() = 0;
  // Tells the other processes, with empty texts and device kind 0.
  virtual void PostSlotEvent(CK_ULONG event, CK_ULONG parameter) = 0;
};

#endif
