// A C program using the installed system as its users do: it loads the
// installed module by its path and the dialog framework beside it, and
// prints one line per check of what the installed pieces found of each
// other:
//   helper <rv> <session state> slot <id>
//                                 the vendor table's confirmation through
//                                 the PIN helper program
//   windows <program>             the window program the framework started
//   resources <file>              the first of the framework's resources it
//                                 opened, or "none"
// Usage: installed_client MODULE FRAMEWORK RESOURCES_DIRECTORY
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "vo_aux.h"

typedef int64_t (*FrmTransInfoFn)(int32_t slotId, int64_t langId, const char* transInfo);
typedef int64_t (*FrmCloseWindowFn)(int32_t slotId);

struct Watch {
  int inotify;
  FrmCloseWindowFn closeWindow;
  char opened[NAME_MAX + 1];
  char program[PATH_MAX];
};

// The program of the first child of this process found in /proc.
static void ChildProgram(char* out, size_t room) {
  snprintf(out, room, "none");
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == NULL) return;
  struct dirent* task;
  while ((task = readdir(tasks)) != NULL) {
    char path[PATH_MAX];
    snprintf(path, sizeof path, "/proc/self/task/%s/children", task->d_name);
    FILE* children = fopen(path, "r");
    if (children == NULL) continue;
    long pid = 0;
    const int found = fscanf(children, "%ld", &pid);
    fclose(children);
    if (found != 1) continue;
    snprintf(path, sizeof path, "/proc/%ld/exe", pid);
    const ssize_t n = readlink(path, out, room - 1);
    if (n > 0) {
      out[n] = '\0';
      break;
    }
  }
  closedir(tasks);
}

// Waits until the window program opened one of the resources, notes it
// and the program, and closes the window.
static void* WatchWindow(void* argument) {
  struct Watch* watch = argument;
  snprintf(watch->opened, sizeof watch->opened, "none");
  snprintf(watch->program, sizeof watch->program, "none");
  char buffer[4096] __attribute__((aligned(__alignof__(struct inotify_event))));
  struct pollfd ready = {watch->inotify, POLLIN, 0};
  if (poll(&ready, 1, 60000) > 0) {
    const ssize_t n = read(watch->inotify, buffer, sizeof buffer);
    if (n >= (ssize_t)sizeof(struct inotify_event)) {
      const struct inotify_event* event = (const struct inotify_event*)buffer;
      if (event->len > 0) snprintf(watch->opened, sizeof watch->opened, "%s", event->name);
    }
    ChildProgram(watch->program, sizeof watch->program);
  }
  watch->closeWindow(1);
  return NULL;
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s MODULE FRAMEWORK RESOURCES_DIRECTORY\n", argv[0]);
    return 2;
  }
  void* module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (module == NULL) {
    fprintf(stderr, "%s\n", dlerror());
    return 1;
  }
  // Function pointers are taken from dlsym as POSIX writes it.
  CK_C_GetFunctionList getList = NULL;
  CK_RV (*getAux)(_AUX_FUNC_LIST**) = NULL;
  *(void**)&getList = dlsym(module, "C_GetFunctionList");
  *(void**)&getAux = dlsym(module, "E_GetAuxFunctionList");
  CK_FUNCTION_LIST_PTR p11 = NULL;
  if (getList == NULL || getAux == NULL || getList(&p11) != CKR_OK) return 1;

  // The user PIN through the PIN helper program.
  CK_RV rv = p11->C_Initialize(NULL);
  CK_SLOT_ID slots[8];
  CK_ULONG count = 8;
  CK_SESSION_HANDLE session = 0;
  CK_SESSION_INFO info;
  memset(&info, 0, sizeof info);
  if (rv == CKR_OK) rv = p11->C_GetSlotList(CK_TRUE, slots, &count);
  if (rv == CKR_OK && count == 0) rv = CKR_TOKEN_NOT_PRESENT;
  if (rv == CKR_OK)
    rv = p11->C_OpenSession(slots[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, NULL, NULL, &session);
  if (rv == CKR_OK) {
    _AUX_FUNC_LIST* list = NULL;
    AuxConfirmByHelperAppFn confirm = NULL;
    rv = getAux(&list);
    if (rv == CKR_OK)
      memcpy(&confirm, (const unsigned char*)list + VO_AUX_SLOT_OFFSET(kAuxConfirmByHelperApp),
             sizeof confirm);
    if (rv == CKR_OK) rv = confirm != NULL ? confirm(session) : CKR_FUNCTION_NOT_SUPPORTED;
    p11->C_GetSessionInfo(session, &info);
  }
  printf("helper 0x%lx %lu slot %lu\n", (unsigned long)rv, (unsigned long)info.state,
         count > 0 ? (unsigned long)slots[0] : 0UL);
  fflush(stdout);
  p11->C_Finalize(NULL);

  // A window of the dialog framework, and what its program found.
  void* framework = dlopen(argv[2], RTLD_NOW | RTLD_LOCAL);
  if (framework == NULL) {
    fprintf(stderr, "%s\n", dlerror());
    return 1;
  }
  FrmTransInfoFn transInfo = NULL;
  struct Watch watch;
  *(void**)&transInfo = dlsym(framework, "FrmTransInfo");
  *(void**)&watch.closeWindow = dlsym(framework, "FrmCloseWindow");
  watch.inotify = inotify_init1(IN_CLOEXEC);
  if (transInfo == NULL || watch.closeWindow == NULL || watch.inotify < 0 ||
      inotify_add_watch(watch.inotify, argv[3], IN_OPEN) < 0)
    return 1;
  pthread_t watcher;
  if (pthread_create(&watcher, NULL, WatchWindow, &watch) != 0) return 1;
  transInfo(1, 2052, "Payee:Vostrelle\n\aAmount:1.00\n\a");
  pthread_join(watcher, NULL);
  printf("windows %s\nresources %s\n", watch.program, watch.opened);
  return 0;
}
