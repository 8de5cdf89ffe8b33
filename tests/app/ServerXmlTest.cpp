/*
 * Checks how the server's XML answer is turned into a ServerXmlContent and how its digests are
 * joined into one list. ParseServerXml reports through its result whether the document has the
 * expected frame, while hasRuntime says separately whether a runtime block was found. A caller
 * therefore has to look at both before using the runtime fields.
 */
#include <gtest/gtest.h>

#include "app/ServerXml.h"

TEST(ServerXml, ReadsRuntimeFieldsAndBindItems) {
  const std::string doc = R"(<?xml version="1.0" encoding="UTF-8"?>
<zxrp><downloader>
  <runtime>
    <name>Vistela</name><version>5.1.0.7</version><download_url>http://cdn/a.exe</download_url>
    <download_url_x64>http://cdn/a64.exe</download_url_x64><md5>AAA</md5><history_md5_32>BBB</history_md5_32>
    <md5_64>CCC</md5_64><history_md5_64>DDD</history_md5_64><banner_url>http://b/x?y=1</banner_url>
    <Url_Jump>http://j/</Url_Jump><is_allow_install_admin_path>0</is_allow_install_admin_path>
  </runtime>
  <bind>
    <item><ProductID>11</ProductID><Url_Down>http://cdn/11.exe</Url_Down><md5>E1</md5>
      <ProductArg> </ProductArg><ProductInstallArg>t=<!-- kept whole -->abc</ProductInstallArg></item>
    <item><ProductID>12</ProductID><ForceInstall>false</ForceInstall><ForkInstall>1</ForkInstall></item>
  </bind>
</downloader></zxrp>)";
  ServerXmlContent c;
  ASSERT_TRUE(ParseServerXml(doc, &c));
  EXPECT_TRUE(c.hasRuntime);
  EXPECT_EQ(c.runtime.name, "Vistela");
  EXPECT_EQ(c.runtime.version, "5.1.0.7");
  EXPECT_EQ(c.runtime.Url_Jump, "http://j/");
  EXPECT_EQ(c.runtime.is_allow_install_admin_path, "0");
  // The result follows the argument order, in which the 64-bit history digest comes before the
  // current 64-bit one.
  EXPECT_EQ(AcceptedDigestList(c.runtime.md5, c.runtime.history_md5_32, c.runtime.history_md5_64, c.runtime.md5_64),
            "AAA,BBB,DDD,CCC");
  ASSERT_EQ(c.bindItems.size(), 2u);
  // Item 11 has a download URL and no ForceInstall, so it is retained and forced. Item 12 has no
  // URL: it stays in the list but is not retained.
  EXPECT_TRUE(c.bindItems[0].IsRetained());
  EXPECT_TRUE(c.bindItems[0].IsForced());
  // A value of a single blank is kept, and a comment inside a value is cut out with the text on
  // both sides joined.
  EXPECT_EQ(c.bindItems[0].ProductArg, " ");
  EXPECT_EQ(c.bindItems[0].ProductInstallArg, "t=abc");
  EXPECT_FALSE(c.bindItems[1].IsRetained());
  EXPECT_EQ(c.bindItems[1].ForkInstall, "1");
}

TEST(ServerXml, DocumentsThatAreNotRuntimeDescriptions) {
  struct Case { std::string bytes; bool ok; bool runtime; };
  const Case cases[] = {
      {"", false, false},
      {"<html><body>502 Bad Gateway</body></html>", false, false},
      {"{\"code\":500}", false, false},
      {"<zxrp/>", false, false},
      {"<zxrp><runtime/></zxrp>", false, false},
      {"<zxrp><downloader/></zxrp>", true, false},
      {"<zxrp><downloader><bind><item/></bind></downloader></zxrp>", true, false},
      {"<zxrp><downloader><runtime><version>" + std::string(1 << 20, '9') + "</version></runtime></downloader></zxrp>",
       true, true},
      {std::string("\0\xff\xfe garbage", 12), false, false},
  };
  // The frame is zxrp with a downloader inside; a runtime directly under zxrp fails. An empty
  // downloader passes without a runtime, and a version text of 1 MiB is accepted.
  for (const Case& c : cases) {
    ServerXmlContent content;
    EXPECT_EQ(ParseServerXml(c.bytes, &content), c.ok) << c.bytes.substr(0, 40);
    EXPECT_EQ(content.hasRuntime, c.runtime);
  }
}

// Empty digests leave no stray commas, so four empty values give an empty list.
TEST(ServerXml, DigestListSkipsEmptyValues) {
  EXPECT_EQ(AcceptedDigestList("", "", "", ""), "");
  EXPECT_EQ(AcceptedDigestList("A", "", "", "D"), "A,D");
  EXPECT_EQ(AcceptedDigestList("", "B", "", ""), "B");
}
