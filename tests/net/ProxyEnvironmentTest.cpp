// The proxy settings read from http_proxy, https_proxy, no_proxy and their
// upper-case forms: which proxy (if any) a URL takes.
#include "platform/ProxyEnvironment.h"

#include <gtest/gtest.h>

namespace qel {
namespace {

struct RouteCase {
  const char* what;
  ProxyEnvironment::Variables variables;
  const char* url;
  const char* proxy;  // Name() of the proxy taken, "" for direct
  const char* user = "";
  const char* password = "";
};

TEST(ProxyEnvironmentTest, ChoosesTheProxyOfEachUrl) {
  const RouteCase cases[] = {
      {"nothing set", {}, "http://cdn.qel.test/a", ""},
      {"http proxy for http", {{"http_proxy", "http://proxy.lan:3128"}}, "http://cdn.qel.test/a",
       "http://proxy.lan:3128"},
      {"http proxy is not used for https", {{"http_proxy", "http://proxy.lan:3128"}}, "https://cdn.qel.test/a", ""},
      {"https proxy for https", {{"https_proxy", "proxy.lan:8443"}}, "https://cdn.qel.test/a",
       "http://proxy.lan:8443"},
      {"url without scheme is http", {{"http_proxy", "proxy.lan:1"}}, "cdn.qel.test/a", "http://proxy.lan:1"},
      {"default port 80, path ignored", {{"http_proxy", "http://Proxy.LAN/some/path"}}, "http://h/",
       "http://proxy.lan:80"},
      {"scheme in capitals", {{"http_proxy", "HTTP://proxy.lan:3128/"}}, "http://h/", "http://proxy.lan:3128"},
      {"credentials decoded", {{"http_proxy", "http://us%40er:p%3Ass:w@proxy.lan:3128"}}, "http://h/",
       "http://proxy.lan:3128", "us@er", "p:ss:w"},
      {"user without password", {{"https_proxy", "http://alice@proxy.lan:3128"}}, "https://h/",
       "http://proxy.lan:3128", "alice"},
      {"IPv6 proxy", {{"http_proxy", "http://[::1]:3128"}}, "http://h/", "http://[::1]:3128"},
      {"IPv4 proxy literal", {{"https_proxy", "127.0.0.1:3128"}}, "https://h:8443/", "http://127.0.0.1:3128"},
      // Lower case before upper case; a blank lower-case value does not count.
      {"lower case wins", {{"http_proxy", "lower:1"}, {"HTTP_PROXY", "upper:2"}}, "http://h/", "http://lower:1"},
      {"upper case alone", {{"HTTPS_PROXY", "upper:2"}}, "https://h/", "http://upper:2"},
      {"blank lower case", {{"https_proxy", "  "}, {"HTTPS_PROXY", "upper:2"}}, "https://h/", "http://upper:2"},
      {"no_proxy over NO_PROXY",
       {{"http_proxy", "p:1"}, {"no_proxy", "other.test"}, {"NO_PROXY", "h.test"}}, "http://h.test/", "http://p:1"},
      {"NO_PROXY alone", {{"http_proxy", "p:1"}, {"NO_PROXY", "h.test"}}, "http://h.test/", ""},
      // Garbage: the variable is not used, that scheme goes direct.
      {"socks scheme", {{"https_proxy", "socks5://p:1080"}}, "https://h/", ""},
      {"https to the proxy", {{"http_proxy", "https://p:443"}}, "http://h/", ""},
      {"port out of range", {{"http_proxy", "http://p:65536"}}, "http://h/", ""},
      {"port not a number", {{"http_proxy", "http://p:31x8"}}, "http://h/", ""},
      {"port zero", {{"http_proxy", "p:0"}}, "http://h/", ""},
      {"empty host", {{"http_proxy", "http://:3128"}}, "http://h/", ""},
      {"stray characters", {{"http_proxy", "http://pro xy:3128"}}, "http://h/", ""},
      {"bad percent escape", {{"http_proxy", "http://a%zz:b@p:1"}}, "http://h/", ""},
      {"unclosed bracket", {{"http_proxy", "http://[::1:3128"}}, "http://h/", ""},
      {"bad IPv6", {{"http_proxy", "http://[nothex]:3128"}}, "http://h/", ""},
      {"bad https does not spoil http", {{"https_proxy", "ftp://x"}, {"http_proxy", "p:1"}}, "http://h/",
       "http://p:1"},
  };
  for (const RouteCase& c : cases) {
    const ProxyEnvironment env = ProxyEnvironment::Parse(c.variables);
    const std::optional<ProxyServer> proxy = env.ForUrl(c.url);
    EXPECT_EQ(proxy ? proxy->Name() : "", c.proxy) << c.what;
    if (proxy) {
      EXPECT_EQ(proxy->user, c.user) << c.what;
      EXPECT_EQ(proxy->password, c.password) << c.what;
    }
  }
}

TEST(ProxyEnvironmentTest, NoProxyEntries) {
  struct Case {
    const char* noProxy;
    const char* url;
    bool direct;
  };
  const Case cases[] = {
      {"qel.test", "http://qel.test/", true},
      {"qel.test", "http://cdn.QEL.test/", true},        // below it, any case
      {"qel.test", "http://cdn.qel.test./", true},       // trailing dot of the URL host
      {"qel.test", "http://notqel.test/", false},        // a suffix is not a name below
      {"qel.test", "http://qel.test.evil/", false},
      {".qel.test", "http://qel.test/", true},
      {"*.qel.test", "http://a.b.qel.test/", true},
      {"QEL.TEST", "http://cdn.qel.test/", true},
      {"*", "http://anything/", true},
      {"a.test, *", "https://anything/", true},
      {" a.test ,, b.test\tc.test ", "http://c.test/", true},
      {"a.test,b.test", "http://d.test/", false},
      // Ports: only that port, the URL's default port counting.
      {"qel.test:8080", "http://cdn.qel.test:8080/", true},
      {"qel.test:8080", "http://cdn.qel.test/", false},
      {"qel.test:80", "http://cdn.qel.test/", true},
      {"qel.test:443", "https://cdn.qel.test/", true},
      {"qel.test:443", "http://cdn.qel.test:80/", false},
      // Addresses as written in the URL; nothing is resolved.
      {"127.0.0.1", "http://127.0.0.1:9/", true},
      {"127.0.0.1", "http://localhost/", false},
      {"127.0.0.0/8", "http://127.1.2.3/", true},
      {"10.0.0.0/8", "http://11.0.0.1/", false},
      {"192.168.1.0/23", "http://192.168.0.200/", true},
      {"192.168.2.0/23", "http://192.168.1.200/", false},
      {"::1", "http://[::1]:8080/", true},
      {"[::1]", "http://[0:0::1]/", true},
      {"[::1]:8080", "http://[::1]:8080/", true},
      {"[::1]:8080", "http://[::1]:8081/", false},
      {"fd00::/8", "http://[fd12::5]/", true},
      {"fd00::/8", "http://[fe80::5]/", false},
      {"127.0.0.1", "http://[::1]/", false},
      // Unreadable entries are skipped; the others still work.
      {"bad host!, qel.test", "http://cdn.qel.test/", true},
      {"10.0.0.0/99", "http://10.0.0.1/", false},
      {"qel.test:99999", "http://qel.test/", false},
  };
  for (const Case& c : cases) {
    const ProxyEnvironment env = ProxyEnvironment::Parse(
        {{"http_proxy", "p:1"}, {"https_proxy", "p:2"}, {"no_proxy", c.noProxy}});
    EXPECT_EQ(!env.ForUrl(c.url).has_value(), c.direct) << "no_proxy=" << c.noProxy << " url=" << c.url;
  }
}

TEST(ProxyEnvironmentTest, CredentialsGoOnlyIntoTheAuthorizationValue) {
  const ProxyEnvironment env = ProxyEnvironment::Parse(
      {{"http_proxy", "http://Aladdin:open%20sesame@proxy.lan:3128"}, {"https_proxy", "socks5://u:secret@p:1"},
       {"no_proxy", "ok.test, bad entry!"}});
  ASSERT_TRUE(env.Http());
  EXPECT_EQ(env.Http()->BasicAuthorization(), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  EXPECT_EQ(env.Http()->Name(), "http://proxy.lan:3128");
  // What may be logged never carries the credentials.
  std::string logged = env.Describe();
  for (const std::string& p : env.Problems()) logged += "\n" + p;
  EXPECT_EQ(logged.find("sesame"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("secret"), std::string::npos) << logged;
  EXPECT_NE(logged.find("https_proxy"), std::string::npos) << logged;
  EXPECT_NE(logged.find("bad entry!"), std::string::npos) << logged;
  EXPECT_EQ(env.Problems().size(), 2u) << logged;

  ProxyServer bare;
  EXPECT_EQ(bare.BasicAuthorization(), "");
  ProxyServer odd{"p", 1, "a", "bc"};  // lengths 4 and 5 of "user:password": both paddings
  EXPECT_EQ(odd.BasicAuthorization(), "Basic YTpiYw==");
  odd.password = "b";
  EXPECT_EQ(odd.BasicAuthorization(), "Basic YTpi");
}

}  // namespace
}  // namespace qel
