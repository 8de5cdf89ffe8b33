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

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "app/QelMgr.h"
#include "download/CDownloadManager.h"
#include "download/HostAddressPool.h"
#include "download/MD5.h"
#include "app/log/CSimpleLog.h"
#include "net/CHttpRequest.h"
#include "net/CurlRequest.h"
#include "platform/ObjectStorage.h"
#include "platform/Settings.h"
#include "platform/analytics/AnalyticsClient.h"
#include "telemetry/TrackRecord.h"
#include "tests/download/DownloadFixture.h"
#include "tests/net/LoopbackServer.h"
#include "tests/support/EngineTimings.h"
#include "tests/support/RequireRoot.h"
#include "tests/support/Sandbox.h"
#include "tests/support/TinyproxyProcess.h"
#include "tests/support/VendorSim.h"

namespace qel::test {
namespace {

const char* const kProxyVariables[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy",
                                       "NO_PROXY"};

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QEL_REQUIRE_ROOT("the proxy reads the simulator's names from a private /etc/hosts");
    for (const char* name : kProxyVariables) unsetenv(name);
    CSimpleLog::Open("proxy.log");
    UseFastEngineTimings();
    HostAddressPool::Instance().Clear();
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
    proxy_ = std::make_unique<TinyproxyProcess>();
    ASSERT_TRUE(proxy_->Start(box_.Path("proxy"), o, &failure)) << failure;
  }

  // How many request lines of the proxy begin with `prefix`.
  size_t Proxied(const std::string& prefix) const {
    const auto lines = proxy_->Requests();
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(),
                                             [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
  }
  static std::string Log() { return Sandbox::ReadFile(CSimpleLog::Path()); }

  Sandbox box_;
  std::unique_ptr<VendorSim> sim_;
  std::unique_ptr<TinyproxyProcess> proxy_;
};

TEST_F(ProxyTest, EveryOneShotClientGoesThroughTheProxy) {
  StartSim(R"({"platform": {"runtime": "<zxrp><downloader><runtime><version>5.2.0.1</version></runtime></downloader></zxrp>"},
               "analytics": {}, "prodweb": {}})");
  StartProxy();
  // The upper-case http form counts like the lower-case one (libcurl alone
  // would not read it), and so for https.
  setenv("HTTP_PROXY", proxy_->ProxyUrl().c_str(), 1);
  setenv("https_proxy", proxy_->ProxyUrl().c_str(), 1);
  const std::string platform = "platform.qel.test:" + std::to_string(sim_->Port("platform"));

  // The runtime description (libcurl, http: the absolute form).
  QelMgr& mgr = QelMgr::Get();
  mgr.productConfig.ProductID = "8001";
  mgr.productConfig.ServerHost = "http://" + platform + "/";
  ASSERT_TRUE(mgr.LoadServerXml());
  EXPECT_EQ(mgr.runtimeConfig.version, "5.2.0.1");
  EXPECT_EQ(Proxied("GET http://" + platform + "/rest/v2/downloader/runtime/"), 1u) << proxy_->Log();

  // The tracking upload (the hand-written client, http).
  TrackRecord record;
  record.SetValue("product_id", "8001");
  record.SetValue("client_sign", "{S}");
  record.SetConsent(true);
  record.SendTrackRecord();
  EXPECT_EQ(sim_->Requests(2, "platform").size(), 2u);
  EXPECT_EQ(Proxied("POST http://" + platform + "/rest/v2/downloader/track?client_sign="), 1u) << proxy_->Log();

  // libcurl over https: a CONNECT tunnel, the certificate checked for the
  // origin's name inside it.
  const std::string web = "www.qel.test:" + std::to_string(sim_->TlsPort("prodweb"));
  int code = -1;
  CurlRequest(kCurlGet, "https://" + web + "/", {}, false, false, "", &code);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(Proxied("CONNECT " + web), 1u) << proxy_->Log();

  // The analytics client (libcurl POST over https).
  const std::string sa = "sa.qel.test:" + std::to_string(sim_->TlsPort("analytics"));
  auto client = AnalyticsClient::Init(box_.Path("tmp/qel_sensors"), {"https://" + sa + "/sa?project=qel"}, "{S}");
  ASSERT_TRUE(client);
  client->SetDebug(false);
  ASSERT_TRUE(client->Track("proxy_check", {}));
  EXPECT_TRUE(client->Flush());
  EXPECT_EQ(Proxied("CONNECT " + sa), 1u) << proxy_->Log();

  // no_proxy: the platform host is reached directly, here at QEL's own
  // (wrong) address, so the request fails without reaching the proxy.
  setenv("no_proxy", ".qel.test", 1);
  code = -1;
  CurlRequest(kCurlGet, "http://" + platform + "/rest/v2/downloader/runtime/", {}, true, false, "", &code);
  EXPECT_NE(code, 0);
  EXPECT_EQ(Proxied("GET http://" + platform + "/rest/v2/downloader/runtime/"), 1u) << proxy_->Log();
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
      {"no credentials", proxy_->ProxyUrl(), false},
      {"wrong password", proxy_->ProxyUrl("alice", "s3cr-t.wrong"), false},
      {"credentials, percent-encoded", proxy_->ProxyUrl("al%69ce", "s3cr%2Dt.pw_9"), true},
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
  EXPECT_NE(log.find("proxy=[" + proxy_->ProxyUrl() + "]"), std::string::npos) << log;
  EXPECT_EQ(log.find("s3cr"), std::string::npos) << log;
  EXPECT_EQ(log.find("alice"), std::string::npos) << log;
}

TEST_F(ProxyTest, ErrorReportUploadGoesThroughTheProxy) {
  const std::string key = "c0e1a7f3b92d4e6a0f5b8c1d.demo";
  const std::string secret = "Hv8sWq3Lzn6RtYb2Ke9Mx5GdPa7Uc4Jf1N";
  StartSim(R"({"support": {"app_key": ")" + key + R"(", "app_secret": ")" + secret + R"("}, "storage": {}})");
  StartProxy();
  setenv("https_proxy", proxy_->ProxyUrl().c_str(), 1);
  const std::string support = "support.qel.test:" + std::to_string(sim_->TlsPort("support"));
  const std::string storage = "qel-east-1.oss.qel.test:" + std::to_string(sim_->TlsPort("storage"));

  // The support session's credential requests (libcurl), then the upload.
  const std::vector<std::string> headers = {"X-Client-Type: 1", "Content-Type: application/json", "X-App-Key: " + key,
                                            "X-Client-Sn: {S}", "X-Prod-Id: 41085", "X-Prod-Ver: 1.0.0.0"};
  const std::string token = CurlRequest(kCurlPost, "https://" + support + "/v3/user/client/token", headers, true,
                                        false, R"({"grant_type":"client_credentials","app_secret":")" + secret + "\"}",
                                        nullptr);
  const auto field = [](const std::string& json, const std::string& name) {
    const size_t at = json.find("\"" + name + "\":\"");
    if (at == std::string::npos) return std::string();
    const size_t from = at + name.size() + 4;
    return json.substr(from, json.find('"', from) - from);
  };
  const std::string credential = CurlRequest(kCurlGet, "https://" + support + "/v1/support/oss/credential?op=w",
                                             {"Authorization: Bearer " + field(token, "access_token")}, true, false,
                                             "", nullptr);
  const StorageCredentials cred{field(credential, "access_key_id"), field(credential, "access_key_secret"),
                                field(credential, "security_token")};
  ASSERT_FALSE(cred.securityToken.empty()) << token << credential;
  Sandbox::WriteFile(box_.Path("tmp/report.zip"), std::string(100000, 'r'));
  const int fd = open(box_.Path("tmp/report.zip").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const PutObjectOutcome out = ObjectStorage(storage, cred).PutObject("qel-support", "qel/logs/report.zip", fd);
  close(fd);
  EXPECT_TRUE(out.ok) << out.errorCode << ": " << out.errorMessage;
  EXPECT_EQ(Proxied("CONNECT " + support), 2u) << proxy_->Log();
  EXPECT_EQ(Proxied("CONNECT qel-support." + storage), 1u) << proxy_->Log();
}

// --- the download engine ---

constexpr int64_t kSize = 3 * 1048576 + 7;

std::string DownloadScenario(const std::string& cdnExtra = "") {
  return R"({"files": {"/pkg/setup.bin": {"size": )" + std::to_string(kSize) +
         R"(, "seed": 5}}, "cdn": {"addresses": ["127.0.0.2", "127.0.0.3"])" + cdnExtra + "}}";
}

// Runs one download to its end in dir; the result.
int RunDownload(const std::string& url, const std::string& dir, const std::string& digests,
                RecordingObserver* observer) {
  CDownloadManager d;
  d.SetObserver(observer);
  d.SetMd5Check(true);
  d.SetDigestList(digests);
  mkdir(dir.c_str(), 0755);
  if (!d.Start(url, dir, "", 7, false)) return -1;
  const int result = observer->WaitFinished();
  d.Stop();
  return result;
}

TEST_F(ProxyTest, DownloadsGoThroughTheProxySegmentedAndResumed) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https: CONNECT tunnels" : "http: absolute-form requests");
    HostAddressPool::Instance().Clear();
    StartSim(DownloadScenario(R"(, "default": {"rate": 300000})"));
    StartProxy({"alice", "s3cr-t.pw_9", ""});
    setenv(tls ? "https_proxy" : "http_proxy", proxy_->ProxyUrl("alice", "s3cr-t.pw_9").c_str(), 1);
    const std::string url = sim_->Url("/pkg/setup.bin", tls);
    const std::string md5 = sim_->Md5("/pkg/setup.bin");
    const std::string dir = box_.Path(tls ? "https" : "http");
    mkdir(dir.c_str(), 0755);

    // A first run, stopped half-way, then a second that resumes it.
    RecordingObserver first;
    {
      CDownloadManager d;
      d.SetObserver(&first);
      d.SetMd5Check(true);
      d.SetDigestList(md5);
      ASSERT_TRUE(d.Start(url, dir, "", 7, false));
      for (int i = 0; i < 1000 && d.TotalBytes() < 800000; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ASSERT_GE(d.TotalBytes(), 800000u);
      d.Stop();
    }
    ASSERT_TRUE(sim_->SetScenario(R"({"cdn": {"addresses": ["127.0.0.2", "127.0.0.3"]}})"));
    ASSERT_TRUE(sim_->Reset());
    RecordingObserver second;
    ASSERT_EQ(RunDownload(url, dir, md5, &second), 0) << Log();
    EXPECT_EQ(FileMd5(dir + "/setup.bin"), md5);

    // The second run resumed: some range starts inside a segment, a few
    // bytes before what the first run had written.
    const std::vector<VendorSim::Request> got = sim_->Requests();
    size_t segmentRequests = 0;
    bool resumedInside = false;
    for (const VendorSim::Request& r : got) {
      if (r.method != "GET") continue;
      const std::string range = r.Header("Range");
      if (range == "bytes=0-" || range == "bytes=0-1") continue;  // the information requests
      ++segmentRequests;
      const int64_t from = std::atoll(range.substr(6).c_str());
      resumedInside = resumedInside || from % (kSize / 6) > 16;
      // Each arrived from the proxy, which adds its Via line (a tunnel
      // carries what QEL sent).
      if (!tls) {
        EXPECT_NE(r.Header("Via").find("tinyproxy"), std::string::npos) << range;
      }
    }
    EXPECT_GE(segmentRequests, 6u);
    EXPECT_TRUE(resumedInside);

    // The proxy's log is the witness: every request of both runs went
    // through it, by name (QEL looked up nothing of its own).
    const std::string origin = std::string("cdn.qel.test:") + std::to_string(tls ? sim_->TlsPort() : sim_->Port());
    const size_t proxied = tls ? Proxied("CONNECT " + origin) : Proxied("GET http://" + origin + "/pkg/setup.bin");
    EXPECT_GE(proxied, segmentRequests + 1) << proxy_->Log();
    // The server address reported is the proxy's; no address list of the
    // host was made.
    for (const auto& r : second.Of(ns_ZOR::kNotifyServerAddress)) EXPECT_EQ(r.text, "127.0.0.1");
    EXPECT_FALSE(second.Of(ns_ZOR::kNotifyServerAddress).empty());
    EXPECT_TRUE(second.Of(ns_ZOR::kNotifyDnsInfo).empty());

    // A present file of the right size (no digests to compare) is accepted
    // by the CDN's size, asked through the proxy too.
    RecordingObserver third;
    EXPECT_EQ(RunDownload(url, dir, "", &third), 0);
    EXPECT_NE(Log().find("get cdn file size, through proxy=[" + proxy_->ProxyUrl() + "]"), std::string::npos);
    EXPECT_TRUE(Log().find("Check Cdn FileSize " + std::to_string(kSize)) != std::string::npos) << Log();
    EXPECT_GE(tls ? Proxied("CONNECT " + origin) : Proxied("HEAD http://" + origin + "/pkg/setup.bin"),
              tls ? proxied + 1 : 1u) << proxy_->Log();
    EXPECT_EQ(Log().find("s3cr-t"), std::string::npos);
    proxy_.reset();
    sim_.reset();
  }
}

TEST_F(ProxyTest, BadProxiesEndTheDownloadAfterItsRetriesNamingTheProxy) {
  Settings::Mutable().timings.downloadAttempts = 2;
  StartSim(DownloadScenario());
  // Servers posing as proxies: one that answers garbage, one that resets
  // every connection; a port where nothing listens; tinyproxy wanting
  // credentials it is not given (407).
  ScriptedHttpServer garbage([](int, const std::string&) {
    return ScriptedHttpServer::Reply{{"SSH-2.0-OpenNothing\r\nnot http at all\r\n\r\n"}};
  });
  LoopbackServer resets([&](int fd, int) {
    char buffer[512];
    (void)!read(fd, buffer, sizeof buffer);
    linger hard{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);  // the close sends a reset
  });
  StartProxy({"alice", "pw", ""});
  const uint16_t nothing = FreeLoopbackPort();
  struct Case {
    const char* what;
    uint16_t port;
    std::function<size_t()> tries;  // how many requests reached the bad proxy
  };
  const Case cases[] = {
      {"refuses", nothing, nullptr},
      {"asks for credentials", proxy_->Port(), [&] { return proxy_->Requests().size(); }},
      {"resets", resets.port(), [&] { return static_cast<size_t>(resets.connections()); }},
      {"answers garbage", garbage.port(), [&] { return static_cast<size_t>(garbage.connections()); }},
  };
  const int tries = Settings::Get().timings.downloadAttempts * Settings::Get().timings.siteInfoTries;
  for (bool tls : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (tls ? " (https)" : " (http)"));
      const size_t before = c.tries ? c.tries() : 0;
      const std::string name = "http://127.0.0.1:" + std::to_string(c.port);
      for (const char* v : kProxyVariables) unsetenv(v);
      setenv(tls ? "HTTPS_PROXY" : "http_proxy", name.c_str(), 1);
      const size_t logged = Count(Log(), "proxy=[" + name + "]");
      RecordingObserver observer;
      EXPECT_EQ(RunDownload(sim_->Url("/pkg/setup.bin", tls), box_.Path("bad"), sim_->Md5("/pkg/setup.bin"),
                            &observer),
                ns_ZOR::kResultSiteInfo);
      if (c.tries) {
        EXPECT_GE(c.tries() - before, static_cast<size_t>(tries));
      }
      EXPECT_GE(Count(Log(), "proxy=[" + name + "]") - logged, static_cast<size_t>(tries)) << Log();
    }
  }
  EXPECT_TRUE(sim_->Requests().empty());
}

}  // namespace
}  // namespace qel::test
