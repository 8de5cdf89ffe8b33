// Small text helpers shared by every subsystem. Texts are UTF-8.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Decimal and upper-case hexadecimal ("%X") texts of an integer.
std::string IntToText(long long value);
std::string IntToHexText(unsigned long long value);

// Local time as "%Y%m%d%H%M%S".
std::string GetTimestampText();

// url + ("?" when it holds no "?", else "&") + "_t=" + seconds since 1970
// (low 32 bits, unsigned).
std::string AppendTimeParam(const std::string& url);
std::string AppendTimeParam(const std::string& url, uint32_t nowSeconds);

// After trimming spaces: "http://" and at least 8 characters, or "https://"
// and more than 8 characters.
bool IsHttpUrl(std::string_view text);

// The text between "://" and the next "/", or the whole text when it has
// no "://".
std::string UrlHostPart(const std::string& url);

// Removes leading and trailing blanks (the space character only).
std::string TrimSpaces(std::string_view text);
// Removes leading and trailing white space (space, tab, CR, LF, VT, FF).
std::string TrimWhiteSpace(std::string_view text);

// Splits at `sep`; each piece is trimmed of white space; a separator at the
// start of the remaining text is skipped (consecutive separators give no
// empty piece); the rest after the last separator is always the last piece,
// even when empty.
std::vector<std::string> SplitByChar(std::string_view text, char sep);
// Splits at `sep`; the text and each piece are trimmed of spaces; empty
// pieces are dropped.
std::vector<std::string> SplitByText(std::string_view text, char sep);

// Replaces every occurrence of `from` (non-empty) by `to`.
std::string ReplaceAll(std::string text, std::string_view from, std::string_view to);

// Decimal value of a configuration text: leading blanks skipped, an optional
// sign, then digits; non-numeric text counts as 0; saturates at the int64
// range.
long long ParseDecimal(std::string_view text);
// Strict form: the whole text is an optional "-" and digits within int64.
[[nodiscard]] bool ParseDecimalStrict(std::string_view text, long long* out);
