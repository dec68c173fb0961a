/*
 * Compares token images, object listings and the calls made in between, without asking the store
 * itself. An entry of an area's directory gives an offset and a length; the bytes there are a
 * two-byte handle followed by attributes, each a type, a length and the value. The three checks
 * build on the small readers at the top and return an empty string, or a sentence about the first
 * mismatch they meet. Objects are keyed by private flag and handle, so one handle in both areas
 * means two objects. No state is kept between calls.
 */
#include "store_audit.h"

#include <algorithm>

#include "hex_text.h"

namespace {

// Attribute types and object classes as PKCS #11 numbers them; kKeyContainer has the top bit set,
// which puts it among the vendor-defined classes.
constexpr uint32_t kClass = 0x00;
constexpr uint32_t kLabel = 0x03;
constexpr uint32_t kValue = 0x11;
constexpr unsigned long kData = 0;
constexpr unsigned long kCertificate = 1;
constexpr unsigned long kKeyContainer = 0x8043544E;

// Little-endian, so 11 00 00 00 in hex reads as 0x11. There is no bounds check: the caller must
// know that four bytes follow at.
uint32_t Get32(const Bytes& bytes, size_t at) {
  return static_cast<uint32_t>(bytes[at]) | static_cast<uint32_t>(bytes[at + 1]) << 8 |
         static_cast<uint32_t>(bytes[at + 2]) << 16 | static_cast<uint32_t>(bytes[at + 3]) << 24;
}

// What an object read from the record holds of an attribute: the last
// entry of that type with a value (an empty one stands for none); false
// when there is none or an entry runs past the record, which no object is
// ever read from.
bool HeldValue(const Bytes& record, uint32_t type, Bytes* value) {
  bool found = false;
  // The first two bytes are the record's handle; attributes start behind them.
  size_t at = 2;
  while (at < record.size()) {
    if (record.size() - at < 8) return false;
    const uint32_t entryType = Get32(record, at);
    const uint32_t length = Get32(record, at + 4);
    // At least 8 bytes remain here, so the subtraction cannot wrap, while adding length to at
    // could where size_t has 32 bits. In a record of 20 bytes with at 2, a length of 10 just fits
    // and 11 fails.
    if (length > record.size() - at - 8) return false;
    if (entryType == type && length > 0) {
      value->assign(record.begin() + at + 8, record.begin() + at + 8 + length);
      found = true;
    }
    at += 8 + length;
  }
  return found;
}

// The record an entry names, when it lies in its area whole.
bool EntryRecord(const TokenImage& image, bool publicArea, const Entry& entry, Bytes* record) {
  const Bytes& area = publicArea ? image.publicArea : image.privateArea;
  // Two bytes is the least that holds a handle, which RecordHandleOf reads unchecked. The sum is
  // widened first so that a large offset plus a large length cannot wrap back into the area.
  if (entry.second < 2 || static_cast<size_t>(entry.first) + entry.second > area.size())
    return false;
  record->assign(area.begin() + entry.first, area.begin() + entry.first + entry.second);
  return true;
}

unsigned long RecordHandleOf(const Bytes& record) {
  return static_cast<unsigned long>(record[0] | record[1] << 8);
}

// The store makes an object by the record's first class entry.
bool RecordClass(const Bytes& record, unsigned long* objectClass) {
  Bytes value;
  // Get32 needs four bytes, so a shorter class value counts as no class.
  if (!RecordValue(record, kClass, &value) || value.size() < 4) return false;
  *objectClass = Get32(value, 0);
  return true;
}

// A key container whose table holds a destroyed object's handle.
bool ContainerOfDestroyed(const Bytes& record, const std::set<ObjectKey>& destroyed) {
  unsigned long objectClass = 0;
  Bytes table;
  if (!RecordClass(record, &objectClass) || objectClass != kKeyContainer ||
      !HeldValue(record, kValue, &table))
    return false;
  // The table is read as four-byte handles; zero slots are skipped and a tail under four bytes is
  // ignored. A member carries no area, so it is looked up both as public and as private.
  for (size_t at = 0; at + 4 <= table.size(); at += 4) {
    const unsigned long member = Get32(table, at);
    if (member != 0 &&
        (destroyed.count({false, member}) != 0 || destroyed.count({true, member}) != 0))
      return true;
  }
  return false;
}

std::string Where(bool publicArea, size_t index, const Entry& entry) {
  return std::string(publicArea ? "public" : "private") + " entry " + std::to_string(index) + " (" +
         std::to_string(entry.first) + ", " + std::to_string(entry.second) + ")";
}

// Values count only when both objects show one; two that hide theirs are equal whatever value
// holds.
bool SameObject(const ShownObject& a, const ShownObject& b) {
  return a.handle == b.handle && a.objectClass == b.objectClass && a.isPrivate == b.isPrivate &&
         a.label == b.label && a.valueShown == b.valueShown &&
         (!a.valueShown || a.value == b.value);
}

}  // namespace

std::string Describe(const ShownObject& object) {
  return "object " + std::to_string(object.handle) + " (class " +
         std::to_string(object.objectClass) + (object.isPrivate ? ", private" : ", public") +
         ", label \"" + std::string(object.label.begin(), object.label.end()) + "\"" +
         (object.valueShown ? ", value " + Hex(object.value) : std::string()) + ")";
}

std::string CheckShownRecord(const TokenImage& image, const ShownObject& object) {
  const bool publicArea = !object.isPrivate;
  // The areas split the handles between them: 1 to 0x8000 is public, 0x8001 to 0xFFFE private.
  // Handle 0 and 0xFFFF belong to neither.
  const unsigned long first = publicArea ? 1 : 0x8001;
  const unsigned long last = publicArea ? 0x8000 : 0xFFFE;
  if (object.handle < first || object.handle > last)
    return Describe(object) + ": a handle its area never gives";
  // Damaged files may hold several records with one handle, so a mismatch moves on to the next
  // entry and a single full match is enough.
  for (const Entry& entry : Directory(image, publicArea)) {
    Bytes record;
    unsigned long objectClass = 0;
    if (!EntryRecord(image, publicArea, entry, &record) ||
        RecordHandleOf(record) != object.handle || !RecordClass(record, &objectClass) ||
        objectClass != object.objectClass)
      continue;
    Bytes label;
    // The result is not needed: a record without a label leaves label empty, which matches an
    // object shown with an empty one.
    HeldValue(record, kLabel, &label);
    if (label != object.label) continue;
    // A value the object keeps to itself (sensitive, not extractable) is not
    // compared.
    if ((object.objectClass == kData || object.objectClass == kCertificate) &&
        object.valueShown) {
      Bytes value;
      HeldValue(record, kValue, &value);
      if (value != object.value) continue;
    }
    return std::string();
  }
  return Describe(object) + ": no record of its area carries its handle and these values";
}

std::string CheckEntriesKept(const TokenImage& before, const TokenImage& after,
                             const StoreCalls& calls) {
  for (bool publicArea : {true, false}) {
    const std::vector<Entry> was = Directory(before, publicArea);
    const std::vector<Entry> is = Directory(after, publicArea);
    const Bytes& oldArea = publicArea ? before.publicArea : before.privateArea;
    const Bytes& newArea = publicArea ? after.publicArea : after.privateArea;
    // Counts changed entries by handle. It starts anew for each area, since a handle in the other
    // area is another object.
    std::map<unsigned long, int> changesOf;
    // Entries are paired by position, so both images need directories of the same length.
    for (size_t i = 0; i < was.size(); ++i) {
      bool same = was[i] == is[i];
      if (same && was[i].second != 0) {
        // An unchanged entry may still reach past its area, so just the bytes inside are compared.
        // For (60, 0x4000) in an area of 100 bytes those are 60 to 99; an entry that starts beyond
        // the area has none and counts as the same.
        const size_t start = std::min<size_t>(was[i].first, oldArea.size());
        const size_t end = std::min<size_t>(static_cast<size_t>(was[i].first) + was[i].second,
                                            std::min(oldArea.size(), newArea.size()));
        same = start >= end ||
               std::equal(oldArea.begin() + start, oldArea.begin() + end, newArea.begin() + start);
      }
      if (same) continue;
      Bytes record;
      // A free entry that changed must now name a whole record whose handle is a created object's
      // in this area.
      if (was[i].second == 0) {
        if (EntryRecord(after, publicArea, is[i], &record) &&
            calls.created.count({!publicArea, RecordHandleOf(record)}) != 0)
          continue;
        return Where(publicArea, i, is[i]) + " was free and names what no call created";
      }
      // The owner is read from the image before the calls, because a destroy may have cleared the
      // entry since.
      if (EntryRecord(before, publicArea, was[i], &record)) {
        const ObjectKey owner{!publicArea, RecordHandleOf(record)};
        if (calls.relabeled.count(owner) != 0 || calls.destroyed.count(owner) != 0) {
          if (++changesOf[owner.second] > 1)
            return Where(publicArea, i, was[i]) + ": a second entry of object " +
                   std::to_string(owner.second) + " changed";
          continue;
        }
        // Losing a member rewrites the container's table, so its entry may change with no call
        // made on the container. This is accepted in the public area alone and is not counted in
        // changesOf.
        if (publicArea && ContainerOfDestroyed(record, calls.destroyed)) continue;
      }
      return Where(publicArea, i, was[i]) + " changed to (" + std::to_string(is[i].first) + ", " +
             std::to_string(is[i].second) + ") or its bytes did, and no call was made on it";
    }
  }
  return std::string();
}

std::string CheckListingAfterCalls(const std::vector<ShownObject>& before, const StoreCalls& calls,
                                   const std::vector<ShownObject>& after) {
  // Builds the listing the calls should lead to, then holds the real one against it. A destroy
  // outweighs a relabel of the same object, and created objects go through the same two steps.
  std::map<ObjectKey, ShownObject> expected;
  for (const ShownObject& object : before) {
    const ObjectKey key{object.isPrivate, object.handle};
    if (object.objectClass == kKeyContainer || calls.destroyed.count(key) != 0) continue;
    ShownObject now = object;
    auto relabeled = calls.relabeled.find(key);
    if (relabeled != calls.relabeled.end()) now.label = relabeled->second;
    expected[key] = now;
  }
  for (const auto& created : calls.created) {
    if (calls.destroyed.count(created.first) != 0) continue;
    ShownObject now = created.second;
    auto relabeled = calls.relabeled.find(created.first);
    if (relabeled != calls.relabeled.end()) now.label = relabeled->second;
    expected[created.first] = now;
  }
  std::set<ObjectKey> seen;
  for (const ShownObject& object : after) {
    if (object.objectClass == kKeyContainer) continue;
    const ObjectKey key{object.isPrivate, object.handle};
    // A repeated handle must fail here, as the lookup in expected would accept the second showing
    // too.
    if (!seen.insert(key).second) return Describe(object) + " is shown twice";
    auto wanted = expected.find(key);
    if (wanted == expected.end()) return Describe(object) + " is shown, and was not before";
    if (!SameObject(wanted->second, object))
      return Describe(object) + " is shown, where " + Describe(wanted->second) + " was expected";
  }
  // Whatever was shown has been matched by now, so what is left to find is an expected object that
  // was not shown.
  for (const auto& wanted : expected) {
    if (seen.count(wanted.first) == 0) return Describe(wanted.second) + " is gone";
  }
  return std::string();
}

FirstCalls FirstCallsFor(size_t index) {
  // Index 6 gives 6 % 4 = 2, a relabel and a destroy; four objects in a row meet all four
  // treatments.
  static const FirstCalls kTurns[4] = {{false, false}, {true, false}, {true, true}, {false, true}};
  return kTurns[index % 4];
}
