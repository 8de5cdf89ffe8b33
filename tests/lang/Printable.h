// Short, readable labels for parameterised cases: CTest names every case
// after the label gtest prints for its parameter.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "platform/base/Utf8.h"

namespace qel::test {

// The text in quotes; control bytes, '#', ';' and malformed UTF-8 as \xHH.
inline std::string Label(std::string_view text) {
  const bool utf8 = IsValidUtf8(text);
  std::string out = "\"";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f || c == '#' || c == ';' || c == '"' || (c >= 0x80 && !utf8)) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

inline std::string Label(const char* text) { return text ? Label(std::string_view(text)) : "unset"; }

}  // namespace qel::test
