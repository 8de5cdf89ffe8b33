/*
 * Turns raw request bytes into an HttpRequest and works out what its body framing and Range value
 * mean. ParseRequestHead comes first, since KeepAlive and GetBodyFraming read the version and
 * header lines it stores. GetBodyFraming then tells the caller whether to count bytes or to feed
 * DecodeChunks, which can be called repeatedly as data arrives. Both parsers keep "need more
 * bytes" (kIncomplete) apart from "cannot be valid" (kBad), so the caller knows when to go on
 * reading. Parsing works on views into the caller's buffer, and what outlives the call is copied
 * into strings.
 */
#include "tools/vendor-sim/Http.h"

#include <charconv>

namespace vsim {
namespace {

// Returns a view into the same buffer, so the result lives no longer than the input. A carriage
// return is dropped at the end but not at the front.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool IsTokenChar(char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 maps 'A'-'Z' onto 'a'-'z', so one range test covers both cases. The
  // neighbours stay out: '@' becomes 0x60 and '[' becomes 0x7B, just outside the range.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

// Decimal digits only, no sign, no overflow.
bool ParseDecimal(std::string_view s, uint64_t* value) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  // Digits alone can still exceed 64 bits. from_chars then reports an error and leaves *value as
  // it was.
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), *value);
  return ec == std::errc() && ptr == s.data() + s.size();
}

bool ParseHex(std::string_view s, uint64_t* value) {
  // Fifteen hex digits are 60 bits, so the value fits, and DecodeChunks can add it to a buffer
  // offset without wrapping.
  if (s.empty() || s.size() > 15) return false;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), *value, 16);
  return ec == std::errc() && ptr == s.data() + s.size();
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Finds the end of the head: index just past its blank line, or npos.
size_t FindHeadEnd(std::string_view data) {
  size_t pos = 0;
  while (true) {
    size_t nl = data.find('\n', pos);
    if (nl == std::string_view::npos) return std::string_view::npos;
    std::string_view line = data.substr(pos, nl - pos);
    // For "A\r\n\r\nB" the first line is "A\r", the second is "\r", and the result is 5, the index
    // of 'B'.
    if (line.empty() || line == "\r") return nl + 1;
    pos = nl + 1;
  }
}

// Whether a comma-separated header value holds the token (case-insensitive).
bool HasToken(std::string_view value, std::string_view token) {
  size_t pos = 0;
  // The "<=" lets a position equal to the size through, which yields one last empty part; substr
  // accepts that position.
  while (pos <= value.size()) {
    size_t comma = value.find(',', pos);
    std::string_view part =
        Trim(value.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    if (EqualsNoCase(part, token)) return true;
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return false;
}

}  // namespace

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // Folds ASCII letters by hand, so the locale has no influence and bytes above 0x7F must match
    // exactly.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

const std::string* HttpRequest::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    // The pointer refers to the string inside headers, so it is valid only while that vector stays
    // unchanged.
    if (EqualsNoCase(n, name)) return &v;
  }
  return nullptr;
}

bool HttpRequest::KeepAlive() const {
  const std::string* conn = Header("Connection");
  // The defaults are opposite: HTTP/1.0 closes unless the client asks for keep-alive, while
  // HTTP/1.1 stays open unless it says close.
  if (version == "HTTP/1.0") return conn && HasToken(*conn, "keep-alive");
  return !(conn && HasToken(*conn, "close"));
}

Parse ParseRequestHead(std::string_view data, HttpRequest* req, size_t* head_len, std::string* error) {
  // Tolerate empty lines before the request line (RFC 9112 2.2).
  size_t start = 0;
  while (start < data.size() && (data[start] == '\r' || data[start] == '\n')) ++start;
  std::string_view rest = data.substr(start);
  size_t end = FindHeadEnd(rest);
  if (end == std::string_view::npos) {
    // Without this check a head that has no blank line would ask for more data forever. The
    // skipped empty lines count towards the limit here and below.
    if (data.size() > kMaxHeadBytes) {
      *error = "request head too long";
      return Parse::kBad;
    }
    return Parse::kIncomplete;
  }
  if (start + end > kMaxHeadBytes) {
    *error = "request head too long";
    return Parse::kBad;
  }
  std::string_view head = rest.substr(0, end);
  *req = HttpRequest();
  // The request is reset and filled only once a whole head is present, so kIncomplete leaves *req
  // untouched. The stored head omits the skipped empty lines, though *head_len counts them.
  req->head.assign(head);

  size_t pos = 0;
  bool first = true;
  while (pos < head.size()) {
    size_t nl = head.find('\n', pos);
    std::string_view line = head.substr(pos, nl - pos);
    pos = nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    if (first) {
      first = false;
      size_t sp1 = line.find(' ');
      size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
      // Exactly two spaces are accepted. "GET  / HTTP/1.1" has a third one and is refused instead
      // of giving an empty target.
      if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
        *error = "malformed request line";
        return Parse::kBad;
      }
      std::string_view method = line.substr(0, sp1);
      std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
      std::string_view version = line.substr(sp2 + 1);
      if (!IsToken(method) || target.empty() || (version != "HTTP/1.1" && version != "HTTP/1.0")) {
        *error = "malformed request line";
        return Parse::kBad;
      }
      for (char c : target) {
        // The cast matters where char is signed: bytes from 0x80 up would be negative there and be
        // refused as control characters.
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) {
          *error = "malformed request target";
          return Parse::kBad;
        }
      }
      req->method.assign(method);
      req->target.assign(target);
      req->version.assign(version);
      size_t q = target.find('?');
      std::string_view raw_path = target.substr(0, q);
      if (q != std::string_view::npos) req->query.assign(target.substr(q + 1));
      // Absolute form ("http://host/path"): keep only the path.
      size_t scheme = raw_path.find("://");
      if (scheme != std::string_view::npos && raw_path.front() != '/') {
        size_t slash = raw_path.find('/', scheme + 3);
        raw_path = slash == std::string_view::npos ? std::string_view("/") : raw_path.substr(slash);
      }
      // Decoding comes after the splitting, so an escaped "?" (%3F) stays in the path and does not
      // start the query.
      req->path = PercentDecode(raw_path);
      continue;
    }
    if (line.front() == ' ' || line.front() == '\t') {
      *error = "obsolete header folding";
      return Parse::kBad;
    }
    size_t colon = line.find(':');
    // The name must be a token right up to the colon, so "Host : x" and a line starting with ":"
    // are both refused.
    if (colon == std::string_view::npos || !IsToken(line.substr(0, colon))) {
      *error = "malformed header line";
      return Parse::kBad;
    }
    if (req->headers.size() >= kMaxHeaderLines) {
      *error = "too many header lines";
      return Parse::kBad;
    }
    req->headers.emplace_back(std::string(line.substr(0, colon)), std::string(Trim(line.substr(colon + 1))));
  }
  if (first) {
    *error = "empty request";
    return Parse::kBad;
  }
  *head_len = start + end;
  return Parse::kComplete;
}

bool GetBodyFraming(const HttpRequest& req, uint64_t max_body, BodyFraming* framing, std::string* error) {
  *framing = BodyFraming();
  const std::string* te = nullptr;
  const std::string* cl = nullptr;
  for (const auto& [n, v] : req.headers) {
    if (EqualsNoCase(n, "Transfer-Encoding")) {
      if (te) {
        *error = "several Transfer-Encoding lines";
        return false;
      }
      te = &v;
    } else if (EqualsNoCase(n, "Content-Length")) {
      // Repeated lines pass if their text is identical. The comparison is textual, so "5" and "05"
      // conflict.
      if (cl && *cl != v) {
        *error = "conflicting Content-Length lines";
        return false;
      }
      cl = &v;
    }
  }
  if (te) {
    // The two headers could place the end of the body differently, so the request is refused
    // rather than one of them preferred.
    if (cl) {
      *error = "both Transfer-Encoding and Content-Length";
      return false;
    }
    if (!EqualsNoCase(Trim(*te), "chunked")) {
      *error = "unsupported Transfer-Encoding";
      return false;
    }
    // length stays 0 and max_body is not consulted, because a chunked body does not announce its
    // total size.
    framing->chunked = true;
    return true;
  }
  if (cl) {
    if (!ParseDecimal(Trim(*cl), &framing->length)) {
      *error = "malformed Content-Length";
      return false;
    }
    if (framing->length > max_body) {
      *error = "body too large";
      return false;
    }
  }
  return true;
}

Parse DecodeChunks(std::string_view data, std::string* out, size_t* consumed, std::string* error) {
  // pos moves past a chunk only when its data and line end are both present, and *consumed follows
  // it. A partial chunk is therefore parsed again from its size line on the next call, and nothing
  // is appended twice.
  size_t pos = 0;
  *consumed = 0;
  while (true) {
    size_t eol = data.find('\n', pos);
    if (eol == std::string_view::npos) {
      if (data.size() - pos > 1024) {
        *error = "chunk size line too long";
        return Parse::kBad;
      }
      return Parse::kIncomplete;
    }
    std::string_view line = data.substr(pos, eol - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Anything after ";" is a chunk extension and is ignored: "1A;x=y" gives 26 bytes.
    std::string_view size_text = Trim(line.substr(0, line.find(';')));
    uint64_t size = 0;
    if (!ParseHex(size_text, &size)) {
      *error = "malformed chunk size";
      return Parse::kBad;
    }
    size_t data_start = eol + 1;
    // *consumed moves past the zero chunk only together with the whole trailer, so a split trailer
    // is read again from the "0" line.
    if (size == 0) {
      // Trailer lines up to an empty line.
      size_t p = data_start;
      while (true) {
        size_t nl = data.find('\n', p);
        if (nl == std::string_view::npos) return Parse::kIncomplete;
        std::string_view t = data.substr(p, nl - p);
        p = nl + 1;
        if (t.empty() || t == "\r") {
          *consumed = p;
          return Parse::kComplete;
        }
      }
    }
    // Subtracting on the left is sound because data_start is at most data.size(), the newline
    // having been found inside the buffer.
    if (data.size() - data_start < size) return Parse::kIncomplete;
    size_t after = data_start + size;
    // The chunk ends with CRLF (or LF).
    if (after >= data.size()) return Parse::kIncomplete;
    size_t next;
    if (data[after] == '\n') {
      next = after + 1;
    } else if (data[after] == '\r') {
      // A lone carriage return at the end of the buffer may still be followed by its line feed, so
      // this is not yet an error.
      if (after + 1 >= data.size()) return Parse::kIncomplete;
      if (data[after + 1] != '\n') {
        *error = "chunk not followed by a line end";
        return Parse::kBad;
      }
      next = after + 2;
    } else {
      *error = "chunk not followed by a line end";
      return Parse::kBad;
    }
    out->append(data.substr(data_start, size));
    pos = next;
    *consumed = pos;
  }
}

RangeKind ParseRange(std::string_view value, uint64_t size, ByteRange* range) {
  value = Trim(value);
  if (value.size() < 6 || !EqualsNoCase(value.substr(0, 6), "bytes=")) return RangeKind::kNone;
  std::string_view spec = Trim(value.substr(6));
  if (spec.find(',') != std::string_view::npos) return RangeKind::kNone;
  size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return RangeKind::kNone;
  std::string_view a = Trim(spec.substr(0, dash));
  std::string_view b = Trim(spec.substr(dash + 1));
  uint64_t first = 0, last = 0;
  if (a.empty()) {
    // Suffix range: the last b bytes.
    uint64_t n = 0;
    if (!ParseDecimal(b, &n)) return RangeKind::kNone;
    // An empty file has no last byte to send, and returning here also keeps size - 1 below from
    // wrapping.
    if (n == 0 || size == 0) return RangeKind::kUnsatisfiable;
    // With size 1000, "bytes=-300" gives 700 to 999, and "bytes=-2000" gives the whole file.
    range->first = n >= size ? 0 : size - n;
    range->last = size - 1;
    return RangeKind::kSatisfiable;
  }
  if (!ParseDecimal(a, &first)) return RangeKind::kNone;
  if (b.empty()) {
    // An open end uses the largest value and is clipped below: "bytes=500-" with size 1000 gives
    // 500 to 999.
    last = UINT64_MAX;
  } else {
    if (!ParseDecimal(b, &last) || last < first) return RangeKind::kNone;
  }
  if (first >= size) return RangeKind::kUnsatisfiable;
  range->first = first;
  range->last = last >= size ? size - 1 : last;
  return RangeKind::kSatisfiable;
}

std::string PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text, so a trailing "%2" is copied as it is. Decoding is a
    // single pass: "%2541" becomes "%41", not "A".
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = HexDigit(text[i + 1]), lo = HexDigit(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::string QueryParam(std::string_view query, std::string_view name, std::string_view fallback) {
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    std::string_view part = query.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    size_t eq = part.find('=');
    std::string_view key = part.substr(0, eq);
    // The first match wins, and the name is compared with the undecoded key. A parameter without
    // "=" counts as present and gives an empty text, not the fallback.
    if (key == name) return PercentDecode(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    pos = amp + 1;
  }
  return std::string(fallback);
}

const char* ReasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 413:
      return "Content Too Large";
    case 416:
      return "Range Not Satisfiable";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "Status";
  }
}

bool IsUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte fixes the length; a stray continuation byte or 0xF8 and above gives 0. For E2
    // 82 AC the length is 3, and the bits build up as 0x2, 0x82, 0x20AC.
    size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; k < len; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Each length has a smallest code point it may carry, which rejects longer spellings: C0 80
    // decodes to 0 in two bytes.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

}  // namespace vsim
