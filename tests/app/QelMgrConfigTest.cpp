// QelMgr's configuration loading in-process: the config folder choice
// candidate by candidate, the run configuration and the tracking values.
#include <gtest/gtest.h>

#include <unistd.h>

#include "app/QelMgr.h"
#include "app/log/CSimpleLog.h"
#include "platform/base/Paths.h"
#include "telemetry/TrackRecord.h"
#include "tests/support/Sandbox.h"

using qel::test::Sandbox;

namespace {

// The extra text goes in after Channel exactly as given, without escaping, so a caller must pass
// well-formed XML elements or wrap raw text in CDATA.
std::string Product(const std::string& brand, const std::string& extra = "") {
  return "<Product><ProductBrand>" + brand + "</ProductBrand><ProductID>42</ProductID><Channel>ch</Channel>" + extra +
         "</Product>";
}

// Reads the whole log again on each call. Lines written earlier in the same test are still in it,
// so a match shows that a line was written at some point, not that the last step wrote it.
std::string LogText() { return Sandbox::ReadFile(qel::CSimpleLog::Path()); }

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A brand of its own per test, so the folder beside the test executable is
// never shared with another test running at the same time.
std::string UniqueBrand() { return "QelTest" + std::to_string(getpid()); }

// Removes the folder made beside the test executable, which is not under the sandbox's paths.
// Being a destructor, it also runs when an ASSERT leaves the test early. An empty path is skipped,
// so the shell command never runs with an empty name.
struct ExeFolderGuard {
  std::string path;
  ~ExeFolderGuard() {
    if (!path.empty()) qel::test::RunShell("rm -rf '" + path + "'");
  }
};

}  // namespace

// The sandbox is a member, so it exists before SetUp opens the log and outlives TearDown, which
// closes it. The manager and the tracking record are reached through Get() and are not reset here;
// each test therefore starts with LoadProductXml to set the values it checks.
class ConfigFolder : public ::testing::Test {
 protected:
  void SetUp() override { qel::CSimpleLog::Open("zxQEL.log"); }
  void TearDown() override { qel::CSimpleLog::Close(); }
  Sandbox box;
};

TEST_F(ConfigFolder, SharedDocumentsFirst) {
  QelMgr& mgr = QelMgr::Get();
  ASSERT_TRUE(mgr.LoadProductXml(Product("Acme")));
  // The brand becomes the last folder of the path, and the product ID becomes part of the run
  // configuration's file name: Acme and 42 give Acme/QEL_DOWNTASK_42.xml.
  EXPECT_EQ(mgr.configFolder, box.Path("var/lib/Acme/"));
  EXPECT_EQ(mgr.runConfigPath, box.Path("var/lib/Acme/QEL_DOWNTASK_42.xml"));
  EXPECT_TRUE(Contains(LogText(), " - config folder=[" + box.Path("var/lib/Acme/") + "]."));
  // Identity values reach the tracking record.
  EXPECT_EQ(TrackRecord::Get().GetValue("product_id"), "42");
  EXPECT_EQ(TrackRecord::Get().GetValue("channel"), "ch");
  EXPECT_EQ(TrackRecord::Get().GetValue("client_sign").size(), 39u);
  EXPECT_EQ(TrackRecord::Get().GetValue("defchannel"), "ch");
}

TEST_F(ConfigFolder, FallsBackCandidateByCandidate) {
  const std::string brand = UniqueBrand();
  // Kept without a trailing slash because the same path is later used as the name of a regular
  // file; the expected folder adds the slash.
  ExeFolderGuard guard{qel::ModuleFolder() + "/" + brand};
  // Regular files where the folders belong stop root as well.
  Sandbox::WriteFile(box.Path("var/lib/" + brand), "blocked");
  QelMgr& mgr = QelMgr::Get();
  ASSERT_TRUE(mgr.LoadProductXml(Product(brand)));
  // The shared documents folder cannot be created over a regular file, so the folder beside the
  // executable is taken. Loading still succeeds, and the step is logged as a warning.
  EXPECT_EQ(mgr.configFolder, guard.path + "/");
  EXPECT_TRUE(Contains(LogText(), "[WARN] ")) << LogText();
  EXPECT_TRUE(Contains(LogText(), " - get default folder=[" + box.Path("var/lib/" + brand + "/") + "] failed, err=["));

  // The load above created this folder. It has to go before a regular file can take its name and
  // block the second candidate too.
  qel::test::RunShell("rm -rf '" + guard.path + "'");
  Sandbox::WriteFile(guard.path, "blocked");
  ASSERT_TRUE(mgr.LoadProductXml(Product(brand)));
  EXPECT_EQ(mgr.configFolder, box.Path("tmp/" + brand + "/"));
  EXPECT_TRUE(Contains(LogText(), " - get exe folder=[" + guard.path + "/] failed, err=["));

  qel::test::RunShell("rm -rf '" + box.Path("tmp/" + brand) + "'");
  Sandbox::WriteFile(box.Path("tmp/" + brand), "blocked");
  // With all three candidates blocked the load still returns true. There is nothing left to fall
  // back to, so the temp folder stays the configured one and the failure is logged as an error.
  ASSERT_TRUE(mgr.LoadProductXml(Product(brand)));
  EXPECT_EQ(mgr.configFolder, box.Path("tmp/" + brand + "/"));  // used anyway
  EXPECT_TRUE(Contains(LogText(), "[ERROR] "));
  EXPECT_TRUE(Contains(LogText(), " - get temp folder=[" + box.Path("tmp/" + brand + "/") + "] failed! err=["));
  EXPECT_TRUE(Contains(LogText(), " - create folder=[" + box.Path("tmp/" + brand + "/") + "] failed! err=["));
}

TEST_F(ConfigFolder, DependentItemsAreLoggedAndRegistered) {
  QelMgr& mgr = QelMgr::Get();
  ASSERT_TRUE(mgr.LoadProductXml(Product(
      "Acme",
      "<Dependent><item><ProductID>11</ProductID><Url_Down>http://a/11</Url_Down></item>"
      "<item><ProductID>12</ProductID></item>"
      "<item><ProductID>13</ProductID><Url_Downx64>http://a/13</Url_Downx64><ForceInstall>no</ForceInstall></item>"
      "</Dependent>")));
  // Item 12 has no download URL and is dropped, while 13 is kept although it has only the x64 one.
  // The loop below shows that the dropped item is logged as well.
  ASSERT_EQ(mgr.productConfig.Dependent.size(), 2u);
  for (const char* pid : {"11", "12", "13"}) {
    EXPECT_TRUE(Contains(LogText(), std::string(" - LoadLocalXml, dependent.item pid=[") + pid + "]."));
  }
  const auto bound = TrackRecord::Get().BoundProducts();
  EXPECT_EQ(bound.size(), 2u);
  // Item 11 has no ForceInstall element and counts as forced; the text "no" in item 13 turns it
  // off.
  EXPECT_EQ(bound.at(11).force, 1);
  EXPECT_EQ(bound.at(13).force, 0);
}

TEST_F(ConfigFolder, CustomInstallPath) {
  QelMgr& mgr = QelMgr::Get();
  ASSERT_TRUE(mgr.LoadProductXml(Product("Acme", "<CustomInstallPath><![CDATA[%LocalAppData%]]></CustomInstallPath>")));
  EXPECT_EQ(mgr.installFolder, box.Path("home/.local/share"));
  mgr.productConfig.CustomInstallPath = "/no-such-drive-here/apps";
  // A path whose top folder does not exist resolves to an empty string instead of being returned
  // as it stands.
  EXPECT_EQ(mgr.ResolveCustomInstallPath(), "");
  mgr.productConfig.CustomInstallPath = "/tmp/apps";
  EXPECT_EQ(mgr.ResolveCustomInstallPath(), "/tmp/apps");
  mgr.runtimeConfig.custom_install_path = "/var/x";
  EXPECT_EQ(mgr.ResolveCustomInstallPath(), "/var/x");  // the server's value comes first
}

TEST_F(ConfigFolder, RunConfigurationRoundTripAndForkMode) {
  QelMgr& mgr = QelMgr::Get();
  // Must come first: loading the product sets runConfigPath, which the reads and writes below use.
  ASSERT_TRUE(mgr.LoadProductXml(Product("Acme")));
  mgr.ReadRunConfig();  // no file yet
  EXPECT_FALSE(mgr.resumedRun);
  EXPECT_EQ(mgr.runConfig.AgreeExtInstall, "1");

  mgr.runConfig.Status = "1";
  mgr.runConfig.SelectLang = "Deutsch";
  mgr.forkMode = true;
  mgr.WriteRunConfig();
  EXPECT_FALSE(Sandbox::Exists(mgr.runConfigPath));  // a fork child never writes it
  mgr.forkMode = false;
  mgr.WriteRunConfig();
  ASSERT_TRUE(Sandbox::Exists(mgr.runConfigPath));

  // Clears the values in memory, so that "Deutsch" below can only have come from the file.
  mgr.runConfig = RunConfig();
  mgr.ReadRunConfig();
  EXPECT_TRUE(mgr.resumedRun);
  EXPECT_EQ(mgr.runConfig.SelectLang, "Deutsch");

  // An unreadable file keeps the values in memory.
  Sandbox::WriteFile(mgr.runConfigPath, std::string("\0\1garbage", 9));
  // Differs from the "Deutsch" saved earlier, so finding it after the read shows that neither old
  // file content nor defaults replaced it.
  mgr.runConfig.SelectLang = "kept";
  mgr.ReadRunConfig();
  EXPECT_EQ(mgr.runConfig.SelectLang, "kept");
}
