// Windows locale ids (LCIDs) for POSIX locale names, and the user's and the
// system's default locale ids that the language choice starts from.
//
// A POSIX locale name has the form language[_TERRITORY][.codeset][@modifier]
// ("es_ES.UTF-8@euro"). The codeset is ignored; the modifier only counts
// where it selects a different Windows locale ("sr_RS@latin"). A name whose
// territory is unknown falls back to its language's main locale; "C",
// "POSIX", an empty or an unknown name give 1033 (English, United States).
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace qel {

inline constexpr int kLcidEnglishUs = 1033;

struct LocaleIdEntry {
  const char* name;  // "es_ES", "sr_RS@latin", or a bare language ("sv")
  int lcid;
};

// The whole name table; for every language its main locale comes first.
std::span<const LocaleIdEntry> LocaleIdTable();

// The LCID of a POSIX locale name (see above).
int LcidFromLocaleName(std::string_view localeName);

// The user's locale: the first non-empty of LC_ALL, LC_MESSAGES and LANG.
int GetUserDefaultLCID();

// The machine's default locale: LANG= of SYSROOT/etc/default/locale, else
// of SYSROOT/etc/locale.conf, else 1033.
int GetSystemDefaultLCID();

}  // namespace qel
