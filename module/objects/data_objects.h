// The PKCS#11 data object and the mechanism object.
#ifndef VO_OBJECTS_DATA_OBJECTS_H
#define VO_OBJECTS_DATA_OBJECTS_H

#include "object_base.h"

class CP11Obj_Data : public CP11ObjBase {
 public:
  explicit CP11Obj_Data(CK_SLOT_ID slotId);
  CK_RV ApplyDefaultTemplate() override;
};

// Its template is CKA_MECHANISM_TYPE alone: no class, token or private
// attribute, so it stays a private session object.
class CP11Obj_Mech : public CP11ObjBase {
 public:
  explicit CP11Obj_Mech(CK_SLOT_ID slotId);
  CK_RV ApplyDefaultTemplate() override;
};

#endif
