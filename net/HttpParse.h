// HTTP/1.1 parsing as pure functions over buffers: URL splitting, request
// path encoding, percent-decoding, status line, header lookup, Location
// resolution, Content-Length. No I/O, no logging, no allocation beyond the
// returned texts; every function accepts any bytes (the fuzz targets under
// fuzz/ feed them garbage) and never reads past its input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Decodes every "%" followed by a hexadecimal digit: the "%" and the two
// characters after it become one byte whose value the hexadecimal digits
// among those two spell ("%41" -> "A", "%4" at the end -> byte 4). Any other
// "%" and every other byte are copied unchanged. The result may hold any
// byte, NUL, CR and LF included: parse it with qel::http::SplitUrlParts,
// which refuses those.
std::string PercentDecode(std::string_view text);

namespace qel::http {

struct UrlParts {
  std::string scheme;  // lower case; "http" when the text names none
  std::string host;    // lower case, without port
  uint16_t port = 0;   // the URL's port, else 443 for https, else 80
  std::string path;    // from the first "/" on, query kept, encoded (EncodePath)
};

// Splits a URL the way the request helpers address a server: trimmed, every
// "\" turned into "/", "http://" assumed without "://", scheme/host/port
// taken in lower case and the path in its own case. Fails on: an empty text;
// CR, LF or NUL anywhere; no "/" after the host; an empty host or one with
// other characters than letters, digits, "-", "." and "_"; a port that is
// not a number from 1 to 65535. Nothing is percent-decoded: the path goes
// out as given (EncodePath).
bool SplitUrlParts(std::string_view text, UrlParts* out);

// The path and query as sent in a request line: as given, except what
// cannot go on the wire: a blank, every control byte, every byte above 0x7F
// and a "%" that does not begin an escape of two hexadecimal digits become
// "%XX". Escapes already present ("%3F", "%2B", "%25") stay as they are.
std::string EncodePath(std::string_view path);

// The url without its query (cut at a "?" that is not the first character)
// and cut before its last "/"; empty without any "/". The Referer value.
std::string UrlDirectory(std::string_view url);

// Offset just past the "\r\n\r\n" ending the response header, or npos.
size_t FindHeaderEnd(std::string_view data);

// Status code of a response: the number after the first blank of its first
// line, which must begin with "HTTP/". 0 when there is no such line, no
// number, or a number of more than three digits.
int StatusCode(std::string_view response);
// The status line after its version, as a message: "404 Not Found" (the
// code alone when the reason is missing; bytes outside printable ASCII
// become "?", at most 80 characters). Empty without a status code.
std::string StatusText(std::string_view response);

// Value of the first header line named `name` (without the colon, any ASCII
// case) among the lines after the status line and before the blank line;
// trimmed of blanks and tabs. A line counts only with its "\r\n". False and
// empty when there is no such line.
bool FindHeader(std::string_view response, std::string_view name, std::string_view* value);
std::string HeaderValue(std::string_view response, std::string_view name);

// Whether the server keeps the connection open after this response (its
// header): not when a Connection line names "close"; for an HTTP/1.0
// status line only when one names "keep-alive"; otherwise yes (HTTP/1.1).
// Tokens are compared in any ASCII case.
bool KeepsConnectionOpen(std::string_view response);

// A Content-Length value: digits only (after trimming), at most 18 of them.
// Negative, signed, empty, huge or non-numeric values fail.
bool ParseContentLength(std::string_view value, int64_t* length);

// The absolute URL a redirect leads to from `url` (the current absolute URL,
// possibly without a scheme):
// - "%3A" and "%2F" in the location read as ":" and "/";
// - a location that begins with a scheme and "://" is the target itself;
// - otherwise "\" reads as "/"; a location beginning with "/" replaces the
//   path of url (scheme, host and port stay);
// - otherwise it is relative: each "../" goes one folder up from url's
//   folder (never above the host), a leading "./" is dropped, and the rest
//   is appended to that folder after a "/".
// False for an empty location.
bool ResolveRedirect(std::string_view url, std::string_view location, std::string* target);

}  // namespace qel::http
