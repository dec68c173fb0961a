/*
 * Reads INI text into sections of key and value strings, looks values up by text or numeric key,
 * and writes everything back as text. Once they have text, both Load forms drop the old sections
 * and pass it line by line to _ProcessLine, which sorts lines with _ParseLine and carries the
 * current section from one to the next. The first line that fails ends the load, and what was read
 * before it stays. The free functions at the end trim, replace and convert strings.
 */
#include "inifile.h"

#include <clocale>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <fstream>
#include <locale.h>
#include <sstream>
#include <vector>

namespace nemra {

// Returned by GetString for a missing key, so that callers can tell it from a key whose value is
// empty.
const char* const kAbsentValue = "DEFAULT_7C0E3B9A51F64D28A9E07B3C6D1F5A42";

namespace {

const char kBlanks[] = " \t\r";

// Only the low 32 bits count, read as signed: 4294967295 becomes "-1" and 4294967301 becomes "5".
std::string KeyOfId(uint64_t id) {
  return std::to_string(static_cast<int32_t>(static_cast<uint32_t>(id)));
}

// Resolves the escapes of a value. The byte 0x01 parks a doubled backslash
// with its letter while the single form is replaced.
void ResolveEscapes(std::string& value) {
  // The order matters. A backslash and r become a carriage return, while two backslashes and r are
  // parked, restored and cut to one backslash and r by the last step. Were that step first, they
  // would turn into a carriage return as well.
  static const char* const kSteps[][2] = {
      {"\\\\r", "\x01"}, {"\\r", "\r"}, {"\x01", "\\\\r"},
      {"\\\\n", "\x01"}, {"\\n", "\n"}, {"\x01", "\\\\n"},
      {"\\\\t", "\x01"}, {"\\t", "\t"}, {"\x01", "\\\\t"},
      {"\\\\", "\\"},
  };
  for (const auto& step : kSteps) ReplaceString(value, step[0], step[1]);
}

}  // namespace

IniSection::IniSection(const std::string& name) : m_name(name) {}

bool IniSection::AddKeyValue(const std::string& key, const std::string& value) {
  // The first value of a key wins: a duplicate changes nothing and returns false, which makes a
  // load fail. SetString overwrites instead.
  return m_values.emplace(key, value).second;
}

bool IniSection::AddKeyValue(uint64_t id, const std::string& value) {
  return AddKeyValue(KeyOfId(id), value);
}

std::string IniSection::GetString(const std::string& key) const {
  auto found = m_values.find(key);
  return found == m_values.end() ? std::string(kAbsentValue) : found->second;
}

std::string IniSection::GetString(uint64_t id) const { return GetString(KeyOfId(id)); }

bool IniSection::SetString(const std::string& key, const std::string& value) {
  m_values[key] = value;
  return true;
}

// With a null buffer this only counts. The count leaves out the terminating zero, though it is
// copied: the next line overwrites it, and the last one ends the text.
int64_t IniSection::Output(char* buffer) const {
  int64_t written = 0;
  for (const auto& pair : m_values) {
    const std::string line = pair.first + "=" + pair.second + "\r\n";
    if (buffer != nullptr) memcpy(buffer + written, line.c_str(), line.size() + 1);
    written += static_cast<int64_t>(line.size());
  }
  return written;
}

IniFile::IniFile() = default;

IniFile::~IniFile() { ClearUp(); }

bool IniFile::Load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream contents;
  contents << in.rdbuf();
  // Cleared only after the file has opened, so a path that cannot be opened leaves the old
  // sections in place.
  ClearUp();
  return _ProcessLines(contents.str());
}

// Takes the INI text itself, not a path. A string literal or char pointer selects this overload,
// so a path must be passed as a std::string.
bool IniFile::Load(const char* text) {
  if (text == nullptr || *text == '\0') return false;
  ClearUp();
  return _ProcessLines(text);
}

bool IniFile::_ProcessLines(const std::string& text) {
  IniSection* current = nullptr;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    if (!_ProcessLine(line, current)) return false;
  }
  return true;
}

// The file keeps ownership; the pointer is dangling after ClearUp, and so after a Load that got as
// far as clearing.
IniSection* IniFile::GetSection(const std::string& name) const {
  auto found = m_sections.find(name);
  return found == m_sections.end() ? nullptr : found->second.get();
}

IniSection* IniFile::CreateSection(const std::string& name) {
  if (name.empty()) return nullptr;
  // A repeated header finds the existing section, so its lines are added to the earlier ones.
  std::unique_ptr<IniSection>& slot = m_sections[name];
  if (!slot) slot = std::make_unique<IniSection>(name);
  return slot.get();
}

void IniFile::ClearUp() { m_sections.clear(); }

int64_t IniFile::Output(char* buffer) const {
  if (m_sections.empty()) return 0;
  int64_t written = 0;
  for (const auto& pair : m_sections) {
    const std::string header = "[" + pair.first + "]\r\n";
    if (buffer != nullptr) memcpy(buffer + written, header.c_str(), header.size() + 1);
    written += static_cast<int64_t>(header.size());
    written += pair.second->Output(buffer != nullptr ? buffer + written : nullptr);
  }
  // The extra one is the terminating zero, so a first call with null gives the buffer size to
  // allocate. Section "s" with a=1 takes 5 + 5 + 1 = 11 bytes. Without sections the result is 0
  // and nothing is written.
  return written + 1;
}

bool IniFile::_ProcessLine(const std::string& line, IniSection*& current) {
  if (line.empty()) return true;
  std::string keyOrName;
  std::string value;
  switch (_ParseLine(line, keyOrName, value)) {
    case kSectionLine: {
      IniSection* section = CreateSection(keyOrName);
      if (section == nullptr) return false;
      current = section;
      return true;
    }
    case kKeyValueLine:
      // A key before any section header fails the load.
      return current != nullptr && current->AddKeyValue(keyOrName, value);
    default:
      return true;
  }
}

IniFile::LineKind IniFile::_ParseLine(const std::string& line, std::string& keyOrName,
                                      std::string& value) const {
  std::string text = line;
  RemoveSpaceChar(text, 1);
  if (text.empty()) return kOtherLine;
  if (text[0] == ';' || text[0] == '#') return kCommentLine;
  if (text[0] == '[') {
    // A header without "]" comes back with an empty name, which fails its line.
    const size_t close = text.rfind(']');
    // The last "]" closes the name: "[a]b]" gives "a]b", and text after it is ignored.
    keyOrName = close == std::string::npos ? std::string() : text.substr(1, close - 1);
    return kSectionLine;
  }
  // The first "=" divides the line: "a=b=c" gives key "a" and value "b=c". The key is trimmed on
  // both sides, the value keeps its blanks.
  const size_t equals = text.find('=');
  if (equals == std::string::npos) return kOtherLine;
  keyOrName = text.substr(0, equals);
  RemoveSpaceChar(keyOrName, 3);
  value = text.substr(equals + 1);
  ResolveEscapes(value);
  return kKeyValueLine;
}

// Bit 1 trims the front and bit 2 the end, so 3 trims both. Text made only of blanks is left as it
// is.
void RemoveSpaceChar(std::string& text, int mode) {
  const size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string::npos) return;
  // The end goes first, as cutting the front would shift the positions.
  if (mode & 2) text.erase(text.find_last_not_of(kBlanks) + 1);
  if (mode & 1) text.erase(0, first);
}

void ReplaceString(std::string& text, const std::string& pattern, const std::string& replacement) {
  if (text.empty() || pattern.empty()) return;
  // Each search starts again at the front, so replaced text is searched too: a run of four
  // backslashes shrinks to one when two are replaced by one. A replacement must not contain its
  // pattern, or the loop never ends.
  for (size_t at = text.find(pattern); at != std::string::npos; at = text.find(pattern))
    text.replace(at, pattern.size(), replacement);
}

// Converts in the thread's current locale, up to the first zero character. A restart of 0
// continues from the shift state the thread's last call left; a character that cannot be converted
// gives an empty string.
std::string ToStringA(const std::wstring& text, int restart) {
  thread_local mbstate_t state{};
  if (restart != 0) state = mbstate_t{};
  const wchar_t* source = text.c_str();
  // The measuring pass works on a copy, so the real conversion starts from the same state.
  mbstate_t probe = state;
  const size_t length = wcsrtombs(nullptr, &source, 0, &probe);
  if (length == static_cast<size_t>(-1)) return std::string();
  std::vector<char> out(length + 1);
  source = text.c_str();
  wcsrtombs(out.data(), &source, out.size(), &state);
  return std::string(out.data(), length);
}

std::wstring ToStringW(const std::string& text, int restart) {
  thread_local mbstate_t state{};
  if (restart != 0) state = mbstate_t{};
  // An English UTF-8 character-type locale for this thread alone, so the
  // host's global locale is never changed behind its other threads.
  locale_t english = newlocale(LC_CTYPE_MASK, "en_US.UTF-8", static_cast<locale_t>(0));
  if (english == static_cast<locale_t>(0))
    english = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  const locale_t previous =
      english != static_cast<locale_t>(0) ? uselocale(english) : static_cast<locale_t>(0);
  std::wstring result;
  const char* source = text.c_str();
  mbstate_t probe = state;
  const size_t length = mbsrtowcs(nullptr, &source, 0, &probe);
  // A failed conversion leaves the result empty but does not return here, as the locale must still
  // be put back.
  if (length != static_cast<size_t>(-1)) {
    std::vector<wchar_t> out(length + 1);
    source = text.c_str();
    mbsrtowcs(out.data(), &source, out.size(), &state);
    result.assign(out.data(), length);
  }
  if (english != static_cast<locale_t>(0)) {
    // The previous locale returns first: a locale must not be freed while the thread uses it.
    uselocale(previous);
    freelocale(english);
  }
  return result;
}

}  // namespace nemra
