/*
 * Keeps the interface texts, looked up by key, and the name of the current language. Construction
 * picks that name from the user's locale through a fixed table and builds the map from language
 * names to three-letter codes. Loading turns an XML document into a new key-to-text map, puts the
 * wanted brand into the texts and then replaces the old map in one step. The texts and the current
 * language are shared under one mutex. The two are independent: changing the language loads no
 * texts.
 */
#include "ui/CLangManager.h"

#include <pugixml.hpp>

#include "app/log/CSimpleLog.h"
#include "platform/Resources.h"
#include "platform/XmlText.h"
#include "platform/base/Utf8.h"
#include "ui/LocaleIds.h"
#include "platform/base/Mutex.h"

namespace {

// The names are lookup keys as well as labels: GetLangCode finds a code only if the name matches
// byte for byte.
constexpr CLangManager::Language kLanguages[] = {
    {"English", "ENG"},
    {"Deutsch", "DEU"},
    {"Français", "FRA"},
    {"Italiano", "ITA"},
    {"Português", "PTG"},
    {"Español", "ESP"},
    {"Dutch", "NLD"},
    {"P\u0443\u0441\u0441\u043a\u0438\u0439", "RUS"},  // Latin "P", then Cyrillic
    {"日本語", "JPN"},
    {"中文繁體", "CHA"},
    {"中文简体", "CHS"},
    {"Bahasa Indonesia", "INA"},
    {"Svenska", "SWE"},
    {"العربية", "ARA"},
    {"한국어", "KOR"},
};

// These constants have to equal the names in kLanguages exactly. A differing one would still
// become the current language, but GetLangCode would answer "ENG" for it.
constexpr const char* kFrench = "Français";
constexpr const char* kGerman = "Deutsch";
constexpr const char* kJapanese = "日本語";
constexpr const char* kPortuguese = "Português";
constexpr const char* kSpanish = "Español";
constexpr const char* kItalian = "Italiano";
constexpr const char* kChineseTraditional = "中文繁體";
constexpr const char* kChineseSimplified = "中文简体";
// The first letter must stay the Latin one used in kLanguages; a Cyrillic letter looks the same
// but has other bytes.
constexpr const char* kRussian = "P\u0443\u0441\u0441\u043a\u0438\u0439";
constexpr const char* kDutch = "Dutch";
constexpr const char* kKorean = "한국어";
constexpr const char* kIndonesian = "Bahasa Indonesia";
constexpr const char* kSwedish = "Svenska";
constexpr const char* kArabic = "العربية";

// English has no entry: it is the default.
constexpr CLangManager::LocaleLanguage kLocaleTable[] = {
    {2060, kFrench}, {3084, kFrench}, {1036, kFrench}, {5132, kFrench}, {6156, kFrench}, {4108, kFrench},
    {3079, kGerman}, {1031, kGerman}, {5127, kGerman}, {4103, kGerman}, {2055, kGerman},
    {1041, kJapanese},
    {1046, kPortuguese}, {2070, kPortuguese},
    {11274, kSpanish}, {16394, kSpanish}, {13322, kSpanish}, {9226, kSpanish}, {5130, kSpanish},
    {7178, kSpanish}, {12298, kSpanish}, {17418, kSpanish}, {4106, kSpanish}, {18442, kSpanish},
    {2058, kSpanish}, {19466, kSpanish}, {6154, kSpanish}, {15370, kSpanish}, {10250, kSpanish},
    {20490, kSpanish}, {1034, kSpanish}, {3082, kSpanish}, {14346, kSpanish}, {8202, kSpanish},
    {1040, kItalian}, {2064, kItalian},
    {1028, kChineseTraditional}, {3076, kChineseTraditional},
    {2052, kChineseSimplified}, {4100, kChineseSimplified},
    {1049, kRussian}, {2073, kRussian},
    {1043, kDutch}, {2067, kDutch},
    {1042, kKorean},
    {1057, kIndonesian},
    {29, kSwedish}, {1053, kSwedish}, {2077, kSwedish},
    {14337, kArabic}, {15361, kArabic}, {5121, kArabic}, {3073, kArabic}, {2049, kArabic},
    {11265, kArabic}, {13313, kArabic}, {12289, kArabic}, {4097, kArabic}, {6145, kArabic},
    {8193, kArabic}, {16385, kArabic}, {1025, kArabic}, {10241, kArabic}, {7169, kArabic},
    {9217, kArabic},
};

// Malformed UTF-8 sequences become U+FFFD, as a UTF-8 decoder does.
std::string ToValidUtf8(std::string_view text) {
  if (qel::IsValidUtf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  // Takes the text one character at a time. Progress depends on Utf8Prefix returning at least one
  // byte, since i advances by its size. The output can outgrow the input, because U+FFFD takes
  // three bytes.
  for (size_t i = 0; i < text.size();) {
    std::string one = qel::Utf8Prefix(text.substr(i), 1);
    if (qel::IsValidUtf8(one)) out += one;
    else qel::AppendUtf8(out, 0xFFFD);
    i += one.size();
  }
  return out;
}

// Continues behind the inserted text, so a replacement that contains the pattern is not replaced
// again. The pattern must not be empty: it would match at every position and the loop would not
// end.
void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
    text.replace(pos, from.size(), to);
}

}  // namespace

// English is set first because InitLangCode changes the language only when the locale is in the
// table.
CLangManager::CLangManager() : curLang_("English") {
  InitLangCode();
  for (const Language& l : kLanguages) codes_.emplace(l.name, l.code);
}

// The user's locale alone decides; the system's is just logged. For example, 1031 is found at
// index 7 and selects "Deutsch", while 1033 is not listed, gives -1 and leaves English.
void CLangManager::InitLangCode() {
  QLOG_INFO("InitLangCode SystemDefaultLCID: %d", qel::GetSystemDefaultLCID());
  const int user = qel::GetUserDefaultLCID();
  QLOG_INFO("InitLangCode GetUserDefaultLCID: %d", user);
  const int index = FindLocale(user);
  if (index >= 0) {
    qel::MutexLock lock(mu_);
    curLang_ = kLocaleTable[index].name;
  }
  QLOG_INFO("InitLangCode set: %d", index);
}

bool CLangManager::loadLangXML(const std::string& brand) {
  QLOG_INFO("loadLangXML");
  std::string document;
  if (!qel::FindResource("XML", qel::kResLangXml, &document) || document.empty()) {
    QLOG_WARN("loadLangXML, resource XML %u missing or empty.", qel::kResLangXml);
    return false;
  }
  return LoadLangText(document, brand);
}

// Builds the new map aside, so a refused or unparsable document leaves the earlier texts in use.
// The size limit applies to the raw bytes, before invalid sequences are replaced.
bool CLangManager::LoadLangText(std::string_view document, const std::string& brand) {
  if (document.empty() || document.size() > kMaxDocumentSize) {
    QLOG_WARN("loadLangXML, document size %zu refused.", document.size());
    return false;
  }
  const std::string text = ToValidUtf8(document);
  pugi::xml_document doc;
  pugi::xml_parse_result parsed = qel::xml::Load(text, &doc);
  if (!parsed) {
    QLOG_WARN("loadLangXML, parse error [%s] at offset %td.", parsed.description(), parsed.offset);
    return false;
  }
  pugi::xml_node root = doc.child("Lang");
  if (!root) {
    QLOG_WARN("loadLangXML, no Lang root element.");
    return false;
  }

  // A brand that differs from the file's only in ASCII case counts as the same, and the texts then
  // keep the file's spelling.
  const bool rebrand = qel::AsciiLower(brand) != qel::AsciiLower(kFileBrand);
  std::map<std::string, std::string> texts;
  for (pugi::xml_node item : root.children("item")) {
    std::string value = qel::xml::Text(item);
    if (rebrand) ReplaceAll(value, kFileBrand, brand);
    // A repeated name keeps its last text. An item without a name attribute is stored under the
    // empty key.
    texts[item.attribute("name").value()] = std::move(value);
  }
  // Taken only for the exchange, so readers are not held up by parsing.
  qel::MutexLock lock(mu_);
  texts_ = std::move(texts);
  return true;
}

// Returns a copy, because a later load may replace the map. A missing or empty text falls back to
// the key itself, so a gap shows up as the key; for the empty key the result may be empty.
std::string CLangManager::GetText(const std::string& key) const {
  qel::MutexLock lock(mu_);
  auto it = texts_.find(key);
  if ((it == texts_.end() || it->second.empty()) && !key.empty()) return key;
  return it == texts_.end() ? std::string() : it->second;
}

// Reads codes_ without the mutex, relying on it being filled in the constructor; code that changes
// it later would need a lock here. Unknown names give "ENG".
std::string CLangManager::GetLangCode(const std::string& name) const {
  auto it = codes_.find(name);
  return it == codes_.end() ? "ENG" : it->second;
}

std::string CLangManager::GetCurLang() const {
  qel::MutexLock lock(mu_);
  return curLang_;
}

// Accepts any name unchecked; one that is not in kLanguages gets the code "ENG".
void CLangManager::SetCurLang(const std::string& name) {
  qel::MutexLock lock(mu_);
  curLang_ = name;
}

std::span<const CLangManager::Language> CLangManager::Languages() { return kLanguages; }

std::span<const CLangManager::LocaleLanguage> CLangManager::LocaleTable() { return kLocaleTable; }

// Returns the position in kLocaleTable, not the language: 1041 gives 11. Callers must test for -1
// before using it as an index.
int CLangManager::FindLocale(int lcid) {
  for (size_t i = 0; i < std::size(kLocaleTable); ++i)
    if (kLocaleTable[i].lcid == lcid) return static_cast<int>(i);
  return -1;
}
