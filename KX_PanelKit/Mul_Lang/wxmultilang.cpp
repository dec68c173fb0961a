/*
 * Adapts C strings for the language module in namespace nemra and cuts its answers to C-string
 * length.
 */
#include "wxmultilang.h"

#include "multilang.h"

namespace {

// Constructing a std::string from a null pointer is undefined behaviour, so null becomes an empty
// string first.
std::string FromC(const char* text) { return text == nullptr ? std::string() : std::string(text); }

// An answer holding "ab", a NUL and "cd" comes back as "ab".
std::string UpToNul(const std::string& text) { return std::string(text.c_str()); }

}  // namespace

void wx_ml_setPath(const char* directory) { nemra::ml_setPath(FromC(directory)); }

void wx_ml_setPrefix(const char* prefix) { nemra::ml_setPrefix(FromC(prefix)); }

bool wx_ml_setCodePage(uint64_t languageId) { return nemra::ml_setCodePage(languageId); }

std::string __(uint64_t id, const char* defaultText) {
  return UpToNul(nemra::__(id, FromC(defaultText)));
}

std::string ___(const char* key, const char* defaultText) {
  return UpToNul(nemra::___(FromC(key), FromC(defaultText)));
}
