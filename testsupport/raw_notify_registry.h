// The notify channel's registry as raw bytes, attached independently of the
// code under test: tests read it, and write into it what a process that
// ended, or a stray write, would have left there.
#ifndef VO_TESTSUPPORT_RAW_NOTIFY_REGISTRY_H
#define VO_TESTSUPPORT_RAW_NOTIFY_REGISTRY_H

#include <cstddef>
#include <cstdint>
#include <vector>

class RawRegistry {
 public:
  // Attaches the registry of the sandbox's channel, when there is one.
  RawRegistry();
  ~RawRegistry();
  RawRegistry(const RawRegistry&) = delete;
  RawRegistry& operator=(const RawRegistry&) = delete;

  bool Attached() const { return bytes_ != nullptr; }
  uint32_t Count() const;
  void SetCount(uint32_t count);
  uint32_t Mark() const;
  // The u32 at that byte offset.
  uint32_t WordAt(size_t offset) const;
  void SetMark(uint32_t mark);
  std::vector<uint32_t> Ids() const;
  // Entry k's start time (1-based).
  uint64_t StartOf(uint32_t k) const;
  // An entry as a process with that id and start time makes it; by default
  // the start time of the process that has the id now.
  void Append(uint32_t pid);
  void Append(uint32_t pid, uint64_t start);
  // Writes the bytes over the registry from its start, as a stray write
  // would (at most its length).
  void Overwrite(const unsigned char* bytes, size_t length);

 private:
  unsigned char* Entry(uint32_t k) const;

  unsigned char* bytes_ = nullptr;
};

// The registry of the sandbox's channel exists in the system.
bool NotifyRegistryExists();

// Makes the notify registry and the shared segment as the earlier build
// laid them out and keeps them attached, as a process of that build does
// while it runs: a registry of 4096 bytes of bare ids that lists this
// process, and a segment whose slot table holds 4096 bytes. True when both
// were made (neither may exist before).
bool MakeEarlierBuildIpc();

// Removes the registry and the shared segment at the sandbox's names,
// whatever their layout; how many were there.
int RemoveNotifyRegistryAndSegment();

#endif
