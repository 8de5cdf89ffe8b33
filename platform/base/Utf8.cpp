/*
 * Decodes, counts, cuts and writes UTF-8, and compares text with only A-Z folded. The reading
 * functions walk the bytes by the length SequenceLength returns: IsValidUtf8 stops at the first 0,
 * while Utf8Length and Utf8Prefix step over one byte and go on, so their counts agree on malformed
 * text too.
 */
#include "platform/base/Utf8.h"

namespace qel {
namespace {

// Length of the well-formed sequence at text[i], or 0 when malformed.
size_t SequenceLength(std::string_view text, size_t i) {
  // Through unsigned char, because a plain char may be signed and bytes from 0x80 up would then
  // compare as negative.
  const auto b = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t need = 0;
  char32_t cp = 0;
  // 0xC0 and 0xC1 could only start overlong forms, and 0xF5 and above only values past 0x10FFFF,
  // so neither range has a branch.
  if (c >= 0xC2 && c <= 0xDF) { need = 1; cp = c & 0x1F; }
  else if (c >= 0xE0 && c <= 0xEF) { need = 2; cp = c & 0x0F; }
  else if (c >= 0xF0 && c <= 0xF4) { need = 3; cp = c & 0x07; }
  else return 0;
  for (size_t k = 1; k <= need; ++k) {
    if (i + k >= text.size()) return 0;
    unsigned char n = b(i + k);
    if ((n & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (n & 0x3F);
  }
  // The lead byte alone can't exclude these: E0 80 80 decodes to 0 (overlong), ED A0 80 to 0xD800
  // (a surrogate).
  if (need == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) return 0;
  if (need == 3 && (cp < 0x10000 || cp > 0x10FFFF)) return 0;
  return need + 1;
}

}  // namespace

bool IsValidUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    size_t n = SequenceLength(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

size_t Utf8Length(std::string_view text) {
  size_t count = 0;
  for (size_t i = 0; i < text.size(); ++count) {
    size_t n = SequenceLength(text, i);
    // A step of 0 would loop forever on a malformed byte.
    i += n == 0 ? 1 : n;
  }
  return count;
}

std::string Utf8Prefix(std::string_view text, size_t maxCodePoints) {
  size_t i = 0;
  for (size_t count = 0; i < text.size() && count < maxCodePoints; ++count) {
    size_t n = SequenceLength(text, i);
    i += n == 0 ? 1 : n;
  }
  return std::string(text.substr(0, i));
}

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // Six bits go in each trailing byte: 0x20AC becomes E2 82 AC.
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace qel
