// Single token objects in the store: handles, placing and freeing records,
// storing, rewriting and destroying objects with their key containers, and
// undoing all of it when an operation or its commit fails.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <set>

#include "buddy_store.h"
#include "byte_helpers.h"
#include "cert_object.h"
#include "container_object.h"
#include "crc32.h"
#include "message_logger.h"
#include "rsa_key_objects.h"
#include "store_test_seams.h"
#include "token_base.h"

namespace {

constexpr CK_OBJECT_HANDLE kPublicHandleFirst = 1;
constexpr CK_OBJECT_HANDLE kPublicHandleLast = 0x8000;
constexpr CK_OBJECT_HANDLE kPrivateHandleFirst = 0x8001;
constexpr uint32_t kRecordLengthMax = 0xFFFF;

bool EqualIgnoringCase(const unsigned char* a, const unsigned char* b, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    unsigned char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<unsigned char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<unsigned char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

// The key-pair note (the header file describes it).
constexpr unsigned char kPairNoteSet = 1;
constexpr unsigned char kPairNoteContainer[2] = {2, 4};
constexpr unsigned char kPairNotePrivate[2] = {8, 16};
constexpr unsigned char kPairNoteFlags = 0x1F;
constexpr size_t kPairNoteEntries = 1;
constexpr size_t kPairNoteChecks = 3;

std::atomic<bool> g_pairNoteHidden{false};

// The check of one half: what the note says besides its checks, the half's
// number and the half's record.
uint16_t PairHalfCheck(const unsigned char* note, int half,
                       const std::vector<unsigned char>& record) {
  std::vector<unsigned char> bytes(note, note + kPairNoteChecks);
  bytes.push_back(static_cast<unsigned char>(half));
  bytes.insert(bytes.end(), record.begin(), record.end());
  static const CCRC32 crc;
  return static_cast<uint16_t>(crc.Calculate(bytes.data(), bytes.size()));
}

// Sets a flag for its own lifetime.
class FlagHolder {
 public:
  explicit FlagHolder(bool* flag) : flag_(flag) { *flag_ = true; }
  ~FlagHolder() { *flag_ = false; }
  FlagHolder(const FlagHolder&) = delete;
  FlagHolder& operator=(const FlagHolder&) = delete;

 private:
  bool* flag_;
};

bool BelongsInContainer(CK_ULONG objectClass) {
  return objectClass == CKO_CERTIFICATE || objectClass == CKO_PUBLIC_KEY ||
         objectClass == CKO_PRIVATE_KEY;
}

CK_ULONG ClassOf(const CP11ObjBase& object) {
  const CP11ObjAttr* attribute = object.GetAttribute(CKA_CLASS);
  CK_ULONG value = 0;
  if (attribute == nullptr || !attribute->GetULong(&value)) return ~static_cast<CK_ULONG>(0);
  return value;
}

}  // namespace

void SetPairNoteHiddenForTests(bool hidden) { g_pairNoteHidden = hidden; }

CP11Obj_Container* FindContainerByName(CObjectSlot& slot, const std::string& name) {
  if (name.empty()) return nullptr;
  CP11Obj_Container* result = nullptr;
  // Key containers are token objects only.
  slot.ForEachTokenObject([&](CP11ObjBase& object) {
    if (!object.HasULongValue(CKA_CLASS, CKO_KEY_CONTAINER)) return true;
    const CP11ObjAttr* attribute = object.GetAttribute(CKA_CONTAINER_NAME);
    if (attribute == nullptr || attribute->GetLength() != name.size()) return true;
    if (!EqualIgnoringCase(attribute->GetValue(),
                           reinterpret_cast<const unsigned char*>(name.data()), name.size()))
      return true;
    result = dynamic_cast<CP11Obj_Container*>(&object);
    return result == nullptr;
  });
  return result;
}

// ---------------------------------------------------------------------------
// Handles

// Handles named by records count as taken too, so that a record the slot
// could not turn into an object never shares its handle with a new one.
CK_RV CBuddyStore::AssignHandle(CP11ObjBase* object) {
  if (object == nullptr) return CKR_ARGUMENTS_BAD;
  if (object->GetHandle() != 0) return CKR_OK;
  if (slot_ == nullptr) return CKR_GENERAL_ERROR;
  const bool isPrivate = object->IsPrivate();
  const CK_OBJECT_HANDLE first = isPrivate ? kPrivateHandleFirst : kPublicHandleFirst;
  const CK_OBJECT_HANDLE last = isPrivate ? kTokenHandleMax : kPublicHandleLast;
  std::set<CK_OBJECT_HANDLE> used;
  auto note = [&used, first, last](CK_OBJECT_HANDLE handle) {
    if (handle >= first && handle <= last) used.insert(handle);
  };
  // Session objects have handles far above this range.
  slot_->ForEachTokenObject([&note](CP11ObjBase& existing) {
    note(existing.GetHandle());
    return true;
  });
  for (const Area* area : {&public_, &private_}) {
    for (const auto& item : area->records) {
      CK_ULONG handle = 0;
      if (ReadRecordHandle(item.second.bytes.data(), item.second.bytes.size(), &handle))
        note(handle);
    }
  }
  CK_OBJECT_HANDLE candidate = first;
  if (!used.empty() && *used.rbegin() < last) {
    candidate = *used.rbegin() + 1;
  } else if (!used.empty()) {
    // The range's end is taken: the smallest value left from its start.
    while (candidate <= last && used.count(candidate) != 0) ++candidate;
    if (candidate > last) return CKR_GENERAL_ERROR;
  }
  return object->SetHandle(candidate);
}

// ---------------------------------------------------------------------------
// Pending changes

CK_RV CBuddyStore::BeginChange() {
  if (change_) return CKR_OK;
  CK_RV rv = TakeOverUnfinishedChange();
  if (rv != CKR_OK) return rv;
  // Whatever another process committed meanwhile is the base of the change.
  ParseCache(0);
  ParseCache(1);
  ParseCache(2);
  // A note goes before the change, which may take the entries it names.
  if (PairNotePending() && !pairUnderWay_) {
    rv = SettleKeyPair(SettleAt::kChange);
    if (rv != CKR_OK) return rv;
  }
  std::unique_ptr<PendingChange> change(new PendingChange);
  memset(change->directories, 0, sizeof change->directories);
  if (HeaderBlockUsable())
    memcpy(change->directories, headerBlock_.GetData() + kStoreHeaderSize,
           sizeof change->directories);
  const Area* areas[2] = {&public_, &private_};
  for (int i = 0; i < 2; ++i) {
    AreaSnapshot& copy = change->areas[i];
    copy.allocation = areas[i]->allocation;
    copy.dirty = areas[i]->dirty;
    copy.records = areas[i]->records;
    copy.freeBytes = areas[i]->freeBytes;
    copy.directoryDirty = areas[i]->directoryDirty;
    for (const auto& range : areas[i]->allocation) {
      if (range.second != 0) change->held[i].insert(range);
    }
  }
  change_ = std::move(change);
  SetChangeMark(true);
  return CKR_OK;
}

void CBuddyStore::OnRollback(std::function<void()> undo) {
  if (change_) change_->undo.push_back(std::move(undo));
}

void CBuddyStore::Rollback() {
  if (!change_) return;
  std::unique_ptr<PendingChange> change = std::move(change_);
  const bool headerLocked = headerBlock_.IsOpen() && headerBlock_.Lock() == IPC_OK;
  ShareMemoryLockHolder headerHold(headerLocked ? &headerBlock_ : nullptr);
  if (headerLocked && HeaderBlockUsable())
    memcpy(headerBlock_.GetData() + kStoreHeaderSize, change->directories,
           sizeof change->directories);
  Area* areas[2] = {&public_, &private_};
  for (int i = 0; i < 2; ++i) {
    Area& area = *areas[i];
    AreaSnapshot& copy = change->areas[i];
    area.allocation = std::move(copy.allocation);
    area.dirty = std::move(copy.dirty);
    area.records = std::move(copy.records);
    area.freeBytes = copy.freeBytes;
    // The token may hold part of the undone directory: write it again.
    area.directoryDirty = copy.directoryDirty || change->directoryWriteBegun[i];
    area.pending = true;
    // A record rewritten in its own place gets its old bytes back.
    if (area.block.IsOpen() && area.block.Lock() == IPC_OK) {
      ShareMemoryLockHolder hold(&area.block);
      for (const auto& item : area.records) {
        const CachedRecord& record = item.second;
        if (record.offset + record.bytes.size() <= area.block.GetSize())
          memcpy(area.block.GetData() + record.offset, record.bytes.data(), record.bytes.size());
      }
    }
  }
  for (auto undo = change->undo.rbegin(); undo != change->undo.rend(); ++undo) (*undo)();
  RebuildTokenInfo();
  // Entries, a record in its own place or a header with a key-pair note
  // already written leave the token's files unknown here: the mark stays,
  // and the next sync reads them from the token.
  if (!change->directoryWriteBegun[0] && !change->directoryWriteBegun[1] &&
      !change->inPlaceWriteBegun && !change->headerWriteBegun)
    SetChangeMark(false);
}

// ---------------------------------------------------------------------------
// Records

std::vector<std::pair<uint32_t, uint32_t>> CBuddyStore::UsedRanges(const Area& area) const {
  std::vector<std::pair<uint32_t, uint32_t>> used;
  for (const auto& range : area.allocation) {
    if (range.second != 0) used.push_back(range);
  }
  if (change_) {
    for (const auto& range : change_->held[area.kind - 1]) used.push_back(range);
  }
  std::sort(used.begin(), used.end());
  return used;
}

// First fit in offset order.
bool CBuddyStore::FindGap(const Area& area, uint32_t length, uint32_t limit,
                          uint32_t* offset) const {
  uint64_t cursor = 0;
  for (const auto& range : UsedRanges(area)) {
    if (range.first >= cursor && range.first - cursor >= length) break;
    cursor = std::max<uint64_t>(cursor, static_cast<uint64_t>(range.first) + range.second);
  }
  if (cursor + length > limit) return false;
  *offset = static_cast<uint32_t>(cursor);
  return true;
}

bool CBuddyStore::EntryNames(unsigned kind, unsigned entry, uint32_t offset) const {
  if (entry >= EntryCount(kind) || !HeaderBlockUsable()) return false;
  const unsigned char* at =
      headerBlock_.GetData() + DirectoryOffset(kind) + kStoreEntrySize * entry;
  return LoadUInt16(at) == offset && LoadUInt16(at + 2) != 0;
}

bool CBuddyStore::OtherEntryOverlaps(const Area& area, unsigned entry, uint32_t offset,
                                     uint32_t length) const {
  const unsigned char* directory = headerBlock_.GetData() + DirectoryOffset(area.kind);
  for (unsigned i = 0; i < EntryCount(area.kind); ++i) {
    const uint64_t start = LoadUInt16(directory + kStoreEntrySize * i);
    const uint64_t size = LoadUInt16(directory + kStoreEntrySize * i + 2);
    if (i != entry && size != 0 && start < static_cast<uint64_t>(offset) + length &&
        offset < start + size)
      return true;
  }
  return false;
}

bool CBuddyStore::PathOf(const CP11ObjBase& object, unsigned* entry, uint32_t* offset) {
  const CBuddyPath* path = object.GetPath();
  if (path == nullptr || path->GetEntry() < 0) return false;
  *entry = static_cast<unsigned>(path->GetEntry());
  *offset = static_cast<uint32_t>(path->GetOffset());
  return true;
}

int CBuddyStore::FindFreeEntry(unsigned kind) const {
  const unsigned char* directory = headerBlock_.GetData() + DirectoryOffset(kind);
  for (unsigned i = 0; i < EntryCount(kind); ++i) {
    if (LoadUInt32(directory + kStoreEntrySize * i) == 0) return static_cast<int>(i);
  }
  return -1;
}

bool CBuddyStore::RecordBelongsTo(const Area& area, unsigned entry, uint32_t offset,
                                  CK_OBJECT_HANDLE handle) const {
  auto found = area.records.find(entry);
  CK_ULONG stored = 0;
  return found != area.records.end() && found->second.offset == offset &&
         ReadRecordHandle(found->second.bytes.data(), found->second.bytes.size(), &stored) &&
         stored == (handle & 0xFFFF);
}

bool CBuddyStore::HandleOutlivesEntry(const Area& area, unsigned entry,
                                      CK_OBJECT_HANDLE handle) const {
  for (const auto& item : area.records) {
    CK_ULONG stored = 0;
    if (item.first == entry ||
        !ReadRecordHandle(item.second.bytes.data(), item.second.bytes.size(), &stored) ||
        stored != handle)
      continue;
    if (ObjectFromRecord(area, item.second)) return true;
  }
  return false;
}

// A block nobody filled yet stays unfilled: its first loader reads it.
void CBuddyStore::BumpAndRemember(Area& area) {
  if (IsFilled(area.block)) area.remembered = area.block.BumpCounter();
}

void CBuddyStore::BumpHeaderAndRemember() { headerRemembered_ = headerBlock_.BumpCounter(); }

void CBuddyStore::NoteRecordWritten(Area& area, uint32_t offset, uint32_t length) {
  auto dirty = area.dirty.find(offset);
  if (dirty == area.dirty.end()) {
    area.dirty.emplace(offset, length);
  } else if (dirty->second < length) {
    dirty->second = length;
  }
  area.directoryDirty = true;
  BumpAndRemember(area);
  BumpHeaderAndRemember();
  RebuildTokenInfo();
}

CK_RV CBuddyStore::AllocateRecord(bool publicArea, const unsigned char* record, CK_ULONG length,
                                  uint32_t* offset, unsigned* entryIndex) {
  if (record == nullptr || offset == nullptr || length == 0) return CKR_ARGUMENTS_BAD;
  Area& area = AreaOf(publicArea);
  if (length > kRecordLengthMax || area.freeBytes < length) return CKR_DEVICE_MEMORY;
  // An area whose load failed is not changed: its directory is not known.
  if (!HeaderBlockUsable() || !IsFilled(headerBlock_) || !IsFilled(area.block))
    return CKR_DEVICE_ERROR;
  CK_RV rv = BeginChange();
  if (rv != CKR_OK) return rv;
  if (area.block.Lock() != IPC_OK) return CKR_CANT_LOCK;
  ShareMemoryLockHolder areaHold(&area.block);
  if (headerBlock_.Lock() != IPC_OK) return CKR_CANT_LOCK;
  ShareMemoryLockHolder headerHold(&headerBlock_);
  if (area.freeBytes < length) return CKR_DEVICE_MEMORY;

  const uint32_t limit = AreaLimit(area, headerBlock_.GetData());
  uint32_t at = 0;
  if (!FindGap(area, static_cast<uint32_t>(length), limit, &at)) return CKR_DEVICE_MEMORY;
  const int entry = FindFreeEntry(area.kind);
  if (entry < 0) return CKR_DEVICE_MEMORY;

  unsigned char* slotEntry =
      headerBlock_.GetData() + DirectoryOffset(area.kind) + kStoreEntrySize * entry;
  StoreUInt16(slotEntry, static_cast<uint16_t>(at));
  StoreUInt16(slotEntry + 2, static_cast<uint16_t>(length));
  memcpy(area.block.GetData() + at, record, length);
  area.records[static_cast<unsigned>(entry)] =
      CachedRecord{at, std::vector<unsigned char>(record, record + length)};
  ClaimRanges(area, headerBlock_.GetData());
  NoteRecordWritten(area, at, static_cast<uint32_t>(length));
  *offset = at;
  if (entryIndex != nullptr) *entryIndex = static_cast<unsigned>(entry);
  return CKR_OK;
}

CK_RV CBuddyStore::DeleteRecord(bool publicArea, unsigned entry, uint32_t offset) {
  Area& area = AreaOf(publicArea);
  if (!HeaderBlockUsable()) return CKR_CANT_LOCK;
  if (!EntryNames(area.kind, entry, offset)) return CKR_OBJECT_HANDLE_INVALID;
  CK_RV rv = BeginChange();
  if (rv != CKR_OK) return rv;
  if (headerBlock_.Lock() != IPC_OK) return CKR_CANT_LOCK;
  ShareMemoryLockHolder hold(&headerBlock_);
  if (!EntryNames(area.kind, entry, offset)) return CKR_OBJECT_HANDLE_INVALID;
  unsigned char* slotEntry =
      headerBlock_.GetData() + DirectoryOffset(area.kind) + kStoreEntrySize * entry;
  if (change_) change_->inPlace.erase(offset);
  StoreUInt32(slotEntry, 0);
  BumpHeaderAndRemember();
  BumpAndRemember(area);
  area.records.erase(entry);
  area.directoryDirty = true;
  // Bytes another entry names stay taken.
  ClaimRanges(area, headerBlock_.GetData());
  RebuildTokenInfo();
  return CKR_OK;
}

CK_RV CBuddyStore::RewriteRecord(bool publicArea, unsigned entry, uint32_t oldOffset,
                                 const unsigned char* record, CK_ULONG length,
                                 uint32_t* newOffset) {
  if (record == nullptr || newOffset == nullptr || length == 0) return CKR_ARGUMENTS_BAD;
  if (length > kRecordLengthMax) return CKR_DEVICE_MEMORY;
  Area& area = AreaOf(publicArea);
  if (!HeaderBlockUsable() || !IsFilled(headerBlock_) || !IsFilled(area.block))
    return CKR_DEVICE_ERROR;
  CK_RV rv = BeginChange();
  if (rv != CKR_OK) return rv;
  if (area.block.Lock() != IPC_OK) return CKR_CANT_LOCK;
  ShareMemoryLockHolder areaHold(&area.block);
  if (headerBlock_.Lock() != IPC_OK) return CKR_CANT_LOCK;
  ShareMemoryLockHolder headerHold(&headerBlock_);
  if (!EntryNames(area.kind, entry, oldOffset)) return CKR_OBJECT_HANDLE_INVALID;
  unsigned char* slotEntry =
      headerBlock_.GetData() + DirectoryOffset(area.kind) + kStoreEntrySize * entry;
  const uint32_t oldLength = LoadUInt16(slotEntry + 2);
  if (area.freeBytes + oldLength < length) return CKR_DEVICE_MEMORY;

  const uint32_t limit = AreaLimit(area, headerBlock_.GetData());
  uint32_t at = 0;
  const bool moves = FindGap(area, static_cast<uint32_t>(length), limit, &at);
  if (!moves) {
    // No space the token leaves alone: the record's own place, only where
    // the token takes the new bytes in one command. Written in pieces, a
    // record cut short would be neither the old one nor the new one, and
    // its directory entry would keep naming it: object and room lost.
    if (!InPlaceRewriteIsWhole(area, entry, oldOffset, oldLength, length))
      return CKR_DEVICE_MEMORY;
    at = oldOffset;
  }

  memcpy(area.block.GetData() + at, record, length);
  StoreUInt16(slotEntry, static_cast<uint16_t>(at));
  StoreUInt16(slotEntry + 2, static_cast<uint16_t>(length));
  area.records[entry] = CachedRecord{at, std::vector<unsigned char>(record, record + length)};
  ClaimRanges(area, headerBlock_.GetData());
  if (moves) {
    // Bytes once rewritten in the old place are no longer the token's to take.
    change_->inPlace.erase(oldOffset);
    NoteRecordWritten(area, at, static_cast<uint32_t>(length));
  } else {
    change_->inPlace[at] = static_cast<uint32_t>(length);
    area.directoryDirty = true;
    BumpAndRemember(area);
    BumpHeaderAndRemember();
    RebuildTokenInfo();
  }
  *newOffset = at;
  return CKR_OK;
}

bool CBuddyStore::InPlaceRewriteIsWhole(const Area& area, unsigned entry, uint32_t offset,
                                        uint32_t oldLength, CK_ULONG length) const {
  if (area.kind != 1 || length != oldLength || token_ == nullptr ||
      length > token_->GetWholeWriteSize() || !change_)
    return false;
  // Bytes another entry names are not this record's to change.
  if (OtherEntryOverlaps(area, entry, offset, oldLength)) return false;
  // The record's write must find its place among the entry writes.
  if (change_->areas[0].directoryDirty || change_->areas[1].directoryDirty) return false;
  // Nor may a pending record write cover it.
  for (const auto& range : area.dirty) {
    if (range.first < offset + length && offset < static_cast<uint64_t>(range.first) + range.second)
      return false;
  }
  return true;
}

CK_RV CBuddyStore::SerializeForStore(CP11ObjBase* object, const unsigned char** record,
                                     CK_ULONG* length) {
  if (token_ == nullptr) return CKR_TOKEN_NOT_PRESENT;
  if (object == nullptr) return CKR_ARGUMENTS_BAD;
  // A record without its handle could never be found again.
  if (object->GetHandle() == 0 || !object->Serialize(record, length, 0)) return CKR_GENERAL_ERROR;
  return CKR_OK;
}

CK_RV CBuddyStore::WriteNewRecord(CP11ObjBase* object) {
  const unsigned char* record = nullptr;
  CK_ULONG length = 0;
  CK_RV rv = SerializeForStore(object, &record, &length);
  if (rv != CKR_OK) return rv;
  uint32_t offset = 0;
  unsigned entry = 0;
  rv = AllocateRecord(!object->IsPrivate(), record, length, &offset, &entry);
  if (rv != CKR_OK) return rv;
  const CK_OBJECT_HANDLE handle = object->GetHandle();
  OnRollback([this, handle] {
    CP11ObjBase* placed = slot_ != nullptr ? slot_->FindObject(handle) : nullptr;
    if (placed != nullptr) placed->SetPath(nullptr);
  });
  object->SetPath(new CBuddyPath(offset, length, static_cast<int>(entry)));
  return CKR_OK;
}

CK_RV CBuddyStore::ClearAllRecords() {
  for (Area* area : {&public_, &private_}) {
    area->records.clear();
    area->allocation.clear();
    area->readRanges.clear();
    area->dirty.clear();
  }
  change_.reset();
  if (slot_ != nullptr) slot_->Logout();
  return CKR_OK;
}

// ---------------------------------------------------------------------------
// Objects

CK_RV CBuddyStore::UpdateObject(CP11ObjBase* object) {
  if (object == nullptr) return CKR_ARGUMENTS_BAD;
  const bool publicArea = !object->IsPrivate();
  // The caller changed the object before: when its record stays as it was,
  // the next sync gives it its stored values back.
  auto refuse = [this, publicArea](CK_RV rv) {
    AreaOf(publicArea).pending = true;
    return rv;
  };
  const unsigned char* record = nullptr;
  CK_ULONG length = 0;
  CK_RV rv = SerializeForStore(object, &record, &length);
  if (rv != CKR_OK) return refuse(rv);
  CBuddyPath* path = object->GetPath();
  unsigned entry = 0;
  uint32_t oldOffset = 0;
  if (!PathOf(*object, &entry, &oldOffset)) return refuse(CKR_GENERAL_ERROR);
  // Never free another object's record through a stale location.
  // A change begun here is undone here; one the caller began is the
  // caller's to undo.
  const bool ownChange = !change_;
  rv = BeginChange();
  if (rv != CKR_OK) return refuse(rv);
  if (!RecordBelongsTo(AreaOf(publicArea), entry, oldOffset, object->GetHandle())) {
    if (ownChange) Rollback();
    return refuse(CKR_OBJECT_HANDLE_INVALID);
  }
  uint32_t newOffset = 0;
  rv = RewriteRecord(publicArea, entry, oldOffset, record, length, &newOffset);
  if (rv != CKR_OK) {
    if (ownChange) Rollback();
    return refuse(rv);
  }
  const CK_OBJECT_HANDLE handle = object->GetHandle();
  OnRollback([this, handle, oldOffset] {
    CP11ObjBase* moved = slot_ != nullptr ? slot_->FindObject(handle) : nullptr;
    if (moved != nullptr && moved->GetPath() != nullptr) moved->GetPath()->SetOffset(oldOffset);
  });
  path->SetOffset(newOffset);
  return CKR_OK;
}

CK_RV CBuddyStore::EnsureContainerName(CP11ObjBase* object) {
  if (object == nullptr) return CKR_ARGUMENTS_BAD;
  if (auto* key = dynamic_cast<CP11Obj_RSAPrvKey*>(object)) return key->DeriveContainerName(0);
  if (auto* key = dynamic_cast<CP11Obj_RSAPubKey*>(object)) return key->DeriveContainerName(0);
  if (auto* cert = dynamic_cast<CP11Obj_Cert*>(object)) return cert->DeriveContainerName(0);
  return CKR_OK;
}

// The object's own record goes in first and its key container follows; a
// failure anywhere undoes both, in the caches and in the slot's objects.
CK_RV CBuddyStore::PlaceObject(CP11ObjBase* object, CK_ULONG* objectClass) {
  if (object == nullptr) return CKR_ARGUMENTS_BAD;
  if (token_ == nullptr || slot_ == nullptr) return CKR_TOKEN_NOT_PRESENT;
  CK_RV rv = EnsureContainerName(object);
  if (rv != CKR_OK) return rv;
  *objectClass = ClassOf(*object);
  const bool inContainer = BelongsInContainer(*objectClass);
  std::string name;
  int position = 0;
  if (inContainer) {
    const CP11ObjAttr* nameAttr = object->GetAttribute(CKA_CONTAINER_NAME);
    if (nameAttr == nullptr || nameAttr->GetLength() == 0) return CKR_TEMPLATE_INCONSISTENT;
    name.assign(reinterpret_cast<const char*>(nameAttr->GetValue()), nameAttr->GetLength());
    if (*objectClass == CKO_CERTIFICATE) {
      auto* cert = dynamic_cast<CP11Obj_Cert*>(object);
      position = cert != nullptr ? cert->GetContainerIndex() : 0;
      if (position == 0) position = 3;
    } else {
      auto* key = dynamic_cast<CP11AsymKeyObj*>(object);
      position = key != nullptr ? key->GetContainerIndex() : 0;
      if (position == 0) position = *objectClass == CKO_PRIVATE_KEY ? 2 : 1;
    }
  }

  const CK_OBJECT_HANDLE handle = object->GetHandle();
  rv = BeginChange();
  if (rv == CKR_OK) rv = WriteNewRecord(object);
  if (rv != CKR_OK) {
    Rollback();
    Post(kSlotEventStoreWriteFailed, *objectClass);
    return rv;
  }
  if (inContainer) {
    CP11Obj_Container* container = FindContainerByName(*slot_, name);
    if (container != nullptr) {
      const CK_OBJECT_HANDLE containerHandle = container->GetHandle();
      const CK_OBJECT_HANDLE previous = container->GetHandleAt(position);
      rv = container->SetHandleAt(position, handle);
      if (rv == CKR_OK) {
        OnRollback([this, containerHandle, position, previous] {
          auto* held = dynamic_cast<CP11Obj_Container*>(slot_->FindObject(containerHandle));
          if (held != nullptr) held->SetHandleAt(position, previous);
        });
        rv = UpdateObject(container);
      }
    } else {
      std::unique_ptr<CP11Obj_Container> created(new (std::nothrow)
                                                     CP11Obj_Container(slot_->GetSlotId()));
      rv = created ? created->ApplyDefaultTemplate() : CKR_HOST_MEMORY;
      unsigned char table[kContainerTableSize] = {};
      StoreUInt32(table + 4 * (position - 1), static_cast<uint32_t>(handle));
      if (rv == CKR_OK) rv = created->SetAttribute(CKA_VALUE, table, sizeof table);
      if (rv == CKR_OK) rv = created->SetAttribute(CKA_CONTAINER_NAME, name.data(), name.size());
      if (rv == CKR_OK && !slot_->AddObject(created.get())) rv = CKR_GENERAL_ERROR;
      if (rv == CKR_OK) {
        CP11Obj_Container* added = created.release();
        const CK_OBJECT_HANDLE containerHandle = added->GetHandle();
        OnRollback([this, containerHandle] { slot_->EraseObject(containerHandle); });
        rv = WriteNewRecord(added);
      }
    }
    if (rv != CKR_OK) {
      Rollback();
      return rv;
    }
  }
  return CKR_OK;
}

CK_RV CBuddyStore::StoreObject(CP11ObjBase* object) {
  CK_ULONG objectClass = 0;
  CK_RV rv = PlaceObject(object, &objectClass);
  if (rv != CKR_OK) return rv;
  Post(kSlotEventStoreWriteBegun, objectClass);
  rv = Commit();
  Post(rv == CKR_OK ? kSlotEventStoreWriteDone : kSlotEventStoreWriteFailed, objectClass);
  if (rv != CKR_OK) return rv;
  Post(kSlotEventObjectStored, object->GetHandle());
  return CKR_OK;
}

CK_RV CBuddyStore::StoreGeneratedKey(CP11ObjBase* object) { return StoreObject(object); }

// Both halves in one commit, under a note in the header that the next
// logged-in reading or change settles should the commit be cut off (see
// the header file): a pair is on the token whole or not at all. A pair
// with a half that is no token object is one object stored.
CK_RV CBuddyStore::StoreKeyPair(CP11ObjBase* first, CP11ObjBase* second) {
  const bool firstStored = first != nullptr && first->IsTokenObject();
  const bool secondStored = second != nullptr && second->IsTokenObject();
  if (!firstStored || !secondStored) {
    if (firstStored) return StoreObject(first);
    return secondStored ? StoreObject(second) : CKR_OK;
  }
  if (token_ == nullptr || slot_ == nullptr) return CKR_TOKEN_NOT_PRESENT;
  CK_RV rv = SettleKeyPair(SettleAt::kNewPair);
  if (rv != CKR_OK) return rv;
  // Directories the token may hold otherwise than this process knows go
  // first: the pair's entries are then written one by one, in order.
  if (headerDirty_ || public_.directoryDirty || private_.directoryDirty) {
    rv = Commit();
    if (rv != CKR_OK) return rv;
  }

  const FlagHolder underWay(&pairUnderWay_);
  CP11ObjBase* const halves[2] = {first, second};
  CK_ULONG classes[2] = {0, 0};
  for (int i = 0; i < 2; ++i) {
    rv = PlaceObject(halves[i], &classes[i]);
    if (rv != CKR_OK) {
      // Whatever of the first half is pending goes too: the second may be
      // refused before it touched the change.
      Rollback();
      return rv;
    }
  }
  unsigned char note[kStorePairNoteSize] = {kPairNoteSet};
  const std::vector<unsigned char>* records[2] = {nullptr, nullptr};
  for (int i = 0; i < 2; ++i) {
    const bool isPrivate = halves[i]->IsPrivate();
    unsigned entry = 0;
    uint32_t offset = 0;
    const Area& area = AreaOf(!isPrivate);
    auto record = PathOf(*halves[i], &entry, &offset) ? area.records.find(entry) : area.records.end();
    if (record == area.records.end() || record->second.offset != offset ||
        !EntryNames(area.kind, entry, offset)) {
      Rollback();
      return CKR_GENERAL_ERROR;
    }
    records[i] = &record->second.bytes;
    if (BelongsInContainer(classes[i])) note[0] |= kPairNoteContainer[i];
    if (isPrivate) note[0] |= kPairNotePrivate[i];
    note[kPairNoteEntries + i] = static_cast<unsigned char>(entry);
  }
  for (int i = 0; i < 2; ++i)
    StoreUInt16(note + kPairNoteChecks + 2 * i, PairHalfCheck(note, i, *records[i]));
  rv = WritePairNote(note);
  if (rv != CKR_OK) {
    Rollback();
    return rv;
  }

  for (CK_ULONG objectClass : classes) Post(kSlotEventStoreWriteBegun, objectClass);
  rv = Commit();
  for (CK_ULONG objectClass : classes)
    Post(rv == CKR_OK ? kSlotEventStoreWriteDone : kSlotEventStoreWriteFailed, objectClass);
  if (rv != CKR_OK) return rv;
  // The pair is whole on the token. A note that cannot be taken away now
  // is settled as whole later.
  (void)ClearPairNote();
  for (CP11ObjBase* half : halves) Post(kSlotEventObjectStored, half->GetHandle());
  return CKR_OK;
}

CK_RV CBuddyStore::WritePairNote(const unsigned char* note) {
  if (headerBlock_.Lock() != IPC_OK) return CKR_CANT_LOCK;
  ShareMemoryLockHolder hold(&headerBlock_);
  std::vector<unsigned char> before(header_ + kStoreHeaderPairNote,
                                    header_ + kStoreHeaderPairNote + kStorePairNoteSize);
  const bool wasDirty = headerDirty_;
  memcpy(header_ + kStoreHeaderPairNote, note, kStorePairNoteSize);
  memcpy(headerBlock_.GetData() + kStoreHeaderPairNote, note, kStorePairNoteSize);
  headerDirty_ = true;
  BumpHeaderAndRemember();
  // Rollback holds the header block's lock while it runs this.
  OnRollback([this, before, wasDirty] {
    memcpy(header_ + kStoreHeaderPairNote, before.data(), kStorePairNoteSize);
    memcpy(headerBlock_.GetData() + kStoreHeaderPairNote, before.data(), kStorePairNoteSize);
    headerDirty_ = wasDirty;
  });
  return CKR_OK;
}

bool CBuddyStore::PairNotePending() const {
  if (g_pairNoteHidden) return false;
  for (size_t i = 0; i < kStorePairNoteSize; ++i) {
    if (header_[kStoreHeaderPairNote + i] != 0) return true;
  }
  return false;
}

// Only what the token's directories and loaded records show counts: the
// note is input like the rest of the header.
bool CBuddyStore::JudgePairNote(PairHalf halves[2]) {
  const unsigned char* note = header_ + kStoreHeaderPairNote;
  if ((note[0] & kPairNoteSet) == 0 || (note[0] & ~kPairNoteFlags) != 0) return false;
  for (int i = 0; i < 2; ++i) {
    PairHalf& half = halves[i];
    half.isPrivate = (note[0] & kPairNotePrivate[i]) != 0;
    half.inContainer = (note[0] & kPairNoteContainer[i]) != 0;
    half.entry = note[kPairNoteEntries + i];
    if (half.entry >= EntryCount(half.isPrivate ? 2 : 1)) return false;
  }
  if (halves[0].isPrivate == halves[1].isPrivate && halves[0].entry == halves[1].entry)
    return false;
  ParseCache(1);
  ParseCache(2);
  for (int i = 0; i < 2; ++i) {
    PairHalf& half = halves[i];
    const unsigned kind = half.isPrivate ? 2 : 1;
    const unsigned char* entry =
        headerBlock_.GetData() + DirectoryOffset(kind) + kStoreEntrySize * half.entry;
    half.offset = LoadUInt16(entry);
    const uint32_t length = LoadUInt16(entry + 2);
    const Area& area = AreaOfKind(kind);
    if (length == 0) {
      half.state = HalfState::kAbsent;
      continue;
    }
    if (!IsFilled(area.block)) {
      half.state = HalfState::kUnread;
      continue;
    }
    // A record that is not the one the entry names whole was not written
    // by the pair; an entry the loader passed over names none.
    auto record = area.records.find(half.entry);
    CK_ULONG handle = 0;
    half.state = HalfState::kForeign;
    if (record == area.records.end() || record->second.offset != half.offset ||
        record->second.bytes.size() != length ||
        LoadUInt16(note + kPairNoteChecks + 2 * i) != PairHalfCheck(note, i, record->second.bytes) ||
        !ReadRecordHandle(record->second.bytes.data(), record->second.bytes.size(), &handle))
      continue;
    half.handle = handle;
    half.state = HalfState::kOurs;
  }
  return true;
}

CK_RV CBuddyStore::SettleKeyPair(SettleAt at) {
  if (!PairNotePending() || pairUnderWay_ || change_ || slot_ == nullptr || token_ == nullptr ||
      !HeaderBlockUsable())
    return CKR_OK;
  // A reading by a caller who is not logged in leaves the token as it is.
  if (at == SettleAt::kReading && !slot_->IsUserLoggedIn()) return CKR_OK;
  PairHalf halves[2];
  const bool ours = JudgePairNote(halves);
  bool unread = false, found = false;
  for (const PairHalf& half : halves) {
    unread = unread || half.state == HalfState::kUnread;
    found = found || half.state == HalfState::kOurs;
  }
  if (at == SettleAt::kReading && (!ours || unread || !found)) return CKR_OK;
  // A private half nobody can read yet waits for a login; only a new pair,
  // whose note would take its place, waits for it.
  if (ours && unread) return at == SettleAt::kNewPair ? CKR_USER_NOT_LOGGED_IN : CKR_OK;

  const FlagHolder underWay(&pairUnderWay_);
  bool whole = ours;
  for (const PairHalf& half : halves) {
    whole = whole && half.state == HalfState::kOurs &&
            (!half.inContainer || FindContainerOfObject(*slot_, half.handle) != nullptr);
  }
  if (ours && found && !whole) {
    // Key containers are written after both halves: one that names a half
    // is only ever found beside both.
    CK_RV rv = BeginChange();
    std::vector<CK_OBJECT_HANDLE> gone;
    for (const PairHalf& half : halves) {
      if (rv != CKR_OK || half.state != HalfState::kOurs) continue;
      Area& area = AreaOf(!half.isPrivate);
      // Another record of the area with the handle takes the object's place
      // at the next synchronisation.
      if (HandleOutlivesEntry(area, half.entry, half.handle)) area.pending = true;
      rv = DeleteRecord(!half.isPrivate, half.entry, half.offset);
      // Only the object the half's own entry made goes with it.
      const CP11ObjBase* shown = slot_->FindObject(half.handle);
      unsigned shownEntry = 0;
      uint32_t shownOffset = 0;
      if (shown != nullptr && shown->IsPrivate() == half.isPrivate &&
          PathOf(*shown, &shownEntry, &shownOffset) && shownEntry == half.entry)
        gone.push_back(half.handle);
    }
    for (const PairHalf& half : halves) {
      CK_OBJECT_HANDLE emptied = 0;
      if (rv == CKR_OK && half.state == HalfState::kOurs)
        rv = ReleaseContainerPlace(half.handle, &emptied);
      if (emptied != 0) gone.push_back(emptied);
    }
    if (rv != CKR_OK) {
      Rollback();
      return rv;
    }
    rv = Commit();
    if (rv != CKR_OK) return rv;
    if (at == SettleAt::kReading) {
      for (CK_OBJECT_HANDLE handle : gone) slot_->EraseObject(handle);
    } else {
      // The caller may hold any object of the slot: what went leaves it at
      // the next synchronisation.
      public_.pending = private_.pending = true;
    }
  }
  return ClearPairNote();
}

CK_RV CBuddyStore::ClearPairNote() {
  return ChangeHeader([](unsigned char* header) {
    memset(header + kStoreHeaderPairNote, 0, kStorePairNoteSize);
  });
}

CK_RV CBuddyStore::StorePlainObject(CP11ObjBase* object) {
  CK_RV rv = BeginChange();
  if (rv == CKR_OK) rv = WriteNewRecord(object);
  if (rv != CKR_OK) {
    Rollback();
    return rv;
  }
  rv = Commit();
  if (rv != CKR_OK) return rv;
  Post(kSlotEventObjectStored, object->GetHandle());
  return CKR_OK;
}

// The object's record and its place in its key container go together; a
// container left empty goes too. Nothing is dropped from the slot before
// the commit succeeded.
CK_RV CBuddyStore::DestroyObject(CP11ObjBase* object) {
  if (object == nullptr) return CKR_ARGUMENTS_BAD;
  if (token_ == nullptr || slot_ == nullptr) return CKR_TOKEN_NOT_PRESENT;
  const CK_OBJECT_HANDLE handle = object->GetHandle();
  if (slot_->FindObject(handle) == nullptr) return CKR_OBJECT_HANDLE_INVALID;
  unsigned entry = 0;
  uint32_t offset = 0;
  if (!PathOf(*object, &entry, &offset)) return CKR_GENERAL_ERROR;
  const bool publicArea = !object->IsPrivate();
  CK_RV rv = BeginChange();
  if (rv != CKR_OK) return rv;
  if (!RecordBelongsTo(AreaOf(publicArea), entry, offset, handle)) {
    Rollback();
    return CKR_OBJECT_HANDLE_INVALID;
  }
  rv = RefuseLastingDestroy(AreaOf(publicArea), entry, handle);
  if (rv == CKR_OK) rv = DeleteRecord(publicArea, entry, offset);
  if (rv != CKR_OK) {
    Rollback();
    return rv;
  }
  CK_OBJECT_HANDLE emptiedContainer = 0;
  rv = ReleaseContainerPlace(handle, &emptiedContainer);
  if (rv != CKR_OK) {
    Rollback();
    return rv;
  }
  rv = Commit();
  if (rv != CKR_OK) return rv;
  if (emptiedContainer != 0) slot_->EraseObject(emptiedContainer);
  return CKR_OK;
}

// A destroy answered CKR_OK is final for every process: it is refused
// while another record of the area would show under the handle once this
// one is gone (an entry named twice, an older copy of the record).
CK_RV CBuddyStore::RefuseLastingDestroy(const Area& area, unsigned entry,
                                        CK_OBJECT_HANDLE handle) const {
  if (!HandleOutlivesEntry(area, entry, handle)) return CKR_OK;
  MessageLogger::GetInstance().Warn(
      "slot %lu: handle 0x%lX is not destroyed: another %s record carries it and would show "
      "in its place",
      static_cast<unsigned long>(slot_ != nullptr ? slot_->GetSlotId() : 0),
      static_cast<unsigned long>(handle), area.kind == 1 ? "public" : "private");
  return CKR_DEVICE_ERROR;
}

CK_RV CBuddyStore::ReleaseContainerPlace(CK_OBJECT_HANDLE handle, CK_OBJECT_HANDLE* emptied) {
  *emptied = 0;
  CP11Obj_Container* container = FindContainerOfObject(*slot_, handle);
  if (container == nullptr) return CKR_OK;
  const CK_OBJECT_HANDLE containerHandle = container->GetHandle();
  const int position = container->FindHandle(handle);
  CK_RV rv = container->SetHandleAt(position, 0);
  if (rv != CKR_OK) return rv;
  OnRollback([this, containerHandle, position, handle] {
    auto* held = dynamic_cast<CP11Obj_Container*>(slot_->FindObject(containerHandle));
    if (held != nullptr) held->SetHandleAt(position, handle);
  });
  unsigned entry = 0;
  uint32_t offset = 0;
  if (!PathOf(*container, &entry, &offset)) return CKR_GENERAL_ERROR;
  // A container that another record would bring back stays, empty.
  if (container->IsNonEmpty() || HandleOutlivesEntry(public_, entry, containerHandle))
    return UpdateObject(container);
  rv = DeleteRecord(true, entry, offset);
  if (rv == CKR_OK) *emptied = containerHandle;
  return rv;
}

CK_RV CBuddyStore::DestroyContainer(const std::string& name) {
  if (token_ == nullptr || slot_ == nullptr) return CKR_TOKEN_NOT_PRESENT;
  CP11Obj_Container* container = FindContainerByName(*slot_, name);
  if (container == nullptr) return CKR_OK;
  const CK_OBJECT_HANDLE containerHandle = container->GetHandle();
  if (slot_->FindObject(containerHandle) == nullptr) return CKR_OBJECT_HANDLE_INVALID;
  CK_RV rv = BeginChange();
  if (rv != CKR_OK) return rv;
  std::vector<CK_OBJECT_HANDLE> members;
  for (int position = 1; position <= kContainerPositions && rv == CKR_OK; ++position) {
    const CK_OBJECT_HANDLE member = container->GetHandleAt(position);
    CP11ObjBase* object = member != 0 ? slot_->FindObject(member) : nullptr;
    if (object == nullptr || std::count(members.begin(), members.end(), member) != 0) continue;
    unsigned entry = 0;
    uint32_t offset = 0;
    if (!object->IsTokenObject() || !PathOf(*object, &entry, &offset)) {
      rv = CKR_GENERAL_ERROR;
      break;
    }
    rv = RefuseLastingDestroy(AreaOf(!object->IsPrivate()), entry, member);
    if (rv == CKR_OK) rv = DeleteRecord(!object->IsPrivate(), entry, offset);
    members.push_back(member);
  }
  unsigned entry = 0;
  uint32_t offset = 0;
  if (rv == CKR_OK && !PathOf(*container, &entry, &offset)) rv = CKR_GENERAL_ERROR;
  if (rv == CKR_OK) rv = RefuseLastingDestroy(public_, entry, containerHandle);
  if (rv == CKR_OK) rv = DeleteRecord(true, entry, offset);
  if (rv != CKR_OK) {
    Rollback();
    return rv;
  }
  rv = Commit();
  if (rv != CKR_OK) return rv;
  for (CK_OBJECT_HANDLE member : members) {
    slot_->EraseObject(member);
    Post(kSlotEventObjectDestroyed, member);
  }
  slot_->EraseObject(containerHandle);
  Post(kSlotEventObjectDestroyed, containerHandle);
  return CKR_OK;
}
