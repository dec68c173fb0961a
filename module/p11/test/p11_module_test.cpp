// The module as a shared library: what it exports, its function table, and
// OpenSC's pkcs11-tool (with PyKCS11 for the mechanisms pkcs11-tool cannot
// reach) driving it against a simulated token, alone and as two processes
// at once.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "fake_libusb.h"
#include "ipc_sandbox.h"
#include "peer_process.h"
#include "sim_token_process.h"
#include "vo_cryptoki.h"

namespace {

// The functions of version 2.20, in the order of the function table.
#define VO_FUNCTIONS(X)                                                                            \
  X(C_Initialize) X(C_Finalize) X(C_GetInfo) X(C_GetFunctionList) X(C_GetSlotList)                 \
  X(C_GetSlotInfo) X(C_GetTokenInfo) X(C_GetMechanismList) X(C_GetMechanismInfo) X(C_InitToken)    \
  X(C_InitPIN) X(C_SetPIN) X(C_OpenSession) X(C_CloseSession) X(C_CloseAllSessions)                \
  X(C_GetSessionInfo) X(C_GetOperationState) X(C_SetOperationState) X(C_Login) X(C_Logout)         \
  X(C_CreateObject) X(C_CopyObject) X(C_DestroyObject) X(C_GetObjectSize) X(C_GetAttributeValue)   \
  X(C_SetAttributeValue) X(C_FindObjectsInit) X(C_FindObjects) X(C_FindObjectsFinal)               \
  X(C_EncryptInit) X(C_Encrypt) X(C_EncryptUpdate) X(C_EncryptFinal) X(C_DecryptInit)              \
  X(C_Decrypt) X(C_DecryptUpdate) X(C_DecryptFinal) X(C_DigestInit) X(C_Digest)                    \
  X(C_DigestUpdate) X(C_DigestKey) X(C_DigestFinal) X(C_SignInit) X(C_Sign) X(C_SignUpdate)        \
  X(C_SignFinal) X(C_SignRecoverInit) X(C_SignRecover) X(C_VerifyInit) X(C_Verify)                 \
  X(C_VerifyUpdate) X(C_VerifyFinal) X(C_VerifyRecoverInit) X(C_VerifyRecover)                     \
  X(C_DigestEncryptUpdate) X(C_DecryptDigestUpdate) X(C_SignEncryptUpdate)                         \
  X(C_DecryptVerifyUpdate) X(C_GenerateKey) X(C_GenerateKeyPair) X(C_WrapKey) X(C_UnwrapKey)       \
  X(C_DeriveKey) X(C_SeedRandom) X(C_GenerateRandom) X(C_GetFunctionStatus) X(C_CancelFunction)    \
  X(C_WaitForSlotEvent)

#define VO_NAME(name) #name,
const std::set<std::string> kStandardNames = {VO_FUNCTIONS(VO_NAME)};
#undef VO_NAME

// Runs a program and answers its standard output, line by line.
std::vector<std::string> OutputOf(const std::vector<std::string>& args,
                                  const std::vector<std::string>& environment, int* status,
                                  int timeoutMs) {
  PeerProcess process;
  std::vector<std::string> lines;
  if (!process.Spawn(args[0], std::vector<std::string>(args.begin() + 1, args.end()), environment))
    return lines;
  std::string line;
  while (process.ReadLine(&line, timeoutMs)) lines.push_back(line);
  *status = process.Wait(timeoutMs);
  return lines;
}

std::set<std::string> ExportedFunctions(const char* library) {
  int status = -1;
  std::set<std::string> names;
  for (const std::string& line :
       OutputOf({"/usr/bin/nm", "-D", "--defined-only", library}, {}, &status, 20000)) {
    char type = 0;
    char name[256] = {};
    if (sscanf(line.c_str(), "%*s %c %255s", &type, name) == 2) names.insert(name);
  }
  EXPECT_EQ(0, status);
  return names;
}

TEST(ModuleLibraryTest, BothBuildsExportTheStandardFunctionsTheVendorTableAndNothingElse) {
  std::set<std::string> expected = kStandardNames;
  expected.insert("E_GetAuxFunctionList");
  EXPECT_EQ(expected, ExportedFunctions(P11_SHIPPED_MODULE));
  EXPECT_EQ(expected, ExportedFunctions(P11_TEST_MODULE));
  EXPECT_EQ(68u, kStandardNames.size());
}

// The module is linked against the dialog framework library and calls the
// window functions by name.
TEST(ModuleLibraryTest, TheShippedModuleCallsTheDialogFrameworkLibraryByName) {
  int status = -1;
  std::set<std::string> undefined;
  for (const std::string& line : OutputOf({"/usr/bin/nm", "-D", "--undefined-only", P11_SHIPPED_MODULE},
                                          {}, &status, 20000)) {
    char name[256] = {};
    if (sscanf(line.c_str(), "%*s %255s", name) == 1) undefined.insert(name);
  }
  EXPECT_EQ(0, status);
  for (const char* name :
       {"FrmVerifyPin", "FrmChangeUPin", "FrmPressConfirm", "FrmAlert", "FrmCloseWindow"})
    EXPECT_EQ(1u, undefined.count(name)) << name;
  bool needed = false;
  for (const std::string& line :
       OutputOf({"/usr/bin/readelf", "-d", P11_SHIPPED_MODULE}, {}, &status, 20000))
    needed = needed || (line.find("(NEEDED)") != std::string::npos &&
                        line.find("[libKX_PanelKit_QUVA.so]") != std::string::npos);
  EXPECT_TRUE(needed);
}

// The vendor table read as its callers read it: by byte offsets, the
// pointers copied out of their unaligned places.
TEST(ModuleLibraryTest, TheVendorTableIsVersion10WithNineteenSlotsAtTheirOffsets) {
  void* library = dlopen(P11_TEST_MODULE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(nullptr, library) << dlerror();
  using GetAux = CK_RV (*)(unsigned char**);
  auto getAux = reinterpret_cast<GetAux>(dlsym(library, "E_GetAuxFunctionList"));
  ASSERT_NE(nullptr, getAux);
  EXPECT_EQ(CKR_ARGUMENTS_BAD, getAux(nullptr));
  unsigned char* table = nullptr;
  unsigned char* again = nullptr;
  ASSERT_EQ(CKR_OK, getAux(&table));
  ASSERT_EQ(CKR_OK, getAux(&again));
  EXPECT_EQ(table, again);
  EXPECT_EQ(1, table[0]);
  EXPECT_EQ(0, table[1]);
  const std::set<size_t> filled = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 14, 15, 16, 17, 18, 19, 20, 21, 22};
  std::set<void*> distinct;
  for (size_t slot = 0; slot < 30; ++slot) {
    void* function = nullptr;
    memcpy(&function, table + 2 + 8 * slot, sizeof function);
    if (filled.count(slot) != 0) {
      EXPECT_NE(nullptr, function) << "slot " << slot;
      distinct.insert(function);
    } else {
      EXPECT_EQ(nullptr, function) << "slot " << slot;
    }
  }
  EXPECT_EQ(filled.size(), distinct.size());
  // Slots 4 and 17 answer by themselves, before any C_Initialize.
  using NoArguments = CK_RV (*)();
  NoArguments notSupported = nullptr, noOperation = nullptr;
  memcpy(&notSupported, table + 34, sizeof notSupported);
  memcpy(&noOperation, table + 138, sizeof noOperation);
  ASSERT_NE(nullptr, notSupported);
  ASSERT_NE(nullptr, noOperation);
  EXPECT_EQ(CKR_FUNCTION_NOT_SUPPORTED, notSupported());
  EXPECT_EQ(CKR_OK, noOperation());
  dlclose(library);
}

TEST(ModuleLibraryTest, TheFunctionTableIsVersion220AndPointsAtTheExports) {
  // Looking at the table starts nothing: no environment, no IPC.
  void* library = dlopen(P11_TEST_MODULE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(nullptr, library) << dlerror();
  auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(library, "C_GetFunctionList"));
  ASSERT_NE(nullptr, getList);
  EXPECT_EQ(CKR_ARGUMENTS_BAD, getList(nullptr));
  CK_FUNCTION_LIST_PTR first = nullptr;
  CK_FUNCTION_LIST_PTR second = nullptr;
  ASSERT_EQ(CKR_OK, getList(&first));
  ASSERT_EQ(CKR_OK, getList(&second));
  EXPECT_EQ(first, second);
  EXPECT_EQ(2, first->version.major);
  EXPECT_EQ(20, first->version.minor);
#define VO_SAME(name)                                                              \
  EXPECT_EQ(dlsym(library, #name), reinterpret_cast<void*>(first->name)) << #name; \
  EXPECT_NE(nullptr, reinterpret_cast<void*>(first->name)) << #name;
  VO_FUNCTIONS(VO_SAME)
#undef VO_SAME
  EXPECT_EQ(CKR_OK, first->C_SeedRandom(12345, nullptr, 0));
  EXPECT_EQ(CKR_FUNCTION_NOT_SUPPORTED, first->C_CancelFunction(12345));
  dlclose(library);
}

// The check the main-job script runs, here against the test build of the
// module, in a namespace of the test's own.
class PkcsToolTest : public ::testing::Test {
 protected:
  std::vector<std::string> Run(const std::string& mode, bool overLibusb = false) {
    std::vector<std::string> environment = sandbox_.PeerEnvironment();
    char location[16];
    snprintf(location, sizeof location, "%08lx",
             static_cast<unsigned long>(overLibusb ? FakeLibusbLocationId()
                                                   : SimTokenProcess::UniqueLocationId()));
    if (overLibusb) environment.push_back("VO_TEST_FAKE_LIBUSB=1");
    environment.push_back("VO_SIMBUS_DIR=" + SimTokenProcess::BusDirectory(sandbox_));
    environment.push_back(std::string("VO_CHECK_LOCATION=") + location);
    environment.push_back("VO_TEST_MONITOR_PAUSE_MS=1000");
    environment.push_back("TMPDIR=" + sandbox_.Directory());
#ifdef P11_SANITIZER_RUNTIME
    // pkcs11-tool is not built with the sanitizers the module carries.
    environment.push_back(std::string("VO_CHECK_PRELOAD=") + P11_SANITIZER_RUNTIME);
#endif
    std::vector<std::string> args = {"/bin/bash", P11_CHECK_SCRIPT, P11_TEST_MODULE, P11_BUILD_DIR};
    if (!mode.empty()) args.push_back(mode);
    int status = -1;
    std::vector<std::string> lines = OutputOf(args, environment, &status, 120000);
    std::string all;
    for (const std::string& line : lines) all += line + "\n";
    EXPECT_EQ(0, status) << all;
    EXPECT_FALSE(lines.empty());
    if (!lines.empty()) {
      EXPECT_NE(std::string::npos, lines.back().find(" passed, 0 failed")) << all;
    }
    // The module worked in the test's namespace, never in an installed one.
    FILE* log = fopen(sandbox_.CreationLog().c_str(), "r");
    EXPECT_NE(nullptr, log) << "the module created no IPC object in the sandbox";
    if (log != nullptr) fclose(log);
    return lines;
  }

  IpcSandbox sandbox_;
};

// What the whole check ends with, on either backend.
constexpr char kWholeCheckPassed[] = "63 passed, 0 failed";

TEST_F(PkcsToolTest, InformationLoginObjectsAndKeysThroughPkcs11ToolAndPyKcs11) {
  std::vector<std::string> lines = Run("");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(kWholeCheckPassed, lines.back());
}

// The same check with the module on its libusb backend, whose calls a fake
// carries to the simulated token: discovery, hot-plug, claims and every
// transfer go through the backend's code.
TEST_F(PkcsToolTest, TheWholeCheckOverTheLibusbBackend) {
  std::vector<std::string> lines = Run("", true);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(kWholeCheckPassed, lines.back());
}

TEST_F(PkcsToolTest, TwoPkcs11ToolProcessesWriteAndDeleteAtOnce) {
  std::vector<std::string> lines = Run("--concurrent");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ("8 passed, 0 failed", lines.back());
}

}  // namespace
