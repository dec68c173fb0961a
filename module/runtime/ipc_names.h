// Names of the module's cross-process objects and the System V keys derived
// from them. Every name but the per-device lock starts with the IPC prefix.
//
// Objects are private to the user who runs the module. Nobody else can
// make one first under a name of ours: the FIFOs live in a directory only
// this user can write, and a System V key is a keyed hash of the name, the
// key a random secret kept in a file in that directory, so other users can
// neither foretell a key nor work one out from the keys they see.
//
// A key in use is seen by everybody (/proc/sysvipc), and another user may
// take it once the user's objects at it are gone. Such a key is left for
// good: the name goes on to the key of its next round, a keyed hash that
// nobody can foretell either, and the round a name is at is kept in the
// user's directory. Every process of the user looks a name's key up, and
// finds, makes, moves or removes its object, holding an flock on the
// secret's file, so they all agree on the one object of each name; nobody
// else can open that file, so nobody else can take or hold the flock. A
// name moves on only from a key another user's object holds, where none of
// the user's can be, and nothing is made at a round left behind: the user
// has at most the one object at the name's current round. Another user
// learns a key only once it is in use, so whatever it takes, the name has
// moved on by the next start. Taking and releasing a lock needs none of
// this.
#ifndef VO_RUNTIME_IPC_NAMES_H
#define VO_RUNTIME_IPC_NAMES_H

#include <sys/ipc.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

// Mode of every semaphore set, segment and FIFO the module creates.
constexpr int kIpcObjectMode = 0600;

// Whose a System V object found at a key of ours is: this user's alone;
// made by this user (or root for it) but given to somebody else or opened
// to others, not to be trusted nor passed over; or made by another user,
// which the name leaves behind. All but the first are named in the log
// with the owner and the creator.
enum class IpcObjectOwner { kOwn, kRefused, kOtherUser };
IpcObjectOwner WhoseIpcObject(const struct ipc_perm& perm);
bool IsOwnIpcObject(const struct ipc_perm& perm);

// What an IpcKeyStep answers when another user's object sits at the key.
constexpr int kIpcKeyTakenByOtherUser = -2;
// What a step answers for the object it found: 0 for one of the user's
// own, 3 for one refused, kIpcKeyTakenByOtherUser for another user's.
int StepCodeOfIpcObject(const struct ipc_perm& perm);
// Looks at, makes or removes the object of a name at the given key: an IPC
// code, or kIpcKeyTakenByOtherUser.
using IpcKeyStep = int (*)(int32_t key, void* context);
// Runs the step on the key the name has now, holding the user's key lock;
// while another user's object sits at it, the name goes on to its next
// round and the step runs again. The step's code; 3 for an empty name or
// when the user has no secret (no directory of their own); 5 when the
// round could not be kept.
int WithUserIpcKey(const std::string& name, IpcKeyStep step, void* context);
template <typename Step>
int WithUserIpcKey(const std::string& name, Step step) {
  return WithUserIpcKey(
      name,
      [](int32_t key, void* context) -> int { return (*static_cast<Step*>(context))(key); },
      &step);
}

// Key of a name: its CRC-32 read as a signed value; -1 marks a name that
// must never reach the system (CRC 0 or 0xFFFFFFFF).
int32_t IpcKeyFromName(const std::string& name);

// The name as it is keyed for the given user.
std::string UserScopedIpcName(const std::string& name, uid_t uid);
// Holds the user's key lock while an object is marked gone and removed, so
// that no process of the user finds it in between (nothing when the thread
// holds it already, in a step). A removal goes ahead also when the user has
// no secret.
class IpcRemovalHold {
 public:
  IpcRemovalHold();
  ~IpcRemovalHold();
  IpcRemovalHold(const IpcRemovalHold&) = delete;
  IpcRemovalHold& operator=(const IpcRemovalHold&) = delete;

 private:
  void* lock_;
};

// The key a System V object of this name has now for the calling user:
// the keyed hash of the user's name (and its round, when it moved on)
// under the user's secret; -1 for an empty name, or when the user has no
// secret (no directory of their own).
int32_t IpcKeyForObject(const std::string& name);
// The key under a given 16-byte secret in a round.
int32_t IpcKeyWithSecret(const std::string& name, uid_t uid, const unsigned char* secret,
                         uint32_t round = 0);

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
std::string StoreCacheOwnerName(unsigned long slotId);             // P_slot_%d_own
std::string MonitorStartMutexName();         // Pvo_monitor_start_mtx
std::string MonitorRunCompleteMutexName();   // Pvo_monitor_run_complete_mtx
std::string DeviceLockName(uint32_t locationId);  // %08lx, no prefix
// The directory of the user's own that holds the module's FIFOs, the
// secret of its keys and the rounds of the names that moved on:
// ".skavlon/" in the home directory (made when missing), whatever session
// the process runs in; a test's own directory instead when it gave one.
// Empty when there is none that is this user's alone: what was found
// instead is named in the log. Ends with '/'.
//
// Not the runtime directory: it comes with the first session of the user
// and goes with the last, while processes that use the module live on
// (under screen, nohup, cron) or start without one (cron, su, ssh without
// logind). Two live processes of the user that took different directories
// would have different secrets, so neither would see the other's locks.
std::string UserIpcDirectory();
// The file in that directory that holds the secret.
constexpr const char kIpcSecretFileName[] = "skavlon_ipc_secret";
constexpr size_t kIpcSecretSize = 16;
// The directory in that one that keeps the round of each name that moved
// on, one file per name, named by the name's first key in hexadecimal.
constexpr const char kIpcRoundsDirectoryName[] = "skavlon_ipc_rounds";

// T4200RUMA_%d in the user's directory; the helper program finds it by the
// same rule. Empty when the user has no such directory.
std::string HelperFifoPath(unsigned long slotId);

// FIFOs of the process-notify channel: "skavlon_fifo/" in the user's
// directory (empty when there is none), one per process.
std::string NotifyFifoDirectory();
std::string NotifyFifoPath(const std::string& channel, unsigned long pid);  // dir + channel_%08lx

// True for a real directory (no link) of this user that nobody else may
// enter or write.
bool IsPrivateDirectory(const std::string& path);
// What is at the path, as the refusals name it: "a directory of uid 1000,
// mode 0755" (a link is not followed), or why nothing could be learnt of it.
std::string DescribePath(const std::string& path);
// Names in the log what was refused at the path: what it is, its owner's
// uid and its mode (or why nothing could be learnt of it).
void LogRefusedPath(const char* what, const std::string& path);
// For what is looked at again and again (each scan of a bus): a refusal
// is logged once per object and cause. IsNewRefusal answers whether the
// object's last refusal had another cause (or none), and remembers this
// one; once the object is accepted, ForgetRefusal makes its next refusal
// news again.
bool IsNewRefusal(const std::string& object, const std::string& cause);
void ForgetRefusal(const std::string& object);
// LogRefusedPath once per path and what is found there.
void LogRefusedPathOnce(const char* what, const std::string& path);
void ForgetRefusedPath(const char* what, const std::string& path);

// The lock and segment that belong to a block or channel name.
std::string LockNameOf(const std::string& name);     // name + "_mtx"
std::string SegmentNameOf(const std::string& name);  // name + "_shm"

#endif
