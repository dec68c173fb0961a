/*
 * Gives the two plain object types their display names and starting attributes, and leaves
 * everything else to CP11ObjBase.
 */
#include "data_objects.h"

CP11Obj_Data::CP11Obj_Data(CK_SLOT_ID slotId) : CP11ObjBase(slotId) { SetName("Data Object"); }

CK_RV CP11Obj_Data::ApplyDefaultTemplate() {
  static const CK_ULONG kClass = CKO_DATA;
  // Until other values are set, a data object is a public session object that may be modified; its
  // label, application, value and object ID exist but are empty.
  const CK_ATTRIBUTE defaults[] = {
      DefaultULong(CKA_CLASS, kClass),    DefaultBool(CKA_TOKEN, false),
      DefaultBool(CKA_PRIVATE, false),    DefaultEmpty(CKA_LABEL),
      DefaultBool(CKA_MODIFIABLE, true),  DefaultEmpty(CKA_APPLICATION),
      DefaultEmpty(CKA_VALUE),            DefaultEmpty(CKA_OBJECT_ID),
  };
  return AddAttributes(defaults, sizeof(defaults) / sizeof(defaults[0]));
}

CP11Obj_Mech::CP11Obj_Mech(CK_SLOT_ID slotId) : CP11ObjBase(slotId) { SetName("Mech Object"); }

CK_RV CP11Obj_Mech::ApplyDefaultTemplate() {
  // No value pointer with a length: added as an empty attribute.
  const CK_ATTRIBUTE defaults[] = {{CKA_MECHANISM_TYPE, nullptr, sizeof(CK_MECHANISM_TYPE)}};
  return AddAttributes(defaults, 1);
}
