// Names of the module's cross-process objects and the System V keys derived
// from them. Every name but the per-device lock starts with the IPC prefix.
//
// Objects are private to the user who runs the module. Nobody else can
// make one first under a name of ours: the FIFOs live in a directory only
// this user can write, and a System V key is a keyed hash of the name, the
// key a random secret kept in a file in that directory, so other users can
// neither foretell a key nor work one out from the keys they see.
#ifndef VO_RUNTIME_IPC_NAMES_H
#define VO_RUNTIME_IPC_NAMES_H

#include <sys/ipc.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

// Mode of every semaphore set, segment and FIFO the module creates.
constexpr int kIpcObjectMode = 0600;

// True for a System V object that this user made and nobody else may use.
// One found under our key that another user made, or that others may
// operate on, is not ours to trust: it is named in the log with its owner.
bool IsOwnIpcObject(const struct ipc_perm& perm);

// Key of a name: its CRC-32 read as a signed value; -1 marks a name that
// must never reach the system (CRC 0 or 0xFFFFFFFF).
int32_t IpcKeyFromName(const std::string& name);

// The name as it is keyed for the given user.
std::string UserScopedIpcName(const std::string& name, uid_t uid);
// The key a System V object of this name has for the calling user: the
// keyed hash of the user's name under the user's secret; -1 for an empty
// name, or when the user has no secret (no directory of their own).
int32_t IpcKeyForObject(const std::string& name);
// The key under a given 16-byte secret.
int32_t IpcKeyWithSecret(const std::string& name, uid_t uid, const unsigned char* secret);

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
std::string StoreReleaseMarkName(unsigned long slotId);            // P_slot_%d_rel
std::string MonitorStartMutexName();         // Pvo_monitor_start_mtx
std::string MonitorRunCompleteMutexName();   // Pvo_monitor_run_complete_mtx
std::string DeviceLockName(uint32_t locationId);  // %08lx, no prefix
// The directory of the user's own that holds the module's FIFOs and the
// secret of its keys: the user's runtime directory, else ".skavlon/" in the
// home directory (made when missing); a test's own directory instead when
// it gave one. Empty when there is none that is this user's alone: what was
// found instead is named in the log. Ends with '/'.
std::string UserIpcDirectory();
// The file in that directory that holds the secret.
constexpr const char kIpcSecretFileName[] = "skavlon_ipc_secret";
constexpr size_t kIpcSecretSize = 16;
// The user's secret, made at the first use: false when there is no
// directory of the user's own or what sits at the file's name is not a
// secret of this user's alone (logged).
bool UserIpcSecret(unsigned char secret[kIpcSecretSize]);

// T4200RUMA_%d in the user's directory; the helper program finds it by the
// same rule. Empty when the user has no such directory.
std::string HelperFifoPath(unsigned long slotId);

// FIFOs of the process-notify channel: "skavlon_fifo/" in the user's
// directory (empty when there is none), one per process.
std::string NotifyFifoDirectory();
std::string NotifyFifoPath(const std::string& channel, unsigned long pid);  // dir + channel_%08lx

// The directory where only this user can create entries: $XDG_RUNTIME_DIR
// when it names such a directory, else /run/user/<uid> when that is one;
// empty when neither is. Both rules give the same directory in a login
// session, so processes started with and without the variable agree. Ends
// with '/'.
std::string UserRuntimeDirectory();
// True for a real directory (no link) of this user that nobody else may
// enter or write.
bool IsPrivateDirectory(const std::string& path);
// Names in the log what was refused at the path: what it is, its owner's
// uid and its mode (or why nothing could be learnt of it).
void LogRefusedPath(const char* what, const std::string& path);

// The lock and segment that belong to a block or channel name.
std::string LockNameOf(const std::string& name);     // name + "_mtx"
std::string SegmentNameOf(const std::string& name);  // name + "_shm"

#endif
