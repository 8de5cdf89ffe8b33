/*
 * Turns POSIX locale names into Windows LCIDs and finds the name to start from. The user's default
 * takes its name from the environment, the machine's from a LANG= line in a configuration file,
 * and both pass it to LcidFromLocaleName. There the name is split, brought into the table's
 * spelling and looked up from the most specific key to the least, with 1033 as the last resort.
 * The only shared data is the constant table, whose order decides the fallback within a language.
 */
#include "ui/LocaleIds.h"

#include <cstdlib>
#include <fstream>
#include <optional>

#include "platform/base/Paths.h"
#include "platform/base/Utf8.h"

namespace qel {

namespace {

// Windows LCIDs by POSIX name. Per language the main locale comes first: a
// bare language or an unknown territory takes it.
constexpr LocaleIdEntry kLocaleIds[] = {
    // English
    {"en_US", 1033}, {"en_GB", 2057}, {"en_AU", 3081}, {"en_CA", 4105}, {"en_NZ", 5129},
    {"en_IE", 6153}, {"en_ZA", 7177}, {"en_JM", 8201}, {"en_BZ", 10249}, {"en_TT", 11273},
    {"en_ZW", 12297}, {"en_PH", 13321}, {"en_IN", 16393}, {"en_MY", 17417}, {"en_SG", 18441},
    // French
    {"fr_FR", 1036}, {"fr_BE", 2060}, {"fr_CA", 3084}, {"fr_CH", 4108}, {"fr_LU", 5132},
    {"fr_MC", 6156},
    // German
    {"de_DE", 1031}, {"de_CH", 2055}, {"de_AT", 3079}, {"de_LU", 4103}, {"de_LI", 5127},
    // Japanese
    {"ja_JP", 1041},
    // Portuguese
    {"pt_BR", 1046}, {"pt_PT", 2070},
    // Spanish; "@tradnl" is the traditional sort of Spain
    {"es_ES", 3082}, {"es_ES@tradnl", 1034}, {"es_MX", 2058}, {"es_GT", 4106}, {"es_CR", 5130},
    {"es_PA", 6154}, {"es_DO", 7178}, {"es_VE", 8202}, {"es_CO", 9226}, {"es_PE", 10250},
    {"es_AR", 11274}, {"es_EC", 12298}, {"es_CL", 13322}, {"es_UY", 14346}, {"es_PY", 15370},
    {"es_BO", 16394}, {"es_SV", 17418}, {"es_HN", 18442}, {"es_NI", 19466}, {"es_PR", 20490},
    {"es_US", 21514},
    // Italian
    {"it_IT", 1040}, {"it_CH", 2064},
    // Chinese
    {"zh_CN", 2052}, {"zh_TW", 1028}, {"zh_HK", 3076}, {"zh_SG", 4100}, {"zh_MO", 5124},
    // Russian
    {"ru_RU", 1049}, {"ru_MD", 2073},
    // Dutch
    {"nl_NL", 1043}, {"nl_BE", 2067},
    // Korean, Indonesian
    {"ko_KR", 1042}, {"id_ID", 1057},
    // Swedish; the bare language keeps Windows' neutral Swedish id
    {"sv_SE", 1053}, {"sv_FI", 2077}, {"sv", 29},
    // Arabic
    {"ar_SA", 1025}, {"ar_IQ", 2049}, {"ar_EG", 3073}, {"ar_LY", 4097}, {"ar_DZ", 5121},
    {"ar_MA", 6145}, {"ar_TN", 7169}, {"ar_OM", 8193}, {"ar_YE", 9217}, {"ar_SY", 10241},
    {"ar_JO", 11265}, {"ar_LB", 12289}, {"ar_KW", 13313}, {"ar_AE", 14337}, {"ar_BH", 15361},
    {"ar_QA", 16385},
    // Others
    {"bg_BG", 1026}, {"ca_ES", 1027}, {"ca_ES@valencia", 2051}, {"cs_CZ", 1029}, {"da_DK", 1030},
    {"el_GR", 1032}, {"fi_FI", 1035}, {"he_IL", 1037}, {"hu_HU", 1038}, {"is_IS", 1039},
    {"nb_NO", 1044}, {"no_NO", 1044}, {"nn_NO", 2068}, {"pl_PL", 1045}, {"ro_RO", 1048},
    {"hr_HR", 1050}, {"sk_SK", 1051}, {"sq_AL", 1052}, {"th_TH", 1054}, {"tr_TR", 1055},
    {"ur_PK", 1056}, {"uk_UA", 1058}, {"be_BY", 1059}, {"sl_SI", 1060}, {"et_EE", 1061},
    {"lv_LV", 1062}, {"lt_LT", 1063}, {"fa_IR", 1065}, {"vi_VN", 1066}, {"hy_AM", 1067},
    {"eu_ES", 1069}, {"mk_MK", 1071}, {"af_ZA", 1078}, {"ka_GE", 1079}, {"hi_IN", 1081},
    {"ms_MY", 1086}, {"ms_BN", 2110}, {"kk_KZ", 1087}, {"bn_IN", 1093}, {"ta_IN", 1097},
    {"te_IN", 1098}, {"mr_IN", 1102}, {"cy_GB", 1106}, {"gl_ES", 1110}, {"fil_PH", 1124},
    {"ga_IE", 2108}, {"sr_RS", 10266}, {"sr_RS@latin", 9242},
};

// The ranges are compared directly, so the process's C locale has no say and a byte of 0x80 or
// above is simply not a letter.
bool IsAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAsciiAlnum(char c) { return IsAsciiAlpha(c) || (c >= '0' && c <= '9'); }

// True for an empty string, which is how a missing territory or modifier passes the check in
// LcidFromLocaleName.
bool AllOf(std::string_view s, bool (*pred)(char)) {
  for (char c : s)
    if (!pred(c)) return false;
  return true;
}

std::string AsciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Cuts at the first '_' or '@', so "ca_ES@valencia" gives "ca". A bare "sv" has neither;
// find_first_of then returns npos and substr keeps the whole name.
std::string_view LanguageOf(std::string_view entryName) {
  return entryName.substr(0, entryName.find_first_of("_@"));
}

// The comparison is case-sensitive, so the caller has to bring the key into the table's spelling
// first.
std::optional<int> FindExact(std::string_view key) {
  for (const LocaleIdEntry& e : kLocaleIds)
    if (key == e.name) return e.lcid;
  return std::nullopt;
}

std::string Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  // For a blank string b is npos, and substr would throw on a start beyond the end.
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

// The value of LANG= in a shell-style assignment file (comments, optional
// "export ", optional quotes); nullopt when the file or the line is missing.
std::optional<std::string> ReadLangAssignment(const std::string& path) {
  constexpr std::streamsize kMaxFile = 64 * 1024;  // such files are a few lines long
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(static_cast<size_t>(kMaxFile), '\0');
  in.read(text.data(), kMaxFile);
  // A file shorter than the buffer ends the read early and sets the stream's fail state; gcount
  // still tells how many bytes arrived. Of a longer file only the first 64 KiB are looked at.
  text.resize(static_cast<size_t>(in.gcount()));

  std::optional<std::string> value;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = Trim(std::string_view(text).substr(pos, end - pos));
    // After a last line without a newline this becomes size + 1, which ends the loop as well.
    pos = end + 1;
    if (line.rfind("export ", 0) == 0) line = Trim(std::string_view(line).substr(7));
    // The '=' belongs to the prefix, so LANGUAGE= does not match; a line starting with '#' is
    // passed over here too.
    if (line.rfind("LANG=", 0) != 0) continue;
    std::string v = Trim(std::string_view(line).substr(5));
    // Quotes come off only as a matching pair; the length check keeps a single quote character
    // from counting as both.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
      v = v.substr(1, v.size() - 2);
    value = v;  // a later assignment wins, as when the file is sourced
  }
  return value;
}

}  // namespace

std::span<const LocaleIdEntry> LocaleIdTable() { return kLocaleIds; }

int LcidFromLocaleName(std::string_view name) {
  std::string_view modifier;
  if (size_t at = name.find('@'); at != std::string_view::npos) {
    modifier = name.substr(at + 1);
    name = name.substr(0, at);
    modifier = modifier.substr(0, modifier.find('.'));
  }
  name = name.substr(0, name.find('.'));

  // A hyphen separates too, so "pt-PT" is read like "pt_PT".
  size_t sep = name.find_first_of("_-");
  std::string_view lang = name.substr(0, sep);
  std::string_view territory = sep == std::string_view::npos ? std::string_view() : name.substr(sep + 1);
  // "C" is too short and "POSIX" too long for a language, so both leave here, as does an empty
  // name. A second separator fails as well: "zh-Hant-TW" has the territory "Hant-TW", whose hyphen
  // is not alphanumeric, and gives 1033, not a Chinese id.
  if (lang.size() < 2 || lang.size() > 3 || !AllOf(lang, IsAsciiAlpha) || !AllOf(territory, IsAsciiAlnum) ||
      !AllOf(modifier, IsAsciiAlnum))
    return kLcidEnglishUs;

  std::string key = AsciiLower(lang);
  const std::string language = key;
  if (!territory.empty()) key += "_" + AsciiUpper(territory);
  // "sr_RS@latin" is found here as 9242, while "es_ES@euro" has no entry and goes on as "es_ES" to
  // 3082.
  if (!modifier.empty()) {
    if (auto id = FindExact(key + "@" + AsciiLower(modifier))) return *id;
  }
  // A bare language with an entry of its own is settled here: "sv" gives 29, not the 1053 the loop
  // below would find first.
  if (auto id = FindExact(key)) return *id;
  // "de_XX" and "de" have no entry and take the first German one, de_DE with 1031. An entry
  // inserted before a language's main locale would change this answer.
  for (const LocaleIdEntry& e : kLocaleIds)
    if (LanguageOf(e.name) == language) return e.lcid;
  return kLcidEnglishUs;
}

int GetUserDefaultLCID() {
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(var);
    // Set but empty counts as unset. The first variable with text decides alone: if its name is
    // unknown the result is 1033, and the later variables are not asked.
    if (value && *value) return LcidFromLocaleName(value);
  }
  return kLcidEnglishUs;
}

int GetSystemDefaultLCID() {
  for (const char* file : {"etc/default/locale", "etc/locale.conf"}) {
    // A LANG= line with an empty value still decides and gives 1033; the second file is read only
    // when the first is missing or has no such line.
    if (auto value = ReadLangAssignment(SysPath(file))) return LcidFromLocaleName(*value);
  }
  return kLcidEnglishUs;
}

}  // namespace qel
