/*
 * Builds the byte images of a token's header and its two record areas, well formed or damaged on
 * purpose, and reads such images back. FormattedImage gives the blank start, the Append functions
 * grow a record, and PlaceRecord copies it into an area and names it in the header's directory.
 * Directory, RecordsByHandle and RecordValue walk the same path in reverse. The state functions
 * carry an image to and from a text file of name and hex lines. The builders check no bounds, so
 * offsets and indexes must fit.
 */
#include "token_image.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "byte_helpers.h"
#include "test_bytes.h"
#include "vo_cryptoki.h"

namespace {

// Low byte first, as are all numbers in the image: 0x1234 is stored as 0x34, 0x12.
void Put16(Bytes* bytes, size_t at, uint16_t value) {
  (*bytes)[at] = static_cast<unsigned char>(value);
  (*bytes)[at + 1] = static_cast<unsigned char>(value >> 8);
}

void Put32(Bytes* bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) (*bytes)[at + i] = static_cast<unsigned char>(value >> (8 * i));
}

uint16_t Get16(const Bytes& bytes, size_t at) {
  return static_cast<uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

// Each byte is widened before its shift, since a byte of 0x80 or more shifted by 24 would overflow
// a signed int.
uint32_t Get32(const Bytes& bytes, size_t at) {
  return static_cast<uint32_t>(bytes[at]) | static_cast<uint32_t>(bytes[at + 1]) << 8 |
         static_cast<uint32_t>(bytes[at + 2]) << 16 | static_cast<uint32_t>(bytes[at + 3]) << 24;
}

// The directories lie back to back at the header's end, four bytes an entry: 114 + 4 * 60 = 354,
// and 354 + 4 * 30 = 474, the header's size.
size_t DirectoryAt(bool publicArea) { return publicArea ? 114 : 354; }
unsigned EntriesOf(bool publicArea) { return publicArea ? 60 : 30; }

std::string HexText(const Bytes& bytes) {
  std::string text(2 * bytes.size() + 1, '\0');
  size_t digits = 2 * bytes.size();
  // A failed conversion gives the same empty text as empty input, so the caller cannot tell the
  // two apart.
  if (!BytesToHexUnsigned(bytes.data(), bytes.size(), &text[0], &digits)) return std::string();
  text.resize(digits);
  return text;
}

}  // namespace

TokenImage FormattedImage(uint32_t publicSize, uint32_t privateSize, const std::string& label) {
  TokenImage image;
  image.header.assign(474, 0);
  memcpy(image.header.data(), "VOFS", 4);
  image.header[4] = 1;
  const unsigned char id[4] = {0x07, 0x81, 0x00, 0x00};
  memcpy(image.header.data() + 6, id, 4);
  memset(image.header.data() + 10, ' ', 32);
  // The field is blank-padded without a terminator; a label over 32 bytes is cut so that it cannot
  // run into the next field.
  memcpy(image.header.data() + 10, label.data(), std::min<size_t>(label.size(), 32));
  memset(image.header.data() + 42, ' ', 16);
  memcpy(image.header.data() + 42, "Nemra2001", 9);
  memcpy(image.header.data() + 58, "0123456789ABCDEF", 16);
  Put32(&image.header, 74, 0x80000);
  Put32(&image.header, 78, 20);
  Put32(&image.header, 82, 8);
  Put32(&image.header, 86, publicSize);
  Put32(&image.header, 90, privateSize);
  // These two counts must agree with EntriesOf, and the sizes above with the areas allocated
  // below.
  image.header[94] = 60;
  image.header[95] = 30;
  image.header[96] = 8;
  Put32(&image.header, 98, 0);
  image.header[102] = 1;
  image.header[104] = 1;
  image.publicArea.assign(publicSize, 0);
  image.privateArea.assign(privateSize, 0);
  return image;
}

void SetEntry(TokenImage* image, bool publicArea, unsigned index, uint16_t offset,
              uint16_t length) {
  // The index must stay below EntriesOf: public index 60 would land on byte 354, the first private
  // entry.
  const size_t at = DirectoryAt(publicArea) + 4 * index;
  Put16(&image->header, at, offset);
  Put16(&image->header, at + 2, length);
}

void PlaceRecord(TokenImage* image, bool publicArea, unsigned index, uint16_t offset,
                 const Bytes& record) {
  SetEntry(image, publicArea, index, offset, static_cast<uint16_t>(record.size()));
  Bytes& area = publicArea ? image->publicArea : image->privateArea;
  // The area must already hold offset + record.size() bytes, as the copy never grows it.
  memcpy(area.data() + offset, record.data(), record.size());
}

Bytes RecordHandle(uint16_t handle) {
  return Bytes{static_cast<unsigned char>(handle), static_cast<unsigned char>(handle >> 8)};
}

// An entry is type, length, then value, four bytes each for the first two. The old end is kept in
// at because the resize moves it.
void AppendEntry(Bytes* record, uint32_t type, const Bytes& value) {
  const size_t at = record->size();
  record->resize(at + 8);
  Put32(record, at, type);
  Put32(record, at + 4, static_cast<uint32_t>(value.size()));
  record->insert(record->end(), value.begin(), value.end());
}

void AppendULong(Bytes* record, uint32_t type, uint32_t value) {
  Bytes bytes(4);
  Put32(&bytes, 0, value);
  AppendEntry(record, type, bytes);
}

// The handle takes 2 bytes and each entry 8 plus its value, so handle 1 with "sound one" and "1"
// gives 2 + 12 + 17 + 9 = 40 bytes.
Bytes DataRecord(uint16_t handle, const std::string& label, const std::string& value) {
  Bytes record = RecordHandle(handle);
  AppendULong(&record, 0x00 /* CKA_CLASS */, 0 /* CKO_DATA */);
  AppendEntry(&record, 0x03 /* CKA_LABEL */, Bytes(label.begin(), label.end()));
  AppendEntry(&record, 0x11 /* CKA_VALUE */, Bytes(value.begin(), value.end()));
  return record;
}

// Handles 1, 2, 9 and 12 of DamagedImage; this order must follow the handles, not the directory,
// where "sound two" comes last.
const std::vector<std::string> kSoundLabels = {"sound one", "sound two", "first of nine",
                                               "overlapped"};

TokenImage DamagedImage(unsigned* entries) {
  TokenImage image = FormattedImage();
  unsigned entry = 0;
  PlaceRecord(&image, true, entry++, 0, DataRecord(1, "sound one", "1"));
  SetEntry(&image, true, entry++, 14990, 100);  // leaves the area
  // Offset plus length is 131070, which only a sum wider than 16 bits holds.
  SetEntry(&image, true, entry++, 0xFFFF, 0xFFFF);
  Bytes noClass = RecordHandle(5);
  AppendEntry(&noClass, CKA_LABEL, {'x'});
  PlaceRecord(&image, true, entry++, 1000, noClass);
  Bytes shortClass = RecordHandle(6);
  // Two bytes of value where AppendULong writes four.
  AppendEntry(&shortClass, CKA_CLASS, {0, 0});
  PlaceRecord(&image, true, entry++, 1100, shortClass);
  Bytes overrun = DataRecord(8, "overrun", "o");
  AppendEntry(&overrun, CKA_APPLICATION, Bytes(4, 'a'));
  // The last entry ends in 4 length bytes and 4 value bytes, so size - 8 is the length's low byte,
  // and 4 becomes 255.
  overrun[overrun.size() - 8] = 0xFF;  // its length now runs past the record
  PlaceRecord(&image, true, entry++, 1200, overrun);
  PlaceRecord(&image, true, entry++, 1300, DataRecord(9, "first of nine", "a"));
  PlaceRecord(&image, true, entry++, 1400, DataRecord(9, "second of nine", "b"));
  Bytes certificate = RecordHandle(10);
  AppendULong(&certificate, CKA_CLASS, CKO_CERTIFICATE);
  PlaceRecord(&image, true, entry++, 1500, certificate);
  Bytes secret = RecordHandle(11);
  AppendULong(&secret, CKA_CLASS, CKO_SECRET_KEY);
  PlaceRecord(&image, true, entry++, 1600, secret);
  PlaceRecord(&image, true, entry++, 1700, DataRecord(0, "handle zero", "z"));
  // One byte cannot even hold a handle.
  PlaceRecord(&image, true, entry++, 1800, Bytes{0x0D});
  PlaceRecord(&image, true, entry++, 1900, DataRecord(12, "overlapped", "c"));
  // Lies inside the record at 1900, starting on its class value, so its first two bytes read as
  // handle 0.
  SetEntry(&image, true, entry++, 1910, 10);
  PlaceRecord(&image, true, entry++, 2000, DataRecord(0xFFFF, "handle never given", "f"));
  Bytes unknownClass = RecordHandle(13);
  AppendULong(&unknownClass, CKA_CLASS, 0x55);
  PlaceRecord(&image, true, entry++, 2100, unknownClass);
  PlaceRecord(&image, true, entry++, 14000, DataRecord(2, "sound two", "2"));
  *entries = entry;
  return image;
}

// Unused entries are returned too, so a position in the result is the directory index.
std::vector<Entry> Directory(const TokenImage& image, bool publicArea) {
  std::vector<Entry> entries;
  for (unsigned i = 0; i < EntriesOf(publicArea); ++i) {
    const size_t at = DirectoryAt(publicArea) + 4 * i;
    entries.emplace_back(Get16(image.header, at), Get16(image.header, at + 2));
  }
  return entries;
}

std::map<uint16_t, Bytes> RecordsByHandle(const TokenImage& image, bool publicArea, int* duplicates,
                                          int* stray) {
  const Bytes& area = publicArea ? image.publicArea : image.privateArea;
  std::map<uint16_t, Bytes> records;
  if (duplicates != nullptr) *duplicates = 0;
  if (stray != nullptr) *stray = 0;
  for (const Entry& entry : Directory(image, publicArea)) {
    if (entry.second == 0) continue;
    // The sum is taken as size_t so that it cannot wrap at 16 bits. An entry too short for a
    // handle counts as stray as well.
    if (entry.second < 2 || static_cast<size_t>(entry.first) + entry.second > area.size()) {
      if (stray != nullptr) ++*stray;
      continue;
    }
    Bytes record(area.begin() + entry.first, area.begin() + entry.first + entry.second);
    // emplace keeps the first record of a handle: for handle 9 of DamagedImage that is "first of
    // nine".
    if (!records.emplace(Get16(record, 0), record).second && duplicates != nullptr) ++*duplicates;
  }
  return records;
}

// Entries before a broken one are still found; the first length that overruns ends the search. On
// false, *value is left untouched.
bool RecordValue(const Bytes& record, uint32_t type, Bytes* value) {
  size_t at = 2;
  while (at + 8 <= record.size()) {
    const uint32_t entryType = Get32(record, at);
    const uint32_t length = Get32(record, at + 4);
    // The loop condition keeps this subtraction from going below zero, and no sum with an untrue
    // length is formed.
    if (length > record.size() - at - 8) return false;
    if (entryType == type) {
      value->assign(record.begin() + at + 8, record.begin() + at + 8 + length);
      return true;
    }
    at += 8 + length;
  }
  return false;
}

Bytes PairNoteBytes(const TokenImage& image) {
  // Seven bytes, ending where the public directory starts.
  return Bytes(image.header.begin() + 107, image.header.begin() + 114);
}

bool SameFiles(const TokenImage& a, const TokenImage& b) {
  return a.header == b.header && a.publicArea == b.publicArea && a.privateArea == b.privateArea;
}

bool WriteSimTokenState(const std::string& path, const TokenImage& image) {
  std::ofstream out(path, std::ios::trunc);
  out << "application 01\n";
  out << "file-2001 " << HexText(Bytes(16, 0)) << "\n";
  out << "file-a001 " << HexText(image.header) << "\n";
  out << "file-a002 " << HexText(image.publicArea) << "\n";
  out << "file-a003 " << HexText(image.privateArea) << "\n";
  out << "hardware-serial " << HexText(Bytes{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF})
      << "\n";
  out << "so-pin " << HexText(Bytes{'8', '8', '8', '8', '8', '8', '8', '8'}) << "\n";
  out << "user-pin " << HexText(Bytes{'1', '2', '3', '4', '5', '6', '7', '8'}) << "\n";
  // Closing flushes, so a failed write shows in the stream state tested next.
  out.close();
  // The token takes only a state file of its user's alone.
  return static_cast<bool>(out) && chmod(path.c_str(), 0600) == 0;
}

bool ReadSimTokenState(const std::string& path, TokenImage* image) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string name, hex;
    fields >> name >> hex;
    const Bytes value = Hex(hex);
    // Other names are skipped, and a file with no line here keeps what the image held before.
    if (name == "file-a001") image->header = value;
    if (name == "file-a002") image->publicArea = value;
    if (name == "file-a003") image->privateArea = value;
  }
  // Directory reads up to header byte 473. The areas' sizes are not checked, and the image may be
  // changed even when this fails.
  return image->header.size() >= 474;
}

// Only lines already present are replaced; a store file without a line in from is not added.
bool ReplaceSimTokenFiles(const std::string& from, const std::string& to, const TokenImage& image) {
  std::ifstream in(from);
  if (!in) return false;
  std::ostringstream text;
  std::string line;
  while (std::getline(in, line)) {
    const std::string name = line.substr(0, line.find(' '));
    if (name == "file-a001") line = name + " " + HexText(image.header);
    if (name == "file-a002") line = name + " " + HexText(image.publicArea);
    if (name == "file-a003") line = name + " " + HexText(image.privateArea);
    text << line << "\n";
  }
  // Opened only after from was read to its end, so both paths may name the same file although this
  // empties it.
  std::ofstream out(to, std::ios::trunc);
  out << text.str();
  out.close();
  return static_cast<bool>(out) && chmod(to.c_str(), 0600) == 0;
}
