// The shared slot table's records: how every process reads and writes
// them, and a table that stray bytes made unreadable made anew.
#include <cstring>
#include <set>
#include <string>

#include "byte_helpers.h"
#include "message_logger.h"
#include "ipc_names.h"
#include "slot_manager.h"
#include "slot_protocols.h"

namespace {

// A text field of the table, up to its terminator or the field's end.
std::string ReadText(const unsigned char* field, size_t width) {
  const char* text = reinterpret_cast<const char*>(field);
  return std::string(text, strnlen(text, width - 1));
}

void WriteText(unsigned char* field, size_t width, const std::string& text) {
  memset(field, 0, width);
  memcpy(field, text.data(), text.size() < width ? text.size() : width - 1);
}

bool AllZero(const unsigned char* bytes, size_t length) {
  for (size_t i = 0; i < length; ++i)
    if (bytes[i] != 0) return false;
  return true;
}

// A text field that ends within its width.
bool Terminated(const unsigned char* field, size_t width) {
  return memchr(field, 0, width) != nullptr;
}

}  // namespace

namespace slot_protocol {

// A count beyond the block's room is damage; the records that fit count.
uint32_t ReadRecordCount(const unsigned char* table) {
  const uint32_t count = LoadUInt32(table + kSlotTableCountOffset);
  return count > kSlotTableCapacity ? kSlotTableCapacity : count;
}

unsigned char* RecordAt(unsigned char* table, uint32_t index) {
  return table + kSlotTableRecords + kSlotRecordSize * index;
}

int FindRecord(unsigned char* table, uint32_t count, CK_SLOT_ID slotId) {
  for (uint32_t i = 0; i < count; ++i)
    if (LoadUInt32(RecordAt(table, i) + kSlotRecordId) == slotId) return static_cast<int>(i);
  return -1;
}

void WriteRecord(unsigned char* record, uint32_t slotId, bool inUse, const std::string& name,
                 const std::string& path, uint32_t kind, const PluggingId& plugging) {
  memset(record, 0, kSlotRecordSize);
  StoreUInt32(record + kSlotRecordId, slotId);
  record[kSlotRecordInUse] = inUse ? 1 : 0;
  WriteText(record + kSlotRecordName, kSlotNameField, name);
  WriteText(record + kSlotRecordPath, kDevicePathField, path);
  StoreUInt32(record + kSlotRecordKind, kind);
  WriteText(record + kSlotRecordPlugging, kPluggingField, plugging.Text());
}

// What a record says of its slot: an arrival while it is in use, else a
// removal.
SlotEvent ReadRecord(const unsigned char* record) {
  SlotEvent event;
  event.slotId = LoadUInt32(record + kSlotRecordId);
  event.event = record[kSlotRecordInUse] != 0 ? kSlotEventInserted : kSlotEventRemoved;
  event.slotName = ReadText(record + kSlotRecordName, kSlotNameField);
  event.devicePath = ReadText(record + kSlotRecordPath, kDevicePathField);
  event.plugging = ReadText(record + kSlotRecordPlugging, kPluggingField);
  event.deviceKind = LoadUInt32(record + kSlotRecordKind);
  return event;
}

// Writes the arrival into the slot's record, or into a new one; false when
// the table has no room for a new one.
bool WriteArrival(unsigned char* table, const SlotEvent& event) {
  uint32_t count = ReadRecordCount(table);
  int index = FindRecord(table, count, event.slotId);
  if (index < 0) {
    if (count >= kSlotTableCapacity) return false;
    index = static_cast<int>(count++);
    StoreUInt32(table + kSlotTableCountOffset, count);
  }
  WriteRecord(RecordAt(table, static_cast<uint32_t>(index)), event.slotId, true, event.slotName,
              event.devicePath, event.deviceKind, event.plugging);
  return true;
}

// Writes the slots as the table's records, from the first; at most the
// table's room.
void WriteKnownSlots(unsigned char* table, const SlotTable& known) {
  uint32_t count = 0;
  for (const auto& entry : known) {
    if (count == kSlotTableCapacity) break;
    const SlotRecord& record = entry.second;
    if (record.slotId == 0 || record.slotId > kMaxSlotId) continue;
    WriteRecord(RecordAt(table, count), static_cast<uint32_t>(record.slotId),
                !record.devicePath.empty(), record.name, record.devicePath, record.deviceKind,
                record.plugging);
    ++count;
  }
  StoreUInt32(table + kSlotTableCountOffset, count);
}

// A count within the room, each record of its own slot id, a device path
// and plugging only while in use, zeros wherever nothing is written:
// stray bytes anywhere fail it.
bool RecordsLookSound(const unsigned char* table) {
  const uint32_t count = LoadUInt32(table + kSlotTableCountOffset);
  if (count > kSlotTableCapacity) return false;
  std::set<uint32_t> ids;
  for (uint32_t i = 0; i < count; ++i) {
    const unsigned char* record = table + kSlotTableRecords + kSlotRecordSize * i;
    const uint32_t id = LoadUInt32(record + kSlotRecordId);
    if (id == 0 || id > kMaxSlotId || !ids.insert(id).second) return false;
    const unsigned char inUse = record[kSlotRecordInUse];
    if (inUse > 1 || !AllZero(record + kSlotRecordInUse + 1, kSlotRecordName - kSlotRecordInUse - 1))
      return false;
    if (!Terminated(record + kSlotRecordName, kSlotNameField) ||
        !Terminated(record + kSlotRecordPath, kDevicePathField) ||
        !Terminated(record + kSlotRecordPlugging, kPluggingField) ||
        record[kSlotRecordPath + kDevicePathField] != 0 || LoadUInt32(record + kSlotRecordKind) > 0xFF)
      return false;
    // A free record has neither a path nor a plugging.
    if (inUse == 0 && (record[kSlotRecordPath] != 0 || record[kSlotRecordPlugging] != 0))
      return false;
  }
  const size_t used = kSlotTableRecords + kSlotRecordSize * count;
  return AllZero(table + used, kSlotTableWatchOffset - used);
}

}  // namespace slot_protocol

using namespace slot_protocol;

bool CSlotManager::KeepTableSound(unsigned char* table, bool endRound) {
  if (RecordsLookSound(table)) return true;
  MessageLogger::GetInstance().Warn(
      "the shared slot table (%s) was damaged: it is made anew from the slots this process "
      "knows, and the watch of the bus compares it with the bus",
      SlotManagerBlockName().c_str());
  memset(table, 0, kSlotTableWatchOffset);
  WriteKnownSlots(table, monitor_.CopySlotTable());
  savedTableVersion_ = tableBlock_.BumpCounter();
  uint32_t* words = WatchWords();
  if (endRound && words != nullptr) {
    // A round past the one on, which nobody holds: the watcher finds its
    // round over, and the next one looks at the bus afresh.
    const uint64_t round = LoadWide(words, kWatchRound);
    StoreWord(words, kWatchProcess, 0);
    StoreWide(words, kWatchRound, round < kWatchRoundLimit - 1 ? round + 1 : 0);
  }
  return false;
}

bool CSlotManager::IsRecordInUse(CK_SLOT_ID slotId) {
  unsigned char* table = tableBlock_.GetData();
  if (table == nullptr) return false;
  const int index = FindRecord(table, ReadRecordCount(table), slotId);
  return index >= 0 && RecordAt(table, static_cast<uint32_t>(index))[kSlotRecordInUse] != 0;
}
