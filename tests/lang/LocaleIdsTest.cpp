/*
 * Checks how POSIX locale names turn into Windows numeric locale ids. LcidFromLocaleName is tested
 * directly with a table of names, then LocaleIdTable is compared with CLangManager's table in one
 * direction and with the lookup itself in the other. The last two groups test the choice of a
 * name: GetUserDefaultLCID takes it from environment variables, GetSystemDefaultLCID from files
 * under etc in a Sandbox. Environment changes outlast the case that makes them, so a case has to
 * set every variable its result depends on.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "platform/base/Paths.h"
#include "tests/lang/Printable.h"
#include "tests/support/Sandbox.h"
#include "ui/CLangManager.h"
#include "ui/LocaleIds.h"

using qel::test::Sandbox;

namespace {

struct NameCase {
  const char* name;
  int lcid;
};

// gtest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// NameCase. The id is left out of the label, so two rows with the same name would look alike.
void PrintTo(const NameCase& c, std::ostream* os) { *os << qel::test::Label(c.name); }

class LocaleNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(LocaleNameTest, MapsToWindowsLocaleId) {
  EXPECT_EQ(qel::LcidFromLocaleName(GetParam().name), GetParam().lcid) << GetParam().name;
}

// The groups separate an unknown part from a malformed one. de_XX has an unknown territory and
// falls back to de, 1031, while "es_E S" has a space in it and gives 1033 instead of the 3082 of
// es. Modifiers count only where they select another id: sr_RS is 10266 and sr_RS@latin 9242, but
// de_DE@euro stays at 1031.
INSTANTIATE_TEST_SUITE_P(
    Names, LocaleNameTest,
    ::testing::Values(
        NameCase{"es_ES", 3082}, NameCase{"es_MX", 2058}, NameCase{"zh_TW", 1028}, NameCase{"zh_CN", 2052},
        NameCase{"zh_HK", 3076}, NameCase{"zh_SG", 4100}, NameCase{"pt_BR", 1046}, NameCase{"pt_PT", 2070},
        NameCase{"fr_CA", 3084}, NameCase{"en_US", 1033}, NameCase{"en_GB", 2057}, NameCase{"ar_YE", 9217},
        NameCase{"ru_MD", 2073}, NameCase{"pl_PL", 1045},
        // codeset and modifier
        NameCase{"es_ES.UTF-8@euro", 3082}, NameCase{"de_DE@euro", 1031}, NameCase{"zh_TW.Big5", 1028},
        NameCase{"ja_JP.eucJP", 1041}, NameCase{"sr_RS@latin", 9242}, NameCase{"sr_RS.UTF-8@latin", 9242},
        NameCase{"sr_RS", 10266}, NameCase{"es_ES@tradnl", 1034}, NameCase{"ca_ES@valencia", 2051},
        // spellings outside the canonical form
        NameCase{"zh_tw", 1028}, NameCase{"ZH_TW", 1028}, NameCase{"pt-BR", 1046}, NameCase{"fil_PH", 1124},
        // bare language or unknown territory: the language's main locale
        NameCase{"de", 1031}, NameCase{"es", 3082}, NameCase{"zh", 2052}, NameCase{"sv", 29},
        NameCase{"ar.UTF-8", 1025}, NameCase{"de_XX", 1031}, NameCase{"es_", 3082}, NameCase{"fr@euro", 1036},
        // no usable language
        NameCase{"", 1033}, NameCase{"C", 1033}, NameCase{"C.UTF-8", 1033}, NameCase{"POSIX", 1033},
        NameCase{"xx_YY", 1033}, NameCase{"_ES", 1033}, NameCase{"/usr/share/locale/de", 1033},
        NameCase{"d\xc3\xa9_DE", 1033}, NameCase{"es_E S", 1033}, NameCase{"de\n", 1033}));

// An id counts as reached only if some name carries it in LocaleIdTable and the lookup of that
// name returns it too. An id added to CLangManager's table therefore needs a name here as well.
TEST(LocaleIdTable, ReachesEveryIdOfTheLocaleTable) {
  for (const CLangManager::LocaleLanguage& entry : CLangManager::LocaleTable()) {
    bool reached = false;
    for (const qel::LocaleIdEntry& name : qel::LocaleIdTable())
      reached = reached || (name.lcid == entry.lcid && qel::LcidFromLocaleName(name.name) == entry.lcid);
    EXPECT_TRUE(reached) << "no locale name gives " << entry.lcid;
  }
}

TEST(LocaleIdTable, EveryNameMapsToItsOwnId) {
  std::set<std::string> seen;
  for (const qel::LocaleIdEntry& e : qel::LocaleIdTable()) {
    // insert returns false in second when the name is already present, which catches a repeated
    // name even if both entries have the same id.
    EXPECT_TRUE(seen.insert(e.name).second) << "duplicate " << e.name;
    EXPECT_EQ(qel::LcidFromLocaleName(e.name), e.lcid) << e.name;
  }
}

// Null and "" are different inputs with the same effect: both let the search go on to the next
// variable. "C" is not empty, so it ends the search and gives 1033 even with de_DE.UTF-8 in
// LC_MESSAGES.
struct UserCase {
  const char* lcAll;  // nullptr: unset
  const char* lcMessages;
  const char* lang;
  int lcid;
};

void PrintTo(const UserCase& c, std::ostream* os) {
  *os << "LC_ALL=" << qel::test::Label(c.lcAll) << ",LC_MESSAGES=" << qel::test::Label(c.lcMessages)
      << ",LANG=" << qel::test::Label(c.lang);
}

class UserLocaleTest : public ::testing::TestWithParam<UserCase> {};

void SetOrUnset(const char* var, const char* value) {
  if (value) setenv(var, value, 1);
  else unsetenv(var);
}

TEST_P(UserLocaleTest, FirstNonEmptyVariableWins) {
  // All three are written or removed in every case, so neither the caller's environment nor an
  // earlier case can decide the result.
  SetOrUnset("LC_ALL", GetParam().lcAll);
  SetOrUnset("LC_MESSAGES", GetParam().lcMessages);
  SetOrUnset("LANG", GetParam().lang);
  EXPECT_EQ(qel::GetUserDefaultLCID(), GetParam().lcid);
}

INSTANTIATE_TEST_SUITE_P(Variables, UserLocaleTest,
                         ::testing::Values(UserCase{"es_ES.UTF-8", "de_DE.UTF-8", "fr_FR.UTF-8", 3082},
                                           UserCase{nullptr, "de_DE.UTF-8", "fr_FR.UTF-8", 1031},
                                           UserCase{"", "", "fr_FR.UTF-8", 1036},
                                           UserCase{"C", "de_DE.UTF-8", "fr_FR.UTF-8", 1033},
                                           UserCase{nullptr, nullptr, "ko_KR.UTF-8", 1042},
                                           UserCase{nullptr, nullptr, nullptr, 1033}));

// A file without a LANG line hands over to the next: LC_ALL=C in the first and ko_KR in the second
// gives 1042. An empty LANG= counts as an answer and gives 1033 with the same second file. Of two
// LANG lines in one file the last wins, 1043 for nl_NL after de_DE.
struct SystemCase {
  const char* defaultLocale;  // contents of etc/default/locale, nullptr: no file
  const char* localeConf;     // contents of etc/locale.conf, nullptr: no file
  int lcid;
};

void PrintTo(const SystemCase& c, std::ostream* os) {
  *os << "default=" << qel::test::Label(c.defaultLocale) << ",conf=" << qel::test::Label(c.localeConf);
}

class SystemLocaleTest : public ::testing::TestWithParam<SystemCase> {};

TEST_P(SystemLocaleTest, ReadsTheMachineDefault) {
  Sandbox box;
  // Creating etc/default also creates etc, the folder that etc/locale.conf goes into.
  qel::MakeFolders(box.Path("etc/default"));
  if (GetParam().defaultLocale) Sandbox::WriteFile(box.Path("etc/default/locale"), GetParam().defaultLocale);
  if (GetParam().localeConf) Sandbox::WriteFile(box.Path("etc/locale.conf"), GetParam().localeConf);
  // ja_JP is 1041, an id that no row expects, so a leak would fail every case.
  setenv("LC_ALL", "ja_JP.UTF-8", 1);  // the user's locale must not leak in
  EXPECT_EQ(qel::GetSystemDefaultLCID(), GetParam().lcid);
}

INSTANTIATE_TEST_SUITE_P(
    Files, SystemLocaleTest,
    ::testing::Values(SystemCase{"LANG=de_DE.UTF-8\n", nullptr, 1031},
                      SystemCase{"# generated\nLANGUAGE=fr_FR:fr\nLANG=\"pt_BR.UTF-8\"\nLC_TIME=en_GB.UTF-8\n", nullptr, 1046},
                      SystemCase{"  export LANG='it_IT.UTF-8'  \r\n", nullptr, 1040},
                      SystemCase{"LANG=de_DE.UTF-8\nLANG=nl_NL.UTF-8\n", nullptr, 1043},
                      SystemCase{nullptr, "LANG=zh_CN.UTF-8\n", 2052},
                      SystemCase{"LC_ALL=C\n", "LANG=ko_KR.UTF-8", 1042},
                      SystemCase{"LANG=\n", "LANG=ko_KR.UTF-8", 1033},
                      SystemCase{"", nullptr, 1033},
                      SystemCase{"\xff\xfe\x00garbage", nullptr, 1033},
                      SystemCase{nullptr, nullptr, 1033}));

}  // namespace
