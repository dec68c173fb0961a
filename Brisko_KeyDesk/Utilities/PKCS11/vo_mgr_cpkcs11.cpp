/*
 * Loads a PKCS#11 module with dlopen and keeps one process-wide loader for it behind a mutex. The
 * getter binds on first need: it hands the stored path to Initialize, which collects the standard
 * and the vendor table, and publishes the loader only when both are there. A failed attempt leaves
 * its text for bindError and no loader, so the next call tries again. Removing the loader moves it
 * to a retired list, and the next getter call builds a new one.
 */
#include "vo_mgr_cpkcs11.h"

#include <dlfcn.h>

#include <mutex>
#include <vector>

#include <QFile>

namespace {

std::mutex g_loaderLock;
VOMgrCPKCS11* mgrP11 = nullptr;
// Loaders forgotten by removeVOMgrCPKCS11: the module may still be in use
// through tables handed out earlier, so they are kept for the process.
std::vector<VOMgrCPKCS11*>* g_retired = nullptr;
QString* g_path = nullptr;
QString* g_bindError = nullptr;

// The caller holds g_loaderLock, because the first call allocates the string.
QString& PathSetting() {
  if (g_path == nullptr) g_path = new QString(VOMgrCPKCS11::defaultModulePath());
  return *g_path;
}

// dlerror clears the pending error as it returns it, so this can be asked once per failure; a
// second call would give a null string.
QString DlError() {
  const char* text = dlerror();
  return text != nullptr ? QString::fromLocal8Bit(text) : QString();
}

}  // namespace

QString VOMgrCPKCS11::defaultModulePath() { return QStringLiteral(VO_KEYDESK_MODULE_PATH); }

void VOMgrCPKCS11::setModulePath(const QString& path) {
  std::lock_guard<std::mutex> hold(g_loaderLock);
  PathSetting() = path;
}

QString VOMgrCPKCS11::modulePath() {
  std::lock_guard<std::mutex> hold(g_loaderLock);
  return PathSetting();
}

QString VOMgrCPKCS11::bindError() {
  std::lock_guard<std::mutex> hold(g_loaderLock);
  return g_bindError != nullptr ? *g_bindError : QString();
}

VOMgrCPKCS11* VOMgrCPKCS11::getVOMgrCPKCS11Inst() {
  std::lock_guard<std::mutex> hold(g_loaderLock);
  if (mgrP11 != nullptr) return mgrP11;
  auto* loader = new VOMgrCPKCS11;
  QString error;
  // Runs under the lock, so threads racing for the first call wait and then share one loader
  // instead of initialising the module twice.
  if (!loader->Initialize(PathSetting(), &error)) {
    delete loader;
    if (g_bindError == nullptr) g_bindError = new QString;
    *g_bindError = error;
    return nullptr;
  }
  mgrP11 = loader;
  return mgrP11;
}

void VOMgrCPKCS11::removeVOMgrCPKCS11() {
  std::lock_guard<std::mutex> hold(g_loaderLock);
  if (mgrP11 == nullptr) return;
  if (g_retired == nullptr) g_retired = new std::vector<VOMgrCPKCS11*>;
  g_retired->push_back(mgrP11);
  mgrP11 = nullptr;
}

VOMgrCPKCS11::~VOMgrCPKCS11() { unload(true); }

void VOMgrCPKCS11::unload(bool finalize) {
  // The function list lives inside the library, so C_Finalize has to come before dlclose. The
  // members are nulled afterwards, which makes the destructor's call do nothing after a failed
  // Initialize.
  if (m_hPkLib != nullptr && m_pFunc != nullptr && finalize && m_pFunc->C_Finalize != nullptr)
    m_pFunc->C_Finalize(nullptr);
  if (m_hPkLib != nullptr) dlclose(m_hPkLib);
  m_hPkLib = nullptr;
  m_pFunc = nullptr;
  m_pAuxFunc = nullptr;
}

bool VOMgrCPKCS11::Initialize(const QString& path, QString* error) {
  QString failure;
  const QByteArray file = QFile::encodeName(path);
  // Drops an error left by earlier dl calls, so that a later DlError speaks of this load.
  dlerror();
  m_hPkLib = dlopen(file.constData(), RTLD_LAZY);
  if (m_hPkLib == nullptr) {
    failure = tr("Cannot load the PKCS#11 module %1: %2").arg(path, DlError());
  } else {
    auto getList =
        reinterpret_cast<CK_C_GetFunctionList>(dlsym(m_hPkLib, "C_GetFunctionList"));
    if (getList == nullptr) {
      failure = tr("The PKCS#11 module %1 has no C_GetFunctionList: %2").arg(path, DlError());
      unload(false);
    } else {
      CK_RV rv = getList(&m_pFunc);
      // An OK answer without a table or without C_Initialize is turned into an error here, so the
      // branch below can call through the table unchecked.
      if (rv == CKR_OK && (m_pFunc == nullptr || m_pFunc->C_Initialize == nullptr))
        rv = CKR_GENERAL_ERROR;
      if (rv != CKR_OK) {
        failure = tr("C_GetFunctionList of the PKCS#11 module %1 failed: %2")
                      .arg(path, VOResultName(rv));
        unload(false);
      } else if ((rv = m_pFunc->C_Initialize(nullptr)) != CKR_OK) {
        // Any result but CKR_OK counts as failure, CKR_CRYPTOKI_ALREADY_INITIALIZED included. This
        // loader initialised nothing, so the module is closed without C_Finalize.
        failure =
            tr("C_Initialize of the PKCS#11 module %1 failed: %2").arg(path, VOResultName(rv));
        unload(false);
      }
    }
  }
  // An empty text doubles as the success flag: at this point the library is open and initialised.
  if (failure.isEmpty()) {
    using GetAuxList = CK_RV (*)(_AUX_FUNC_LIST**);
    auto getAux = reinterpret_cast<GetAuxList>(dlsym(m_hPkLib, "E_GetAuxFunctionList"));
    if (getAux == nullptr) {
      failure = tr("The PKCS#11 module %1 has no E_GetAuxFunctionList: %2").arg(path, DlError());
    } else {
      CK_RV rv = getAux(&m_pAuxFunc);
      if (rv == CKR_OK && m_pAuxFunc == nullptr) rv = CKR_GENERAL_ERROR;
      if (rv != CKR_OK)
        failure = tr("E_GetAuxFunctionList of the PKCS#11 module %1 failed: %2")
                      .arg(path, VOResultName(rv));
    }
    // The module was initialised: it is finalized before it goes.
    if (!failure.isEmpty()) unload(true);
  }
  if (error != nullptr) *error = failure;
  return failure.isEmpty();
}
