// The token's three store files as another installation writes them, built
// and read here byte by byte from the documented layout (never through the
// store), so the tests catch a store that drifts from it.
#ifndef VO_OBJECTS_TEST_TOKEN_IMAGE_H
#define VO_OBJECTS_TEST_TOKEN_IMAGE_H

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

using Bytes = std::vector<unsigned char>;

struct TokenImage {
  Bytes header;       // file 0xA001
  Bytes publicArea;   // file 0xA002
  Bytes privateArea;  // file 0xA003
};

// A formatted token: header fields as the header builder sets them, empty
// directories, zeroed areas of the given sizes.
TokenImage FormattedImage(uint32_t publicSize = 15000, uint32_t privateSize = 10000,
                          const std::string& label = "Test token");

// A directory entry, and a record placed at an offset under an entry.
void SetEntry(TokenImage* image, bool publicArea, unsigned index, uint16_t offset, uint16_t length);
void PlaceRecord(TokenImage* image, bool publicArea, unsigned index, uint16_t offset,
                 const Bytes& record);

// Record entries as the layout gives them.
Bytes RecordHandle(uint16_t handle);
void AppendEntry(Bytes* record, uint32_t type, const Bytes& value);
void AppendULong(Bytes* record, uint32_t type, uint32_t value);
// A data object's record: class, label, value.
Bytes DataRecord(uint16_t handle, const std::string& label, const std::string& value);

using Entry = std::pair<uint16_t, uint16_t>;  // offset, length
std::vector<Entry> Directory(const TokenImage& image, bool publicArea);
// The records the used entries name, by handle; a handle named twice is
// reported in *duplicates. Entries outside the area are reported in *stray.
std::map<uint16_t, Bytes> RecordsByHandle(const TokenImage& image, bool publicArea,
                                          int* duplicates = nullptr, int* stray = nullptr);

// A token whose public directory holds, besides two sound records, entries
// that leave the area or overlap, records without a class or with one too
// short, with entries that run past their end, a handle twice, handles 0
// and 0xFFFF, a certificate without its type, a secret key without its key
// type and a class nobody knows. *entries: the directory entries used.
TokenImage DamagedImage(unsigned* entries);
// The labels of the objects a damaged token yields, in handle order.
extern const std::vector<std::string> kSoundLabels;

// The value of one attribute of a record; false when it has none.
bool RecordValue(const Bytes& record, uint32_t type, Bytes* value);

// Header bytes 107 to 113, where the store keeps its key-pair note.
Bytes PairNoteBytes(const TokenImage& image);
// The three files hold the same bytes.
bool SameFiles(const TokenImage& a, const TokenImage& b);

// The simulated token's state file for this image: an initialised token
// with the application and its files (mode 0600).
bool WriteSimTokenState(const std::string& path, const TokenImage& image);
bool ReadSimTokenState(const std::string& path, TokenImage* image);
// The state file at from with its store files replaced by the image's, the
// rest (its keys, PINs and counters) as it stands, written to to.
bool ReplaceSimTokenFiles(const std::string& from, const std::string& to, const TokenImage& image);

#endif
