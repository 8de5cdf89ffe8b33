// HTTP/1.1 message pieces of the simulator, as pure functions over buffers:
// the request head, chunked bodies, byte ranges, percent decoding, queries.
// No state is shared between calls; every function is safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vsim {

// Largest request head (request line and header lines) the simulator reads.
inline constexpr size_t kMaxHeadBytes = 64 * 1024;
inline constexpr size_t kMaxHeaderLines = 200;

struct HttpRequest {
  std::string method;                                        // as sent ("GET", "HEAD", ...)
  std::string target;                                        // request target as sent ("/a/b%20c?x=1")
  std::string path;                                          // target without the query, percent-decoded
  std::string query;                                         // text after the first "?", not decoded
  std::string version;                                       // "HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent, values trimmed
  std::string head;                                          // the raw head including its final blank line
  std::string body;                                          // the body (after chunked decoding)

  // Value of the first header with that name (case-insensitive); null when absent.
  const std::string* Header(std::string_view name) const;
  // Whether the connection may stay open after the answer.
  bool KeepAlive() const;
};

enum class Parse { kIncomplete, kComplete, kBad };

// Parses the request head at the start of `data`. kComplete sets *head_len to
// the bytes the head takes (through its blank line). Lines may end in CRLF or
// LF. kBad sets *error; kIncomplete means more bytes are needed (the caller
// enforces kMaxHeadBytes: a longer head is kBad).
Parse ParseRequestHead(std::string_view data, HttpRequest* req, size_t* head_len, std::string* error);

// How the body of a parsed request is framed.
struct BodyFraming {
  bool chunked = false;
  uint64_t length = 0;  // when not chunked
};
// false (and *error) for a conflicting or malformed Content-Length /
// Transfer-Encoding, or a length above max_body.
bool GetBodyFraming(const HttpRequest& req, uint64_t max_body, BodyFraming* framing, std::string* error);

// Decodes as many complete chunks of a chunked body as `data` holds,
// appending their bytes to *out and setting *consumed to the bytes used.
// kComplete once the last chunk and the trailer are read; the caller drops
// the consumed bytes and calls again with more data on kIncomplete.
Parse DecodeChunks(std::string_view data, std::string* out, size_t* consumed, std::string* error);

// A "Range" header value against a file of `size` bytes. Only a single
// "bytes=" range is honoured; anything else is ignored as the standard allows.
enum class RangeKind { kNone, kSatisfiable, kUnsatisfiable };
struct ByteRange {
  uint64_t first = 0;
  uint64_t last = 0;  // inclusive
};
RangeKind ParseRange(std::string_view value, uint64_t size, ByteRange* range);

// %XY escapes decoded; malformed escapes are kept literally; "+" stays "+".
std::string PercentDecode(std::string_view text);
// Value of one query parameter (decoded), or `fallback` when absent.
std::string QueryParam(std::string_view query, std::string_view name, std::string_view fallback = "");

// Well-formed UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool IsUtf8(std::string_view s);

// The usual reason phrase of a status code ("OK", "Partial Content", ...).
const char* ReasonPhrase(int status);
// Case-insensitive ASCII comparison.
bool EqualsNoCase(std::string_view a, std::string_view b);

}  // namespace vsim
