// What an object may ask of the slot it belongs to. An object knows its slot
// only by slot id and finds it through the environment, which the slot layer
// installs when it starts; until then no slot is found.
#ifndef VO_OBJECTS_OBJECT_SLOT_H
#define VO_OBJECTS_OBJECT_SLOT_H

#include <functional>

#include "vo_cryptoki.h"

class CP11ObjBase;

class CObjectSlot {
 public:
  virtual ~CObjectSlot() = default;
  // Visits the slot's objects, token and session objects together, in
  // ascending handle order for as long as visit answers true.
  virtual void ForEachObject(const std::function<bool(CP11ObjBase&)>& visit) = 0;
  // The object of that handle, or null; the slot keeps ownership.
  virtual CP11ObjBase* FindObject(CK_OBJECT_HANDLE handle) = 0;
};

class CObjectEnvironment {
 public:
  virtual ~CObjectEnvironment() = default;
  // The slot of that id, or null.
  virtual CObjectSlot* GetSlot(CK_SLOT_ID slotId) = 0;
};

// Null removes the environment. The caller keeps ownership and must keep it
// alive while it is installed.
void SetObjectEnvironment(CObjectEnvironment* environment);

// The slot of that id, or null when no environment is installed or it knows
// no such slot.
CObjectSlot* FindObjectSlot(CK_SLOT_ID slotId);

#endif
