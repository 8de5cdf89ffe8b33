// The proxy settings of the process environment, as command-line tools read
// them: http_proxy for http URLs, https_proxy for https URLs, no_proxy for
// the hosts reached directly. Every request QEL makes (the download engine,
// the hand-written HTTP client, every libcurl transfer, the embedded
// browser) takes its route from here, so they all agree.
//
// Variables: for each of the three the lower-case name is taken when it is
// set and not blank, else the upper-case one (HTTP_PROXY, HTTPS_PROXY,
// NO_PROXY). No other variable counts (all_proxy is not read).
//
// Proxy values: [http://][user[:password]@]host[:port][/...]. Only the http
// scheme is spoken to a proxy (an https URL goes through a CONNECT tunnel);
// the port defaults to 80; host may be a name, an IPv4 literal or a
// bracketed IPv6 literal; user and password are percent-decoded and go out
// only as the proxy's Basic credentials. A value that cannot be read (an
// unknown scheme, a bad port, stray characters) is not used: that scheme
// goes direct, and Problems() says why (naming the variable, never its
// value, which may hold a password).
//
// no_proxy: entries separated by commas or blanks, compared without regard
// to case. "*" sends everything direct. A name matches itself and every
// name below it ("qel.test", ".qel.test" and "*.qel.test" all match
// "qel.test" and "cdn.qel.test"). An IP literal (IPv6 with or without
// brackets) matches that address as written in the URL, ADDRESS/BITS a
// range of them; nothing is resolved to decide. An entry with ":PORT"
// matches only that port. Unreadable entries are skipped (Problems()).
//
// Pure except Current() and LogCurrent(), which read the process
// environment. Thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel {

struct ProxyServer {
  std::string host;  // lower case; an IPv6 literal without brackets
  uint16_t port = 80;
  std::string user;      // decoded
  std::string password;  // decoded

  bool HasCredentials() const { return !user.empty() || !password.empty(); }
  // "http://host:port" ("http://[::1]:3128"): how logs name the proxy,
  // never with its credentials.
  std::string Name() const;
  // "host:port" with brackets for IPv6.
  std::string Authority() const;
  // The Proxy-Authorization value "Basic base64(user:password)"; empty
  // without credentials.
  std::string BasicAuthorization() const;
  bool operator==(const ProxyServer&) const = default;
};

class ProxyEnvironment {
 public:
  // The variables that count, by name ("http_proxy", "HTTPS_PROXY", ...);
  // other names are ignored.
  using Variables = std::map<std::string, std::string>;

  ProxyEnvironment() = default;
  // The settings the given variables make.
  static ProxyEnvironment Parse(const Variables& variables);
  // The settings of the process environment now.
  static ProxyEnvironment Current();
  // Logs the settings of the process environment (one line when a proxy is
  // set, one warning per problem); nothing when none is set.
  static void LogCurrent();

  // The proxy of a request to scheme://host:port (scheme "https" takes the
  // https proxy, any other the http proxy); nullopt when it goes direct.
  // host: as in the URL (brackets around an IPv6 literal are allowed).
  std::optional<ProxyServer> For(std::string_view scheme, std::string_view host, uint16_t port) const;
  // The same for an absolute URL (no scheme: http; port by scheme when the
  // URL names none). A URL whose host cannot be read goes direct.
  std::optional<ProxyServer> ForUrl(std::string_view url) const;

  const std::optional<ProxyServer>& Http() const { return http_; }
  const std::optional<ProxyServer>& Https() const { return https_; }
  // No proxy at all is configured.
  bool Empty() const { return !http_ && !https_; }
  // The readable no_proxy entries, normalised ("qel.test", "qel.test:8080",
  // "10.0.0.0/8", "::1", "[::1]:8080"): names match themselves and the
  // names below them. A "*" entry is not among them: BypassAll() tells.
  const std::vector<std::string>& NoProxyEntries() const { return entries_; }
  bool BypassAll() const { return all_; }
  // One line for the log: the proxies by Name() and the no_proxy entries.
  std::string Describe() const;
  // What was set but could not be used, one text per variable or entry.
  const std::vector<std::string>& Problems() const { return problems_; }

  // Reads one proxy value; false with *why when it cannot be used.
  static bool ParseProxyValue(std::string_view value, ProxyServer* out, std::string* why);

 private:
  struct Rule {
    bool all = false;
    std::string name;     // a name (lower case, no leading dot), or empty for an address rule
    unsigned char address[16] = {};
    int family = 0;       // 4 or 6 for an address rule
    int bits = -1;        // prefix length of a range; -1: the address itself
    uint16_t port = 0;    // 0: any port
  };
  static bool ParseRule(std::string_view entry, Rule* rule);
  static std::string RuleText(const Rule& rule);
  bool Bypass(std::string_view host, uint16_t port) const;

  std::optional<ProxyServer> http_;
  std::optional<ProxyServer> https_;
  std::vector<Rule> rules_;
  std::string noProxyText_;
  std::vector<std::string> entries_;
  bool all_ = false;
  std::vector<std::string> problems_;
};

}  // namespace qel
