// The browser opener and the landing pages, with fake browsers on a
// sandbox PATH that record how they were started.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <set>

#include "app/Browser.h"
#include "sysenv/ClientIdentity.h"
#include "telemetry/AnalyticsEvents.h"
#include "telemetry/TrackRecord.h"
#include "tests/install/InstallFixture.h"

using namespace install_test;

namespace {

// Replaces PATH with a single sandbox folder, so the only programs a PATH search can find are the
// ones a test places there with Install(). Each fake program appends a line to the sandbox's
// "opened" file, and Opened() reads that file back. That makes both the chosen browser and its
// exact argument visible to a test.
class LandingTest : public InstallFixture {
 protected:
  void SetUp() override {
    InstallFixture::SetUp();
    // getenv() gives null for an unset variable, and a std::string must not be built from null.
    savedPath_ = getenv("PATH") ? getenv("PATH") : "";
    bin_ = box_.Path("bin");
    qel::MakeFolders(bin_, 0755);
    // No system folder is left on PATH, which is why the fake programs name /bin/sh in full and
    // rely on printf being built into the shell.
    setenv("PATH", bin_.c_str(), 1);
    // OpenLandingPages compares its elapsed time with this same 1000 ms, so the two values must
    // change together.
    qel::Settings::Mutable().timings.landingPagePauseMs = 1000;
  }
  // PATH belongs to the whole process, so later tests would inherit the sandbox folder if it were
  // not put back.
  void TearDown() override { setenv("PATH", savedPath_.c_str(), 1); }

  // A program on PATH that appends "<its name>|<argument count>|<first
  // argument>" to the record.
  void Install(const std::string& name) {
    const std::string path = bin_ + "/" + name;
    Sandbox::WriteFile(path, "#!/bin/sh\nprintf '%s|%s|%s\\n' \"${0##*/}\" \"$#\" \"$1\" >> '" + box_.Path("opened") + "'\n");
    chmod(path.c_str(), 0755);
  }
  // A name that was not installed is no problem: the result of unlink() is ignored, which lets a
  // test clear every known name first.
  void Remove(const std::string& name) { unlink((bin_ + "/" + name).c_str()); }

  // The recorded starts, once there are n of them (in any order).
  std::multiset<std::string> Opened(size_t n) {
    // The wait is bounded at ten seconds. On a timeout the lines found so far are returned, so the
    // caller's comparison fails and shows them. With n = 0 the first read ends the loop.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::multiset<std::string> lines;
    while (std::chrono::steady_clock::now() < end) {
      lines.clear();
      const std::string text = Sandbox::ReadFile(box_.Path("opened"));
      // Only text up to a newline counts, so a line still being written is left for the next
      // round. The whole file is read again each round, hence the clear() above.
      for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
        lines.insert(text.substr(at, nl - at));
      }
      if (lines.size() >= n) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return lines;
  }

  std::string savedPath_, bin_;
};

using Lines = std::multiset<std::string>;

}  // namespace

// Each case removes the best browser of the case before, which shows the order google-chrome,
// chromium, firefox, opera. The order of installation plays no part, and xdg-open and safari never
// count as a preferred browser.
TEST_F(LandingTest, PreferredBrowserOrder) {
  struct Case { std::vector<std::string> installed; std::string expected; };
  for (const Case& c : {Case{{"firefox", "chromium", "google-chrome", "opera"}, "google-chrome"},
                        Case{{"firefox", "chromium", "opera"}, "chromium"}, Case{{"opera", "firefox"}, "firefox"},
                        Case{{"opera", "xdg-open"}, "opera"}, Case{{"xdg-open", "safari"}, ""}, Case{{}, ""}}) {
    for (const char* n : {"google-chrome", "chromium", "firefox", "opera", "xdg-open", "safari"}) Remove(n);
    for (const std::string& n : c.installed) Install(n);
    EXPECT_EQ(FindPreferredBrowser(), c.expected.empty() ? "" : bin_ + "/" + c.expected) << c.expected;
  }
}

// Only http(s) URLs without control characters are opened, with the
// preferred browser or else the desktop's handler, as one argument.
TEST_F(LandingTest, OpenUrlInBrowser) {
  // A browser is present during the refusals, so a false result comes from the URL and not from
  // having nothing to open it with.
  Install("firefox");
  for (const std::string& url : {std::string("ftp://files.test/pkg"), std::string("/etc/passwd"),
                                 std::string("file:///etc/passwd"), std::string("javascript:alert(1)"),
                                 std::string("http://"), std::string(""), std::string("https://a.test/\nx"),
                                 std::string("https://a.test/\x7f"), std::string("-https://a.test/"),
                                 std::string("https://a.test/\0b", 17)}) {
    EXPECT_FALSE(OpenUrlInBrowser(url, false)) << url;
  }
  // The URL's text is replaced in the log when it holds control characters, so a newline in it
  // cannot break up the log line.
  EXPECT_TRUE(Contains(Log(), " - browser open url=[(control characters)] refused: not an http(s) url.\n"));
  // Blanks around the URL are trimmed, while the one inside stays and still arrives as part of a
  // single argument.
  EXPECT_TRUE(OpenUrlInBrowser(" https://a.test/x y?q=1&r=2 ", true));
  EXPECT_EQ(Opened(1), Lines{"firefox|1|https://a.test/x y?q=1&r=2"});
  EXPECT_TRUE(Contains(Log(), " - priority browser open url=[https://a.test/x y?q=1&r=2], ret=[42].\n"));
  EXPECT_EQ(TrackRecord::Get().GetValue("installpageopencode"), "42");
  EXPECT_NE(TrackRecord::Get().GetValue("installpageopentime"), "");

  // No browser: the desktop's handler; none of that either: a failure.
  Remove("firefox");
  Install("xdg-open");
  EXPECT_TRUE(OpenUrlInBrowser("http://b.test/", false));
  // The record is not cleared between opens, so the number to wait for includes the firefox start
  // from above.
  EXPECT_EQ(Opened(2), (Lines{"firefox|1|https://a.test/x y?q=1&r=2", "xdg-open|1|http://b.test/"}));
  EXPECT_TRUE(Contains(Log(), " - browser open url=[http://b.test/], ret=[42].\n"));
  Remove("xdg-open");
  EXPECT_FALSE(OpenUrlInBrowser("http://c.test/", true));
  EXPECT_EQ(TrackRecord::Get().GetValue("installpageopencode"), "2");
}

TEST_F(LandingTest, LandingParameters) {
  struct Case { bool fork; std::string mainVersion, dependentVersion, serverVersion, expected; };
  for (const Case& c : {Case{false, "2.5.0.7", "1.1.1.1", "9.9", "2.5.0.7"}, Case{false, "", "1.1.1.1", "9.9", "9.9"},
                        Case{true, "2.5.0.7", "1.1.1.1", "9.9", "1.1.1.1"}, Case{true, "2.5.0.7", "", "", ""}}) {
    mgr_.tasks.clear();
    mgr_.forkMode = c.fork;
    mgr_.runtimeConfig.version = c.serverVersion;
    AddTask(kDotNetTaskId, kTaskDotNet, ".NET", "dotnet.bin");
    if (!c.fork) AddTask(42, kTaskMain, "Gadget", "gadget.bin");
    AddTask(7, kTaskDependent, "Helper", "helper.bin");
    AddTask(8, kTaskDependent, "Other", "other.bin");
    for (ProductTask& t : mgr_.tasks) {
      t.packageVersion = t.id == 42 ? c.mainVersion : t.id == 7 ? c.dependentVersion : "0.0.0.1";
    }
    // The install time is read from the clock inside the call, so it is checked against a reading
    // on either side instead of a fixed value.
    const auto before = static_cast<uint32_t>(std::time(nullptr));
    const std::string p = mgr_.LandingParameters();
    const auto after = static_cast<uint32_t>(std::time(nullptr));
    const std::string head = "client_sign=" + GetClientSign("Acme") + "&m_nProductID=42&installtime=";
    ASSERT_TRUE(p.starts_with(head)) << p;
    const size_t tail = p.find("&product_version=");
    ASSERT_NE(tail, std::string::npos);
    const long long time = std::stoll(p.substr(head.size(), tail - head.size()));
    EXPECT_GE(time, before);
    EXPECT_LE(time, after);
    EXPECT_EQ(p.substr(tail), "&product_version=" + c.expected);
  }
}

// The jump pages, then (after the pause, when a jump page opened) the
// thank-you page, each with the parameters appended.
TEST_F(LandingTest, OpenLandingPages) {
  Install("google-chrome");
  struct Case {
    const char* label;
    std::string productJump, serverJump, thanks;
    bool result, paused;
    std::vector<std::string> opened;  // "{P}" is the parameter string
    std::string warning;
  };
  // The parameters are joined with "&" when the URL already has a query and with "?" otherwise. A
  // server jump list replaces the product's list entirely. The result follows the thank-you page
  // alone: with an invalid one the jump page still opens, but the call returns false and does not
  // pause.
  const Case cases[] = {
      {"product jump list with junk", "www.nourl.test; ;https://jump.test/a?x=1", "", "https://thanks.test/t", true, true,
       {"https://jump.test/a?x=1&{P}", "https://thanks.test/t?{P}"}, "jump url=[www.nourl.test] is invalid."},
      {"server jump list wins, thank-you page with a query", "https://product.test/j", "http://jump.test/j;http://jump.test/k",
       "https://thanks.test/t?a=1", true, true,
       {"http://jump.test/j?{P}", "http://jump.test/k?{P}", "https://thanks.test/t?a=1&{P}"}, ""},
      {"no jump page: no pause", "", "", "https://thanks.test/t", true, false, {"https://thanks.test/t?{P}"}, ""},
      {"blanks around the thank-you page", "", "", "  https://thanks.test/t  ", true, false,
       {"https://thanks.test/t?{P}"}, ""},
      {"blanks only", "", "", "   ", false, false, {}, ""},
      {"invalid thank-you page", "https://jump.test/a", "", "ftp://thanks.test/t", false, false,
       {"https://jump.test/a?{P}"}, "thanks url=[ftp://thanks.test/t] is invalid."},
      {"no thank-you page", "", "", "", false, false, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case counts its starts from zero, so the earlier record has to go.
    unlink(box_.Path("opened").c_str());
    mgr_.productConfig.Url_Jump = c.productJump;
    mgr_.runtimeConfig.Url_Jump = c.serverJump;
    mgr_.installPageUrl = c.thanks;
    const size_t events = AnalyticsEvents::Get().WaitingEvents();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(mgr_.OpenLandingPages(), c.result);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // Checked both ways: a case without a pause must also finish in under a second.
    EXPECT_EQ(elapsed >= std::chrono::milliseconds(1000), c.paused);
    EXPECT_EQ(AnalyticsEvents::Get().WaitingEvents() - events, c.result ? 1u : 0u);  // "downloader_web"

    const std::string p = mgr_.LandingParameters();
    // The cut drops the install time and the product version behind it, leaving
    // "client_sign=...&m_nProductID=42" to compare.
    const std::string stem = p.substr(0, p.find("&installtime="));
    Lines expected, got;
    for (std::string url : c.opened) {
      // Every expected URL must contain the placeholder, since replace() throws when find()
      // returns npos.
      url.replace(url.find("{P}"), 3, stem);
      expected.insert("google-chrome|1|" + url);
    }
    // The install time may have ticked: compare without it.
    for (std::string line : Opened(c.opened.size())) {
      const size_t t = line.find("&installtime=");
      ASSERT_NE(t, std::string::npos) << line;
      got.insert(line.substr(0, t));
    }
    EXPECT_EQ(got, expected);
    if (!c.warning.empty()) {
      EXPECT_TRUE(Contains(Log(), "[WARN] ")) << c.warning;
      EXPECT_TRUE(Contains(Log(), " - " + c.warning + "\n")) << c.warning;
    }
  }
  EXPECT_EQ(TrackRecord::Get().GetValue("installpageopencode"), "42");
}

TEST_F(LandingTest, PackageAndHelpPages) {
  Install("opera");
  // No task for the startup product: nothing to open.
  mgr_.startupProductId = 99;
  // A missing task counts as success, but "browserdown" stays empty. This has to be checked before
  // the first real open sets it.
  EXPECT_TRUE(mgr_.OpenPackagePage());
  EXPECT_EQ(TrackRecord::Get().GetValue("browserdown"), "");

  mgr_.startupProductId = 42;
  AddTask(42, kTaskMain, "Gadget", "gadget.bin");
  // The marker appears in both the path and the query, and both are turned into "retry". A URL
  // without it, as in the next step, is opened unchanged.
  mgr_.tasks[0].url = "https://cdn.qel.test/cbs_down/setup.bin?from=cbs_down";
  EXPECT_TRUE(mgr_.OpenPackagePage());
  EXPECT_EQ(TrackRecord::Get().GetValue("browserdown"), "1");
  EXPECT_EQ(Opened(1), Lines{"opera|1|https://cdn.qel.test/retry/setup.bin?from=retry"});
  mgr_.tasks[0].url = "https://cdn.qel.test/pkg/setup.bin";
  EXPECT_TRUE(mgr_.OpenPackagePage());
  EXPECT_EQ(Opened(2).count("opera|1|https://cdn.qel.test/pkg/setup.bin"), 1u);

  // The server's address wins over the product's. GetInstallErrorUrl returns the chosen text even
  // if it cannot be opened, so the file: address comes back as it is and only OpenInstallErrorPage
  // reports false.
  struct Case { std::string product, server, expected; bool result; };
  for (const Case& c : {Case{"https://help.test/p", "https://help.test/s", "https://help.test/s", true},
                        Case{"https://help.test/p", "", "https://help.test/p", true}, Case{"", "", "", false},
                        Case{"", "file:///etc/passwd", "file:///etc/passwd", false}}) {
    mgr_.productConfig.InstallErrorUrl = c.product;
    mgr_.runtimeConfig.install_error_url = c.server;
    EXPECT_EQ(mgr_.GetInstallErrorUrl(), c.expected);
    EXPECT_EQ(mgr_.OpenInstallErrorPage(), c.result) << c.expected;
  }
  // Two package pages and two help pages make four; the two failing cases above must have added
  // nothing.
  EXPECT_EQ(Opened(4), (Lines{"opera|1|https://cdn.qel.test/retry/setup.bin?from=retry",
                              "opera|1|https://cdn.qel.test/pkg/setup.bin", "opera|1|https://help.test/s",
                              "opera|1|https://help.test/p"}));
}
