// Names of PKCS#11 result codes, attribute types and mechanism types, for
// diagnostic output. Every text is static; callers never free it.
#ifndef VO_RUNTIME_CODE_NAMES_H
#define VO_RUNTIME_CODE_NAMES_H

#include "vo_cryptoki.h"

// Null for CKR_OK: success has no name.
const char* ResultCodeName(CK_RV rv);
const char* AttributeTypeName(CK_ATTRIBUTE_TYPE type);
const char* MechanismTypeName(CK_MECHANISM_TYPE type);

#endif
