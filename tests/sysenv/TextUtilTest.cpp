/*
 * Pins the edge cases of small text helpers with literal inputs and exact results. The two
 * splitters differ on empty pieces and the two decimal parsers on malformed text, so neither can
 * stand in for its partner.
 */
#include <gtest/gtest.h>

#include <climits>

#include "sysenv/TextUtil.h"

using Pieces = std::vector<std::string>;

TEST(TextUtil, SplitByChar) {
  struct Case { const char* text; Pieces pieces; };
  // An empty piece before a comma is dropped, but the text after the last comma stays even when
  // empty: "a," gives two pieces. A piece of only spaces survives as "", so emptiness is judged
  // before trimming.
  const Case cases[] = {
      {"English, Deutsch", {"English", "Deutsch"}},
      {"a,,b", {"a", "b"}},
      {",a", {"a"}},
      {"a,", {"a", ""}},
      {"", {""}},
      {" a \t, b ", {"a", "b"}},
      {"a, ,b", {"a", "", "b"}},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitByChar(c.text, ','), c.pieces) << c.text;
}

TEST(TextUtil, SplitByText) {
  struct Case { const char* text; Pieces pieces; };
  const Case cases[] = {
      {" a ; b ;; c ", {"a", "b", "c"}},
      {";", {}},
      {"", {}},
      {"one", {"one"}},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitByText(c.text, ';'), c.pieces) << c.text;
}

TEST(TextUtil, IsHttpUrl) {
  struct Case { const char* text; bool ok; };
  // The scheme must be lower case with something after it; outer spaces are tolerated.
  const Case cases[] = {
      {"http://a", true},   {"http://", false},   {"https://", false}, {"https://a", true},
      {"  http://x  ", true}, {"ftp://host/x", false}, {"HTTP://host", false}, {"file:///etc/passwd", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsHttpUrl(c.text), c.ok) << c.text;
}

TEST(TextUtil, AppendTimeParamJoinsWithQuestionMarkOrAmpersand) {
  EXPECT_EQ(AppendTimeParam("http://h/b.png", 1700000000u), "http://h/b.png?_t=1700000000");
  EXPECT_EQ(AppendTimeParam("http://h/b?x=1", 7u), "http://h/b?x=1&_t=7");
  EXPECT_EQ(AppendTimeParam("", 7u), "?_t=7");
}

TEST(TextUtil, DecimalParsing) {
  EXPECT_EQ(ParseDecimal("240"), 240);
  EXPECT_EQ(ParseDecimal(" 12abc"), 12);
  EXPECT_EQ(ParseDecimal("abc"), 0);
  EXPECT_EQ(ParseDecimal("-5"), -5);
  // Overflow clamps here, whereas the strict parser below refuses it.
  EXPECT_EQ(ParseDecimal("99999999999999999999999"), LLONG_MAX);
  long long v = 0;
  EXPECT_TRUE(ParseDecimalStrict("-2147483648", &v));
  EXPECT_EQ(v, -2147483648LL);
  for (const char* bad : {"", "-", "1x", " 1", "0x10", "99999999999999999999"}) {
    EXPECT_FALSE(ParseDecimalStrict(bad, &v)) << bad;
  }
}

TEST(TextUtil, ReplaceAllAndTrim) {
  EXPECT_EQ(ReplaceAll("Tessaravine and Tessaravine", "Tessaravine", "Acme"), "Acme and Acme");
  // Inserted text is not searched again, so three letters become exactly six.
  EXPECT_EQ(ReplaceAll("aaa", "a", "aa"), "aaaaaa");
  EXPECT_EQ(TrimSpaces("  a b \t"), "a b \t");
  EXPECT_EQ(IntToHexText(255), "FF");
}
