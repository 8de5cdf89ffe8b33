/*
 * Turns the proxy variables into a choice of route for each request. Parse picks one value per
 * variable pair, reads the proxies and the no_proxy entries, and collects what it cannot read as
 * problem texts instead of failing as a whole. A lookup runs from ForUrl, which takes the URL
 * apart, to For, which chooses the proxy by scheme, and on to Bypass, which holds the host against
 * the rules. Proxy values, rules and URLs share one host and port splitter that accepts lower-case
 * names only, so its callers lower-case the text first. Lookups change nothing in the object.
 */
#include "platform/ProxyEnvironment.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

#include "app/log/CSimpleLog.h"

namespace qel {
namespace {

// Returns a view into the caller's text, so the result must not outlive that text.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// Changes ASCII letters only, independent of the locale; other bytes pass through.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// False when a "%" is not followed by two hex digits, as in "%4" or "%zz"; *out then holds only
// the part decoded so far. "%40" gives 4 * 16 + 0 = 64, an "@". A "+" stays a plus.
bool PercentDecode(std::string_view in, std::string* out) {
  out->clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out->push_back(in[i]);
      continue;
    }
    const int hi = i + 1 < in.size() ? HexDigit(in[i + 1]) : -1;
    const int lo = i + 2 < in.size() ? HexDigit(in[i + 2]) : -1;
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<char>(hi * 16 + lo));
    // Skips the two digits; the loop's own step passes the "%".
    i += 2;
  }
  return true;
}

// 1 to 65535, digits only.
bool ParsePort(std::string_view text, uint16_t* port) {
  // At most five digits keep the sum at 99999 or less, so it cannot overflow before the range
  // check below.
  if (text.empty() || text.size() > 5) return false;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535) return false;
  *port = static_cast<uint16_t>(value);
  return true;
}

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

// Checks characters only, so a dotted IPv4 literal passes as a name too; ParseAddress tells the
// two apart later.
bool IsName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!IsNameChar(c)) return false;
  }
  return true;
}

// host or [v6] with an optional :port, already lower case. *ipv6 when the
// host is a bracketed literal (returned without brackets).
bool SplitHostPort(std::string_view text, std::string* host, std::optional<uint16_t>* port, bool* ipv6) {
  *ipv6 = false;
  port->reset();
  std::string_view rest;
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) return false;
    *host = std::string(text.substr(1, close - 1));
    in6_addr a {};
    if (inet_pton(AF_INET6, host->c_str(), &a) != 1) return false;
    *ipv6 = true;
    rest = text.substr(close + 1);
  } else {
    const size_t colon = text.find(':');
    *host = std::string(text.substr(0, colon));
    // A bare "::1" fails here: its first colon is at 0, which leaves an empty host. ParseRule
    // therefore takes bare IPv6 literals out before it calls this.
    if (!IsName(*host)) return false;
    rest = colon == std::string_view::npos ? std::string_view() : text.substr(colon);
  }
  if (rest.empty()) return true;
  // After a bracketed literal other text may follow, as in "[::1]x"; only a port is accepted.
  if (rest.front() != ':') return false;
  uint16_t p = 0;
  // A colon with nothing after it is an error, not a missing port.
  if (!ParsePort(rest.substr(1), &p)) return false;
  *port = p;
  return true;
}

// Standard alphabet with padding and no line breaks, as a header value needs. The two bytes of
// "a:" take the tail path and become "YTo=".
std::string Base64(std::string_view in) {
  static const char kTable[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // The casts stop bytes from 0x80 up from being sign-extended and spoiling the higher bits.
    const unsigned v = static_cast<unsigned char>(in[i]) << 16 | static_cast<unsigned char>(in[i + 1]) << 8 |
                       static_cast<unsigned char>(in[i + 2]);
    out.push_back(kTable[v >> 18]);
    out.push_back(kTable[(v >> 12) & 63]);
    out.push_back(kTable[(v >> 6) & 63]);
    out.push_back(kTable[v & 63]);
  }
  // One or two bytes are left: one gives two characters and "==", two give three characters and
  // "=".
  if (i < in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out.push_back(kTable[v >> 18]);
    out.push_back(kTable[(v >> 12) & 63]);
    out.push_back(i + 1 < in.size() ? kTable[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// The address bytes of an IP literal (family 4 or 6), 0 when it is none.
int ParseAddress(const std::string& text, unsigned char* bytes) {
  // bytes must have room for 16: IPv4 fills the first 4, IPv6 all of them.
  if (inet_pton(AF_INET, text.c_str(), bytes) == 1) return 4;
  if (inet_pton(AF_INET6, text.c_str(), bytes) == 1) return 6;
  return 0;
}

bool SamePrefix(const unsigned char* a, const unsigned char* b, int bits) {
  const int whole = bits / 8;
  if (std::memcmp(a, b, static_cast<size_t>(whole)) != 0) return false;
  const int rest = bits % 8;
  // Must come before a[whole] is read: for 128 bits that index is 16, one past the address.
  if (rest == 0) return true;
  const unsigned mask = (0xFFu << (8 - rest)) & 0xFFu;
  return (a[whole] & mask) == (b[whole] & mask);
}

// The value that counts of one lower-case/upper-case pair, with its name.
std::optional<std::pair<std::string, std::string>> Pick(const ProxyEnvironment::Variables& variables,
                                                        const std::string& lower) {
  std::string upper = lower;
  for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  // Gives both pointers in the list below the same const type, without which the list has no
  // single element type.
  const std::string& upperRef = upper;
  for (const std::string* name : {&lower, &upperRef}) {
    auto it = variables.find(*name);
    // A blank lower-case variable does not hide the upper-case one.
    if (it != variables.end() && !Trim(it->second).empty()) return std::make_pair(*name, it->second);
  }
  return std::nullopt;
}

}  // namespace

// A range is written without a port because ParseRule never gives it one. The brackets keep an
// IPv6 address apart from its port.
std::string ProxyEnvironment::RuleText(const Rule& rule) {
  char text[64] = {};
  std::string host = rule.name;
  if (host.empty()) inet_ntop(rule.family == 4 ? AF_INET : AF_INET6, rule.address, text, sizeof text);
  if (host.empty()) host = text;
  if (rule.bits >= 0) return host + "/" + std::to_string(rule.bits);
  if (rule.port == 0) return host;
  return (rule.family == 6 ? "[" + host + "]" : host) + ":" + std::to_string(rule.port);
}

std::string ProxyServer::Authority() const {
  // A colon can only come from an IPv6 literal, since the parser refuses it in names.
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::string ProxyServer::Name() const { return "http://" + Authority(); }

std::string ProxyServer::BasicAuthorization() const {
  if (!HasCredentials()) return std::string();
  return "Basic " + Base64(user + ":" + password);
}

bool ProxyEnvironment::ParseProxyValue(std::string_view value, ProxyServer* out, std::string* why) {
  std::string_view text = Trim(value);
  const size_t sep = text.find("://");
  if (sep != std::string_view::npos) {
    const std::string scheme = Lower(text.substr(0, sep));
    // An unsupported scheme is quoted only when it consists of name characters; other text before
    // "://" is reported without being shown.
    if (scheme != "http") {
      *why = scheme.empty() || !IsName(scheme) ? "no usable scheme" : "scheme " + scheme + " is not supported";
      return false;
    }
    text.remove_prefix(sep + 3);
  }
  // The first "/", "?" or "#" ends the authority even inside credentials, so a password holding
  // one must have it percent-encoded.
  std::string_view authority = text.substr(0, text.find_first_of("/?#"));
  ProxyServer server;
  // The last "@" separates the credentials: "user:p@ss@proxy:3128" gives the password "p@ss" and
  // the host "proxy".
  const size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view info = authority.substr(0, at);
    // Split before decoding, so that an encoded colon (%3A) can be part of the user name.
    const size_t colon = info.find(':');
    if (!PercentDecode(info.substr(0, colon), &server.user) ||
        (colon != std::string_view::npos && !PercentDecode(info.substr(colon + 1), &server.password))) {
      *why = "the credentials are not readable";
      return false;
    }
    authority.remove_prefix(at + 1);
  }
  std::optional<uint16_t> port;
  bool ipv6 = false;
  if (!SplitHostPort(Lower(authority), &server.host, &port, &ipv6)) {
    *why = "host or port is not readable";
    return false;
  }
  server.port = port.value_or(80);
  *out = std::move(server);
  return true;
}

// Sets either all, a name or an address family, which is how Bypass tells the kinds of rule apart.
// On false the rule may be half filled and must be dropped.
bool ProxyEnvironment::ParseRule(std::string_view entry, Rule* rule) {
  std::string text = Lower(Trim(entry));
  if (text == "*") {
    rule->all = true;
    return true;
  }
  // A range: ADDRESS/BITS.
  if (const size_t slash = text.find('/'); slash != std::string::npos) {
    const std::string address = text.substr(0, slash);
    rule->family = ParseAddress(address, rule->address);
    const std::string bits = text.substr(slash + 1);
    if (rule->family == 0 || bits.empty() || bits.size() > 3 ||
        bits.find_first_not_of("0123456789") != std::string::npos) {
      return false;
    }
    // At most three digits reach this point, so the conversion cannot overflow.
    rule->bits = std::atoi(bits.c_str());
    return rule->bits <= (rule->family == 4 ? 32 : 128);
  }
  // A bare IPv6 literal (more than one colon, no brackets).
  if (text.find(':') != text.rfind(':') && text.front() != '[') {
    rule->family = ParseAddress(text, rule->address) == 6 ? 6 : 0;
    return rule->family == 6;
  }
  std::string host;
  std::optional<uint16_t> port;
  bool ipv6 = false;
  // Leaves the dot of "*.qel.test" for the next step, which removes leading dots, so all three
  // spellings end as "qel.test".
  if (text.rfind("*.", 0) == 0) text.erase(0, 1);
  while (!text.empty() && text.front() == '.') text.erase(0, 1);
  if (!SplitHostPort(text, &host, &port, &ipv6)) return false;
  while (!host.empty() && host.back() == '.') host.pop_back();
  if (host.empty()) return false;
  rule->port = port.value_or(0);
  // Literals are kept as bytes, so "0:0::1" and "::1" make the same rule.
  rule->family = ParseAddress(host, rule->address);
  if (rule->family == 0) rule->name = host;
  return true;
}

ProxyEnvironment ProxyEnvironment::Parse(const Variables& variables) {
  ProxyEnvironment env;
  for (const char* lower : {"http_proxy", "https_proxy"}) {
    auto picked = Pick(variables, lower);
    if (!picked) continue;
    ProxyServer server;
    std::string why;
    if (!ParseProxyValue(picked->second, &server, &why)) {
      env.problems_.push_back(picked->first + " is not used: " + why);
      // The other proxy and no_proxy are still read; only this one stays unset.
      continue;
    }
    (std::strcmp(lower, "http_proxy") == 0 ? env.http_ : env.https_) = std::move(server);
  }
  if (auto picked = Pick(variables, "no_proxy")) {
    env.noProxyText_ = std::string(Trim(picked->second));
    std::string_view rest = picked->second;
    while (!rest.empty()) {
      const size_t end = rest.find_first_of(", \t");
      const std::string_view entry = rest.substr(0, end);
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
      // Two separators in a row, as in "a, b", leave an empty entry, which is no problem to
      // report.
      if (Trim(entry).empty()) continue;
      Rule rule;
      if (ParseRule(entry, &rule)) {
        env.rules_.push_back(rule);
        env.all_ = env.all_ || rule.all;
        if (!rule.all) env.entries_.push_back(RuleText(rule));
      } else {
        env.problems_.push_back(picked->first + " entry \"" + std::string(Trim(entry)) + "\" is not readable");
      }
    }
  }
  return env;
}

ProxyEnvironment ProxyEnvironment::Current() {
  Variables variables;
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY"}) {
    // The values are copied, so a later change to the environment does not reach an object already
    // made.
    if (const char* value = std::getenv(name)) variables[name] = value;
  }
  return Parse(variables);
}

void ProxyEnvironment::LogCurrent() {
  const ProxyEnvironment env = Current();
  if (!env.Empty()) QLOG_INFO("proxy, %s.", env.Describe().c_str());
  // Also runs when no proxy is usable, since a refused value may be the cause.
  for (const std::string& problem : env.Problems()) QLOG_WARN("proxy, %s.", problem.c_str());
}

bool ProxyEnvironment::Bypass(std::string_view hostText, uint16_t port) const {
  std::string host = Lower(hostText);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  while (!host.empty() && host.back() == '.') host.pop_back();
  unsigned char address[16] = {};
  const int family = ParseAddress(host, address);
  for (const Rule& rule : rules_) {
    if (rule.all) return true;
    if (rule.port != 0 && rule.port != port) continue;
    if (!rule.name.empty()) {
      // Name rules apply only to hosts that are not literals. A longer host must have a dot just
      // before the matching tail: "cdn.qel.test" has one at 12 - 8 - 1 = 3, while "myqel.test" has
      // "y" at 1 and does not match.
      if (family == 0 && (host == rule.name || (host.size() > rule.name.size() &&
                                                host.compare(host.size() - rule.name.size(), std::string::npos,
                                                             rule.name) == 0 &&
                                                host[host.size() - rule.name.size() - 1] == '.'))) {
        return true;
      }
      continue;
    }
    // A host name has family 0, so it never matches an address rule.
    if (family != rule.family) continue;
    const int bits = rule.bits >= 0 ? rule.bits : (family == 4 ? 32 : 128);
    if (SamePrefix(address, rule.address, bits)) return true;
  }
  return false;
}

std::optional<ProxyServer> ProxyEnvironment::For(std::string_view scheme, std::string_view host, uint16_t port) const {
  const std::optional<ProxyServer>& proxy = Lower(scheme) == "https" ? https_ : http_;
  if (!proxy || host.empty() || Bypass(host, port)) return std::nullopt;
  return proxy;
}

std::optional<ProxyServer> ProxyEnvironment::ForUrl(std::string_view url) const {
  if (Empty()) return std::nullopt;
  std::string_view text = Trim(url);
  std::string scheme = "http";
  if (const size_t sep = text.find("://"); sep != std::string_view::npos) {
    scheme = Lower(text.substr(0, sep));
    text.remove_prefix(sep + 3);
  }
  std::string_view authority = text.substr(0, text.find_first_of("/?#"));
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string host;
  std::optional<uint16_t> port;
  bool ipv6 = false;
  if (!SplitHostPort(Lower(authority), &host, &port, &ipv6)) return std::nullopt;
  return For(scheme, host, port.value_or(scheme == "https" ? 443 : 80));
}

std::string ProxyEnvironment::Describe() const {
  // The no_proxy text is shown as it was set, unreadable entries included.
  std::string text = "http=[" + (http_ ? http_->Name() : std::string()) + "], https=[" +
                     (https_ ? https_->Name() : std::string()) + "], no_proxy=[" + noProxyText_ + "]";
  return text;
}

}  // namespace qel
