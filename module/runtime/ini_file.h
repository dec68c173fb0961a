// A small configuration file held in memory: bracketed section headers,
// name=value entries and comment lines, kept in file order with their
// comments. Section and entry names are looked up without regard to letter
// case; everything else is stored byte for byte.
#ifndef VO_RUNTIME_INI_FILE_H
#define VO_RUNTIME_INI_FILE_H

#include <cstdint>
#include <string>
#include <vector>

struct IniSectionBody {
  std::vector<std::string> entryNames;
  std::vector<std::string> entryValues;  // parallel to entryNames
  std::vector<std::string> comments;     // without their comment character
};

// Indices are 32-bit and unsigned, so a negative index is simply out of
// range. Getters answer copies; out-of-range indices and missing names give
// "", 0 or the caller's default, and false from setters and deleters.
class CIniFile {
 public:
  explicit CIniFile(const std::string& path = "");
  virtual ~CIniFile();

  void SetPath(const std::string& path);
  // Adds the file's contents to the document (it is not cleared first).
  bool Load();
  bool Save();
  void Clear();

  int64_t FindSection(const std::string& section) const;
  int64_t FindEntry(uint32_t section, const std::string& entry) const;
  // Appends a section even when one of that name exists.
  uint32_t AddSection(const std::string& section);
  std::string SectionName(uint32_t section) const;

  uint32_t EntryCount(uint32_t section) const;
  uint32_t EntryCount(const std::string& section) const;
  std::string EntryName(uint32_t section, uint32_t entry) const;
  std::string EntryName(const std::string& section, uint32_t entry) const;

  std::string GetEntry(const std::string& section, const std::string& entry,
                       const std::string& defaultValue = "") const;
  std::string GetEntryAt(uint32_t section, uint32_t entry,
                         const std::string& defaultValue = "") const;
  int GetInt(const std::string& section, const std::string& entry, int defaultValue = 0) const;
  // The default goes through "%f" first, so it comes back cut to six decimals.
  double GetDouble(const std::string& section, const std::string& entry,
                   double defaultValue = 0.0) const;
  // sscanf of the entry's value; 0 when the value is missing or empty.
  int ScanEntry(const std::string& section, const std::string& entry, const char* format, ...)
      const __attribute__((format(scanf, 4, 5)));

  bool SetEntry(const std::string& section, const std::string& entry, const std::string& value,
                bool create = true);
  bool SetEntryAt(uint32_t section, uint32_t entry, const std::string& value);
  bool SetInt(const std::string& section, const std::string& entry, int value,
              bool create = true);
  bool SetDouble(const std::string& section, const std::string& entry, double value,
                 bool create = true);
  // Creates section and entry as needed. Text of more than
  // kMaxFormattedLength characters is refused (false, nothing stored).
  bool SetFormatted(const std::string& section, const std::string& entry, const char* format,
                    ...) __attribute__((format(printf, 4, 5)));
  static constexpr size_t kMaxFormattedLength = 2047;

  bool DeleteEntry(const std::string& section, const std::string& entry);
  bool DeleteSection(const std::string& section);

  void AddFileComment(const std::string& text);
  std::string FileComment(uint32_t comment) const;
  bool DeleteFileComment(uint32_t comment);

  bool AddSectionComment(uint32_t section, const std::string& text);
  bool AddSectionComment(const std::string& section, const std::string& text);
  uint32_t SectionCommentCount(uint32_t section) const;
  uint32_t SectionCommentCount(const std::string& section) const;
  std::string SectionComment(uint32_t section, uint32_t comment) const;
  std::string SectionComment(const std::string& section, uint32_t comment) const;
  bool DeleteSectionComment(uint32_t section, uint32_t comment);
  bool DeleteSectionComment(const std::string& section, uint32_t comment);
  bool ClearSectionComments(uint32_t section);
  bool ClearSectionComments(const std::string& section);

  std::string NormaliseCase(const std::string& text) const;

 private:
  // Null when the section does not exist.
  const IniSectionBody* Body(uint32_t section) const;
  IniSectionBody* Body(uint32_t section);
  // The first section of that name, or an index out of range.
  uint32_t IndexOf(const std::string& section) const;

  bool caseInsensitive_;
  std::string path_;
  std::vector<IniSectionBody> bodies_;
  std::vector<std::string> names_;  // parallel to bodies_
  std::vector<std::string> fileComments_;
};

#endif
