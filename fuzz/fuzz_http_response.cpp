// Feeds arbitrary bytes to the response parsers as a received response:
// status line, header end, header lookup, Content-Length, the redirect
// resolution that follows a Location, and the chunked-body decoder over the
// bytes after the header (whole and split in two must decode alike).
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/FuzzCheck.h"
#include "net/ChunkedDecoder.h"

namespace http = qel::http;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string response(reinterpret_cast<const char*>(data), size);

  int status = http::StatusCode(response);
  FUZZ_CHECK(status >= 0 && status <= 999);

  size_t end = http::FindHeaderEnd(response);
  FUZZ_CHECK(end == std::string::npos || (end >= 4 && end <= size));
  // The header end is found at the same place however the bytes arrive.
  for (size_t cut : {size / 3, size / 2, size - size / 4}) {
    size_t partial = http::FindHeaderEnd(std::string_view(response).substr(0, cut));
    FUZZ_CHECK(partial == std::string::npos || partial == end);
    if (end != std::string::npos && cut >= end) FUZZ_CHECK(partial == end);
  }

  for (const char* name : {"location", "content-length", "content-type", "last-modified", ""}) {
    std::string_view value;
    if (http::FindHeader(response, name, &value)) {
      FUZZ_CHECK(value.data() >= response.data() && value.data() + value.size() <= response.data() + size);
      FUZZ_CHECK(value.find("\r\n") == std::string_view::npos);
    }
  }
  // Without a status line nothing keeps the connection open.
  if (http::KeepsConnectionOpen(response)) FUZZ_CHECK(status != 0);

  int64_t length = 0;
  if (http::ParseContentLength(http::HeaderValue(response, "content-length"), &length)) FUZZ_CHECK(length >= 0);

  {
    const std::string body = end == std::string::npos ? response : response.substr(end);
    std::string whole = body;
    http::ChunkedDecoder one;
    size_t n = 0;
    const auto r = one.Decode(whole.data(), whole.size(), &n);
    FUZZ_CHECK(n <= body.size());
    FUZZ_CHECK(r != http::ChunkedDecoder::Result::kError || n == 0);
    std::string split = body;
    const size_t cut = split.size() / 2;
    http::ChunkedDecoder two;
    size_t a = 0, b = 0;
    auto r2 = two.Decode(split.data(), cut, &a);
    std::string decoded(split.data(), a);
    if (r2 == http::ChunkedDecoder::Result::kMore) {
      r2 = two.Decode(split.data() + cut, split.size() - cut, &b);
      decoded.append(split.data() + cut, b);
    }
    FUZZ_CHECK(r2 == r);
    if (r != http::ChunkedDecoder::Result::kError) FUZZ_CHECK(decoded == std::string(whole.data(), n));
  }

  std::string target;
  if (http::ResolveRedirect("http://h:8080/a/b/e?q=1", http::HeaderValue(response, "location"), &target)) {
    CheckSplit(target);
  }
  return 0;
}
