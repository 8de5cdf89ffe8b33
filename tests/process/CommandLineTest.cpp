/*
 * Checks how command lines are taken apart and put together, mostly with tables of input and
 * expected arguments. One table covers text that holds only arguments, the other a full line whose
 * first item, the program, follows simpler quoting rules. The quoting tests go the other way and
 * then tie both together: what is joined must split back into the same arguments. A change to the
 * quoting rules on one side therefore has to be matched on the other.
 */
#include <gtest/gtest.h>

#include <random>

#include "platform/CommandLine.h"

using Args = std::vector<std::string>;

namespace {

// The name becomes part of the test's name, so it must be unique within its table and use only
// letters, digits and underscores.
struct SplitCase {
  const char* name;
  std::string text;
  Args expected;
};

// GoogleTest finds this overload by argument lookup and prints the name in place of the raw
// contents of the struct.
void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }

class SplitArgumentsTest : public testing::TestWithParam<SplitCase> {};

TEST_P(SplitArgumentsTest, GivesTheArguments) {
  EXPECT_EQ(qel::SplitArguments(GetParam().text), GetParam().expected) << "input: [" << GetParam().text << "]";
}

// Backslashes matter only before a quote: each pair gives one backslash, and an odd one left over
// makes the quote literal. Three and a quote thus give \" while four and a quote give two
// backslashes and switch quoting. Inside quotes, a doubled quote gives one quote and quoting goes
// on; in FourQuotes the first opens, the middle two give the quote and the last closes.
INSTANTIATE_TEST_SUITE_P(
    Table, SplitArgumentsTest,
    testing::Values(
        SplitCase{"Empty", "", {}},
        SplitCase{"OnlyBlanks", " \t  ", {}},
        SplitCase{"BlanksSeparate", "  a b\t\tc  ", {"a", "b", "c"}},
        SplitCase{"NewlineIsNoBlank", "a\nb c", {"a\nb", "c"}},
        SplitCase{"QuotesGroup", R"("a b" c)", {"a b", "c"}},
        SplitCase{"QuotesInsideAToken", R"(a"b c"d e)", {"ab cd", "e"}},
        SplitCase{"EmptyQuoted", R"("" "")", {"", ""}},
        SplitCase{"LoneBackslashesAreLiteral", R"(a\b c\\d e\)", {R"(a\b)", R"(c\\d)", R"(e\)"}},
        SplitCase{"OddBackslashesQuoteLiteral", R"(\"a \\\"b)", {R"("a)", R"(\"b)"}},
        SplitCase{"EvenBackslashesQuoteToggles", R"(\\"a b" \\\\"c")", {R"(\a b)", R"(\\c)"}},
        SplitCase{"BackslashBeforeClosingQuote", R"("a\\" b)", {R"(a\)", "b"}},
        SplitCase{"EscapedQuoteStaysQuoted", R"("a\" b" c)", {R"(a" b)", "c"}},
        SplitCase{"DoubledQuoteInsideQuotes", R"("a"" b" c)", {R"(a" b)", "c"}},
        SplitCase{"FourQuotes", R"("""")", {R"(")"}},
        SplitCase{"EndsInsideQuotes", R"(x "open part)", {"x", "open part"}},
        SplitCase{"EndsAfterDoubledQuote", R"("a"")", {R"(a")"}},
        SplitCase{"EndsInBackslashesBeforeQuote", R"(a\\\")", {R"(a\")"}},
        SplitCase{"Utf8", R"("ä ö" ü)", {"ä ö", "ü"}},
        SplitCase{"ForkChildLine", "OnlyForkInstallDependent=1 HostLang=en HostVersion= HostHwnd=123",
                  {"OnlyForkInstallDependent=1", "HostLang=en", "HostVersion=", "HostHwnd=123"}},
        SplitCase{"InstallerLine", R"(/VERYSILENT /LOG="/tmp/QEL-P Q.log" /installpath: "" /DIR="/opt/B/P/")",
                  {"/VERYSILENT", "/LOG=/tmp/QEL-P Q.log", "/installpath:", "", "/DIR=/opt/B/P/"}}),
    [](const auto& info) { return std::string(info.param.name); });

class SplitCommandLineTest : public testing::TestWithParam<SplitCase> {};

TEST_P(SplitCommandLineTest, ProgramThenArguments) {
  EXPECT_EQ(qel::SplitCommandLine(GetParam().text), GetParam().expected) << "input: [" << GetParam().text << "]";
}

// A quoted program ends at the very next quote, even after a backslash, and an unquoted one ends
// at the first blank with its quotes kept. The argument rules apply only after that.
INSTANTIATE_TEST_SUITE_P(
    Table, SplitCommandLineTest,
    testing::Values(
        SplitCase{"Empty", " ", {}},
        SplitCase{"QuotedProgramWithBlanks", R"("/opt/My App/p" a "b c")", {"/opt/My App/p", "a", "b c"}},
        SplitCase{"NoEscapesInProgram", R"("C:\Dir\" x)", {R"(C:\Dir\)", "x"}},
        SplitCase{"UnquotedProgramKeepsQuotes", R"(p\"x y)", {R"(p\"x)", "y"}},
        SplitCase{"ArgumentRightAfterQuotedProgram", R"("a b"c d)", {"a b", "c", "d"}},
        SplitCase{"LeadingBlanks", "  /bin/p\ta", {"/bin/p", "a"}},
        SplitCase{"UnterminatedProgram", R"("/opt/x y)", {"/opt/x y"}},
        SplitCase{"EmptyProgram", R"("" a)", {"", "a"}},
        SplitCase{"ForkLaunch", R"("/opt/Q L/qel" OnlyForkInstallDependent=1 HostHwnd=7)",
                  {"/opt/Q L/qel", "OnlyForkInstallDependent=1", "HostHwnd=7"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(QuoteArgumentTest, QuotesOnlyWhatNeedsIt) {
  const std::pair<std::string, std::string> table[] = {
      {"abc", "abc"},
      {"", R"("")"},
      {"a b", R"("a b")"},
      {"a\tb", "\"a\tb\""},
      {R"(a"b)", R"("a\"b")"},
      {R"(a\b)", R"(a\b)"},
      {R"(a\ b\)", R"("a\ b\\")"},
      {R"(\")", R"("\\\"")"},
  };
  for (const auto& [arg, quoted] : table) EXPECT_EQ(qel::QuoteArgument(arg), quoted) << arg;
}

// Splitting the joined form gives back exactly the arguments: fixed awkward
// cases, then random vectors over the characters that matter.
TEST(QuoteArgumentTest, RoundTrip) {
  std::vector<Args> cases = {
      {""}, {"", ""}, {"\\"}, {"\\\\"}, {"\""}, {"\"\""}, {"a\\\"b"}, {"trailing\\"},
      {"trailing \\\\"}, {" "}, {"\t"}, {"\n"}, {"x y", "", "\\\"", "é ü"},
  };
  // The fixed seed gives the same vectors on each run, so a failure can be repeated. Each vector
  // has 0 to 3 arguments of 0 to 6 pieces.
  std::mt19937 rng(20240611);
  const std::string alphabet[] = {"a", " ", "\t", "\"", "\\", "\n", "é"};
  for (int n = 0; n < 3000; ++n) {
    Args args(rng() % 4);
    for (std::string& a : args) {
      size_t len = rng() % 7;
      for (size_t i = 0; i < len; ++i) a += alphabet[rng() % std::size(alphabet)];
    }
    cases.push_back(std::move(args));
  }
  for (const Args& args : cases) {
    std::string joined = qel::JoinArguments(args);
    ASSERT_EQ(qel::SplitArguments(joined), args) << "joined: [" << joined << "]";
    // With no arguments the line ends in a blank after the program, which must not count as an
    // empty argument.
    ASSERT_EQ(qel::SplitCommandLine("\"/opt/a b/p\" " + joined).size(), args.size() + 1) << joined;
  }
}

}  // namespace
