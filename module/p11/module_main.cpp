// The test build of the module takes its IPC namespace, scratch directory,
// monitor pause and PIN helper program from the environment, so that every
// end-to-end test runs apart from the others and from an installed module;
// VO_TEST_FAKE_LIBUSB puts the libusb backend in use over the fake of
// libusb's calls, whose devices are the simulated bus's tokens. The shipped
// module reads none of these.
#ifdef VO_MODULE_TEST_SEAMS
#include <cstdlib>

#include "device_test_seams.h"
#include "fake_libusb.h"
#include "helper_test_seams.h"
#include "ipc_sandbox.h"

namespace {

__attribute__((constructor)) void ApplyTestSeams() {
  JoinSandboxFromEnvironment();
  if (const char* pause = getenv("VO_TEST_MONITOR_PAUSE_MS"))
    SetMonitorStartPauseForTests(static_cast<uint32_t>(strtoul(pause, nullptr, 10)));
  if (const char* helper = getenv("VO_TEST_PINHELPER")) SetHelperProgramForTests(helper);
  if (getenv("VO_TEST_FAKE_LIBUSB") != nullptr) SetLibusbCallsForTests(&FakeLibusbCalls());
}

}  // namespace
#endif
