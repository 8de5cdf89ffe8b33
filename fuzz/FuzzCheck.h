// Invariants the parsers must keep whatever their input.
#pragma once

#include <cstdlib>
#include <string>

#include "net/HttpParse.h"

#define FUZZ_CHECK(cond) \
  do {                   \
    if (!(cond)) std::abort(); \
  } while (0)

// What SplitUrlParts gives may go into a request line and a Host header.
inline void CheckUrlParts(const qel::http::UrlParts& p) {
  FUZZ_CHECK(!p.host.empty() && p.port != 0 && !p.path.empty() && p.path[0] == '/');
  for (unsigned char c : p.host) FUZZ_CHECK(c > 0x20 && c != 0x7F);
  for (unsigned char c : p.path) FUZZ_CHECK(c > 0x20 && c < 0x7F);
}

inline void CheckSplit(const std::string& url) {
  qel::http::UrlParts parts;
  if (qel::http::SplitUrlParts(url, &parts)) {
    FUZZ_CHECK(url.find_first_of(std::string("\r\n\0", 3)) == std::string::npos);
    CheckUrlParts(parts);
  }
}
