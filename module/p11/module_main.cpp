// The test build of the module takes its IPC namespace, scratch directory,
// monitor pause and PIN helper program from the environment, so that every
// end-to-end test runs apart from the others and from an installed module.
// The shipped module reads none of these.
#ifdef VO_MODULE_TEST_SEAMS
#include <cstdlib>

#include "device_test_seams.h"
#include "helper_test_seams.h"
#include "ipc_sandbox.h"

namespace {

__attribute__((constructor)) void ApplyTestSeams() {
  JoinSandboxFromEnvironment();
  if (const char* pause = getenv("VO_TEST_MONITOR_PAUSE_MS"))
    SetMonitorStartPauseForTests(static_cast<uint32_t>(strtoul(pause, nullptr, 10)));
  if (const char* helper = getenv("VO_TEST_PINHELPER")) SetHelperProgramForTests(helper);
}

}  // namespace
#endif
