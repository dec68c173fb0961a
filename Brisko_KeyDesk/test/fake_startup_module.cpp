// Libraries that are not the module the application expects, each built
// from this file with one switch: one without C_GetFunctionList
// (FAKE_NO_FUNCTION_LIST), one whose C_Initialize fails (FAKE_INIT_FAILS),
// one whose C_Initialize waits for the program's window to show and then
// fails (FAKE_INIT_WAITS_FOR_WINDOW: the window tells of its first paint in
// the file named by FAKE_WINDOW_SHOWN), and one that binds but has no
// vendor table (none of these). They say on standard error when they are
// initialised and finalized.
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "vo_cryptoki.h"

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

FAKE_EXPORT int FakeModuleMarker() { return 1; }

#ifndef FAKE_NO_FUNCTION_LIST
namespace {

CK_RV Initialize(void*) {
  fprintf(stderr, "fake module: C_Initialize\n");
#ifdef FAKE_INIT_WAITS_FOR_WINDOW
  const char* shown = getenv("FAKE_WINDOW_SHOWN");
  if (shown != nullptr) {
    // The window writes the file beside its place and renames it there:
    // woken by the rename (or a write), and looked at once before waiting.
    std::string directory(shown);
    directory.erase(directory.rfind('/'));
    const int watch = inotify_init1(IN_CLOEXEC);
    if (watch >= 0) inotify_add_watch(watch, directory.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
    std::string text;
    for (int waits = 0; watch >= 0; ++waits) {
      std::ifstream file(shown);
      std::stringstream contents;
      contents << file.rdbuf();
      text = contents.str();
      pollfd event = {watch, POLLIN, 0};
      if (!text.empty() || waits == 100 || poll(&event, 1, 60000) <= 0) break;
      char events[4096];
      if (read(watch, events, sizeof events) < 0) break;
    }
    if (watch >= 0) close(watch);
    if (!text.empty()) {
      fprintf(stderr, "fake module: the window showed while the module started: %s\n",
              text.c_str());
      return CKR_DEVICE_ERROR;
    }
  }
  fprintf(stderr, "fake module: no window while the module started\n");
  return CKR_DEVICE_ERROR;
#elif defined(FAKE_INIT_FAILS)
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
