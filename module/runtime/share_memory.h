// The one shared-memory segment of all processes that load the module and
// the named blocks inside it: the slot table and the store caches of up to
// ten slots. Every process lays the segment out byte for byte alike, so the
// layout below is a cross-process format.
//
// Segment: the slot table block (12-byte header, payload S bytes), then ten
// slot areas of 0x10000 bytes. A slot area starts with a 13-byte table (three
// u32 payload sizes and their XOR check byte) followed by the blocks of
// index 0, 1 and 2, each a 12-byte header and its payload. Header: valid,
// slot, index, XOR of those three, u32 size, u32 change counter. All numbers
// in host byte order.
#ifndef VO_RUNTIME_SHARE_MEMORY_H
#define VO_RUNTIME_SHARE_MEMORY_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ipc_codes.h"
#include "process_mutex.h"

constexpr size_t kShareBlockHeaderSize = 12;
constexpr size_t kShareSlotAreaSize = 0x10000;
constexpr unsigned kShareSlotCount = 10;
// Segment length = slot table payload size + this.
constexpr size_t kShareSegmentOverhead = kShareBlockHeaderSize + kShareSlotCount * kShareSlotAreaSize;
constexpr size_t kShareAreaTableSize = 13;
// The three payloads of one slot, with the table and three headers, fill at
// most one area.
constexpr size_t kShareAreaPayloadLimit =
    kShareSlotAreaSize - kShareAreaTableSize - 3 * kShareBlockHeaderSize;
constexpr size_t kShareBlockMaxSize = 0x10000;
constexpr uint8_t kSlotManagerBlockSlot = 0;
constexpr uint8_t kSlotManagerBlockIndex = 3;

// One System V segment attached to this process.
class CShareMem {
 public:
  CShareMem();
  virtual ~CShareMem();  // detaches
  CShareMem(const CShareMem&) = delete;
  CShareMem& operator=(const CShareMem&) = delete;

  int Create(const std::string& name, size_t size);  // exclusive: 0, 1, 3, 5
  // Opens an existing segment of this user: 0, 1 (attached already), 3, 5.
  int Open(const std::string& name);
  int Detach();   // 0, or 5 (still attached)
  int Destroy();  // detach and remove: 0 or 5
  // Takes the segment out of the system, so its key is free for a new one,
  // but stays attached: threads may still read it. 0 or 5.
  int Remove();
  void* GetAddress() const { return address_; }
  int64_t GetId() const { return id_; }
  // The real length of the attached segment (0 when not attached); every
  // size read from inside the segment is checked against it.
  size_t GetSegmentSize() const { return segmentSize_; }
  // How many attachments the segment has across all processes; -1 on error.
  long GetAttachCount() const;
  // The attached segment is of another build's layout (another length).
  // Once no other process has it attached (every process that used it
  // ended, killed or not), it is removed, so that the caller makes its own
  // anew, and the log says so: true. While another process has it, it is
  // detached and left as it is, and the log names those processes (what
  // they have attached, and the ids the other layout lists, that are live
  // processes of this user): false.
  bool DiscardOtherLayout(const char* what, const std::string& name,
                          const std::vector<uint32_t>& listed);

 private:
  int Attach(int id);

  int64_t id_;
  void* address_;
  size_t segmentSize_;
};

// The process's one attachment of the shared segment.
CShareMem& GetShareSegment();

// Removes the shared segment, with the token files cached in it, from the
// system; for the last process that leaves, under the lock that keeps a
// starting process out. This process keeps its attachment until it ends.
int RemoveShareSegment();

// One named block of the shared segment, with its own process lock and a
// change counter that tells other processes to read it again.
class CShareMemory {
 public:
  CShareMemory();
  virtual ~CShareMemory();  // Close
  CShareMemory(const CShareMemory&) = delete;
  CShareMemory& operator=(const CShareMemory&) = delete;

  // Opens the block, placing and formatting it when new, creating the
  // segment when needed: 0; 1 or 5 from the segment; 3 bad name or size or
  // damaged; 4 a lock failed.
  int Create(const std::string& name, size_t size);
  // Opens an existing block: 0; 2 absent or never valid; 3 bad name or
  // damaged; 4 lock failed; 5 no segment.
  int Open(const std::string& name);
  // Slot table block created by this object only: zeroes the whole segment
  // and writes its own header afresh. 2 when not created here, 3 other block.
  int Reset();
  int Free();     // releases the block's place in its slot area; 0
  int Close();    // forgets the block in this process; 0
  int Destroy();  // slot table block only: removes locks and segment
  int Lock();     // 0, or 4
  // As Lock, giving up after that many milliseconds: 0, or 4.
  int LockWithin(uint32_t timeoutMs);
  int Unlock();   // 0, or 4
  int Flush() { return IPC_OK; }  // writers call it after a change; nothing to do

  uint32_t BumpCounter();  // +1 in the header; the new value
  // As it stands in the header now; needs no block lock. The counter lies at
  // any byte offset of the segment, so each of its bytes is loaded on its
  // own (acquire) as BumpCounter stores them (release): a counter bumped
  // before this process took the slot's lock reads whole.
  uint32_t GetCounter() const;
  size_t GetSize() const { return size_; }
  unsigned char* GetData() const { return payload_; }
  bool IsOpen() const { return header_ != nullptr && payload_ != nullptr && !name_.empty(); }

 private:
  struct Placement;
  int LocateSlotBlock(uint8_t slot, uint8_t index, bool creating, size_t size, Placement* place);
  void Adopt(const std::string& name, uint8_t slot, uint8_t index, const Placement& place,
             size_t size);
  void ForgetBlock();

  CProcessMutex blockLock_;
  CProcessMutex segmentLock_;
  std::string name_;
  unsigned char* header_;
  unsigned char* payload_;
  size_t size_;
  uint32_t counter_;
  unsigned char* areaBase_;
  uint8_t slot_;
  uint8_t index_;
  size_t segmentLength_;
};

// Kept after a successful CShareMemory::Lock; unlocks at the end of scope.
class ShareMemoryLockHolder : public UnlockHolder<CShareMemory> {
 public:
  explicit ShareMemoryLockHolder(CShareMemory* locked) : UnlockHolder(locked) {}
  unsigned char* GetData() const { return locked_ != nullptr ? locked_->GetData() : nullptr; }
};

// Slot and index a block name stands for: "_slotmgr" anywhere is slot 0,
// index 3; otherwise the hexadecimal numbers after the first and the next
// '_'. False when the name carries no such numbers.
bool ParseShareBlockName(const std::string& name, uint8_t* slot, uint8_t* index);

#endif
