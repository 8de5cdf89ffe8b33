// Host resolution and address vetting against the simulated CDN: the
// majority vote with its early stop, ties, failing probes, a capitalised
// host, https probes pinned to one address, URLs with a port; the order in
// which addresses are handed out; the size check of a present file.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "download/HostAddressPool.h"
#include "platform/Resolver.h"
#include "tests/download/DownloadFixture.h"

namespace qel::test {
namespace {

std::string Ip(uint32_t a) { return Ipv4ToText(a); }

// Keeps the table's order and drops the use counts, so comparing the result with a plain vector
// checks the order of the pool as well as its contents.
std::vector<std::string> PoolAddresses(const std::string& host) {
  std::vector<std::string> out;
  for (const auto& [address, count] : HostAddressPool::Instance().Addresses(host)) out.push_back(Ip(address));
  return out;
}

std::vector<std::string> Range(int first, int last) {
  std::vector<std::string> out;
  for (int i = first; i <= last; ++i) out.push_back("127.0.0." + std::to_string(i));
  return out;
}

class HostPoolTest : public DownloadFixture {};

struct VetCase {
  const char* name;
  const char* addresses;  // the "addresses" list of the scenario
  bool tls;
  const char* host;       // as written in the URL
  // What stays in the pool, in table order. The first entry must also be the first address picked.
  std::vector<std::string> vetted;
  // Servers that must have received a probe, in ascending numeric order. Its size is also the
  // number of requests asked of the simulator.
  std::vector<std::string> probed;
};

// Servers answer 5000 unless their entry sets another size. With ten addresses, six equal answers
// cannot be outvoted by the remaining four, so .8 to .11 are neither probed nor kept. In the tie,
// 1000 (.2, .3) and 5000 (.4, .5) have two votes each and 1000 wins, but only after all four were
// asked.
TEST_F(HostPoolTest, VettingKeepsTheMajority) {
  const VetCase cases[] = {
      {"ten addresses, six agreeing: probing stops at six, the rest is dropped",
       R"(["127.0.0.2","127.0.0.3","127.0.0.4","127.0.0.5","127.0.0.6","127.0.0.7","127.0.0.8","127.0.0.9",
           "127.0.0.10","127.0.0.11"])",
       false, "cdn.qel.test", Range(2, 7), Range(2, 7)},
      {"a tie: the smaller size wins",
       R"([{"address":"127.0.0.2","size":1000},{"address":"127.0.0.3","size":1000},"127.0.0.4","127.0.0.5"])", false,
       "cdn.qel.test", Range(2, 3), Range(2, 5)},
      {"every probe failing: every address stays",
       R"([{"address":"127.0.0.2","fault":"close"},{"address":"127.0.0.3","fault":"close"},
           {"address":"127.0.0.4","status":500}])",
       false, "cdn.qel.test", Range(2, 4), Range(2, 4)},
      {"a capitalised host is vetted like any other",
       R"(["127.0.0.2",{"address":"127.0.0.3","size":1000},"127.0.0.4"])", false, "CDN.Qel.Test",
       {"127.0.0.2", "127.0.0.4"}, Range(2, 4)},
      {"https: each server is asked by address, verified for the host name",
       R"(["127.0.0.2",{"address":"127.0.0.3","size":1000},"127.0.0.4"])", true, "cdn.qel.test",
       {"127.0.0.2", "127.0.0.4"}, Range(2, 4)},
  };
  for (const VetCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The pool is one instance shared by all cases, and they reuse the same host name with
    // different address lists, so each must start without the previous table.
    HostAddressPool::Instance().Clear();
    VendorSim sim(std::string(R"({"files": {"/pkg/f.bin": {"size": 5000}}, "cdn": {"addresses": )") + c.addresses +
                  "}}");
    ASSERT_TRUE(sim.ok()) << sim.error();
    UseSim(sim);
    const std::string url = sim.Url("/pkg/f.bin?token=1", c.tls, c.host);
    ASSERT_TRUE(HostAddressPool::Instance().InitHost(url));
    // Looked up in lower case even when the URL was written as CDN.Qel.Test: one host has one
    // table, whatever its spelling.
    EXPECT_EQ(PoolAddresses("cdn.qel.test"), c.vetted);
    EXPECT_TRUE(HostAddressPool::Instance().HasAddresses(url));
    // Straight after vetting no address is busier than another, so the pick falls to the first in
    // the table.
    EXPECT_EQ(Ip(HostAddressPool::Instance().PickAddress("cdn.qel.test")), c.vetted.front());

    std::vector<std::string> probed;
    for (const auto& r : sim.Requests(c.probed.size())) {
      EXPECT_EQ(r.method, "HEAD");
      EXPECT_EQ(r.port, c.tls ? sim.TlsPort() : sim.Port());  // the URL's port, not 80
      EXPECT_EQ(r.tls, c.tls);
      // The probe connects to a bare address, yet the Host header must still carry the lower-case
      // name and the port.
      EXPECT_EQ(r.Header("Host"), "cdn.qel.test:" + std::to_string(r.port));
      probed.push_back(r.address);
    }
    std::sort(probed.begin(), probed.end(), [](const std::string& a, const std::string& b) {
      uint32_t x = 0, y = 0;
      ParseIpv4(a, &x);
      ParseIpv4(b, &y);
      return ntohl(x) < ntohl(y);
    });
    EXPECT_EQ(probed, c.probed);

    std::string domain, addresses;
    ASSERT_TRUE(HostAddressPool::Instance().GetDnsInfo(url, &domain, &addresses));
    EXPECT_EQ(domain, "cdn.qel.test");
    std::string joined;
    for (const std::string& a : c.vetted) joined += (joined.empty() ? "" : ",") + a;
    EXPECT_EQ(addresses, joined);
  }
}

TEST_F(HostPoolTest, UnknownHostFailsVetting) {
  // An empty hosts file leaves the name without any address, which makes the lookup fail.
  Sandbox::WriteFile(box_.Path("hosts"), "");
  setenv("QEL_HOSTS", box_.Path("hosts").c_str(), 1);
  EXPECT_FALSE(HostAddressPool::Instance().InitHost("http://nowhere.qel.test:1/f.bin"));
  EXPECT_FALSE(HostAddressPool::Instance().InitHost(""));
  EXPECT_FALSE(HostAddressPool::Instance().InitHost("http://cdn.qel.test"));  // no path
  // Each of the three refusals has its own message, so the log tells a failed lookup, an empty URL
  // and an unparsable one apart.
  EXPECT_TRUE(LogHas("query host failed!"));
  EXPECT_TRUE(LogHas("init host url is empty."));
  EXPECT_TRUE(LogHas("parse url failed!"));
}

// Use counts set to `counts` (in ascending address order), then one pick.
TEST_F(HostPoolTest, PickTakesTheLeastUsedFirst) {
  // Written out of order and with one capital H on purpose: the table must still come out
  // ascending, with all three addresses under one name.
  Sandbox::WriteFile(box_.Path("hosts"), "127.0.0.4 h.qel.test\n127.0.0.2 h.qel.test\n127.0.0.3 H.qel.test\n");
  setenv("QEL_HOSTS", box_.Path("hosts").c_str(), 1);
  const struct {
    // Entry i belongs to the i-th address of the table. Values must lie between 0 and 2, because
    // the set-up raises every count to 2 and then only releases.
    std::vector<int> counts;
    std::string picked;
    // In {0, 2, 1} avoiding .2, the unused .2 is skipped and .4 with 1 beats .3 with 2. Without an
    // avoid list, {2, 1, 1} gives .3, as equal counts go to the lower address.
    std::vector<std::string> avoid = {};  // passed over while others remain
  } cases[] = {
      {{2, 0, 1}, "127.0.0.3"},
      {{2, 1, 1}, "127.0.0.3"},
      {{0, 0, 0}, "127.0.0.2"},
      {{1, 1, 0}, "127.0.0.4"},
      {{0, 0, 0}, "127.0.0.4", {"127.0.0.2", "127.0.0.3"}},
      {{0, 2, 1}, "127.0.0.4", {"127.0.0.2"}},
      {{0, 1, 1}, "127.0.0.2", {"127.0.0.2", "127.0.0.3", "127.0.0.4"}},  // none other: all count
  };
  HostAddressPool& pool = HostAddressPool::Instance();
  for (const auto& c : cases) {
    // The previous case leaves uneven counts behind; the set-up below relies on a new query
    // starting them at 0.
    ASSERT_TRUE(pool.QueryHost("H.QEL.TEST"));
    const auto table = pool.Addresses("h.qel.test");
    ASSERT_EQ(table.size(), 3u);
    // Taking the least used each time goes round the table: .2, .3, .4, then the same again.
    for (int i = 0; i < 3 * 2; ++i) pool.PickAddress("h.qel.test");  // every count 2
    for (size_t i = 0; i < 3; ++i) {
      // For {2, 0, 1} this releases .2 not at all, .3 twice and .4 once.
      for (int k = c.counts[i]; k < 2; ++k) pool.ReleaseAddress("h.qel.test", table[i].first);
    }
    std::vector<uint32_t> avoid;
    for (const std::string& a : c.avoid) {
      uint32_t address = 0;
      ASSERT_TRUE(ParseIpv4(a, &address));
      avoid.push_back(address);
    }
    EXPECT_EQ(Ip(pool.PickAddress("h.qel.test", avoid)), c.picked);
  }
  // Releasing never goes below 0; unknown hosts and addresses change nothing.
  ASSERT_TRUE(pool.QueryHost("h.qel.test"));
  // Its count is already 0 after the new query, so the next release would show -1 if there were no
  // floor.
  const uint32_t first = pool.Addresses("h.qel.test")[0].first;
  pool.ReleaseAddress("h.qel.test", first);
  pool.ReleaseAddress("", first);
  pool.ReleaseAddress("h.qel.test", 0);
  EXPECT_EQ(pool.Addresses("h.qel.test")[0].second, 0);
  EXPECT_EQ(pool.PickAddress("other.qel.test"), 0u);
}

// A missing scheme means http, and the port defaults to 80 or 443 by scheme. Scheme and host are
// lowered while the path keeps its case; outer blanks go, backslashes turn into slashes and an
// inner space becomes %20, but a plus stays. A URL without a path is refused, and so is one with a
// line break, which would otherwise start a new header line in the request.
TEST(SplitUrlTest, Forms) {
  const struct {
    const char* url;
    bool ok;
    const char* scheme;
    const char* host;
    int port;
    const char* path;
  } cases[] = {
      {"http://cdn.qel.test/pkg/a.exe", true, "http", "cdn.qel.test", 80, "/pkg/a.exe"},
      {"cdn.qel.test/p?x=1 2+3", true, "http", "cdn.qel.test", 80, "/p?x=1%202+3"},
      {"HTTP://Cdn.Qel.Test:8080/P", true, "http", "cdn.qel.test", 8080, "/P"},
      {"https://cdn.qel.test/a", true, "https", "cdn.qel.test", 443, "/a"},
      {"https://cdn.qel.test:8443/a", true, "https", "cdn.qel.test", 8443, "/a"},
      {" http:\\\\cdn.qel.test\\a\\b ", true, "http", "cdn.qel.test", 80, "/a/b"},
      {"http://cdn.qel.test", false, "", "", 0, ""},
      {"", false, "", "", 0, ""},
      {"http://cdn.qel.test/a\r\nX: y", false, "", "", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    qel::http::UrlParts parts;
    ASSERT_EQ(SplitUrl(c.url, &parts), c.ok);
    // After a refusal the parts are not looked at, so the empty fields of those cases are only
    // fillers.
    if (!c.ok) continue;
    EXPECT_EQ(parts.scheme, c.scheme);
    EXPECT_EQ(parts.host, c.host);
    EXPECT_EQ(parts.port, c.port);
    EXPECT_EQ(parts.path, c.path);
  }
}

// Only three of the five servers give a size: 5000 from .2 and .3, 1000 from .4. The two that fail
// cast no vote, so 5000 wins by two to one.
TEST_F(HostPoolTest, PresentFileSizeAgainstTheCdn) {
  VendorSim sim(R"({"files": {"/pkg/f.bin": {"size": 5000}},
                    "cdn": {"addresses": ["127.0.0.2", "127.0.0.3", {"address": "127.0.0.4", "size": 1000},
                                          {"address": "127.0.0.5", "fault": "close"},
                                          {"address": "127.0.0.6", "refuse": true}]}})");
  ASSERT_TRUE(sim.ok()) << sim.error();
  UseSim(sim);
  EXPECT_EQ(ProbeCdnFileSize(sim.Url("/pkg/f.bin")), 5000);
  EXPECT_TRUE(CheckCdnFileSize(sim.Url("/pkg/f.bin", true), 5000));
  // One server does report 1000, but the file is compared with the winning size, not with any
  // single answer.
  EXPECT_FALSE(CheckCdnFileSize(sim.Url("/pkg/f.bin"), 1000));
  EXPECT_EQ(ProbeCdnFileSize(sim.Url("/pkg/none.bin")), 0);  // 404 pages are no size
  EXPECT_TRUE(LogHas("get cdn file size, ulfs_max=[5000], count=[2]"));
  EXPECT_TRUE(LogHas("Check Cdn FileSize 5000, =? 1000"));
  // Each failed probe is logged with the step it failed in and the real error.
  EXPECT_TRUE(LogHas("get cdn file size, win http connect failed! ip=[127.0.0.6], err=[7]."));
  EXPECT_TRUE(LogHas("get cdn file size, win http receive response failed! ip=[127.0.0.5], err=[52]."));
  EXPECT_TRUE(LogHas("get cdn file size, win http query headers failed! ip=[127.0.0.2], size=[0], index=[0], err=[404]."));
  EXPECT_FALSE(LogHas("err=[0]."));
}

// With the engine's own bounds (not the shrunk ones of the tests), a CDN that
// answers after a round trip of a real network still confirms the size.
TEST_F(HostPoolTest, PresentFileSizeOverASlowLink) {
  // With a single server its one answer decides, so a probe timing out during the 150 ms delay
  // would leave no size to confirm.
  VendorSim sim(R"({"files": {"/pkg/f.bin": {"size": 5000}},
                    "cdn": {"addresses": [{"address": "127.0.0.2", "delay_ms": 150}]}})");
  ASSERT_TRUE(sim.ok()) << sim.error();
  UseSim(sim);
  // A freshly built Timings holds the engine's own values. Only the two probe bounds are copied
  // back; the other timings stay as the fixture set them.
  const Timings defaults;
  Timings& t = Settings::Mutable().timings;
  t.cdnProbeConnectMs = defaults.cdnProbeConnectMs;
  t.cdnProbeTotalMs = defaults.cdnProbeTotalMs;
  EXPECT_TRUE(CheckCdnFileSize(sim.Url("/pkg/f.bin"), 5000));
}

}  // namespace
}  // namespace qel::test
