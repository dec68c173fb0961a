/*
 * Reads, forges and removes System V shared memory segments found by keys derived from the
 * channel's and the share segment's names. RawRegistry attaches an existing registry once, works
 * on that mapping through fixed offsets and detaches it at the end; its accessors use the address
 * unchecked, so Attached() must hold before they are called. The free functions look the segments
 * up by key on each call, whatever size they have.
 */
#include "raw_notify_registry.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cstring>

#include "byte_helpers.h"
#include "ipc_names.h"
#include "process_identity.h"
#include "process_notify.h"
#include "share_memory.h"

namespace {

// Size 0 without IPC_CREAT only finds a segment that exists, of whatever size; -1 when there is
// none.
int RegistryId() { return shmget(IpcKeyForObject(SegmentNameOf(ProcessNotifyName())), 0, 0); }

int SharedSegmentKey() { return IpcKeyForObject(SegmentNameOf(ShareSegmentName())); }

// The earlier build's sizes.
constexpr size_t kEarlierRegistrySize = 4096;
constexpr size_t kEarlierSlotTableSize = 4096;

unsigned char* MakeSegment(int32_t key, size_t size) {
  // IPC_EXCL makes this fail when the key is already taken, so an existing segment is never
  // written over.
  const int id = shmget(key, size, IPC_CREAT | IPC_EXCL | 0600);
  if (id == -1) return nullptr;
  void* address = shmat(id, nullptr, 0);
  // shmat reports failure as address -1, not as null.
  if (address == reinterpret_cast<void*>(-1)) return nullptr;
  return static_cast<unsigned char*>(address);
}

}  // namespace

RawRegistry::RawRegistry() {
  const int id = RegistryId();
  if (id == -1) return;
  void* address = shmat(id, nullptr, 0);
  if (address != reinterpret_cast<void*>(-1)) bytes_ = static_cast<unsigned char*>(address);
}

RawRegistry::~RawRegistry() {
  if (bytes_ != nullptr) shmdt(bytes_);
}

uint32_t RawRegistry::Count() const { return LoadUInt32(bytes_ + kNotifyRegistryCountOffset); }

void RawRegistry::SetCount(uint32_t count) {
  StoreUInt32(bytes_ + kNotifyRegistryCountOffset, count);
}

uint32_t RawRegistry::Mark() const { return WordAt(kNotifyRegistryMarkOffset); }

uint32_t RawRegistry::WordAt(size_t offset) const { return LoadUInt32(bytes_ + offset); }

void RawRegistry::SetMark(uint32_t mark) { StoreUInt32(bytes_ + kNotifyRegistryMarkOffset, mark); }

std::vector<uint32_t> RawRegistry::Ids() const {
  std::vector<uint32_t> ids;
  // The capacity bounds the loop because a test may have put any number into the count.
  for (uint32_t k = 1; k <= Count() && k <= kNotifyRegistryCapacity; ++k)
    ids.push_back(LoadUInt32(Entry(k)));
  return ids;
}

uint64_t RawRegistry::StartOf(uint32_t k) const {
  // The start time lies in two words, low half first: 0x100000002 is stored as 2 at +4 and 1 at
  // +8.
  return LoadUInt32(Entry(k) + 4) | static_cast<uint64_t>(LoadUInt32(Entry(k) + 8)) << 32;
}

void RawRegistry::Append(uint32_t pid) { Append(pid, ProcessStartTime(static_cast<pid_t>(pid))); }

void RawRegistry::Append(uint32_t pid, uint64_t start) {
  const uint32_t count = Count() + 1;
  StoreUInt32(Entry(count), pid);
  StoreUInt32(Entry(count) + 4, static_cast<uint32_t>(start));
  StoreUInt32(Entry(count) + 8, static_cast<uint32_t>(start >> 32));
  // Raised last, once the entry it takes in is filled.
  SetCount(count);
}

void RawRegistry::Overwrite(const unsigned char* bytes, size_t length) {
  memcpy(bytes_, bytes, length < kNotifyRegistrySize ? length : kNotifyRegistrySize);
}

unsigned char* RawRegistry::Entry(uint32_t k) const {
  // Entries count from 1, so entry 1 lies at the entries offset itself; k must not be 0.
  return bytes_ + kNotifyRegistryEntriesOffset + kNotifyRegistryEntrySize * (k - 1);
}

bool NotifyRegistryExists() { return RegistryId() != -1; }

bool MakeEarlierBuildIpc() {
  unsigned char* registry =
      MakeSegment(IpcKeyForObject(SegmentNameOf(ProcessNotifyName())), kEarlierRegistrySize);
  if (registry == nullptr) return false;
  // A count at 2048 and the ids behind it.
  StoreUInt32(registry + 2048, 1);
  StoreUInt32(registry + 2052, static_cast<uint32_t>(getpid()));
  unsigned char* segment =
      MakeSegment(SharedSegmentKey(), kEarlierSlotTableSize + kShareSegmentOverhead);
  if (segment == nullptr) return false;
  // The slot table's header: valid, slot 0, index 3, their check, its size
  // and change counter; one record, of slot 1, without a device.
  segment[0] = 1;
  segment[2] = kSlotManagerBlockIndex;
  // The check is the xor of the three bytes before it: 1 ^ 0 ^ 3 = 2. The slot byte is not
  // written, as a new segment is zero-filled.
  segment[3] = static_cast<unsigned char>(1 ^ kSlotManagerBlockIndex);
  StoreUInt32(segment + 4, static_cast<uint32_t>(kEarlierSlotTableSize));
  StoreUInt32(segment + 8, 1);
  StoreUInt32(segment + kShareBlockHeaderSize, 1);
  StoreUInt32(segment + kShareBlockHeaderSize + 4, 1);
  return true;
}

int RemoveNotifyRegistryAndSegment() {
  int removed = 0;
  // A segment that is still attached counts as removed too: IPC_RMID marks it, and the system
  // frees it after the last detach.
  for (int id : {RegistryId(), shmget(SharedSegmentKey(), 0, 0)})
    if (id != -1 && shmctl(id, IPC_RMID, nullptr) == 0) ++removed;
  return removed;
}
