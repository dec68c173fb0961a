// INI files: the dialog framework's document that reads the language
// files, from a file and from memory, and the runtime's configuration
// document, which also writes a file back.
#include <unistd.h>

#include <string>
#include <vector>

#include "fuzz_input.h"
#include "ini_file.h"
#include "inifile.h"
#include "scratch_file.h"

namespace {

void ReadFrameworkDocument(const std::string& path, const std::vector<unsigned char>& text) {
  nemra::IniFile file;
  file.Load(path);
  const int64_t length = file.Output(nullptr);
  FUZZ_CHECK(length >= 0);
  std::vector<char> buffer(static_cast<size_t>(length) + 1);
  FUZZ_CHECK(file.Output(buffer.data()) == length);
  for (const char* name : {"settings", "strings", ""}) {
    if (nemra::IniSection* section = file.GetSection(name)) {
      section->GetString("CodePage");
      section->GetString(uint64_t{1010});
    }
  }
  // The memory form stops at the first NUL, as a C string does.
  std::string memory(text.begin(), text.end());
  nemra::IniFile fromMemory;
  fromMemory.Load(memory.c_str());
  fromMemory.Output(nullptr);
}

void ReadRuntimeDocument(const std::string& path) {
  CIniFile file(path);
  if (!file.Load()) return;
  // The first sections by index (past the last one the names are empty).
  for (uint32_t s = 0; s < 4; ++s) {
    const std::string section = file.SectionName(s);
    file.GetEntry(section, file.EntryName(section, 0), "default");
    file.GetInt(section, file.EntryName(section, 1), 7);
    file.GetDouble(section, file.EntryName(section, 2), 0.5);
  }
  // Written anew each time: a file cut short and written again is flushed
  // to the disk when it is closed.
  const std::string saved = ScratchPath("saved");
  unlink(saved.c_str());
  file.SetPath(saved);
  if (file.Save()) {
    CIniFile again(saved);
    again.Load();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = WriteScratchFile("input", data, size);
  ReadFrameworkDocument(path, std::vector<unsigned char>(data, data + size));
  ReadRuntimeDocument(path);
  return 0;
}
