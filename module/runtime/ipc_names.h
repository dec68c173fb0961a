// Names of the module's cross-process objects and the System V keys derived
// from them. Every name but the per-device lock starts with the IPC prefix.
//
// Objects are private to the user who runs the module: the user id is
// folded into every name where it becomes a key, so two users on one
// machine each get their own set instead of failing on each other's.
#ifndef VO_RUNTIME_IPC_NAMES_H
#define VO_RUNTIME_IPC_NAMES_H

#include <sys/ipc.h>
#include <sys/types.h>

#include <cstdint>
#include <string>

// Mode of every semaphore set, segment and FIFO the module creates.
constexpr int kIpcObjectMode = 0600;

// True for a System V object that this user made and nobody else may use.
// One found under our key that another user made, or that others may
// operate on, is not ours to trust.
bool IsOwnIpcObject(const struct ipc_perm& perm);

// Key of a name: its CRC-32 read as a signed value; -1 marks a name that
// must never reach the system (CRC 0 or 0xFFFFFFFF).
int32_t IpcKeyFromName(const std::string& name);

// The name as it is keyed for the given user.
std::string UserScopedIpcName(const std::string& name, uid_t uid);
// The key a System V object of this name has for the calling user.
int32_t IpcKeyForObject(const std::string& name);

// The prefix in force: the configured one, or a test's own.
const std::string& IpcPrefix();
std::string IpcName(const std::string& suffix);

std::string GlobalMutexName();               // P_global_mtx
std::string ProcessNotifyName();             // P_process_notify
std::string ShareSegmentName();              // P (its lock P_mtx, segment P_shm)
std::string SlotManagerBlockName();          // P_slotmgr
std::string StoreBlockName(unsigned long slotId, unsigned index);  // P_%X_%X
std::string SlotMutexName(unsigned long slotId);                   // P_slot_%d_mtx
std::string StoreChangeMarkName(unsigned long slotId);             // P_slot_%d_chg
std::string MonitorStartMutexName();         // Pvo_monitor_start_mtx
std::string MonitorRunCompleteMutexName();   // Pvo_monitor_run_complete_mtx
std::string DeviceLockName(uint32_t locationId);  // %08lx, no prefix
// T4200RUMA_%d in the user's runtime directory, else in /tmp (or in a
// test's own directories); the helper program finds it by the same rule.
std::string HelperFifoPath(unsigned long slotId);

// FIFOs of the process-notify channel live in a directory of the user's
// own, so no other user can write or read them, nor make it first: in the
// user's runtime directory; without one, in a directory per user below a
// root that all users share.
// The shared root: /tmp/skavlon_fifo/ (or a test's own); empty when the
// runtime directory serves.
std::string NotifyFifoRoot();
// runtime directory + "skavlon_fifo/", or root + user id + "/"
std::string NotifyFifoDirectory();
std::string NotifyFifoPath(const std::string& channel, unsigned long pid);  // dir + channel_%08lx

// The directory where only this user can create entries: $XDG_RUNTIME_DIR
// when it names such a directory, else /run/user/<uid> when that is one;
// empty when neither is (callers then keep their place under /tmp). Both
// rules give the same directory in a login session, so processes started
// with and without the variable agree. Ends with '/'.
std::string UserRuntimeDirectory();
// True for a real directory (no link) of this user that nobody else may
// enter or write.
bool IsPrivateDirectory(const std::string& path);

// The lock and segment that belong to a block or channel name.
std::string LockNameOf(const std::string& name);     // name + "_mtx"
std::string SegmentNameOf(const std::string& name);  // name + "_shm"

#endif
