// The simulator's HTTP pieces over buffers: request heads (also fed in two
// parts split at every position), chunked bodies, byte ranges.
#include <gtest/gtest.h>

#include "tools/vendor-sim/Http.h"

namespace vsim {
namespace {

// Checks the simulator's HTTP parsing functions on strings, without sockets. ParseRequestHead and
// DecodeChunks answer complete, incomplete or bad, and the tests hold them to that difference:
// input that merely stops early must be incomplete, while input that more bytes cannot repair must
// be bad. Request heads come from a table run as a parameterised test; body framing, chunks,
// ranges and percent escapes have small tables or direct checks in their own tests.
struct HeadCase {
  const char* name;
  std::string text;
  Parse result;
  const char* method;
  const char* path;
  const char* query;
  size_t headers;
  bool keep_alive;
};
// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const HeadCase& c, std::ostream* os) { *os << c.name; }

// The columns after the result are compared for kComplete rows and are fillers in the others. The
// path is expected decoded but the query raw, so "%41" stays as it is. An HTTP/1.1 request keeps
// the connection unless it says close; the HTTP/1.0 row expects the opposite default.
const HeadCase kHeads[] = {
    {"plain", "GET /pkg/setup.bin HTTP/1.1\r\nHost: cdn.qel.test\r\nRange: bytes=0-1\r\n\r\n", Parse::kComplete, "GET",
     "/pkg/setup.bin", "", 2, true},
    {"close", "HEAD /a HTTP/1.1\r\nConnection: Close\r\n\r\n", Parse::kComplete, "HEAD", "/a", "", 1, false},
    {"bare_lf", "GET /a?x=1&y=%41 HTTP/1.1\nHost: h\n\n", Parse::kComplete, "GET", "/a", "x=1&y=%41", 1, true},
    {"escaped_path", "GET /my%20file%2Bx.exe HTTP/1.0\r\n\r\n", Parse::kComplete, "GET", "/my file+x.exe", "", 0,
     false},
    {"absolute_form", "GET http://cdn.qel.test:8080/p/q HTTP/1.1\r\n\r\n", Parse::kComplete, "GET", "/p/q", "", 0,
     true},
    {"leading_blank_lines", "\r\n\r\nGET / HTTP/1.1\r\n\r\n", Parse::kComplete, "GET", "/", "", 0, true},
    {"no_version", "GET /\r\n\r\n", Parse::kBad, "", "", "", 0, false},
    {"http2_preface", "PRI * HTTP/2.0\r\n\r\n", Parse::kBad, "", "", "", 0, false},
    {"folded_header", "GET / HTTP/1.1\r\nA: b\r\n  c\r\n\r\n", Parse::kBad, "", "", "", 0, false},
    {"header_without_colon", "GET / HTTP/1.1\r\nnonsense\r\n\r\n", Parse::kBad, "", "", "", 0, false},
    {"space_in_name", "GET / HTTP/1.1\r\nBad Name: x\r\n\r\n", Parse::kBad, "", "", "", 0, false},
    {"control_char_in_target", "GET /a\x01 HTTP/1.1\r\n\r\n", Parse::kBad, "", "", "", 0, false},
    {"unfinished", "GET / HTTP/1.1\r\nHost: x\r\n", Parse::kIncomplete, "", "", "", 0, false},
};

class SimHeadTest : public ::testing::TestWithParam<HeadCase> {};

TEST_P(SimHeadTest, ParsesWholeAndSplitAtEveryPosition) {
  const HeadCase& c = GetParam();
  HttpRequest req;
  size_t len = 0;
  std::string error;
  // With a following request behind it, the head length must stop at its blank line.
  std::string data = c.text + "GET /next HTTP/1.1\r\n";
  // The unfinished case is fed alone, because the appended request line would be read as one more
  // line of its open head.
  ASSERT_EQ(ParseRequestHead(c.result == Parse::kIncomplete ? c.text : data, &req, &len, &error), c.result) << error;
  if (c.result == Parse::kComplete) {
    EXPECT_EQ(len, c.text.size());
    EXPECT_EQ(req.method, c.method);
    EXPECT_EQ(req.path, c.path);
    EXPECT_EQ(req.query, c.query);
    EXPECT_EQ(req.headers.size(), c.headers);
    EXPECT_EQ(req.KeepAlive(), c.keep_alive);
    // Every strict prefix, the empty one included, must ask for more bytes. Calling one bad would
    // drop a client whose head arrives in several reads.
    for (size_t cut = 0; cut < c.text.size(); ++cut) {
      HttpRequest part;
      EXPECT_EQ(ParseRequestHead(c.text.substr(0, cut), &part, &len, &error), Parse::kIncomplete) << "cut " << cut;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Heads, SimHeadTest, ::testing::ValuesIn(kHeads),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SimHeadLimitsTest, OverlongHeadIsRefusedNotAwaited) {
  // There is no blank line here, so a parser without a size limit would answer kIncomplete and go
  // on buffering.
  std::string head = "GET / HTTP/1.1\r\nX: " + std::string(kMaxHeadBytes, 'a');
  HttpRequest req;
  size_t len = 0;
  std::string error;
  EXPECT_EQ(ParseRequestHead(head, &req, &len, &error), Parse::kBad);
  std::string many = "GET / HTTP/1.1\r\n";
  // The <= makes one line more than kMaxHeaderLines. The blank line added below finishes the head,
  // so waiting for more input is no valid answer either.
  for (size_t i = 0; i <= kMaxHeaderLines; ++i) many += "X: y\r\n";
  EXPECT_EQ(ParseRequestHead(many + "\r\n", &req, &len, &error), Parse::kBad);
}

TEST(SimBodyFramingTest, RefusesAmbiguousFraming) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    bool ok;
    bool chunked;
    uint64_t length;
  };
  // Repeated lengths pass when they agree. Two different lengths, or a length next to chunked, are
  // refused: they could put the end of the body, and so the start of the next request, in
  // different places.
  const Case cases[] = {
      {{}, true, false, 0},
      {{{"Content-Length", "12"}}, true, false, 12},
      {{{"content-length", "12"}, {"Content-Length", "12"}}, true, false, 12},
      {{{"Content-Length", "12"}, {"Content-Length", "13"}}, false, false, 0},
      {{{"Content-Length", "-1"}}, false, false, 0},
      {{{"Content-Length", "1e3"}}, false, false, 0},
      {{{"Content-Length", "99999999999"}}, false, false, 0},  // above the limit below
      {{{"Transfer-Encoding", "chunked"}}, true, true, 0},
      {{{"Transfer-Encoding", "chunked"}, {"Content-Length", "3"}}, false, false, 0},
      {{{"Transfer-Encoding", "gzip"}}, false, false, 0},
  };
  for (const Case& c : cases) {
    HttpRequest req;
    req.headers = c.headers;
    BodyFraming f;
    std::string error;
    // The limit is 1 << 20 = 1048576 bytes. The label needs the empty() check because the first
    // row has no header to show.
    ASSERT_EQ(GetBodyFraming(req, 1u << 20, &f, &error), c.ok) << (c.headers.empty() ? "" : c.headers[0].second);
    if (c.ok) {
      EXPECT_EQ(f.chunked, c.chunked);
      EXPECT_EQ(f.length, c.length);
    }
  }
}

TEST(SimChunkedTest, DecodesWhateverTheReadsLookLike) {
  // Chunk sizes are hexadecimal: B is 11, which covers "n ", a CRLF and "chunks.", so that CRLF is
  // data and not a delimiter. The extension after the semicolon and the trailer must not reach the
  // output.
  const std::string body = "4\r\nWiki\r\n7;ext=1\r\npedia i\r\nB\r\nn \r\nchunks.\r\n0\r\nTrailer: x\r\n\r\n";
  const std::string expected = "Wikipedia in \r\nchunks.";
  // Feed it in pieces of every size, as reads would deliver it.
  for (size_t step = 1; step <= body.size(); ++step) {
    std::string buf, out, error;
    Parse p = Parse::kIncomplete;
    for (size_t pos = 0; pos < body.size() && p == Parse::kIncomplete; pos += step) {
      buf += body.substr(pos, step);
      size_t used = 0;
      p = DecodeChunks(buf, &out, &used, &error);
      // Consumed bytes are dropped and the rest stays in front of the next piece. If they were
      // kept, the next call would decode them a second time into the same output.
      buf.erase(0, used);
    }
    ASSERT_EQ(p, Parse::kComplete) << "step " << step << ": " << error;
    EXPECT_EQ(out, expected) << "step " << step;
  }
  // A size that is not hexadecimal, chunk data not followed by CRLF, and a signed size.
  for (const char* bad : {"zz\r\nab\r\n", "3\r\nabcX\r\n", "-1\r\n"}) {
    std::string out, error;
    size_t used = 0;
    EXPECT_EQ(DecodeChunks(bad, &out, &used, &error), Parse::kBad) << bad;
  }
}

// Both ends are inclusive, as in the Range header. They are compared for satisfiable ranges and
// are fillers otherwise.
struct RangeCase {
  const char* value;
  uint64_t size;
  RangeKind kind;
  uint64_t first, last;
};

TEST(SimRangeParseTest, SingleByteRanges) {
  // For a file of 100 bytes, "-30" means the last 30, 100 - 30 = 70 up to 99, and "-300" is
  // clipped to the whole file. A well-formed range that selects no byte is kUnsatisfiable.
  // Reversed, multiple, foreign or unreadable ranges are kNone, as is a start that does not fit in
  // 64 bits.
  const RangeCase cases[] = {
      {"bytes=0-1", 100, RangeKind::kSatisfiable, 0, 1},
      {"bytes=10-", 100, RangeKind::kSatisfiable, 10, 99},
      {"bytes=90-500", 100, RangeKind::kSatisfiable, 90, 99},
      {"bytes=-30", 100, RangeKind::kSatisfiable, 70, 99},
      {"bytes=-300", 100, RangeKind::kSatisfiable, 0, 99},
      {"Bytes=5-6", 100, RangeKind::kSatisfiable, 5, 6},
      {"bytes=100-", 100, RangeKind::kUnsatisfiable, 0, 0},
      {"bytes=-0", 100, RangeKind::kUnsatisfiable, 0, 0},
      {"bytes=0-", 0, RangeKind::kUnsatisfiable, 0, 0},
      {"bytes=5-2", 100, RangeKind::kNone, 0, 0},
      {"bytes=0-1,5-6", 100, RangeKind::kNone, 0, 0},
      {"items=0-1", 100, RangeKind::kNone, 0, 0},
      {"bytes=a-b", 100, RangeKind::kNone, 0, 0},
      {"bytes=99999999999999999999-", 100, RangeKind::kNone, 0, 0},
  };
  for (const RangeCase& c : cases) {
    ByteRange r;
    ASSERT_EQ(ParseRange(c.value, c.size, &r), c.kind) << c.value;
    if (c.kind == RangeKind::kSatisfiable) {
      EXPECT_EQ(r.first, c.first) << c.value;
      EXPECT_EQ(r.last, c.last) << c.value;
    }
  }
}

TEST(SimPercentTest, DecodesValidEscapesOnly) {
  // Hex digits count in either case, and a plus sign is not turned into a space.
  EXPECT_EQ(PercentDecode("%2Fa%2fb%20c+d"), "/a/b c+d");
  EXPECT_EQ(PercentDecode("100%"), "100%");
  // Malformed escapes stay in the text as they are: "zz" is not hexadecimal and "%4" lacks a
  // digit.
  EXPECT_EQ(PercentDecode("%zz%4"), "%zz%4");
  EXPECT_EQ(QueryParam("wait=3&service=cdn&x", "service"), "cdn");
  EXPECT_EQ(QueryParam("wait=3&service=cdn&x", "x"), "");
  // The third argument is the fallback for a name the query does not contain.
  EXPECT_EQ(QueryParam("wait=3", "timeout_ms", "10"), "10");
}

}  // namespace
}  // namespace vsim
