// The module as a shared library: what it exports, its function table, and
// OpenSC's pkcs11-tool (with PyKCS11 for the mechanisms pkcs11-tool cannot
// reach) driving it against a simulated token, alone and as two processes
// at once.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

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

TEST(ModuleLibraryTest, BothBuildsExportTheStandardFunctionsAndNothingElse) {
  EXPECT_EQ(kStandardNames, ExportedFunctions(P11_SHIPPED_MODULE));
  EXPECT_EQ(kStandardNames, ExportedFunctions(P11_TEST_MODULE));
  EXPECT_EQ(68u, kStandardNames.size());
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
  std::vector<std::string> Run(const std::string& mode) {
    std::vector<std::string> environment = sandbox_.PeerEnvironment();
    char location[16];
    snprintf(location, sizeof location, "%08lx",
             static_cast<unsigned long>(SimTokenProcess::UniqueLocationId()));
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

TEST_F(PkcsToolTest, InformationLoginObjectsAndKeysThroughPkcs11ToolAndPyKcs11) {
  std::vector<std::string> lines = Run("");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ("62 passed, 0 failed", lines.back());
}

TEST_F(PkcsToolTest, TwoPkcs11ToolProcessesWriteAndDeleteAtOnce) {
  std::vector<std::string> lines = Run("--concurrent");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ("8 passed, 0 failed", lines.back());
}

}  // namespace
