// Result codes of the inter-process layer. Callers turn them into CK_RV
// values at one place each.
#ifndef VO_RUNTIME_IPC_CODES_H
#define VO_RUNTIME_IPC_CODES_H

enum IpcResult : int {
  IPC_OK = 0,
  IPC_EXISTS = 1,      // exclusive create lost, or already open / registered
  IPC_ABSENT = 2,      // the object does not exist
  IPC_BAD_ARG = 3,     // bad argument or name, or damaged shared data
  IPC_NOT_OPEN = 4,    // not open, or a lock was not obtained
  IPC_SYS_FAILED = 5,  // a system call failed
  IPC_TABLE_FULL = 6,  // a registry has no room left
};

#endif
