#include "raw_notify_registry.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include "byte_helpers.h"
#include "ipc_names.h"
#include "process_identity.h"
#include "process_notify.h"

namespace {

int RegistryId() { return shmget(IpcKeyForObject(SegmentNameOf(ProcessNotifyName())), 0, 0); }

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
  for (uint32_t k = 1; k <= Count() && k <= kNotifyRegistryCapacity; ++k)
    ids.push_back(LoadUInt32(Entry(k)));
  return ids;
}

uint64_t RawRegistry::StartOf(uint32_t k) const {
  return LoadUInt32(Entry(k) + 4) | static_cast<uint64_t>(LoadUInt32(Entry(k) + 8)) << 32;
}

void RawRegistry::Append(uint32_t pid) { Append(pid, ProcessStartTime(static_cast<pid_t>(pid))); }

void RawRegistry::Append(uint32_t pid, uint64_t start) {
  const uint32_t count = Count() + 1;
  StoreUInt32(Entry(count), pid);
  StoreUInt32(Entry(count) + 4, static_cast<uint32_t>(start));
  StoreUInt32(Entry(count) + 8, static_cast<uint32_t>(start >> 32));
  SetCount(count);
}

unsigned char* RawRegistry::Entry(uint32_t k) const {
  return bytes_ + kNotifyRegistryEntriesOffset + kNotifyRegistryEntrySize * (k - 1);
}

bool NotifyRegistryExists() { return RegistryId() != -1; }
