/*
 * Turns the drawing requests of controls into cairo and Pango calls for one paint. Rectangles
 * arrive in logical window pixels and colours as 0xAARRGGBB; images, fonts and the hot, pushed and
 * focus state are looked up in the manager. Borders are built from FillRect and images go through
 * DrawImageClipped. Helpers that change the clip, transform or line style save and restore the
 * context around it, except ClipRoundRect, whose clip is meant to stay for the caller.
 */
#include "ui/toolkit/CRenderContext.h"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <cmath>

#include "ui/toolkit/CPaintManagerUI.h"
#include "ui/toolkit/TextMarkup.h"

namespace qel::ui {

namespace {

void SetColor(cairo_t* cr, UiColor c) {
  cairo_set_source_rgba(cr, ((c >> 16) & 0xFF) / 255.0, ((c >> 8) & 0xFF) / 255.0, (c & 0xFF) / 255.0,
                        ((c >> 24) & 0xFF) / 255.0);
}

}  // namespace

CRenderContext::CRenderContext(cairo_t* cr, const CPaintManagerUI& manager, bool nativeFields)
    : cr_(cr), manager_(manager), nativeFields_(nativeFields) {}

void CRenderContext::FillRect(const UiRect& rc, UiColor color) {
  // A colour with zero alpha means nothing to draw, so an unset background costs no cairo call.
  if (rc.Empty() || !(color >> 24)) return;
  SetColor(cr_, color);
  cairo_rectangle(cr_, rc.left, rc.top, rc.Width(), rc.Height());
  cairo_fill(cr_);
}

void CRenderContext::DrawBorder(const UiRect& rc, UiColor color, int size) {
  if (rc.Empty() || size <= 0) return;
  // A border thicker than the rectangle shrinks to its smaller side, which then fills it
  // completely.
  int s = std::min({size, rc.Width(), rc.Height()});
  FillRect(UiRect{rc.left, rc.top, rc.right, rc.top + s}, color);
  if (rc.Height() > s) FillRect(UiRect{rc.left, rc.bottom - s, rc.right, rc.bottom}, color);
  if (rc.Height() > 2 * s) {
    // The side strips run between the top and bottom ones, so a translucent colour is not blended
    // twice in the corners. Size 2 on a 10 by 10 box gives rows 0..2 and 8..10 and sides over rows
    // 2..8.
    FillRect(UiRect{rc.left, rc.top + s, rc.left + s, rc.bottom - s}, color);
    if (rc.Width() > s) FillRect(UiRect{rc.right - s, rc.top + s, rc.right, rc.bottom - s}, color);
  }
}

bool CRenderContext::DrawImageClipped(std::string_view name, const UiRect& dest, const UiRect& clip) {
  if (dest.Empty() || clip.Empty()) return false;
  cairo_surface_t* image = const_cast<CPaintManagerUI&>(manager_).Images().Get(name);
  if (!image) return false;
  int w = cairo_image_surface_get_width(image);
  int h = cairo_image_surface_get_height(image);
  cairo_save(cr_);
  // The clip is set before the translate and scale below, because it is given in window pixels and
  // not in image pixels.
  cairo_rectangle(cr_, clip.left, clip.top, clip.Width(), clip.Height());
  cairo_clip(cr_);
  cairo_translate(cr_, dest.left, dest.top);
  // With the origin moved to the corner of dest, an image of 100 by 10 on a dest of 200 by 20 is
  // scaled by 2 both ways and covers it exactly.
  cairo_scale(cr_, static_cast<double>(dest.Width()) / w, static_cast<double>(dest.Height()) / h);
  cairo_set_source_surface(cr_, image, 0, 0);
  cairo_pattern_set_filter(cairo_get_source(cr_), CAIRO_FILTER_GOOD);
  // Smooth scaling samples beyond the image's edge; repeating the edge pixels keeps the borders
  // from fading into transparency.
  cairo_pattern_set_extend(cairo_get_source(cr_), CAIRO_EXTEND_PAD);
  cairo_paint(cr_);
  cairo_restore(cr_);
  return true;
}

bool CRenderContext::DrawImage(std::string_view name, const UiRect& dest) {
  return DrawImageClipped(name, dest, dest);
}

void CRenderContext::DrawText(const UiRect& rc, std::string_view text, const TextStyle& style) {
  if (rc.Empty() || text.empty()) return;
  PangoLayout* layout = pango_cairo_create_layout(cr_);
  PangoFontDescription* desc = manager_.Fonts().Describe(style.font);
  pango_layout_set_font_description(layout, desc);
  // The layout made its own copy of the description, so ours is freed at once. The attribute list
  // below is reference-counted, and only our reference is dropped.
  pango_font_description_free(desc);
  if (style.markup) {
    ParsedMarkup parsed = ParseMarkup(text);
    pango_layout_set_text(layout, parsed.text.data(), static_cast<int>(parsed.text.size()));
    PangoAttrList* attrs = MarkupToPango(parsed, manager_.Fonts(), manager_.Window().linkColor);
    pango_layout_set_attributes(layout, attrs);
    pango_attr_list_unref(attrs);
  } else {
    pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
  }
  // Pango measures in 1/PANGO_SCALE of a pixel. The width must be set for wrapping, ellipsis and
  // alignment to have any effect.
  pango_layout_set_width(layout, rc.Width() * PANGO_SCALE);
  if (style.multiline) {
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
  } else {
    pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
  }
  pango_layout_set_alignment(layout, style.align == TextAlign::kCenter  ? PANGO_ALIGN_CENTER
                                     : style.align == TextAlign::kRight ? PANGO_ALIGN_RIGHT
                                                                        : PANGO_ALIGN_LEFT);
  int w = 0, h = 0;
  pango_layout_get_pixel_size(layout, &w, &h);
  // One line of height 16 in a rectangle of height 30 starts 7 pixels down. Text taller than the
  // rectangle gets a negative offset and is cut equally at both ends by the clip.
  double y = style.multiline ? rc.top : rc.top + (rc.Height() - h) / 2.0;
  cairo_save(cr_);
  cairo_rectangle(cr_, rc.left, rc.top, rc.Width(), rc.Height());
  cairo_clip(cr_);
  SetColor(cr_, style.color);
  cairo_move_to(cr_, rc.left, std::round(y));
  pango_cairo_show_layout(cr_, layout);
  cairo_restore(cr_);
  g_object_unref(layout);
}

void CRenderContext::DrawFocusRing(const UiRect& rc) {
  if (rc.Width() < 3 || rc.Height() < 3) return;
  // White under dark dashes: visible on the blue buttons and on white.
  cairo_save(cr_);
  cairo_set_line_width(cr_, 1);
  // The half pixel puts a line of width 1 onto whole pixels: in a 20 pixel wide rectangle the path
  // runs from 1.5 to 18.5 and leaves the outermost pixels free. Below 3 pixels the size would turn
  // negative, hence the early return.
  cairo_rectangle(cr_, rc.left + 1.5, rc.top + 1.5, rc.Width() - 3, rc.Height() - 3);
  SetColor(cr_, 0xCCFFFFFF);
  // The path is kept so that the dashes below run over the same outline.
  cairo_stroke_preserve(cr_);
  double dash[] = {2, 2};
  cairo_set_dash(cr_, dash, 2, 0);
  SetColor(cr_, 0xFF333333);
  cairo_stroke(cr_);
  cairo_restore(cr_);
}

void CRenderContext::DrawTick(const UiRect& box, UiColor color) {
  cairo_save(cr_);
  SetColor(cr_, color);
  cairo_set_line_width(cr_, 2);
  double w = box.Width(), h = box.Height();
  cairo_move_to(cr_, box.left + w * 0.2, box.top + h * 0.5);
  cairo_line_to(cr_, box.left + w * 0.42, box.top + h * 0.72);
  cairo_line_to(cr_, box.left + w * 0.8, box.top + h * 0.28);
  cairo_stroke(cr_);
  cairo_restore(cr_);
}

// Narrows the current clip and does not save the context: the caller has to wrap it in cairo_save
// and cairo_restore, or everything painted later stays clipped.
void CRenderContext::ClipRoundRect(const UiRect& rc, UiPoint radius) {
  double r = std::min(radius.x, radius.y);
  if (r <= 0) {
    cairo_rectangle(cr_, rc.left, rc.top, rc.Width(), rc.Height());
  } else {
    double l = rc.left, t = rc.top, rr = rc.right, b = rc.bottom;
    // Without a new sub-path, cairo would draw a line from an earlier current point to the first
    // arc. The arcs go clockwise from the top right corner, and cairo joins them with the straight
    // sides.
    cairo_new_sub_path(cr_);
    cairo_arc(cr_, rr - r, t + r, r, -M_PI / 2, 0);
    cairo_arc(cr_, rr - r, b - r, r, 0, M_PI / 2);
    cairo_arc(cr_, l + r, b - r, r, M_PI / 2, M_PI);
    cairo_arc(cr_, l + r, t + r, r, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr_);
  }
  cairo_clip(cr_);
}

bool CRenderContext::IsHot(const CControlUI* c) const { return manager_.GetHot() == c; }
bool CRenderContext::IsPushed(const CControlUI* c) const { return manager_.GetPushed() == c; }
bool CRenderContext::IsFocused(const CControlUI* c) const {
  return manager_.IsFocusVisible() && manager_.GetFocus() == c;
}

}  // namespace qel::ui
