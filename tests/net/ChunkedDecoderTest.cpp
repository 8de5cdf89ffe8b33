// The chunked-body decoder over buffers: every case is fed whole, one byte
// at a time and split at every position, and must decode the same way.
#include <gtest/gtest.h>

#include <string>

#include "net/ChunkedDecoder.h"

using qel::http::ChunkedDecoder;
using Result = ChunkedDecoder::Result;
using namespace std::string_literals;

namespace {

// kMore is also what Decode reports while the body is unfinished, so truncated input ends with
// this value.
struct Outcome {
  std::string body;
  Result result = Result::kMore;
};

// Feeds the pieces in turn, as received, and collects the decoded bytes.
Outcome Feed(const std::string& input, const std::vector<size_t>& cuts) {
  ChunkedDecoder d;
  Outcome out;
  size_t from = 0;
  // The cuts are ascending offsets into the input, and its length is added as the last end. With
  // cut 2, "5\r\nhel" is fed as "5\r" and "\nhel".
  std::vector<size_t> ends = cuts;
  ends.push_back(input.size());
  for (size_t end : ends) {
    std::string piece = input.substr(from, end - from);
    from = end;
    size_t n = 0;
    // Decoding happens in place: the first n bytes of the piece are then body data, and what
    // follows them is ignored. The piece must therefore be a writable copy.
    out.result = d.Decode(piece.data(), piece.size(), &n);
    out.body.append(piece, 0, n);
    // Pieces after the end or after an error are not fed, so the result kept is the one that ended
    // the decoding.
    if (out.result != Result::kMore) break;
  }
  return out;
}

struct Case {
  const char* name;
  std::string input;
  Result result;
  std::string body;
};

}  // namespace

TEST(ChunkedDecoder, AnySplitDecodesTheSame) {
  const Case cases[] = {
      {"two chunks", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", Result::kDone, "hello world"},
      {"hex sizes in either case, extensions", "A;name=v\r\n0123456789\r\n1a \r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\n\r\n",
       Result::kDone, "0123456789abcdefghijklmnopqrstuvwxyz"},
      {"data that looks like framing", "8\r\n0\r\n\r\n5\r\n\r\n0\r\n\r\n", Result::kDone, "0\r\n\r\n5\r\n"},
      {"binary data with NUL bytes", "3\r\n\0\r\n\r\n0\r\n\r\n"s, Result::kDone, "\0\r\n"s},
      {"trailer lines", "2\r\nab\r\n0\r\nX-Sum: 1\r\nY: 2\r\n\r\n", Result::kDone, "ab"},
      {"an empty body", "0\r\n\r\n", Result::kDone, ""},
      {"bytes after the end are not body", "1\r\nx\r\n0\r\n\r\nHTTP/1.1 200 OK\r\n", Result::kDone, "x"},
      {"cut inside a chunk", "5\r\nhel", Result::kMore, "hel"},
      {"cut before the last chunk", "5\r\nhello\r\n", Result::kMore, "hello"},
      {"no size", "\r\nabc", Result::kError, ""},
      {"not hexadecimal", "g\r\nabc", Result::kError, ""},
      {"negative size", "-1\r\nx\r\n", Result::kError, ""},
      {"data longer than its size", "2\r\nabc\r\n0\r\n\r\n", Result::kError, ""},
      {"bare LF after the size", "2\nab\r\n0\r\n\r\n", Result::kError, ""},
      {"a size past any real file", "fffffffffffffffff\r\n", Result::kError, ""},
      {"a size line without end", "1;" + std::string(5000, 'x'), Result::kError, ""},
      {"a trailer without end", "0\r\n" + std::string(20000, 'x'), Result::kError, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome whole = Feed(c.input, {});
    EXPECT_EQ(whole.result, c.result);
    // The body of a failed input depends on the split. In "2\r\nabc" the bytes a and b may already
    // have been handed out before c proves wrong, so only the result is compared.
    if (c.result != Result::kError) {
      EXPECT_EQ(whole.body, c.body);
    }
    std::vector<size_t> bytes;
    // Cuts at 1 up to size - 1, with the end that Feed adds, make every piece one byte long.
    for (size_t i = 1; i < c.input.size(); ++i) bytes.push_back(i);
    const Outcome single = Feed(c.input, bytes);
    EXPECT_EQ(single.result, c.result);
    if (c.result != Result::kError) {
      EXPECT_EQ(single.body, c.body);
    }
    // Trying every cut costs the square of the length: the 20003-byte trailer would mean about 400
    // million bytes. The limit of 200 leaves out just the two overlong rows.
    for (size_t cut = 1; cut < c.input.size() && c.input.size() < 200; ++cut) {
      const Outcome two = Feed(c.input, {cut});
      EXPECT_EQ(two.result, c.result) << "cut at " << cut;
      if (c.result != Result::kError) {
        EXPECT_EQ(two.body, c.body) << "cut at " << cut;
      }
    }
  }
}

TEST(ChunkedDecoder, StaysFailedAndResets) {
  ChunkedDecoder d;
  std::string bad = "zz\r\n";
  // A nonzero start shows that Decode sets the count even when it fails.
  size_t n = 7;
  EXPECT_EQ(d.Decode(bad.data(), bad.size(), &n), Result::kError);
  EXPECT_EQ(n, 0u);
  std::string good = "1\r\nx\r\n0\r\n\r\n";
  // The same buffer is decoded again after Reset, so a call in the failed state must leave its
  // bytes unaltered.
  EXPECT_EQ(d.Decode(good.data(), good.size(), &n), Result::kError);
  EXPECT_TRUE(d.Failed());
  d.Reset();
  EXPECT_EQ(d.Decode(good.data(), good.size(), &n), Result::kDone);
  EXPECT_EQ(std::string(good.data(), n), "x");
}
