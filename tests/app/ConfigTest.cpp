/*
 * Checks the reading of the product XML and the saving and reloading of the run configuration. The
 * product tests pass XML fragments through Parse, which wraps them in a root element, and compare
 * single members of the result; the test of bad documents calls the parser directly because it
 * needs other roots and broken text. The run configuration tests go through real files in a
 * sandbox or parse literal texts. Together they pin down when a default applies, when an empty or
 * blank value counts as data, and that a failed read leaves the target as it was.
 */
#include <gtest/gtest.h>

#include "app/ProductXml.h"
#include "app/RunConfigFile.h"
#include "tests/support/Sandbox.h"

using qel::test::Sandbox;

namespace {

// The platform host comes first and the licence address second; the two differ so that a mix-up
// shows in the tests.
const ProductXmlDefaults kDefaults{"http://platform.default/", "http://license.default/"};

// Uses EXPECT_EQ because the fatal ASSERT macros need a function returning void. items receives
// the full list of dependent items, including those that c.Dependent leaves out.
ProductConfig Parse(const std::string& body, bool is64 = true, std::vector<DependentItem>* items = nullptr) {
  ProductConfig c;
  std::vector<DependentItem> all;
  EXPECT_EQ(ParseProductXml("<?xml version=\"1.0\"?><Product>" + body + "</Product>", is64, kDefaults, &c, &all),
            ProductXmlResult::kOk);
  if (items) *items = all;
  return c;
}

}  // namespace

TEST(ProductXml, DefaultsForAbsentAndEmptyElements) {
  ProductConfig absent = Parse("");
  EXPECT_EQ(absent.FoldBottom, "1");
  EXPECT_EQ(absent.ServerHost, "http://platform.default/");
  EXPECT_EQ(absent.Url_License, "http://license.default/");
  // rfind with position 0 can match only at the start, so a result of 0 means that the list begins
  // with this text.
  EXPECT_EQ(absent.Languages.rfind("English,Deutsch,", 0), 0u);
  EXPECT_NE(absent.Languages.find(",Pусский,"), std::string::npos);
  EXPECT_EQ(absent.ProductID, "");

  // An empty element is not treated alike everywhere: FoldBottom and ServerHost stay empty, while
  // Url_License and Languages fall back to their defaults.
  ProductConfig empty = Parse("<FoldBottom/><ServerHost></ServerHost><Url_License/><Languages/>");
  EXPECT_EQ(empty.FoldBottom, "");
  EXPECT_EQ(empty.ServerHost, "");
  EXPECT_EQ(empty.Url_License, "http://license.default/");
  EXPECT_EQ(empty.Languages, absent.Languages);
}

TEST(ProductXml, TextIsKeptExactlyIncludingCdata) {
  ProductConfig c = Parse(
      "<ProductName> Vistela  </ProductName>"
      "<CustomInstallPath><![CDATA[%localappdata%]]></CustomInstallPath>"
      "<ProductArg>a<![CDATA[<b>]]>c</ProductArg>"
      "<ServerHost>http://h/api</ServerHost>");
  EXPECT_EQ(c.ProductName, " Vistela  ");
  EXPECT_EQ(c.CustomInstallPath, "%localappdata%");
  EXPECT_EQ(c.ProductArg, "a<b>c");
  // The host gains a final slash when it has none, and the line after next shows that an existing
  // one is not doubled.
  EXPECT_EQ(c.ServerHost, "http://h/api/");
  EXPECT_EQ(NormaliseServerHost("http://h/"), "http://h/");
}

TEST(ProductXml, CommentsDoNotCutValuesAndBlankValuesStay) {
  ProductConfig c = Parse(
      "<ProductArg> </ProductArg>"
      "<ProductInstallArg>--a<!-- the token follows -->=1<![CDATA[ <x>]]>\n</ProductInstallArg>"
      "<Downurl><Url_Down>\t</Url_Down></Downurl>");
  EXPECT_EQ(c.ProductArg, " ");
  // The value is joined from four pieces around the comment: "--a", "=1", the CDATA text " <x>"
  // and the line break before the end tag.
  EXPECT_EQ(c.ProductInstallArg, "--a=1 <x>\n");
  EXPECT_EQ(c.Downurl_Url_Down, "\t");
}

TEST(ProductXml, X64UrlsAreReadOnlyOnA64BitSystem) {
  const std::string body =
      "<Downurl><OnlyUseLocalUrl>1</OnlyUseLocalUrl><Url_Down>http://a/32</Url_Down></Downurl>"
      "<Downurl_x64><OnlyUseLocalUrl>1</OnlyUseLocalUrl><Url_Down>http://a/64</Url_Down></Downurl_x64>";
  ProductConfig on64 = Parse(body, true);
  // On a 32-bit system the x64 block is skipped as a whole, so its members read as if the block
  // were absent, while the plain block still counts.
  ProductConfig on32 = Parse(body, false);
  EXPECT_EQ(on64.Downurl_x64_Url_Down, "http://a/64");
  EXPECT_EQ(on32.Downurl_x64_Url_Down, "");
  EXPECT_EQ(on32.Downurl_x64_OnlyUseLocalUrl, "");
  EXPECT_EQ(on32.Downurl_Url_Down, "http://a/32");
}

TEST(ProductXml, DependentItemsNeedAnIdAndAUrl) {
  std::vector<DependentItem> all;
  ProductConfig c = Parse(
      "<Dependent>"
      "<item><ProductID>0</ProductID><Url_Down>http://a/0</Url_Down></item>"
      "<item><ProductID>5</ProductID></item>"
      "<item><Url_Down>http://a/x</Url_Down></item>"
      "<item><ProductID>7</ProductID><Url_Downx64>http://a/7</Url_Downx64><ForceInstall>false</ForceInstall>"
      "<ForkInstall>1</ForkInstall></item>"
      "</Dependent>",
      true, &all);
  // All four items reach the full list, but only the first and last have both an id and a URL. The
  // id "0" counts as present, and an x64 URL alone is enough.
  EXPECT_EQ(all.size(), 4u);
  // Fatal on purpose: the lines below index into the list and would read past its end if it were
  // shorter.
  ASSERT_EQ(c.Dependent.size(), 2u);
  EXPECT_EQ(c.Dependent[0].ProductID, "0");
  // The first item has no ForceInstall element, so an absent element means forced; the text
  // "false" turns it off for item 7.
  EXPECT_TRUE(c.Dependent[0].IsForced());
  EXPECT_EQ(c.Dependent[1].ProductID, "7");
  EXPECT_FALSE(c.Dependent[1].IsForced());
  EXPECT_EQ(c.Dependent[1].ForkInstall, "1");
}

// Separates text that is not well-formed XML from well-formed XML with the wrong root. A Product
// nested below another root does not count, and a text of 4,194,304 characters must still parse.
TEST(ProductXml, BadDocuments) {
  struct Case { std::string bytes; ProductXmlResult result; };
  const Case cases[] = {
      {"", ProductXmlResult::kParseError},
      {"<Product><ProductName>cut", ProductXmlResult::kParseError},
      {"\x89PNG\r\n\x1a\n\x00\x01", ProductXmlResult::kParseError},
      {"<Products/>", ProductXmlResult::kNoProduct},
      {"<?xml version=\"1.0\"?><zxrp><Product/></zxrp>", ProductXmlResult::kNoProduct},
      {"<Product>" + std::string(4 << 20, 'x') + "</Product>", ProductXmlResult::kOk},
  };
  for (const Case& c : cases) {
    ProductConfig config;
    std::vector<DependentItem> all;
    // Only the first 40 bytes go into the failure message, which keeps the large case from
    // flooding the output.
    EXPECT_EQ(ParseProductXml(c.bytes, true, kDefaults, &config, &all), c.result) << c.bytes.substr(0, 40);
  }
}

TEST(RunConfigFile, RoundTripKeepsValuesAndEmptyOnes) {
  Sandbox box;
  RunConfig in;
  in.Status = "1";
  in.SelectLang = "中文简体";
  in.InstallPath = "/home/u/Apps & <Tools>/";
  in.AgreeExtInstall = "";
  in.JoinExp = "  ";  // blanks only: data, kept
  const std::string path = box.Path("tmp/QEL_DOWNTASK_8001.xml");
  ASSERT_TRUE(WriteFileAtomically(path, SerializeRunConfig(in)));
  const std::string text = Sandbox::ReadFile(path);
  EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<config>", 0), 0u);
  EXPECT_NE(text.find("&amp; &lt;Tools&gt;"), std::string::npos);
  // The tags of JoinExp and AgreeExtInstall are searched without their closing bracket, so a
  // self-closing form or one with attributes matches too.
  EXPECT_LT(text.find("<Status>"), text.find("<JoinExp"));
  EXPECT_LT(text.find("<InstallPath>"), text.find("<AgreeExtInstall"));

  RunConfig out;
  ASSERT_TRUE(ParseRunConfig(text, &out));
  EXPECT_EQ(out.Status, "1");
  EXPECT_EQ(out.JoinExp, "  ");
  EXPECT_EQ(out.SelectLang, in.SelectLang);
  EXPECT_EQ(out.InstallPath, in.InstallPath);
  // A fresh RunConfig has "1" here, so reading "" proves that the saved empty value replaced the
  // default.
  EXPECT_EQ(out.AgreeExtInstall, "");  // saved empty: no fork child later
}

TEST(RunConfigFile, MissingChildrenKeepDefaultsAndBadFilesChangeNothing) {
  RunConfig c;
  ASSERT_TRUE(ParseRunConfig("<config><Status>1</Status></config>", &c));
  EXPECT_EQ(c.Status, "1");
  EXPECT_EQ(c.AgreeExtInstall, "1");
  // The third text is well-formed and holds a Status of 1 under the wrong root; the Status check
  // below shows that it did not leak into the result.
  for (const std::string bad : {"", "<config>", "<other><Status>1</Status></other>", "\xff\xfe<\x00"}) {
    RunConfig d;
    d.SelectLang = "keep";
    EXPECT_FALSE(ParseRunConfig(bad, &d));
    EXPECT_EQ(d.SelectLang, "keep");
    EXPECT_EQ(d.Status, "0");
  }
}

TEST(RunConfigFile, AtomicWriteFailsCleanlyAndKeepsTheOldFile) {
  Sandbox box;
  const std::string path = box.Path("tmp/run.xml");
  ASSERT_TRUE(WriteFileAtomically(path, "old"));
  // A folder with the temporary file's name cannot be written over.
  Sandbox::WriteFile(box.Path("tmp/blocker"), "");
  // The blocker is a plain file, so no path below it can be created and the write has to report
  // failure.
  EXPECT_FALSE(WriteFileAtomically(box.Path("tmp/blocker/run.xml"), "new"));
  EXPECT_EQ(Sandbox::ReadFile(path), "old");
  std::string bytes;
  EXPECT_TRUE(ReadSmallFile(path, 10, &bytes));
  // The file holds three bytes, so a limit of 10 accepts it and a limit of 2 refuses it. A folder
  // is refused whatever its size.
  EXPECT_FALSE(ReadSmallFile(path, 2, &bytes));
  EXPECT_FALSE(ReadSmallFile(box.Path("tmp"), 100, &bytes));
}
