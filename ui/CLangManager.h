// The language manager: the window's texts from the embedded language file
// (resource "XML" 131), the current language name and the three-letter
// language codes handed to the product installer.
//
// The file is UTF-8 with root element <Lang>; every child
// <item name="KEY">VALUE</item> gives one text. The current language starts
// from the user's locale; choosing another one changes only what is installed,
// never the window's texts.
//
// Thread-safety: every member may be called from any thread; one mutex guards
// the text map and the current language.
#pragma once

#include <map>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/Mutex.h"

class CLangManager {
 public:
  struct Language {
    const char* name;  // as shown in the language list
    const char* code;  // as passed to the installer
  };
  struct LocaleLanguage {
    int lcid;
    const char* name;
  };

  // The maker's brand as written in the language file.
  static constexpr std::string_view kFileBrand = "Tessaravine";
  // Language documents beyond this size are refused (the real file is a few KiB).
  static constexpr size_t kMaxDocumentSize = 4 * 1024 * 1024;

  // Current language "English", then InitLangCode.
  CLangManager();
  CLangManager(const CLangManager&) = delete;
  CLangManager& operator=(const CLangManager&) = delete;

  // Makes the language of the user's locale current when the locale table
  // knows it; otherwise the language stays as it is.
  void InitLangCode();

  // Loads resource "XML" 131 of the running executable (LoadLangText).
  bool loadLangXML(const std::string& brand);
  // Parses a language document. Unless the brand is the file's own brand
  // (compared without ASCII case), every "Tessaravine" in the texts becomes
  // `brand`. A later item with the same key replaces an earlier one. On
  // failure (empty, too large, not XML, no <Lang> root) the texts loaded
  // before are kept and false is returned.
  bool LoadLangText(std::string_view document, const std::string& brand);

  // The text for key; the key itself when the text is empty or missing.
  std::string GetText(const std::string& key) const;
  // The installer code of a language name ("ENG" for an unknown name).
  std::string GetLangCode(const std::string& name) const;
  std::string GetCurLang() const;
  void SetCurLang(const std::string& name);  // not validated

  // The fifteen languages in the order of the language list.
  static std::span<const Language> Languages();
  // The locale table, searched in order (first exact match wins).
  static std::span<const LocaleLanguage> LocaleTable();
  // Index of an LCID in the locale table, -1 when absent.
  static int FindLocale(int lcid);

 private:
  mutable qel::Mutex mu_;
  std::map<std::string, std::string> texts_ GUARDED_BY(mu_);
  std::string curLang_ GUARDED_BY(mu_);
  std::map<std::string, std::string> codes_;  // filled at construction, read-only afterwards
};
