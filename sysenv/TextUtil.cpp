/*
 * Converts numbers and times to text and back, and trims, splits and edits strings without keeping
 * state. TrimSpaces removes blanks only and serves IsHttpUrl and SplitByText; TrimWhiteSpace also
 * takes tabs and line ends and serves SplitByChar. ParseDecimal accepts whatever digits it finds,
 * while ParseDecimalStrict refuses a text that is not wholly a number.
 */
#include "sysenv/TextUtil.h"

#include <climits>
#include <cstdio>
#include <ctime>

std::string IntToText(long long value) { return std::to_string(value); }

std::string IntToHexText(unsigned long long value) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%llX", value);
  return buf;
}

std::string GetTimestampText() {
  std::time_t now = std::time(nullptr);
  std::tm tm {};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
  return buf;
}

std::string AppendTimeParam(const std::string& url, uint32_t nowSeconds) {
  return url + (url.find('?') == std::string::npos ? "?" : "&") + "_t=" + std::to_string(nowSeconds);
}

std::string AppendTimeParam(const std::string& url) {
  return AppendTimeParam(url, static_cast<uint32_t>(std::time(nullptr)));
}

bool IsHttpUrl(std::string_view text) {
  std::string t = TrimSpaces(text);
  if (t.rfind("http://", 0) == 0) return t.size() >= 8;
  if (t.rfind("https://", 0) == 0) return t.size() > 8;
  return false;
}

std::string UrlHostPart(const std::string& url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  const size_t begin = scheme + 3;
  const size_t end = url.find('/', begin);
  return url.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

std::string TrimSpaces(std::string_view text) {
  size_t b = text.find_first_not_of(' ');
  if (b == std::string_view::npos) return "";
  size_t e = text.find_last_not_of(' ');
  return std::string(text.substr(b, e - b + 1));
}

std::string TrimWhiteSpace(std::string_view text) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  size_t b = text.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  size_t e = text.find_last_not_of(ws);
  return std::string(text.substr(b, e - b + 1));
}

// Separators in front of a piece are skipped, but the rest after the last one is always added:
// "a,,b," gives "a", "b" and an empty text, and an empty input gives one empty text. SplitByText
// drops empty pieces instead.
std::vector<std::string> SplitByChar(std::string_view text, char sep) {
  std::vector<std::string> out;
  size_t pos = 0;
  for (;;) {
    while (pos < text.size() && text[pos] == sep) ++pos;
    size_t next = text.find(sep, pos);
    if (next == std::string_view::npos) {
      out.push_back(TrimWhiteSpace(text.substr(pos)));
      return out;
    }
    out.push_back(TrimWhiteSpace(text.substr(pos, next - pos)));
    pos = next + 1;
  }
}

std::vector<std::string> SplitByText(std::string_view text, char sep) {
  std::vector<std::string> out;
  std::string whole = TrimSpaces(text);
  size_t pos = 0;
  while (pos <= whole.size()) {
    size_t next = whole.find(sep, pos);
    if (next == std::string::npos) next = whole.size();
    std::string piece = TrimSpaces(std::string_view(whole).substr(pos, next - pos));
    if (!piece.empty()) out.push_back(std::move(piece));
    pos = next + 1;
  }
  return out;
}

std::string ReplaceAll(std::string text, std::string_view from, std::string_view to) {
  if (from.empty()) return text;
  size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    // Moving past the inserted text keeps it from being searched again, so replacing "a" by "aa"
    // ends. An empty search text would match everywhere, hence the early return.
    pos += to.size();
  }
  return text;
}

long long ParseDecimal(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool neg = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) neg = text[i++] == '-';
  long long v = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    int d = text[i] - '0';
    // Tested before multiplying, since signed overflow is undefined. A number too large for the
    // type yields the nearest limit.
    if (v > (LLONG_MAX - d) / 10) return neg ? LLONG_MIN : LLONG_MAX;
    v = v * 10 + d;
  }
  return neg ? -v : v;
}

bool ParseDecimalStrict(std::string_view text, long long* out) {
  if (text.empty()) return false;
  size_t i = 0;
  bool neg = text[0] == '-';
  if (neg) i = 1;
  if (i == text.size()) return false;
  long long v = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    int d = text[i] - '0';
    // The digits are gathered as a positive number, so the lowest accepted value is -LLONG_MAX. On
    // any refusal *out keeps its old value.
    if (v > (LLONG_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = neg ? -v : v;
  return true;
}
