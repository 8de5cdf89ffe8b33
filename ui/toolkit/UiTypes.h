// Value types of the toolkit: rectangles in window pixels (logical pixels;
// the scale factor is applied by the drawing surface), ARGB colours, and the
// parsing of their skin attribute texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qel::ui {

struct UiPoint {
  int x = 0;
  int y = 0;
};

// Left and top inclusive, right and bottom exclusive.
struct UiRect {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;

  int Width() const { return right - left; }
  int Height() const { return bottom - top; }
  bool Empty() const { return right <= left || bottom <= top; }
  bool Contains(UiPoint p) const { return p.x >= left && p.x < right && p.y >= top && p.y < bottom; }
  bool operator==(const UiRect&) const = default;
};

// 0xAARRGGBB; 0 means "not set" (fully transparent, nothing drawn).
using UiColor = uint32_t;

// The largest coordinate or size a skin may give; anything beyond is refused.
inline constexpr int kMaxSkinCoordinate = 16384;

// "#RRGGBB" (opaque) or "#AARRGGBB", also without "#"; nullopt when malformed.
std::optional<UiColor> ParseColor(std::string_view text);
// "a,b" two integers.
std::optional<UiPoint> ParsePair(std::string_view text);
// "l,t,r,b" four integers.
std::optional<UiRect> ParseRect(std::string_view text);
// Integer within [min, max]; nullopt when not a number or out of range.
std::optional<int> ParseBoundedInt(std::string_view text, int min, int max);
// "true"/"false" (also "1"/"0"); nullopt otherwise.
std::optional<bool> ParseBool(std::string_view text);

}  // namespace qel::ui
