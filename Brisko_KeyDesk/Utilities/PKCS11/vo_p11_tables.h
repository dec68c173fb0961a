// The two tables the PKCS#11 module hands out: the standard function list
// and the vendor table, whose entries sit unaligned at fixed byte offsets
// and are copied out before each call, as any outside program reaches them.
#ifndef BRISKO_KEYDESK_PKCS11_VO_P11_TABLES_H
#define BRISKO_KEYDESK_PKCS11_VO_P11_TABLES_H

#include <QString>

#include "vo_aux.h"

// The vendor result of a token that stopped waiting for its button.
constexpr CK_RV kRvButtonTimeout = 0x80466F87UL;

class VOP11Tables {
 public:
  VOP11Tables() = default;
  VOP11Tables(CK_FUNCTION_LIST* func, const _AUX_FUNC_LIST* aux) : m_func(func), m_aux(aux) {}

  CK_FUNCTION_LIST* func() const { return m_func; }
  const _AUX_FUNC_LIST* aux() const { return m_aux; }

  // The vendor entries the application calls; CKR_FUNCTION_NOT_SUPPORTED
  // without a table or with an empty entry.
  CK_RV auxSetTokenLabel(CK_SLOT_ID slot, const char* label) const;
  CK_RV auxWaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID* slot, CK_ULONG* event,
                            CK_ULONG* parameter) const;
  CK_RV auxGetPinRetryCount(CK_SESSION_HANDLE session, CK_USER_TYPE user, CK_ULONG* count) const;

 private:
  template <typename Function>
  Function entry(size_t slot) const;

  CK_FUNCTION_LIST* m_func = nullptr;
  const _AUX_FUNC_LIST* m_aux = nullptr;
};

// A module result for people: its name and its number, "CKR_PIN_INCORRECT
// (0x000000A0)"; a code without a name shows its number only.
QString VOResultName(CK_RV rv);

#endif
