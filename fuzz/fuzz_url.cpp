// Feeds arbitrary bytes to the URL side: percent-decoding, splitting,
// path encoding, the Referer directory and redirect resolution.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/FuzzCheck.h"

namespace http = qel::http;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  const std::string decoded = PercentDecode(text);
  FUZZ_CHECK(decoded.size() <= text.size());
  CheckSplit(text);
  CheckSplit(decoded);

  const std::string encoded = http::EncodePath(text);
  for (unsigned char c : encoded) FUZZ_CHECK(c > 0x20 && c < 0x7F);

  const std::string dir = http::UrlDirectory(text);
  FUZZ_CHECK(dir.size() <= text.size());

  // The first line is the current URL, the rest a location.
  size_t eol = text.find('\n');
  std::string url = text.substr(0, eol);
  std::string location = eol == std::string::npos ? std::string() : text.substr(eol + 1);
  std::string target;
  if (http::ResolveRedirect(url, location, &target)) CheckSplit(target);
  return 0;
}
