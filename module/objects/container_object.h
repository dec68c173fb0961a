// Key containers: under one name, the handles of up to two RSA key pairs
// (an exchange pair and a signature pair) and their certificates. Also the
// rules by which keys and certificates find their container.
//
// The container's CKA_VALUE is a handle table of exactly 24 bytes: six u32
// handles, little-endian, 0 for empty, position i (1 to 6) at offset
// 4 x (i - 1): 1 exchange public key, 2 exchange private key, 3 exchange
// certificate, 4 signature public key, 5 signature private key,
// 6 signature certificate.
#ifndef VO_OBJECTS_CONTAINER_OBJECT_H
#define VO_OBJECTS_CONTAINER_OBJECT_H

#include <string>
#include <vector>

#include "object_base.h"
#include "object_slot.h"

constexpr size_t kContainerTableSize = 24;
constexpr int kContainerPositions = 6;
// 40 hexadecimal digits of a SHA-1 and a zero byte.
constexpr size_t kDefaultContainerNameSize = 41;

class CP11Obj_Container : public CP11ObjBase {
 public:
  explicit CP11Obj_Container(CK_SLOT_ID slotId);
  CK_RV ApplyDefaultTemplate() override;

  // 0 when the table is missing or not 24 bytes long.
  CK_OBJECT_HANDLE GetHandleAt(int position) const;
  CK_RV SetHandleAt(int position, CK_OBJECT_HANDLE handle);
  // The first position holding the handle, else 0.
  int FindHandle(CK_OBJECT_HANDLE handle) const;
  bool IsNonEmpty() const;
  // The object at that position in the slot's objects, or null.
  CP11ObjBase* GetObjectAt(int position) const;
  // The name up to its first zero byte; empty for a value of one byte or less.
  std::string GetContainerName() const;
  bool CopyHandles(unsigned char* out /* 24 bytes */, CK_ULONG* length) const;

 private:
  const unsigned char* Table() const;
};

// The container's position an RSA key takes by its use: a public key 1 when
// it may encrypt (CKA_ENCRYPT true), 4 when not; a private key 2 when it may
// decrypt, 5 when not; 0 when the attribute is missing or not one byte.
int KeyContainerPosition(const CP11ObjBase& key);

// The default container name of a key or certificate: the SHA-1 of the
// modulus as 40 upper-case hexadecimal digits and a zero byte.
CK_RV DefaultContainerName(const unsigned char* modulus, size_t length,
                           std::vector<unsigned char>* name);

// A container name taken from a non-empty CKA_ID: as it stands with a zero
// byte behind it, or as upper-case hexadecimal text when it holds a zero byte.
CK_RV ContainerNameFromId(const unsigned char* id, size_t length,
                          std::vector<unsigned char>* name);

// The first key container of the slot, in ascending handle order, whose
// table holds the handle; null when none.
CP11Obj_Container* FindContainerOfObject(CObjectSlot& slot, CK_OBJECT_HANDLE handle);

#endif
