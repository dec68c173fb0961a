// One slot's persistent object store: the interface that the slot and the
// object classes call. CBuddyStore is its one implementation.
#ifndef VO_OBJECTS_STORE_BASE_H
#define VO_OBJECTS_STORE_BASE_H

#include <string>

#include "object_base.h"
#include "object_slot.h"
#include "store_slot.h"
#include "vo_cryptoki.h"

class CTokenBase;

class CStoreBase : public CObjectStore {
 public:
  // Keeps both pointers and owns neither; a null token means no device.
  CStoreBase(CTokenBase* token, CStoreSlot* slot) : token_(token), slot_(slot) {}
  ~CStoreBase() override = default;
  CStoreBase(const CStoreBase&) = delete;
  CStoreBase& operator=(const CStoreBase&) = delete;

  virtual CK_ULONG GetStoreKind() = 0;
  virtual CK_RV AssignHandle(CP11ObjBase* object) = 0;
  virtual CK_RV Mount() = 0;
  virtual CK_RV Reserved5() = 0;
  virtual CK_RV InitializeToken(unsigned char* initRecord) = 0;
  virtual CK_RV StoreObject(CP11ObjBase* object) = 0;
  virtual CK_RV StoreGeneratedKey(CP11ObjBase* object) = 0;
  virtual CK_RV StoreKeyPair(CP11ObjBase* first, CP11ObjBase* second) = 0;
  virtual CK_RV DestroyObject(CP11ObjBase* object) = 0;
  virtual CK_RV StorePlainObject(CP11ObjBase* object) = 0;
  virtual CK_RV EnsureContainerName(CP11ObjBase* object) = 0;
  // The name as the container's CKA_CONTAINER_NAME holds it (its zero byte
  // included when it has one).
  virtual CK_RV DestroyContainer(const std::string& name) = 0;
  virtual CK_RV UpdateObject(CP11ObjBase* object) = 0;
  virtual CK_RV Reload(bool publicArea) = 0;
  virtual CK_RV AfterMount() = 0;
  virtual CK_RV LoadObjects() = 0;
  virtual void InvalidatePrivate() = 0;
  virtual CK_RV FormatFromRecord(unsigned char* initRecord) = 0;
  virtual CK_RV Reserved20() = 0;
  virtual CK_RV ReinitializeStore(const unsigned char* soPin, CK_ULONG pinLength,
                                  const char* label) = 0;
  CK_RV Commit() override = 0;
  virtual void Reset() = 0;
  virtual CK_RV WaitCachesReleased() = 0;
  virtual CK_RV ReleaseCaches() = 0;
  virtual bool IsFormatted() = 0;
  virtual CK_RV GetTokenInfo(CK_TOKEN_INFO* info) = 0;
  // As GetTokenInfo, with the PIN flags the device holds from its last
  // counter read and PIN command instead of reading the counters again.
  virtual CK_RV GetTokenInfoWithKnownPins(CK_TOKEN_INFO* info) = 0;
  virtual CK_RV SetLabel(const char* label) = 0;
  virtual CK_RV SetTokenFlags(CK_ULONG flags) = 0;
  virtual CK_RV ReplaceTokenFlags(CK_ULONG flags) = 0;
  virtual CK_RV SetLoginTimeout(CK_ULONG milliseconds) = 0;
  virtual CK_RV GetLoginTimeout(CK_ULONG* milliseconds) = 0;
  virtual CK_BYTE GetKeyCapacity() = 0;
  virtual CK_BYTE GetReservedByte() = 0;
  virtual CK_RV LoadPublic(bool force) = 0;
  virtual CK_RV LoadPrivate() = 0;
  virtual CK_RV OpenPrivateCache() = 0;
  // The key forwarders (ReadRsaPublicKey, WriteRsaPublicKey,
  // ReadSm2PublicKey) come from CObjectStore.

  CTokenBase* GetToken() const { return token_; }
  CStoreSlot* GetSlot() const { return slot_; }

 protected:
  CTokenBase* token_;
  CStoreSlot* slot_;
};

#endif
