// The loader: binds the PKCS#11 module at run time from its installed path
// and keeps the two tables it hands out, through which every later call of
// the application reaches the module.
#ifndef BRISKO_KEYDESK_PKCS11_VO_MGR_CPKCS11_H
#define BRISKO_KEYDESK_PKCS11_VO_MGR_CPKCS11_H

#include <QCoreApplication>
#include <QString>

#include "Utilities/PKCS11/vo_p11_tables.h"

class VOMgrCPKCS11 {
  Q_DECLARE_TR_FUNCTIONS(KeyDesk)

 public:
  // The process-wide loader, bound on the first call. Null when binding
  // failed; bindError() then says what failed, and nothing of the module
  // stays initialised.
  static VOMgrCPKCS11* getVOMgrCPKCS11Inst();
  // Forgets the process-wide loader; neither finalizes nor unloads the module.
  static void removeVOMgrCPKCS11();
  // Where the module is loaded from; takes effect on the next binding.
  static void setModulePath(const QString& path);
  static QString modulePath();
  static QString defaultModulePath();
  static QString bindError();

  VOMgrCPKCS11() = default;
  // Finalizes the module when a function list exists, then unloads it.
  ~VOMgrCPKCS11();
  VOMgrCPKCS11(const VOMgrCPKCS11&) = delete;
  VOMgrCPKCS11& operator=(const VOMgrCPKCS11&) = delete;

  // dlopen, C_GetFunctionList, C_Initialize(NULL), E_GetAuxFunctionList.
  // On failure *error says what failed, and whatever was loaded or
  // initialised is finalized and unloaded again.
  bool Initialize(const QString& path, QString* error);

  CK_FUNCTION_LIST* GetP11Func() const { return m_pFunc; }
  const _AUX_FUNC_LIST* GetP11AuxFunc() const { return m_pAuxFunc; }
  VOP11Tables tables() const { return VOP11Tables(m_pFunc, m_pAuxFunc); }

 private:
  void unload(bool finalize);

  _AUX_FUNC_LIST* m_pAuxFunc = nullptr;
  CK_FUNCTION_LIST* m_pFunc = nullptr;
  void* m_hPkLib = nullptr;
};

#endif
