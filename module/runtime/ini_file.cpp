/*
 * Holds an INI document in parallel lists: names_ and bodies_ share the section index, and inside
 * a body entryNames and entryValues share the entry index. Load parses a file into these lists and
 * Save writes them back. Methods given a section name mostly resolve it through IndexOf and then
 * Body, so an unknown name and a bad index end in the same null check. Deleting shifts later
 * indexes down, and adding a section may move the bodies, so a Body pointer must not be kept
 * across either.
 */
#include "ini_file.h"

#include <cctype>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace {

// Normalises both sides for the comparison only, so stored names keep their spelling. The first
// match wins, and -1 means none.
int64_t FindName(const std::vector<std::string>& names, const std::string& wanted,
                 const CIniFile& file) {
  const std::string key = file.NormaliseCase(wanted);
  for (size_t i = 0; i < names.size(); ++i)
    if (file.NormaliseCase(names[i]) == key) return static_cast<int64_t>(i);
  return -1;
}

// An index out of range gives an empty string, which a caller cannot tell from a stored empty one.
std::string At(const std::vector<std::string>& list, uint32_t index) {
  return index < list.size() ? list[index] : std::string();
}

bool EraseAt(std::vector<std::string>* list, uint32_t index) {
  if (index >= list->size()) return false;
  list->erase(list->begin() + index);
  return true;
}

}  // namespace

CIniFile::CIniFile(const std::string& path) : caseInsensitive_(true), path_(path) {}

CIniFile::~CIniFile() = default;

void CIniFile::SetPath(const std::string& path) { path_ = path; }

// Adds to what the document already holds, so call Clear first for a fresh read. A failure partway
// keeps the lines read so far. The result is also false when the document has no section at the
// end, even if comments were read.
bool CIniFile::Load() {
  std::ifstream in(path_, std::ios::binary);
  if (!in) return false;
  std::string current;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    // Binary mode leaves the carriage return of a CRLF line in place; without this it would become
    // part of names and values.
    if (line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    // Bytes from 0x80 up are negative as signed char; the C library's
    // classification is undefined for them, and they are not printable here.
    const signed char first = static_cast<signed char>(line[0]);
    if (first < 0 || !isprint(first)) {
      printf("Failing on char %d\n", first);
      fflush(stdout);
      return false;
    }
    // Whichever mark comes first decides the kind of line. So a=b;c stores the value b;c, while
    // a;b=c is the comment b=c and its leading a is dropped.
    const size_t mark = line.find_first_of(";#[=");
    if (mark == std::string::npos) {
      // A line without a mark becomes an entry with an empty value. Before the first header
      // current is empty, so SetEntry creates a section with an empty name for it.
      SetEntry(current, line, "", true);
    } else if (line[mark] == ';' || line[mark] == '#') {
      const std::string comment = line.substr(mark + 1);
      if (!names_.empty())
        AddSectionComment(current, comment);  // dropped when no such section
      else
        fileComments_.push_back(comment);
    } else if (line[mark] == '=') {
      // A repeated entry name in the same section replaces the earlier value.
      SetEntry(current, line.substr(0, mark), line.substr(mark + 1), true);
    } else {
      // Searching from the end lets a name contain a bracket: [a]b] opens the section a]b.
      const size_t close = line.rfind(']');
      // Without a closing bracket the line is ignored and later entries still go to the previous
      // section.
      if (close == std::string::npos || close < mark) continue;
      current = line.substr(mark + 1, close - mark - 1);
      AddSection(current);
    }
  }
  return !names_.empty();
}

bool CIniFile::Save() {
  // Binary mode keeps the explicit "\r\n" from being expanded again on Windows. Opening also
  // empties the old file, so a later failure does not leave its former content.
  FILE* out = fopen(path_.c_str(), "wb");
  if (out == nullptr) return false;
  bool ok = true;
  auto writeLine = [&](const std::string& text) {
    if (fputs(text.c_str(), out) < 0 || fputs("\r\n", out) < 0 || fflush(out) != 0) ok = false;
  };
  // Comments come out with ';' even if they were read with '#', and those of a section are
  // gathered ahead of its entries.
  for (const std::string& comment : fileComments_) writeLine(";" + comment);
  if (!fileComments_.empty()) writeLine("");
  for (size_t s = 0; s < names_.size(); ++s) {
    const IniSectionBody& body = bodies_[s];
    writeLine("[" + names_[s] + "]");
    for (const std::string& comment : body.comments) writeLine(";" + comment);
    for (size_t e = 0; e < body.entryNames.size(); ++e) {
      // An entry read as "name=" is therefore written back as plain "name"; Load gives both an
      // empty value.
      if (body.entryValues[e].empty())
        writeLine(body.entryNames[e]);
      else
        writeLine(body.entryNames[e] + "=" + body.entryValues[e]);
    }
    writeLine("");
  }
  // A full disk must not look like a saved file.
  if (fclose(out) != 0) ok = false;
  return ok;
}

// The path and the case setting stay, so the object can load again at once.
void CIniFile::Clear() {
  bodies_.clear();
  names_.clear();
  fileComments_.clear();
}

int64_t CIniFile::FindSection(const std::string& section) const {
  return FindName(names_, section, *this);
}

int64_t CIniFile::FindEntry(uint32_t section, const std::string& entry) const {
  const IniSectionBody* body = Body(section);
  return body ? FindName(body->entryNames, entry, *this) : -1;
}

// Does not look for an existing section of that name. Name lookups stop at the first match, so a
// later duplicate is reached only by its index while the first exists.
uint32_t CIniFile::AddSection(const std::string& section) {
  names_.push_back(section);
  bodies_.emplace_back();
  return static_cast<uint32_t>(names_.size() - 1);
}

std::string CIniFile::SectionName(uint32_t section) const { return At(names_, section); }

uint32_t CIniFile::EntryCount(uint32_t section) const {
  const IniSectionBody* body = Body(section);
  return body ? static_cast<uint32_t>(body->entryNames.size()) : 0;
}

uint32_t CIniFile::EntryCount(const std::string& section) const {
  return EntryCount(IndexOf(section));
}

std::string CIniFile::EntryName(uint32_t section, uint32_t entry) const {
  const IniSectionBody* body = Body(section);
  return body ? At(body->entryNames, entry) : std::string();
}

std::string CIniFile::EntryName(const std::string& section, uint32_t entry) const {
  return EntryName(IndexOf(section), entry);
}

// The default stands in for a missing section or entry only; an entry with an empty value gives
// the empty string.
std::string CIniFile::GetEntry(const std::string& section, const std::string& entry,
                               const std::string& defaultValue) const {
  const IniSectionBody* body = Body(IndexOf(section));
  if (body == nullptr) return defaultValue;
  int64_t index = FindName(body->entryNames, entry, *this);
  return index < 0 ? defaultValue : body->entryValues[static_cast<size_t>(index)];
}

std::string CIniFile::GetEntryAt(uint32_t section, uint32_t entry,
                                 const std::string& defaultValue) const {
  const IniSectionBody* body = Body(section);
  if (body == nullptr || entry >= body->entryValues.size()) return defaultValue;
  return body->entryValues[entry];
}

int CIniFile::GetInt(const std::string& section, const std::string& entry,
                     int defaultValue) const {
  // The default goes through the same text conversion as a stored value. An existing entry that
  // does not start with a number gives 0, not the default.
  return atoi(GetEntry(section, entry, std::to_string(defaultValue)).c_str());
}

// The default passes through text with six decimals, so 0.0000004 comes back as 0.
double CIniFile::GetDouble(const std::string& section, const std::string& entry,
                           double defaultValue) const {
  // std::to_string of a double is "%f".
  return atof(GetEntry(section, entry, std::to_string(defaultValue)).c_str());
}

// Answers what vsscanf does: the number of fields stored, or EOF when the value ends before the
// first conversion. A missing or empty entry gives 0. The pointers passed must match the format.
int CIniFile::ScanEntry(const std::string& section, const std::string& entry,
                        const char* format, ...) const {
  const std::string value = GetEntry(section, entry, "");
  if (value.empty() || format == nullptr) return 0;
  va_list args;
  va_start(args, format);
  int result = vsscanf(value.c_str(), format, args);
  va_end(args);
  return result;
}

// With create false only an existing entry is changed. With create true a missing section and a
// missing entry are both added.
bool CIniFile::SetEntry(const std::string& section, const std::string& entry,
                        const std::string& value, bool create) {
  IniSectionBody* body = Body(IndexOf(section));
  if (body == nullptr) {
    if (!create) return false;
    // The pointer is taken after AddSection, which may reallocate bodies_.
    body = &bodies_[AddSection(section)];
  }
  int64_t index = FindName(body->entryNames, entry, *this);
  if (index < 0) {
    if (!create) return false;
    body->entryNames.push_back(entry);
    body->entryValues.push_back(value);
  } else {
    body->entryValues[static_cast<size_t>(index)] = value;
  }
  return true;
}

bool CIniFile::SetEntryAt(uint32_t section, uint32_t entry, const std::string& value) {
  IniSectionBody* body = Body(section);
  if (body == nullptr || entry >= body->entryValues.size()) return false;
  body->entryValues[entry] = value;
  return true;
}

bool CIniFile::SetInt(const std::string& section, const std::string& entry, int value,
                      bool create) {
  return SetEntry(section, entry, std::to_string(value), create);
}

// Stores six decimals: 0.1234567 is kept as 0.123457.
bool CIniFile::SetDouble(const std::string& section, const std::string& entry, double value,
                         bool create) {
  return SetEntry(section, entry, std::to_string(value), create);
}

bool CIniFile::SetFormatted(const std::string& section, const std::string& entry,
                            const char* format, ...) {
  if (format == nullptr) return false;
  // The extra byte holds the terminator. vsnprintf reports the length the whole text would have
  // had, which is how a cut is noticed below.
  char buffer[kMaxFormattedLength + 1];
  va_list args;
  va_start(args, format);
  int length = vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  // A cut value would be stored as if it were whole.
  if (length < 0 || static_cast<size_t>(length) > kMaxFormattedLength) return false;
  return SetEntry(section, entry, buffer, true);
}

bool CIniFile::DeleteEntry(const std::string& section, const std::string& entry) {
  IniSectionBody* body = Body(IndexOf(section));
  if (body == nullptr) return false;
  int64_t index = FindName(body->entryNames, entry, *this);
  if (index < 0) return false;
  // Both lists must lose the same index, or the later names would pair with the wrong values.
  body->entryNames.erase(body->entryNames.begin() + index);
  body->entryValues.erase(body->entryValues.begin() + index);
  return true;
}

bool CIniFile::DeleteSection(const std::string& section) {
  int64_t index = FindSection(section);
  if (index < 0) return false;
  // Names and bodies are erased together for the same reason; later sections move down by one
  // index.
  names_.erase(names_.begin() + index);
  bodies_.erase(bodies_.begin() + index);
  return true;
}

void CIniFile::AddFileComment(const std::string& text) { fileComments_.push_back(text); }

std::string CIniFile::FileComment(uint32_t comment) const { return At(fileComments_, comment); }

bool CIniFile::DeleteFileComment(uint32_t comment) { return EraseAt(&fileComments_, comment); }

bool CIniFile::AddSectionComment(uint32_t section, const std::string& text) {
  IniSectionBody* body = Body(section);
  if (body == nullptr) return false;
  body->comments.push_back(text);
  return true;
}

// Unlike SetEntry, this creates no section: an unknown name gives an index without a body, and so
// false.
bool CIniFile::AddSectionComment(const std::string& section, const std::string& text) {
  return AddSectionComment(IndexOf(section), text);
}

uint32_t CIniFile::SectionCommentCount(uint32_t section) const {
  const IniSectionBody* body = Body(section);
  return body ? static_cast<uint32_t>(body->comments.size()) : 0;
}

uint32_t CIniFile::SectionCommentCount(const std::string& section) const {
  return SectionCommentCount(IndexOf(section));
}

std::string CIniFile::SectionComment(uint32_t section, uint32_t comment) const {
  const IniSectionBody* body = Body(section);
  return body ? At(body->comments, comment) : std::string();
}

std::string CIniFile::SectionComment(const std::string& section, uint32_t comment) const {
  return SectionComment(IndexOf(section), comment);
}

bool CIniFile::DeleteSectionComment(uint32_t section, uint32_t comment) {
  IniSectionBody* body = Body(section);
  return body != nullptr && EraseAt(&body->comments, comment);
}

bool CIniFile::DeleteSectionComment(const std::string& section, uint32_t comment) {
  return DeleteSectionComment(IndexOf(section), comment);
}

// True even if there were no comments; false only means that the section does not exist.
bool CIniFile::ClearSectionComments(uint32_t section) {
  IniSectionBody* body = Body(section);
  if (body == nullptr) return false;
  body->comments.clear();
  return true;
}

bool CIniFile::ClearSectionComments(const std::string& section) {
  return ClearSectionComments(IndexOf(section));
}

// The cast to unsigned char matters because tolower is undefined for negative values other than
// EOF.
std::string CIniFile::NormaliseCase(const std::string& text) const {
  std::string copy = text;
  if (caseInsensitive_)
    for (char& c : copy) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return copy;
}

// Checks the range for the methods that take an index; the null it returns is how they notice a
// missing section.
const IniSectionBody* CIniFile::Body(uint32_t section) const {
  return section < bodies_.size() ? &bodies_[section] : nullptr;
}

IniSectionBody* CIniFile::Body(uint32_t section) {
  return section < bodies_.size() ? &bodies_[section] : nullptr;
}

uint32_t CIniFile::IndexOf(const std::string& section) const {
  // No document holds 2^32 sections, so the largest index is never in range.
  int64_t index = FindSection(section);
  return index < 0 ? UINT32_MAX : static_cast<uint32_t>(index);
}
