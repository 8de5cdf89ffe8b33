// What a control's DoPaint draws with: a cairo context in logical window
// pixels (the surface carries the scale, so text stays sharp and images are
// scaled smoothly), the manager's fonts and images, and the interaction
// state (hot, pushed, focused). UI thread, for the length of one paint.
#pragma once

#include <string>
#include <string_view>

#include "ui/toolkit/CControlUI.h"
#include "ui/toolkit/UiTypes.h"

typedef struct _cairo cairo_t;

namespace qel::ui {

class CPaintManagerUI;

class CRenderContext {
 public:
  struct TextStyle {
    int font = -1;
    UiColor color = 0xFF000000;
    TextAlign align = TextAlign::kLeft;
    bool markup = false;     // {f}{c}{u}{l}
    bool multiline = false;  // wrapped from the top; else one line, centred vertically
  };

  CRenderContext(cairo_t* cr, const CPaintManagerUI& manager, bool nativeFields);

  cairo_t* Cairo() const { return cr_; }
  void FillRect(const UiRect& rc, UiColor color);
  void DrawBorder(const UiRect& rc, UiColor color, int size);
  // Stretched over `dest`; false when the image is not there.
  bool DrawImage(std::string_view name, const UiRect& dest);
  // Stretched over `dest`, only the part inside `clip` drawn.
  bool DrawImageClipped(std::string_view name, const UiRect& dest, const UiRect& clip);
  void DrawText(const UiRect& rc, std::string_view text, const TextStyle& style);
  void DrawFocusRing(const UiRect& rc);
  void DrawTick(const UiRect& box, UiColor color);
  void ClipRoundRect(const UiRect& rc, UiPoint radius);

  bool IsHot(const CControlUI* c) const;
  bool IsPushed(const CControlUI* c) const;
  // Focused and the focus ring is to be shown.
  bool IsFocused(const CControlUI* c) const;
  // Text fields are native widgets (nothing of them is painted here).
  bool HasNativeFields() const { return nativeFields_; }

 private:
  cairo_t* cr_;
  const CPaintManagerUI& manager_;
  bool nativeFields_;
};

}  // namespace qel::ui
