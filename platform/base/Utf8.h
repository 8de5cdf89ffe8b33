// UTF-8 helpers. Text inside QEL is UTF-8; limits "of N characters" count
// code points.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qel {

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates).
bool IsValidUtf8(std::string_view text);
// Number of code points; malformed bytes count one each.
size_t Utf8Length(std::string_view text);
// The first maxCodePoints code points of text (never splits a sequence).
std::string Utf8Prefix(std::string_view text, size_t maxCodePoints);
// Appends the UTF-8 form of a code point (invalid ones become U+FFFD).
void AppendUtf8(std::string& out, char32_t cp);
// ASCII-only lower/upper casing (A-Z, a-z), as the protocol texts need.
std::string AsciiLower(std::string_view text);
bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b);

}  // namespace qel
