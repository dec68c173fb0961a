// The thin global layer through which the dialogs reach the language module.
#ifndef VO_PANELKIT_WXMULTILANG_H
#define VO_PANELKIT_WXMULTILANG_H

#include <cstdint>
#include <string>

void wx_ml_setPath(const char* directory);
void wx_ml_setPrefix(const char* prefix);
bool wx_ml_setCodePage(uint64_t languageId);

// The text of a string id (or key) in the language file in use, or the
// default text; the answer ends at its first NUL.
std::string __(uint64_t id, const char* defaultText);
std::string ___(const char* key, const char* defaultText);

#endif
