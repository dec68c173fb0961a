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

void CBuddyStore::RebuildAllocationMaps(const unsigned char* headerBytes) {
  for (Area* area : {&public_, &private_}) {
    const uint32_t limit = AreaLimit(*area, headerBytes);
    const unsigned char* directory = headerBytes + DirectoryOffset(area->kind);
    area->allocation.clear();
    uint64_t used = 0;
    for (unsigned i = 0; i < EntryCount(area->kind); ++i) {
      const uint32_t offset = LoadUInt16(directory + kStoreEntrySize * i);
      const uint32_t length = LoadUInt16(directory + kStoreEntrySize * i + 2);
      // An entry that leaves its area names nothing this store can read.
      if (length == 0 || offset + length > limit) continue;
      if (area->allocation.emplace(offset, length).second) used += length;
    }
    area->freeBytes = limit > used ? limit - used : 0;
    EnsureSentinels(*area, limit);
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
    area.records.emplace(offset,
                         std::vector<unsigned char>(bytes + offset, bytes + offset + length));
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

CK_RV CBuddyStore::ReadAreaRanges(Area& area) {
  if (slot_ != nullptr) {
    CK_RV rv = slot_->Lock();
    if (rv != CKR_OK) return rv;
  }
  UnlockHolder<CStoreSlot> slotHold(slot_);
  if (area.block.Lock() != IPC_OK) return CKR_CANT_LOCK;
  ShareMemoryLockHolder hold(&area.block);
  unsigned char* bytes = area.block.GetData();
  if (bytes == nullptr) return CKR_HOST_MEMORY;
  if (area.readRanges.empty()) return CKR_OK;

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
    rv = token_->ReadBinary(fileId, bytes + range.first, range.first, range.second);
    if (rv != CKR_OK) return rv;
  }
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
  if (area.block.GetCounter() == 0) {
    area.readRanges = area.allocation;
    CoalesceRanges(&area.readRanges);
    rv = ReadAreaRanges(area);
    if (rv != CKR_OK) return rv;
    area.block.BumpCounter();
  } else if (force) {
    area.block.BumpCounter();
  }
  return CKR_OK;
}

// A load that fails leaves the shared directories as they were and the
// area block unfilled, so the next load reads the token again.
CK_RV CBuddyStore::LoadPublic(bool force) {
  if (token_ == nullptr) return CKR_TOKEN_NOT_PRESENT;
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
    if (rv != CKR_OK) {
      memset(bytes + kStoreHeaderSize, 0, headerBlock_.GetSize() - kStoreHeaderSize);
      return rv;
    }
    headerBlock_.BumpCounter();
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

// Only the token objects of an area that changed are looked at; the
// slot's session objects never are.
void CBuddyStore::DropVanishedObjects(const std::vector<CK_OBJECT_HANDLE>& seen, bool publicChanged,
                                      bool privateChanged) {
  if (!publicChanged && !privateChanged) return;
  std::set<CK_OBJECT_HANDLE> known(seen.begin(), seen.end());
  std::vector<CK_OBJECT_HANDLE> vanished;
  slot_->ForEachTokenObject([&](CP11ObjBase& object) {
    const bool changed = object.IsPrivate() ? privateChanged : publicChanged;
    if (changed && known.count(object.GetHandle()) == 0) vanished.push_back(object.GetHandle());
    return true;
  });
  for (CK_OBJECT_HANDLE handle : vanished) slot_->EraseObject(handle);
}

// Containers first, so that keys and certificates find theirs. A record
// that cannot become an object is passed over; the others still load.
void CBuddyStore::RebuildObjects(Area& area) {
  const bool isPublic = area.kind == 1;
  std::set<CK_OBJECT_HANDLE> built;
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& item : area.records) {
      const std::vector<unsigned char>& record = item.second;
      uint32_t objectClass = 0;
      if (!FindRecordAttribute(record.data(), record.size(), CKA_CLASS, &objectClass)) continue;
      if ((objectClass == CKO_KEY_CONTAINER) != (pass == 0)) continue;
      CK_ULONG handle = 0;
      if (!ReadRecordHandle(record.data(), record.size(), &handle) || handle == 0) continue;
      // One record per handle: the first in offset order.
      if (!built.insert(handle).second) continue;

      CP11ObjBase* existing = slot_->FindObject(handle);
      if (existing != nullptr && existing->HasULongValue(CKA_CLASS, objectClass)) {
        (void)existing->Deserialize(isPublic, record.data(), record.size());
        if (existing->GetPath() != nullptr) {
          existing->GetPath()->SetOffset(item.first);
        } else {
          existing->SetPath(new CBuddyPath(item.first, record.size()));
        }
        continue;
      }
      if (existing != nullptr) slot_->EraseObject(handle);

      std::unique_ptr<CP11ObjBase> object =
          NewObjectForRecord(slot_->GetSlotId(), objectClass, record);
      if (!object || object->ApplyDefaultTemplate() != CKR_OK ||
          object->Deserialize(isPublic, record.data(), record.size()) != CKR_OK ||
          object->GetHandle() != handle)
        continue;
      object->SetPath(new CBuddyPath(item.first, record.size()));
      if (slot_->AddObject(object.get())) object.release();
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

  std::vector<CK_OBJECT_HANDLE> seen;
  auto collect = [&seen](const Area& area) {
    for (const auto& item : area.records) {
      CK_ULONG handle = 0;
      if (ReadRecordHandle(item.second.data(), item.second.size(), &handle)) seen.push_back(handle);
    }
  };
  ParseCache(1);
  const bool publicChanged = public_.pending;
  if (publicChanged) {
    public_.pending = false;
    collect(public_);
  }
  bool privateChanged = false;
  // While nobody is logged in, the private objects stay as they are.
  if (slot_->IsUserLoggedIn()) {
    if (!IsFilled(private_.block)) {
      rv = LoadPrivate();
      if (rv != CKR_OK) return rv;
    }
    ParseCache(2);
    privateChanged = private_.pending;
    if (privateChanged) {
      private_.pending = false;
      collect(private_);
    }
  }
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

bool IsContainerRecord(const CBuddyStore::RecordCache& records, uint32_t offset) {
  auto found = records.find(offset);
  uint32_t objectClass = 0;
  return found != records.end() &&
         FindRecordAttribute(found->second.data(), found->second.size(), CKA_CLASS,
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
        step = IsContainerRecord(area.records, LoadUInt16(is)) ? kEntryGainsContainer
                                                                : kEntryGainsMember;
      } else if (had && !has) {
        step = IsContainerRecord(change_->areas[i].records, LoadUInt16(was))
                   ? kEntryLosesContainer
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
