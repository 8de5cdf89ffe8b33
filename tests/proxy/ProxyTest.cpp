// Requests through a real HTTP proxy: tinyproxy on loopback between QEL and
// the simulator. The proxy resolves the simulator's names from a hosts file
// of its own, while QEL_HOSTS sends every name of QEL's own lookups to an
// address where nothing listens: a request that arrives went through the
// proxy without a lookup of QEL's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/QelMgr.h"
#include "app/log/CSimpleLog.h"
#include "net/CHttpRequest.h"
#include "net/CurlRequest.h"
#include "platform/Settings.h"
#include "platform/analytics/AnalyticsClient.h"
#include "telemetry/TrackRecord.h"
#include "tests/support/RequireRoot.h"
#include "tests/support/Sandbox.h"
#include "tests/support/TinyproxyProcess.h"
#include "tests/support/VendorSim.h"

namespace qel::test {
namespace {

const char* const kProxyVariables[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy",
                                       "NO_PROXY"};

class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QEL_REQUIRE_ROOT("the proxy reads the simulator's names from a private /etc/hosts");
    for (const char* name : kProxyVariables) unsetenv(name);
    CSimpleLog::Open("proxy.log");
  }
  void TearDown() override {
    CSimpleLog::Close();
    for (const char* name : kProxyVariables) unsetenv(name);
    unsetenv("QEL_HOSTS");
  }

  // The simulator; QEL's own lookups of its names give 127.0.0.99.
  void StartSim(const std::string& scenario) {
    sim_ = std::make_unique<VendorSim>(scenario);
    ASSERT_TRUE(sim_->ok()) << sim_->error();
    std::string wrong;
    const std::string hosts = Sandbox::ReadFile(sim_->HostsFile());
    for (size_t at = 0; at < hosts.size();) {
      size_t eol = hosts.find('\n', at);
      if (eol == std::string::npos) eol = hosts.size();
      const std::string line = hosts.substr(at, eol - at);
      const size_t blank = line.find_first_of(" \t");
      if (!line.empty() && line[0] != '#' && blank != std::string::npos) wrong += "127.0.0.99" + line.substr(blank) + "\n";
      at = eol + 1;
    }
    Sandbox::WriteFile(box_.Path("wrong-hosts"), wrong);
    setenv("QEL_HOSTS", box_.Path("wrong-hosts").c_str(), 1);
    Deployment& d = Settings::Mutable().deployment;
    d.caBundle = sim_->CaFile();
    d.platformHost = "http://platform.qel.test:" + std::to_string(sim_->Port("platform")) + "/";
  }

  void StartProxy(const TinyproxyProcess::Options& options = {}) {
    TinyproxyProcess::Options o = options;
    o.hostsFile = sim_->HostsFile();
    std::string failure;
    ASSERT_TRUE(proxy_.Start(box_.Path("proxy"), o, &failure)) << failure;
  }

  // How many request lines of the proxy begin with `prefix`.
  size_t Proxied(const std::string& prefix) const {
    const auto lines = proxy_.Requests();
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(),
                                             [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
  }
  static std::string Log() { return Sandbox::ReadFile(CSimpleLog::Path()); }

  Sandbox box_;
  std::unique_ptr<VendorSim> sim_;
  TinyproxyProcess proxy_;
};

TEST_F(ProxyTest, EveryOneShotClientGoesThroughTheProxy) {
  StartSim(R"({"platform": {"runtime": "<zxrp><downloader><runtime><version>5.2.0.1</version></runtime></downloader></zxrp>"},
               "analytics": {}, "prodweb": {}})");
  StartProxy();
  // The upper-case http form counts like the lower-case one (libcurl alone
  // would not read it), and so for https.
  setenv("HTTP_PROXY", proxy_.ProxyUrl().c_str(), 1);
  setenv("https_proxy", proxy_.ProxyUrl().c_str(), 1);
  const std::string platform = "platform.qel.test:" + std::to_string(sim_->Port("platform"));

  // The runtime description (libcurl, http: the absolute form).
  QelMgr& mgr = QelMgr::Get();
  mgr.productConfig.ProductID = "8001";
  mgr.productConfig.ServerHost = "http://" + platform + "/";
  ASSERT_TRUE(mgr.LoadServerXml());
  EXPECT_EQ(mgr.runtimeConfig.version, "5.2.0.1");
  EXPECT_EQ(Proxied("GET http://" + platform + "/rest/v2/downloader/runtime/"), 1u) << proxy_.Log();

  // The tracking upload (the hand-written client, http).
  TrackRecord record;
  record.SetValue("product_id", "8001");
  record.SetValue("client_sign", "{S}");
  record.SetConsent(true);
  record.SendTrackRecord();
  EXPECT_EQ(sim_->Requests(2, "platform").size(), 2u);
  EXPECT_EQ(Proxied("POST http://" + platform + "/rest/v2/downloader/track?client_sign="), 1u) << proxy_.Log();

  // libcurl over https: a CONNECT tunnel, the certificate checked for the
  // origin's name inside it.
  const std::string web = "www.qel.test:" + std::to_string(sim_->TlsPort("prodweb"));
  int code = -1;
  CurlRequest(kCurlGet, "https://" + web + "/", {}, false, false, "", &code);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(Proxied("CONNECT " + web), 1u) << proxy_.Log();

  // The analytics client (libcurl POST over https).
  const std::string sa = "sa.qel.test:" + std::to_string(sim_->TlsPort("analytics"));
  auto client = AnalyticsClient::Init(box_.Path("tmp/qel_sensors"), {"https://" + sa + "/sa?project=qel"}, "{S}");
  ASSERT_TRUE(client);
  client->SetDebug(false);
  ASSERT_TRUE(client->Track("proxy_check", {}));
  EXPECT_TRUE(client->Flush());
  EXPECT_EQ(Proxied("CONNECT " + sa), 1u) << proxy_.Log();

  // no_proxy: the platform host is reached directly, here at QEL's own
  // (wrong) address, so the request fails without reaching the proxy.
  setenv("no_proxy", ".qel.test", 1);
  code = -1;
  CurlRequest(kCurlGet, "http://" + platform + "/rest/v2/downloader/runtime/", {}, true, false, "", &code);
  EXPECT_NE(code, 0);
  EXPECT_EQ(Proxied("GET http://" + platform + "/rest/v2/downloader/runtime/"), 1u) << proxy_.Log();
}

TEST_F(ProxyTest, CredentialsGoToTheProxyOnlyAndNeverIntoTheLog) {
  StartSim(R"({"platform": {}, "prodweb": {}})");
  StartProxy({"alice", "s3cr-t.pw_9", ""});  // what tinyproxy allows
  const std::string platform = "http://platform.qel.test:" + std::to_string(sim_->Port("platform")) + "/";
  const std::string web = "https://www.qel.test:" + std::to_string(sim_->TlsPort("prodweb")) + "/";
  struct Case {
    const char* what;
    std::string proxy;
    bool through;  // the proxy lets the request pass
  };
  const Case cases[] = {
      {"no credentials", proxy_.ProxyUrl(), false},
      {"wrong password", proxy_.ProxyUrl("alice", "s3cr-t.wrong"), false},
      {"credentials, percent-encoded", proxy_.ProxyUrl("al%69ce", "s3cr%2Dt.pw_9"), true},
  };
  for (const Case& c : cases) {
    setenv("http_proxy", c.proxy.c_str(), 1);
    setenv("https_proxy", c.proxy.c_str(), 1);
    ASSERT_TRUE(sim_->Reset());
    int code = -1;
    const std::string runtime = CurlRequest(kCurlGet, platform + "rest/v2/downloader/runtime/", {}, true, true, "",
                                            &code);
    // The platform's own answer (it wants more parameters), or the proxy's
    // refusal (407; tinyproxy says 401 to a wrong password).
    EXPECT_EQ(runtime.find("client_sign is missing") != std::string::npos, c.through) << c.what << runtime;
    code = -1;
    CurlRequest(kCurlGet, web, {}, false, false, "", &code);
    EXPECT_EQ(code == 0, c.through) << c.what << " code " << code;
    EXPECT_EQ(CHttpRequest().Request(platform + "rest/v2/downloader/track?client_sign={S}", "application/json", "{}"),
              c.through ? 0 : -1)
        << c.what;
    EXPECT_EQ(sim_->Requests(c.through ? 3 : 0).size(), c.through ? 3u : 0u) << c.what;
    for (const VendorSim::Request& r : sim_->Requests()) {
      EXPECT_EQ(r.Header("Proxy-Authorization"), "") << c.what << ": the credentials reached the server";
    }
  }
  const std::string log = Log();
  EXPECT_NE(log.find("proxy=[" + proxy_.ProxyUrl() + "]"), std::string::npos) << log;
  EXPECT_EQ(log.find("s3cr"), std::string::npos) << log;
  EXPECT_EQ(log.find("alice"), std::string::npos) << log;
}

}  // namespace
}  // namespace qel::test
