// The language module: one process-wide object picks the language file of a
// language id (directory, prefix, id), checks its settings and answers text
// look-ups by string id, each with the caller's own default text.
#ifndef VO_PANELKIT_MULTILANG_H
#define VO_PANELKIT_MULTILANG_H

#include <cstdint>
#include <string>

#include "inifile.h"

namespace nemra {

class MultiLanguage {
 public:
  MultiLanguage();
  virtual ~MultiLanguage();
  MultiLanguage(const MultiLanguage&) = delete;
  MultiLanguage& operator=(const MultiLanguage&) = delete;

  bool Initialize();
  bool IsInitialized() const { return m_bInitialized || m_bLoaded; }
  bool IsUseBuiltin() const { return m_bUseBuiltin; }

  void SetPath(const std::string& directory) { m_directory = directory; }
  void SetPrefix(const std::string& prefix) { m_prefix = prefix; }
  // Stores the id and always loads its file, also when the id is unchanged.
  bool SetCodePage(uint64_t languageId);

  bool Load(const std::string& path);
  bool Load(const std::string& prefix, uint64_t languageId);
  bool LoadData(const char* contents);

  std::string GetString(const std::string& key, const std::string& defaultText) const;
  std::string GetString(uint64_t id, const std::string& defaultText) const;
  int64_t GetNumber(const std::string& key, int64_t defaultValue) const;
  int64_t GetNumber(uint64_t id, int64_t defaultValue) const;

  uint64_t GetCodePage() const { return m_codePage; }
  std::string GetLanguageName() const { return m_languageName; }
  std::string GetFontFaceName() const { return m_fontFace; }
  int64_t GetFontHeight() const { return m_fontHeight; }

  // The path of the file for a language id under the present directory.
  std::string _FilePath(const std::string& prefix, uint64_t languageId) const;
  bool _PostLoad();
  bool _UseSection(const std::string& name);
  // What the look-ups by id or key answer: the one-time initialisation when
  // nothing has run yet, then the default while the built-in texts are in use.
  std::string _Translate(const std::string& key, const std::string& defaultText);

 private:
  void _Reset();
  bool _LoadDocument(bool loaded);

  IniFile m_document;
  IniSection* m_pCurSection;
  bool m_bUseBuiltin;
  bool m_bInitialized;
  bool m_bLoaded;
  std::string m_directory;
  std::string m_prefix;
  uint64_t m_codePage;
  std::string m_languageName;
  int64_t m_fontHeight;
  std::string m_fontFace;
};

MultiLanguage* ml_getInstance();
void ml_setPath(const std::string& directory);
void ml_setPrefix(const std::string& prefix);
bool ml_setCodePage(uint64_t languageId);
uint64_t ml_getCodePage();
std::string ml_getLanguageName();
std::string ml_getFontFaceName();
int64_t ml_getFontHeight();
bool ml_load(const std::string& path);
bool ml_loadData(const char* contents);

std::string __(uint64_t id, const std::string& defaultText);
std::string ___(const std::string& key, const std::string& defaultText);

}  // namespace nemra

#endif
