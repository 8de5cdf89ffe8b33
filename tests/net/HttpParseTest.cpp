/*
 * Feeds fixed strings to the HTTP text functions and compares the results exactly, without sockets
 * or a fixture. Most tests are a table and a loop: a row holds the input and the wanted result,
 * and the input is printed with a mismatch. EXPECT lets the remaining rows run, while ASSERT stops
 * a test where the next checks would read output that a failed call need not have set. Inputs with
 * an embedded null byte carry the s suffix, because a plain literal would end at that byte.
 */
#include <gtest/gtest.h>

#include <string>

#include "net/HttpParse.h"

using namespace std::string_literals;
namespace http = qel::http;

namespace {

// For a row with ok false only the return value is compared, so its remaining fields are fillers.
struct UrlCase {
  std::string url;
  bool ok;
  std::string scheme, host;
  int port;
  std::string path;
};

TEST(SplitUrlParts, Table) {
  // The rows fix the defaults and the normal form: no scheme means http, the port falls back to 80
  // or 443, scheme and host become lower case, and the path keeps its case. Outer spaces are
  // dropped and backslashes become slashes. A raw CR, LF or null refuses the whole URL, while
  // other bytes outside plain ASCII are escaped in the path, as \x7f becomes %7F.
  const UrlCase cases[] = {
      {"http://host:8080/a/b?x=1 2", true, "http", "host", 8080, "/a/b?x=1%202"},
      {"host/p", true, "http", "host", 80, "/p"},
      {"HTTP://Host/P", true, "http", "host", 80, "/P"},
      {"https://Cdn.Example/pkg.exe", true, "https", "cdn.example", 443, "/pkg.exe"},
      {"https://cdn.example:8443/x", true, "https", "cdn.example", 8443, "/x"},
      {"  http:\\\\h\\dir\\f.exe  ", true, "http", "h", 80, "/dir/f.exe"},
      {"http://h/a+b c", true, "http", "h", 80, "/a+b%20c"},
      // escapes go out as given; only a "%" that begins none is escaped itself
      {"http://h/q%3Fmark.bin", true, "http", "h", 80, "/q%3Fmark.bin"},
      {"http://h/a%25b%26c?sig=a%2Bb%2F%3D&x=+", true, "http", "h", 80, "/a%25b%26c?sig=a%2Bb%2F%3D&x=+"},
      {"http://h/100%.bin?p=%zz%4", true, "http", "h", 80, "/100%25.bin?p=%25zz%254"},
      {"http://h/%0D%0AX:%201", true, "http", "h", 80, "/%0D%0AX:%201"},
      {"http://h%0D%0A/p", false, "", "", 0, ""},
      {"http://h%2e/p", false, "", "", 0, ""},
      {"http://h/\x01\x7f\xc3\xa9", true, "http", "h", 80, "/%01%7F%C3%A9"},
      {"http://h/q?u=http://x/y", true, "http", "h", 80, "/q?u=http://x/y"},
      {"http://host", false, "", "", 0, ""},
      {"", false, "", "", 0, ""},
      {"   ", false, "", "", 0, ""},
      {"http:///p", false, "", "", 0, ""},
      {"http://h:/p", false, "", "", 0, ""},
      {"http://h:0/p", false, "", "", 0, ""},
      {"http://h:65536/p", false, "", "", 0, ""},
      {"http://h:8x/p", false, "", "", 0, ""},
      {"http://user:pw@h/p", false, "", "", 0, ""},
      {"http://h/a\r\nHost: evil", false, "", "", 0, ""},
      {"http://h/a\nb", false, "", "", 0, ""},
      {"http://h/a\0b"s, false, "", "", 0, ""},
      {"http://h\tx/p", false, "", "", 0, ""},
      {"http://h/p\r\n", false, "", "", 0, ""},
  };
  for (const UrlCase& c : cases) {
    SCOPED_TRACE(c.url);
    http::UrlParts parts;
    // A row with the wrong verdict ends the test here, so the field checks below never look at
    // parts from a refused URL.
    ASSERT_EQ(http::SplitUrlParts(c.url, &parts), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(parts.scheme, c.scheme);
    EXPECT_EQ(parts.host, c.host);
    EXPECT_EQ(parts.port, c.port);
    EXPECT_EQ(parts.path, c.path);
  }
}

TEST(PercentDecode, Table) {
  // A "%" without a hex digit after it stays as it is, but one digit at the end of the text is
  // enough: "%4" gives the byte 4. Hex digits count in either case.
  const std::pair<std::string, std::string> cases[] = {
      {"a%20b", "a b"},
      {"%41%62", "Ab"},
      {"%2f%2F", "//"},
      {"%zz%", "%zz%"},
      {"100%", "100%"},
      {"%4", "\x04"},
      {"%0D%0A", "\r\n"},
      {"%00"s, "\0"s},
      {"%C3%A9", "\xc3\xa9"},
      {"%e9", "\xe9"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(PercentDecode(in), out) << in;
}

TEST(UrlDirectory, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://host:8080/a/b?x=1 2", "http://host:8080/a"},
      {"http://h/a/b/e", "http://h/a/b"},
      {"http://h/a?x=/y/z", "http://h"},
      {"?x=/y", "?x="},  // a "?" in first place is no query
      {"nohost", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(http::UrlDirectory(in), out) << in;
}

TEST(StatusCode, Table) {
  // 0 stands for "no usable code", so a literal status 0 cannot be told from garbage. The code
  // must stand on the first line and be neither too long nor mixed with letters: 2000 gives 0. The
  // reason text and the closing CR LF may be missing.
  const std::pair<std::string, int> cases[] = {
      {"HTTP/1.1 200 OK\r\n\r\n", 200},
      {"HTTP/1.1 206\r\n\r\n", 206},
      {"HTTP/1.0   302 Found\r\n", 302},
      {"HTTP/1.1 204", 204},
      {"HTTP/1.1 0 Zero\r\n\r\n", 0},
      {"HTTP/1.1 abc\r\n\r\n", 0},
      {"HTTP/1.1 2000 Big\r\n\r\n", 0},
      {"HTTP/1.1 99999999999999999999\r\n", 0},
      {"HTTP/1.1\r\n200 OK\r\n", 0},
      {"ICY 200 OK\r\n\r\n", 0},
      {"garbage", 0},
      {"", 0},
      {"\x89PNG\r\n\x1a\n"s, 0},
  };
  for (const auto& [in, code] : cases) EXPECT_EQ(http::StatusCode(in), code) << in;
}

TEST(StatusText, Table) {
  // The text is meant to be printable and short: control and non-ASCII bytes each turn into "?",
  // and the length stops at 80, here "500 " plus 76 of the 200 x.
  const std::pair<std::string, std::string> cases[] = {
      {"HTTP/1.1 404 Not Found\r\nServer: x\r\n\r\n", "404 Not Found"},
      {"HTTP/1.0   410 Gone  \r\n", "410 Gone"},
      {"HTTP/1.1 403\r\n\r\n", "403"},
      {"HTTP/1.1 401 Unauth\x01\xffrized\r\n", "401 Unauth??rized"},
      {"HTTP/1.1 500 " + std::string(200, 'x') + "\r\n", "500 " + std::string(76, 'x')},
      {"garbage", ""},
  };
  for (const auto& [in, text] : cases) EXPECT_EQ(http::StatusText(in), text) << in;
}

TEST(FindHeader, Table) {
  const std::string response =
      "HTTP/1.1 302 Found\r\n"
      "Content-Location: /wrong\r\n"
      "LOCATION:   /right \t\r\n"
      "Content-Length: 12\r\n"
      "X-Empty:\r\n"
      "\r\n"
      "Location: /body\r\n";
  // Names match whole and in any case, so "content" finds neither Content-Length nor
  // Content-Location. An empty value still counts as found, which is why found and value are
  // separate columns.
  const std::tuple<const char*, bool, const char*> cases[] = {
      {"location", true, "/right"},
      {"Content-Length", true, "12"},
      {"x-empty", true, ""},
      {"content", false, ""},
      {"http/1.1 302 found", false, ""},
      {"missing", false, ""},
  };
  for (const auto& [name, found, value] : cases) {
    // Starts empty for each row, so a failed lookup must also leave no text behind.
    std::string_view v;
    EXPECT_EQ(http::FindHeader(response, name, &v), found) << name;
    EXPECT_EQ(v, value) << name;
  }
  // A header line that never ends with CR LF does not count.
  EXPECT_EQ(http::HeaderValue("HTTP/1.1 302 Found\r\nLocation: /x", "location"), "");
  // One CR LF after the line is enough; the lookup does not wait for the blank line that ends the
  // header.
  EXPECT_EQ(http::HeaderValue("HTTP/1.1 302 Found\r\nLocation: /x\r\n", "location"), "/x");
}

// A response arriving in two pieces, split at every byte: the header end
// is seen exactly when the whole blank line is there, and the header lookup
// of the complete text does not depend on where it was split.
TEST(FindHeaderEnd, EverySplitPoint) {
  const std::string response = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc";
  // The offset just past the blank line: it starts at 34, so end is 38 of 41 bytes. Cuts 0 to 37
  // must give npos, and cuts 38 to 41 must give 38, whatever part of the body is there.
  const size_t end = response.find("\r\n\r\n") + 4;
  // The last cut equals the size, where substr still returns an empty second piece.
  for (size_t cut = 0; cut <= response.size(); ++cut) {
    std::string received = response.substr(0, cut);
    EXPECT_EQ(http::FindHeaderEnd(received), cut >= end ? end : std::string::npos) << cut;
    received += response.substr(cut);
    EXPECT_EQ(http::HeaderValue(received, "content-length"), "3");
  }
}

TEST(KeepsConnectionOpen, Table) {
  // HTTP/1.1 stays open unless some Connection line lists close, and close wins over keep-alive.
  // HTTP/1.0 is the reverse: it closes unless keep-alive is given.
  const std::pair<const char*, bool> cases[] = {
      {"HTTP/1.1 206 Partial Content\r\nContent-Length: 3\r\n\r\n", true},
      {"HTTP/1.1 206 Partial Content\r\nConnection: close\r\n\r\n", false},
      {"HTTP/1.1 200 OK\r\nconnection:  Keep-Alive ,  CLOSE\r\n\r\n", false},
      {"HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nConnection: close\r\n\r\n", false},  // every line counts
      {"HTTP/1.1 200 OK\r\nConnection: closed\r\n\r\n", true},  // tokens, not parts of words
      {"HTTP/1.1 200 OK\r\nX-Connection: close\r\n\r\n", true},
      {"HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\n", false},
      {"HTTP/1.0 200 OK\r\nConnection: keep-alive\r\n\r\n", true},
      {"HTTP/1.1 200 OK\r\n\r\nConnection: close\r\n", true},  // the body is not the header
      {"garbage\r\n\r\n", false},
  };
  for (const auto& [response, open] : cases) EXPECT_EQ(http::KeepsConnectionOpen(response), open) << response;
}

TEST(ParseContentLength, Table) {
  // Eighteen nines fit in int64_t and pass; nineteen exceed its maximum of 9223372036854775807 and
  // must be refused, not wrapped. Spaces around the digits are allowed, but a sign is not.
  const std::tuple<const char*, bool, int64_t> cases[] = {
      {"0", true, 0},
      {" 1048576 ", true, 1048576},
      {"999999999999999999", true, 999999999999999999},
      {"9999999999999999999", false, 0},
      {"99999999999999999999999", false, 0},
      {"-1", false, 0},
      {"+5", false, 0},
      {"12abc", false, 0},
      {"1 2", false, 0},
      {"", false, 0},
      {"0x10", false, 0},
  };
  for (const auto& [in, ok, value] : cases) {
    // No row expects a negative number, so a call that reports success without writing n is
    // caught.
    int64_t n = -7;
    EXPECT_EQ(http::ParseContentLength(in, &n), ok) << in;
    if (ok) {
      EXPECT_EQ(n, value) << in;
    }
  }
}

TEST(ResolveRedirect, Table) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"http://h/a/b/e", "../c/d", "http://h/a/c/d"},
      {"http://h/a/b/e", "/z", "http://h/z"},
      {"http://h:8080/a/b/e", "/z?q=1", "http://h:8080/z?q=1"},
      {"http://h/a/b/e", "f", "http://h/a/b/f"},
      {"http://h/a/b/e", "./f", "http://h/a/b/f"},
      {"http://h/a/b/e?x=/y/z", "f", "http://h/a/b/f"},
      {"http://h/a/b/e", "../../../../x", "http://h/x"},
      {"http://h", "x", "http://h/x"},
      {"host/p/q", "r", "host/p/r"},
      {"host/p/q", "/r", "host/r"},
      {"http://h/a/b/e", "http://other:81/x", "http://other:81/x"},
      {"http://h/a/b/e", "HTTPS://other/x", "HTTPS://other/x"},
      {"http://h/a/b/e", "http%3A%2F%2Fother%2Fenc%2Fpath", "http://other/enc/path"},
      {"http://h/a/b/e", "%2Fz%2fy", "http://h/z/y"},
      {"http://h/a/b/e", "\\win\\path", "http://h/win/path"},
      {"http://h/a/b/e", "/go?to=http://x/", "http://h/go?to=http://x/"},
  };
  for (const auto& [url, location, target] : cases) {
    std::string out;
    ASSERT_TRUE(http::ResolveRedirect(url, location, &out)) << url << " + " << location;
    EXPECT_EQ(out, target) << url << " + " << location;
  }
  std::string out;
  EXPECT_FALSE(http::ResolveRedirect("http://h/a", "", &out));
}

}  // namespace
