#include "share_memory.h"

#include <errno.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "byte_helpers.h"
#include "ipc_names.h"
#include "ipc_test_seams.h"
#include "message_logger.h"
#include "named_segment.h"
#include "process_identity.h"
#include "thread_mutex.h"

namespace {

// Offsets inside a block header.
constexpr size_t kHeaderValid = 0;
constexpr size_t kHeaderSlot = 1;
constexpr size_t kHeaderIndex = 2;
constexpr size_t kHeaderCheck = 3;
constexpr size_t kHeaderSize = 4;
constexpr size_t kHeaderCounter = 8;
// Offset of the check byte in a slot area's table.
constexpr size_t kTableCheck = 12;

// Threads of one process attach the shared segment through one object.
// Like the segment, never destroyed (see GetShareSegment).
ThreadMutex& AttachMutex() {
  static ThreadMutex& mutex = *NewLifelongMutex();
  return mutex;
}

std::string PrefixOf(const std::string& name) {
  size_t end = name.find('_');
  return end == std::string::npos ? name : name.substr(0, end);
}

// Hexadecimal digits from pos on, as far as they go (none reads as 0).
bool ReadHex(const std::string& text, size_t pos, unsigned* value) {
  unsigned result = 0;
  for (; pos < text.size(); ++pos) {
    char c = text[pos];
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') {
      digit = static_cast<unsigned>((c | 0x20) - 'a' + 10);
    } else {
      break;
    }
    result = result * 16 + digit;
    if (result > 0xFF) return false;
  }
  *value = result;
  return true;
}

uint8_t HeaderCheckOf(const unsigned char* header) {
  return header[kHeaderValid] ^ header[kHeaderSlot] ^ header[kHeaderIndex];
}

uint8_t TableCheckOf(const unsigned char* area) {
  uint8_t check = 0;
  for (size_t i = 0; i < kTableCheck; ++i) check ^= area[i];
  return check;
}

void WriteTableEntry(unsigned char* area, unsigned index, uint32_t size) {
  StoreUInt32(area + 4 * index, size);
  area[kTableCheck] = TableCheckOf(area);
}

void WriteFreshHeader(unsigned char* header, uint8_t slot, uint8_t index, size_t size) {
  memset(header, 0, kShareBlockHeaderSize + size);
  header[kHeaderValid] = 1;
  header[kHeaderSlot] = slot;
  header[kHeaderIndex] = index;
  header[kHeaderCheck] = HeaderCheckOf(header);
  StoreUInt32(header + kHeaderSize, static_cast<uint32_t>(size));
  StoreUInt32(header + kHeaderCounter, 0);
}

bool HeaderMatches(const unsigned char* header, uint8_t slot, uint8_t index) {
  return header[kHeaderCheck] == HeaderCheckOf(header) && header[kHeaderValid] == 1 &&
         header[kHeaderSlot] == slot && header[kHeaderIndex] == index;
}

// Attaches this process to the prefix's segment; when createLength is not 0
// a missing segment is created with that length, zero-filled. With
// exactLength (the slot table's creator, who fixes the layout), a segment
// of another length is another build's: made anew once nobody uses it,
// else refused (3).
int AttachShareSegment(const std::string& prefix, size_t createLength, bool exactLength = false) {
  ThreadMutexHolder hold(AttachMutex());
  CShareMem& segment = GetShareSegment();
  std::string name = SegmentNameOf(prefix);
  int rc = segment.Open(name);
  if (rc == IPC_OK && exactLength && segment.GetSegmentSize() != createLength) {
    if (!segment.DiscardOtherLayout("shared segment of the slots and their caches", name, {}))
      return IPC_BAD_ARG;
    rc = IPC_ABSENT;
  }
  if (rc == IPC_OK || rc == IPC_EXISTS) return IPC_OK;
  if (createLength == 0) return rc;
  rc = segment.Create(name, createLength);
  if (rc != IPC_OK) return rc;
  memset(segment.GetAddress(), 0, segment.GetSegmentSize());
  return IPC_OK;
}

// The slot table's payload size as the real segment length gives it; 0 when
// the segment is too short to hold the ten slot areas.
size_t SlotTableSizeOfSegment() {
  size_t length = GetShareSegment().GetSegmentSize();
  return length > kShareSegmentOverhead ? length - kShareSegmentOverhead : 0;
}

// Slot and index of a block name that fits the segment: the slot table, or
// index 0 to 2 of slots 1 to 10.
bool UsableBlockName(const std::string& name, uint8_t* slot, uint8_t* index) {
  if (!ParseShareBlockName(name, slot, index)) return false;
  if (*slot == kSlotManagerBlockSlot && *index == kSlotManagerBlockIndex) return true;
  return *slot != 0 && *slot <= kShareSlotCount && *index <= 2;
}

bool IsSlotTable(uint8_t slot) { return slot == kSlotManagerBlockSlot; }

}  // namespace

bool ParseShareBlockName(const std::string& name, uint8_t* slot, uint8_t* index) {
  if (name.find("_slotmgr") != std::string::npos) {
    *slot = kSlotManagerBlockSlot;
    *index = kSlotManagerBlockIndex;
    return true;
  }
  size_t first = name.find('_');
  if (first == std::string::npos) return false;
  size_t second = name.find('_', first + 1);
  if (second == std::string::npos) return false;
  unsigned slotValue = 0, indexValue = 0;
  if (!ReadHex(name, first + 1, &slotValue) || !ReadHex(name, second + 1, &indexValue))
    return false;
  *slot = static_cast<uint8_t>(slotValue);
  *index = static_cast<uint8_t>(indexValue);
  return true;
}

// ---------------------------------------------------------------------------
// CShareMem

CShareMem::CShareMem() : id_(-1), address_(nullptr), segmentSize_(0) {}

CShareMem::~CShareMem() { Detach(); }

int CShareMem::Attach(int id) {
  void* address = shmat(id, nullptr, 0);
  if (address == reinterpret_cast<void*>(-1)) return IPC_SYS_FAILED;
  struct shmid_ds status;
  if (shmctl(id, IPC_STAT, &status) != 0) {
    shmdt(address);
    return IPC_SYS_FAILED;
  }
  id_ = id;
  address_ = address;
  segmentSize_ = status.shm_segsz;
  return IPC_OK;
}

int CShareMem::Create(const std::string& name, size_t size) {
  if (address_ != nullptr) return IPC_EXISTS;
  if (size == 0) return IPC_BAD_ARG;
  return WithUserIpcKey(name, [this, size](int32_t key) {
    const int id = shmget(key, size, IPC_CREAT | IPC_EXCL | kIpcObjectMode);
    if (id == -1) {
      if (errno != EEXIST) {
        LogSegmentNotMade(size, errno);
        return static_cast<int>(IPC_SYS_FAILED);
      }
      return IsOwnSegmentAt(key) ? IPC_EXISTS : kIpcKeyTakenByOtherUser;
    }
    NoteIpcObjectCreated('m', key, id);
    if (Attach(id) != IPC_OK) {
      shmctl(id, IPC_RMID, nullptr);
      id_ = -1;
      return static_cast<int>(IPC_SYS_FAILED);
    }
    return static_cast<int>(IPC_OK);
  });
}

int CShareMem::Open(const std::string& name) {
  if (address_ != nullptr) return IPC_EXISTS;
  return WithUserIpcKey(name, [this](int32_t key) {
    const int id = shmget(key, 0, 0);
    struct ipc_perm perm;
    if (id == -1) return static_cast<int>(IPC_SYS_FAILED);
    // Not the user's when it went or cannot be read (see IsOwnSegmentAt).
    if (!ReadSegmentStatus(id, &perm, nullptr)) return kIpcKeyTakenByOtherUser;
    const int whose = StepCodeOfIpcObject(perm);
    if (whose != IPC_OK) return whose;
    if (Attach(id) != IPC_OK) {
      id_ = -1;
      return static_cast<int>(IPC_SYS_FAILED);
    }
    return static_cast<int>(IPC_OK);
  });
}

int CShareMem::Detach() {
  if (address_ == nullptr) return IPC_OK;
  if (shmdt(address_) != 0) return IPC_SYS_FAILED;
  address_ = nullptr;
  segmentSize_ = 0;
  return IPC_OK;
}

int CShareMem::Destroy() {
  if (Detach() != IPC_OK) return IPC_SYS_FAILED;
  IpcRemovalHold hold;
  if (id_ != -1) {
    if (shmctl(static_cast<int>(id_), IPC_RMID, nullptr) != 0) return IPC_SYS_FAILED;
    id_ = -1;
  }
  return IPC_OK;
}

int CShareMem::Remove() {
  if (id_ == -1) return IPC_OK;
  IpcRemovalHold hold;
  if (shmctl(static_cast<int>(id_), IPC_RMID, nullptr) != 0 && errno != EINVAL && errno != EIDRM)
    return IPC_SYS_FAILED;
  id_ = -1;
  return IPC_OK;
}

long CShareMem::GetAttachCount() const {
  if (id_ == -1) return -1;
  struct shmid_ds status;
  if (shmctl(static_cast<int>(id_), IPC_STAT, &status) != 0) return -1;
  return static_cast<long>(status.shm_nattch);
}

bool CShareMem::DiscardOtherLayout(const char* what, const std::string& name,
                                   const std::vector<uint32_t>& listed) {
  const size_t size = segmentSize_;
  const long attached = GetAttachCount();
  if (attached == 1) {
    MessageLogger::GetInstance().Warn(
        "the %s (%s, %zu bytes) was another build's, and no process uses it any more: it is "
        "made anew",
        what, name.c_str(), size);
    return Destroy() == IPC_OK;
  }
  // Looked for once this process's own attachment went: one that remains
  // is another build's module loaded here too.
  Detach();
  std::vector<pid_t> users = ProcessesAttachedToSegment(static_cast<long>(id_));
  // Without maps to read, the live processes the layout lists (of which
  // one that got a listed id later is not told apart).
  if (users.empty())
    for (uint32_t pid : listed)
      if (IsThisUsersLiveProcess(pid, 0) &&
          std::find(users.begin(), users.end(), static_cast<pid_t>(pid)) == users.end())
        users.push_back(static_cast<pid_t>(pid));
  std::string named;
  for (pid_t pid : users) named += (named.empty() ? "" : ", ") + DescribeProcess(pid);
  if (named.empty()) named = "processes this user cannot see";
  MessageLogger::GetInstance().Warn(
      "the %s (%s, %zu bytes) is another build's, still used by %s: end the programs that "
      "loaded another version of the module, then start this one again",
      what, name.c_str(), size, named.c_str());
  return false;
}

CShareMem& GetShareSegment() {
  // Never destroyed: a destructor run at exit would detach the segment under
  // threads that still read it (the system detaches it when the process ends).
  static CShareMem& segment = *new CShareMem;
  return segment;
}

int RemoveShareSegment() {
  ThreadMutexHolder hold(AttachMutex());
  return GetShareSegment().Remove();
}

void ResetShareSegmentForTests() {
  ThreadMutexHolder hold(AttachMutex());
  GetShareSegment().Detach();
}

// ---------------------------------------------------------------------------
// CShareMemory

struct CShareMemory::Placement {
  unsigned char* areaBase;
  unsigned char* header;
};

CShareMemory::CShareMemory()
    : header_(nullptr),
      payload_(nullptr),
      size_(0),
      counter_(0),
      areaBase_(nullptr),
      slot_(255),
      index_(255),
      segmentLength_(0) {}

CShareMemory::~CShareMemory() { Close(); }

void CShareMemory::ForgetBlock() {
  header_ = nullptr;
  payload_ = nullptr;
  counter_ = 0;
  size_ = 0;
  name_.clear();
}

// Finds the place of a slot block in its slot area. Creating,
// an unplaced block is entered in the area table with the given size.
// Damage found on the way is answered with 3 (2 for an unplaced block when
// only opening); the caller holds the block lock.
int CShareMemory::LocateSlotBlock(uint8_t slot, uint8_t index, bool creating, size_t size,
                                  Placement* place) {
  unsigned char* segment = static_cast<unsigned char*>(GetShareSegment().GetAddress());
  size_t tableSize = SlotTableSizeOfSegment();
  if (segment == nullptr || tableSize == 0) return IPC_BAD_ARG;
  // The slot table header, when set up, must agree with the real segment:
  // the slot areas lie behind its payload.
  if (segment[kHeaderValid] == 1 && LoadUInt32(segment + kHeaderSize) != tableSize)
    return IPC_BAD_ARG;
  unsigned char* area = segment + kShareBlockHeaderSize + tableSize +
                        static_cast<size_t>(slot - 1) * kShareSlotAreaSize;
  if (TableCheckOf(area) != area[kTableCheck]) return IPC_BAD_ARG;

  uint64_t entries[3];
  for (unsigned i = 0; i < 3; ++i) entries[i] = LoadUInt32(area + 4 * i);
  bool unplaced = entries[index] == 0;
  if (unplaced && !creating) return IPC_ABSENT;
  // Blocks lie behind all lower ones: those must be placed first.
  size_t offset = kShareAreaTableSize;
  for (unsigned i = 0; i < index; ++i) {
    if (entries[i] == 0) return IPC_BAD_ARG;
    offset += static_cast<size_t>(entries[i]) + kShareBlockHeaderSize;
  }
  if (unplaced) entries[index] = size;
  if (entries[0] + entries[1] + entries[2] > kShareAreaPayloadLimit) return IPC_BAD_ARG;

  place->areaBase = area;
  place->header = area + offset;
  if (creating) {
    if (unplaced) {
      WriteTableEntry(area, index, static_cast<uint32_t>(size));
    } else if (entries[index] != size) {
      // Recorded with another size: the payload would overrun the blocks
      // behind it. Release the place so the next create can size it anew.
      place->header[kHeaderValid] = 0;
      WriteTableEntry(area, index, 0);
      return IPC_BAD_ARG;
    }
  }
  return IPC_OK;
}

int CShareMemory::Create(const std::string& name, size_t size) {
  if (name.empty() || size == 0 || size > kShareBlockMaxSize) return IPC_BAD_ARG;
  if (header_ != nullptr) return IPC_OK;
  std::string prefix = PrefixOf(name);
  uint8_t slot = 0, index = 0;
  if (!UsableBlockName(name, &slot, &index)) return IPC_BAD_ARG;
  bool isTable = IsSlotTable(slot);

  if (OpenOrCreateProcessMutex(segmentLock_, LockNameOf(prefix)) != IPC_OK) return IPC_NOT_OPEN;
  if (segmentLock_.Lock() != IPC_OK) return IPC_NOT_OPEN;
  {
    ProcessMutexLockHolder segmentHold(&segmentLock_);
    int rc = AttachShareSegment(prefix, size + kShareSegmentOverhead, isTable);
    if (rc != IPC_OK) return rc;
  }
  segmentLength_ = size + kShareSegmentOverhead;

  if (OpenOrCreateProcessMutex(blockLock_, LockNameOf(name)) != IPC_OK) return IPC_NOT_OPEN;
  if (blockLock_.Lock() != IPC_OK) return IPC_NOT_OPEN;
  ProcessMutexLockHolder blockHold(&blockLock_);

  Placement place;
  if (isTable) {
    // The segment's length fixes where the slot areas lie; a slot table of
    // another size would overlap them.
    if (size != SlotTableSizeOfSegment()) return IPC_BAD_ARG;
    place.areaBase = place.header = static_cast<unsigned char*>(GetShareSegment().GetAddress());
  } else {
    int rc = LocateSlotBlock(slot, index, true, size, &place);
    if (rc != IPC_OK) return rc;
  }
  unsigned char* header = place.header;

  if (header[kHeaderValid] == 0) {
    WriteFreshHeader(header, slot, index, size);
  } else {
    if (!HeaderMatches(header, slot, index)) {
      header[kHeaderValid] = 0;
      return IPC_BAD_ARG;
    }
    if (LoadUInt32(header + kHeaderSize) != size) {
      header[kHeaderValid] = 0;
      if (!isTable) WriteTableEntry(place.areaBase, index, 0);
      return IPC_BAD_ARG;
    }
  }
  Adopt(name, slot, index, place, size);
  return IPC_OK;
}

void CShareMemory::Adopt(const std::string& name, uint8_t slot, uint8_t index,
                         const Placement& place, size_t size) {
  slot_ = slot;
  index_ = index;
  areaBase_ = place.areaBase;
  header_ = place.header;
  payload_ = place.header + kShareBlockHeaderSize;
  counter_ = LoadUInt32(place.header + kHeaderCounter);
  name_ = name;
  size_ = size;
}

int CShareMemory::Open(const std::string& name) {
  if (name.empty()) return IPC_BAD_ARG;
  if (header_ != nullptr) return IPC_OK;
  std::string prefix = PrefixOf(name);
  if (OpenOrCreateProcessMutex(blockLock_, LockNameOf(name)) != IPC_OK) return IPC_NOT_OPEN;
  int rc = segmentLock_.Open(LockNameOf(prefix));
  if (rc != IPC_OK) return rc;
  rc = AttachShareSegment(prefix, 0);
  if (rc != IPC_OK) return rc;

  uint8_t slot = 0, index = 0;
  if (!UsableBlockName(name, &slot, &index)) return IPC_BAD_ARG;
  bool isTable = IsSlotTable(slot);

  if (blockLock_.Lock() != IPC_OK) return IPC_NOT_OPEN;
  ProcessMutexLockHolder blockHold(&blockLock_);

  Placement place;
  size_t size = 0;
  if (isTable) {
    place.areaBase = place.header = static_cast<unsigned char*>(GetShareSegment().GetAddress());
    if (SlotTableSizeOfSegment() == 0) return IPC_BAD_ARG;
    size = LoadUInt32(place.header + kHeaderSize);
  } else {
    rc = LocateSlotBlock(slot, index, false, 0, &place);
    if (rc != IPC_OK) return rc;
    size = LoadUInt32(place.areaBase + 4 * index);
  }
  unsigned char* header = place.header;

  int damage = IPC_OK;
  if (header[kHeaderValid] != 1) {
    damage = IPC_ABSENT;
  } else if (!HeaderMatches(header, slot, index)) {
    damage = IPC_BAD_ARG;
  } else if (LoadUInt32(header + kHeaderSize) != size ||
             (isTable && size != SlotTableSizeOfSegment())) {
    damage = IPC_BAD_ARG;
  }
  if (damage != IPC_OK) {
    header[kHeaderValid] = 0;
    if (!isTable) WriteTableEntry(place.areaBase, index, 0);
    return damage;
  }
  Adopt(name, slot, index, place, size);
  return IPC_OK;
}

int CShareMemory::Reset() {
  if (segmentLength_ == 0 || !IsOpen()) return IPC_ABSENT;
  if (slot_ != kSlotManagerBlockSlot) return IPC_BAD_ARG;
  if (segmentLock_.Lock() != IPC_OK) return IPC_NOT_OPEN;
  ProcessMutexLockHolder segmentHold(&segmentLock_);
  CShareMem& segment = GetShareSegment();
  unsigned char* base = static_cast<unsigned char*>(segment.GetAddress());
  memset(base, 0, segment.GetSegmentSize());
  WriteFreshHeader(base, kSlotManagerBlockSlot, kSlotManagerBlockIndex, size_);
  counter_ = 0;
  header_ = base;
  payload_ = base + kShareBlockHeaderSize;
  return IPC_OK;
}

int CShareMemory::Free() {
  bool locked = blockLock_.IsOpen() && blockLock_.Lock() == IPC_OK;
  ProcessMutexLockHolder blockHold(locked ? &blockLock_ : nullptr);
  if (header_ != nullptr) memset(header_, 0, kShareBlockHeaderSize + size_);
  if (slot_ >= 1 && slot_ <= kShareSlotCount && index_ <= 2 && areaBase_ != nullptr)
    WriteTableEntry(areaBase_, index_, 0);
  ForgetBlock();
  slot_ = 255;
  index_ = 255;
  return IPC_OK;
}

int CShareMemory::Close() {
  ForgetBlock();
  blockLock_.Close();
  return IPC_OK;
}

int CShareMemory::Destroy() {
  if (slot_ != kSlotManagerBlockSlot) return IPC_BAD_ARG;
  if (GetShareSegment().GetAddress() != nullptr) {
    blockLock_.Destroy();
    segmentLock_.Destroy();
    ThreadMutexHolder hold(AttachMutex());
    GetShareSegment().Destroy();
  }
  ForgetBlock();
  return IPC_OK;
}

int CShareMemory::Lock() { return blockLock_.Lock() == IPC_OK ? IPC_OK : IPC_NOT_OPEN; }

int CShareMemory::LockWithin(uint32_t timeoutMs) {
  return blockLock_.LockWithin(timeoutMs) == IPC_OK ? IPC_OK : IPC_NOT_OPEN;
}

int CShareMemory::Unlock() { return blockLock_.Unlock() == IPC_OK ? IPC_OK : IPC_NOT_OPEN; }

uint32_t CShareMemory::BumpCounter() {
  if (header_ == nullptr) return counter_;
  counter_ = GetCounter() + 1;
  unsigned char bytes[4];
  StoreUInt32(bytes, counter_);
  for (size_t i = 0; i < sizeof bytes; ++i)
    __atomic_store_n(header_ + kHeaderCounter + i, bytes[i], __ATOMIC_RELEASE);
  return counter_;
}

uint32_t CShareMemory::GetCounter() const {
  if (header_ == nullptr) return 0;
  unsigned char bytes[4];
  for (size_t i = 0; i < sizeof bytes; ++i)
    bytes[i] = __atomic_load_n(header_ + kHeaderCounter + i, __ATOMIC_ACQUIRE);
  return LoadUInt32(bytes);
}
