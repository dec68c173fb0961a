// The object store over the token's three files, mirrored in three blocks
// of the shared segment per slot so that every process sees the same
// objects.
//
// File 0xA001 (the header file), little-endian numbers:
//     0  4  magic "VOFS"            74  4  token flags
//     4  1  version major           78  4  max PIN length
//     5  1  version minor           82  4  min PIN length
//     6  4  device id               86  4  public area size (file 0xA002)
//    10 32  label, blank padded     90  4  private area size (file 0xA003)
//    42 16  model, blank padded     94  1  public directory entries (60)
//    58 16  serial, hex text        95  1  private directory entries (30)
//    96  1  key capacity            97  1  reserved
//    98  4  login time-out, ms     102  2  hardware version
//   104  2  firmware version       106  1  reserved
//   107  7  key-pair note, zero but while a pair is being stored
//   114 240 public directory: 60 entries of u16 offset, u16 length
//   354 120 private directory: 30 entries
// Each used entry names one ObjectRecord in its area file; (0, 0) is free.
//
// The key-pair note: byte 0 flags (1 set; 2 and 4: the first and the
// second half belong in a key container; 8 and 16: the first and the
// second half are private; no other bit), byte 1 and byte 2 the directory
// entries of the first and the second half, then a u16 check of each half:
// the low 16 bits of the CRC-32 over bytes 0 to 2, the half's number (0,
// 1) and the half's record. A pair goes to the token in one commit: its
// records, then the header with the note, then the directory entries, the
// containers' last. A token whose header carries a note was cut off in
// between. The entries are written one by one, so each half is proved on
// its own: a half is the pair's only while the record its entry names
// matches its check. Other software keeps these bytes as it finds them and
// may have stored its own objects at the note's entries since: those never
// match, and a note that names nothing of the pair's, or is not one this
// store writes, frees nothing.
//
// Settling keeps the pair when both halves and their containers are there
// and frees whatever of it is there otherwise, then takes the note away.
// Readings write nothing unless the user is logged in, every half can be
// judged (a private record is read only with the private area loaded) and
// one is the pair's. The next change of the store settles what it can
// judge and takes any other note away, except one whose private half it
// cannot read: that one stays for a login (and holds back only a new pair,
// whose own note would take its place).
//
// Every change goes first into the shared blocks and reaches the token in
// Commit. Changes since the last commit are undone together when an
// operation or its commit fails, so the shared directories never name
// bytes that were not written to the token. A process that dies before its
// commit leaves a mark across processes; the next one to change or read
// the store reads the header file from the token again.
#ifndef VO_OBJECTS_BUDDY_STORE_H
#define VO_OBJECTS_BUDDY_STORE_H

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "cache_owner.h"
#include "process_value.h"
#include "share_memory.h"
#include "store_base.h"

constexpr size_t kStoreHeaderSize = 114;
constexpr size_t kStoreHeaderFileSize = 474;
constexpr size_t kStoreEntrySize = 4;
constexpr size_t kStorePublicDirectory = 114;
constexpr size_t kStorePrivateDirectory = 354;
constexpr unsigned kStorePublicEntries = 60;
constexpr unsigned kStorePrivateEntries = 30;

// Header fields.
constexpr size_t kStoreHeaderMagic = 0;
constexpr size_t kStoreHeaderVersion = 4;
constexpr size_t kStoreHeaderDeviceId = 6;
constexpr size_t kStoreHeaderLabel = 10;
constexpr size_t kStoreHeaderLabelSize = 32;
constexpr size_t kStoreHeaderModel = 42;
constexpr size_t kStoreHeaderModelSize = 16;
constexpr size_t kStoreHeaderSerial = 58;
constexpr size_t kStoreHeaderSerialSize = 16;
constexpr size_t kStoreHeaderFlags = 74;
constexpr size_t kStoreHeaderMaxPin = 78;
constexpr size_t kStoreHeaderMinPin = 82;
constexpr size_t kStoreHeaderPublicSize = 86;
constexpr size_t kStoreHeaderPrivateSize = 90;
constexpr size_t kStoreHeaderPublicCount = 94;
constexpr size_t kStoreHeaderPrivateCount = 95;
constexpr size_t kStoreHeaderKeyCapacity = 96;
constexpr size_t kStoreHeaderReserved97 = 97;
constexpr size_t kStoreHeaderLoginTimeout = 98;
constexpr size_t kStoreHeaderHardwareVersion = 102;
constexpr size_t kStoreHeaderFirmwareVersion = 104;
constexpr size_t kStoreHeaderReserved106 = 106;
constexpr size_t kStoreHeaderPairNote = 107;
constexpr size_t kStorePairNoteSize = 7;

// The initialisation record (96 bytes) as the store reads it.
constexpr size_t kStoreInitRecordSize = 96;
constexpr size_t kInitVersion = 0;  // big-endian word
constexpr size_t kInitLabel = 2;    // pointer to a NUL-terminated text
constexpr size_t kInitKeyCapacity = 36;
constexpr size_t kInitReserved = 37;
constexpr size_t kInitPublicSize = 38;   // u64, low 32 bits used
constexpr size_t kInitPrivateSize = 46;  // u64, low 32 bits used
constexpr size_t kInitCheckMode = 62;
constexpr size_t kInitLoginTimeout = 63;  // u64, low 32 bits used

constexpr CK_ULONG kBuddyStoreKind = 0x20001;
constexpr CK_FLAGS kFormattedTokenFlags = 0x88040C;

class CBuddyStore : public CStoreBase {
 public:
  // Ranges of an area: offset to length, in offset order.
  using RangeMap = std::map<uint32_t, uint32_t>;
  // A copy of the record a directory entry names.
  struct CachedRecord {
    uint32_t offset;
    std::vector<unsigned char> bytes;
  };
  // The records of an area by the index of the entry that names them: two
  // entries may name one offset.
  using RecordCache = std::map<unsigned, CachedRecord>;

  CBuddyStore();
  CBuddyStore(CTokenBase* token, CStoreSlot* slot, bool firstProcess);
  ~CBuddyStore() override;

  // Store interface.
  CK_ULONG GetStoreKind() override { return kBuddyStoreKind; }
  CK_RV AssignHandle(CP11ObjBase* object) override;
  CK_RV Mount() override;
  CK_RV Reserved5() override { return CKR_OK; }
  CK_RV InitializeToken(unsigned char* initRecord) override;
  CK_RV StoreObject(CP11ObjBase* object) override;
  CK_RV StoreGeneratedKey(CP11ObjBase* object) override;
  CK_RV StoreKeyPair(CP11ObjBase* first, CP11ObjBase* second) override;
  CK_RV DestroyObject(CP11ObjBase* object) override;
  CK_RV StorePlainObject(CP11ObjBase* object) override;
  CK_RV EnsureContainerName(CP11ObjBase* object) override;
  CK_RV DestroyContainer(const std::string& name) override;
  CK_RV UpdateObject(CP11ObjBase* object) override;
  CK_RV Reload(bool publicArea) override;
  CK_RV AfterMount() override { return CKR_OK; }
  CK_RV LoadObjects() override;
  void InvalidatePrivate() override;
  CK_RV FormatFromRecord(unsigned char* initRecord) override;
  CK_RV Reserved20() override { return CKR_OK; }
  CK_RV ReinitializeStore(const unsigned char* soPin, CK_ULONG pinLength,
                          const char* label) override;
  CK_RV Commit() override;
  void Reset() override;
  CK_RV WaitCachesReleased() override;
  CK_RV ReleaseCaches() override;
  bool IsFormatted() override { return tokenInfo_.flags != 0; }
  CK_RV GetTokenInfo(CK_TOKEN_INFO* info) override;
  CK_RV GetTokenInfoWithKnownPins(CK_TOKEN_INFO* info) override;
  CK_RV SetLabel(const char* label) override;
  CK_RV SetTokenFlags(CK_ULONG flags) override;
  CK_RV ReplaceTokenFlags(CK_ULONG flags) override;
  CK_RV SetLoginTimeout(CK_ULONG milliseconds) override;
  CK_RV GetLoginTimeout(CK_ULONG* milliseconds) override;
  CK_BYTE GetKeyCapacity() override { return header_[kStoreHeaderKeyCapacity]; }
  CK_BYTE GetReservedByte() override { return header_[kStoreHeaderReserved106]; }
  CK_RV LoadPublic(bool force) override;
  CK_RV LoadPrivate() override;
  CK_RV OpenPrivateCache() override;
  CK_RV ReadRsaPublicKey(uint8_t keyIndex, unsigned char* modulus, CK_ULONG* modulusLength,
                         unsigned char* exponent, CK_ULONG* exponentLength,
                         bool isPrivateKey) override;
  CK_RV WriteRsaPublicKey(uint8_t keyIndex, const unsigned char* modulus, CK_ULONG modulusLength,
                          const unsigned char* exponent, CK_ULONG exponentLength) override;
  CK_RV ReadSm2PublicKey(uint8_t keyIndex, unsigned char* point, CK_ULONG* pointLength,
                         unsigned char* second, CK_ULONG* secondLength) override;

  // The header a fresh token gets from an initialisation record: magic,
  // version, configured device id, the record's label, sizes, key capacity
  // and time-out, the configured model and PIN lengths, flags 0 and the
  // device's hardware serial as hexadecimal text.
  CK_RV BuildHeader(const unsigned char* initRecord, unsigned char* header /* 114 */);

  // Record level, under the object operations. Public records go to the
  // public area, the others to the private one. A record is placed only
  // where no directory entry, usable or not, names a byte; the entry it
  // takes is handed back in *entry.
  CK_RV AllocateRecord(bool publicArea, const unsigned char* record, CK_ULONG length,
                       uint32_t* offset, unsigned* entry = nullptr);
  // Frees the record of that directory entry, which must still name the
  // offset; every other entry stays as it is.
  CK_RV DeleteRecord(bool publicArea, unsigned entry, uint32_t offset);
  // Places the new bytes in space the token does not use yet and then turns
  // the record's directory entry to them, so the token holds either the old
  // record or the new one. Only when no such space is left does the record
  // take its old place again, and only where one command of the token
  // rewrites it whole (a public record of unchanged length within the
  // token's whole write, whose bytes no other entry names); any other such
  // change answers CKR_DEVICE_MEMORY.
  CK_RV RewriteRecord(bool publicArea, unsigned entry, uint32_t oldOffset,
                      const unsigned char* record, CK_ULONG length, uint32_t* newOffset);
  CK_RV WriteNewRecord(CP11ObjBase* object);
  CK_RV ClearAllRecords();

  // Free bytes of an area as the token information reports them.
  uint64_t GetFreeBytes(bool publicArea) const;

 private:
  // One area file with its cache block and what this process derived from it.
  struct Area {
    unsigned kind;  // 1 public, 2 private
    CShareMemory block;
    RangeMap allocation;  // used ranges and the two zero-length sentinels
    RangeMap dirty;       // written into the block, not yet to the token
    RangeMap readRanges;  // what a first loader reads from the token
    RecordCache records;
    uint64_t freeBytes = 0;
    bool directoryDirty = false;
    // Set: the area's objects are rebuilt at the next synchronisation.
    bool pending = true;
    uint32_t remembered = 0;
  };
  // An area as it stood at the last commit.
  struct AreaSnapshot {
    RangeMap allocation;
    RangeMap dirty;
    RecordCache records;
    uint64_t freeBytes = 0;
    bool directoryDirty = false;
  };
  // What the store was at the last commit, kept while changes are pending.
  struct PendingChange {
    unsigned char directories[kStoreHeaderFileSize - kStoreHeaderSize];
    AreaSnapshot areas[2];  // public, private
    // The ranges the token's directories name until the commit: no new
    // record may be written over them before the directories are.
    RangeMap held[2];
    std::vector<std::function<void()>> undo;
    bool directoryWriteBegun[2] = {false, false};
    // Public records rewritten in their own place (offset to length): each
    // goes to the token in one command of its own, in the order of the
    // entry writes, since it changes what an entry names.
    RangeMap inPlace;
    bool inPlaceWriteBegun = false;
    // The header went to the token: it may carry a key-pair note.
    bool headerWriteBegun = false;
  };

  Area& AreaOf(bool publicArea) { return publicArea ? public_ : private_; }
  Area& AreaOfKind(unsigned kind) { return kind == 1 ? public_ : private_; }
  static size_t DirectoryOffset(unsigned kind);
  static unsigned EntryCount(unsigned kind);
  uint32_t AreaSizeInHeader(unsigned kind) const;
  // The bytes an area's records may use: its size in the header, within
  // the block and within what 16-bit directory entries can address.
  uint32_t AreaLimit(const Area& area, const unsigned char* headerBytes) const;
  uint16_t FileIdOf(unsigned kind);
  std::string BlockName(unsigned index) const;
  void Post(CK_ULONG event, CK_ULONG parameter);
  static void EnsureSentinels(Area& area, uint32_t limit);
  bool HeaderBlockUsable() const;
  static bool IsFilled(const CShareMemory& block) {
    return block.IsOpen() && block.GetCounter() != 0;
  }

  // Where the PIN flags of the token information come from.
  enum class PinFlags { kNone, kAskDevice, kDeviceKnown };
  void BuildTokenInfo(PinFlags pins, CK_TOKEN_INFO* out);
  void RebuildTokenInfo() { BuildTokenInfo(PinFlags::kNone, &tokenInfo_); }
  CK_RV AnswerTokenInfo(PinFlags pins, CK_TOKEN_INFO* info);
  CK_RV ChangeHeader(const std::function<void(unsigned char* header)>& change);

  bool ParseCache(unsigned kind);
  void RebuildAllocationMaps(const unsigned char* headerBytes);
  // The area's allocation map and free bytes from the directory: every
  // byte of the area that any entry names counts as used, whether or not
  // its record can be read; at one offset the longest entry counts.
  void ClaimRanges(Area& area, const unsigned char* headerBytes);
  // With whole, the block is made exactly what the token's ranges hold
  // (zeros elsewhere), and only once every range was read.
  CK_RV ReadAreaRanges(Area& area, bool whole = false);
  // CKR_TOKEN_NOT_RECOGNIZED when the header gives an area no bytes or more
  // than its file on the token holds.
  CK_RV CheckAreaSizes(const unsigned char* headerBytes);
  CK_RV OpenOrCreateAreaBlock(Area& area);
  CK_RV FillAreaBlock(Area& area, bool force);
  // The object's record as the store keeps it.
  CK_RV SerializeForStore(CP11ObjBase* object, const unsigned char** record, CK_ULONG* length);
  CK_RV SyncObjects();
  // The object a record makes, or null: a handle outside the area's range,
  // a class or key type the module does not build, or a record that does
  // not parse.
  std::unique_ptr<CP11ObjBase> ObjectFromRecord(const Area& area,
                                                const CachedRecord& record) const;
  // Builds or refreshes the area's objects from its records. A handle
  // belongs to the first record that makes an object of it, in the order of
  // the directory (key containers first); any other record with that
  // handle stays on the token as it is and is not shown.
  void RebuildObjects(Area& area);
  void PreferContainerMembers(const Area& area, std::vector<unsigned>* order) const;
  // The handles the area's records carry within the area's range.
  static void CollectHandles(const Area& area, std::set<CK_OBJECT_HANDLE>* seen);
  void DropVanishedObjects(const std::set<CK_OBJECT_HANDLE>& seen, bool publicChanged,
                           bool privateChanged);
  // Another record of the area than that entry's would show under the
  // handle once the entry is freed: freeing it would not take the object
  // away for good.
  bool HandleOutlivesEntry(const Area& area, unsigned entry, CK_OBJECT_HANDLE handle) const;
  // CKR_DEVICE_ERROR, with a line in the log, when it does.
  CK_RV RefuseLastingDestroy(const Area& area, unsigned entry, CK_OBJECT_HANDLE handle) const;
  CK_RV WriteDirectory(unsigned kind);
  // Where a changed directory entry goes in the order of a commit.
  enum EntryStep {
    kEntryGainsMember,
    kEntryGainsContainer,
    kEntryMoves,
    kEntryLosesContainer,
    kEntryLosesMember,
  };
  // An entry's four bytes, or a public record rewritten in its own place.
  struct EntryWrite {
    EntryStep step;
    unsigned kind;
    unsigned index;
    bool inPlace = false;
    uint32_t offset = 0;
    uint32_t length = 0;
  };
  // The entries this change gave other values, one write each: those that
  // gain a record before those that move, before those that lose theirs;
  // key containers gain theirs after their members and lose theirs before
  // them. Cut short between any two, the token has no container naming an
  // object it lacks. False when a directory may differ from the token in
  // ways the change does not know: it is then written whole.
  bool OrderEntryWrites(std::vector<EntryWrite>* writes) const;
  CK_RV CommitWrites();

  // Changes since the last commit: snapshot taken at the first one, after
  // taking over what a process that died left unfinished and settling a
  // key-pair note the header carries. Refused while a note that must be
  // settled cannot be.
  CK_RV BeginChange();
  // The object's record and its place in its key container, pending; all
  // of the change is undone when either fails.
  CK_RV PlaceObject(CP11ObjBase* object, CK_ULONG* objectClass);
  // Clears the handle's place in the key container that names it, if any:
  // the container's record is rewritten, or freed when it is left empty
  // (its handle then in *emptied). Pending, undone with the change.
  CK_RV ReleaseContainerPlace(CK_OBJECT_HANDLE handle, CK_OBJECT_HANDLE* emptied);
  // The key-pair note in the header copy and the header block; pending.
  CK_RV WritePairNote(const unsigned char* note /* kStorePairNoteSize */);
  bool PairNotePending() const;
  // Takes the note away on the token: one write of the header.
  CK_RV ClearPairNote();
  // One half of the pair a note names, as the token now holds it.
  enum class HalfState {
    kAbsent,   // its entry is free
    kOurs,     // its entry names a record that matches the half's check
    kForeign,  // its entry names something else
    kUnread,   // its entry is used, its area not loaded
  };
  struct PairHalf {
    bool isPrivate = false;
    bool inContainer = false;
    unsigned entry = 0;
    uint32_t offset = 0;
    CK_OBJECT_HANDLE handle = 0;
    HalfState state = HalfState::kAbsent;
  };
  // False when the note is not one this store writes (flags, entries).
  bool JudgePairNote(PairHalf halves[2]);
  // Where a note is looked at: a synchronisation, the start of a change, or
  // a new pair, whose own note goes where the old one lies.
  enum class SettleAt { kReading, kChange, kNewPair };
  // Finishes what a key pair cut off on its way to the token left, as far
  // as the header file's comment allows at that place: keeps a pair that is
  // whole, frees what there is of one that is not, and takes the note away.
  CK_RV SettleKeyPair(SettleAt at);
  // Undoes every change since the last commit.
  void Rollback();
  // Runs on rollback, in reverse order; objects are named by handle so an
  // object gone since is skipped.
  void OnRollback(std::function<void()> undo);
  // Where the free space of an area lies, apart from what the token's own
  // directory still names until the next commit.
  bool FindGap(const Area& area, uint32_t length, uint32_t limit, uint32_t* offset) const;
  std::vector<std::pair<uint32_t, uint32_t>> UsedRanges(const Area& area) const;
  int FindFreeEntry(unsigned kind) const;
  // The entry names a record at that offset.
  bool EntryNames(unsigned kind, unsigned entry, uint32_t offset) const;
  // Some other entry of the area names a byte of that range.
  bool OtherEntryOverlaps(const Area& area, unsigned entry, uint32_t offset,
                          uint32_t length) const;
  // A record may be rewritten in its own place: one command of the token
  // writes it whole, and the change can order that write among its entries.
  bool InPlaceRewriteIsWhole(const Area& area, unsigned entry, uint32_t offset,
                             uint32_t oldLength, CK_ULONG length) const;
  // The entry's record lies at the object's location and holds the
  // object's handle.
  bool RecordBelongsTo(const Area& area, unsigned entry, uint32_t offset,
                       CK_OBJECT_HANDLE handle) const;
  // The object's record as its path names it; false without a path.
  static bool PathOf(const CP11ObjBase& object, unsigned* entry, uint32_t* offset);
  void NoteRecordWritten(Area& area, uint32_t offset, uint32_t length);
  void BumpAndRemember(Area& area);
  void BumpHeaderAndRemember();
  CK_RV PrepareBlocksForFormat(const unsigned char* header);
  // The mark, shared by all processes, that the caches hold changes the
  // token does not have yet; set before the first change, cleared once the
  // change is committed or undone. Null when it cannot be had.
  CProcessValue* ChangeMark();
  void SetChangeMark(bool set);
  // Found set while this process has no change of its own: its writer died
  // before committing, or its commit was cut short. The token's header file
  // and the public records it names (one may have been rewritten in its own
  // place) are read into the caches again and every process parses them
  // afresh.
  CK_RV TakeOverUnfinishedChange();
  // Whether the block of that index (0 header, 1 public, 2 private) is
  // known to hold this token's data: the slot's owner record names the
  // token's plugging; for a token that cannot say it, or without a record,
  // only what this store read from the token itself.
  bool CachesProven(unsigned index);
  void ClaimCaches(unsigned index);
  // Caches not proven to be this token's (another token left them, an
  // earlier build filled them) are read anew from the token, in place
  // where the token gives every block the size it has, else made anew.
  CK_RV LeaveCachesOfAnotherToken();
  bool AreaBlocksFit(const unsigned char* headerBytes);

  bool firstProcess_;
  CShareMemory headerBlock_;
  CK_TOKEN_INFO tokenInfo_;
  Area public_;
  Area private_;
  bool headerDirty_;
  uint32_t headerRemembered_;
  unsigned char header_[kStoreHeaderSize];
  std::unique_ptr<PendingChange> change_;
  CProcessValue changeMark_;
  CCacheOwner owner_;
  unsigned selfRead_ = 0;  // a bit per block index
  // Set while this process writes a key pair or settles one: its own
  // changes pass the note.
  bool pairUnderWay_ = false;
};

// The key container of that name in the slot: its CKA_CONTAINER_NAME as
// long as the name and equal to it ignoring ASCII letter case; null when
// none or when the name is empty.
class CP11Obj_Container;
CP11Obj_Container* FindContainerByName(CObjectSlot& slot, const std::string& name);

// Merges ranges that touch, drops empty ones and answers the total length.
uint64_t CoalesceRanges(CBuddyStore::RangeMap* ranges);

// A CK_ULONG attribute of a stored record (its first four bytes); false
// when the record has none or it is shorter than four bytes.
bool FindRecordAttribute(const unsigned char* record, CK_ULONG length, CK_ATTRIBUTE_TYPE type,
                         uint32_t* value);

#endif
