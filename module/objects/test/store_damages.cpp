/*
 * Locates the story's records in a token image and offers a table of ways to damage them.
 * PlacesByLabel is run on the whole image first, because the damage functions look up offsets,
 * entries and handles in its result while they change the image. Some cases rewrite a directory
 * entry and leave the records alone; others overwrite the handle inside a record and leave the
 * directory alone. Each case also names the objects a test must expect to lose or to find
 * restricted.
 */
#include "store_damages.h"

namespace {

constexpr uint32_t kLabelType = 0x03;

// Handles are stored low byte first, as PlacesByLabel reads them. The record must lie whole in its
// area, which holds for places found there.
void SetRecordHandle(TokenImage* image, const Placed& record, uint16_t handle) {
  Bytes& area = record.publicArea ? image->publicArea : image->privateArea;
  area[record.offset] = static_cast<unsigned char>(handle);
  area[record.offset + 1] = static_cast<unsigned char>(handle >> 8);
}

// Index 0 also stands for a full directory, so the caller must have an entry to spare.
unsigned FreeEntry(const TokenImage& image, bool publicArea) {
  const std::vector<Entry> directory = Directory(image, publicArea);
  for (unsigned i = 0; i < directory.size(); ++i)
    if (directory[i] == Entry(0, 0)) return i;
  return 0;
}

}  // namespace

Places PlacesByLabel(const TokenImage& image) {
  Places places;
  for (bool publicArea : {true, false}) {
    const std::vector<Entry> directory = Directory(image, publicArea);
    const Bytes& area = publicArea ? image.publicArea : image.privateArea;
    for (unsigned i = 0; i < directory.size(); ++i) {
      const Entry& entry = directory[i];
      // Entries that name no whole record are left out; the two-byte minimum lets the handle be
      // read below.
      if (entry.second < 2 || static_cast<size_t>(entry.first) + entry.second > area.size())
        continue;
      const Bytes record(area.begin() + entry.first, area.begin() + entry.first + entry.second);
      Bytes label;
      if (!RecordValue(record, kLabelType, &label)) continue;
      Placed placed;
      placed.publicArea = publicArea;
      placed.entry = i;
      placed.offset = entry.first;
      placed.length = entry.second;
      placed.handle = static_cast<uint16_t>(record[0] | record[1] << 8);
      // Labels should be unique: a later record replaces an earlier one of the same label, and the
      // private area comes after the public one.
      places[std::string(label.begin(), label.end())] = placed;
    }
  }
  return places;
}

const std::vector<std::string>& StoryLabels() {
  static const std::vector<std::string> kLabels = {"pub-a",  "pub-b",  "pub-c",    "priv-a",
                                                   "priv-b", "cert-a", "pair-pub", "pair-prv"};
  return kLabels;
}

const std::vector<DamageCase>& StoreDamages() {
  // The functions fetch places with at(), which throws when a label of the story is missing from
  // the image.
  static const std::vector<DamageCase> kDamages = {
      {"Undamaged", [](TokenImage*, const Places&) {}, {}, {}},
      // One byte of an entry flipped: its length now leaves the area.
      {"EntryLengthFlipped",
       [](TokenImage* image, const Places& at) {
         const Placed& b = at.at("pub-b");
         // The flipped bit lies in the length's high byte: a length of 60 becomes 16444. The entry
         // then claims everything from its offset to the area's end.
         SetEntry(image, true, b.entry, b.offset, static_cast<uint16_t>(b.length ^ 0x4000));
       },
       {"pub-b"},
       {"pub-b"},
       true},
      // One byte of an entry flipped: it names bytes in the middle of records.
      {"EntryOffsetFlipped",
       [](TokenImage* image, const Places& at) {
         const Placed& b = at.at("pub-b");
         // Flipping this bit moves the offset 16 bytes up or down, 0x40 to 0x50 or back, while the
         // length stays.
         SetEntry(image, true, b.entry, static_cast<uint16_t>(b.offset ^ 0x10), b.length);
       },
       {"pub-b"},
       {"pub-b"}},
      // Its length now leaves the area by one byte.
      {"EntryPastTheArea",
       [](TokenImage* image, const Places& at) {
         const Placed& b = at.at("pub-b");
         // In an area of 15000 bytes, an offset of 200 gives a length of 14801, which ends at
         // 15001.
         SetEntry(image, true, b.entry, b.offset,
                  static_cast<uint16_t>(image->publicArea.size() - b.offset + 1));
       },
       {"pub-b"},
       {"pub-b"},
       true},
      {"EntryBeyondTheArea",
       [](TokenImage* image, const Places& at) {
         // In an area of 15000 bytes this starts 10 bytes before the end and runs 90 past it, so
         // it claims little room and publicAreaTaken stays false.
         SetEntry(image, true, at.at("pub-b").entry, 14990, 100);
       },
       {"pub-b"},
       {"pub-b"}},
      // pub-a's entry names pub-c's record, before pub-c's own entry does.
      {"EntryAtAnotherRecord",
       [](TokenImage* image, const Places& at) {
         const Placed& c = at.at("pub-c");
         SetEntry(image, true, at.at("pub-a").entry, c.offset, c.length);
       },
       {"pub-a"},
       {"pub-a", "pub-c"}},
      // pub-a's entry names the start of the certificate's record.
      {"EntryAtAnotherRecordShorter",
       [](TokenImage* image, const Places& at) {
         // Two bytes cover the handle and no attribute, so the entry yields no class to make an
         // object from.
         SetEntry(image, true, at.at("pub-a").entry, at.at("cert-a").offset, 2);
       },
       {"pub-a"},
       {"pub-a"}},
      {"EntryAtAnotherRecordLonger",
       [](TokenImage* image, const Places& at) {
         const Placed& cert = at.at("cert-a");
         SetEntry(image, true, at.at("pub-a").entry, cert.offset,
                  static_cast<uint16_t>(cert.length + 40));
       },
       {"pub-a"},
       {"pub-a", "cert-a"}},
      {"EntryDuplicated",
       [](TokenImage* image, const Places& at) {
         const Placed& c = at.at("pub-c");
         // Nothing is hidden, since pub-c's own entry still names its record; with two entries on
         // one record, though, a change to pub-c may be refused.
         SetEntry(image, true, FreeEntry(*image, true), c.offset, c.length);
       },
       {},
       {"pub-c"}},
      {"HandleTakenInOneArea",
       [](TokenImage* image, const Places& at) {
         SetRecordHandle(image, at.at("pub-c"), at.at("pub-a").handle);
       },
       {"pub-c"},
       {"pub-a", "pub-c"}},
      // A data record that took the handle of a key the token generated.
      {"HandleOfAKeyTaken",
       [](TokenImage* image, const Places& at) {
         SetRecordHandle(image, at.at("pub-c"), at.at("pair-pub").handle);
       },
       {"pub-c"},
       {"pub-c", "pair-pub"}},
      {"HandleTakenAcrossTheAreas",
       [](TokenImage* image, const Places& at) {
         // A public handle is outside the private area's range, so priv-b is not shown, while
         // pub-a, in the other area, is not involved.
         SetRecordHandle(image, at.at("priv-b"), at.at("pub-a").handle);
       },
       {"priv-b"},
       {"priv-b"}},
  };
  return kDamages;
}
