// What an object may ask of the slot it belongs to. An object knows its slot
// only by slot id and finds it through the environment, which the slot layer
// installs when it starts; until then no slot is found.
#ifndef VO_OBJECTS_OBJECT_SLOT_H
#define VO_OBJECTS_OBJECT_SLOT_H

#include <cstdint>
#include <functional>

#include "vo_cryptoki.h"

class CP11ObjBase;
class CTokenBase;

// What key objects ask of their slot's object store: the public keys the
// token keeps under a key index. The store implements it.
class CObjectStore {
 public:
  virtual ~CObjectStore() = default;
  // Lengths: room on entry, bytes written on return.
  virtual CK_RV ReadRsaPublicKey(uint8_t keyIndex, unsigned char* modulus,
                                 CK_ULONG* modulusLength, unsigned char* exponent,
                                 CK_ULONG* exponentLength, bool isPrivateKey) = 0;
  virtual CK_RV WriteRsaPublicKey(uint8_t keyIndex, const unsigned char* modulus,
                                  CK_ULONG modulusLength, const unsigned char* exponent,
                                  CK_ULONG exponentLength) = 0;
  // The point 04 || x || y into the first buffer; the second gets nothing.
  virtual CK_RV ReadSm2PublicKey(uint8_t keyIndex, unsigned char* point, CK_ULONG* pointLength,
                                 unsigned char* second, CK_ULONG* secondLength) = 0;
  // Writes the records changed in the caches to the token.
  virtual CK_RV Commit() = 0;
};

class CObjectSlot {
 public:
  virtual ~CObjectSlot() = default;
  // Visits the slot's objects, token and session objects together, in
  // ascending handle order for as long as visit answers true.
  virtual void ForEachObject(const std::function<bool(CP11ObjBase&)>& visit) = 0;
  // Visits the token objects alone, in ascending handle order, for as long
  // as visit answers true. The slot's session objects are never walked.
  virtual void ForEachTokenObject(const std::function<bool(CP11ObjBase&)>& visit);
  // The object of that handle, or null; the slot keeps ownership.
  virtual CP11ObjBase* FindObject(CK_OBJECT_HANDLE handle) = 0;
  // The slot's device, or null when it has none.
  virtual CTokenBase* GetToken() = 0;
  // The slot's object store, or null when the token has none.
  virtual CObjectStore* GetStore() = 0;
  virtual bool IsUserLoggedIn() = 0;
  virtual bool IsSOLoggedIn() = 0;
  virtual bool IsTokenPresent() = 0;
  // Device id accepted and object store mounted.
  virtual bool IsTokenRecognized() = 0;
  // Brings the slot's objects up to date with what other processes stored.
  virtual CK_RV RefreshObjects() = 0;
  // Rewrites a token object's record in the store's caches (no commit).
  virtual CK_RV UpdateObject(CP11ObjBase& object) = 0;
  // The key index of the slot's RSA token key with that modulus;
  // CKR_KEY_HANDLE_INVALID when there is none.
  virtual CK_RV FindKeyIndexByModulus(const unsigned char* modulus, CK_ULONG length,
                                      uint8_t* keyIndex) = 0;
  // The first key index below the device's capacity that no RSA token key
  // uses; CKR_DEVICE_MEMORY when all are taken.
  virtual CK_RV FindFreeKeyIndex(uint8_t* keyIndex) = 0;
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
