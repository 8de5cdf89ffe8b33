/*
 * Checks how CLangManager chooses a language from the locale, maps language names to installer
 * codes, and turns a Lang document into texts looked up by key. The choice is made while the
 * manager is constructed, so the locale tests set the environment and open the log first, then
 * compare the chosen language and the logged lines. The document tests pass strings to
 * LoadLangText and read the result back with GetText, which returns the key when it has no text.
 * Environment and log belong to the whole process, and a locale set by one test stays until
 * another replaces it.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/log/CSimpleLog.h"
#include "platform/base/Paths.h"
#include "tests/lang/Printable.h"
#include "tests/support/Sandbox.h"
#include "ui/CLangManager.h"

using qel::CSimpleLog;
using qel::test::Sandbox;

namespace {

// A sandbox with the process log open, so tests can read the lines written.
class LoggedTest : public ::testing::Test {
 protected:
  // Clears the other locale variables and sets LC_ALL, so the caller's environment cannot leak in.
  // A test that wants another locale overwrites LC_ALL before it constructs a manager.
  void SetUp() override {
    unsetenv("LC_MESSAGES");
    unsetenv("LANG");
    setenv("LC_ALL", "en_US.UTF-8", 1);
    CSimpleLog::Open("zxQEL.log");
  }
  void TearDown() override { CSimpleLog::Close(); }
  // Reads the file while the log is still open, so the tests count on a line being in the file as
  // soon as it is logged.
  std::string Log() const { return Sandbox::ReadFile(CSimpleLog::Path()); }

  Sandbox box_;
};

// One locale and what it must lead to: the numeric id, the position of that id in the locale
// table, and the language chosen. With index -1 the language is English.
struct LocaleCase {
  const char* locale;  // LC_ALL
  int lcid;
  const char* language;
  int index;  // in the locale table, -1 when absent
};

void PrintTo(const LocaleCase& c, std::ostream* os) { *os << qel::test::Label(c.locale); }

class InitLangCodeTest : public LoggedTest, public ::testing::WithParamInterface<LocaleCase> {};

TEST_P(InitLangCodeTest, PicksTheLanguageOfTheUserLocale) {
  const LocaleCase& c = GetParam();
  // Has to come before the manager below, whose constructor reads the locale. FindLocale is static
  // and depends on the id alone.
  setenv("LC_ALL", c.locale, 1);
  EXPECT_EQ(CLangManager::FindLocale(c.lcid), c.index);

  CLangManager lang;
  EXPECT_EQ(lang.GetCurLang(), c.language);
  const std::string log = Log();
  EXPECT_NE(log.find(" - InitLangCode GetUserDefaultLCID: " + std::to_string(c.lcid) + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" - InitLangCode set: " + std::to_string(c.index) + "\n"), std::string::npos) << log;
}

// Two ids may share a language: 3082 and 1034 both give Español, from different rows. Polish has
// an id, 1045, but no row, so it falls back to English. English has no row either and is reached
// the same way, as is "C", which counts as 1033. A bare "sv" gives the neutral id 29.
INSTANTIATE_TEST_SUITE_P(
    Locales, InitLangCodeTest,
    ::testing::Values(LocaleCase{"es_ES.UTF-8", 3082, "Español", 31},
                      LocaleCase{"es_ES@tradnl", 1034, "Español", 30},
                      LocaleCase{"fr_BE.UTF-8", 2060, "Français", 0},
                      LocaleCase{"ru_RU.UTF-8", 1049, "P\u0443\u0441\u0441\u043a\u0438\u0439", 40},
                      LocaleCase{"sv", 29, "Svenska", 46},
                      LocaleCase{"ar_YE.UTF-8", 9217, "العربية", 64},
                      LocaleCase{"en_US.UTF-8", 1033, "English", -1},
                      LocaleCase{"pl_PL.UTF-8", 1045, "English", -1},
                      LocaleCase{"C", 1033, "English", -1}));

TEST_F(LoggedTest, LogsTheSystemLocaleFirst) {
  qel::MakeFolders(box_.Path("etc/default"));
  // The system locale comes from this file under the sandbox, the user's from LC_ALL. They differ
  // here (German and US English), so the two logged ids cannot be mistaken for each other.
  Sandbox::WriteFile(box_.Path("etc/default/locale"), "LANG=de_DE.UTF-8\n");
  CLangManager lang;
  const std::string log = Log();
  EXPECT_NE(log.find(" - InitLangCode SystemDefaultLCID: 1031\n"), std::string::npos) << log;
  EXPECT_LT(log.find("SystemDefaultLCID"), log.find("GetUserDefaultLCID"));
  EXPECT_LT(log.find("GetUserDefaultLCID"), log.find("InitLangCode set"));
}

TEST(LocaleTable, HoldsSixtyFiveDistinctIds) {
  auto table = CLangManager::LocaleTable();
  ASSERT_EQ(table.size(), 65u);
  // Also proves the ids distinct: if two rows shared one, FindLocale could return only one of
  // their positions and the other row would fail.
  for (size_t i = 0; i < table.size(); ++i) EXPECT_EQ(CLangManager::FindLocale(table[i].lcid), static_cast<int>(i));
}

struct CodeCase {
  const char* name;
  const char* code;
};

void PrintTo(const CodeCase& c, std::ostream* os) { *os << qel::test::Label(c.name); }

class LangCodeTest : public ::testing::TestWithParam<CodeCase> {};

TEST_P(LangCodeTest, MapsNameToInstallerCode) {
  setenv("LC_ALL", "C", 1);
  CLangManager lang;
  EXPECT_EQ(lang.GetLangCode(GetParam().name), GetParam().code);
}

// Names match exactly; wrong case, a trailing blank, an empty or an unknown name all give ENG. The
// listed Russian name starts with a Latin P followed by Cyrillic letters, hence the escapes: on
// screen it looks the same as the all-Cyrillic spelling that is not found.
INSTANTIATE_TEST_SUITE_P(
    Names, LangCodeTest,
    ::testing::Values(CodeCase{"English", "ENG"}, CodeCase{"Deutsch", "DEU"}, CodeCase{"Français", "FRA"},
                      CodeCase{"Italiano", "ITA"}, CodeCase{"Português", "PTG"}, CodeCase{"Español", "ESP"},
                      CodeCase{"Dutch", "NLD"}, CodeCase{"P\u0443\u0441\u0441\u043a\u0438\u0439", "RUS"},
                      CodeCase{"日本語", "JPN"}, CodeCase{"中文繁體", "CHA"}, CodeCase{"中文简体", "CHS"},
                      CodeCase{"Bahasa Indonesia", "INA"}, CodeCase{"Svenska", "SWE"}, CodeCase{"العربية", "ARA"},
                      CodeCase{"한국어", "KOR"},
                      // all-Cyrillic spelling (U+0420 first): not the list's name
                      CodeCase{"\u0420\u0443\u0441\u0441\u043a\u0438\u0439", "ENG"},
                      CodeCase{"deutsch", "ENG"}, CodeCase{"Deutsch ", "ENG"}, CodeCase{"", "ENG"},
                      CodeCase{"Klingon", "ENG"}));

TEST(LangList, CodesCoverEveryListedLanguage) {
  CLangManager lang;
  auto langs = CLangManager::Languages();
  ASSERT_EQ(langs.size(), 15u);
  EXPECT_STREQ(langs[0].name, "English");
  // ENG is also the answer for an unknown name, so getting it here would mean a table row whose
  // language is not in the list. This works because no row is English.
  for (const auto& entry : CLangManager::LocaleTable()) EXPECT_NE(lang.GetLangCode(entry.name), "ENG") << entry.name;
}

constexpr const char* kDoc =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<Lang>\n"
    "  <item name=\"a\">A</item>\n"
    "  <item name=\"empty\"></item>\n"
    "  <item name=\"dup\">first</item>\n"
    "  <item name=\"dup\">second</item>\n"
    "  <other name=\"b\">B</other>\n"
    "  <item name=\"cdata\"><![CDATA[{f 1}<x>{/f}]]></item>\n"
    "  <item name=\"space\">开始安装 </item>\n"
    "  <item name=\"entity\">&lt;&amp;&gt;</item>\n"
    "</Lang>\n";

struct TextCase {
  const char* key;
  const char* text;
};

void PrintTo(const TextCase& c, std::ostream* os) { *os << qel::test::Label(c.key); }

class GetTextTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(GetTextTest, ReturnsTextOrKey) {
  CLangManager lang;
  ASSERT_TRUE(lang.LoadLangText(kDoc, "Tessaravine"));
  EXPECT_EQ(lang.GetText(GetParam().key), GetParam().text);
}

// An empty item counts as missing and returns its key, the later of two duplicates wins, and "b"
// is not found because its element is not an item. The trailing blank in "space" must survive.
INSTANTIATE_TEST_SUITE_P(Keys, GetTextTest,
                         ::testing::Values(TextCase{"a", "A"}, TextCase{"dup", "second"},
                                           TextCase{"cdata", "{f 1}<x>{/f}"}, TextCase{"space", "开始安装 "},
                                           TextCase{"entity", "<&>"}, TextCase{"empty", "empty"},
                                           TextCase{"missing", "missing"}, TextCase{"b", "b"},
                                           TextCase{"", ""}));

struct BrandCase {
  const char* brand;
  const char* text;
};

void PrintTo(const BrandCase& c, std::ostream* os) { *os << qel::test::Label(c.brand); }

class BrandTest : public ::testing::TestWithParam<BrandCase> {};

TEST_P(BrandTest, ReplacesTheMakersNameUnlessItIsTheBrand) {
  CLangManager lang;
  ASSERT_TRUE(lang.LoadLangText("<Lang><item name=\"t\">Tessaravine安装向导，tessaravine，Tessaravine Muse Deck</item></Lang>",
                                GetParam().brand));
  EXPECT_EQ(lang.GetText("t"), GetParam().text);
}

// The brand is compared with the maker's name regardless of case, but the search in the text is
// case-sensitive, so the lower-case word always stays. Inserted text is not searched again,
// percent signs are plain characters, and an empty brand just removes the name.
INSTANTIATE_TEST_SUITE_P(
    Brands, BrandTest,
    ::testing::Values(BrandCase{"Tessaravine", "Tessaravine安装向导，tessaravine，Tessaravine Muse Deck"},
                      BrandCase{"TESSARAVINE", "Tessaravine安装向导，tessaravine，Tessaravine Muse Deck"},
                      BrandCase{"Acme", "Acme安装向导，tessaravine，Acme Muse Deck"},
                      // a brand that contains the maker's name is inserted once per occurrence
                      BrandCase{"Tessaravine Pro", "Tessaravine Pro安装向导，tessaravine，Tessaravine Pro Muse Deck"},
                      BrandCase{"%s%n", "%s%n安装向导，tessaravine，%s%n Muse Deck"},
                      BrandCase{"", "安装向导，tessaravine， Muse Deck"}));

struct BadCase {
  const char* what;
  // A std::string with an explicit length where needed, since a plain literal would end at the
  // first NUL: 38 and 16 bytes for the two cases that contain one.
  std::string document;
};

void PrintTo(const BadCase& c, std::ostream* os) { *os << qel::test::Label(c.what); }

class BadDocumentTest : public ::testing::TestWithParam<BadCase> {};

// Several of the bad documents set "a" to a text starting with x, so a load that stored items
// before failing would show up in the last check.
TEST_P(BadDocumentTest, FailsAndKeepsEarlierTexts) {
  CLangManager lang;
  ASSERT_TRUE(lang.LoadLangText(kDoc, "Tessaravine"));
  EXPECT_FALSE(lang.LoadLangText(GetParam().document, "Acme")) << GetParam().what;
  EXPECT_EQ(lang.GetText("a"), "A");
}

// Well-formed throughout, so size is the only ground for refusing it.
std::string Huge() {
  std::string doc = "<Lang>";
  while (doc.size() <= CLangManager::kMaxDocumentSize) doc += "<item name=\"k\">0123456789abcdef</item>";
  return doc + "</Lang>";
}

INSTANTIATE_TEST_SUITE_P(
    Documents, BadDocumentTest,
    ::testing::Values(BadCase{"empty", ""}, BadCase{"blank", " \n"}, BadCase{"text", "not xml at all"},
                      BadCase{"unclosed", "<Lang><item name=\"a\">x</item>"},
                      BadCase{"mismatched", "<Lang><item name=\"a\">x</Lang></item>"},
                      BadCase{"wrong root", "<Language><item name=\"a\">x</item></Language>"},
                      BadCase{"lower-case root", "<lang><item name=\"a\">x</item></lang>"},
                      BadCase{"embedded nul", std::string("<Lang><item name=\"a\">x\0y</item></Lang>", 38)},
                      BadCase{"utf-16", std::string("\xff\xfe<\0L\0a\0n\0g\0/\0>\0", 16)},
                      BadCase{"huge", Huge()}));

TEST(LoadLangText, SurvivesOddButWellFormedDocuments) {
  CLangManager lang;
  // deep nesting inside the size limit
  std::string deep = "<Lang><item name=\"a\">A</item>";
  // Needs about 700,000 bytes (3 + 4 for a level), which must stay below kMaxDocumentSize. Code
  // that recursed once per level could run out of stack here.
  for (int i = 0; i < 100000; ++i) deep += "<d>";
  for (int i = 0; i < 100000; ++i) deep += "</d>";
  EXPECT_TRUE(lang.LoadLangText(deep + "</Lang>", "Tessaravine"));
  EXPECT_EQ(lang.GetText("a"), "A");
  // malformed UTF-8 in a text decodes to U+FFFD
  EXPECT_TRUE(lang.LoadLangText("<Lang><item name=\"a\">x\xff\xc3y</item><item>nameless</item></Lang>", "Tessaravine"));
  // Two bad bytes give two replacement characters. \xc3 announces a second byte, but the y after
  // it is no continuation and is kept. The nameless item does not make the load fail.
  EXPECT_EQ(lang.GetText("a"), "x\uFFFD\uFFFDy");
  // an empty root is a valid, empty file
  EXPECT_TRUE(lang.LoadLangText("\xef\xbb\xbf<Lang/>", "Tessaravine"));
  // A successful load replaces the earlier texts even when it brings none, so the key comes back.
  // The byte order mark in front is accepted.
  EXPECT_EQ(lang.GetText("a"), "a");
}

TEST(LoadLangText, ValuesAreAllTheirTextAndCdata) {
  CLangManager lang;
  ASSERT_TRUE(lang.LoadLangText("<Lang><item name=\"a\">one<!-- translator's note --> two<![CDATA[ {b}three{/b}]]></item>"
                                "<item name=\"blank\"> </item><item name=\"cdata\"><![CDATA[<x>]]></item></Lang>",
                                "Tessaravine"));
  // The pieces around the comment and the CDATA section are joined in document order, with their
  // blanks kept and the comment dropped.
  EXPECT_EQ(lang.GetText("a"), "one two {b}three{/b}");
  EXPECT_EQ(lang.GetText("blank"), " ");
  EXPECT_EQ(lang.GetText("cdata"), "<x>");
}

TEST_F(LoggedTest, LoadLangXmlFailsWithoutTheResource) {
  CLangManager lang;
  // No language resource is found in this executable, so the load fails; the log line is still
  // expected, which means it is written whether or not loading succeeds.
  EXPECT_FALSE(lang.loadLangXML("Tessaravine"));
  EXPECT_NE(Log().find("[INFO] " + std::to_string(qel::CurrentThreadId()) + " - loadLangXML\n"), std::string::npos);
}

}  // namespace
