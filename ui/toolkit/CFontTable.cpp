/*
 * Keeps fonts by id and builds a Pango description on request, falling back from the asked id to
 * the default font and then to fixed values.
 */
#include "ui/toolkit/CFontTable.h"

#include <pango/pango.h>

namespace qel::ui {

void CFontTable::Add(int id, FontSpec spec, bool isDefault) {
  fonts_[id] = std::move(spec);
  // While no default is set, the added font becomes it; among several added with isDefault, the
  // last wins.
  if (isDefault || default_ < 0) default_ = id;
}

const FontSpec* CFontTable::Get(int id) const {
  auto it = fonts_.find(id);
  return it == fonts_.end() ? nullptr : &it->second;
}

PangoFontDescription* CFontTable::Describe(int id) const {
  const FontSpec* spec = Get(id);
  if (!spec) spec = Get(default_);
  PangoFontDescription* desc = pango_font_description_new();
  // The skin's face first, then the generic sans face (Pango falls back per
  // character beyond that).
  std::string family = spec && !spec->face.empty() ? spec->face + ",sans-serif" : std::string("sans-serif");
  pango_font_description_set_family(desc, family.c_str());
  // Pango counts in fractions of a pixel: 12 px becomes 12 * 1024 = 12288.
  pango_font_description_set_absolute_size(desc, (spec ? spec->size : 12) * PANGO_SCALE);
  pango_font_description_set_weight(desc, spec && spec->bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
  pango_font_description_set_style(desc, spec && spec->italic ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
  return desc;
}

}  // namespace qel::ui
