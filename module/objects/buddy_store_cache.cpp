// The shared cache blocks: loading them from the token, parsing them into
// this process's maps, bringing the slot's objects in line with them, and
// writing changes back.
#include <algorithm>
#include <cstring>
#include <new>
#include <set>

#include "buddy_store.h"
#include "byte_helpers.h"
#include "cert_object.h"
#include "container_object.h"
#include "data_objects.h"
#include "ipc_names.h"
#include "message_logger.h"
#include "process_mutex.h"
#include "rsa_key_objects.h"
#include "secret_key_objects.h"
#include "token_base.h"

uint64_t CoalesceRanges(CBuddyStore::RangeMap* ranges) {
  uint64_t total = 0;
  for (auto it = ranges->begin(); it != ranges->end();) {
    if (it->second == 0) {
      it = ranges->erase(it);
      continue;
    }
    auto next = std::next(it);
    if (next != ranges->end() && static_cast<uint64_t>(it->first) + it->second == next->first) {
      it->second += next->second;
      ranges->erase(next);
      continue;
    }
    ++it;
  }
  for (const auto& range : *ranges) total += range.second;
  return total;
}

bool FindRecordAttribute(const unsigned char* record, CK_ULONG length, CK_ATTRIBUTE_TYPE type,
                         uint32_t* value) {
  if (value == nullptr) return false;
  CK_ATTRIBUTE found;
  if (!LocateRecordAttribute(record, length, type, &found) || found.ulValueLen < 4) return false;
  *value = LoadUInt32(found.pValue);
  return true;
}

void CBuddyStore::EnsureSentinels(Area& area, uint32_t limit) {
  area.allocation.emplace(0, 0);
  area.allocation.emplace(limit, 0);
}

// ---------------------------------------------------------------------------
// Parsing

// An entry the loader cannot use (it leaves the area, or its record does
// not parse) still names its bytes: they may be another object's, and are
// never handed out.
void CBuddyStore::ClaimRanges(Area& area, const unsigned char* headerBytes) {
  const uint32_t limit = AreaLimit(area, headerBytes);
  const unsigned char* directory = headerBytes + DirectoryOffset(area.kind);
  area.allocation.clear();
  for (unsigned i = 0; i < EntryCount(area.kind); ++i) {
    const uint32_t offset = LoadUInt16(directory + kStoreEntrySize * i);
    const uint32_t length = LoadUInt16(directory + kStoreEntrySize * i + 2);
    if (length == 0 || offset >= limit) continue;
    uint32_t& claimed = area.allocation[offset];
    claimed = std::max(claimed, std::min(length, limit - offset));
  }
  // Entries may overlap: the bytes covered count once.
  uint64_t used = 0;
  uint64_t end = 0;
  for (const auto& range : area.allocation) {
    const uint64_t rangeEnd = static_cast<uint64_t>(range.first) + range.second;
    if (rangeEnd <= end) continue;
    used += rangeEnd - std::max<uint64_t>(end, range.first);
    end = rangeEnd;
  }
  area.freeBytes = limit > used ? limit - used : 0;
  EnsureSentinels(area, limit);
}

void CBuddyStore::RebuildAllocationMaps(const unsigned char* headerBytes) {
  for (Area* area : {&public_, &private_}) {
    ClaimRanges(*area, headerBytes);
    area->directoryDirty = false;
    area->dirty.clear();
  }
  headerDirty_ = false;
}

namespace {

// A block whose counter is 0 was never filled and is not parsed.
bool Changed(uint32_t counter, uint32_t remembered) {
  return counter != 0 && counter != remembered;
}

}  // namespace

// A block counts as changed when its counter moved since this process last
// looked. The counters are read without the block locks: every writer bumps
// them under the slot's lock, which this process holds, so an unchanged
// block is known as such without a lock; only a change is read under it.
bool CBuddyStore::ParseCache(unsigned kind) {
  if (kind == 0) {
    if (!headerBlock_.IsOpen() || !Changed(headerBlock_.GetCounter(), headerRemembered_))
      return false;
    if (headerBlock_.Lock() != IPC_OK) return false;
    ShareMemoryLockHolder hold(&headerBlock_);
    const uint32_t counter = headerBlock_.GetCounter();
    if (!Changed(counter, headerRemembered_)) return false;
    if (HeaderBlockUsable()) {
      memcpy(header_, headerBlock_.GetData(), kStoreHeaderSize);
      RebuildAllocationMaps(headerBlock_.GetData());
    } else {
      // Too short to hold the directories: nothing of it is trusted.
      memset(header_, 0, sizeof header_);
      for (Area* area : {&public_, &private_}) {
        area->allocation.clear();
        area->freeBytes = 0;
      }
    }
    RebuildTokenInfo();
    headerRemembered_ = counter;
    // Another process committed meanwhile: what this one would undo to is
    // gone from the token.
    change_.reset();
    return true;
  }

  Area& area = AreaOfKind(kind);
  if (!area.block.IsOpen() || !Changed(area.block.GetCounter(), area.remembered)) return false;
  if (area.block.Lock() != IPC_OK) return false;
  ShareMemoryLockHolder areaHold(&area.block);
  if (!headerBlock_.IsOpen() || headerBlock_.Lock() != IPC_OK) return false;
  ShareMemoryLockHolder headerHold(&headerBlock_);
  const uint32_t counter = area.block.GetCounter();
  if (!Changed(counter, area.remembered) || !HeaderBlockUsable()) return false;
  const unsigned char* headerBytes = headerBlock_.GetData();
  const unsigned char* directory = headerBytes + DirectoryOffset(kind);
  const unsigned char* bytes = area.block.GetData();
  const uint32_t limit = AreaLimit(area, headerBytes);
  area.records.clear();
  for (unsigned i = 0; i < EntryCount(kind); ++i) {
    const uint32_t offset = LoadUInt16(directory + kStoreEntrySize * i);
    const uint32_t length = LoadUInt16(directory + kStoreEntrySize * i + 2);
    if (length == 0 || offset + length > limit) continue;
    const unsigned char* start = bytes + offset;
    area.records.emplace(i, CachedRecord{offset, std::vector<unsigned char>(start, start + length)});
  }
  area.remembered = counter;
  area.pending = true;
  change_.reset();
  return true;
}

// ---------------------------------------------------------------------------
// Changes a process left unfinished

CProcessValue* CBuddyStore::ChangeMark() {
  if (!changeMark_.IsOpen() && slot_ != nullptr)
    changeMark_.OpenOrCreate(StoreChangeMarkName(slot_->GetSlotId()));
  return changeMark_.IsOpen() ? &changeMark_ : nullptr;
}

void CBuddyStore::SetChangeMark(bool set) {
  if (CProcessValue* mark = ChangeMark()) mark->Set(set ? 1 : 0);
}

// Only the holder of the slot lock changes the caches, so a mark found
// under it that is not this process's own belongs to a writer that died.
// Its commit wrote records before directories: the token's header file
// names only records the token holds.
CK_RV CBuddyStore::TakeOverUnfinishedChange() {
  if (change_ || headerDirty_ || token_ == nullptr) return CKR_OK;
  CProcessValue* mark = ChangeMark();
  if (mark == nullptr || mark->Get() == 0) return CKR_OK;
  // Caches nobody filled yet are read from the token anyway.
  if (!HeaderBlockUsable() || !IsFilled(headerBlock_)) return CKR_OK;
  if (headerBlock_.Lock() != IPC_OK) return CKR_CANT_LOCK;
  {
    ShareMemoryLockHolder hold(&headerBlock_);
    std::vector<unsigned char> file(headerBlock_.GetSize());
    CK_RV rv = token_->SelectFile(FileIdOf(0));
    if (rv == CKR_OK) rv = token_->ReadBinary(FileIdOf(0), file.data(), 0, file.size());
    // The mark stays: the next call tries again, and nothing is changed
    // before.
    if (rv != CKR_OK) return rv;
    memcpy(headerBlock_.GetData(), file.data(), file.size());
    headerBlock_.BumpCounter();
  }
  // A public record rewritten in its own place may hold bytes the token
  // does not: what the token's directory names is read again. Private
  // records are only ever written where the token's directory names nothing.
  if ((public_.block.IsOpen() || public_.block.Open(BlockName(public_.kind)) == IPC_OK) &&
      IsFilled(public_.block)) {
    ParseCache(0);
    public_.readRanges = public_.allocation;
    CoalesceRanges(&public_.readRanges);
    CK_RV rv = ReadAreaRanges(public_);
    if (rv != CKR_OK) return rv;
  }
  // The records are parsed again from the directories as they now are.
  for (Area* area : {&public_, &private_}) {
    if (!area->block.IsOpen() && area->block.Open(BlockName(area->kind)) != IPC_OK) continue;
    if (area->block.Lock() != IPC_OK) continue;
    ShareMemoryLockHolder hold(&area->block);
    if (area->block.GetCounter() != 0) area->block.BumpCounter();
  }
  mark->Set(0);
  return CKR_OK;
}

// ---------------------------------------------------------------------------
// Loading

CK_RV CBuddyStore::OpenOrCreateAreaBlock(Area& area) {
  if (area.block.IsOpen() || area.block.Open(BlockName(area.kind)) == IPC_OK) return CKR_OK;
  const uint32_t size = AreaSizeInHeader(area.kind);
  if (size == 0 || area.block.Create(BlockName(area.kind), size) != IPC_OK) return CKR_HOST_MEMORY;
  return CKR_OK;
}

CK_RV CBuddyStore::ReadAreaRanges(Area& area, bool whole) {
  if (slot_ != nullptr) {
    CK_RV rv = slot_->Lock();
    if (rv != CKR_OK) return rv;
  }
  UnlockHolder<CStoreSlot> slotHold(slot_);
  if (area.block.Lock() != IPC_OK) return CKR_CANT_LOCK;
  ShareMemoryLockHolder hold(&area.block);
  unsigned char* bytes = area.block.GetData();
  if (bytes == nullptr) return CKR_HOST_MEMORY;
  std::vector<unsigned char> copy(whole ? area.block.GetSize() : 0);
  unsigned char* target = whole ? copy.data() : bytes;
  if (area.readRanges.empty() && !whole) return CKR_OK;

  const uint16_t fileId = FileIdOf(area.kind);
  CK_ULONG fileSize = 0;
  CK_RV rv = token_->SelectFileWithSize(fileId, &fileSize);
  if (rv != CKR_OK) return rv;
  for (const auto& range : area.readRanges) {
    const uint64_t end = static_cast<uint64_t>(range.first) + range.second;
    // A range outside the block or the file is left unread: its record
    // fails to parse and is refused, the others load.
    if (range.second == 0 || end > area.block.GetSize() || (fileSize != 0 && end > fileSize))
      continue;
    rv = token_->ReadBinary(fileId, target + range.first, range.first, range.second);
    if (rv != CKR_OK) return rv;
  }
  if (whole) memcpy(bytes, copy.data(), copy.size());
  area.block.BumpCounter();
  ParseCache(area.kind);
  return CKR_OK;
}

// The first loader reads the ranges in use; force makes every process,
// this one too, parse a filled block again.
CK_RV CBuddyStore::FillAreaBlock(Area& area, bool force) {
  CK_RV rv = OpenOrCreateAreaBlock(area);
  if (rv != CKR_OK) return rv;
  if (area.block.Lock() != IPC_OK) return CKR_CANT_LOCK;
  ShareMemoryLockHolder hold(&area.block);
  bool proven = false;
  if (headerBlock_.IsOpen() && headerBlock_.Lock() == IPC_OK) {
    ShareMemoryLockHolder headerHold(&headerBlock_);
    proven = CachesProven(area.kind);
  }
  if (area.block.GetCounter() == 0 || !proven) {
    area.readRanges = area.allocation;
    CoalesceRanges(&area.readRanges);
    rv = ReadAreaRanges(area, area.block.GetCounter() != 0);
    if (rv != CKR_OK) return rv;
    area.block.BumpCounter();
    if (headerBlock_.IsOpen() && headerBlock_.Lock() == IPC_OK) {
      ShareMemoryLockHolder headerHold(&headerBlock_);
      ClaimCaches(area.kind);
    }
  } else if (force) {
    area.block.BumpCounter();
  }
  return CKR_OK;
}

// An area the header gives no bytes, or more than its file on the token
// has, is damage: every process is to find the token not recognised, so the
// header block stays unfilled and each loader reads and checks it again.
// A token that does not tell a file's size is taken at its header's word.
CK_RV CBuddyStore::CheckAreaSizes(const unsigned char* headerBytes) {
  for (unsigned kind : {1u, 2u}) {
    const uint32_t declared =
        LoadUInt32(headerBytes + (kind == 1 ? kStoreHeaderPublicSize : kStoreHeaderPrivateSize));
    if (declared == 0) return CKR_TOKEN_NOT_RECOGNIZED;
    CK_ULONG fileSize = 0;
    CK_RV rv = token_->SelectFileWithSize(FileIdOf(kind), &fileSize);
    if (rv != CKR_OK) return rv;
    if (fileSize != 0 && declared > fileSize) return CKR_TOKEN_NOT_RECOGNIZED;
  }
  return CKR_OK;
}

// A load that fails leaves the shared directories as they were and the
// area block unfilled, so the next load reads the token again.
CK_RV CBuddyStore::LoadPublic(bool force) {
  if (token_ == nullptr) return CKR_TOKEN_NOT_PRESENT;
  CK_RV left = LeaveCachesOfAnotherToken();
  if (left != CKR_OK) return left;
  if (!headerBlock_.IsOpen() && headerBlock_.Open(BlockName(0)) != IPC_OK) {
    CK_ULONG size = 0;
    CK_RV rv = token_->SelectFileWithSize(FileIdOf(0), &size);
    if (rv != CKR_OK) return rv;
    if (size < kStoreHeaderFileSize) return CKR_TOKEN_NOT_RECOGNIZED;
    if (headerBlock_.Create(BlockName(0), size) != IPC_OK) return CKR_HOST_MEMORY;
  }
  if (headerBlock_.Lock() != IPC_OK) return CKR_CANT_LOCK;
  ShareMemoryLockHolder headerHold(&headerBlock_);
  if (!HeaderBlockUsable()) return CKR_TOKEN_NOT_RECOGNIZED;
  if (headerBlock_.GetCounter() == 0) {
    CK_RV rv = token_->SelectFile(FileIdOf(0));
    if (rv != CKR_OK) return rv;
    unsigned char* bytes = headerBlock_.GetData();
    rv = token_->ReadBinary(FileIdOf(0), bytes, 0, headerBlock_.GetSize());
    if (rv == CKR_OK) rv = CheckAreaSizes(bytes);
    if (rv != CKR_OK) {
      memset(bytes + kStoreHeaderSize, 0, headerBlock_.GetSize() - kStoreHeaderSize);
      return rv;
    }
    headerBlock_.BumpCounter();
    ClaimCaches(0);
  } else if (force) {
    headerBlock_.BumpCounter();
  }
  ParseCache(0);
  // An unformatted token has no public area to load.
  if (AreaSizeInHeader(1) == 0) return CKR_TOKEN_NOT_RECOGNIZED;

  CK_RV rv = FillAreaBlock(public_, force);
  if (rv != CKR_OK) return rv;
  ParseCache(1);
  headerBlock_.Flush();
  public_.block.Flush();
  return CKR_OK;
}

CK_RV CBuddyStore::LoadPrivate() {
  if (token_ == nullptr) return CKR_TOKEN_NOT_PRESENT;
  CK_RV left = LeaveCachesOfAnotherToken();
  if (left != CKR_OK) return left;
  // The ranges to read come from the parsed header.
  if (!IsFilled(headerBlock_)) {
    CK_RV rv = LoadPublic(false);
    if (rv != CKR_OK) return rv;
  }
  ParseCache(0);
  if (AreaSizeInHeader(2) == 0) return CKR_TOKEN_NOT_RECOGNIZED;
  CK_RV rv = FillAreaBlock(private_, false);
  if (rv != CKR_OK) return rv;
  ParseCache(2);
  private_.block.Flush();
  return CKR_OK;
}

bool CBuddyStore::CachesProven(unsigned index) {
  if (slot_ != nullptr && !owner_.IsOpen())
    owner_.OpenOrCreate(StoreCacheOwnerName(slot_->GetSlotId()));
  const PluggingId& token = token_ != nullptr ? token_->Plugging() : PluggingId();
  if (owner_.IsOpen() && token.IsKnown()) return owner_.Holds(token, index);
  return (selfRead_ & (1u << index)) != 0;
}

void CBuddyStore::ClaimCaches(unsigned index) {
  selfRead_ = index == 0 ? 1u : selfRead_ | 1u << index;
  if (slot_ != nullptr && !owner_.IsOpen())
    owner_.OpenOrCreate(StoreCacheOwnerName(slot_->GetSlotId()));
  if (token_ != nullptr) owner_.Claim(token_->Plugging(), index);
}

// A block that does not exist yet fits: it is made with the size the
// header gives.
bool CBuddyStore::AreaBlocksFit(const unsigned char* headerBytes) {
  for (Area* area : {&public_, &private_}) {
    if (!area->block.IsOpen() && area->block.Open(BlockName(area->kind)) != IPC_OK) continue;
    const uint32_t size = LoadUInt32(
        headerBytes + (area->kind == 1 ? kStoreHeaderPublicSize : kStoreHeaderPrivateSize));
    if (area->block.GetSize() != size) return false;
  }
  return true;
}

// The token's header is read before anything cached is touched: a token
// that does not answer leaves the caches as they are.
CK_RV CBuddyStore::LeaveCachesOfAnotherToken() {
  if (slot_ == nullptr) return CKR_OK;
  if (!headerBlock_.IsOpen() && headerBlock_.Open(BlockName(0)) != IPC_OK) return CKR_OK;
  if (!IsFilled(headerBlock_)) return CKR_OK;
  if (headerBlock_.Lock() != IPC_OK) return CKR_CANT_LOCK;
  {
    ShareMemoryLockHolder hold(&headerBlock_);
    if (CachesProven(0)) return CKR_OK;
    std::vector<unsigned char> file(headerBlock_.GetSize());
    CK_ULONG size = 0;
    CK_RV rv = token_->SelectFileWithSize(FileIdOf(0), &size);
    if (rv != CKR_OK) return rv;
    if (size == file.size() && file.size() >= kStoreHeaderFileSize) {
      rv = token_->ReadBinary(FileIdOf(0), file.data(), 0, file.size());
      if (rv != CKR_OK) return rv;
      if (AreaBlocksFit(file.data())) {
        MessageLogger::GetInstance().Warn(
            "the store caches of slot %lu were not proven to be this token's: read from it again",
            static_cast<unsigned long>(slot_->GetSlotId()));
        memcpy(headerBlock_.GetData(), file.data(), file.size());
        headerBlock_.BumpCounter();
        ClaimCaches(0);
        return CKR_OK;
      }
    }
  }
  MessageLogger::GetInstance().Warn(
      "the store caches of slot %lu were not proven to be this token's and of another size: made "
      "anew",
      static_cast<unsigned long>(slot_->GetSlotId()));
  ReleaseCaches();
  Reset();
  return CKR_OK;
}

// Placing a block writes the slot's area table, which the slot's lock keeps
// apart from every other placement; this one runs outside a PKCS#11 call.
CK_RV CBuddyStore::OpenPrivateCache() {
  if (slot_ != nullptr && slot_->Lock() != CKR_OK) return CKR_HOST_MEMORY;
  UnlockHolder<CStoreSlot> slotHold(slot_);
  if (private_.block.IsOpen() || private_.block.Open(BlockName(2)) == IPC_OK) return CKR_OK;
  const CK_ULONG size = tokenInfo_.ulTotalPrivateMemory;
  if (size == 0 || private_.block.Create(BlockName(2), size) != IPC_OK) return CKR_HOST_MEMORY;
  return CKR_OK;
}

CK_RV CBuddyStore::Mount() {
  if (token_ == nullptr) return CKR_TOKEN_NOT_PRESENT;
  return LoadPublic(false);
}

CK_RV CBuddyStore::Reload(bool publicArea) {
  return publicArea ? LoadPublic(false) : LoadPrivate();
}

CK_RV CBuddyStore::LoadObjects() {
  if (token_ == nullptr) return CKR_TOKEN_NOT_PRESENT;
  return SyncObjects();
}

void CBuddyStore::InvalidatePrivate() { private_.pending = true; }

// ---------------------------------------------------------------------------
// The slot's objects

namespace {

std::unique_ptr<CP11ObjBase> NewObjectForRecord(CK_SLOT_ID slotId, uint32_t objectClass,
                                                const std::vector<unsigned char>& record) {
  CP11ObjBase* object = nullptr;
  uint32_t type = 0;
  switch (objectClass) {
    case CKO_KEY_CONTAINER:
      object = new (std::nothrow) CP11Obj_Container(slotId);
      break;
    case CKO_DATA:
      object = new (std::nothrow) CP11Obj_Data(slotId);
      break;
    case CKO_CERTIFICATE:
      if (FindRecordAttribute(record.data(), record.size(), CKA_CERTIFICATE_TYPE, &type) &&
          type == CKC_X_509)
        object = new (std::nothrow) CP11Obj_Cert(slotId);
      break;
    case CKO_PUBLIC_KEY:
      object = new (std::nothrow) CP11Obj_RSAPubKey(slotId, VO_KEY_INDEX_NONE);
      break;
    case CKO_PRIVATE_KEY:
      object = new (std::nothrow) CP11Obj_RSAPrvKey(slotId, VO_KEY_INDEX_NONE);
      break;
    case CKO_SECRET_KEY:
      if (!FindRecordAttribute(record.data(), record.size(), CKA_KEY_TYPE, &type)) break;
      switch (type) {
        case CKK_RC2:
          object = new (std::nothrow) CRC2KeyObj(slotId);
          break;
        case CKK_RC4:
          object = new (std::nothrow) CRC4KeyObj(slotId);
          break;
        case CKK_DES:
          object = new (std::nothrow) CDESKeyObj(slotId);
          break;
        case CKK_DES3:
          object = new (std::nothrow) C3DESKeyObj(slotId);
          break;
        case CKK_AES:
          object = new (std::nothrow) CAESKeyObj(slotId);
          break;
        case CKK_SSF33:
          object = new (std::nothrow) CSSF33KeyObj(slotId);
          break;
        case CKK_SCB2:
          object = new (std::nothrow) CSCB2KeyObj(slotId);
          break;
        default:
          break;
      }
      break;
    case CKO_MECHANISM:
      object = new (std::nothrow) CP11Obj_Mech(slotId);
      break;
    default:
      break;
  }
  return std::unique_ptr<CP11ObjBase>(object);
}

}  // namespace

namespace {

// The handles the objects of an area may have.
bool HandleFitsArea(unsigned kind, CK_OBJECT_HANDLE handle) {
  return kind == 1 ? handle >= 1 && handle <= 0x8000
                   : handle >= 0x8001 && handle <= kTokenHandleMax;
}

}  // namespace

void CBuddyStore::CollectHandles(const Area& area, std::set<CK_OBJECT_HANDLE>* seen) {
  for (const auto& item : area.records) {
    CK_ULONG handle = 0;
    if (ReadRecordHandle(item.second.bytes.data(), item.second.bytes.size(), &handle) &&
        HandleFitsArea(area.kind, handle))
      seen->insert(handle);
  }
}

// Only the token objects of an area that changed are looked at; the
// slot's session objects never are.
void CBuddyStore::DropVanishedObjects(const std::set<CK_OBJECT_HANDLE>& seen, bool publicChanged,
                                      bool privateChanged) {
  if (!publicChanged && !privateChanged) return;
  std::vector<CK_OBJECT_HANDLE> vanished;
  slot_->ForEachTokenObject([&](CP11ObjBase& object) {
    const bool changed = object.IsPrivate() ? privateChanged : publicChanged;
    if (changed && seen.count(object.GetHandle()) == 0) vanished.push_back(object.GetHandle());
    return true;
  });
  for (CK_OBJECT_HANDLE handle : vanished) slot_->EraseObject(handle);
}

std::unique_ptr<CP11ObjBase> CBuddyStore::ObjectFromRecord(const Area& area,
                                                           const CachedRecord& record) const {
  const std::vector<unsigned char>& bytes = record.bytes;
  uint32_t objectClass = 0;
  CK_ULONG handle = 0;
  if (slot_ == nullptr ||
      !FindRecordAttribute(bytes.data(), bytes.size(), CKA_CLASS, &objectClass) ||
      !ReadRecordHandle(bytes.data(), bytes.size(), &handle) || !HandleFitsArea(area.kind, handle))
    return nullptr;
  std::unique_ptr<CP11ObjBase> object = NewObjectForRecord(slot_->GetSlotId(), objectClass, bytes);
  if (!object || object->ApplyDefaultTemplate() != CKR_OK ||
      object->Deserialize(area.kind == 1, bytes.data(), bytes.size()) != CKR_OK ||
      object->GetHandle() != handle)
    return nullptr;
  return object;
}

namespace {

// The object holds what the record says, no more and no less: what it
// writes is the record.
bool HoldsRecord(CP11ObjBase& object, const std::vector<unsigned char>& record) {
  const unsigned char* written = nullptr;
  CK_ULONG length = 0;
  return object.Serialize(&written, &length, 0) && length == record.size() &&
         memcmp(written, record.data(), length) == 0;
}

// The class a key container's position stands for: exchange and signature
// public key, private key, certificate.
uint32_t ClassAtContainerPosition(int position) {
  static const uint32_t kClasses[3] = {CKO_PUBLIC_KEY, CKO_PRIVATE_KEY, CKO_CERTIFICATE};
  return position >= 1 && position <= kContainerPositions ? kClasses[(position - 1) % 3]
                                                          : ~static_cast<uint32_t>(0);
}

}  // namespace

// Where records carry one handle, the one whose class the handle's key
// container names comes first: a damaged data record then never hides the
// key or certificate whose handle it took.
void CBuddyStore::PreferContainerMembers(const Area& area, std::vector<unsigned>* order) const {
  std::map<CK_ULONG, int> carriers;
  for (unsigned index : *order) {
    CK_ULONG handle = 0;
    const CachedRecord& record = area.records.at(index);
    if (ReadRecordHandle(record.bytes.data(), record.bytes.size(), &handle)) ++carriers[handle];
  }
  std::set<unsigned> preferred;
  for (unsigned index : *order) {
    CK_ULONG handle = 0;
    uint32_t objectClass = 0;
    const CachedRecord& record = area.records.at(index);
    if (!ReadRecordHandle(record.bytes.data(), record.bytes.size(), &handle) ||
        carriers[handle] < 2 ||
        !FindRecordAttribute(record.bytes.data(), record.bytes.size(), CKA_CLASS, &objectClass))
      continue;
    CP11Obj_Container* container = FindContainerOfObject(*slot_, handle);
    if (container != nullptr &&
        ClassAtContainerPosition(container->FindHandle(handle)) == objectClass)
      preferred.insert(index);
  }
  std::stable_partition(order->begin(), order->end(),
                        [&preferred](unsigned index) { return preferred.count(index) != 0; });
}

// Containers first, so that keys and certificates find theirs. A record
// that cannot become an object is passed over; the others still load.
// The order is the directory's: a record rewritten elsewhere keeps its
// entry, and with it the handle it had.
void CBuddyStore::RebuildObjects(Area& area) {
  const bool isPublic = area.kind == 1;
  std::set<CK_OBJECT_HANDLE> built;
  for (int pass = 0; pass < 2; ++pass) {
    std::vector<unsigned> order;
    for (const auto& item : area.records) {
      uint32_t objectClass = 0;
      const std::vector<unsigned char>& bytes = item.second.bytes;
      if (FindRecordAttribute(bytes.data(), bytes.size(), CKA_CLASS, &objectClass) &&
          (objectClass == CKO_KEY_CONTAINER) == (pass == 0))
        order.push_back(item.first);
    }
    if (pass == 1) PreferContainerMembers(area, &order);
    for (unsigned entry : order) {
      const CachedRecord& record = area.records.at(entry);
      const std::vector<unsigned char>& bytes = record.bytes;
      uint32_t objectClass = 0;
      FindRecordAttribute(bytes.data(), bytes.size(), CKA_CLASS, &objectClass);
      CK_ULONG handle = 0;
      if (!ReadRecordHandle(bytes.data(), bytes.size(), &handle) || handle == 0) continue;
      const char* refused = !HandleFitsArea(area.kind, handle) ? "which that area never gives"
                            : built.count(handle) != 0         ? "which an earlier record has"
                                                               : nullptr;
      if (refused != nullptr) {
        MessageLogger::GetInstance().Warn(
            "slot %lu: the %s record of entry %u carries handle 0x%lX, %s; it stays on the "
            "token and is not shown",
            static_cast<unsigned long>(slot_->GetSlotId()), isPublic ? "public" : "private",
            entry, static_cast<unsigned long>(handle), refused);
        continue;
      }

      // The object this record made before stays, read again in place where
      // its record changed, so that the operations that use it go on. One
      // that holds more than its record says (a change of this process the
      // token did not take), or any other object under the handle, goes.
      CP11ObjBase* existing = slot_->FindObject(handle);
      if (existing != nullptr && existing->IsTokenObject() && existing->IsPrivate() != isPublic &&
          existing->HasULongValue(CKA_CLASS, objectClass) && existing->GetPath() != nullptr &&
          existing->GetPath()->GetEntry() == static_cast<int>(entry) &&
          (HoldsRecord(*existing, bytes) ||
           (existing->Deserialize(isPublic, bytes.data(), bytes.size()) == CKR_OK &&
            HoldsRecord(*existing, bytes)))) {
        existing->SetPath(new CBuddyPath(record.offset, bytes.size(), static_cast<int>(entry)));
        built.insert(handle);
        continue;
      }
      if (existing != nullptr) slot_->EraseObject(handle);

      std::unique_ptr<CP11ObjBase> object = ObjectFromRecord(area, record);
      if (!object) continue;
      object->SetPath(new CBuddyPath(record.offset, bytes.size(), static_cast<int>(entry)));
      if (slot_->AddObject(object.get())) {
        object.release();
        built.insert(handle);
      }
    }
  }
}

CK_RV CBuddyStore::SyncObjects() {
  if (slot_ == nullptr) return CKR_GENERAL_ERROR;
  if (!headerBlock_.IsOpen() || !public_.block.IsOpen()) {
    CK_RV rv = LoadPublic(true);
    if (rv != CKR_OK) return rv;
    public_.pending = private_.pending = true;
  } else if (!IsFilled(headerBlock_) || !IsFilled(public_.block)) {
    // An earlier load failed: read the token again.
    CK_RV rv = LoadPublic(false);
    if (rv != CKR_OK) return rv;
    public_.pending = private_.pending = true;
  }
  CK_RV rv = TakeOverUnfinishedChange();
  if (rv != CKR_OK) return rv;
  ParseCache(0);
  if (!IsFormatted()) return CKR_TOKEN_NOT_RECOGNIZED;

  ParseCache(1);
  const bool publicChanged = public_.pending;
  public_.pending = false;
  bool privateChanged = false;
  // While nobody is logged in, the private objects stay as they are.
  if (slot_->IsUserLoggedIn()) {
    if (!IsFilled(private_.block)) {
      rv = LoadPrivate();
      if (rv != CKR_OK) return rv;
    }
    ParseCache(2);
    privateChanged = private_.pending;
    private_.pending = false;
  }
  // Objects whose handle no record of their area carries go first; the
  // rebuild replaces those whose record is no longer theirs.
  std::set<CK_OBJECT_HANDLE> seen;
  if (publicChanged) CollectHandles(public_, &seen);
  if (privateChanged) CollectHandles(private_, &seen);
  DropVanishedObjects(seen, publicChanged, privateChanged);
  if (publicChanged) RebuildObjects(public_);
  if (privateChanged) RebuildObjects(private_);
  // A note the token did not let go of stays for the next change; the
  // objects are shown as they are.
  (void)SettleKeyPair(SettleAt::kReading);
  return CKR_OK;
}

// ---------------------------------------------------------------------------
// Writing back

CK_RV CBuddyStore::WriteDirectory(unsigned kind) {
  if (change_) change_->directoryWriteBegun[kind - 1] = true;
  const size_t at = DirectoryOffset(kind);
  return token_->UpdateBinary(FileIdOf(0), at, headerBlock_.GetData() + at,
                              EntryCount(kind) * kStoreEntrySize);
}

namespace {

bool IsContainerRecord(const CBuddyStore::RecordCache& records, unsigned entry) {
  auto found = records.find(entry);
  uint32_t objectClass = 0;
  return found != records.end() &&
         FindRecordAttribute(found->second.bytes.data(), found->second.bytes.size(), CKA_CLASS,
                             &objectClass) &&
         objectClass == CKO_KEY_CONTAINER;
}

}  // namespace

bool CBuddyStore::OrderEntryWrites(std::vector<EntryWrite>* writes) const {
  if (!change_) return false;
  const Area* areas[2] = {&public_, &private_};
  for (int i = 0; i < 2; ++i) {
    const Area& area = *areas[i];
    if (!area.directoryDirty) continue;
    if (change_->areas[i].directoryDirty) return false;
    const size_t at = DirectoryOffset(area.kind);
    const unsigned char* before = change_->directories + (at - kStoreHeaderSize);
    const unsigned char* now = headerBlock_.GetData() + at;
    for (unsigned entry = 0; entry < EntryCount(area.kind); ++entry) {
      const unsigned char* was = before + kStoreEntrySize * entry;
      const unsigned char* is = now + kStoreEntrySize * entry;
      if (memcmp(was, is, kStoreEntrySize) == 0) continue;
      const bool had = LoadUInt16(was + 2) != 0;
      const bool has = LoadUInt16(is + 2) != 0;
      EntryStep step = kEntryMoves;
      if (!had && has) {
        step = IsContainerRecord(area.records, entry) ? kEntryGainsContainer : kEntryGainsMember;
      } else if (had && !has) {
        step = IsContainerRecord(change_->areas[i].records, entry) ? kEntryLosesContainer
                                                                    : kEntryLosesMember;
      }
      writes->push_back({step, area.kind, entry});
    }
  }
  // A record rewritten in its own place changes what its entry names, as a
  // move does.
  for (const auto& range : change_->inPlace) {
    EntryWrite write{kEntryMoves, 1, 0};
    write.inPlace = true;
    write.offset = range.first;
    write.length = range.second;
    writes->push_back(write);
  }
  std::stable_sort(writes->begin(), writes->end(),
                   [](const EntryWrite& a, const EntryWrite& b) { return a.step < b.step; });
  return true;
}

// Records first, then the header, then the directory entries: until an
// entry names them, new records lie in bytes the token does not use.
CK_RV CBuddyStore::CommitWrites() {
  for (Area* area : {&public_, &private_}) {
    if (area->dirty.empty()) continue;
    if (!area->block.IsOpen() || area->block.Lock() != IPC_OK) return CKR_CANT_LOCK;
    ShareMemoryLockHolder hold(&area->block);
    const uint16_t fileId = FileIdOf(area->kind);
    CK_RV rv = token_->SelectFile(fileId);
    if (rv != CKR_OK) return rv;
    CoalesceRanges(&area->dirty);
    for (const auto& range : area->dirty) {
      if (static_cast<uint64_t>(range.first) + range.second > area->block.GetSize())
        return CKR_GENERAL_ERROR;
      rv = token_->UpdateBinary(fileId, range.first, area->block.GetData() + range.first,
                                range.second);
      if (rv != CKR_OK) return rv;
      BumpAndRemember(*area);
    }
    area->dirty.clear();
    area->block.Flush();
  }

  if (!headerDirty_ && !public_.directoryDirty && !private_.directoryDirty) return CKR_OK;
  if (!HeaderBlockUsable() || headerBlock_.Lock() != IPC_OK) return CKR_CANT_LOCK;
  ShareMemoryLockHolder hold(&headerBlock_);
  CK_RV rv = token_->SelectFile(FileIdOf(0));
  if (rv != CKR_OK) return rv;
  if (headerDirty_) {
    if (change_) change_->headerWriteBegun = true;
    rv = token_->UpdateBinary(FileIdOf(0), 0, headerBlock_.GetData(), kStoreHeaderSize);
    if (rv != CKR_OK) return rv;
    headerDirty_ = false;
  }
  std::vector<EntryWrite> entries;
  if (OrderEntryWrites(&entries)) {
    uint16_t selected = FileIdOf(0);
    for (const EntryWrite& write : entries) {
      const uint16_t fileId = FileIdOf(write.inPlace ? 1 : 0);
      if (fileId != selected) {
        rv = token_->SelectFile(fileId);
        if (rv != CKR_OK) return rv;
        selected = fileId;
      }
      if (write.inPlace) {
        // One command: the token holds the old record or the new one.
        if (!public_.block.IsOpen() || public_.block.Lock() != IPC_OK) return CKR_CANT_LOCK;
        ShareMemoryLockHolder areaHold(&public_.block);
        if (static_cast<uint64_t>(write.offset) + write.length > public_.block.GetSize())
          return CKR_GENERAL_ERROR;
        change_->inPlaceWriteBegun = true;
        rv = token_->UpdateBinary(fileId, write.offset, public_.block.GetData() + write.offset,
                                  write.length);
        if (rv != CKR_OK) return rv;
        BumpAndRemember(public_);
        continue;
      }
      change_->directoryWriteBegun[write.kind - 1] = true;
      const size_t at = DirectoryOffset(write.kind) + kStoreEntrySize * write.index;
      rv = token_->UpdateBinary(fileId, at, headerBlock_.GetData() + at, kStoreEntrySize);
      if (rv != CKR_OK) return rv;
    }
    for (Area* area : {&public_, &private_}) {
      if (!area->directoryDirty) continue;
      area->directoryDirty = false;
      area->block.Flush();
    }
    BumpHeaderAndRemember();
    headerBlock_.Flush();
    return CKR_OK;
  }
  // A directory the token may hold otherwise than this change knows goes
  // whole. A private object's entry goes in before the public key
  // container that names it, and leaves after it.
  bool privateLoses = false;
  if (change_) {
    const unsigned char* before =
        change_->directories + (kStorePrivateDirectory - kStoreHeaderSize);
    const unsigned char* now = headerBlock_.GetData() + kStorePrivateDirectory;
    for (unsigned i = 0; i < kStorePrivateEntries && !privateLoses; ++i)
      privateLoses = LoadUInt16(before + 4 * i + 2) != 0 && LoadUInt32(now + 4 * i) == 0;
  }
  Area* order[2] = {&private_, &public_};
  if (privateLoses) std::swap(order[0], order[1]);
  for (Area* area : order) {
    if (!area->directoryDirty) continue;
    rv = WriteDirectory(area->kind);
    if (rv != CKR_OK) return rv;
    area->directoryDirty = false;
    area->block.Flush();
  }
  BumpHeaderAndRemember();
  headerBlock_.Flush();
  return CKR_OK;
}

// A commit that fails undoes every change since the last one, in this
// process's maps and in the shared blocks alike: what the other processes
// would commit next is then only what the token already holds.
CK_RV CBuddyStore::Commit() {
  if (token_ == nullptr) return CKR_TOKEN_NOT_PRESENT;
  // Only a commit of this process's own changes answers for the mark.
  const bool own = change_ || headerDirty_ || public_.directoryDirty ||
                   private_.directoryDirty || !public_.dirty.empty() || !private_.dirty.empty();
  CK_RV rv = CommitWrites();
  if (rv != CKR_OK) {
    Rollback();
    return rv;
  }
  change_.reset();
  if (own) SetChangeMark(false);
  return CKR_OK;
}
