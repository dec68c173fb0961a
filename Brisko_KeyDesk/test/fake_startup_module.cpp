// Libraries that are not the module the application expects, each built
// from this file with one switch: one without C_GetFunctionList
// (FAKE_NO_FUNCTION_LIST), one whose C_Initialize fails (FAKE_INIT_FAILS),
// and one that binds but has no vendor table (neither). They say on
// standard error when they are initialised and finalized.
#include <cstdio>
#include <cstring>

#include "vo_cryptoki.h"

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

FAKE_EXPORT int FakeModuleMarker() { return 1; }

#ifndef FAKE_NO_FUNCTION_LIST
namespace {

CK_RV Initialize(void*) {
  fprintf(stderr, "fake module: C_Initialize\n");
#ifdef FAKE_INIT_FAILS
  return CKR_DEVICE_ERROR;
#else
  return CKR_OK;
#endif
}

CK_RV Finalize(void*) {
  fprintf(stderr, "fake module: C_Finalize\n");
  return CKR_OK;
}

CK_FUNCTION_LIST g_list;

}  // namespace

FAKE_EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
  memset(&g_list, 0, sizeof g_list);
  g_list.version = {2, 20};
  g_list.C_Initialize = Initialize;
  g_list.C_Finalize = Finalize;
  *list = &g_list;
  return CKR_OK;
}
#endif
