// The window's own attributes as the skin's root element gives them.
#pragma once

#include "ui/toolkit/UiTypes.h"

namespace qel::ui {

struct WindowAttributes {
  UiPoint size{0, 0};            // initial client size; 0 = not given
  UiPoint roundCorner{0, 0};     // corner radii (x, y)
  bool showShadow = false;
  UiColor shadowColor = 0xFF000000;
  int shadowDarkness = 0;        // 0..255: opacity of the shadow at its inner edge
  UiPoint shadowPosition{0, 0};  // offset of the shadow
  int shadowSize = 0;            // width of the shadow band
  UiRect shadowCorner;           // corner sizes of the shadow
  UiRect caption;                // caption strip: left, top, right, bottom (bottom 0 = none)
  UiColor linkColor = 0xFF1398F0;  // colour of {l} link text
};

}  // namespace qel::ui
