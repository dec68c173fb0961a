/*
 * Forwards three vendor calls through function pointers taken by slot number from the vendor
 * table, and turns result codes into text. Each wrapper fetches its pointer with entry, which
 * gives null for a missing table, a slot out of range or an empty entry; the wrapper then answers
 * CKR_FUNCTION_NOT_SUPPORTED without calling the module.
 */
#include "vo_p11_tables.h"

#include <cstring>

#include "code_names.h"

template <typename Function>
Function VOP11Tables::entry(size_t slot) const {
  Function function = nullptr;
  if (m_aux == nullptr || slot >= kAuxSlotCount) return nullptr;
  memcpy(&function, reinterpret_cast<const unsigned char*>(m_aux) + AuxSlotOffset(slot),
         sizeof function);
  return function;
}

CK_RV VOP11Tables::auxSetTokenLabel(CK_SLOT_ID slot, const char* label) const {
  auto function = entry<AuxSetTokenLabelFn>(kAuxSetTokenLabel);
  if (function == nullptr) return CKR_FUNCTION_NOT_SUPPORTED;
  return function(slot, 0, 0, 0, label);
}

CK_RV VOP11Tables::auxWaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID* slot, CK_ULONG* event,
                                       CK_ULONG* parameter) const {
  auto function = entry<AuxWaitForSlotEventFn>(kAuxWaitForSlotEvent);
  if (function == nullptr) return CKR_FUNCTION_NOT_SUPPORTED;
  return function(flags, slot, event, parameter, nullptr);
}

CK_RV VOP11Tables::auxGetPinRetryCount(CK_SESSION_HANDLE session, CK_USER_TYPE user,
                                       CK_ULONG* count) const {
  auto function = entry<AuxGetPinRetryCountFn>(kAuxGetPinRetryCount);
  if (function == nullptr) return CKR_FUNCTION_NOT_SUPPORTED;
  return function(session, user, count);
}

QString VOResultName(CK_RV rv) {
  // 0xA0 becomes "a0", then "A0", then "000000A0"; the prefix is joined last, so its x stays lower
  // case.
  const QString number =
      QStringLiteral("0x") +
      QString::number(static_cast<qulonglong>(rv), 16).toUpper().rightJustified(8, QChar('0'));
  const char* name = rv == CKR_OK ? "CKR_OK" : ResultCodeName(rv);
  // A name that does not start with CKR_ is treated like a missing one.
  if (name == nullptr || strncmp(name, "CKR_", 4) != 0) return number;
  return QStringLiteral("%1 (%2)").arg(QLatin1String(name), number);
}
