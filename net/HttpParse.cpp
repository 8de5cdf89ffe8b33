/*
 * Takes URLs and raw HTTP responses apart with bounded scans over string views. Character tests
 * are plain ASCII and do not depend on the locale. The response functions share one line model:
 * lines end in "\r\n", the header stops at the first blank line, and a response cut off earlier is
 * read as far as it goes. KeepsConnectionOpen and StatusText build on StatusCode, where 0 means no
 * usable status line, and SplitUrlParts passes its path through EncodePath.
 */
#include "net/HttpParse.h"

#include <charconv>

namespace {

// Gives -1 for anything but a hexadecimal digit, so callers test for >= 0 before using the value.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The result points into the same memory as s and lives no longer than it.
std::string_view Trim(std::string_view s, bool (*isTrim)(char)) {
  while (!s.empty() && isTrim(s.front())) s.remove_prefix(1);
  while (!s.empty() && isTrim(s.back())) s.remove_suffix(1);
  return s;
}

bool IsBlankOrTab(char c) { return c == ' ' || c == '\t'; }

bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (Lower(text[i]) != Lower(prefix[i])) return false;
  }
  return true;
}

// Replaces every "%" hi lo escape (lo in either case) by `with`.
void ReplaceEscape(std::string& text, char hi, char lo, char with) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Only lo is compared without regard to case; hi must match exactly, which suffices for the
    // digits '2' and '3' passed in.
    if (text[i] == '%' && i + 2 < text.size() && text[i + 1] == hi && Lower(text[i + 2]) == Lower(lo)) {
      out.push_back(with);
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  text.swap(out);
}

// True when text begins with "scheme://" (RFC 3986 scheme characters).
bool HasScheme(std::string_view text) {
  if (text.empty() || !IsAlpha(text[0])) return false;
  size_t i = 1;
  while (i < text.size() && (IsAlpha(text[i]) || IsDigit(text[i]) || text[i] == '+' || text[i] == '-' ||
                             text[i] == '.')) {
    ++i;
  }
  return text.substr(i, 3) == "://";
}

}  // namespace

std::string PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 1 < text.size() && HexValue(text[i + 1]) >= 0) {
      int value = HexValue(text[i + 1]);
      if (i + 2 < text.size() && HexValue(text[i + 2]) >= 0) value = value * 16 + HexValue(text[i + 2]);
      out.push_back(static_cast<char>(value));
      // The character after a single digit is consumed too: "%4Gx" gives byte 4 and then "x". The
      // loop's own ++i steps over the last one.
      i += (i + 2 < text.size()) ? 2 : 1;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

namespace qel::http {

std::string EncodePath(std::string_view path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    // Unsigned, so that bytes from 0x80 up compare as large values and c >> 4 stays a valid index
    // into kHex.
    auto c = static_cast<unsigned char>(path[i]);
    // An escape counts only with both digits present, so "/a b%3F%zz" becomes "/a%20b%3F%25zz".
    // Encoding a result again changes nothing.
    const bool escape = c == '%' && i + 2 < path.size() && HexValue(path[i + 1]) >= 0 && HexValue(path[i + 2]) >= 0;
    if (c <= 0x20 || c >= 0x7F || (c == '%' && !escape)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

bool SplitUrlParts(std::string_view text, UrlParts* out) {
  // Has to come before Trim, which would silently remove a CR or LF at either end. The explicit
  // length 3 puts the NUL into the set.
  if (text.empty() || text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) return false;
  std::string url(Trim(text, IsSpace));
  for (char& c : url) {
    if (c == '\\') c = '/';
  }
  if (url.empty()) return false;
  // lower keeps the same length as url, so a position found in one is valid in the other. That is
  // why the assumed scheme is inserted into both.
  std::string lower(url);
  for (char& c : lower) c = Lower(c);
  if (lower.find("://") == std::string::npos) {
    url.insert(0, "http://");
    lower.insert(0, "http://");
  }
  size_t sep = lower.find("://");
  size_t rest = sep + 3;
  size_t slash = lower.find('/', rest);
  if (slash == std::string::npos) return false;

  // Filled aside, so *out stays untouched when a later check fails.
  UrlParts parts;
  parts.scheme = lower.substr(0, sep);
  std::string_view hostPart = std::string_view(lower).substr(rest, slash - rest);
  parts.path = EncodePath(std::string_view(url).substr(slash));
  size_t colon = hostPart.find(':');
  if (colon != std::string_view::npos) {
    std::string_view digits = hostPart.substr(colon + 1);
    unsigned value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The number has to use up the whole text, so "80x" fails; a value too large for unsigned is
    // reported through ec.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || value == 0 ||
        value > 65535) {
      return false;
    }
    parts.port = static_cast<uint16_t>(value);
    hostPart = hostPart.substr(0, colon);
  } else {
    parts.port = parts.scheme == "https" ? 443 : 80;
  }
  if (hostPart.empty()) return false;
  // This also refuses user names before an "@" and IPv6 literals in brackets.
  for (char c : hostPart) {
    if (!IsAlpha(c) && !IsDigit(c) && c != '-' && c != '.' && c != '_') return false;
  }
  parts.host = std::string(hostPart);
  *out = std::move(parts);
  return true;
}

std::string UrlDirectory(std::string_view url) {
  size_t q = url.find('?');
  if (q != std::string_view::npos && q > 0) url = url.substr(0, q);
  size_t slash = url.rfind('/');
  if (slash == std::string_view::npos) return std::string();
  return std::string(url.substr(0, slash));
}

size_t FindHeaderEnd(std::string_view data) {
  size_t pos = data.find("\r\n\r\n");
  return pos == std::string_view::npos ? pos : pos + 4;
}

int StatusCode(std::string_view response) {
  std::string_view line = response.substr(0, response.find("\r\n"));
  if (line.substr(0, 5) != "HTTP/") return 0;
  size_t blank = line.find(' ');
  if (blank == std::string_view::npos) return 0;
  size_t i = blank;
  while (i < line.size() && line[i] == ' ') ++i;
  int code = 0;
  int digits = 0;
  while (i < line.size() && IsDigit(line[i])) {
    // The limit also keeps code from overflowing on a long run of digits; "HTTP/1.1 2000" gives 0.
    if (++digits > 3) return 0;
    code = code * 10 + (line[i] - '0');
    ++i;
  }
  return code;
}

bool KeepsConnectionOpen(std::string_view response) {
  if (StatusCode(response) == 0) return false;
  const size_t end = response.find("\r\n\r\n");
  // end + 2 keeps the line end of the last header line, without which the loop would not find that
  // line complete.
  const std::string_view head = end == std::string_view::npos ? response : response.substr(0, end + 2);
  bool close = false;
  bool keep = false;
  // Every Connection line counts; each holds a comma-separated token list.
  size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos && pos + 2 < head.size()) {
    pos += 2;
    const size_t eol = head.find("\r\n", pos);
    if (eol == std::string_view::npos) break;
    std::string_view line = head.substr(pos, eol - pos);
    constexpr std::string_view kName = "connection";
    // The size test guards the index, and the ":" right after the name keeps longer names such as
    // "Connection-Id" from matching.
    if (line.size() > kName.size() && line[kName.size()] == ':' && StartsWithIgnoreCase(line, kName)) {
      std::string_view list = line.substr(kName.size() + 1);
      for (;;) {
        const size_t comma = list.find(',');
        const std::string_view token = Trim(list.substr(0, comma), IsBlankOrTab);
        // The length test makes the prefix comparison an exact one: "closed" is not "close".
        close = close || (token.size() == 5 && StartsWithIgnoreCase(token, "close"));
        keep = keep || (token.size() == 10 && StartsWithIgnoreCase(token, "keep-alive"));
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
      }
    }
    pos = eol;
  }
  // "close" wins when both tokens are present.
  if (close) return false;
  return response.substr(0, 9) == "HTTP/1.0 " ? keep : true;
}

std::string StatusText(std::string_view response) {
  const int code = StatusCode(response);
  if (code == 0) return std::string();
  std::string_view line = response.substr(0, response.find("\r\n"));
  // A code other than 0 proves that the line holds a blank, so find cannot return npos here.
  line.remove_prefix(line.find(' '));
  while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
  while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
  std::string text;
  for (char c : line.substr(0, 80)) text.push_back(c >= 0x20 && c < 0x7F ? c : '?');
  return text;
}

// *value points into response and is valid only as long as that buffer is unchanged.
bool FindHeader(std::string_view response, std::string_view name, std::string_view* value) {
  *value = {};
  size_t end = response.find("\r\n\r\n");
  std::string_view head = end == std::string_view::npos ? response : response.substr(0, end + 2);
  size_t pos = head.find("\r\n");
  if (pos == std::string_view::npos) return false;
  pos += 2;
  while (pos < head.size()) {
    size_t eol = head.find("\r\n", pos);
    if (eol == std::string_view::npos) return false;
    std::string_view line = head.substr(pos, eol - pos);
    if (line.size() > name.size() && line[name.size()] == ':' && StartsWithIgnoreCase(line, name)) {
      *value = Trim(line.substr(name.size() + 1), IsBlankOrTab);
      return true;
    }
    pos = eol + 2;
  }
  return false;
}

// A missing header and one with an empty value give the same result; FindHeader tells them apart.
std::string HeaderValue(std::string_view response, std::string_view name) {
  std::string_view v;
  return FindHeader(response, name, &v) ? std::string(v) : std::string();
}

bool ParseContentLength(std::string_view value, int64_t* length) {
  value = Trim(value, IsBlankOrTab);
  // The largest value of 18 digits is below 2^63, so int64_t cannot overflow.
  if (value.empty() || value.size() > 18) return false;
  // from_chars would accept a leading "-", so each character is tested first.
  for (char c : value) {
    if (!IsDigit(c)) return false;
  }
  int64_t n = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (ec != std::errc() || end != value.data() + value.size()) return false;
  *length = n;
  return true;
}

bool ResolveRedirect(std::string_view url, std::string_view location, std::string* target) {
  std::string loc(location);
  ReplaceEscape(loc, '3', 'A', ':');
  ReplaceEscape(loc, '2', 'F', '/');
  if (loc.empty()) return false;
  if (HasScheme(loc)) {
    *target = std::move(loc);
    return true;
  }
  for (char& c : loc) {
    if (c == '\\') c = '/';
  }
  size_t sep = url.find("://");
  // Without a scheme the host starts at 0, so "h/a" works as a base too.
  size_t hostStart = sep == std::string_view::npos ? 0 : sep + 3;
  size_t authorityEnd = url.find('/', hostStart);
  if (authorityEnd == std::string_view::npos) authorityEnd = url.size();

  if (loc[0] == '/') {
    *target = std::string(url.substr(0, authorityEnd)) + loc;
    return true;
  }

  // Relative: resolve against the folder of url (its query and fragment
  // are not part of the path).
  std::string base(url);
  // Searched from the end of the authority on, so the cut leaves scheme and host alone.
  size_t cut = base.find_first_of("?#", authorityEnd);
  if (cut != std::string::npos) base.resize(cut);
  int up = 0;
  for (size_t p; (p = loc.find("../")) != std::string::npos;) {
    loc.erase(0, p + 3);
    ++up;
  }
  for (int i = 0; i <= up; ++i) {
    size_t slash = base.rfind('/');
    // A slash before authorityEnd belongs to "://"; stopping there keeps the host however many
    // "../" came.
    if (slash == std::string::npos || slash < authorityEnd) break;
    base.resize(slash);
  }
  if (loc.compare(0, 2, "./") == 0) loc.erase(0, 2);
  *target = base + "/" + loc;
  return true;
}

}  // namespace qel::http
