/*
 * Picks a language file, checks it and answers texts from it, or the caller's default when no
 * usable file is in place. Each load first drops the old state through _Reset, then reads the
 * document; _PostLoad takes over the settings and leaves "strings" as the current section for
 * later look-ups. The free functions at the end share one instance. Their getters and look-ups run
 * Initialize when nothing has initialised it yet; the setters and load functions do not.
 */
#include "multilang.h"

#include <unistd.h>

#include <cassert>
#include <cstdlib>
#include <cstring>

namespace nemra {

namespace {

// Initialize refuses to load while the code page still has this value; a load attempt ends that,
// since _Reset writes 1033.
constexpr uint64_t kCodePageNeverSet = 0x1FFFFFFF;
constexpr uint64_t kEnglishCodePage = 1033;
// As a 64-bit value this is 4294967295, so a setting of -1 stays distinct from a missing one.
constexpr int64_t kNumberAbsent = 0xFFFFFFFF;
constexpr size_t kWorkingDirectorySize = 270;

// Drops the upper half first: 0x100000007 gives "7" and 4294967295 gives "-1".
std::string KeyOfId(uint64_t id) {
  return std::to_string(static_cast<int32_t>(static_cast<uint32_t>(id)));
}

}  // namespace

MultiLanguage::MultiLanguage()
    : m_pCurSection(nullptr),
      m_bUseBuiltin(true),
      m_bInitialized(false),
      m_bLoaded(false),
      m_codePage(kCodePageNeverSet),
      m_languageName("English"),
      m_fontHeight(8),
      m_fontFace("Tahoma") {}

MultiLanguage::~MultiLanguage() = default;

// Must run before the document is read: m_pCurSection points into sections the document owns, and
// a new read discards them. Font face and height are left as the previous load set them.
void MultiLanguage::_Reset() {
  m_bLoaded = false;
  m_pCurSection = nullptr;
  m_codePage = kEnglishCodePage;
  m_languageName = "English";
  m_bUseBuiltin = true;
}

bool MultiLanguage::Initialize() {
  m_pCurSection = nullptr;
  m_bUseBuiltin = true;
  // Set before anything can fail, so a failed attempt counts too and _Translate does not repeat it
  // at each look-up.
  m_bInitialized = true;
  if (m_directory.empty() || m_prefix.empty()) {
    // Derived from a working directory written with backslashes; anywhere
    // else there is nothing to derive from.
    char buffer[kWorkingDirectorySize] = {};
    if (getcwd(buffer, sizeof buffer - 1) == nullptr) return false;
    const std::string cwd(buffer);
    // "C:\res\vocsp.app" gives the directory "C:\res" and the prefix "vocsp"; a part that was
    // already set is kept.
    const size_t slash = cwd.rfind('\\');
    if (slash == std::string::npos) return false;
    if (m_directory.empty()) m_directory = cwd.substr(0, slash);
    if (m_prefix.empty()) {
      std::string name = cwd.substr(slash + 1);
      const size_t dot = name.rfind('.');
      if (dot != std::string::npos) name.erase(dot);
      m_prefix = name;
    }
  }
  if (m_directory.empty() || m_prefix.empty()) return false;
  if (m_codePage == kCodePageNeverSet) return false;
  return Load(m_prefix, m_codePage);
}

// The id stored here does not last: a valid file puts its own CodePage in its place, and a failed
// load leaves 1033.
bool MultiLanguage::SetCodePage(uint64_t languageId) {
  m_codePage = languageId;
  return Load(m_prefix, languageId);
}

std::string MultiLanguage::_FilePath(const std::string& prefix, uint64_t languageId) const {
  std::string path = m_directory;
  if (path.empty() || path.back() != '\\') path += "/";
  return path + prefix + "_" + std::to_string(languageId) + ".lng";
}

// The id must be a copy: Initialize passes m_codePage itself, which _Reset overwrites before the
// path is built.
bool MultiLanguage::Load(const std::string& prefix, uint64_t languageId) {
  _Reset();
  if (m_directory.empty()) return false;
  return Load(_FilePath(prefix, languageId));
}

bool MultiLanguage::Load(const std::string& path) {
  _Reset();
  return _LoadDocument(m_document.Load(path));
}

bool MultiLanguage::LoadData(const char* contents) {
  _Reset();
  if (!_LoadDocument(m_document.Load(contents))) return false;
  // Keeps a later failed load from making the next look-up run Initialize; the defaults are used
  // instead.
  m_bInitialized = true;
  return true;
}

bool MultiLanguage::_LoadDocument(bool loaded) {
  if (!loaded) return false;
  if (_PostLoad()) {
    m_bUseBuiltin = false;
    m_bLoaded = true;
    return true;
  }
  // _PostLoad may have stored the file's code page and name before it failed, so both go back to
  // English.
  m_codePage = kEnglishCodePage;
  m_languageName = "English";
  m_bUseBuiltin = true;
  m_bLoaded = false;
  return false;
}

bool MultiLanguage::_PostLoad() {
  // Set early because _UseSection, GetString and GetNumber do not read while it is false; each
  // failure below takes it back.
  m_bLoaded = true;
  if (!_UseSection("settings")) {
    m_bLoaded = false;
    return false;
  }
  const int64_t codePage = GetNumber("CodePage", kNumberAbsent);
  if (codePage == kNumberAbsent) {
    m_bLoaded = false;
    return false;
  }
  m_codePage = static_cast<uint64_t>(codePage);
  m_languageName = GetString("Language", kAbsentValue);
  if (m_languageName == kAbsentValue) {
    m_bLoaded = false;
    return false;
  }
  m_fontFace = GetString("FontFace", kAbsentValue);
  if (m_fontFace == kAbsentValue) m_fontFace = "Tahoma";
  m_fontHeight = GetNumber("FontHeight", kNumberAbsent);
  if (m_fontHeight == kNumberAbsent) m_fontHeight = 8;
  // Comes last: the reads above need "settings" as the current section, later look-ups need this
  // one.
  if (!_UseSection("strings")) {
    m_bLoaded = false;
    return false;
  }
  return true;
}

bool MultiLanguage::_UseSection(const std::string& name) {
  if (!m_bLoaded) return false;
  IniSection* section = m_document.GetSection(name);
  if (section == nullptr) return false;
  m_pCurSection = section;
  return true;
}

std::string MultiLanguage::GetString(const std::string& key, const std::string& defaultText) const {
  if (!m_bLoaded) return defaultText;
  assert(NULL != m_pCurSection);
  const std::string value = m_pCurSection->GetString(key);
  return value == kAbsentValue ? defaultText : value;
}

std::string MultiLanguage::GetString(uint64_t id, const std::string& defaultText) const {
  return GetString(KeyOfId(id), defaultText);
}

int64_t MultiLanguage::GetNumber(const std::string& key, int64_t defaultValue) const {
  if (!m_bLoaded) return defaultValue;
  const std::string text = GetString(key, kAbsentValue);
  if (text == kAbsentValue) return defaultValue;
  // Takes the leading number: " -12x" gives -12, and "abc" gives 0 rather than the default.
  return strtol(text.c_str(), nullptr, 10);
}

int64_t MultiLanguage::GetNumber(uint64_t id, int64_t defaultValue) const {
  return GetNumber(KeyOfId(id), defaultValue);
}

std::string MultiLanguage::_Translate(const std::string& key, const std::string& defaultText) {
  // The result can be ignored: a failed Initialize leaves m_bUseBuiltin true, so the default is
  // answered.
  if (!IsInitialized()) Initialize();
  if (m_bUseBuiltin) return defaultText;
  return GetString(key, defaultText);
}

MultiLanguage* ml_getInstance() {
  static MultiLanguage instance;
  return &instance;
}

void ml_setPath(const std::string& directory) { ml_getInstance()->SetPath(directory); }

void ml_setPrefix(const std::string& prefix) { ml_getInstance()->SetPrefix(prefix); }

bool ml_setCodePage(uint64_t languageId) { return ml_getInstance()->SetCodePage(languageId); }

namespace {

// Unlike the class's own getters, those below may load a file: if a load of 2052 failed before any
// initialisation, the first of them tries the file of 1033.
MultiLanguage* InitializedInstance() {
  MultiLanguage* instance = ml_getInstance();
  if (!instance->IsInitialized()) instance->Initialize();
  return instance;
}

}  // namespace

uint64_t ml_getCodePage() { return InitializedInstance()->GetCodePage(); }

std::string ml_getLanguageName() { return InitializedInstance()->GetLanguageName(); }

std::string ml_getFontFaceName() { return InitializedInstance()->GetFontFaceName(); }

int64_t ml_getFontHeight() { return InitializedInstance()->GetFontHeight(); }

bool ml_load(const std::string& path) { return ml_getInstance()->Load(path); }

bool ml_loadData(const char* contents) { return ml_getInstance()->LoadData(contents); }

std::string __(uint64_t id, const std::string& defaultText) {
  return ml_getInstance()->_Translate(KeyOfId(id), defaultText);
}

std::string ___(const std::string& key, const std::string& defaultText) {
  return ml_getInstance()->_Translate(key, defaultText);
}

}  // namespace nemra
