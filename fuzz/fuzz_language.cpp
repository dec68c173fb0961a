// Language files as the dialogs use them: the file of a language id loaded,
// its settings checked, every text a dialog shows looked up and prepared
// for display (its number placeholders filled, split into characters).
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "multilang.h"
#include "panel_text.h"
#include "scratch_file.h"

namespace {

// The string ids of the dialogs' texts, and one no file has.
const uint64_t kStringIds[] = {1,     2,     140,   1010,  1011,  1013,  1015,  2003,
                               2010,  2013,  2014,  2015,  2018,  2022,  20001, 20002,
                               20003, 30005, 33014, 33015, 33035, 0xFFFFFFFFu};

void Prepare(const std::string& text) {
  const std::string filled = FormatCounts(text, {3, 12});
  FormatCounts(text, {});
  std::string joined;
  for (const std::string& character : SplitCharacters(filled)) {
    FUZZ_CHECK(!character.empty());
    joined += character;
  }
  // Splitting loses and adds nothing.
  FUZZ_CHECK(joined == filled);
  IsValidUtf8(filled);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  WriteScratchFile("lang_1033.lng", data, size);
  nemra::MultiLanguage language;
  language.SetPath(ScratchDirectory());
  language.SetPrefix("lang");
  language.SetCodePage(1033);
  Prepare(language.GetLanguageName());
  Prepare(language.GetFontFaceName());
  language.GetFontHeight();
  for (uint64_t id : kStringIds) Prepare(language.GetString(id, "default %d of %d"));
  language.GetNumber("FontHeight", 8);
  return 0;
}
