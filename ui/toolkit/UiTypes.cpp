/*
 * Parses attribute texts strictly: blanks and tabs around a value are dropped, then the whole rest
 * must be well formed, otherwise the caller gets nullopt. ParsePair and ParseRect leave the
 * splitting to ParseInts and accept whatever fits an int; limits are applied in ParseBoundedInt.
 */
#include "ui/toolkit/UiTypes.h"

#include <charconv>

namespace qel::ui {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Exactly `count` comma-separated integers.
bool ParseInts(std::string_view text, size_t count, int* out) {
  for (size_t n = 0; n < count; ++n) {
    size_t comma = text.find(',');
    // Each piece but the last must be followed by a comma. With a count of 2, "1" fails at the
    // first piece and "1,2,3" at the second.
    if ((comma == std::string_view::npos) != (n + 1 == count)) return false;
    std::string_view piece = Trim(text.substr(0, comma));
    const char* end = piece.data() + piece.size();
    auto [p, ec] = std::from_chars(piece.data(), end, out[n]);
    // from_chars stops at the first character it cannot use, so comparing p with the end refuses
    // "12px".
    if (piece.empty() || ec != std::errc() || p != end) return false;
    if (comma != std::string_view::npos) text.remove_prefix(comma + 1);
  }
  return true;
}

}  // namespace

std::optional<UiColor> ParseColor(std::string_view text) {
  text = Trim(text);
  if (!text.empty() && text.front() == '#') text.remove_prefix(1);
  if (text.size() != 6 && text.size() != 8) return std::nullopt;
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 16);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  // Six digits carry no alpha, so the colour is made opaque: 1398F0 becomes 0xFF1398F0.
  if (text.size() == 6) v |= 0xFF000000u;
  return v;
}

std::optional<UiPoint> ParsePair(std::string_view text) {
  int v[2];
  if (!ParseInts(text, 2, v)) return std::nullopt;
  return UiPoint{v[0], v[1]};
}

std::optional<UiRect> ParseRect(std::string_view text) {
  int v[4];
  if (!ParseInts(text, 4, v)) return std::nullopt;
  return UiRect{v[0], v[1], v[2], v[3]};
}

std::optional<int> ParseBoundedInt(std::string_view text, int min, int max) {
  text = Trim(text);
  int v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Both bounds are themselves allowed. A number too large for int is refused through ec before
  // the bounds matter.
  if (text.empty() || ec != std::errc() || p != text.data() + text.size() || v < min || v > max) return std::nullopt;
  return v;
}

std::optional<bool> ParseBool(std::string_view text) {
  text = Trim(text);
  if (text == "true" || text == "1") return true;
  if (text == "false" || text == "0") return false;
  return std::nullopt;
}

}  // namespace qel::ui
