// The INI document behind the language files: named sections of key=value
// pairs, with a fixed set of escapes in values. Section names and keys are
// compared byte by byte; a missing key reads as the absence marker.
#ifndef VO_PANELKIT_INIFILE_H
#define VO_PANELKIT_INIFILE_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace nemra {

// Stands for a missing key wherever a value is returned; a stored value equal
// to it cannot be told from an absent one.
extern const char* const kAbsentValue;

class IniSection {
 public:
  explicit IniSection(const std::string& name);

  const std::string& GetName() const { return m_name; }

  // False, leaving the stored value, when the key exists.
  bool AddKeyValue(const std::string& key, const std::string& value);
  // The key is the id's low 32 bits written as a signed decimal number.
  bool AddKeyValue(uint64_t id, const std::string& value);
  std::string GetString(const std::string& key) const;
  std::string GetString(uint64_t id) const;
  bool SetString(const std::string& key, const std::string& value);

  // Writes every pair as "key=value\r\n" in key order and answers the number
  // of characters; with a null buffer it only counts. The buffer needs one
  // byte more than the answer: a NUL follows the last line.
  int64_t Output(char* buffer) const;

 private:
  std::string m_name;
  std::map<std::string, std::string> m_values;
};

class IniFile {
 public:
  enum LineKind { kSectionLine = 1, kKeyValueLine = 2, kCommentLine = 3, kOtherLine = 4 };

  IniFile();
  ~IniFile();
  IniFile(const IniFile&) = delete;
  IniFile& operator=(const IniFile&) = delete;

  // Reads the file at that path. A file that cannot be opened answers false
  // and keeps the document; a failed line answers false and keeps the
  // sections read before it.
  bool Load(const std::string& path);
  // Reads NUL-terminated INI text (not a path). Empty text answers false and
  // keeps the document.
  bool Load(const char* text);

  IniSection* GetSection(const std::string& name) const;
  // Null for an empty name; the existing section of that name; else a new one.
  IniSection* CreateSection(const std::string& name);
  void ClearUp();

  // "[name]\r\n" and the section's lines for every section in name order;
  // answers the characters plus one for the terminating NUL, 0 when empty.
  int64_t Output(char* buffer) const;

  bool _ProcessLine(const std::string& line, IniSection*& current);
  LineKind _ParseLine(const std::string& line, std::string& keyOrName, std::string& value) const;

 private:
  bool _ProcessLines(const std::string& text);

  std::map<std::string, std::unique_ptr<IniSection>> m_sections;
};

// Removes blanks (space, tab, carriage return): mode bit 1 from the left,
// bit 2 from the right. A text made only of blanks is left unchanged.
void RemoveSpaceChar(std::string& text, int mode);
// Replaces the first occurrence again and again, each time searching from the
// start, until none is left. The pattern must be non-empty and must not occur
// in the replacement.
void ReplaceString(std::string& text, const std::string& pattern, const std::string& replacement);

// Wide and multibyte conversions; an error gives the empty text. A non-zero
// restart flag starts from the initial conversion state.
std::string ToStringA(const std::wstring& text, int restart);
std::wstring ToStringW(const std::string& text, int restart);

}  // namespace nemra

#endif
